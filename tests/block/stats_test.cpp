// Statistics and monitor output on real sectors: the statistics array as far
// as its size allows, ring shapes, the window request and the windowed
// bitrate's branches, the exact monitor line and cache dump (also when the
// dump would not fit its buffer), duration, last error, the raw block dump,
// and damaged headers that must not lead outside the tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "ipc_fixture.h"
#include "ring_layout.h"
#include "shmem.h"

namespace {

using blocktest::cache_at;
using blocktest::stream_at;

// Marks elements the call did not write. As element 7 it is no valid window request either,
// because its upper half is not 0xABCD.
constexpr uint32_t kSentinel = 0xA5A5A5A5u;
// The first sector's area begins behind the header slots of all three sectors, at 0x1e180, and
// ends at 6 MiB, so its usable size is 6 MiB less three slots.
constexpr uint32_t kQueueArea = 0x600000u - 3 * SHM_SECTOR_HEADER_SIZE;  // [0x1e180, 6M)

class StatsTest : public shmtest::IpcTest {
protected:
    void SetUp() override {
        // One sector for each case the calls tell apart: a timeshift queue, a plain queue and a
        // cache with 256 KiB buffers.
        block_ = MakeBlock("16M", {"6M+cam", "4M-plain", "2M~256~snap"});
        ASSERT_NE(block_, nullptr);
        queue_ = OpenSector(block_, 0, 1000);
        plain_ = OpenSector(block_, 1, 1000);
        cache_ = OpenSector(block_, 2, 1000);
        ASSERT_TRUE(queue_ && plain_ && cache_);
    }

    TStreamHeader *Queue() { return stream_at(block_, 0); }
    TCacheHeader *Cache() { return cache_at(block_, 2); }

    // Ten elements, sentinel-filled, of which the call may write the first
    // dwSize / 4; element 7 carries the window request in.
    static std::vector<uint32_t> Stats(TShmSector *s, uint32_t bytes, uint32_t request = kSentinel, int *rc = nullptr) {
        // Two elements more than the eight that can be delivered, so a write past the eighth hits
        // a sentinel instead of foreign memory.
        std::vector<uint32_t> a(10, kSentinel);
        // Element 7 is both input and output: the request goes in here and, with 32 bytes or more,
        // the bitrate comes back in its place.
        a[7] = request;
        int r = SharedMem_GetStatistics(s, a.data(), bytes);
        if (rc != nullptr) *rc = r;
        return a;
    }

    static std::string Print(TShmSector *s, int *rc = nullptr) {
        shmtest::OutputCapture out;
        int r = SharedMem_PrintStatistics(s);
        if (rc != nullptr) *rc = r;
        return out.err();
    }

    TShmBlock *block_ = nullptr;
    TShmSector *queue_ = nullptr, *plain_ = nullptr, *cache_ = nullptr;
};

TEST_F(StatsTest, OnlyWholeElementsThatFitAreWrittenAndNeverMoreThanEight) {
    blocktest::linear_ring(Queue(), 20, 1000, 3000, 40);
    // Worked values for 20 frames of 1000 bytes, 40 ms apart: 19 intervals make 760 ms, and 20000
    // * 8 / 760 gives 210 bits per millisecond, rounded down.
    const uint32_t queue[8] = {1, SHM_KIND_SYSV, kQueueArea, SHM_STAT_LINEAR, 760, 19, 20000, 210};
    // A cache sector delivers just mode, memory kind and size, so a larger array keeps its
    // sentinels from element 3 on.
    const uint32_t cache[3] = {2, SHM_KIND_SYSV, 2u << 20};
    const struct {
        bool is_cache;
        uint32_t bytes;
        size_t written;
    } cases[] = {
        {false, 0, 0},  {false, 1, 0},  {false, 2, 0},  {false, 3, 0},  {false, 4, 1},  {false, 7, 1},
        {false, 8, 2},  {false, 12, 3}, {false, 16, 4}, {false, 20, 5}, {false, 24, 6}, {false, 28, 7},
        {false, 31, 7}, {false, 32, 8}, {false, 40, 8}, {true, 0, 0},   {true, 3, 0},   {true, 4, 1},
        {true, 12, 3},  {true, 32, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.is_cache ? "cache " : "queue ") + std::to_string(c.bytes));
        // Starts at a value the test does not expect, so a result that was not stored cannot pass
        // for success.
        int rc = -2;
        std::vector<uint32_t> a = Stats(c.is_cache ? cache_ : queue_, c.bytes, kSentinel, &rc);
        EXPECT_EQ(rc, 0);
        for (size_t k = 0; k < a.size(); ++k) {
            const uint32_t want = k < c.written ? (c.is_cache ? cache[k] : queue[k]) : kSentinel;
            EXPECT_EQ(a[k], want) << "element " << k;
        }
    }
}

TEST_F(StatsTest, RingShapesGiveStateDurationIntervalsAndBytes) {
    const struct {
        const char *name;
        int oldest, latest, boundary;
        uint32_t state, duration, intervals, bytes;
    } cases[] = {
        {"empty", -1, -1, -1, SHM_STAT_EMPTY, 0, 0, 0},
        {"one frame", 0, 0, 0, SHM_STAT_LINEAR, 0, 0, 0},
        {"linear 0..19", 0, 19, 19, SHM_STAT_LINEAR, 763, 19, 9520},
        // frames 50..200 of the last lap (211400 bytes), then 0..10 (4840 bytes)
        {"wrapped 50..200, 0..10", 50, 10, 200, SHM_STAT_WRAPPED, 6440, 161, 216240},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Entries of the case before are wiped; otherwise frames outside the new ring could hide a
        // wrong index.
        std::memset(Queue()->atEntry, 0, sizeof Queue()->atEntry);
        // The empty ring is set by hand because varied_ring reads the entry at latest, which would
        // be index -1.
        if (c.boundary < 0)
            blocktest::set_ring(Queue(), -1, -1, -1, 0);
        else
            blocktest::varied_ring(Queue(), c.oldest, c.latest, c.boundary);
        int rc = -2;
        std::vector<uint32_t> a = Stats(queue_, 32, 0, &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(a[3], c.state);
        EXPECT_EQ(a[4], c.duration);
        EXPECT_EQ(a[5], c.intervals);
        EXPECT_EQ(a[6], c.bytes);
    }
}

TEST_F(StatsTest, WindowRequestNeedsTheMagicAndTenToThousandTwentyFourFrames) {
    // 1100 growing frames, so that each window length gives its own rate:
    // (offset(1099) - offset(1099 - w)) * 8 / (tick(1098) - tick(1099 - w)).
    blocktest::varied_ring(Queue(), 0, 1099, 1099);
    // For 100 frames the bytes are those of frames 999 to 1098, 878800, and the time runs from
    // tick 999 to tick 1098, 3958 ms: 878800 * 8 / 3958 = 1776. The latest frame is left out of
    // both. A request outside 10 to 1024, or without the magic, falls back to 30 frames, which
    // gives 1879.
    const struct {
        uint32_t request;
        uint32_t rate;
    } cases[] = {
        {0xABCD0064u, 1776},  // 100 frames
        {0xABCD000Au, 2044},  // 10, the lower bound
        {0xABCD0400u, 1019},  // 1024, the upper bound
        {0xABCD0005u, 1879},  // below: 30
        {0xABCD0009u, 1879},
        {0xABCD0401u, 1879},  // 1025: 30
        {0x12340064u, 1879},  // other upper halves: 30
        {0xABCE0064u, 1879},
        {0x00000064u, 1879},
        {0u, 1879},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.request);
        EXPECT_EQ(Stats(queue_, 32, c.request)[7], c.rate);
    }
}

TEST_F(StatsTest, WindowedBitrateTakesTheFramesBeforeTheLatest) {
    // Rates worked out by hand from the varied ring's offsets and ticks.
    const struct {
        const char *name;
        int oldest, latest, boundary;
        bool flat_old_lap;
        uint32_t rate;
    } cases[] = {
        {"20 frames never wrapped: the ring average", 0, 19, 19, false, 9520u * 8 / 763},
        {"latest 40: offsets 10..40, ticks 10..39", 0, 40, 40, false, 122},
        {"wrapped, latest 10: frames 0..9 and 179..199", 50, 10, 200, false, 306},
        {"wrapped, latest 28: a rest of 3 is left out", 50, 28, 200, false, 104},
        {"wrapped, latest 2: frames 170..199 only", 50, 2, 200, false, 387},
        {"wrapped, but no more than 34 intervals: the ring average", 15, 5, 30, false, 11800u * 8 / 840},
        {"wrapped, 34 intervals: still the ring average", 15, 8, 40, false, 20008u * 8 / 1361},
        {"wrapped, 35 intervals: frames 0..8 and 18..39", 15, 9, 40, false, 121},
        {"window without time: the ring average", 50, 2, 200, true, 212624u * 8 / 6124},
        {"one frame, no duration", 0, 0, 0, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(Queue()->atEntry, 0, sizeof Queue()->atEntry);
        // With a flat old lap the frames before the boundary share one tick. A window lying wholly
        // in that lap spans 0 ms and cannot be divided by, so the ring average is expected.
        blocktest::varied_ring(Queue(), c.oldest, c.latest, c.boundary, c.flat_old_lap);
        EXPECT_EQ(Stats(queue_, 32, 0)[7], c.rate);
    }
}

TEST_F(StatsTest, MonitorLineOfAFrameQueue) {
    // Br. shows the windowed rate, then the ring average. FPS is in thousandths: 19 intervals in
    // 760 ms are 25 frames a second, printed as 25000. It is -1 when there is no interval to
    // measure, even if a stale duration is left in the header.
    const struct {
        const char *name;
        // The lambdas capture nothing, so they convert to plain function pointers and the table
        // needs no other storage.
        void (*lay)(TStreamHeader *);
        const char *line;
    } cases[] = {
        {"empty", [](TStreamHeader *) {},
         "cam: Off. [0x1e180 - 0x600000] Dur. 0 Br. 0/0 OI -1 LI -1 BI -1 FPS -1\n"},
        {"empty with a stale duration", [](TStreamHeader *h) { h->dwDuration = 500; },
         "cam: Off. [0x1e180 - 0x600000] Dur. 500 Br. 0/0 OI -1 LI -1 BI -1 FPS -1\n"},
        {"one frame", [](TStreamHeader *h) { blocktest::varied_ring(h, 0, 0, 0); },
         "cam: Off. [0x1e180 - 0x600000] Dur. 0 Br. 0/0 OI 0 LI 0 BI 0 FPS -1\n"},
        {"20 frames of 1000 bytes, 40 ms apart", [](TStreamHeader *h) { blocktest::linear_ring(h, 20, 1000, 3000, 40); },
         "cam: Off. [0x1e180 - 0x600000] Dur. 760 Br. 210/210 OI 0 LI 19 BI 19 FPS 25000\n"},
        {"latest 40", [](TStreamHeader *h) { blocktest::varied_ring(h, 0, 40, 40); },
         "cam: Off. [0x1e180 - 0x600000] Dur. 1600 Br. 122/114 OI 0 LI 40 BI 40 FPS 25000\n"},
        {"wrapped", [](TStreamHeader *h) { blocktest::varied_ring(h, 50, 10, 200); },
         "cam: Off. [0x1e180 - 0x600000] Dur. 6440 Br. 306/268 OI 50 LI 10 BI 200 FPS 25000\n"},
    };
    shmtest::DebugLevel silent(0);  // the monitor line is printed whatever the level
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(Queue()->atEntry, 0, sizeof Queue()->atEntry);
        // Each case starts from an empty ring, which is why the first one has nothing to lay.
        blocktest::set_ring(Queue(), -1, -1, -1, 0);
        c.lay(Queue());
        int rc = -2;
        EXPECT_EQ(Print(queue_, &rc), c.line);
        EXPECT_EQ(rc, 0);
    }
}

TEST_F(StatsTest, CacheDumpListsAssignedBuffersWithMarksAndReferenceCounts) {
    TCacheHeader *h = Cache();
    blocktest::put_entry(&h->atEntry[0], h->dwStartOffset, 1000, 5000, SHM_FLAG_UNREAD);
    blocktest::put_entry(&h->atEntry[1], h->dwStartOffset + h->dwCacheUnit, 65532, 5040, SHM_FLAG_WITHHELD);
    blocktest::put_entry(&h->atEntry[2], h->dwStartOffset + 2 * h->dwCacheUnit, 4, 0xFFFFFFFFu, SHM_FLAG_ERROR);
    // Counts are set after put_entry, which zeroes the whole entry.
    h->atEntry[1].abyRefCount[3] = 2;
    h->atEntry[1].abyRefCount[15] = 1;
    h->atEntry[2].abyRefCount[0] = 255;

    // The entries are already filled but iPrimaryLast is still -1. The index ranges decide what is
    // listed, not the contents of the entries.
    EXPECT_EQ(Print(cache_), "\n") << "no buffer assigned: one empty line";

    h->iPrimaryLast = 2;
    h->iLatestIndex = 2;
    h->iOldestIndex = 0;
    // The 16 counts are printed without separators, so a count of 255 followed by fifteen zeros
    // takes 18 characters. "+" marks the latest entry and "-" the oldest.
    const std::string three =
        "Primary Cache[0] -: Size 1000,\tTimeTick 5000,Flag 00001000 0000000000000000\n"
        "Primary Cache[1]  : Size 65532,\tTimeTick 5040,Flag 00002000 0002000000000001\n"
        "Primary Cache[2]+ : Size 4,\tTimeTick 4294967295,Flag 00000004 255000000000000000\n";
    int rc = -2;
    EXPECT_EQ(Print(cache_, &rc), three + "\n");
    EXPECT_EQ(rc, 0);

    // Both ends of the secondary range are included, and entries without data are listed as zeros.
    // These lines also say "Primary Cache" but carry colons after Size, TimeTick and Flag.
    h->iSecondaryFirst = 34;  // up to iSecondaryLast, 35
    EXPECT_EQ(Print(cache_), three +
                                 "Primary Cache[34]  : Size: 0,\tTimeTick: 0,Flag: 00000000 0000000000000000\n"
                                 "Primary Cache[35]  : Size: 0,\tTimeTick: 0,Flag: 00000000 0000000000000000\n\n");
    h->iSecondaryLast = 33;  // first above last: no secondary range
    EXPECT_EQ(Print(cache_), three + "\n");
}

// The dump line of cache entry i as the monitor prints it.
std::string dump_line(const TCacheHeader *h, int i, bool secondary) {
    const TShmEntry &e = h->atEntry[i];
    // The longest text before the counts is 75 characters, so snprintf does not cut it here.
    char line[160];
    snprintf(line, sizeof line,
             secondary ? "Primary Cache[%d]%s%s: Size: %u,\tTimeTick: %u,Flag: %08x "
                       : "Primary Cache[%d]%s%s: Size %u,\tTimeTick %u,Flag %08x ",
             i, i == h->iLatestIndex ? "+" : " ", i == h->iOldestIndex ? "-" : " ", e.dwSize, e.dwTimeTick, e.dwFlags);
    std::string text = line;
    for (int k = 0; k < SHM_REF_SLOTS; ++k) text += std::to_string(e.abyRefCount[k]);
    return text + "\n";
}

TEST_F(StatsTest, CacheDumpThatWouldOverflowItsBufferIsCutAtALineEnd) {
    TCacheHeader *h = Cache();
    // Both ranges now cover all 36 entries, 72 lines in all, far more than the buffer holds.
    h->iPrimaryLast = 35;
    h->iSecondaryFirst = 0;
    h->iLatestIndex = 5;
    h->iOldestIndex = 7;
    // Ten-digit values and three-digit counts make lines of 120 or 121 characters:
    // 33 of them take 3983 bytes, the 34th would need 4104.  Shorter counts
    // in entry 0 bring 34 lines to exactly the 4095 characters that fit with
    // the zero byte, or to one more.
    const struct {
        const char *name;
        // Starting from 4104 bytes for 34 lines, each "5" in place of "255" saves two characters
        // and each "25" saves one. Four and one save 9, which gives 4095; four alone save 8, which
        // gives 4096.
        int fives, twentyfives;  // counts of entry 0 shortened to "5" and "25"
        int lines;
    } cases[] = {
        {"ten-digit values everywhere", 0, 0, 33},
        {"34 lines of 4095 characters", 4, 1, 34},
        {"34 lines of 4096 characters", 4, 0, 33},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (int k = 0; k < SHM_CACHE_ENTRY_COUNT; ++k) {
            blocktest::put_entry(&h->atEntry[k], 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu);
            std::memset(h->atEntry[k].abyRefCount, 255, SHM_REF_SLOTS);
        }
        for (int k = 0; k < c.fives + c.twentyfives; ++k) h->atEntry[0].abyRefCount[k] = k < c.fives ? 5 : 25;

        std::string whole;
        // Element n - 1 is the length of the first n lines, so the expected cut can be looked up
        // by line count.
        std::vector<size_t> ends;
        for (int range = 0; range < 2; ++range)
            for (int i = 0; i < SHM_CACHE_ENTRY_COUNT; ++i) {
                whole += dump_line(h, i, range == 1);
                ends.push_back(whole.size());
            }
        const size_t fit = ends[static_cast<size_t>(c.lines) - 1];
        // Checks the case itself: the wanted number of lines fits in 4095 characters and one more
        // does not. If the line format changes, this fails before the output is compared.
        ASSERT_LE(fit, 4095u);
        ASSERT_GT(ends[static_cast<size_t>(c.lines)], 4095u);

        const std::string out = Print(cache_);
        // The closing line break follows even a dump that was cut, in addition to the characters
        // that fit, hence one more line break than lines below.
        EXPECT_EQ(out, whole.substr(0, fit) + "\n");
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), c.lines + 1);
    }
}

TEST_F(StatsTest, DurationIsDeliveredForFrameQueuesAndAcceptedOnlyWithTimeshift) {
    Queue()->dwDuration = 12500;
    stream_at(block_, 1)->dwDuration = 12500;
    // Result and value are separate: a plain queue returns -1 yet still delivers its duration, a
    // cache returns -1 and sets 0, and a null handle leaves the 77 in place.
    const struct {
        const char *name;
        TShmSector *s;
        int rc;
        uint32_t duration;
    } cases[] = {
        {"timeshift queue", queue_, 0, 12500},
        {"plain queue", plain_, -1, 12500},
        {"cache sector", cache_, -1, 0},
        {"no handle", nullptr, -1, 77},  // out value untouched
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t d = 77;
        EXPECT_EQ(SharedMem_GetDuration(c.s, &d), c.rc);
        EXPECT_EQ(d, c.duration);
    }
}

TEST_F(StatsTest, LastErrorIsTheHandlesWriterError) {
    for (int code : {SHM_WERR_NONE, SHM_WERR_OCCUPIED, SHM_WERR_UNREAD, SHM_WERR_TOO_LARGE}) {
        // The code is written straight into the handle, so the getter is tested without provoking
        // real writer errors.
        queue_->iLastError = code;
        int got = -9;
        EXPECT_EQ(SharedMem_GetLastError(queue_, &got), 0);
        EXPECT_EQ(got, code);
    }
    int got = -9;
    EXPECT_EQ(SharedMem_GetLastError(nullptr, &got), -1);
    EXPECT_EQ(got, -9);
}

TEST_F(StatsTest, NullHandleFailsEverywhereAndPrintsNothing) {
    uint32_t a[8] = {};
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    shmtest::OutputCapture out;
    EXPECT_EQ(SharedMem_GetStatistics(nullptr, a, sizeof a), -1);
    EXPECT_EQ(SharedMem_PrintStatistics(nullptr), -1);
    EXPECT_EQ(SharedMem_DumpBlock(nullptr, f), -1);
    EXPECT_EQ(SharedMem_DumpBlock(queue_, nullptr), -1);
    EXPECT_EQ(out.err(), "");
    EXPECT_EQ(ftell(f), 0L);
    fclose(f);
}

TEST_F(StatsTest, DumpBlockWritesExactlyTheSegment) {
    uint8_t *seg = block_->pBase;
    const uint32_t seg_size = block_->dwSegSize;
    // Multiplying by 7 runs through all 256 byte values before repeating, so a dump shifted by a
    // few bytes would not match.
    for (uint32_t i = 0; i < 4096; ++i) seg[Queue()->dwStartOffset + i] = static_cast<uint8_t>(i * 7);
    // A nonzero last byte shows that the dump reaches the very end of the segment.
    seg[seg_size - 1] = 0x99;
    // A damaged total size in sector 1's header must not read past the segment.
    stream_at(block_, 1)->dwTotalSize = 0xFFFFFFF0u;
    // Either handle must give the whole segment, not just its own sector, including the one whose
    // header is damaged.
    for (TShmSector *s : {queue_, plain_}) {
        SCOPED_TRACE(s->iSectorIndex);
        FILE *f = tmpfile();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(SharedMem_DumpBlock(s, f), 0);
        fflush(f);
        // The 16 spare bytes let a file that is too long show up as a larger n; with an exact
        // buffer the surplus would go unseen.
        std::vector<uint8_t> file(seg_size + 16);
        rewind(f);
        size_t n = fread(file.data(), 1, file.size(), f);
        fclose(f);
        ASSERT_EQ(n, seg_size);
        EXPECT_EQ(std::memcmp(file.data(), seg, seg_size), 0);
    }
}

TEST_F(StatsTest, DamagedIndicesGiveFailureNotAnAccessOutsideTheTables) {
    const struct {
        int oldest, latest, boundary;
    } cases[] = {
        {0, 5, 1280},        // boundary past the table
        {5000, 3, 10},       // wrapped, oldest past the table
        {2, 1500, 10},       // window ends at a latest past the table
        {0, -7, 100},        // wrapped with a negative latest
        {10, 2, 1279 + 40},  // window over the wrap from past the table
        {INT_MAX - 1, 100, INT_MAX},
        {INT_MIN, INT_MAX, INT_MAX},
    };
    // Fills the table up to its last index, 1279, so the failures below come from the damaged
    // indices and not from empty entries.
    blocktest::varied_ring(Queue(), 0, 1279, 1279);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.oldest << " " << c.latest << " " << c.boundary);
        // Only the header fields are written. varied_ring would itself use these indices to reach
        // outside the table.
        blocktest::set_ring(Queue(), c.oldest, c.latest, c.boundary, 1000);
        int rc = 0;
        Stats(queue_, 32, 0, &rc);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(Print(queue_, &rc), "");
        EXPECT_EQ(rc, -1);
    }

    // A tag without its zero byte is printed within its field.
    blocktest::linear_ring(Queue(), 20, 1000, 3000, 40);
    // The path is filled with a different letter, so a tag read past its own field into the path
    // would show as "y" in the output.
    std::memset(Queue()->szTag, 'x', SHM_TAG_SIZE);
    std::memset(Queue()->szAasPath, 'y', SHM_TAG_SIZE);
    EXPECT_EQ(Print(queue_), std::string(35, 'x') +
                                 ": Off. [0x1e180 - 0x600000] Dur. 760 Br. 210/210 OI 0 LI 19 BI 19 FPS 25000\n");

    // A header of neither mode gets its first three elements and no line.
    Queue()->dwMode = 0xAB;
    int other = -2;
    EXPECT_EQ(Print(queue_, &other), "");
    EXPECT_EQ(other, 0);
    // The size has room for eight elements, yet element 3 keeps its sentinel because the mode is
    // unknown.
    EXPECT_EQ(Stats(queue_, 32)[3], kSentinel);

    // Cache ranges past the table end at entry 35.
    TCacheHeader *h = Cache();
    h->iPrimaryLast = INT_MAX;
    h->iSecondaryFirst = 30;
    h->iSecondaryLast = INT_MAX;
    // Marks that point outside the table match no listed entry, and the dump still succeeds.
    h->iLatestIndex = 1000;
    h->iOldestIndex = -5;
    int rc = -2;
    const std::string dump = Print(cache_, &rc);
    EXPECT_EQ(rc, 0);
    // Primary entries 0..35 give 36 lines, secondary entries 30..35 give 6, and the closing line
    // break makes 43.
    EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 36 + 6 + 1);
}

// The entry in the writer's way as a monitor sees it: the one a waiting
// producer marked, else W in the previous lap, while held or unread.
TEST_F(StatsTest, EntryInTheWayIsTheMarkedOneOrAHeldOrUnreadWInThePreviousLap) {
    struct Case {
        const char *what;
        int write_index;        // W; the ring is 10 frames, B 9, L W - 1
        int flagged;            // entry marked SHM_FLAG_WRITER_WAITS, or -1
        int entry, read, held;  // entry read (UNREAD cleared) and held by ID held (-1: none)
        int want, holder;
    } cases[] = {
        {"W after B: the new lap, nothing in the way", 10, -1, 3, 0, -1, -1, -1},
        {"W unread in the previous lap", 3, -1, 3, 0, -1, 3, -1},
        {"W read and held by IDs 5 and 7", 3, -1, 3, 1, 5, 3, 5},
        {"W read and not held", 3, -1, 3, 1, -1, -1, -1},
        {"the marked entry before W", 3, 6, 6, 1, 2, 6, 2},
        {"the marked entry read and not held", 3, 6, 6, 1, -1, -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TStreamHeader *h = Queue();
        std::memset(h->atEntry, 0, sizeof h->atEntry);
        blocktest::linear_ring(h, 10, 1000, 3000, 40);
        h->iWriteIndex = c.write_index;
        h->iLatestIndex = c.write_index - 1;
        if (c.flagged >= 0) h->atEntry[c.flagged].dwFlags |= SHM_FLAG_WRITER_WAITS;
        if (c.read) h->atEntry[c.entry].dwFlags &= ~SHM_FLAG_UNREAD;
        if (c.held >= 0) {
            h->atEntry[c.entry].abyRefCount[c.held] = 1;
            h->atEntry[c.entry].abyRefCount[7] = 2;
        }
        int holder = 99;
        EXPECT_EQ(SharedMem_GetEntryInTheWay(queue_, &holder), c.want);
        EXPECT_EQ(holder, c.holder);
        EXPECT_EQ(SharedMem_GetEntryInTheWay(queue_, nullptr), c.want);
    }
    Queue()->iLatestIndex = -1;  // an empty ring has nothing in the way
    Queue()->atEntry[6].dwFlags &= ~SHM_FLAG_WRITER_WAITS;
    EXPECT_EQ(SharedMem_GetEntryInTheWay(queue_, nullptr), -1);
    int holder = 99;
    EXPECT_EQ(SharedMem_GetEntryInTheWay(cache_, &holder), -1);
    EXPECT_EQ(holder, -1);
    EXPECT_EQ(SharedMem_GetEntryInTheWay(nullptr, &holder), -1);
}

}  // namespace
