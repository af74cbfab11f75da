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
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(SharedMem_ResetSector(w), 0);
        h->atEntry[0].dwTimeTick = c.replaced;  // what entry 0 held before
        ASSERT_EQ(shmtest::CommitFrame(w, big, 0, c.wanted), 0);
        EXPECT_EQ(h->atEntry[0].dwTimeTick, c.stored);
    }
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

}  // namespace
