// Sector semaphores on real System V sets (set-up lines, a set in use keeps
// its values, P/V, a P that finds the sector held, processes that contend,
// SEM_UNDO after SIGKILL, failure lines and their syslog twins), the debug
// level taken from SHM_DEBUG and the lock bound from SHM_LOCK_TIMEOUT_MS.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "capture.h"
#include "ipc_fixture.h"
#include "log.h"
#include "semaphore.h"

namespace {

using shmtest::DebugLevel;
using shmtest::OutputCapture;
using shmtest::ScopedEnv;
using shmtest::SyslogCapture;

int value_of(int sem_id, int num) { return semctl(sem_id, num, GETVAL); }

std::string set_line(int sem_id, int num) {
    return shmtest::format(">>>>>>>>Set semaphore id %d-%d value 1<<<<<<<<\n", sem_id, num);
}

class Semaphore : public shmtest::IpcTest {};

// The values are a developer's line: said at the debug grade only.
TEST_F(Semaphore, ANewSetStartsFreeAndSaysSo) {
    const int key = NewKey();
    DebugLevel debug(7);
    OutputCapture cap;
    const int id = SharedMem_InitSemaphore(key, 3);
    std::string err = cap.err();
    ASSERT_GE(id, 0);
    EXPECT_EQ(id, semget(key, 0, 0));
    EXPECT_EQ(err, set_line(id, 0) + set_line(id, 1) + set_line(id, 2));
    EXPECT_EQ(cap.out(), "");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(value_of(id, i), 1) << i;
}

TEST_F(Semaphore, ASetInUseKeepsItsValues) {
    const int key = NewKey();
    int id;
    {
        OutputCapture quiet;
        id = SharedMem_InitSemaphore(key, 3);
    }
    ASSERT_GE(id, 0);
    ASSERT_EQ(SemaphoreP(id, 2), 0);  // sector 2 held by this process

    for (int count : {3, 0}) {
        SCOPED_TRACE(count);
        OutputCapture cap;
        EXPECT_EQ(SharedMem_InitSemaphore(key, count), id);
        EXPECT_EQ(cap.err(), "");
    }
    // Creating a block over the used set makes no setting lines either.
    {
        shmtest::ShmMaxFile limit(shmtest::kHugeShmMax);
        char a[] = "1M-a", b[] = "1M-b", c[] = "1M-c";
        char *specs[] = {a, b, c};
        const TShmMemConfig cfg{SHM_KIND_SYSV, 0, 7, 65536, 0};
        DebugLevel debug(7);  // where the setting lines would show
        OutputCapture cap;
        ASSERT_EQ(SharedMem_Create(key, "4M", 3, &cfg, specs), 0);
        EXPECT_EQ(cap.err().find(">>>>>>>>Set"), std::string::npos) << cap.err();
    }
    EXPECT_EQ(semget(key, 0, 0), id);
    EXPECT_EQ(value_of(id, 0), 1);
    EXPECT_EQ(value_of(id, 1), 1);
    EXPECT_EQ(value_of(id, 2), 0);
    EXPECT_EQ(SemaphoreV(id, 2), 0);
}

TEST_F(Semaphore, NoSetToAttachToIsAnError) {
    const int key = NewKey();
    OutputCapture cap;
    EXPECT_EQ(SharedMem_InitSemaphore(key, 0), -1);
    EXPECT_EQ(cap.out(), "");
    EXPECT_EQ(cap.err(), std::string("fail to get semaphore.: ") + strerror(EINVAL) + "\n");
    EXPECT_LT(semget(key, 0, 0), 0) << "attach must not create a set";
}

TEST_F(Semaphore, PTakesAndVGivesBack) {
    const int key = NewKey();
    int id;
    {
        OutputCapture quiet;
        id = SharedMem_InitSemaphore(key, 2);
    }
    ASSERT_EQ(SemaphoreP(id, 1), 0);
    EXPECT_EQ(value_of(id, 1), 0);
    EXPECT_EQ(value_of(id, 0), 1);
    EXPECT_EQ(semctl(id, 1, GETPID), getpid());
    ASSERT_EQ(SemaphoreV(id, 1), 0);
    EXPECT_EQ(value_of(id, 1), 1);
}

TEST(SemaphoreFailure, IsPrintedByGradeAndAlwaysSentToSyslog) {
    struct {
        int level;
        const char *out_p, *out_v;
    } const cases[] = {
        {6, "[shmem] : SemaphoreP failed\n", "[shmem] : SemaphoreV failed\n"},
        {3, "[shmem] : SemaphoreP failed\n", "[shmem] : SemaphoreV failed\n"},
        {2, "", ""},
        {0, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        DebugLevel level(c.level);
        SyslogCapture log;
        OutputCapture cap;
        EXPECT_EQ(SemaphoreP(-1, 0), -1);
        EXPECT_EQ(SemaphoreV(-1, 0), -1);
        EXPECT_EQ(cap.err(), std::string(c.out_p) + c.out_v);
        ASSERT_EQ(log.lines().size(), 2u);
        EXPECT_EQ(log.lines()[0], std::make_pair(LOG_ERR, std::string("SemaphoreP failed\n")));
        EXPECT_EQ(log.lines()[1], std::make_pair(LOG_ERR, std::string("SemaphoreV failed\n")));
    }
}

// A P that finds the sector held tries for a while, then sleeps in the
// kernel (where GETNCNT counts it); the V of the holder then hands it the
// sector, and it holds it alone.  Nothing is timed: the holder keeps the
// sector until the waiter is seen asleep.
TEST_F(Semaphore, AWaiterThatFindsTheSectorHeldSleepsAndTakesItAtTheV) {
    TShmBlock *b = MakeBlock("4M", {"1M-a", "1M-b"});
    ASSERT_NE(b, nullptr);
    const int sem_id = b->iSemID;
    ASSERT_EQ(SemaphoreP(sem_id, 1), 0);
    int took[2];
    ASSERT_EQ(pipe(took), 0);
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(took[0]);
        if (SemaphoreP(sem_id, 1) != 0) _exit(1);
        const int held = value_of(sem_id, 1);
        if (write(took[1], "x", 1) != 1) _exit(2);
        if (SemaphoreV(sem_id, 1) != 0) _exit(3);
        _exit(held == 0 ? 0 : 4);
    }
    close(took[1]);
    // Asleep in the kernel: the tries are over (bounded), the P is not.
    int sleepers = 0;
    for (int i = 0; i < 20000 && (sleepers = semctl(sem_id, 1, GETNCNT)) == 0; ++i) {
        timespec ts{0, 1000000};
        nanosleep(&ts, nullptr);
    }
    fcntl(took[0], F_SETFL, O_NONBLOCK);
    char c = 0;
    const ssize_t early = read(took[0], &c, 1);
    EXPECT_EQ(sleepers, 1) << "the waiter never went to sleep";
    EXPECT_EQ(early, -1) << "the waiter took a sector that was held";
    EXPECT_EQ(value_of(sem_id, 1), 0);
    ASSERT_EQ(SemaphoreV(sem_id, 1), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    fcntl(took[0], F_SETFL, 0);
    EXPECT_EQ(read(took[0], &c, 1), 1);
    close(took[0]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(value_of(sem_id, 1), 1);
}

// Processes that contend for one sector take turns: each P gives the
// sector to one process at a time, whether it came from a try or from the
// sleep.  The holder yields inside its section, so that the others find it
// held, try and some sleep.  A counter that the sections increment without
// atomics ends at the number of sections.
TEST_F(Semaphore, ContendingProcessesHoldTheSectorOneAtATime) {
    TShmBlock *b = MakeBlock("4M", {"1M-a"});
    ASSERT_NE(b, nullptr);
    const int sem_id = b->iSemID;
    constexpr int kProcesses = 6, kSections = 3000;
    struct Shared {
        volatile int counter;
        volatile int inside;
        volatile int overlaps;
    };
    void *page = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    Shared *sh = static_cast<Shared *>(page);
    std::memset(page, 0, sizeof(Shared));
    fflush(nullptr);
    pid_t pids[kProcesses];
    for (pid_t &pid : pids) {
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < kSections; ++i) {
                if (SemaphoreP(sem_id, 0) != 0) _exit(1);
                if (sh->inside++ != 0) sh->overlaps = sh->overlaps + 1;
                const int n = sh->counter;
                if (i % 7 == 0) sched_yield();
                sh->counter = n + 1;
                sh->inside = sh->inside - 1;
                if (SemaphoreV(sem_id, 0) != 0) _exit(2);
            }
            _exit(0);
        }
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(sh->overlaps, 0);
    EXPECT_EQ(sh->counter, kProcesses * kSections);
    EXPECT_EQ(value_of(sem_id, 0), 1);
    munmap(page, sizeof(Shared));
}

// A process killed inside a sector must not block it for the others.
TEST_F(Semaphore, AKilledHolderLeavesTheSectorFree) {
    TShmBlock *b = MakeBlock("4M", {"1M-a", "1M-b"});
    ASSERT_NE(b, nullptr);
    const int sem_id = b->iSemID;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ready[0]);
        if (SemaphoreP(sem_id, 1) != 0) _exit(1);
        if (write(ready[1], "x", 1) != 1) _exit(2);
        for (;;) pause();
    }
    close(ready[1]);
    char c = 0;
    const ssize_t got = read(ready[0], &c, 1);
    close(ready[0]);
    const int held_value = value_of(sem_id, 1);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_EQ(got, 1) << "the child did not take the semaphore";
    EXPECT_EQ(held_value, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    ASSERT_EQ(value_of(sem_id, 1), 1) << "SEM_UNDO gave the sector back";
    EXPECT_EQ(SemaphoreP(sem_id, 1), 0);
    EXPECT_EQ(SemaphoreV(sem_id, 1), 0);
}

// ------------------------------------------------------------ SHM_DEBUG

TEST(DebugLevelFromEnvironment, IsTakenAndAnnounced) {
    struct {
        const char *text;
        int level;
    } const cases[] = {{"0", 0},   {"255", 255},   {"abc", 0},     {"7", 7},  {"19x", 19},
                       {"", 0},    {"0x17", 0x17}, {"0xf7", 0xF7}, {"5", 5},  {"4", 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        DebugLevel restore(6);
        ScopedEnv env("SHM_DEBUG", c.text);
        OutputCapture cap;
        SharedMem_UpdateDebugLevel();
        EXPECT_EQ(gShm_DebugLevel, c.level);
        // Said at grade 5, so only when the new level shows it.
        EXPECT_EQ(cap.err(), (c.level & 7) >= 5 ? "Update debug level to " + std::to_string(c.level) + "\n" : "");
    }
}

TEST(DebugLevelFromEnvironment, UnsetChangesNothing) {
    DebugLevel restore(5);
    ScopedEnv env("SHM_DEBUG", nullptr);
    OutputCapture cap;
    SharedMem_UpdateDebugLevel();
    EXPECT_EQ(gShm_DebugLevel, 5);
    EXPECT_EQ(cap.err(), "");
}

// The bound of a lock wait is read with the debug level; a text that is no
// number keeps the default, 0 or less means no bound at all.
TEST(LockBoundFromEnvironment, IsTakenAndAnnounced) {
    struct {
        const char *text;  // null: unset
        int32_t bound;
        const char *line;
    } const cases[] = {
        {nullptr, shm::kDefaultLockBoundMs, ""},
        {"250", 250, "Update lock bound to 250 ms\n"},
        {"1", 1, "Update lock bound to 1 ms\n"},
        {"0", 0, "Update lock bound to none\n"},
        {"-5", 0, "Update lock bound to none\n"},
        {"abc", shm::kDefaultLockBoundMs, "Update lock bound to 10000 ms\n"},
        {"99999999999999999999", INT32_MAX, "Update lock bound to 2147483647 ms\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(unset)");
        shm::g_lock_bound_ms = 1234;
        ScopedEnv no_level("SHM_DEBUG", nullptr);
        ScopedEnv env("SHM_LOCK_TIMEOUT_MS", c.text);
        OutputCapture cap;
        SharedMem_UpdateDebugLevel();
        EXPECT_EQ(shm::g_lock_bound_ms, c.bound);
        EXPECT_EQ(cap.err(), c.line);
    }
    shm::g_lock_bound_ms = shm::kDefaultLockBoundMs;
}

class DebugLevelAtAttach : public shmtest::IpcTest {};

TEST_F(DebugLevelAtAttach, ZeroSilencesGatedLinesButNotSyslog) {
    int key = 0;
    ASSERT_NE(MakeBlock("4M", {"1M-a"}, &key), nullptr);
    DebugLevel restore(6);
    ScopedEnv env("SHM_DEBUG", "0");
    TShmBlock *b = nullptr;
    SyslogCapture log;
    OutputCapture cap;
    ASSERT_EQ(SharedMem_Attach(&b, 0, key, 1), 0);
    EXPECT_EQ(gShm_DebugLevel, 0);
    EXPECT_EQ(SemaphoreP(-1, 0), -1);
    EXPECT_EQ(SharedMem_InitSectorByTag(b, nullptr, "nope", 1), -1);  // grade 6 line
    SharedMem_Detach(&b);
    EXPECT_EQ(cap.err(), "");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], std::make_pair(LOG_ERR, std::string("SemaphoreP failed\n")));
}

TEST_F(DebugLevelAtAttach, Level255TurnsOnEveryGradeAndTrace) {
    int key = 0;
    ASSERT_NE(MakeBlock("4M", {"1M-a"}, &key), nullptr);
    DebugLevel restore(6);
    ScopedEnv env("SHM_DEBUG", "255");
    TShmBlock *b = nullptr;
    OutputCapture cap;
    ASSERT_EQ(SharedMem_Attach(&b, 0, key, 1), 0);
    std::string out = cap.err();
    const std::string want = shmtest::format(
        "Update debug level to 255\n[shmem] : Shared Memory %d SectorNum 1 attached to %p.\n", key, b->pHeader);
    EXPECT_EQ(out, want);
    for (int bit : {SHM_TRACE_REFCOUNT, SHM_TRACE_OVERTAKE, SHM_TRACE_CACHE_SEARCH, SHM_TRACE_CACHE_FAIL})
        EXPECT_TRUE(shm::trace_on(bit)) << bit;
    EXPECT_TRUE(shm::grade_on(7));
    OutputCapture quiet;
    SharedMem_Detach(&b);
}

}  // namespace
