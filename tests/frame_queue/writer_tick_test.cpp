// A frame is known by its entry and its tick, so the commit never gives an
// entry a tick that is not later than the one of the frame it replaces.
#include <gtest/gtest.h>

#include "frames.h"
#include "ipc_fixture.h"

namespace {

class WriterTick : public shmtest::IpcTest {};

TEST_F(WriterTick, AnEntrysTickOnlyMovesForward) {
    TShmBlock *b = MakeBlock("1M", {"1M-main"});
    ASSERT_NE(b, nullptr);
    TShmSector *w = OpenSector(b, 0, 100);
    TStreamHeader *h = shmtest::Stream(w);
    // Two frames fill the area, so every second commit starts a new lap in entry 0.
    const uint32_t big = (h->dwEndOffset - h->dwStartOffset) / 2;
    struct Case {
        const char *name;
        uint32_t replaced, wanted, stored;
    } cases[] = {
        {"first frame of the entry keeps its tick", 0, 5000, 5000},
        {"same tick as the frame it replaces", 5000, 5000, 5001},
        {"earlier than the frame it replaces", 5001, 4000, 5002},
        {"later than the frame it replaces", 5002, 9000, 9000},
        {"later across the wrap of the tick", 0xFFFFFFF0u, 5, 5},
        {"+1 never becomes 0", 0xFFFFFFFFu, 0xFFFFFFFFu, 1},
        {"replaced tick 5 s ahead is still the same moment", 15000, 10000, 15001},
        {"replaced tick further ahead is a stale entry", 15001, 10000, 10000},
        // Written 2^31 + 1000 ms ago: the circle shows it 2^31 - 1000 ms ahead.
        {"entry written 24.9 days ago", 10000u - 0x80000000u - 1000u, 10000, 10000},
        {"1 s ahead, or written 49.7 days less 1 s ago: the same moment", 11000, 10000, 11001},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(SharedMem_ResetSector(w), 0);
        h->atEntry[0].dwTimeTick = c.replaced;  // what entry 0 held before
        ASSERT_EQ(shmtest::CommitFrame(w, big, 0, c.wanted), 0);
        EXPECT_EQ(h->atEntry[0].dwTimeTick, c.stored);
    }
}

// On a device that runs for weeks, an entry that laps rarely reach keeps a
// tick from long ago.  A commit into it gets the clock's tick, not the old
// tick + 1 (which would put the frame weeks ahead of every reader's clock),
// and so does the next commit into it a minute later.
TEST_F(WriterTick, AStaleEntryDoesNotPushTheNewFrameIntoTheFuture) {
    TShmBlock *b = MakeBlock("1M", {"1M-main"});
    ASSERT_NE(b, nullptr);
    TShmSector *w = OpenSector(b, 0, 100);
    TStreamHeader *h = shmtest::Stream(w);
    const uint32_t big = (h->dwEndOffset - h->dwStartOffset) / 2;
    const uint32_t before = SharedMem_CurrentTick();
    h->atEntry[0].dwTimeTick = before - 0x80000000u - 1000u;
    ASSERT_EQ(shmtest::CommitFrame(w, big, 0, 0), 0);  // 0: the commit reads the clock
    const uint32_t after = SharedMem_CurrentTick();
    const uint32_t stored = h->atEntry[0].dwTimeTick;
    EXPECT_LE(stored - before, after - before) << "stored " << stored << ", clock " << before << ".." << after;
    ASSERT_EQ(shmtest::CommitFrame(w, big, 0, stored + 600), 1);
    ASSERT_EQ(shmtest::CommitFrame(w, big, 0, stored + 60000), 0);  // a minute later, entry 0 again
    EXPECT_EQ(h->atEntry[0].dwTimeTick, stored + 60000);
}

TEST_F(WriterTick, ANewLapWithinOneClockStepGivesEveryEntryANewTick) {
    TShmBlock *b = MakeBlock("1M", {"1M-main"});
    ASSERT_NE(b, nullptr);
    TShmSector *w = OpenSector(b, 0, 100);
    TStreamHeader *h = shmtest::Stream(w);
    for (int i = 0; i < SHM_STREAM_ENTRY_COUNT; ++i) ASSERT_EQ(shmtest::CommitFrame(w, 64, 0, 7000), i);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(shmtest::CommitFrame(w, 64, 0, 7000), i);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(h->atEntry[i].dwTimeTick, 7001u) << "entry " << i;
    EXPECT_EQ(h->atEntry[8].dwTimeTick, 7000u);  // the previous lap's frames stay as they were
}

// A tick never goes back behind the latest frame's: a producer's 4000 after
// its 5000 is stored as 5000 (a lossless reader would otherwise take the
// frame for one of an earlier lap: see the lossless tests, which lose frames
// without this rule).  A tick further back than the identity lead is a new
// moment and is stored as asked.
TEST_F(WriterTick, ATickNeverGoesBackBehindTheLatestFrame) {
    TShmBlock *b = MakeBlock("1M", {"1M-main"});
    ASSERT_NE(b, nullptr);
    TShmSector *w = OpenSector(b, 0, 100);
    TStreamHeader *h = shmtest::Stream(w);
    ASSERT_EQ(shmtest::CommitFrame(w, 64, 0, 5000), 0);
    ASSERT_EQ(shmtest::CommitFrame(w, 64, 0, 4000), 1);
    EXPECT_EQ(h->atEntry[1].dwTimeTick, 5000u);
    ASSERT_EQ(shmtest::CommitFrame(w, 64, 0, 5001), 2);
    EXPECT_EQ(h->atEntry[2].dwTimeTick, 5001u);
    ASSERT_EQ(shmtest::CommitFrame(w, 64, 0, 5001 + 0xF0000000u), 3);  // far back on the circle
    EXPECT_EQ(h->atEntry[3].dwTimeTick, 5001u + 0xF0000000u);
}

}  // namespace
