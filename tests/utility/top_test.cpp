// shmem-top as an operator runs it: on a terminal (a pseudo-terminal here)
// against a live producer, the example ticker at 25 frames a second; it
// shows the queue's rate and ends with status 0 on 'q'.  Into a file it
// writes plain tables without a single escape sequence.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>

#include "helpers.h"
#include "ipc_fixture.h"
#include "run_utility.h"

namespace {

using shmtest::TempFile;
using utiltest::block;
using utiltest::doc;
using utiltest::sector;
using utiltest::sysv;

class Top : public shmtest::IpcTest {
protected:
    void SetUp() override {
        key_ = NewKey();
        xml_.reset(new TempFile(doc(block(0, sysv(key_, "4M", sector(0, "stream", "2M", "main") +
                                                                 sector(1, "cache", "1M", "snap", "", "64"))))));
        ASSERT_EQ(shmtest::run_utility("allocate", xml_->path(), {"0"}).status, 0);
        // The producer: 25 frames a second for 6 s, longer than any run here.
        fflush(nullptr);
        ticker_ = fork();
        ASSERT_GE(ticker_, 0);
        if (ticker_ == 0) {
            if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
            shmtest::exec_program(SHMEM_BUILD_DIR "/examples/shmem-ticker", {std::to_string(key_), "main", "6"});
        }
    }
    void TearDown() override {
        if (ticker_ > 0) {
            kill(ticker_, SIGTERM);
            waitpid(ticker_, nullptr, 0);
        }
        IpcTest::TearDown();
    }
    int key_ = 0;
    std::unique_ptr<TempFile> xml_;
    pid_t ticker_ = -1;
};

// Reads what the terminal shows until `until` has passed.
void read_screen(int fd, std::chrono::steady_clock::time_point until, std::string *text) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return;  // the other side has ended
        text->append(buf, static_cast<size_t>(n));
    }
}

TEST_F(Top, ShowsTheProducersRateOnATerminalAndEndsOnQ) {
    int master = -1;
    fflush(nullptr);
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("SHMEM_CONFIG", xml_->path().c_str(), 1);
        unsetenv("SHM_DEBUG");
        shmtest::exec_program(shmtest::utility_path("shmem-top"), {});
    }
    std::string screen;
    read_screen(master, std::chrono::steady_clock::now() + std::chrono::seconds(3), &screen);
    ASSERT_EQ(write(master, "q", 1), 1);
    read_screen(master, std::chrono::steady_clock::now() + std::chrono::seconds(5), &screen);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(master);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << screen;
    EXPECT_NE(screen.find("\033[H\033[2J"), std::string::npos) << "a terminal's screen is redrawn";
    // The last row of the queue: its rate is the producer's, within 10 %.
    double fps = -1;
    bool cache_row = false;
    std::istringstream lines(screen);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(std::to_string(key_) + " ");
        if (at == std::string::npos) continue;
        std::istringstream words(line.substr(at));
        std::string key, index, tag, mode, fill, rate;
        words >> key >> index >> tag >> mode >> fill >> rate;
        // "-" while the ring spans no time yet.
        if (index == "0" && tag == "main" && mode == "stream" && rate != "-") fps = strtod(rate.c_str(), nullptr);
        if (index == "1" && tag == "snap" && mode == "cache") cache_row = true;
    }
    EXPECT_NEAR(fps, 25.0, 2.5) << screen;
    EXPECT_TRUE(cache_row) << screen;
}

TEST_F(Top, IntoAFileItWritesPlainTablesAndEndsOnSigint) {
    utiltest::Started run(shmtest::utility_path("shmem-top"), {"0"}, {"SHMEM_CONFIG=" + xml_->path()});
    ASSERT_TRUE(run.wait_out("snap", 2));  // two tables, a second apart
    run.signal(SIGINT);
    auto r = run.finish();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find('\033'), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("live IDs(holds)"), std::string::npos) << r.out;
}

}  // namespace
