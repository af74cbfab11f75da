// An allocate killed at any moment (SIGKILL: no handler runs) must never
// leave its key unusable: the next plain allocate either makes the block or
// finds the complete block that is there, and a delete leaves nothing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>

#include "capture.h"
#include "helpers.h"
#include "ipc_fixture.h"
#include "run_utility.h"

namespace {

using shmtest::run_utility;
using shmtest::TempFile;
using utiltest::block;
using utiltest::doc;
using utiltest::sector;
using utiltest::sysv;

class Recover : public shmtest::IpcTest {};

// Starts allocate on the file and kills it after `delay`.
void allocate_killed_after(const std::string &config, std::chrono::microseconds delay) {
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        setenv("SHMEM_CONFIG", config.c_str(), 1);
        unsetenv("SHM_DEBUG");
        shmtest::exec_program(shmtest::utility_path("shmem-allocate"), {"0"});
    }
    const struct timespec wait = {0, static_cast<long>(delay.count()) * 1000};
    nanosleep(&wait, nullptr);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
}

TEST_F(Recover, AllocatesKilledAtRandomMomentsNeverStopTheNextOne) {
    const int key = NewKey();
    std::string specs;
    for (int i = 0; i < 8; ++i) specs += sector(i, "stream", "512", "s" + std::to_string(i));
    TempFile xml(doc(block(0, sysv(key, "8M", specs))));
    // The kills spread over one whole run, from the start to past its end.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run_utility("allocate", xml.path(), {"0"}).status, 0);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_EQ(run_utility("delete", xml.path(), {"0"}).status, 0);
    const unsigned seed = static_cast<unsigned>(getpid());
    std::mt19937 random(seed);
    std::uniform_int_distribution<long> when(0, took.count() + took.count() / 4);
    int remade = 0, complete = 0;
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE("kill " + std::to_string(i) + ", seed " + std::to_string(seed));
        allocate_killed_after(xml.path(), std::chrono::microseconds(when(random)));
        auto r = run_utility("allocate", xml.path(), {"0"});
        ASSERT_TRUE(r.status == 0 || r.status == 4) << r.status << "\n" << r.out << r.err;
        if (r.status == 4) {
            // Only when the killed run had finished: the block is whole.
            ++complete;
            TShmBlock *b = nullptr;
            shmtest::OutputCapture quiet;
            ASSERT_EQ(SharedMem_Attach(&b, 0, key, 1), 0) << "refused a block that is not complete: " << r.err;
            EXPECT_EQ(b->iSectorNum, 8);
            SharedMem_Detach(&b);
        }
        if (r.out.find("half-made") != std::string::npos) ++remade;
        auto d = run_utility("delete", xml.path(), {"0"});
        ASSERT_EQ(d.status, 0) << d.out << d.err;
        ASSERT_LT(utiltest::shm_id(key), 0);
        ASSERT_LT(utiltest::sem_id(key), 0);
    }
    RecordProperty("remade", remade);
    RecordProperty("complete", complete);
}

// What the recovery leaves alone: a complete block, and a segment without
// set whose maker still runs (this test made it) -- both are in use.
TEST_F(Recover, ACompleteBlockOrOneStillBeingMadeIsLeftAlone) {
    const int whole = NewKey(), bare = NewKey();
    ASSERT_EQ(shmtest::create_block(whole, "1M", {"64-q"}), 0);
    const int whole_id = utiltest::shm_id(whole);
    const int bare_id = shmget(bare, SHM_SECTOR_HEADER_SIZE * 2, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(bare_id, 0);
    for (int key : {whole, bare}) {
        SCOPED_TRACE(key);
        TempFile xml(doc(block(0, sysv(key, "1M", sector(0, "stream", "64", "q")))));
        auto r = run_utility("allocate", xml.path(), {"0"});
        EXPECT_EQ(r.status, 4) << r.out << r.err;
        EXPECT_EQ(r.out.find("half-made"), std::string::npos);
    }
    EXPECT_EQ(utiltest::shm_id(whole), whole_id);
    EXPECT_EQ(utiltest::shm_id(bare), bare_id);
}

// A segment whose maker is gone and that has no set, and a block whose
// chain never ends: both are made again, each with one line that says so.
TEST_F(Recover, AHalfMadeBlockOfADeadMakerIsMadeAgain) {
    const int no_set = NewKey(), no_end = NewKey();
    // Made by a child that ends at once, as a killed allocate would.
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const bool ok = shmget(no_set, SHM_SECTOR_HEADER_SIZE * 2, IPC_CREAT | IPC_EXCL | 0600) >= 0 &&
                        shmtest::create_block(no_end, "1M", {"64-q"}) == 0;
        if (ok) {
            // The end mark is the last write of a creation.
            const int id = shmget(no_end, 0, 0);
            auto *h = static_cast<TStreamHeader *>(shmat(id, nullptr, 0));
            h->byHasNext = 1;
            shmdt(h);
        }
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int key : {no_set, no_end}) {
        SCOPED_TRACE(key);
        TempFile xml(doc(block(0, sysv(key, "1M", sector(0, "stream", "64", "q")))));
        auto r = run_utility("allocate", xml.path(), {"0"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "Type:sysv\ncmd[0]: 64-q\nShared Memory " + std::to_string(key) +
                             ": removed the half-made block that a stopped allocate left\n");
        TShmBlock *b = nullptr;
        shmtest::OutputCapture quiet;
        ASSERT_EQ(SharedMem_Attach(&b, 0, key, 1), 0);
        EXPECT_EQ(b->iSectorNum, 1);
        SharedMem_Detach(&b);
    }
}

}  // namespace
