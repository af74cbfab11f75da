// The take without a lock, with real processes: the race windows of the
// reader's raise-then-look and the writer's mark-then-look widened by
// delays, a reader stopped inside its take, the choice between the
// lock-free and the locked take, and the one writer per frame queue.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "capture.h"
#include "claim.h"
#include "frames.h"
#include "ipc_fixture.h"
#include "pipes.h"
#include "ring.h"
#include "semaphore.h"
#include "sector_child.h"
#include "tick.h"
#include "waits.h"

namespace {

using shmtest::Stream;

using shmtest::SectorChild;
using shmtest::SectorChildStatus;

// Counters shared by the processes of one test.
struct Shared {
    volatile int stop;
    uint32_t commits, refusals, takes, bad, torn;
    int64_t longest_gap_ns;
};

Shared *MapShared() {
    void *p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    std::memset(p, 0, sizeof(Shared));
    return static_cast<Shared *>(p);
}

// A frame that names its sequence number in every word.
void Fill(uint8_t *p, uint32_t size, uint32_t seq) {
    for (uint32_t i = 0; i + 4 <= size; i += 4) {
        const uint32_t w = seq * 2654435761u + i;
        std::memcpy(p + i, &w, 4);
    }
}
bool Check(const uint8_t *p, uint32_t size, uint32_t *seq) {
    uint32_t first = 0;
    std::memcpy(&first, p, 4);
    *seq = first * 0x0e8b2f51u;  // the inverse of 2654435761 modulo 2^32
    for (uint32_t i = 0; i + 4 <= size; i += 4) {
        uint32_t w = 0;
        std::memcpy(&w, p + i, 4);
        if (w != *seq * 2654435761u + i) return false;
    }
    return true;
}

// A delay of 0 to max_ns, busy, from a per-process generator.
uint32_t g_rng = 1;
int64_t g_max_delay_ns = 0;
void Delay() {
    g_rng ^= g_rng << 13;
    g_rng ^= g_rng >> 17;
    g_rng ^= g_rng << 5;
    const int64_t until = shm::monotonic_ns() + static_cast<int64_t>(g_rng % 1000) * g_max_delay_ns / 1000;
    while (shm::monotonic_ns() < until) {
    }
}

constexpr uint32_t kFrameSize = 1000;

// The writer: frames of kFrameSize as fast as the readers let it, until told
// to stop; a refused reservation is tried again at once.
int Produce(TShmSector *s, Shared *sh, uint32_t pace_us) {
    int64_t last = shm::monotonic_ns();
    const time_t give_up = time(nullptr) + 90;
    for (uint32_t seq = 1; !sh->stop; ++seq) {
        void *data = nullptr;
        while (SharedMem_RequestWriteBuffer(s, &data, kFrameSize) != 0) {
            if (s->iLastError != SHM_WERR_OCCUPIED && s->iLastError != SHM_WERR_UNREAD) return 5;
            __atomic_fetch_add(&sh->refusals, 1, __ATOMIC_RELAXED);
            if (sh->stop) return 0;
            if (time(nullptr) > give_up) return 4;
            sched_yield();
        }
        Fill(static_cast<uint8_t *>(data), kFrameSize, seq);
        TWriteParam w{data, 0, kFrameSize, 0};
        if (SharedMem_UpdateWrite(s, &w) != 0) return 6;
        const int64_t now = shm::monotonic_ns();
        if (now - last > sh->longest_gap_ns) sh->longest_gap_ns = now - last;
        last = now;
        __atomic_fetch_add(&sh->commits, 1, __ATOMIC_RELAXED);
        if (pace_us != 0) usleep(pace_us);
    }
    return 0;
}

// A reader: takes frames, every other one the oldest (with a client of its
// own: a fresh start), which in a full ring is the entry the writer fills
// next, so that both halves of the pair meet on one entry; checks each at
// once and again after a delay (the writer must not have touched it while
// it was held), releases.
int Consume(TShmSector *s, Shared *sh, uint32_t takes) {
    TBufClient *next = nullptr, *oldest = nullptr;
    const time_t give_up = time(nullptr) + 60;  // a guard against a hang, not a measure
    for (uint32_t n = 0; n < takes && !sh->stop;) {
        if (time(nullptr) > give_up) return 8;
        const bool from_oldest = n % 2 == 1;
        if (from_oldest) SharedMem_FreeBufClient(&oldest);
        TBufClient *&c = from_oldest ? oldest : next;
        TQueryParam q{};
        q.dwFlags = SHM_QUERY_RING | (from_oldest ? SHM_QUERY_FROM_OLDEST : 0u);
        void *data = nullptr;
        uint32_t size = 0;
        if (SharedMem_QueryReadBuffer(s, &c, &data, &size, &q) != 0) continue;
        ++n;
        uint32_t seq = 0, again = 0;
        if (size != kFrameSize || !Check(static_cast<uint8_t *>(data), size, &seq))
            __atomic_fetch_add(&sh->bad, 1, __ATOMIC_RELAXED);
        Delay();
        if (!Check(static_cast<uint8_t *>(data), size, &again) || again != seq)
            __atomic_fetch_add(&sh->torn, 1, __ATOMIC_RELAXED);
        __atomic_fetch_add(&sh->takes, 1, __ATOMIC_RELAXED);
        if (SharedMem_ReleaseBufClient(c) != 0) return 7;
    }
    SharedMem_FreeBufClient(&next);
    SharedMem_FreeBufClient(&oldest);
    return 0;
}

bool AnyHold(const TStreamHeader *h) {
    for (const TShmEntry &e : h->atEntry)
        if (shm::entry_held_now(&e)) return true;
    return false;
}

class LockFreeTake : public shmtest::IpcTest {
protected:
    void SetUp() override {
        shared_ = MapShared();
        ASSERT_NE(shared_, nullptr);
    }
    void TearDown() override {
        if (shared_ != nullptr) munmap(shared_, sizeof(Shared));
        IpcTest::TearDown();
    }
    Shared *shared_ = nullptr;
};

// The windows of both halves widened, in a ring of 16 frames that the writer
// laps at full speed: no frame is handed out torn or covered while held, no
// hold is lost or left behind, and the pair costs at most a refusal or an
// unavailable take now and then.
TEST_F(LockFreeTake, WidenedRaceWindowsTearNoFrameAndLoseNoHold) {
    int key = 0;
    TShmBlock *block = MakeBlock("1M", {"57K-main"}, &key);  // a data area of about 16 frames
    ASSERT_NE(block, nullptr);
    Shared *sh = shared_;
    const pid_t writer = SectorChild(key, 100, [sh](TShmSector *s) {
        g_rng = 7;
        g_max_delay_ns = 20000;
        shm::g_mark_window_hook = Delay;
        return Produce(s, sh, 0);
    });
    pid_t readers[3];
    for (int r = 0; r < 3; ++r) {
        readers[r] = SectorChild(key, 3 + r, [sh, r](TShmSector *s) {
            g_rng = 11u + static_cast<uint32_t>(r);
            g_max_delay_ns = 30000;
            shm::g_take_window_hook = Delay;
            return Consume(s, sh, 20000);
        });
    }
    int reader_status[3];
    for (int r = 0; r < 3; ++r) reader_status[r] = SectorChildStatus(readers[r]);
    sh->stop = 1;
    EXPECT_EQ(SectorChildStatus(writer), 0);
    for (int r = 0; r < 3; ++r) EXPECT_EQ(reader_status[r], 0) << "reader " << r;
    EXPECT_EQ(sh->bad, 0u) << "frames handed out incomplete";
    EXPECT_EQ(sh->torn, 0u) << "frames covered while held";
    EXPECT_EQ(sh->takes, 60000u);
    EXPECT_GT(sh->commits, 1000u) << "the writer hardly ran";
    EXPECT_GT(sh->refusals, 0u) << "the readers never got in the writer's way: the test shows nothing";
    EXPECT_FALSE(AnyHold(static_cast<TStreamHeader *>(block->pHeader))) << "a hold was left behind";
    std::printf("%u commits, %u refusals, %u takes\n", sh->commits, sh->refusals, sh->takes);
}

// A reader stopped inside its take, its byte raised, holds no lock: the
// writer goes on committing at its pace while the reader is stopped, and the
// reader finishes its take once it goes on.
TEST_F(LockFreeTake, AReaderStoppedInsideATakeDoesNotDelayTheWriter) {
    int key = 0;
    TShmBlock *block = MakeBlock("4M", {"4M-main"}, &key);
    ASSERT_NE(block, nullptr);
    Shared *sh = shared_;
    const pid_t writer = SectorChild(key, 100, [sh](TShmSector *s) { return Produce(s, sh, 5000); });
    ASSERT_TRUE(shmtest::Eventually([sh] { return sh->commits >= 5; }));
    const pid_t reader = SectorChild(key, 3, [sh](TShmSector *s) {
        static int takes = 0;
        shm::g_take_window_hook = [] {
            if (++takes == 3) raise(SIGSTOP);
        };
        return Consume(s, sh, 5);
    });
    int status = 0;
    ASSERT_EQ(waitpid(reader, &status, WUNTRACED), reader);
    ASSERT_TRUE(WIFSTOPPED(status));
    sh->longest_gap_ns = 0;
    const uint32_t before = sh->commits;
    sleep(5);
    const uint32_t during = sh->commits - before;
    const int64_t gap_ms = sh->longest_gap_ns / 1000000;
    ASSERT_EQ(kill(reader, SIGCONT), 0);
    EXPECT_EQ(SectorChildStatus(reader), 0);
    sh->stop = 1;
    EXPECT_EQ(SectorChildStatus(writer), 0);
    EXPECT_GT(during, 200u) << "the writer was held up while the reader was stopped";
    EXPECT_LT(gap_ms, 1000) << "longest pause between two commits";
    EXPECT_EQ(sh->torn + sh->bad, 0u);
}

// Which take a reader makes: lock-free only while the header carries the
// capability bit and a writer holds the claim; the locked take otherwise,
// shown by a sector semaphore that another process holds: the locked take
// gives up after the bound, the lock-free one does not wait for it.
TEST_F(LockFreeTake, TheLockedTakeWithoutTheBitOrTheClaim) {
    int key = 0;
    TShmBlock *block = MakeBlock("1M", {"512K-main"}, &key);
    ASSERT_NE(block, nullptr);
    TShmSector *writer = OpenSector(block, 0, 100);
    ASSERT_NE(writer, nullptr);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(shmtest::CommitFrame(writer, 100, 0, 1000 + 40 * i), i);
    TStreamHeader *h = Stream(writer);
    ASSERT_EQ(writer->iClaimPid, getpid());
    EXPECT_EQ(shm::caps_load(h) & SHM_CAP_MARKS_FIRST, SHM_CAP_MARKS_FIRST) << "the claiming writer sets the bit";

    const int sem_id = block->iSemID;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(nullptr);
    const pid_t holder = fork();
    if (holder == 0) {
        close(fds[0]);
        if (SemaphoreP(sem_id, 0) != 0) _exit(1);
        if (write(fds[1], "x", 1) != 1) _exit(2);
        for (;;) pause();
    }
    close(fds[1]);
    char byte = 0;
    ASSERT_EQ(read(fds[0], &byte, 1), 1);
    close(fds[0]);
    shm::g_lock_bound_ms = 100;

    struct Case {
        const char *name;
        bool bit;
        bool no_claim_semaphores;  // a set of an older build
        bool lock_free;
    } cases[] = {
        {"bit and claim", true, false, true},
        {"no bit (a writer that looks first)", false, false, false},
        {"claim semaphores missing (an older block)", true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.bit)
            shm::caps_set(h, SHM_CAP_MARKS_FIRST);
        else
            shm::caps_clear(h, SHM_CAP_MARKS_FIRST);
        TShmSector *reader = OpenSector(block, 0, 3);
        ASSERT_NE(reader, nullptr);
        if (c.no_claim_semaphores) reader->iClaimSemBase = -1;
        TBufClient *client = nullptr;
        void *data = nullptr;
        uint32_t size = 0;
        TQueryParam q{};
        q.dwFlags = SHM_QUERY_RING;
        shmtest::OutputCapture quiet;
        EXPECT_EQ(SharedMem_QueryReadBuffer(reader, &client, &data, &size, &q), c.lock_free ? 0 : -1);
        EXPECT_EQ(q.iResult, c.lock_free ? SHM_QRES_OK : SHM_QRES_UNAVAILABLE);
        SharedMem_FreeBufClient(&client);
    }
    // The writer's claim gone (its handle closed): locked again, although a
    // dead writer would have left the bit.
    shm::caps_set(h, SHM_CAP_MARKS_FIRST);
    TShmSector *reader = OpenSector(block, 0, 4);
    ASSERT_TRUE(shm::lock_free_reads(reader));
    reader->dwClaimSeenMs = 0;  // ask the kernel again now
    ASSERT_EQ(semctl(sem_id, writer->iClaimSemBase, SETVAL, 0), 0);
    EXPECT_FALSE(shm::lock_free_reads(reader));
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    shm::g_lock_bound_ms = shm::kDefaultLockBoundMs;
}

// One writer per frame queue: a second process is refused with a line that
// names the sector and the writer's process, by the reservation and by the
// explicit claim; the claim of a writer that is SIGKILLed goes with it.
TEST_F(LockFreeTake, ASecondWriterIsRefusedAndADeadOnesClaimGoes) {
    int key = 0;
    TShmBlock *block = MakeBlock("1M", {"512K-main"}, &key);
    ASSERT_NE(block, nullptr);
    TShmSector *first = nullptr;
    ASSERT_EQ(SharedMem_InitSector(block, &first, 0, 100), 0);
    ASSERT_EQ(SharedMem_ClaimWriter(first), 0);
    ASSERT_EQ(SharedMem_ClaimWriter(first), 0) << "claiming again is no second writer";
    ASSERT_EQ(shmtest::CommitFrame(first, 100, 0, 1000), 0);
    const std::string line = "frame queue main is written by process " + std::to_string(getpid()) +
                             "; a second writer is refused\n";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t second = SectorChild(key, 101, [&fds, &line](TShmSector *s) {
        close(fds[0]);
        shmtest::OutputCapture cap;
        gShm_DebugLevel = 3;
        void *data = nullptr;
        const int reserve = SharedMem_RequestWriteBuffer(s, &data, 100);
        const int error = s->iLastError;
        const int claim = SharedMem_ClaimWriter(s);
        const std::string out = cap.err();
        if (write(fds[1], out.data(), out.size()) < 0) return 9;
        if (reserve != -1 || error != SHM_WERR_CLAIMED || data != nullptr) return 1;
        if (claim != -1 || s->iLastError != SHM_WERR_CLAIMED) return 2;
        return 0;
    });
    close(fds[1]);
    const std::string out = shmtest::ReadToEnd(fds[0]);
    close(fds[0]);
    EXPECT_EQ(SectorChildStatus(second), 0);
    EXPECT_EQ(out, "[shmem] : " + line + "[shmem] : " + line);

    // A writer killed while it holds the claim: the next one starts.
    ASSERT_EQ(SharedMem_DeinitSector(&first), 0) << "closing the handle lets the claim go";
    const pid_t doomed = SectorChild(key, 102, [](TShmSector *s) {
        if (SharedMem_ClaimWriter(s) != 0) return 1;
        for (;;) pause();
    });
    TShmSector *next = nullptr;
    ASSERT_EQ(SharedMem_InitSector(block, &next, 0, 103), 0);
    ASSERT_TRUE(shmtest::Eventually([next] { return shm::claim_held(next); }));
    {
        shmtest::OutputCapture quiet;
        EXPECT_EQ(SharedMem_ClaimWriter(next), -1);
    }
    kill(doomed, SIGKILL);
    EXPECT_EQ(SectorChildStatus(doomed), 300 + SIGKILL);
    EXPECT_EQ(SharedMem_ClaimWriter(next), 0);
    EXPECT_EQ(shmtest::CommitFrame(next, 100, 0, 2000), 1);
    SharedMem_DeinitSector(&next);
}

}  // namespace
