// The ring's whole life as the producer drives it, replayed against a small
// reference model; the commit's own rules; rewinding and unlocking by hand.
#include <gtest/gtest.h>

#include <syslog.h>

#include <cstring>
#include <deque>
#include <vector>

#include "capture.h"
#include "frames.h"
#include "ipc_fixture.h"
#include "shmem.h"

namespace {

using shmtest::Stream;

// The ring described in terms of frames instead of header fields: the live
// frames in ring order, each remembering the lap it was written in.  A
// frame of an earlier lap dies when a new frame takes its index or covers
// its first byte, or when a rewind gives the rest of that lap up.
class RingModel {
public:
    // Index and lap together identify a frame: a new lap uses the same indices again while frames
    // of the previous lap are still live.
    struct Frame {
        int index;
        uint32_t offset, size, tick;
        int lap;
    };

    RingModel(uint32_t start, uint32_t end) : start_(start), end_(end), write_(start) {}

    // Where `need` bytes go; `doomed` receives the live frames that the
    // reservation gives up or that the new frame will overwrite.
    uint32_t Reserve(uint32_t need, std::vector<Frame> *doomed) {
        // `need` is the aligned size and must not exceed the whole area, since nothing is checked
        // again after the rewind. 1279 is the last index: with next_index_ at 1280 the lap ends
        // even if bytes are left.
        if (need > end_ - write_ || next_index_ > SHM_STREAM_ENTRY_COUNT - 1) {
            // Runs before lap_ goes up, so it removes only what remains of the lap before the one
            // now ending. The ending lap then becomes the old one, and no more than two laps are
            // live at once.
            while (!live_.empty() && live_.front().lap < lap_) {
                doomed->push_back(live_.front());
                live_.pop_front();
            }
            ++lap_;
            write_ = start_;
            next_index_ = 0;
        }
        // Frames to be overwritten are reported here but stay in live_ until Commit, while those
        // given up by the rewind above are already gone from it.
        for (const Frame &f : live_)
            if (Dies(f, write_ + need)) doomed->push_back(f);
        return write_;
    }

    void Commit(uint32_t need, uint32_t tick) {
        // The new frame carries the current lap, so Dies is false for it and the loop below stops
        // there at the latest, without a test for an empty deque.
        live_.push_back({next_index_, write_, need, tick, lap_});
        write_ += need;
        while (Dies(live_.front(), write_)) live_.pop_front();
        // Has to follow the loop, because Dies compares the old indices with the one just filled.
        ++next_index_;
    }

    int oldest() const { return live_.empty() ? -1 : live_.front().index; }
    int latest() const { return live_.empty() ? -1 : live_.back().index; }
    // live_ is in ring order, so the last match is the highest index left of the old lap. With no
    // old frame left, the boundary is the latest index.
    int boundary() const {
        int b = latest();
        for (const Frame &f : live_)
            if (f.lap < lap_) b = f.index;
        return b;
    }
    int write_index() const { return next_index_; }
    uint32_t write_offset() const { return write_; }
    // Unsigned subtraction stays right across the wrap: ticks 0xFFFFFFF0 and 0x18 are 40 apart.
    uint32_t duration() const { return live_.empty() ? 0 : live_.back().tick - live_.front().tick; }
    const std::deque<Frame> &live() const { return live_; }

private:
    // An old frame that starts exactly at new_end survives. The second 150000-byte frame of the
    // script ends at 300012 from the start, where old frame 3 begins, so frame 3 lives until its
    // index is taken.
    bool Dies(const Frame &f, uint32_t new_end) const {
        return f.lap < lap_ && (f.index <= next_index_ || f.offset < new_end);
    }

    uint32_t start_, end_, write_;
    int lap_ = 0;
    int next_index_ = 0;
    std::deque<Frame> live_;
};

constexpr uint32_t kRest = 0xFFFFFFFFu;         // exactly what is left before the end
constexpr uint32_t kRestPlusOne = 0xFFFFFFFEu;  // one byte more: 4 more once aligned

// `count` commits of the same `size`, which may also be one of the two markers above; those are
// turned into bytes at each commit.
struct ScriptRun {
    int count;
    uint32_t size;
    const char *what;
    int o, l, b;
};

class FrameRing : public shmtest::IpcTest {};

TEST_F(FrameRing, WholeLifeFollowsTheReferenceModel) {
    TShmBlock *b = MakeBlock("1M", {"1M-main"});
    ASSERT_NE(b, nullptr);
    TShmSector *s = OpenSector(b, 0, 3);
    ASSERT_NE(s, nullptr);
    TStreamHeader *h = Stream(s);
    // Nine frames of 100004 bytes leave 107452 for the kRest frame. With another area size, old
    // frames would be covered at other points and the indices worked out by hand would not hold.
    ASSERT_EQ(h->dwEndOffset - h->dwStartOffset, 1007488u);  // the script's sizes count on it

    EXPECT_EQ(h->iOldestIndex, -1);
    EXPECT_EQ(h->iLatestIndex, -1);
    EXPECT_EQ(h->iBoundaryIndex, -1);
    EXPECT_EQ(h->iWriteIndex, 0);
    EXPECT_EQ(h->dwWriteOffset, h->dwStartOffset);

    // o, l, b: the ring's oldest, latest and boundary index after the run,
    // worked out by hand, so that the model itself is checked as well.
    const ScriptRun script[] = {
        {9, 100001, "first lap, sizes not a multiple of 4", 0, 8, 8},
        {1, kRest, "a frame that fits exactly does not rewind", 0, 9, 9},
        {1, 10, "rewind at the end of the area", 1, 0, 9},
        {3, 150000, "each frame covers old frames", 5, 3, 9},
        {1, 10, "a frame that covers no old frame", 5, 4, 9},
        {1000, 2, "new frames take the old frames' indices: the old lap is used up", 0, 1004, 1004},
        {275, 100, "up to entry 1279", 0, 1279, 1279},
        {1, 100, "rewind after 1280 commits although bytes are left", 2, 0, 1279},
        {2, 200000, "later lap", 4, 2, 1279},
        {1, 300000, "covers the rest of the old lap: used up", 0, 3, 3},
        {1, kRest, "to the end again", 0, 4, 4},
        {1, 1, "rewind at the end", 1, 0, 4},
        {1, kRestPlusOne, "4 bytes more than is left: rewinds, gives the old tail up", 0, 0, 0},
        {1, 8, "rewind after a frame as large as the area", 0, 0, 0},
        {20, 40000, "first frames of the next lap", 0, 20, 20},
    };

    RingModel model(h->dwStartOffset, h->dwEndOffset);
    // The start is 4096 below the wrap, so with steps of 40 commit 103 gets tick 24. No step lands
    // on 0, which would make the commit read the clock.
    uint32_t tick = 0xFFFFF000u;  // crosses the 32-bit wrap during the script
    int n = 0;
    for (const ScriptRun &run : script) {
        for (int k = 0; k < run.count; ++k, ++n, tick += 40) {
            SCOPED_TRACE(testing::Message() << "commit " << n << ": " << run.what);
            uint32_t size = run.size;
            if (size == kRest) size = h->dwEndOffset - model.write_offset();
            // After the 4-byte frame that opens a lap 1007484 bytes are left; one more is 1007485,
            // aligned to 1007488. That is too much for the rest but exactly the whole area once
            // rewound.
            if (size == kRestPlusOne) size = h->dwEndOffset - model.write_offset() + 1;
            const uint32_t need = (size + 3) & ~3u;
            // Commit 13 gets SHM_FLAG_PFRAME plus 13 % 8 = 5 in the bits from 3 up. Changing
            // values make stale flags from an earlier frame show in the check below.
            const uint32_t flags = n % 5 == 0 ? 0 : SHM_FLAG_PFRAME | (static_cast<uint32_t>(n % 8) << 3);

            void *data = nullptr;
            ASSERT_EQ(SharedMem_RequestWriteBuffer(s, &data, size), 0) << "iLastError " << s->iLastError;
            std::vector<RingModel::Frame> doomed;
            const uint32_t at = model.Reserve(need, &doomed);
            ASSERT_EQ(data, s->pBase + at);
            // Readers refuse flagged entries: every frame about to die is
            // flagged, no frame that stays is.
            for (const auto &f : doomed) EXPECT_TRUE(h->atEntry[f.index].dwFlags & SHM_FLAG_WRITING) << f.index;
            int flagged_survivor = -1;
            for (const auto &f : model.live()) {
                bool dies = false;
                // live() still contains the frames about to be overwritten, so they are matched by
                // index and lap and left out.
                for (const auto &d : doomed) dies = dies || (d.index == f.index && d.lap == f.lap);
                if (!dies && (h->atEntry[f.index].dwFlags & SHM_FLAG_WRITING)) flagged_survivor = f.index;
            }
            EXPECT_EQ(flagged_survivor, -1);

            TWriteParam w{data, flags, size, tick};
            ASSERT_EQ(SharedMem_UpdateWrite(s, &w), 0);
            model.Commit(need, tick);

            // Asserts rather than expectations: once ring and model disagree, the commits that
            // follow would only repeat the failure.
            ASSERT_EQ(h->iOldestIndex, model.oldest());
            ASSERT_EQ(h->iLatestIndex, model.latest());
            ASSERT_EQ(h->iBoundaryIndex, model.boundary());
            ASSERT_EQ(h->iWriteIndex, model.write_index());
            ASSERT_EQ(h->dwWriteOffset, model.write_offset());
            ASSERT_EQ(h->dwDuration, model.duration());
            const TShmEntry &e = h->atEntry[h->iLatestIndex];
            // Equality also shows that SHM_FLAG_WRITING is off again where the reservation had
            // flagged the old frame of this entry.
            EXPECT_EQ(e.dwFlags, flags);
            EXPECT_EQ(e.dwOffset, at);
            EXPECT_EQ(e.dwSize, need);
            EXPECT_EQ(e.dwTimeTick, tick);
        }
        SCOPED_TRACE(run.what);
        EXPECT_EQ(h->iOldestIndex, run.o);
        EXPECT_EQ(h->iLatestIndex, run.l);
        EXPECT_EQ(h->iBoundaryIndex, run.b);
    }
    EXPECT_EQ(n, 1318);
}

TEST_F(FrameRing, CommitStampsTheClockWhenNoTickIsGiven) {
    TShmBlock *b = MakeBlock("1M", {"1M-main"});
    TShmSector *s = OpenSector(b, 0, 3);
    ASSERT_NE(s, nullptr);
    void *data = nullptr;
    ASSERT_EQ(SharedMem_RequestWriteBuffer(s, &data, 10), 0);
    // The clock is read on both sides of the commit, so the stored tick must lie between the two.
    // SharedMem_CompareTick is used because plain comparison fails at the wrap.
    const uint32_t before = SharedMem_CurrentTick();
    const TWriteParam w{data, 0, 10, 0};
    ASSERT_EQ(SharedMem_UpdateWrite(s, &w), 0);
    const uint32_t after = SharedMem_CurrentTick();
    const TShmEntry &e = Stream(s)->atEntry[0];
    EXPECT_NE(e.dwTimeTick, 0u);
    EXPECT_GE(SharedMem_CompareTick(e.dwTimeTick, before, nullptr), 0);
    EXPECT_LE(SharedMem_CompareTick(e.dwTimeTick, after, nullptr), 0);
    EXPECT_EQ(e.dwSize, 12u);  // handed to readers aligned
    EXPECT_EQ(w.dwTimeTick, 0u);
    // A single frame is both oldest and latest, so it spans no time.
    EXPECT_EQ(Stream(s)->dwDuration, 0u);
}

TEST_F(FrameRing, RefusedCommitChangesNothing) {
    TShmBlock *b = MakeBlock("1M", {"1M-main"});
    TShmSector *s = OpenSector(b, 0, 3);
    ASSERT_NE(s, nullptr);
    TStreamHeader *h = Stream(s);
    ASSERT_EQ(shmtest::CommitFrame(s, 1000, 0, 100), 0);
    void *data = nullptr;
    ASSERT_EQ(SharedMem_RequestWriteBuffer(s, &data, 1000), 0);
    uint8_t *p = static_cast<uint8_t *>(data);
    const uint32_t left = h->dwEndOffset - h->dwWriteOffset;

    struct Case {
        const char *what;
        void *data;
        uint32_t size;
        bool reported;
    } cases[] = {
        {"ends past the data area", p, left + 1, true},
        {"size that cannot be aligned", p, 0xFFFFFFFDu, true},
        {"before the data area", s->pBase + h->dwStartOffset - 4, 4, true},
        {"beyond the segment", s->pBase + s->dwSegSize + 4096, 4, true},
        {"below the segment", s->pBase - 4, 4, false},
        {"nothing written", p, 0, false},
    };
    const std::vector<uint8_t> header_before(reinterpret_cast<uint8_t *>(h),
                                             reinterpret_cast<uint8_t *>(h) + sizeof(TStreamHeader));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        shmtest::SyslogCapture syslog;
        shmtest::OutputCapture out;
        const TWriteParam w{c.data, 0, c.size, 200};
        EXPECT_EQ(SharedMem_UpdateWrite(s, &w), -1);
        if (c.reported) {
            EXPECT_EQ(out.err(), "[shmem] : update write fail, buffer or index not enough!\n");
            EXPECT_EQ(syslog.at(LOG_ERR), std::vector<std::string>{"update write fail, buffer or index not enough!\n"});
        } else {
            EXPECT_EQ(out.err(), "");
            EXPECT_TRUE(syslog.lines().empty());
        }
        EXPECT_EQ(std::memcmp(header_before.data(), h, sizeof(TStreamHeader)), 0);
    }
    EXPECT_EQ(SharedMem_UpdateWrite(nullptr, nullptr), -1);
    EXPECT_EQ(SharedMem_UpdateWrite(s, nullptr), -1);
}

TEST_F(FrameRing, CommitRefusedOnceEveryIndexIsUsed) {
    TShmBlock *b = MakeBlock("1M", {"1M-main"});
    TShmSector *s = OpenSector(b, 0, 3);
    ASSERT_NE(s, nullptr);
    for (int i = 0; i < SHM_STREAM_ENTRY_COUNT; ++i) ASSERT_EQ(shmtest::CommitFrame(s, 4, 0, 100 + i), i);
    TStreamHeader *h = Stream(s);
    shmtest::SyslogCapture syslog;
    shmtest::OutputCapture out;
    // Without a reservation nothing rewinds: there is no entry to fill.
    const TWriteParam w{s->pBase + h->dwWriteOffset, 0, 4, 9999};
    EXPECT_EQ(SharedMem_UpdateWrite(s, &w), -1);
    EXPECT_EQ(out.err(), "[shmem] : update write fail, buffer or index not enough!\n");
    EXPECT_EQ(h->iWriteIndex, SHM_STREAM_ENTRY_COUNT);
    EXPECT_EQ(h->iLatestIndex, SHM_STREAM_ENTRY_COUNT - 1);
}

TEST_F(FrameRing, RewindWriteMovesBackWithoutChecksOrFlags) {
    TShmBlock *b = MakeBlock("1M", {"1M-main"});
    TShmSector *s = OpenSector(b, 0, 3);
    ASSERT_NE(s, nullptr);
    TStreamHeader *h = Stream(s);
    // SHM_FLAG_UNREAD marks frames nobody has read; the rewind below still succeeds with five of
    // them in the ring.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(shmtest::CommitFrame(s, 1000, SHM_FLAG_UNREAD, 100 + i), i);
    const std::vector<uint8_t> entries_before(reinterpret_cast<uint8_t *>(h->atEntry),
                                              reinterpret_cast<uint8_t *>(h->atEntry + 5));
    EXPECT_EQ(SharedMem_RewindWrite(s), 0);
    EXPECT_EQ(h->iWriteIndex, 0);
    EXPECT_EQ(h->iOldestIndex, 0);
    // The latest index stays at 4 and now also ends the old lap. The oldest stays at 0, because no
    // new frame has taken that entry yet.
    EXPECT_EQ(h->iBoundaryIndex, 4);
    EXPECT_EQ(h->iLatestIndex, 4);
    EXPECT_EQ(h->dwWriteOffset, h->dwStartOffset);
    EXPECT_EQ(std::memcmp(entries_before.data(), h->atEntry, entries_before.size()), 0);
    EXPECT_EQ(SharedMem_RewindWrite(nullptr), -1);
}

TEST_F(FrameRing, UnlockEntriesClearsOneRunOfFlags) {
    TShmBlock *b = MakeBlock("1M", {"1M-main"});
    TShmSector *s = OpenSector(b, 0, 3);
    ASSERT_NE(s, nullptr);
    TStreamHeader *h = Stream(s);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(shmtest::CommitFrame(s, 100, SHM_FLAG_PFRAME, 100 + i), i);
    // Two runs with entry 4 as the gap between them. The bit is added with |=, so the checks can
    // tell that unlocking clears it and leaves SHM_FLAG_PFRAME alone.
    for (int i : {1, 2, 3, 5, 6, 7}) h->atEntry[i].dwFlags |= SHM_FLAG_WRITING;

    SharedMem_UnlockEntries(h, 1);  // stops at 4, which is not flagged
    for (int i : {1, 2, 3}) EXPECT_EQ(h->atEntry[i].dwFlags, SHM_FLAG_PFRAME) << i;
    for (int i : {5, 6, 7}) EXPECT_TRUE(h->atEntry[i].dwFlags & SHM_FLAG_WRITING) << i;

    h->atEntry[8].dwFlags = SHM_FLAG_WRITING;  // after the boundary: not part of the ring
    SharedMem_UnlockEntries(h, 5);
    for (int i : {5, 6, 7}) EXPECT_EQ(h->atEntry[i].dwFlags, SHM_FLAG_PFRAME) << i;
    EXPECT_EQ(h->atEntry[8].dwFlags, SHM_FLAG_WRITING);
    // Nothing to compare after a negative index or a null header: the calls only have to return.
    SharedMem_UnlockEntries(h, -3);
    SharedMem_UnlockEntries(nullptr, 0);
}

}  // namespace
