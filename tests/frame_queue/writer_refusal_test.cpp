// The reservation's refusals: frames held by a reader in another process,
// unread frames, frames larger than the area; and the no-wrap reservation.
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "capture.h"
#include "frames.h"
#include "ipc_fixture.h"
#include "shmem.h"

namespace {

using shmtest::CommitFrame;
using shmtest::ForkedReader;
using shmtest::Stream;

// Drives the reservation calls into each refusal and checks the error code, the printed text and
// whether the ring positions moved. Each test lays out frames of chosen sizes so that the next
// request lands on a known entry, has a forked reader hold or read that entry, and often repeats
// the request once the obstacle is gone. The reader attaches by the key NewRing stores, so the
// ring must exist before the reader is made. A reservation alone does not advance the positions,
// though it may rewind them; SharedMem_UpdateWrite completes the frame.
constexpr int kReaderId = 5;
// The layouts and message texts below are worked out from this number; NewRing asserts it, so a
// changed block layout fails there first.
constexpr uint32_t kArea = 1007488;  // data area of a one-sector 1M block

class FrameWriter : public shmtest::IpcTest {
protected:
    void SetUp() override { NewRing(); }

    // A fresh block with one frame queue, the producer's handle on it.
    void NewRing() {
        // May run again within a test: key_, s_ and h_ then refer to the new block, and a reader
        // made earlier still belongs to the old one.
        TShmBlock *b = MakeBlock("1M", {"1M-main"}, &key_);
        ASSERT_NE(b, nullptr);
        s_ = OpenSector(b, 0, 3);
        ASSERT_NE(s_, nullptr);
        h_ = Stream(s_);
        ASSERT_EQ(h_->dwEndOffset - h_->dwStartOffset, kArea);
    }

    // Commits frames of one size and flags.
    void Commit(int count, uint32_t size, uint32_t flags = 0) {
        // CommitFrame returns the entry index, so success is anything but -1. A failed assertion
        // leaves just this helper, and the calling test runs on.
        for (int i = 0; i < count; ++i) ASSERT_NE(CommitFrame(s_, size, flags, next_tick_ += 40), -1);
    }

    // The first lap: entries 0..9 of 100000 bytes; 7488 bytes stay free.
    void FirstLap() { Commit(10, 100000); }

    // Order: oldest, latest, boundary, write index, write offset. The wide element type holds the
    // signed indices and the unsigned offset alike, so one comparison shows whether anything
    // moved.
    std::array<int64_t, 5> Positions() const {
        return {h_->iOldestIndex, h_->iLatestIndex, h_->iBoundaryIndex, h_->iWriteIndex, h_->dwWriteOffset};
    }

    // Asks for `size` bytes; returns the result and what was printed.
    int Request(uint32_t size, void **data, std::string *out) {
        shmtest::OutputCapture capture;
        const int r = SharedMem_RequestWriteBuffer(s_, data, size);
        *out = capture.err();
        return r;
    }

    int key_ = 0;
    TShmSector *s_ = nullptr;
    TStreamHeader *h_ = nullptr;
    uint32_t next_tick_ = 1000;
};

TEST_F(FrameWriter, EmptyRingHandsOutTheStartAndFlagsNothing) {
    void *data = nullptr;
    std::string out;
    ASSERT_EQ(Request(100, &data, &out), 0);
    EXPECT_EQ(data, s_->pBase + h_->dwStartOffset);
    EXPECT_EQ(out, "");
    // There is no older frame to overwrite, so the reservation has nothing to mark as being
    // written.
    for (const TShmEntry &e : h_->atEntry) ASSERT_EQ(e.dwFlags, 0u);
    // One P and one V: the semaphore is free again and we used it last.
    EXPECT_EQ(shmtest::SemValue(s_->iSemID, 0), 1);
    EXPECT_EQ(shmtest::SemLastPid(s_->iSemID, 0), getpid());
}

TEST_F(FrameWriter, HeldFrameRefusedUntilTheReaderReleasesIt) {
    FirstLap();
    // After ten frames 7488 bytes are left, so this one goes to the start and overwrites entry 0.
    // The next write begins at offset 100000, exactly where frame 1 lies.
    Commit(1, 100000);  // rewinds: entry 0 of the new lap, oldest 1
    ASSERT_EQ(h_->iOldestIndex, 1);
    ForkedReader reader(key_, 0, kReaderId);
    ASSERT_TRUE(reader.ready());
    ASSERT_TRUE(reader.Take(1));

    const auto before = Positions();
    void *data = nullptr;
    std::string out;
    EXPECT_EQ(Request(100000, &data, &out), -1);
    EXPECT_EQ(s_->iLastError, SHM_WERR_OCCUPIED);
    EXPECT_EQ(out, "[shmem] : frame 1 occupied by somebody!\n");
    EXPECT_EQ(Positions(), before);
    EXPECT_EQ(data, nullptr);

    // A larger frame flags what it covers up to the held entry, and those
    // flags stay: readers can no longer take frames 1 and 2.
    ASSERT_TRUE(reader.Release(1));
    ASSERT_TRUE(reader.Take(3));
    // 250000 bytes from offset 100000 reach to 350000 and so touch frames 1, 2 and 3. The walk
    // marks 1 and 2 before it meets the held frame 3.
    EXPECT_EQ(Request(250000, &data, &out), -1);
    EXPECT_EQ(s_->iLastError, SHM_WERR_OCCUPIED);
    EXPECT_EQ(out, "[shmem] : frame 3 occupied by somebody!\n");
    EXPECT_TRUE(h_->atEntry[1].dwFlags & SHM_FLAG_WRITING);
    EXPECT_TRUE(h_->atEntry[2].dwFlags & SHM_FLAG_WRITING);
    EXPECT_FALSE(h_->atEntry[3].dwFlags & SHM_FLAG_WRITING);
    EXPECT_EQ(Positions(), before);

    ASSERT_TRUE(reader.Release(3));
    // The marks left by the refused attempt do not stand in the way of a retry.
    EXPECT_EQ(Request(250000, &data, &out), 0);
    EXPECT_EQ(s_->iLastError, SHM_WERR_NONE);
    EXPECT_EQ(data, s_->pBase + h_->dwStartOffset + 100000);
    EXPECT_EQ(out, "");
    EXPECT_EQ(reader.Finish(), 0);
}

TEST_F(FrameWriter, RefusalAfterARewindLeavesTheRingRewound) {
    FirstLap();
    ForkedReader reader(key_, 0, kReaderId);
    ASSERT_TRUE(reader.ready());
    ASSERT_TRUE(reader.Take(0));

    // The request does not fit behind entry 9, so the writer rewinds first and then meets held
    // frame 0. The rewind is not undone: the second attempt starts from these same positions and
    // is refused in the same way.
    const std::array<int64_t, 5> rewound{0, 9, 9, 0, h_->dwStartOffset};
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        void *data = nullptr;
        std::string out;
        EXPECT_EQ(Request(100000, &data, &out), -1);
        EXPECT_EQ(s_->iLastError, SHM_WERR_OCCUPIED);
        EXPECT_EQ(out, "[shmem] : frame 0 occupied by somebody!\n");
        EXPECT_EQ(Positions(), rewound);
    }
    ASSERT_TRUE(reader.Release(0));
    void *data = nullptr;
    std::string out;
    EXPECT_EQ(Request(100000, &data, &out), 0);
    EXPECT_EQ(data, s_->pBase + h_->dwStartOffset);
    // Even a granted request leaves the positions alone, as nothing has been committed yet.
    EXPECT_EQ(Positions(), rewound);
    EXPECT_EQ(reader.Finish(), 0);
}

// To rewind, the writer must give up what remains of the old lap, from the write index to the
// boundary. A held or unread frame there stops it before anything moves, unlike a refusal at the
// start of the new lap, which comes after the rewind.
TEST_F(FrameWriter, RewindRefusedByAHeldOrUnreadTail) {
    struct Case {
        const char *what;
        bool held;
        int error;
        const char *message;
    } cases[] = {
        {"held", true, SHM_WERR_OCCUPIED, "[shmem] : frame 9 occupied, rewind fail. 3-9-9\n"},
        {"unread", false, SHM_WERR_UNREAD, "[shmem] : frame 9 unread, rewind fail. 3-9-9\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        NewRing();
        Commit(9, 100000);
        Commit(1, 100000, c.held ? 0 : SHM_FLAG_UNREAD);  // entry 9, at 900000
        // Three frames of 300000 bytes end at 900000, right where entry 9 begins. Another 300000
        // cannot fit before the area end at 1007488, so the next request has to rewind past entry
        // 9.
        Commit(3, 300000);  // the new lap covers entries 0..8: oldest 9
        ASSERT_EQ(Positions(), (std::array<int64_t, 5>{9, 2, 9, 3, h_->dwStartOffset + 900000}));
        ForkedReader reader(key_, 0, kReaderId);
        ASSERT_TRUE(reader.ready());
        ASSERT_TRUE(reader.Take(9));  // a reader also clears the unread flag...
        if (!c.held) {
            // The hold has to go first, or this case would be refused as occupied instead of
            // unread.
            ASSERT_TRUE(reader.Release(9));
            h_->atEntry[9].dwFlags |= SHM_FLAG_UNREAD;  // ...so the unread case gets it back
        }

        const auto before = Positions();
        void *data = nullptr;
        std::string out;
        EXPECT_EQ(Request(300000, &data, &out), -1);
        EXPECT_EQ(s_->iLastError, c.error);
        // The figures 3-9-9 agree with write index 3 and with oldest and boundary both at 9.
        EXPECT_EQ(out, c.message);
        EXPECT_EQ(Positions(), before);  // not rewound

        if (c.held) ASSERT_TRUE(reader.Release(9));
        else h_->atEntry[9].dwFlags &= ~SHM_FLAG_UNREAD;
        EXPECT_EQ(Request(300000, &data, &out), 0);
        EXPECT_EQ(data, s_->pBase + h_->dwStartOffset);
        // A rewind that succeeds marks the whole abandoned tail, so readers can no longer take
        // entries 3..9.
        for (int i = 3; i <= 9; ++i) EXPECT_TRUE(h_->atEntry[i].dwFlags & SHM_FLAG_WRITING) << i;
        EXPECT_EQ(reader.Finish(), 0);
    }
}

// The same error code as for an unread tail, but without a message, and the rewind stays in effect
// because it came before the check.
TEST_F(FrameWriter, UnreadFrameRefusesSilentlyWhereTheOldLapIsOverwritten) {
    Commit(1, 100000, SHM_FLAG_UNREAD);
    Commit(9, 100000);
    void *data = nullptr;
    std::string out;
    EXPECT_EQ(Request(100000, &data, &out), -1);  // rewinds onto the unread entry 0
    EXPECT_EQ(s_->iLastError, SHM_WERR_UNREAD);
    EXPECT_EQ(out, "");
    EXPECT_EQ(Positions(), (std::array<int64_t, 5>{0, 9, 9, 0, h_->dwStartOffset}));

    ForkedReader reader(key_, 0, kReaderId);
    ASSERT_TRUE(reader.ready());
    ASSERT_TRUE(reader.Take(0));
    // Taking the frame clears its unread flag, but the hold would refuse the writer just as well,
    // so both steps are needed before the retry.
    ASSERT_TRUE(reader.Release(0));
    EXPECT_EQ(Request(100000, &data, &out), 0);
    EXPECT_EQ(reader.Finish(), 0);
}

// After three commits the ring has no older lap, so entry 3 is not a frame the writer would
// overwrite. An unread flag there still refuses, with its own message, whereas a held reference is
// dropped and the request granted.
TEST_F(FrameWriter, StaleEntryAtTheWriteIndexOfAFreshLap) {
    Commit(3, 1000);
    // Entry 3 was never part of this lap: whatever it carries is a leftover.
    h_->atEntry[3].dwFlags = SHM_FLAG_UNREAD;
    void *data = nullptr;
    std::string out;
    EXPECT_EQ(Request(1000, &data, &out), -1);
    EXPECT_EQ(s_->iLastError, SHM_WERR_UNREAD);
    EXPECT_EQ(out, "[shmem] : unknown frame 3 UNREAD!\n");

    // A leftover reference is cleared with a report instead of refusing.
    h_->atEntry[3].dwFlags = 0;
    ForkedReader reader(key_, 0, kReaderId);
    ASSERT_TRUE(reader.ready());
    ASSERT_TRUE(reader.Take(3));
    shmtest::SyslogCapture syslog;
    EXPECT_EQ(Request(1000, &data, &out), 0);
    EXPECT_EQ(s_->iLastError, SHM_WERR_NONE);
    EXPECT_EQ(out, "[shmem] : unknown frame 3 OCCUPIED!\n");
    EXPECT_EQ(syslog.at(LOG_ERR), std::vector<std::string>{"unknown frame 3 OCCUPIED!\n"});
    // The reservation removed the reference although the reader never released it.
    EXPECT_FALSE(shm::entry_held(&h_->atEntry[3]));
    EXPECT_EQ(h_->atEntry[3].dwFlags, 0u);  // case A flags nothing
    EXPECT_EQ(reader.Finish(), 0);
}

// The size check comes before the semaphore is taken: another process holds it here, so a request
// that tried to take it would block instead of returning. The message shows the size rounded up to
// a multiple of 4, so 1007489 becomes 1007492. Sizes whose rounding would overflow 32 bits are
// reported as 4294967295, as 0xFFFFFFFD shows.
TEST_F(FrameWriter, FrameLargerThanTheAreaIsRefusedWithoutTheSemaphore) {
    ForkedReader holder(key_, 0, kReaderId);
    ASSERT_TRUE(holder.ready());
    ASSERT_TRUE(holder.Lock());
    struct Case {
        uint32_t size;
        const char *text;
    } cases[] = {
        {kArea + 1, "query 1007492 larger than maximum queue 1007488\n"},
        {0xFFFFFFFFu, "query 4294967295 larger than maximum queue 1007488\n"},  // cannot be aligned
        {0xFFFFFFFDu, "query 4294967295 larger than maximum queue 1007488\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        shmtest::SyslogCapture syslog;
        void *data = nullptr;
        std::string out;
        EXPECT_EQ(Request(c.size, &data, &out), -1);
        EXPECT_EQ(s_->iLastError, SHM_WERR_TOO_LARGE);
        EXPECT_EQ(out, std::string("[shmem] : ") + c.text);
        EXPECT_EQ(syslog.at(LOG_ERR), std::vector<std::string>{c.text});
        // Still held by the other process, and nobody else touched it.
        EXPECT_EQ(shmtest::SemValue(s_->iSemID, 0), 0);
        EXPECT_EQ(shmtest::SemLastPid(s_->iSemID, 0), holder.pid());
    }
    ASSERT_TRUE(holder.Unlock());
    void *data = nullptr;
    std::string out;
    EXPECT_EQ(Request(kArea, &data, &out), 0);  // exactly the area fits
    // Counterpart to the loop: a size that passes the check does go through the semaphore, so this
    // process is now its last user.
    EXPECT_EQ(shmtest::SemLastPid(s_->iSemID, 0), getpid());
    EXPECT_EQ(holder.Finish(), 0);
}

TEST_F(FrameWriter, SemaphoreFailureRefusesWithoutAnErrorCode) {
    TShmSector broken = *s_;
    broken.iSemID = -1;
    broken.iLastError = SHM_WERR_OCCUPIED;
    void *data = nullptr;
    uint32_t size = 100;
    shmtest::OutputCapture out;
    EXPECT_EQ(SharedMem_RequestWriteBuffer(&broken, &data, 100), -1);
    EXPECT_EQ(broken.iLastError, SHM_WERR_NONE);
    EXPECT_EQ(SharedMem_RequestWriteNoWrap(&broken, &data, &size), -1);
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(out.err(), "[shmem] : SemaphoreP failed\n[shmem] : SemaphoreP failed\n");
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(SharedMem_RequestWriteBuffer(nullptr, &data, 100), -1);
    EXPECT_EQ(SharedMem_RequestWriteBuffer(s_, nullptr, 100), -1);
}

// Where the ordinary request would rewind, this one cuts the size down to what is left before the
// area end: 100 asked, 40 granted. The caller must use the returned size for both the data and the
// commit.
TEST_F(FrameWriter, NoWrapGrantsWhatIsLeftAndNeverRewinds) {
    Commit(1, kArea - 40);
    const auto before = Positions();
    void *data = nullptr;
    uint32_t size = 100;
    EXPECT_EQ(SharedMem_RequestWriteNoWrap(s_, &data, &size), 0);
    EXPECT_EQ(size, 40u);
    EXPECT_EQ(data, s_->pBase + h_->dwWriteOffset);
    EXPECT_EQ(Positions(), before);
    const TWriteParam w{data, 0, size, 77};
    ASSERT_EQ(SharedMem_UpdateWrite(s_, &w), 0);
    EXPECT_EQ(h_->dwWriteOffset, h_->dwEndOffset);

    size = 100;
    data = nullptr;
    // With the write offset at the area end, zero bytes are left. That is reported as -1 with size
    // 0 and no error code, so the size tells this case from a refusal by a frame.
    EXPECT_EQ(SharedMem_RequestWriteNoWrap(s_, &data, &size), -1);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(s_->iLastError, SHM_WERR_NONE);
    EXPECT_EQ(h_->iWriteIndex, 2);
}

// Tiny frames use up the indices while the data area still has room. The size is therefore not
// cut, and the call fails because the write index is already one past the last entry.
TEST_F(FrameWriter, NoWrapRefusesOnceEveryIndexIsUsed) {
    Commit(SHM_STREAM_ENTRY_COUNT, 4);
    void *data = nullptr;
    uint32_t size = 100;
    EXPECT_EQ(SharedMem_RequestWriteNoWrap(s_, &data, &size), -1);
    EXPECT_EQ(size, 100u);  // granted, then refused
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(h_->iWriteIndex, SHM_STREAM_ENTRY_COUNT);
}

TEST_F(FrameWriter, NoWrapRefusesAHeldFrame) {
    FirstLap();
    ASSERT_EQ(SharedMem_RewindWrite(s_), 0);
    ForkedReader reader(key_, 0, kReaderId);
    ASSERT_TRUE(reader.ready());
    ASSERT_TRUE(reader.Take(0));
    void *data = nullptr;
    uint32_t size = 1000;
    shmtest::OutputCapture out;
    EXPECT_EQ(SharedMem_RequestWriteNoWrap(s_, &data, &size), -1);
    EXPECT_EQ(s_->iLastError, SHM_WERR_OCCUPIED);
    EXPECT_EQ(out.err(), "[shmem] : frame 0 occupied by somebody!\n");
    EXPECT_EQ(reader.Finish(), 0);
}

}  // namespace
