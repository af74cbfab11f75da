// Reconfiguration of real blocks: frame queues emptied and given new areas
// from size specs, cache buffers released, the printed lines, and presets
// whose areas would collide refused with every header byte left as it was.
#include <gtest/gtest.h>
#include <syslog.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "ipc_fixture.h"
#include "ring_layout.h"
#include "shmem.h"

namespace {

using blocktest::cache_at;
using blocktest::header_bytes;
using blocktest::slot_at;
using blocktest::stream_at;

// Offsets and area bounds are counted in bytes from the start of the block, header slots included,
// so N * kMiB is both a size and a position.
constexpr uint32_t kMiB = 1u << 20;
// The first data area begins right after the header slots, one slot per sector whatever its mode:
// 2 * 0xa080 = 0x14100 for a block of two sectors.
constexpr uint32_t kHeaders2 = 2 * SHM_SECTOR_HEADER_SIZE;  // 0x14100
constexpr uint32_t kHeaders3 = 3 * SHM_SECTOR_HEADER_SIZE;  // 0x1e180

// A null-terminated spec list as the utility passes it.
class SpecList {
public:
    // The characters are copied because the list is a char **, which string literals or const
    // strings could not fill. Pointers are taken in a second loop, after each string has its
    // terminator, since that push_back may move the characters.
    explicit SpecList(const std::vector<std::string> &specs) {
        for (const auto &s : specs) storage_.emplace_back(s.begin(), s.end()), storage_.back().push_back('\0');
        for (auto &s : storage_) list_.push_back(s.data());
        list_.push_back(nullptr);
    }
    char **get() { return list_.data(); }
    // Counts the specs without the closing null pointer, so an empty list gives 0.
    int count() const { return static_cast<int>(storage_.size()); }

private:
    // Owns the characters that list_ points into, so the object has to outlive the call that reads
    // the list.
    std::vector<std::vector<char>> storage_;
    std::vector<char *> list_;
};

// The result of one call; out holds what it wrote to standard error, not standard output.
struct Outcome {
    int rc;
    std::string out;
};

// A negative count stands for the number of specs given. The capture is opened just before the
// call, so messages from building the block stay out of the compared text.
Outcome reconfig(TShmBlock *b, const std::vector<std::string> &specs, int count = -1) {
    SpecList list(specs);
    shmtest::OutputCapture out;
    int rc = SharedMem_Reconfig(b, count < 0 ? list.count() : count, list.get());
    return {rc, out.err()};
}

// Copies the whole header slot, also the bytes behind the last field, so that a stray write
// anywhere in the slot shows in a comparison.
std::vector<uint8_t> slot_copy(TShmBlock *b, int i) {
    const uint8_t *p = slot_at(b, i);
    return std::vector<uint8_t>(p, p + SHM_SECTOR_HEADER_SIZE);
}

// The bytes a frame-queue slot holds after a reset.
std::vector<uint8_t> emptied(std::vector<uint8_t> slot) {
    // The slot was passed by value, so the caller's copy stays as it was. Fields not touched here,
    // such as tag, mode, area bounds and timeshift, keep their old bytes, and comparing with the
    // result therefore also checks that a reset leaves them alone.
    TStreamHeader *h = reinterpret_cast<TStreamHeader *>(slot.data());
    std::memset(h->atEntry, 0, sizeof h->atEntry);
    h->dwDuration = 0;
    h->iWriteIndex = 0;
    h->dwWriteOffset = h->dwStartOffset;
    h->iOldestIndex = h->iLatestIndex = h->iBoundaryIndex = -1;
    blocktest::count_signal(h);
    return slot;
}

// Checks the half-open area [start, end). The write offset must equal the start, which fits only a
// queue that has just been emptied: new bounds with an old write offset would send the next frame
// outside the area.
void expect_area(TShmBlock *b, int i, uint32_t start, uint32_t end) {
    SCOPED_TRACE(i);
    const TStreamHeader *h = stream_at(b, i);
    EXPECT_EQ(h->dwStartOffset, start);
    EXPECT_EQ(h->dwWriteOffset, start);
    EXPECT_EQ(h->dwEndOffset, end);
}

// An empty queue has -1 in its oldest, latest and boundary index, while the write index is 0
// because it names the next entry to fill. The whole entry table is compared with zeros, so a
// leftover reference count or flag fails too.
void expect_empty(TShmBlock *b, int i) {
    SCOPED_TRACE(i);
    const TStreamHeader *h = stream_at(b, i);
    EXPECT_EQ(h->iOldestIndex, -1);
    EXPECT_EQ(h->iLatestIndex, -1);
    EXPECT_EQ(h->iBoundaryIndex, -1);
    EXPECT_EQ(h->iWriteIndex, 0);
    EXPECT_EQ(h->dwDuration, 0u);
    static const TShmEntry zero[SHM_STREAM_ENTRY_COUNT] = {};
    EXPECT_EQ(std::memcmp(h->atEntry, zero, sizeof zero), 0);
}

class ReconfigTest : public shmtest::IpcTest {
protected:
    // Three frame queues: [0x1e180, 4M) [4M, 8M) [8M, 16M), the last with timeshift.
    TShmBlock *ThreeQueues() { return Filled(MakeBlock("16M", {"4M-a", "4M-b", "8M+c"})); }
    // A cache sector between two frame queues: [0x1e180, 4M) cache [4M, 6M) [6M, 16M).
    TShmBlock *CacheBetween() { return Filled(MakeBlock("16M", {"4M-a", "2M~256~c", "10M-b"})); }

    // Every frame queue gets frames, every cache sector two held buffers and
    // one beyond iPrimaryLast, so that a reset or release shows.
    static TShmBlock *Filled(TShmBlock *b) {
        // Hands a failed creation on, so that the ASSERT_NE in the test reports it instead of a
        // crash here.
        if (b == nullptr) return nullptr;
        for (int i = 0; i < b->iSectorNum; ++i) {
            // The mode is read through the frame-queue view for either kind of sector; it decides
            // which of the two header types the slot is then treated as.
            if (stream_at(b, i)->dwMode == SHM_MODE_STREAM) {
                blocktest::linear_ring(stream_at(b, i), 3, 1000, 100, 40);
                // A held frame: a reset has to drop the reference as well, or the byte comparison
                // with emptied() fails.
                stream_at(b, i)->atEntry[1].abyRefCount[3] = 1;
                continue;
            }
            TCacheHeader *c = cache_at(b, i);
            // Buffers lie one cache unit apart from the start of the area. Two reference slots far
            // from each other are set, so a release that cleared just the first one would be
            // noticed.
            for (int k = 0; k < 3; ++k) {
                blocktest::put_entry(&c->atEntry[k], c->dwStartOffset + k * c->dwCacheUnit, 64, 500 + k,
                                     SHM_FLAG_UNREAD | SHM_FLAG_WITHHELD);
                c->atEntry[k].abyRefCount[0] = 1;
                c->atEntry[k].abyRefCount[15] = 7;
            }
            // Makes entries 0 and 1 the assigned ones and leaves entry 2 outside, although it
            // carries the same flags and references.
            c->iPrimaryLast = 1;
            c->iLatestIndex = 1;
            c->iOldestIndex = 0;
            c->iWriteIndex = 1;
        }
        return b;
    }
};

// With count 0 no area is assigned and no size line is printed, yet both queues are emptied. The
// cache is treated differently: its indices and the entry beyond iPrimaryLast must survive, so the
// expected bytes are built from the copy taken before the call.
TEST_F(ReconfigTest, CountZeroEmptiesQueuesInPlaceAndReleasesAssignedCacheBuffers) {
    TShmBlock *b = CacheBetween();
    ASSERT_NE(b, nullptr);
    const std::vector<uint8_t> q0 = slot_copy(b, 0), c1 = slot_copy(b, 1), q2 = slot_copy(b, 2);
    std::vector<uint8_t> want_cache = c1;
    TCacheHeader *wc = reinterpret_cast<TCacheHeader *>(want_cache.data());
    for (int k = 0; k <= 1; ++k) {  // tick, offset and size stay; entry 2 lies beyond iPrimaryLast
        wc->atEntry[k].dwFlags = 0;
        std::memset(wc->atEntry[k].abyRefCount, 0, SHM_REF_SLOTS);
    }

    Outcome r = reconfig(b, {}, 0);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(slot_copy(b, 0), emptied(q0));
    EXPECT_EQ(slot_copy(b, 2), emptied(q2));
    EXPECT_EQ(slot_copy(b, 1), want_cache);
}

// Four specs for three sectors are refused before any sector is touched, and without a message.
// Comparing the header bytes of the block shows that not even the first, valid specs were applied.
TEST_F(ReconfigTest, NullBlockOrMoreSpecsThanSectorsChangeNothing) {
    TShmBlock *b = ThreeQueues();
    ASSERT_NE(b, nullptr);
    const std::vector<uint8_t> before = header_bytes(b);
    EXPECT_EQ(reconfig(nullptr, {"4M"}).rc, -1);
    Outcome r = reconfig(b, {"4M", "4M", "4M", "4M"});
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(header_bytes(b), before);
}

// A number without a unit counts in KiB: 4096 gives 4096 * 1024 = 4194304. Without a sign the
// timeshift setting stays as it was, '+' sets it and '-' clears it, which is why each row gives
// the value before and after. For sector 0 the size runs from the block start, so 4M yields
// [0x14100, 0x400000) and not four full MiB of data.
TEST_F(ReconfigTest, SizeSpecsGiveUnitAndTimeshift) {
    TShmBlock *b = Filled(MakeBlock("16M", {"8M-a", "8M-b"}));
    ASSERT_NE(b, nullptr);
    const struct {
        const char *spec;
        uint8_t before, after;
        uint32_t size;
        const char *line;
    } cases[] = {
        {"4M", 1, 1, 4 * kMiB, "Sector[0] timeshift = 4194304\n"},
        {"4M", 0, 0, 4 * kMiB, "Sector[0] = 4194304\n"},
        {"4m", 0, 0, 4 * kMiB, "Sector[0] = 4194304\n"},
        {"4096", 1, 1, 4 * kMiB, "Sector[0] timeshift = 4194304\n"},
        {"4096K", 0, 0, 4 * kMiB, "Sector[0] = 4194304\n"},
        {"4M+", 0, 1, 4 * kMiB, "Sector[0] timeshift = 4194304\n"},
        {"4M-", 1, 0, 4 * kMiB, "Sector[0] = 4194304\n"},
        {"4M+-", 1, 0, 4 * kMiB, "Sector[0] = 4194304\n"},  // '-' wins
        {"1024+", 0, 1, 1 * kMiB, "Sector[0] timeshift = 1048576\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.spec);
        // The call before has emptied the queue, so frames are put back for each row; otherwise
        // expect_empty would pass without a reset.
        blocktest::linear_ring(stream_at(b, 0), 3, 1000, 100, 40);
        stream_at(b, 0)->byTimeshift = c.before;
        const std::vector<uint8_t> q1 = slot_copy(b, 1);
        Outcome r = reconfig(b, {c.spec});
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, c.line);
        expect_area(b, 0, kHeaders2, c.size);
        expect_empty(b, 0);
        EXPECT_EQ(stream_at(b, 0)->byTimeshift, c.after);
        EXPECT_EQ(slot_copy(b, 1), emptied(q1));  // beyond the count: emptied, area kept
    }
}

// Sector 2 begins at the cache's end, 6M, and its 8M run to 14M. Had the 9M of spec 1 been
// counted, 16M - 3M - 9M would leave just 4M for it.
TEST_F(ReconfigTest, CacheSectorBetweenQueuesIsSkippedAndTheNextAreaStartsAtItsEnd) {
    TShmBlock *b = CacheBetween();
    ASSERT_NE(b, nullptr);
    cache_at(b, 1)->iPrimaryLast = -1;  // no assigned buffer: nothing to release
    const std::vector<uint8_t> cache = slot_copy(b, 1);
    // Spec 1 is not read and not counted: counted, it would cut sector 2 to 4M.
    Outcome r = reconfig(b, {"3M+", "9M", "8M"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "Sector[0] timeshift = 3145728\nSector[2] = 8388608\n");
    expect_area(b, 0, kHeaders3, 3 * kMiB);
    expect_area(b, 2, 6 * kMiB, 14 * kMiB);
    expect_empty(b, 0);
    expect_empty(b, 2);
    EXPECT_EQ(slot_copy(b, 1), cache);
}

// Each size is cut to what the earlier queues leave of 16M: 10M fits, the second 10M becomes 6M
// (6291456), and for the third nothing is left. A size of 0 is accepted, giving the empty area
// [16M, 16M) and result 0.
TEST_F(ReconfigTest, SizesAreCutAtTheTotal) {
    TShmBlock *b = ThreeQueues();
    ASSERT_NE(b, nullptr);
    Outcome r = reconfig(b, {"10M", "10M", "1M"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "Sector[0] = 10485760\nSector[1] = 6291456\nSector[2] timeshift = 0\n");
    expect_area(b, 0, kHeaders3, 10 * kMiB);
    expect_area(b, 1, 10 * kMiB, 16 * kMiB);
    expect_area(b, 2, 16 * kMiB, 16 * kMiB);
}

// Sector 1 follows directly on the new end of sector 0, at 2M, and ends at 5M. Sector 2 is not
// moved down, so [5M, 8M) belongs to no sector.
TEST_F(ReconfigTest, QueuesBeyondTheCountAreEmptiedAndKeepTheirArea) {
    TShmBlock *b = ThreeQueues();
    ASSERT_NE(b, nullptr);
    const std::vector<uint8_t> q2 = slot_copy(b, 2);
    Outcome r = reconfig(b, {"2M", "3M"});  // leaves a gap before sector 2's [8M, 16M)
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "Sector[0] = 2097152\nSector[1] = 3145728\n");
    expect_area(b, 0, kHeaders3, 2 * kMiB);
    expect_area(b, 1, 2 * kMiB, 5 * kMiB);
    EXPECT_EQ(slot_copy(b, 2), emptied(q2));
}

// The bounds follow from the specs: 100K is 0x19000, below the first data byte 0x1e180; 4M + 6M
// ends at 10M, inside the queue that starts at 8M; 14M is cut to 12M, and from 6M that reaches 18M
// = 0x1200000. In the last row the spec 1M falls to the cache and is skipped, and sector 1 starts
// at the damaged end 0x1000.
TEST_F(ReconfigTest, PresetsWhoseAreasCollideAreRefusedAndChangeNoHeaderByte) {
    const struct {
        const char *name;
        std::vector<std::string> layout;
        std::vector<std::string> specs;
        uint32_t damaged_cache_end;  // written into the cache at sector 0 when set
        const char *reason;
    } cases[] = {
        {"smaller than the header slots", {"4M-a", "4M-b", "8M+c"}, {"100K"}, 0,
         "Sector[0] [0x1e180 - 0x19000] ends before it starts"},
        {"into a queue that keeps its area", {"4M-a", "4M-b", "8M+c"}, {"4M", "6M"}, 0,
         "Sector[1] [0x400000 - 0xa00000] overlaps Sector[2]"},
        {"into a cache sector", {"4M-a", "2M~256~c", "10M-b"}, {"5M"}, 0,
         "Sector[0] [0x1e180 - 0x500000] overlaps Sector[1]"},
        // The cut counts only frame queues (4M + 12M), so the area after the
        // cache runs 2M past the end.
        {"past the segment end", {"4M-a", "2M~256~c", "10M-b"}, {"4M", "1M", "14M"}, 0,
         "Sector[2] [0x600000 - 0x1200000] passes the segment end"},
        {"over the header slots", {"2M~256~c", "4M-a", "10M-b"}, {"1M", "4M"}, 0x1000,
         "Sector[1] [0x1000 - 0x401000] covers the header slots"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TShmBlock *b = Filled(MakeBlock("16M", c.layout));
        ASSERT_NE(b, nullptr);
        if (c.damaged_cache_end != 0) cache_at(b, 0)->dwEndOffset = c.damaged_cache_end;
        // Taken after the damage is written, so that the damaged value counts as part of the state
        // to be kept.
        const std::vector<uint8_t> before = header_bytes(b);
        shmtest::SyslogCapture log;
        Outcome r = reconfig(b, c.specs);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.out, std::string("[shmem] : SharedMem_Reconfig ") + c.reason + "\n");
        EXPECT_EQ(log.at(LOG_ERR), std::vector<std::string>{std::string("SharedMem_Reconfig ") + c.reason + "\n"});
        EXPECT_TRUE(header_bytes(b) == before) << "a refused preset changed the headers";
    }
}

// Unlike a colliding preset, this failure comes during the walk: sector 0 already has its new area
// when sector 1 is reached. Sector 2 has a valid mode but is not reached, so it keeps its frames.
TEST_F(ReconfigTest, SectorOfUnknownModeStopsTheWalkWithEarlierSectorsDone) {
    TShmBlock *b = ThreeQueues();
    ASSERT_NE(b, nullptr);
    stream_at(b, 1)->dwMode = 9;
    const std::vector<uint8_t> s1 = slot_copy(b, 1), s2 = slot_copy(b, 2);
    Outcome r = reconfig(b, {"2M", "3M", "5M"});
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, "Sector[0] = 2097152\n[shmem] : SharedMem_ResetHeader Unknown type 9\n");
    expect_area(b, 0, kHeaders3, 2 * kMiB);
    expect_empty(b, 0);
    EXPECT_EQ(slot_copy(b, 1), s1);
    EXPECT_EQ(slot_copy(b, 2), s2);
}

// A queue whose reset could not lock keeps its frames, so it must keep its
// area too: its entries would otherwise point into another sector's bytes.
TEST_F(ReconfigTest, FailedResetSemaphoreRefusesTheNewArea) {
    TShmBlock *b = ThreeQueues();
    ASSERT_NE(b, nullptr);
    // A copy of the handle with an unusable semaphore id. It refers to the same headers, so b
    // still shows what the call did to them, and b's own id stays intact.
    TShmBlock broken = *b;
    broken.iSemID = -1;
    const std::vector<uint8_t> s0 = slot_copy(b, 0);
    Outcome r = reconfig(&broken, {"2M+"});
    EXPECT_EQ(r.rc, -1);
    // One message only: the walk ends at the first queue that could not be reset.
    EXPECT_EQ(r.out, "[shmem] : SemaphoreP failed\n");
    EXPECT_EQ(slot_copy(b, 0), s0);
}

// With no specs nothing depends on the reset having worked, so the walk goes on past each failure.
// The message appears once for each of the three queues, and the result is still 0.
TEST_F(ReconfigTest, FailedResetSemaphoreOfAQueueKeepingItsAreaIsNoFailure) {
    TShmBlock *b = ThreeQueues();
    ASSERT_NE(b, nullptr);
    TShmBlock broken = *b;
    broken.iSemID = -1;
    const std::vector<uint8_t> s0 = slot_copy(b, 0);
    Outcome r = reconfig(&broken, {});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "[shmem] : SemaphoreP failed\n[shmem] : SemaphoreP failed\n[shmem] : SemaphoreP failed\n");
    EXPECT_EQ(slot_copy(b, 0), s0);
}

}  // namespace
