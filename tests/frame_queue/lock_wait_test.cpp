// The sector lock under real contention between processes: a reader whose
// waits a storm of signals interrupts gives every hold back and never fails
// a lock; a P on a sector whose holder is stopped gives up after the bound
// and changes nothing; the bound comes from SHM_LOCK_TIMEOUT_MS.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "capture.h"
#include "frames.h"
#include "ipc_fixture.h"
#include "pipes.h"
#include "ring.h"
#include "semaphore.h"

namespace {

using shmtest::CommitFrame;
using shmtest::format;

// A child process that is stopped or killed and reaped whatever the test's
// outcome.
class Child {
public:
    explicit Child(pid_t pid = -1) : pid_(pid) {}
    ~Child() { End(); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    pid_t pid() const { return pid_; }
    void Reaped() { pid_ = -1; }
    void End() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        kill(pid_, SIGCONT);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_;
};

// Forks a child that runs body with a pipe to report on; the child ends
// with body's result.
pid_t Fork(const std::function<int(int report_fd)> &body, int *read_fd) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const int r = body(fds[1]);
        _exit(r);
    }
    close(fds[1]);
    *read_fd = fds[0];
    return pid;
}

bool WaitByte(int fd) {
    char c = 0;
    const bool got = read(fd, &c, 1) == 1;
    return got;
}

volatile sig_atomic_t g_signals = 0;
void count_signal(int) { g_signals = g_signals + 1; }

bool AnyHold(const TStreamHeader *h) {
    for (const TShmEntry &e : h->atEntry)
        for (uint8_t b : e.abyRefCount)
            if (b != 0) return true;
    return false;
}

class LockWait : public shmtest::IpcTest {
protected:
    void SetUp() override {
        block_ = MakeBlock("1M", {"512K-main"}, &key_);
        ASSERT_NE(block_, nullptr);
        writer_ = OpenSector(block_, 0, 7);
        ASSERT_NE(writer_, nullptr);
        for (int i = 0; i < 20; ++i) ASSERT_EQ(CommitFrame(writer_, 1000, SHM_FLAG_PFRAME, 1000 + 40 * i), i);
        h_ = shmtest::Stream(writer_);
    }
    void TearDown() override {
        shm::g_lock_bound_ms = shm::kDefaultLockBoundMs;
        IpcTest::TearDown();
    }

    TShmBlock *block_ = nullptr;
    TShmSector *writer_ = nullptr;
    TStreamHeader *h_ = nullptr;
    int key_ = 0;
};

// A signal handler installed without SA_RESTART interrupts a sleeping P
// (semop never restarts after a handler): the P waits on, so the reader's
// takes and releases never fail and no hold is left behind.  Another process
// holds the sector most of the time, so that nearly every P of the reader
// sleeps while the signals come.
TEST_F(LockWait, ASignalStormFailsNoLockAndLeavesNoHold) {
    const int sem_id = block_->iSemID;
    // The header as a writer that looks before it marks leaves it: the
    // reader's takes go under the semaphore.
    shm::caps_clear(h_, SHM_CAP_MARKS_FIRST);
    int contender_fd = -1;
    Child contender(Fork(
        [sem_id](int report) {
            bool first = true;
            for (;;) {
                if (SemaphoreP(sem_id, 0) != 0) return 1;
                if (first && write(report, "x", 1) != 1) return 2;
                first = false;
                usleep(300);
                SemaphoreV(sem_id, 0);
                usleep(20);
            }
        },
        &contender_fd));
    ASSERT_GT(contender.pid(), 0);
    ASSERT_TRUE(WaitByte(contender_fd));
    close(contender_fd);

    const int key = key_;
    constexpr int kRounds = 300, kSignals = 300, kMaxRounds = 1000000;
    int reader_fd = -1;
    Child reader(Fork(
        [key](int report) {
            struct sigaction sa;
            std::memset(&sa, 0, sizeof sa);
            sa.sa_handler = count_signal;  // no SA_RESTART
            sigemptyset(&sa.sa_mask);
            if (sigaction(SIGUSR1, &sa, nullptr) != 0) return 10;
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, STDOUT_FILENO);
            TShmBlock *b = nullptr;
            TShmSector *s = nullptr;
            if (SharedMem_Attach(&b, 0, key, 1) != 0 || SharedMem_InitSector(b, &s, 0, 3) != 0) return 11;
            if (write(report, "x", 1) != 1) return 12;  // the handler is in place: the storm may start
            int failed_takes = 0, failed_releases = 0;
            // At least kSignals signals land while the reader works, most of
            // them in a sleeping P.
            for (int i = 0; (i < kRounds || g_signals < kSignals) && i < kMaxRounds; ++i) {
                TBufClient *c = nullptr;
                void *data = nullptr;
                uint32_t size = 0;
                TQueryParam q{};
                q.dwFlags = SHM_QUERY_RING;
                if (SharedMem_QueryReadBuffer(s, &c, &data, &size, &q) != 0) ++failed_takes;
                if (SharedMem_ReleaseBufClient(c) != 0) ++failed_releases;
                SharedMem_FreeBufClient(&c);
            }
            const std::string line = std::to_string(failed_takes) + " takes and " + std::to_string(failed_releases) +
                                     " releases failed, " + std::to_string(g_signals) + " signals";
            if (write(report, line.data(), line.size()) < 0) return 13;
            return failed_takes == 0 && failed_releases == 0 && g_signals >= kSignals ? 0 : 1;
        },
        &reader_fd));
    ASSERT_GT(reader.pid(), 0);
    ASSERT_TRUE(WaitByte(reader_fd));
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(reader.pid(), &status, WNOHANG)) == 0) {
        kill(reader.pid(), SIGUSR1);
        usleep(50);
    }
    const std::string report = shmtest::ReadToEnd(reader_fd);
    ASSERT_EQ(done, reader.pid());
    reader.Reaped();
    contender.End();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << report;
    EXPECT_FALSE(AnyHold(h_)) << "a hold was left behind: " << report;
    EXPECT_EQ(semctl(sem_id, 0, GETVAL), 1);
}

// A holder that is stopped (a debugger, SIGSTOP) keeps its sector: SEM_UNDO
// only helps once it dies.  A P that waited out the bound fails like any
// failed P: -1, one line naming the sector, nothing changed; the caller's
// loop keeps control.
TEST_F(LockWait, APOnAStoppedHoldersSectorGivesUpAfterTheBound) {
    const int sem_id = block_->iSemID;
    int fd = -1;
    Child holder(Fork(
        [sem_id](int report) {
            if (SemaphoreP(sem_id, 0) != 0) return 1;
            if (write(report, "x", 1) != 1) return 2;
            for (;;) pause();
        },
        &fd));
    ASSERT_GT(holder.pid(), 0);
    ASSERT_TRUE(WaitByte(fd));
    close(fd);
    ASSERT_EQ(kill(holder.pid(), SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(waitpid(holder.pid(), &status, WUNTRACED), holder.pid());
    ASSERT_TRUE(WIFSTOPPED(status));

    {
        shmtest::ScopedEnv bound("SHM_LOCK_TIMEOUT_MS", "200");
        shmtest::OutputCapture cap;
        SharedMem_UpdateDebugLevel();
        EXPECT_EQ(cap.err(), "Update lock bound to 200 ms\n");
    }
    const std::vector<uint8_t> before(reinterpret_cast<uint8_t *>(h_), reinterpret_cast<uint8_t *>(h_ + 1));
    shmtest::SyslogCapture log;
    shmtest::OutputCapture cap;
    void *data = nullptr;
    EXPECT_EQ(SharedMem_RequestWriteBuffer(writer_, &data, 1000), -1);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(writer_->iLastError, SHM_WERR_NONE);
    const std::vector<uint8_t> after(reinterpret_cast<uint8_t *>(h_), reinterpret_cast<uint8_t *>(h_ + 1));
    EXPECT_TRUE(before == after) << "the header changed";
    // The reader of a claimed writer takes no semaphore: the stopped holder
    // keeps it from nothing.
    TShmSector *reader = OpenSector(block_, 0, 3);
    TBufClient *c = nullptr;
    uint32_t size = 0;
    TQueryParam q{};
    q.dwFlags = SHM_QUERY_RING;
    EXPECT_EQ(SharedMem_QueryReadBuffer(reader, &c, &data, &size, &q), 0);
    EXPECT_EQ(q.iResult, SHM_QRES_OK);
    {
        shmtest::OutputCapture quiet;
        SharedMem_FreeBufClient(&c);
    }
    // Without the capability bit (a writer that looks before it marks) the
    // take waits for the semaphore and gives up after the bound like the
    // writer did.
    shm::caps_clear(h_, SHM_CAP_MARKS_FIRST);
    EXPECT_EQ(SharedMem_QueryReadBuffer(reader, &c, &data, &size, &q), -1);
    EXPECT_EQ(q.iResult, SHM_QRES_UNAVAILABLE);
    shm::caps_set(h_, SHM_CAP_MARKS_FIRST);
    const std::string out = cap.err();
    const std::string line = format("SemaphoreP failed: sector 0 of set %d held for more than 200 ms\n", sem_id);
    EXPECT_NE(out.find("[shmem] : " + line), std::string::npos) << out;
    EXPECT_EQ(log.at(LOG_ERR), (std::vector<std::string>{line, line}));

    holder.End();  // dead now: SEM_UNDO gives the sector back
    EXPECT_EQ(SharedMem_RequestWriteBuffer(writer_, &data, 1000), 0);
    shmtest::OutputCapture quiet;
    SharedMem_FreeBufClient(&c);
}

}  // namespace
