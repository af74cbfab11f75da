// The cache reader on a real cache sector: the forward walk in tick order,
// the query by address, re-publishing, releases and the hold they keep.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cache_fixture.h"

namespace cachetest {
namespace {

using shmtest::DebugLevel;
using shmtest::OutputCapture;

// A client record allocated by the first query; it owns nothing, so free()
// releases nothing.
struct Client {
    // Starts null so that the first query has to allocate the record. Later queries through the
    // same pointer go on from the index and tick it holds, which is how a walk keeps its place
    // between calls.
    TBufClient *p = nullptr;
    ~Client() { free(p); }
};

// The reading side on top of the cache fixture: Take makes one query and leaves the cache held,
// Walk repeats Take with a release after each. Both check against h_ and Data(), so a test must
// call MakeCache before it uses them.
class CacheReader : public CacheTest {
protected:
    // One forward query; the index taken (address and size checked) or -1.
    int Take(TShmSector *r, Client &c, TQueryParam *q = nullptr) {
        void *data = nullptr;
        uint32_t size = 0;
        // Return before c.p is touched: a query refused for its arguments leaves it null.
        if (SharedMem_QueryReadCache(r, &c.p, &data, &size, q) != 0) return -1;
        const int i = c.p->iIndex;
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. The index still goes back to the caller after a mismatch.
        EXPECT_EQ(data, Data(i));
        EXPECT_EQ(size, h_->atEntry[i].dwSize);
        EXPECT_EQ(c.p->dwTimeTick, h_->atEntry[i].dwTimeTick);
        return i;
    }
    // Takes and releases until the walk ends; the indices in order.
    std::vector<int> Walk(TShmSector *r, Client &c, TQueryParam *q = nullptr) {
        std::vector<int> seen;
        // The size limit ends a walk that would otherwise go round for ever. At 36 entries one
        // more Take is allowed, so a runaway walk gives 37 indices and fails the caller's
        // comparison instead of hanging the test.
        for (int i; seen.size() <= 36 && (i = Take(r, c, q)) >= 0;) {
            seen.push_back(i);
            // Releasing drops the hold but keeps the position in the record, so the next Take
            // moves on from this cache.
            EXPECT_EQ(SharedMem_ReleaseReadCache(r, c.p), 0);
        }
        return seen;
    }
};

// A fresh record has index 0 and tick 0, and the ticks in the sector decide where it starts. In
// the linear case the walk begins at 99, passes over the withheld cache at 100, takes tick 200 at
// index 2 and stops there because that is the latest; 300 is not delivered. In the wrapped case it
// goes on from 0 itself and finds 100, then 200.
TEST_F(CacheReader, FreshRecordStartsByTheTickRange) {
    struct Case {
        const char *name;
        std::vector<uint32_t> ticks, flags;
        std::vector<int> walk;
    };
    const Case cases[] = {
        // tick 0 lies before the oldest: restart just before it.  Every walk
        // ends at the latest cache, later ticks committed before it or not.
        {"linear range", {100, 300, 200}, {SHM_FLAG_WITHHELD, 0, 0}, {2}},
        // oldest tick not below the latest: tick 0 counts as inside.
        {"wrapped range", {300, 100, 200}, {0, 0, 0}, {1, 2}},
        {"single cache", {500}, {0}, {0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // As many buffers as commits, so commit k lands in buffer k and none is reused. The
        // expected walks can then be written as positions in the tick list.
        MakeCache(static_cast<int>(c.ticks.size()));
        for (size_t k = 0; k < c.ticks.size(); ++k) ASSERT_EQ(Put(c.ticks[k], c.flags[k]), static_cast<int>(k));
        TShmSector *r = Reader();
        Client client;
        EXPECT_EQ(Walk(r, client), c.walk);
    }
}

TEST_F(CacheReader, AlreadyLatestCache) {
    MakeCache(3);
    ASSERT_EQ(Put(100), 0);
    ASSERT_EQ(Put(200), 1);
    TShmSector *r = Reader();
    Client c;
    EXPECT_EQ(Walk(r, c), (std::vector<int>{0, 1}));
    // The same refused query at two debug levels: the line is printed at 7 and missing at 6, and
    // the result is -1 both times.
    for (int level : {7, 6}) {
        SCOPED_TRACE(level);
        DebugLevel dl(level);
        OutputCapture cap;
        EXPECT_EQ(Take(r, c), -1);
        EXPECT_EQ(cap.err(), level == 7 ? "[shmem] : already latest cache!\n" : "");
    }
    // Neither refused query moved the record. It still stands at tick 200, so the commit at 300 is
    // the next one found.
    EXPECT_EQ(c.p->iIndex, 1);
    EXPECT_EQ(c.p->dwTimeTick, 200u);
    ASSERT_EQ(Put(300), 2);
    EXPECT_EQ(Take(r, c), 2);
}

TEST_F(CacheReader, ReaderThatFellBehindRestartsAtTheOldest) {
    MakeCache(2);
    ASSERT_EQ(Put(100), 0);
    ASSERT_EQ(Put(200), 1);
    TShmSector *r = Reader();
    Client c;
    ASSERT_EQ(Take(r, c), 0);
    // The hold on buffer 0 has to go first, since the commits below are expected to use that
    // buffer again.
    ASSERT_EQ(SharedMem_ReleaseReadCache(r, c.p), 0);
    ASSERT_EQ(Put(300), 0);
    ASSERT_EQ(Put(400), 1);
    ASSERT_EQ(Put(500), 0);  // the range is now 400 .. 500
    // The record stands at tick 100, which is no longer in the sector, so the walk restarts just
    // before 400: buffer 1 with 400, then buffer 0 with 500.
    EXPECT_EQ(Walk(r, c), (std::vector<int>{1, 0}));

    // A position past the latest (the producer's ticks went back) is outside too.
    c.p->dwTimeTick = 9000;
    // Tick 9000 is above the latest, 500, so the query starts over at the oldest cache, 400 in
    // buffer 1.
    c.p->iIndex = 1;
    EXPECT_EQ(Take(r, c), 1);
}

// Indices 1 and 2 share tick 200. The walk takes index 1, then looks for a tick above 200 and
// finds 300 at index 3, so index 2 is passed over.
TEST_F(CacheReader, EqualTicksLowerIndexOnly) {
    MakeCache(4);
    for (uint32_t t : {100u, 200u, 200u, 300u}) ASSERT_GE(Put(t), 0);
    TShmSector *r = Reader();
    Client c;
    EXPECT_EQ(Walk(r, c), (std::vector<int>{0, 1, 3}));
}

TEST_F(CacheReader, TypeFilterAndItsFailureLine) {
    MakeCache(4);
    const uint32_t types[] = {1, 3, 3, 1};
    // The type travels in the flags, shifted into place: ticks 100 to 400 carry types 1, 3, 3, 1.
    // The latest cache is therefore one that the filter for type 3 rejects.
    for (uint32_t k = 0; k < 4; ++k) ASSERT_GE(Put(100 * (k + 1), types[k] << SHM_FLAG_TYPE_SHIFT), 0);
    TShmSector *r = Reader();
    TQueryParam q{};
    q.dwCacheType = 3;
    Client c;
    EXPECT_EQ(Walk(r, c, &q), (std::vector<int>{1, 2}));
    {
        DebugLevel dl(6 | SHM_TRACE_CACHE_FAIL);
        OutputCapture cap;
        EXPECT_EQ(Take(r, c, &q), -1);
        // The line shows the tick the search started from, 300, and the type asked for in hex. The
        // reader is within the range here; for the fresh record below the case is 1 and the tick
        // 99, one less than the oldest.
        EXPECT_EQ(cap.err(), "[shmem] : Query next read cache fail! -1 case 0, 300 00000003\n");
    }
    EXPECT_EQ(c.p->iIndex, 2);

    // A type that does not fit in 16 bits admits nothing.
    Client fresh;
    q.dwCacheType = 0x30000;
    DebugLevel dl(6 | SHM_TRACE_CACHE_FAIL);
    OutputCapture cap;
    EXPECT_EQ(Take(r, fresh, &q), -1);
    EXPECT_EQ(cap.err(), "[shmem] : Query next read cache fail! -1 case 1, 99 00030000\n");
}

TEST_F(CacheReader, WithheldCacheWaitsForMarkCacheUnread) {
    MakeCache(3);
    ASSERT_EQ(Put(100, SHM_FLAG_UNREAD), 0);
    ASSERT_EQ(Put(200, SHM_FLAG_WITHHELD | 0x50000), 1);
    TShmSector *r = Reader();
    Client c;
    ASSERT_EQ(Take(r, c), 0);
    EXPECT_EQ(h_->atEntry[0].dwFlags, 0u);  // taken: no longer unread
    {
        DebugLevel dl(6 | SHM_TRACE_CACHE_FAIL);
        OutputCapture cap;
        EXPECT_EQ(Take(r, c), -1);
        // Without query parameters the last field is ffffffff instead of a type. The search began
        // at tick 100 and the withheld cache at 200 did not count as a successor.
        EXPECT_EQ(cap.err(), "[shmem] : Query next read cache fail! -1 case 0, 100 ffffffff\n");
    }
    // The address must be the start of a buffer; four bytes into it is refused and the cache stays
    // withheld.
    EXPECT_EQ(SharedMem_MarkCacheUnread(r, Data(1) + 4), -1);
    EXPECT_EQ(SharedMem_MarkCacheUnread(r, Data(1)), 0);
    // Re-publishing swaps the withheld flag for the unread one and keeps the other bits, here
    // 0x50000. Taking the cache then clears the unread flag and again leaves those bits alone.
    EXPECT_EQ(h_->atEntry[1].dwFlags, SHM_FLAG_UNREAD | 0x50000);
    EXPECT_EQ(Take(r, c), 1);
    EXPECT_EQ(h_->atEntry[1].dwFlags, 0x50000u);

    // Taken by its address, a withheld cache needs no re-publishing.
    ASSERT_EQ(Put(300, SHM_FLAG_WITHHELD), 2);
    Client other;
    EXPECT_EQ(SharedMem_QueryReadCacheByPointer(r, &other.p, Data(2)), 0);
    EXPECT_EQ(other.p->iIndex, 2);
    EXPECT_EQ(other.p->dwTimeTick, 300u);
}

// A record remembers one index, the last one taken. After two queries without a release between
// them, releasing through the record twice reaches index 1 both times, and the hold on index 0 can
// be dropped only by naming the index.
TEST_F(CacheReader, TwoQueriesHoldTwoCaches) {
    MakeCache(3);
    ASSERT_EQ(Put(100), 0);
    ASSERT_EQ(Put(200), 1);
    TShmSector *r = Reader();
    Client c;
    DebugLevel dl(6 | SHM_TRACE_REFCOUNT);
    {
        OutputCapture cap;
        EXPECT_EQ(Take(r, c), 0);
        EXPECT_EQ(Take(r, c), 1);
        EXPECT_EQ(SharedMem_ReleaseReadCache(r, c.p), 0);
        EXPECT_EQ(SharedMem_ReleaseReadCache(r, c.p), 0);
        EXPECT_EQ(cap.err(),
                  "[shmem] : \trequest 0, AttachID 3 count to 1\n"
                  "[shmem] : \trequest 1, AttachID 3 count to 1\n"
                  "[shmem] : \trelease 1, AttachID 3 count to 0\n"
                  "[shmem] : release unoccupied buffer?\n");
    }
    // Still held by attach id 3: the second release found index 1 at count 0 and did not fall back
    // to index 0.
    EXPECT_EQ(h_->atEntry[0].abyRefCount[kReaderId], 1);
    EXPECT_EQ(h_->atEntry[1].abyRefCount[kReaderId], 0);
    EXPECT_EQ(c.p->iIndex, 1);  // a release keeps the position
    OutputCapture cap;
    EXPECT_EQ(SharedMem_ReleaseCacheByIndex(r, 0), 0);
    EXPECT_EQ(cap.err(), "[shmem] : \trelease 0, AttachID 3 count to 0\n");
    EXPECT_EQ(h_->atEntry[0].abyRefCount[kReaderId], 0);
}

TEST_F(CacheReader, QueryByPointer) {
    MakeCache(4);
    ASSERT_EQ(Put(100, SHM_FLAG_UNREAD), 0);
    ASSERT_EQ(Put(200, SHM_FLAG_ERROR), 1);
    ASSERT_EQ(Put(300, SHM_FLAG_WITHHELD), 2);
    // Requested but not committed, so buffer 3 stays marked as being written for the cases below.
    ASSERT_EQ(Reserve(), 3);
    const std::string fail = "[shmem] : Query specific cache fail!\n";
    const std::string writing = "[SharedMem_QueryReadCacheByPointer] >>>>>>>>>>>>>>>>>>>>>>> WRITING ...\n";
    const std::string error = "[SharedMem_QueryReadCacheByPointer] >>>>>>>>>>>>>>>>>>>>>>> FrameError ...\n";
    struct Case {
        const char *name;
        uint8_t *address;
        int level;
        int result;
        std::string out;
    };
    const Case cases[] = {
        {"start of a cache", Data(0), 6 | SHM_TRACE_CACHE_FAIL, 0, ""},
        {"withheld cache", Data(2), 6 | SHM_TRACE_CACHE_FAIL, 0, ""},
        {"inside a buffer", Data(0) + 4, 6 | SHM_TRACE_CACHE_FAIL, -1, fail},
        {"past every buffer", Data(3) + kUnit, 6 | SHM_TRACE_CACHE_FAIL, -1, fail},
        {"being written", Data(3), 6 | SHM_TRACE_CACHE_FAIL, -1, writing + fail},
        {"being written, level 5", Data(3), 5, -1, writing},  // a notice
        {"being written, level 4", Data(3), 4, -1, ""},
        {"failed write", Data(1), 6 | SHM_TRACE_CACHE_FAIL, -1, error + fail},
    };
    TShmSector *r = Reader();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Works because the buffers lie one after another, 1 KiB apart: for Data(2) the difference
        // is 2048, and 2048 / 1024 gives index 2.
        const int index = c.result == 0 ? static_cast<int>((c.address - Data(0)) / kUnit) : -1;
        const uint32_t tick = index >= 0 ? h_->atEntry[index].dwTimeTick : 0;
        Client client;
        {
            DebugLevel dl(c.level);
            OutputCapture cap;
            EXPECT_EQ(SharedMem_QueryReadCacheByPointer(r, &client.p, c.address), c.result);
            EXPECT_EQ(cap.err(), c.out);
        }
        // A refused lookup allocates the record too, but leaves its index and tick at zero.
        ASSERT_NE(client.p, nullptr);
        if (index >= 0) {
            EXPECT_EQ(client.p->iIndex, index);
            EXPECT_EQ(client.p->dwTimeTick, tick);
            // Exactly 1, although nothing is released in this loop, because each successful case
            // names a different buffer.
            EXPECT_EQ(h_->atEntry[index].abyRefCount[kReaderId], 1);
            EXPECT_EQ(h_->atEntry[index].dwFlags & SHM_FLAG_UNREAD, 0u);
        } else {
            EXPECT_EQ(client.p->iIndex, 0);
            EXPECT_EQ(client.p->dwTimeTick, 0u);
        }
    }
    // The failed and the unfinished buffer were refused before any hold was counted.
    for (int k : {1, 3}) EXPECT_EQ(h_->atEntry[k].abyRefCount[kReaderId], 0);
}

TEST_F(CacheReader, ReleaseBounds) {
    MakeCache(3);
    ASSERT_EQ(Put(100), 0);
    TShmSector *r = Reader();
    const std::string out_of_bounds = "[shmem] : Attempt to release out-bounded cache\n";
    // 36 is the first index past the entries, so the upper bound itself is tested along with a
    // negative and a far larger value.
    for (int index : {36, -1, 1000}) {
        SCOPED_TRACE(index);
        OutputCapture cap;
        EXPECT_EQ(SharedMem_ReleaseCacheByIndex(r, index), -1);
        EXPECT_EQ(cap.err(), out_of_bounds);
        // TakeSyslog also starts a new capture, so each pass sees just its own line.
        EXPECT_EQ(TakeSyslog(), std::vector<std::string>{"Attempt to release out-bounded cache\n"});
    }
    TBufClient record{};
    // A record filled in by hand shows that a release through a record checks the index it finds
    // there as well.
    record.iIndex = 36;
    {
        OutputCapture cap;
        EXPECT_EQ(SharedMem_ReleaseReadCache(r, &record), -1);
        EXPECT_EQ(cap.err(), out_of_bounds);
    }
    // An index that exists but is not held: 0, and the byte stays 0.
    OutputCapture cap;
    EXPECT_EQ(SharedMem_ReleaseCacheByIndex(r, 0), 0);
    // Buffer 2 was not even written, yet its index exists, so the release succeeds with the same
    // message.
    EXPECT_EQ(SharedMem_ReleaseCacheByIndex(r, 2), 0);
    EXPECT_EQ(cap.err(), "[shmem] : release unoccupied buffer?\n[shmem] : release unoccupied buffer?\n");
    EXPECT_EQ(h_->atEntry[0].abyRefCount[kReaderId], 0);
}

// A reader with attach id 1000 queries and releases successfully, but no reference count changes
// and no count is traced. What it reads is therefore not held, though its queries do clear the
// unread flag.
TEST_F(CacheReader, MonitorIdHoldsNothing) {
    MakeCache(2);
    ASSERT_EQ(Put(100, SHM_FLAG_UNREAD), 0);
    ASSERT_EQ(Put(200, SHM_FLAG_UNREAD), 1);
    TShmSector *monitor = Reader(1000);
    Client c;
    DebugLevel dl(6 | SHM_TRACE_REFCOUNT);
    OutputCapture cap;
    EXPECT_EQ(Take(monitor, c), 0);
    EXPECT_EQ(SharedMem_QueryReadCacheByPointer(monitor, &c.p, Data(1)), 0);
    EXPECT_EQ(SharedMem_ReleaseReadCache(monitor, c.p), 0);
    EXPECT_EQ(SharedMem_ReleaseCacheByIndex(monitor, 0), 0);
    EXPECT_EQ(cap.err(), "");
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(h_->atEntry[k].dwFlags, 0u) << k;  // still marked as read
        // Every slot is checked, so a hold booked under some other id would show up too.
        for (int id = 0; id < SHM_REF_SLOTS; ++id) EXPECT_EQ(h_->atEntry[k].abyRefCount[id], 0) << k << "/" << id;
    }
}

// The refusals are tested in stages: a null argument is refused before a record is allocated,
// while an empty cache sector or a sector of the wrong mode is refused after it.
TEST_F(CacheReader, RefusedQueries) {
    MakeCache(2);
    TShmSector *r = Reader();
    TShmSector *queue = OpenSector(block_, 0, kReaderId);
    void *data = nullptr;
    uint32_t size = 0;
    Client c;
    DebugLevel dl(7);
    {
        OutputCapture cap;
        EXPECT_EQ(SharedMem_QueryReadCache(nullptr, &c.p, &data, &size, nullptr), -1);
        EXPECT_EQ(SharedMem_QueryReadCache(r, nullptr, &data, &size, nullptr), -1);
        EXPECT_EQ(SharedMem_QueryReadCache(r, &c.p, nullptr, &size, nullptr), -1);
        EXPECT_EQ(SharedMem_QueryReadCacheByPointer(r, nullptr, Data(0)), -1);
        EXPECT_EQ(SharedMem_MarkCacheUnread(nullptr, Data(0)), -1);
        EXPECT_EQ(SharedMem_ReleaseReadCache(r, nullptr), -1);
        EXPECT_EQ(SharedMem_ReleaseCacheByIndex(nullptr, 0), -1);
        std::string seven;
        for (int k = 0; k < 7; ++k) seven += "[shmem] : Invalid argument!!\n";
        EXPECT_EQ(cap.err(), seven);
    }
    EXPECT_EQ(TakeSyslog(), std::vector<std::string>(7, "Invalid argument!!\n"));
    // Six of the calls above were refused without allocating anything through c.p.
    EXPECT_EQ(c.p, nullptr);

    // Nothing committed yet: the record is allocated all the same.
    {
        OutputCapture cap;
        EXPECT_EQ(SharedMem_QueryReadCache(r, &c.p, &data, &size, nullptr), -1);
        EXPECT_EQ(SharedMem_QueryReadCacheByPointer(r, &c.p, Data(0)), -1);
        EXPECT_EQ(SharedMem_MarkCacheUnread(r, Data(0)), -1);
        EXPECT_EQ(cap.err(),
                  "[shmem] : No frame in buffer!!\n[shmem] : No frame in buffer!!\n"
                  "[shmem] : No frame in buffer!!\n");
    }
    ASSERT_NE(c.p, nullptr);
    EXPECT_EQ(c.p->iIndex, 0);
    EXPECT_EQ(c.p->pSector, nullptr);

    // A frame queue is no cache sector; the record made for it stays.
    Client q;
    {
        OutputCapture cap;
        EXPECT_EQ(SharedMem_QueryReadCache(queue, &q.p, &data, &size, nullptr), -1);
        // c.p is a real record by now, so it is the mode of the sector that refuses this release,
        // not a null argument.
        EXPECT_EQ(SharedMem_ReleaseReadCache(queue, c.p), -1);
        EXPECT_EQ(cap.err(), "[shmem] : Must be mode 2 sector!!\n[shmem] : Must be mode 2 sector!!\n");
    }
    EXPECT_NE(q.p, nullptr);
    // Covers everything since the previous TakeSyslog, so the three lines about an empty buffer
    // did not reach syslog at error level.
    EXPECT_EQ(TakeSyslog(), std::vector<std::string>(2, "Must be mode 2 sector!!\n"));
}

TEST_F(CacheReader, ReconfigurationKeepsTheMarkOfTheBufferBeingWritten) {
    // Two buffers of items of 1000 bytes; the third item reuses buffer 0 and
    // is half written when the block is reconfigured.  A reader must not
    // take that buffer: under the old size it would get bytes of two items.
    MakeCache(2);
    ASSERT_EQ(Put(100, 0, 1000), 0);
    ASSERT_EQ(Put(200, 0, 1000), 1);
    ASSERT_EQ(Reserve(1000), 0);
    // Buffer 0 now holds 500 bytes of 0xCC followed by 500 bytes of 0x64, the fill left from tick
    // 100, so no single fill value can match it.
    memset(Data(0), 0xCC, 500);
    {
        OutputCapture quiet;
        ASSERT_EQ(SharedMem_Reconfig(block_, 0, nullptr), 0);
    }
    // The mark must survive the reconfiguration, as it is what keeps readers off the half-written
    // buffer.
    EXPECT_EQ(h_->atEntry[0].dwFlags, SHM_FLAG_WRITING);
    EXPECT_EQ(h_->atEntry[1].dwFlags, 0u);
    TShmSector *r = Reader();
    Client c;
    for (int i : Walk(r, c)) {
        SCOPED_TRACE(i);
        const uint8_t *p = Data(i);
        // Put fills an item with the low byte of its tick, so the expected content follows from
        // the entry: tick 200 gives 0xC8.
        const uint8_t fill = static_cast<uint8_t>(h_->atEntry[i].dwTimeTick & 0xFF);
        for (uint32_t k = 0; k < h_->atEntry[i].dwSize; ++k) ASSERT_EQ(p[k], fill) << k;
    }
    // The write goes on and its commit makes the buffer readable.
    TWriteParam wp{Data(0), 0, 1000, 300};
    // The low byte of 300 is 44, since 300 - 256 = 44, which keeps the rule of fill by tick for
    // the finished item.
    memset(Data(0), 300 & 0xFF, 1000);
    // Commits the buffer requested before the reconfiguration, with no new request: the writer
    // handle and the address are still accepted.
    ASSERT_EQ(SharedMem_UpdateWriteCache(writer_, &wp), 0);
    EXPECT_EQ(h_->atEntry[0].dwFlags, 0u);
}

}  // namespace
}  // namespace cachetest
