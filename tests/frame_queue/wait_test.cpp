// The waits: a reader sleeps until its frame queue holds a frame it has not
// reached, a refused producer until the entry in its way is released or
// read.  Waking works across processes (forked children attach the block
// themselves), a reset, SharedMem_WakeReaders and the removal of the block
// wake the sleepers, and a long lossless run in which both sides wait at
// every step never loses a wake-up (a lost one would show as a wait that
// runs into its timeout).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <thread>

#include "capture.h"
#include "frames.h"
#include "ipc_fixture.h"
#include "pipes.h"
#include "shmem.h"
#include "sector_child.h"
#include "waits.h"

namespace {

using shmtest::Stream;

constexpr int kLongWait = 20000;  // ms; far beyond any wake-up

// A forked child on sector 0 with attach_id; its exit status is fn's result.
template <typename Fn>
pid_t Child(int key, int attach_id, Fn fn) {
    return shmtest::SectorChild(key, attach_id, fn);
}

int Status(pid_t pid) { return shmtest::SectorChildStatus(pid); }

using shmtest::Eventually;
using shmtest::ReaderSleeps;
using shmtest::WriterSleeps;

class Wait : public shmtest::IpcTest {
protected:
    void SetUp() override {
        block_ = MakeBlock("1M", {"1M-main"}, &key_);
        ASSERT_NE(block_, nullptr);
        writer_ = OpenSector(block_, 0, 100);
        reader_ = OpenSector(block_, 0, 3);
        gShm_DebugLevel = 0;
    }
    // Half the data area: every second commit starts a new lap at entry 0.
    uint32_t Half() const { return (Stream(writer_)->dwEndOffset - Stream(writer_)->dwStartOffset) / 2; }

    int key_ = 0;
    TShmBlock *block_ = nullptr;
    TShmSector *writer_ = nullptr;
    TShmSector *reader_ = nullptr;
};

TEST_F(Wait, FrameWaitAnswersAtOnceWhatTheQueryWouldSee) {
    TBufClient *c = nullptr;
    void *data = nullptr;
    EXPECT_EQ(SharedMem_WaitFrame(reader_, nullptr, 0), SHM_WAIT_TIMEOUT) << "empty queue";
    EXPECT_EQ(SharedMem_WaitFrame(reader_, nullptr, 30), SHM_WAIT_TIMEOUT) << "empty queue, short timeout";
    ASSERT_EQ(shmtest::CommitFrame(writer_, 64, 0, 1000), 0);
    EXPECT_EQ(SharedMem_WaitFrame(reader_, nullptr, kLongWait), SHM_WAIT_READY) << "any frame for no client";
    ASSERT_EQ(SharedMem_QueryReadBuffer(reader_, &c, &data, nullptr, nullptr), 0);
    ASSERT_EQ(SharedMem_ReleaseBufClient(c), 0);
    EXPECT_EQ(SharedMem_WaitFrame(reader_, c, 0), SHM_WAIT_TIMEOUT) << "the client is at the latest frame";
    ASSERT_EQ(shmtest::CommitFrame(writer_, 64, 0, 1010), 1);
    EXPECT_EQ(SharedMem_WaitFrame(reader_, c, kLongWait), SHM_WAIT_READY) << "a later frame";
    // The same index with another tick is a new frame too (a lap back to it).
    c->iIndex = 1;
    c->dwTimeTick = 999;
    EXPECT_EQ(SharedMem_WaitFrame(reader_, c, kLongWait), SHM_WAIT_READY) << "a new frame at the client's index";
    SharedMem_FreeBufClient(&c);
}

TEST_F(Wait, RefusesWhatItCannotWaitOn) {
    TBufClient *other = SharedMem_CallocBufClient(writer_, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(SharedMem_WaitFrame(nullptr, nullptr, 0), -1);
    EXPECT_EQ(SharedMem_WaitFrame(reader_, other, 0), -1) << "a client of another handle";
    EXPECT_EQ(SharedMem_WaitWritable(nullptr, 0), -1);
    EXPECT_EQ(SharedMem_WakeReaders(nullptr), -1);
    Stream(reader_)->iLatestIndex = 5000;  // damaged
    EXPECT_EQ(SharedMem_WaitFrame(reader_, nullptr, 0), -1);
    EXPECT_EQ(SharedMem_WaitWritable(writer_, 0), -1);
    EXPECT_EQ(SharedMem_WakeReaders(writer_), -1);
    SharedMem_FreeBufClient(&other);
}

TEST_F(Wait, WriterWaitAnswersAtOnceWhenNothingRefused) {
    EXPECT_EQ(SharedMem_WaitWritable(writer_, kLongWait), SHM_WAIT_READY) << "no reservation yet";
    ASSERT_EQ(shmtest::CommitFrame(writer_, Half(), 0, 1000), 0);
    EXPECT_EQ(SharedMem_WaitWritable(writer_, kLongWait), SHM_WAIT_READY) << "the last reservation succeeded";
}

// A reader in another process sleeps, and each event wakes it.
TEST_F(Wait, ASleepingReaderWakesOnCommitResetAndRemoval) {
    struct Case {
        const char *event;
        int expected;
    } cases[] = {{"commit", SHM_WAIT_READY},
                 {"reset", SHM_WAIT_READY},
                 {"wake", SHM_WAIT_READY},
                 {"removal", SHM_WAIT_REMOVED}};
    TStreamHeader *h = Stream(writer_);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.event);
        ASSERT_EQ(SharedMem_ResetSector(writer_), 0);
        const pid_t pid = Child(key_, 4, [](TShmSector *s) { return SharedMem_WaitFrame(s, nullptr, kLongWait); });
        ASSERT_TRUE(Eventually([h] { return ReaderSleeps(h); }));
        usleep(20000);  // from the announcement into the futex
        if (std::strcmp(c.event, "commit") == 0) {
            ASSERT_EQ(shmtest::CommitFrame(writer_, 64, 0, 0), 0);
        } else if (std::strcmp(c.event, "reset") == 0) {
            ASSERT_EQ(SharedMem_ResetSector(writer_), 0);
        } else if (std::strcmp(c.event, "wake") == 0) {
            const int32_t latest = h->iLatestIndex;
            ASSERT_EQ(SharedMem_WakeReaders(reader_), 0);
            EXPECT_EQ(h->iLatestIndex, latest) << "the positions stay";
        } else {
            shmtest::OutputCapture quiet;
            SharedMem_Remove(key_);
        }
        EXPECT_EQ(Status(pid), c.expected);
    }
}

// A producer in another process is refused by a frame this process holds
// (or has not read), sleeps, and wakes when the frame is released (read).
TEST_F(Wait, ARefusedProducerWakesWhenTheEntryIsReleasedOrRead) {
    for (const bool lossless : {false, true}) {
        SCOPED_TRACE(lossless ? "unread frame" : "held frame");
        ASSERT_EQ(SharedMem_ResetSector(writer_), 0);
        const uint32_t flags = lossless ? SHM_FLAG_UNREAD : 0;
        void *data = nullptr;
        const uint32_t half = Half();
        // The child writes next, so this process writes through a handle of
        // its own and closes it, letting its writer's claim go.
        TShmSector *feeder = nullptr;
        ASSERT_EQ(SharedMem_InitSector(block_, &feeder, 0, 100), 0);
        ASSERT_EQ(shmtest::CommitFrame(feeder, half, flags, 1000), 0);
        TBufClient *c = nullptr;
        if (!lossless) {
            ASSERT_EQ(SharedMem_QueryReadBuffer(reader_, &c, &data, nullptr, nullptr), 0);
        }
        ASSERT_EQ(shmtest::CommitFrame(feeder, half, flags, 1010), 1);
        ASSERT_EQ(SharedMem_DeinitSector(&feeder), 0);
        const pid_t pid = Child(key_, 101, [half, flags](TShmSector *s) {
            if (shmtest::CommitFrame(s, half, flags, 1020) != -1 || s->iRefusedIndex != 0) return 1;
            const int r = SharedMem_WaitWritable(s, kLongWait);
            if (r != SHM_WAIT_READY) return 10 + r;
            return shmtest::CommitFrame(s, half, flags, 1020) == 0 ? 0 : 2;
        });
        TShmEntry *e = &Stream(writer_)->atEntry[0];
        ASSERT_TRUE(Eventually([e] { return WriterSleeps(e); }));
        usleep(20000);
        if (lossless) {
            TQueryParam q{};
            q.dwFlags = SHM_QUERY_RING | SHM_QUERY_FROM_OLDEST;
            ASSERT_EQ(SharedMem_QueryReadBuffer(reader_, &c, &data, nullptr, &q), 0);  // reads entry 0
        }
        ASSERT_EQ(SharedMem_ReleaseBufClient(c), 0);
        EXPECT_EQ(Status(pid), 0);
        SharedMem_FreeBufClient(&c);
    }
}

TEST_F(Wait, AResetThatRacesAProducerEnteringItsWaitWakesIt) {
    // The producer announces itself in the refusing entry and sleeps while
    // the reset clears the entries; whichever comes first, the wait ends at
    // once.  A reset that looked for sleepers before it cleared them misses
    // about one wait in a few hundred, which then sleeps its whole second.
    const uint32_t half = Half();
    TStreamHeader *h = Stream(writer_);
    int slow = 0;
    for (int round = 0; round < 2000 && slow == 0; ++round) {
        ASSERT_EQ(shmtest::CommitFrame(writer_, half, 0, 1000 + 20 * round), 0);
        ASSERT_EQ(shmtest::CommitFrame(writer_, half, 0, 1010 + 20 * round), 1);
        ASSERT_TRUE(shm::take_ref(&h->atEntry[0], 0, 3));
        void *data = nullptr;
        ASSERT_EQ(SharedMem_RequestWriteBuffer(writer_, &data, half), -1);
        ASSERT_EQ(writer_->iRefusedIndex, 0);
        const double start = shmtest::Now();
        std::thread waiter([this] { SharedMem_WaitWritable(writer_, 1000); });
        for (volatile int spin = round % 64 * 20; spin > 0; --spin) {
        }
        ASSERT_EQ(SharedMem_ResetSector(writer_), 0);
        waiter.join();
        if (shmtest::Now() - start > 0.5) ++slow;
    }
    EXPECT_EQ(slow, 0) << "a wait slept on after the reset";
}

// Frames carry their sequence number at the head and at the tail.
constexpr uint32_t kFrames = 100000;

void PutSeq(uint8_t *p, uint32_t size, uint32_t seq) {
    std::memcpy(p, &seq, sizeof seq);
    std::memcpy(p + size - sizeof seq, &seq, sizeof seq);
}
bool SeqOf(const uint8_t *p, uint32_t size, uint32_t *seq) {
    uint32_t head, tail;
    std::memcpy(&head, p, sizeof head);
    std::memcpy(&tail, p + size - sizeof tail, sizeof tail);
    *seq = head;
    return head == tail;
}

struct Counts {
    uint32_t taken, bad, out_of_order, reader_timeouts, writer_timeouts, writer_waits, reader_waits;
};

TEST_F(Wait, LosslessRunWhereBothSidesWaitLosesNoFrameAndNoWakeUp) {
    auto *counts = static_cast<Counts *>(
        mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(counts, MAP_FAILED);
    std::memset(counts, 0, sizeof *counts);
    // The reader starts first and waits for the first frame, so it takes
    // every frame from the oldest on.
    const pid_t reader = Child(key_, 5, [counts](TShmSector *s) {
        TBufClient *c = nullptr;
        uint32_t next = 0;
        const time_t give_up = time(nullptr) + 300;  // a guard against a hang, not a measure
        while (next < kFrames) {
            if (time(nullptr) > give_up) return 9;
            TQueryParam q{};
            q.dwFlags = SHM_QUERY_RING | SHM_QUERY_FROM_OLDEST;
            void *data = nullptr;
            uint32_t size = 0;
            if (SharedMem_QueryReadBuffer(s, &c, &data, &size, &q) != 0) {
                ++counts->reader_waits;
                const int r = SharedMem_WaitFrame(s, c, 5000);
                if (r == SHM_WAIT_TIMEOUT) ++counts->reader_timeouts;
                if (r != SHM_WAIT_READY && r != SHM_WAIT_TIMEOUT) return 3;
                if (counts->reader_timeouts > 3) return 4;
                continue;
            }
            uint32_t seq = 0;
            if (!SeqOf(static_cast<uint8_t *>(data), size, &seq)) ++counts->bad;
            if (seq != next) ++counts->out_of_order;

            next = seq + 1;
            ++counts->taken;
            SharedMem_ReleaseBufClient(c);
            // Now and then the reader falls behind, so that the ring fills
            // and the producer waits too: a take without a lock alone would
            // keep up with it.
            if (seq % 2048 == 1000) usleep(20000);
        }
        SharedMem_FreeBufClient(&c);
        return 0;
    });
    TStreamHeader *h = Stream(writer_);
    ASSERT_TRUE(Eventually([h] { return ReaderSleeps(h); }));
    const pid_t producer = Child(key_, 101, [counts](TShmSector *s) {
        // Frames of 64 bytes .. 8 KiB in a 1 MiB ring: the index and the data
        // area both wrap, and the producer is refused by the reader often.
        const time_t give_up = time(nullptr) + 300;
        for (uint32_t seq = 0; seq < kFrames; ++seq) {
            if (time(nullptr) > give_up) return 9;
            const uint32_t size = 64u + (seq * 2654435761u) % 8128u / 4u * 4u;
            void *data = nullptr;
            while (SharedMem_RequestWriteBuffer(s, &data, size) != 0) {
                if (s->iLastError != SHM_WERR_OCCUPIED && s->iLastError != SHM_WERR_UNREAD) return 5;
                ++counts->writer_waits;
                const int r = SharedMem_WaitWritable(s, 5000);
                if (r == SHM_WAIT_TIMEOUT) ++counts->writer_timeouts;
                if (r != SHM_WAIT_READY && r != SHM_WAIT_TIMEOUT) return 6;
                if (counts->writer_timeouts > 3) return 7;
            }
            PutSeq(static_cast<uint8_t *>(data), size, seq);
            TWriteParam w{data, SHM_FLAG_UNREAD, size, 0};
            if (SharedMem_UpdateWrite(s, &w) != 0) return 8;
        }
        return 0;
    });
    EXPECT_EQ(Status(producer), 0);
    EXPECT_EQ(Status(reader), 0);
    EXPECT_EQ(counts->taken, kFrames);
    EXPECT_EQ(counts->bad, 0u);
    EXPECT_EQ(counts->out_of_order, 0u);
    EXPECT_EQ(counts->reader_timeouts, 0u) << "a reader's wake-up was lost";
    EXPECT_EQ(counts->writer_timeouts, 0u) << "the producer's wake-up was lost";
    EXPECT_GT(counts->writer_waits, 0u) << "the run never made the producer wait";
    std::printf("lossless run: %u frames, the reader waited %u times, the producer %u times\n", counts->taken,
                counts->reader_waits, counts->writer_waits);
    munmap(counts, sizeof *counts);
}

}  // namespace
