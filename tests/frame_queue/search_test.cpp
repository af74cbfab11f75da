// Frame searches over a wrapped ring written by the real writer, and the
// overtake checks on chosen positions.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "capture.h"
#include "frames.h"
#include "ipc_fixture.h"
#include "shmem.h"

namespace {

using shmtest::CommitFrame;
using shmtest::Stream;

// Without either flag a row's `chosen` is the index the search found; the flags below make the
// front end answer with the key candidate.
constexpr uint32_t kPlain = 0;
constexpr uint32_t kKey = SHM_QUERY_KEY_START;
constexpr uint32_t kBudget = SHM_QUERY_BYTE_BUDGET;

// The first lap writes entries 0..19 (50000 bytes, ticks 10000 + 100 n for
// commit n); the second lap writes entries 0..5, the first of them 120000
// bytes.  Ring order is 8..19 (ticks 10800..11900), then 0..5 (12000..12500):
// O 8, L 5, B 19; entries 6 and 7 lie in the gap with their old ticks.  Key
// frames: entries 10, 13, 19 and 1; L is a P-frame.
class FrameSearch : public shmtest::IpcTest {
protected:
    void SetUp() override {
        TShmBlock *b = MakeBlock("1M", {"1M-main"});
        ASSERT_NE(b, nullptr);
        TShmSector *s = OpenSector(b, 0, 3);
        ASSERT_NE(s, nullptr);
        // Twenty frames of 50000 bytes fill the first lap, so commit 20 goes to entry 0. Commits
        // 20 to 25 then take 120000 + 5 x 50000 = 370000 bytes, which ends inside old entry 7
        // (350000 to 400000). That is why the oldest frame left is entry 8, although the second
        // lap has only reached entry 5.
        for (int n = 0; n < 26; ++n) {
            // Commit 21 is entry 1 of the second lap, the only key frame there.
            const bool key = n == 10 || n == 13 || n == 19 || n == 21;
            const uint32_t size = n == 20 ? 120000 : 50000;
            ASSERT_NE(CommitFrame(s, size, key ? 0 : SHM_FLAG_PFRAME, 10000 + 100 * n), -1) << n;
        }
        h_ = Stream(s);
        // The expected indices in the tables hold only for this layout. A fatal failure in SetUp
        // keeps the test body from running, so a changed layout shows up here and not as a string
        // of wrong search results.
        ASSERT_EQ(h_->iOldestIndex, 8);
        ASSERT_EQ(h_->iLatestIndex, 5);
        ASSERT_EQ(h_->iBoundaryIndex, 19);
    }

    TStreamHeader *h_ = nullptr;
};

// The rows are filled by position, so a change in the order of these fields changes the meaning of
// the whole table.
struct SearchCase {
    const char *what;
    int direction, start;
    // The target tick is ref minus delay: 12550 - 500 gives 12050, the same landing as the row
    // before it. A nonzero max_bytes appears only in rows with kBudget.
    uint32_t ref, delay, flags, max_bytes;
    // The candidate begins as the start index and moves to key frames passed. From 5 with target
    // 12350 the walk lands on 3 and passes no key frame, so key stays 5. Entry 5 is a P-frame, so
    // a key start yields -1. With kBudget, chosen equals key, even for the P-frame at O.
    int found, key, chosen;  // the search's index and key candidate; the front end's choice
};

TEST_F(FrameSearch, EdgeCases) {
    // More than the ring can hold, so the byte budget never ends the walk and only the target or
    // the O + 2 limit does.
    constexpr uint32_t kAll = 0xFFFFFFFFu;
    // For the budget rows, entries 19 to 5 add up to 50000 + 120000 + 5 x 50000 = 420000 bytes.
    // That is over 300000, so entry 1 stays the choice, but within 500000, so 19 is taken. Going
    // on to 13 would need 720000. The found index is where the walk stopped, one key frame further
    // back.
    const SearchCase cases[] = {
        // Backward (towards O), as the query's fresh start.
        {"from L at L's tick", 2, 5, 12500, 0, kPlain, 0, 5, 5, 5},
        {"key start, L is a P-frame and no key frame between", 2, 5, 12500, 0, kKey, 0, 5, 5, -1},
        {"P-frame found, no key frame passed", 2, 5, 12350, 0, kKey, 0, 3, 5, -1},
        {"lands at or before the target", 2, 5, 12350, 0, kPlain, 0, 3, 5, 3},
        {"key start moves up to the key frame passed", 2, 5, 12050, 0, kKey, 0, 0, 1, 1},
        {"the delay moves the target back", 2, 5, 12550, 500, kKey, 0, 0, 1, 1},
        {"across the boundary", 2, 5, 11850, 0, kPlain, 0, 18, 19, 18},
        {"across the boundary, key start", 2, 5, 11850, 0, kKey, 0, 18, 19, 19},
        {"a key frame at the target", 2, 13, 11300, 0, kKey, 0, 13, 13, 13},
        {"started at O", 2, 8, 5000, 0, kPlain, 0, 8, 8, 8},
        {"started at O + 3, target older than all", 2, 11, 5000, 0, kPlain, 0, 11, 11, 11},
        {"never steps onto O + 2", 2, 5, 5000, 0, kPlain, 0, 11, 13, 11},
        {"never steps onto O + 2, key start", 2, 5, 5000, 0, kKey, 0, 11, 13, 13},
        // Forward (towards L), as the query's jump.
        {"start already at the target", 1, 11, 11050, 0, kPlain, 0, 11, 11, 11},
        {"every frame before the target: L", 1, 15, 20000, 0, kPlain, 0, 5, 1, 5},
        {"stops before the first frame at the target", 1, 15, 12250, 0, kPlain, 0, 2, 1, 2},
        {"key start takes the last key frame passed", 1, 15, 12250, 0, kKey, 0, 2, 1, 1},
        {"a frame exactly at the target is not before it", 1, 15, 12200, 0, kKey, 0, 1, 1, 1},
        {"from B on to 0", 1, 19, 12050, 0, kKey, 0, 0, 19, 19},
        // Backward within a byte budget (entry 0: 120000 bytes, others 50000).
        {"budget 0 from a P-frame: nearest key frame", 2, 5, 5000, 0, kBudget, 0, 19, 1, 1},
        {"budget 0 from a key frame: the one before", 2, 1, 5000, 0, kBudget, 0, 13, 19, 19},
        {"budget ends between key frames", 2, 5, 5000, 0, kBudget, 300000, 19, 1, 1},
        {"budget fits one more key frame", 2, 5, 5000, 0, kBudget, 500000, 13, 19, 19},
        {"first key frame before the target", 2, 5, 11950, 0, kBudget, kAll, 19, 19, 19},
        {"budget walk stops before O + 2", 2, 5, 5000, 0, kBudget, kAll, 11, 13, 13},
        {"budget, key start, P-frame found", 2, 5, 5000, 0, kBudget | kKey, kAll, 11, 13, 13},
        {"budget started at O", 2, 8, 5000, 0, kBudget, 0, 8, 8, 8},
    };
    for (const SearchCase &c : cases) {
        SCOPED_TRACE(c.what);
        TQueryParam q{};
        q.dwFlags = c.flags;
        q.dwRefTimeTick = c.ref;
        q.dwDelay = c.delay;
        q.dwMaxBytes = c.max_bytes;
        // No row expects -99, so a search that leaves the candidate unset fails the check.
        int key = -99;
        int found;
        if (c.direction == 1)
            found = SharedMem_SearchForward(h_, c.start, &key, &q);
        else if (c.flags & SHM_QUERY_BYTE_BUDGET)
            found = SharedMem_SearchBackwardBudget(h_, c.start, &key, &q);
        else
            found = SharedMem_SearchBackward(h_, c.start, &key, &q);
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(key, c.key);
        // The front end gets the same query as the direct call, which ties its choice to the two
        // values checked above.
        EXPECT_EQ(SharedMem_SearchFrame(h_, c.start, c.direction, &q), c.chosen);
    }
}

TEST_F(FrameSearch, AdaptiveNextIndexOnlyFromALiveUnchangedFrame) {
    struct Case {
        const char *what;
        int index;
        // The tick tells whether the entry still holds the remembered frame: entry 2 had 10200 in
        // the first lap and has 12200 now. Entry 6 still matches its old tick, so only its place
        // outside O to L can rule it out.
        uint32_t tick;
        // A next of 0 is right after B and is also expected in the failing rows, so the result
        // alone tells the two apart.
        int result, next;
    } cases[] = {
        {"at B: on to 0", 19, 11900, 0, 0},
        {"at O", 8, 10800, 0, 9},
        {"second lap", 3, 12300, 0, 4},
        {"in the gap", 6, 10600, -1, 0},
        {"entry holds another frame", 2, 10200, -1, 0},
        {"after B", 20, 0, -1, 0},
        {"no index", -1, 0, -1, 0},
        {"outside the table", 1280, 0, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int next = 0;
        EXPECT_EQ(SharedMem_AdaptiveNextIndex(h_, c.index, c.tick, &next), c.result);
        EXPECT_EQ(next, c.next);
    }
}

// The overtake checks read a handful of header fields; a header of our own
// lets them be placed anywhere, including areas no real block can have.
std::unique_ptr<TStreamHeader> Positions(int oldest, int latest, int boundary) {
    std::unique_ptr<TStreamHeader> h(new TStreamHeader{});
    h->dwMode = SHM_MODE_STREAM;
    // The last index of the table, so 1280 in the rows below lies outside it.
    h->iMaxIndex = SHM_STREAM_ENTRY_COUNT - 1;
    h->iOldestIndex = oldest;
    h->iLatestIndex = latest;
    h->iBoundaryIndex = boundary;
    return h;
}

TEST(OvertakeCheck, TooDeepCountsTheOldestAndTheTwoAfterIt) {
    struct Case {
        // With O 18 and B 19 the count covers 18, 19 and 0, so index 1 is no longer too deep.
        int oldest, latest, boundary, index, deep;
    } cases[] = {
        {8, 5, 19, 8, 1},   {8, 5, 19, 9, 1},   {8, 5, 19, 10, 1},  {8, 5, 19, 11, 0},  {8, 5, 19, 5, 0},
        {18, 5, 19, 19, 1}, {18, 5, 19, 0, 1},  {18, 5, 19, 1, 0},  // across B
        {19, 5, 19, 0, 1},  {19, 5, 19, 1, 1},  {19, 5, 19, 2, 0},
        {0, 1, 1, 0, 1},    {0, 1, 1, 1, 0},    // L stops the count
        {0, 2, 2, 1, 1},    {0, 2, 2, 2, 0},
        {19, 0, 19, 0, 1},  // the step that wraps to L does not stop
        {8, 5, 19, 1280, 0}, {8, 5, 19, -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "O " << c.oldest << " L " << c.latest << " B " << c.boundary << " x "
                                        << c.index);
        auto h = Positions(c.oldest, c.latest, c.boundary);
        EXPECT_EQ(SharedMem_IsTooDeep(h.get(), c.index), c.deep);
    }
    auto h = Positions(8, 5, 19);
    shmtest::DebugLevel level(6 | SHM_TRACE_OVERTAKE);
    shmtest::OutputCapture out;
    EXPECT_EQ(SharedMem_IsTooDeep(h.get(), 9), 1);
    EXPECT_EQ(SharedMem_IsTooDeep(h.get(), 11), 0);
    // One line only: the call for index 11 is not too deep and prints nothing.
    EXPECT_EQ(out.err(), "[shmem] : query too deep? 9|8\n");
}

// The space left runs from the write offset forward to the frame, going round the area end when
// the frame lies behind it. Exactly the margin is enough: 3071 bytes are short of 3072, and 3072
// are not. An end of exactly 1 MiB still has the small margin.
TEST(OvertakeCheck, ShortOfSpaceUsesAMarginByTheAreaEnd) {
    struct Case {
        uint32_t start, end, write, frame;
        int short_of_space;
    } cases[] = {
        {0, 1000, 900, 910, 0},  // areas ending at or below 1024: never
        {0, 1024, 100, 110, 0},
        {0, 1025, 100, 110, 1},  // margin 3072
        {41088, 1048576, 100000, 103071, 1},
        {41088, 1048576, 100000, 103072, 0},
        {41088, 2097152, 100000, 400000, 1},  // margin 307200 above 1 MiB
        {41088, 2097152, 100000, 407200, 0},
        {41088, 2097152, 2000000, 141088, 1},  // the way round: 197152 left
        {41088, 2097152, 2000000, 251136, 0},  // exactly 307200 round
        {41088, 2097152, 100000, 100000, 1},
        {41088, 2097152, 100000, 10, 0},  // frame offset outside the area
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "end " << c.end << " w " << c.write << " f " << c.frame);
        auto h = Positions(8, 5, 19);
        h->dwStartOffset = c.start;
        h->dwEndOffset = c.end;
        h->dwWriteOffset = c.write;
        // Only entry 9 gets an offset, and it is the index asked about; the round trip to 141088
        // is (2097152 - 2000000) + (141088 - 41088) = 197152.
        h->atEntry[9].dwOffset = c.frame;
        EXPECT_EQ(SharedMem_IsShortOfSpace(h.get(), 9), c.short_of_space);
    }
    auto h = Positions(8, 5, 19);
    h->dwStartOffset = 41088;
    h->dwEndOffset = 2097152;
    h->dwWriteOffset = 100000;
    h->atEntry[9].dwOffset = 400000;
    shmtest::DebugLevel level(6 | SHM_TRACE_OVERTAKE);
    shmtest::OutputCapture out;
    EXPECT_EQ(SharedMem_IsShortOfSpace(h.get(), 9), 1);
    EXPECT_EQ(SharedMem_IsShortOfSpace(h.get(), 1280), 0);
    // The 300000 is 400000 - 100000. The index outside the table answers 0 without adding a line.
    EXPECT_EQ(out.err(), "[shmem] : not enough space (left 300000 < 307200)!\n");
}

}  // namespace
