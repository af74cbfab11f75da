// A producer process and a live reader process on one frame queue.  Every
// payload carries its sequence number, its length and a checksum, so the
// reader can tell that every frame it is handed is intact and in order.
// The two runs are bounded in frames and, as a guard, in time; they stop by
// themselves and report through a shared page and their exit status.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "capture.h"
#include "frames.h"
#include "ipc_fixture.h"
#include "pipes.h"
#include "semaphore.h"
#include "shmem.h"

namespace {

using shmtest::Now;

using shmtest::Stream;

constexpr int kWriterId = 3;
constexpr int kReaderId = 5;
constexpr uint32_t kHeaderBytes = 12;  // seq, length, checksum
constexpr uint32_t kBaseTick = 100000;
constexpr uint32_t kReaderRef = kBaseTick + 100000000;  // later than every frame: live
constexpr double kGuardSeconds = 120;

uint32_t TickOf(uint32_t seq) { return kBaseTick + 2 * seq; }

uint8_t BodyByte(uint32_t seq, uint32_t i) { return static_cast<uint8_t>((seq * 31u + i * 7u) ^ (i >> 5)); }

uint32_t Checksum(const uint8_t *p, uint32_t len) {
    uint32_t h = 2166136261u;  // FNV-1a over the body
    for (uint32_t i = kHeaderBytes; i < len; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

void Fill(uint8_t *p, uint32_t seq, uint32_t len) {
    for (uint32_t i = kHeaderBytes; i < len; ++i) p[i] = BodyByte(seq, i);
    const uint32_t head[3] = {seq, len, Checksum(p, len)};
    std::memcpy(p, head, sizeof head);
}

// The frame's sequence number when it is intact and its size is the
// payload's length aligned to 4; else -1.
int64_t Verify(const void *data, uint32_t size) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    if (size < kHeaderBytes) return -1;
    uint32_t head[3];
    std::memcpy(head, p, sizeof head);
    if (head[1] < kHeaderBytes || head[1] > size || ((head[1] + 3u) & ~3u) != size) return -1;
    if (Checksum(p, head[1]) != head[2]) return -1;
    return head[0];
}

uint32_t NextRandom(uint32_t *state) { return *state = *state * 1103515245u + 12345u; }

// What the two processes tell each other and the test.
struct Shared {
    std::atomic<int> reader_started{0};
    std::atomic<int> stop{0};
    // Hold check of the first run: the reader holds frame `holding` until
    // the producer reports a refusal by it in `refused_by`.
    std::atomic<int64_t> holding{-1};
    std::atomic<int64_t> refused_by{-1};
    // Published by the reader after each take and each release.
    std::atomic<int64_t> taken{-1};
    std::atomic<int64_t> released{-1};
    // Producer's findings.
    std::atomic<uint32_t> produced{0};
    std::atomic<uint32_t> laps{0};
    std::atomic<uint32_t> refusals{0};
    std::atomic<uint32_t> refusals_bad_code{0};
    std::atomic<uint32_t> refusals_unexplained{0};  // nothing held or unread any more when looked at
    std::atomic<uint32_t> refusals_out_of_the_way{0};
    std::atomic<int64_t> first_out_of_the_way{-1};
    // Reader's findings.
    std::atomic<uint32_t> received{0};
    std::atomic<uint32_t> holds_checked{0};
    std::atomic<uint32_t> damaged{0};
    std::atomic<uint32_t> out_of_order{0};
    std::atomic<uint32_t> other_results{0};
    std::atomic<int> last_other_result{0};
    std::atomic<int64_t> first_bad_seq{-1};
};

class TwoProcesses : public shmtest::IpcTest {
protected:
    void SetUp() override {
        void *page = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(page, MAP_FAILED);
        shared_ = new (page) Shared;
        syslog_ = new shmtest::SyslogCapture;  // children inherit it: nothing reaches the real syslog
        const int cpu = sched_getcpu();
        cpu_ = cpu > 0 ? cpu : 0;
    }
    void TearDown() override {
        for (pid_t pid : {producer_, reader_}) {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        shmtest::IpcTest::TearDown();
        delete syslog_;
        if (shared_ != nullptr) munmap(shared_, sizeof(Shared));
    }

    // A ring of `total` (one sector) and the two handles.
    void Ring(const char *total) {
        TShmBlock *b = MakeBlock(total, {std::string(total) + "-main"});
        ASSERT_NE(b, nullptr);
        writer_ = OpenSector(b, 0, kWriterId);
        reader_handle_ = OpenSector(b, 0, kReaderId);
        ASSERT_NE(reader_handle_, nullptr);
    }

    template <typename F>
    pid_t Start(F body) {
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            // Both processes on the CPU the test runs on: each may then be
            // preempted anywhere inside a query or a commit, as on a
            // single-core board, and not only where the two happen to meet.
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu_, &one);
            sched_setaffinity(0, sizeof one, &one);
            gShm_DebugLevel = 0;  // a lost position or a refusal is no news here
            const int status = body();
            shared_->stop = 1;  // whichever ends first, the other one stops too
            _exit(status);
        }
        return pid;
    }

    // Exit status of a child, -1 when it did not end by itself.
    static int Wait(pid_t *pid) {
        int status = 0;
        const pid_t r = waitpid(*pid, &status, 0);
        *pid = -1;
        return r > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Reserves and commits frame `seq`, calling `refused` after each refusal
    // until the reservation succeeds.  False when the run must end.
    template <typename R>
    bool Produce(uint32_t seq, uint32_t len, double deadline, R refused) {
        void *p = nullptr;
        while (SharedMem_RequestWriteBuffer(writer_, &p, len) != 0) {
            shared_->refusals++;
            const int error = writer_->iLastError;
            if (error != SHM_WERR_OCCUPIED && error != SHM_WERR_UNREAD) shared_->refusals_bad_code++;
            refused(error);
            if (shared_->stop || Now() > deadline) return false;
            usleep(20);  // the producer paces itself while it is refused
        }
        Fill(static_cast<uint8_t *>(p), seq, len);
        TWriteParam w{p, flags_, len, TickOf(seq)};
        if (SharedMem_UpdateWrite(writer_, &w) != 0) return false;
        shared_->produced++;
        if (Stream(writer_)->iLatestIndex == 0) shared_->laps++;
        return true;
    }

    Shared *shared_ = nullptr;
    shmtest::SyslogCapture *syslog_ = nullptr;
    TShmSector *writer_ = nullptr, *reader_handle_ = nullptr;
    uint32_t flags_ = 0;
    int cpu_ = 0;
    pid_t producer_ = -1, reader_ = -1;
};

// The first run: a producer without the unread flag overwrites
// what the reader has not got to (the reader is lapped and starts again at
// the latest frame), but never a frame the reader holds: while the reader
// keeps one frame, the producer runs into it and is refused until the
// reader lets it go, and the frame's bytes are still the same then.
TEST_F(TwoProcesses, LiveReaderGetsIntactFramesInOrderAndHeldFramesStopTheProducer) {
    Ring("256");  // 221056 bytes of data: about 25 frames a lap
    constexpr uint32_t kFrames = 600, kHolds = 6, kHoldEvery = 100;

    producer_ = Start([this] {
        const double deadline = Now() + kGuardSeconds;
        while (!shared_->reader_started)
            if (Now() > deadline) return 2;
            else usleep(100);
        uint32_t rng = 1;
        for (uint32_t seq = 0; !shared_->stop; ++seq) {
            const uint32_t len = 1024 + NextRandom(&rng) % (15 * 1024 + 1);
            const bool ok = Produce(seq, len, deadline, [this](int error) {
                const int64_t held = shared_->holding;
                if (error == SHM_WERR_OCCUPIED && held >= 0) shared_->refused_by = held;
            });
            if (!ok) break;
        }
        return Now() > deadline ? 3 : 0;
    });
    reader_ = Start([this] {
        const double deadline = Now() + kGuardSeconds;
        TBufClient *c = nullptr;
        int64_t last = -1;
        shared_->reader_started = 1;
        while (shared_->received < kFrames || shared_->holds_checked < kHolds) {
            if (Now() > deadline) return 3;
            TQueryParam q{};
            q.dwFlags = SHM_QUERY_RING;
            q.dwRefTimeTick = kReaderRef;
            void *data = nullptr;
            uint32_t size = 0;
            if (SharedMem_QueryReadBuffer(reader_handle_, &c, &data, &size, &q) != 0) {
                // Nothing new yet, the next frame was being overwritten, or a
                // fresh start amid a commit found the frame the reader had.
                const int r = q.iResult;
                if (c != nullptr && r != SHM_QRES_LATEST && r != SHM_QRES_UNAVAILABLE && r != SHM_QRES_REQUESTED) {
                    shared_->other_results++;
                    shared_->last_other_result = q.iResult;
                }
                sched_yield();
                continue;
            }
            const int64_t seq = Verify(data, size);
            if (seq < 0) shared_->damaged++;
            if (seq <= last && shared_->first_bad_seq < 0) shared_->first_bad_seq = seq;
            if (seq <= last) shared_->out_of_order++;
            last = seq;
            const uint32_t n = ++shared_->received;
            if (n % kHoldEvery == 0 && shared_->holds_checked < kHolds) {
                shared_->holding = seq;
                while (shared_->refused_by != seq)
                    if (Now() > deadline) return 4;
                    else usleep(100);
                shared_->holding = -1;
                shared_->holds_checked++;
            }
            if (Verify(data, size) != seq) shared_->damaged++;  // still intact when given back
            SharedMem_ReleaseBufClient(c);
        }
        shared_->stop = 1;
        return 0;
    });
    ASSERT_GT(producer_, 0);
    ASSERT_GT(reader_, 0);
    EXPECT_EQ(Wait(&reader_), 0);
    shared_->stop = 1;
    EXPECT_EQ(Wait(&producer_), 0);

    EXPECT_GE(shared_->received.load(), kFrames);
    EXPECT_EQ(shared_->holds_checked.load(), kHolds);
    EXPECT_EQ(shared_->damaged.load(), 0u);
    EXPECT_EQ(shared_->out_of_order.load(), 0u) << "first at " << shared_->first_bad_seq;
    EXPECT_EQ(shared_->other_results.load(), 0u) << "last " << shared_->last_other_result;
    EXPECT_EQ(shared_->refusals_bad_code.load(), 0u);
    EXPECT_GT(shared_->produced.load(), shared_->received.load());  // the reader was lapped, too
}

// The second run: a lossless producer (every frame unread) at full
// speed, frames of 1 KiB to 64 KiB in a ring of a few frames, and a reader
// that spends 0 to 2 ms on each frame.  The reader gets every frame exactly
// once and in order.  The producer waits for the reader only: each time it
// is refused, the first frame in its way (the oldest held or unread frame
// of the ring, looked at under the semaphore) is the frame the reader holds
// or the one it takes next, never one the reader has passed or released.
// So the producer never waits for more than the frame the reader is at.
TEST_F(TwoProcesses, LosslessProducerWaitsOnlyForTheFrameTheReaderIsAt) {
    Ring("256");  // 221056 bytes of data: three to seven frames a lap
    flags_ = SHM_FLAG_UNREAD;
    constexpr uint32_t kFrames = 2000;

    producer_ = Start([this] {
        const double deadline = Now() + kGuardSeconds;
        TStreamHeader *h = Stream(writer_);
        // The reader's first query lands on the latest frame; it is there
        // before the producer goes on, so that no frame lies before it.
        if (!Produce(0, 1024, deadline, [](int) {})) return 2;
        while (shared_->taken < 0)
            if (Now() > deadline) return 2;
            else usleep(100);
        uint32_t rng = 7;
        for (uint32_t seq = 1; seq < kFrames; ++seq) {
            const uint32_t len = 1024 + NextRandom(&rng) % (63 * 1024 + 1);
            const bool ok = Produce(seq, len, deadline, [this, h](int) {
                shm::SectorLock lock(writer_->iSemID, writer_->iSectorIndex);
                if (!lock.held()) return;
                // Read under the lock: the reader cannot take a frame now, and
                // it publishes each take before its next one.
                const int64_t taken = shared_->taken;
                const int64_t released = shared_->released;
                const int oldest = h->iOldestIndex, latest = h->iLatestIndex, boundary = h->iBoundaryIndex;
                int i = oldest;
                for (int steps = 0; steps <= boundary + 1 && i >= 0; ++steps) {
                    const TShmEntry &e = h->atEntry[i];
                    const bool held = shm::entry_held(&e);
                    if (held || (e.dwFlags & SHM_FLAG_UNREAD)) {
                        uint32_t seq_in_way = 0;
                        std::memcpy(&seq_in_way, writer_->pBase + e.dwOffset, sizeof seq_in_way);
                        const bool at_reader = seq_in_way == taken || seq_in_way == taken + 1;
                        const bool released_hold = held && static_cast<int64_t>(seq_in_way) <= released;
                        if (!at_reader || released_hold) {
                            if (shared_->refusals_out_of_the_way++ == 0) shared_->first_out_of_the_way = seq_in_way;
                        }
                        return;
                    }
                    if (i == latest) break;
                    i = shm::ring_next(i, boundary);
                }
                shared_->refusals_unexplained++;  // the reader moved on between refusal and look
            });
            if (!ok) return 3;
        }
        return 0;
    });
    reader_ = Start([this] {
        const double deadline = Now() + kGuardSeconds;
        TBufClient *c = nullptr;
        uint32_t rng = 99;
        uint32_t expected = 0;
        while (expected < kFrames) {
            if (Now() > deadline) return 3;
            TQueryParam q{};
            q.dwFlags = SHM_QUERY_RING;
            q.dwRefTimeTick = kReaderRef;
            void *data = nullptr;
            uint32_t size = 0;
            if (SharedMem_QueryReadBuffer(reader_handle_, &c, &data, &size, &q) != 0) {
                // Nothing new yet, or a fresh start amid a commit found the
                // frame the reader had (the empty queue has no client yet).
                if (c != nullptr && q.iResult != SHM_QRES_LATEST && q.iResult != SHM_QRES_REQUESTED) {
                    shared_->other_results++;
                    shared_->last_other_result = q.iResult;
                }
                usleep(50);
                continue;
            }
            const int64_t seq = Verify(data, size);
            if (seq < 0) shared_->damaged++;
            if (seq != expected) {
                if (shared_->out_of_order++ == 0) shared_->first_bad_seq = seq;
                return 5;  // a lost frame never comes back
            }
            shared_->taken = seq;
            usleep(NextRandom(&rng) % 2001);  // 0 .. 2 ms on this frame
            if (Verify(data, size) != seq) shared_->damaged++;
            SharedMem_ReleaseBufClient(c);
            shared_->released = seq;
            shared_->received++;
            ++expected;
        }
        return 0;
    });
    ASSERT_GT(producer_, 0);
    ASSERT_GT(reader_, 0);
    EXPECT_EQ(Wait(&reader_), 0);
    EXPECT_EQ(Wait(&producer_), 0);

    EXPECT_EQ(shared_->received.load(), kFrames);
    EXPECT_EQ(shared_->produced.load(), kFrames);
    EXPECT_EQ(shared_->damaged.load(), 0u);
    EXPECT_EQ(shared_->out_of_order.load(), 0u) << "first " << shared_->first_bad_seq;
    EXPECT_EQ(shared_->other_results.load(), 0u) << "last " << shared_->last_other_result;
    EXPECT_EQ(shared_->refusals_bad_code.load(), 0u);
    EXPECT_EQ(shared_->refusals_out_of_the_way.load(), 0u) << "first in the way: " << shared_->first_out_of_the_way;
    EXPECT_GT(shared_->refusals.load(), 0u);  // the reader did keep the producer waiting
    EXPECT_GT(shared_->laps.load(), 200u);  // the ring lapped hundreds of times
}

}  // namespace
