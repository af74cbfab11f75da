// Copies of ring frames in the add-on cache sector: the key, a fresh buffer
// and its recording, a copy shared by a second reader, stale copies after
// the ring reused an index, a sector whose every buffer is held, a reset
// between the two steps, damaged offsets, size limits; both steps run under
// the cache sector's semaphore as the frame query runs them.
#include <gtest/gtest.h>
#include <syslog.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capture.h"
#include "frames.h"
#include "ipc_fixture.h"
#include "semaphore.h"
#include "shmem.h"

namespace {

using shmtest::format;
using shmtest::Stream;

constexpr int kQueueSector = 1;
constexpr int kCacheSector = 2;
constexpr uint32_t kUnit = 1024;
constexpr int kBuffers = 8;
constexpr int kWriterId = 7;

uint32_t Key(int frame) { return (static_cast<uint32_t>(frame) << 16) | (kQueueSector << 8); }

struct Step {
    int rc = -1;
    int found = -1;
    uint32_t offset = 0;
    std::string out;
};

// Sector 0 a frame queue that only fills the block, sector 1 the frame
// queue under test, sector 2 the "streaming" cache of eight 1 KiB buffers.
// Readers with attach IDs 0 and 1 are bound to it.
class FrameCache : public shmtest::IpcTest {
protected:
    void SetUp() override {
        syslog_ = std::make_unique<shmtest::SyslogCapture>();
        block_ = MakeBlock("1M", {"256K-first", "256K-main", "8K~1~streaming"}, &key_);
        ASSERT_NE(block_, nullptr);
        writer_ = OpenSector(block_, kQueueSector, kWriterId);
        a_ = OpenSector(block_, kQueueSector, 0);
        b_ = OpenSector(block_, kQueueSector, 1);
        ASSERT_NE(writer_, nullptr);
        ASSERT_NE(a_, nullptr);
        ASSERT_NE(b_, nullptr);
        H_ = a_->pCacheHeader;
        ASSERT_NE(H_, nullptr);
        ASSERT_EQ(a_->iCacheSectorIndex, kCacheSector);
        ASSERT_EQ(H_->dwCacheUnit, kUnit);
        ASSERT_EQ(H_->dwLeftSize, kBuffers * kUnit);
        h_ = Stream(writer_);
    }
    void TearDown() override {
        shmtest::IpcTest::TearDown();
        syslog_.reset();
    }

    // Reserves, fills with a pattern and commits a frame; its entry or -1.
    int Put(uint32_t size, uint32_t tick) {
        void *p = nullptr;
        if (SharedMem_RequestWriteBuffer(writer_, &p, size) != 0) return -1;
        for (uint32_t i = 0; i < size; ++i) static_cast<uint8_t *>(p)[i] = static_cast<uint8_t>(tick + i);
        TWriteParam w{p, 0, size, tick};
        if (SharedMem_UpdateWrite(writer_, &w) != 0) return -1;
        return h_->iLatestIndex;
    }

    // A client of s holding ring frame k, as the query's take leaves it.
    TBufClient Holding(TShmSector *s, int k) {
        TBufClient c{};
        c.iIndex = c.iLastIndex = c.iCacheIndex = -1;
        c.pSector = s;
        shmtest::OutputCapture quiet;  // the ring's own request trace
        EXPECT_TRUE(shmtest::HoldFrame(&c, k));
        return c;
    }

    // The query's first step, under the cache sector's semaphore.
    Step Cache(TShmSector *s, TBufClient *c, uint32_t key) {
        Step r;
        shmtest::OutputCapture cap;
        {
            shm::SectorLock lock(s->iSemID, s->iCacheSectorIndex);
            EXPECT_TRUE(lock.held());
            r.rc = SharedMem_CacheFrame(s, c, &r.found, &r.offset, key);
        }
        r.out = cap.err();
        return r;
    }
    // The copy of the bytes to the offset the first step gave, without a
    // lock, and the recording under it.
    Step Record(TShmSector *s, TBufClient *c, uint32_t key, uint32_t copy_offset, uint32_t tick) {
        const TShmEntry &f = h_->atEntry[c->iIndex];
        std::memcpy(block_->pBase + copy_offset, block_->pBase + f.dwOffset, f.dwSize);
        Step r;
        shmtest::OutputCapture cap;
        {
            shm::SectorLock lock(s->iSemID, s->iCacheSectorIndex);
            EXPECT_TRUE(lock.held());
            r.rc = SharedMem_UpdateCacheEntry(s->pCacheHeader, c, key, tick, f.dwSize);
        }
        r.out = cap.err();
        return r;
    }
    // Both steps for a fresh copy; the cache index.
    int Copy(TShmSector *s, TBufClient *c, uint32_t tick) {
        const uint32_t key = Key(c->iIndex);
        const Step first = Cache(s, c, key);
        if (first.rc != 0 || first.found != 0) return -1;
        return Record(s, c, key, first.offset, tick).rc == 0 ? c->iCacheIndex : -1;
    }

    uint32_t TickWord(int i) {
        uint32_t w;
        std::memcpy(&w, block_->pBase + H_->atEntry[i].dwOffset, sizeof w);
        return w;
    }
    std::vector<std::vector<uint8_t>> Refs() {
        std::vector<std::vector<uint8_t>> v;
        for (const TShmEntry &e : H_->atEntry) v.emplace_back(e.abyRefCount, e.abyRefCount + SHM_REF_SLOTS);
        return v;
    }
    std::vector<std::string> TakeSyslog() {
        std::vector<std::string> v = syslog_->at(LOG_ERR);
        syslog_.reset();  // one capture at a time: the old one restores the sink
        syslog_ = std::make_unique<shmtest::SyslogCapture>();
        return v;
    }

    TShmBlock *block_ = nullptr;
    TShmSector *writer_ = nullptr, *a_ = nullptr, *b_ = nullptr;
    TCacheHeader *H_ = nullptr;
    TStreamHeader *h_ = nullptr;
    int key_ = 0;

private:
    std::unique_ptr<shmtest::SyslogCapture> syslog_;
};

TEST_F(FrameCache, QueryCopiesFrameFiveOfSectorOneUnderItsKey) {
    EXPECT_EQ(Key(5), 0x50100u);
    for (int i = 0; i < 6; ++i) ASSERT_EQ(Put(100, 1000 + 40 * i), i);
    TBufClient *ca = nullptr, *cb = nullptr;
    TQueryParam q{};
    q.dwFlags = SHM_QUERY_CACHE;
    q.dwRefTimeTick = 9999;
    void *data = nullptr;
    uint32_t size = 0;
    auto query = [&](TShmSector *s, TBufClient **c, void **p) {
        shmtest::OutputCapture quiet;
        return SharedMem_QueryReadBuffer(s, c, p, &size, &q);
    };
    ASSERT_EQ(query(a_, &ca, &data), 0);
    EXPECT_EQ(q.iResult, SHM_QRES_OK);
    EXPECT_EQ(ca->iIndex, 5);
    EXPECT_EQ(ca->iHoldKind, SHM_HOLD_CACHE);
    ASSERT_EQ(ca->iCacheIndex, 0);
    const TShmEntry &copy = H_->atEntry[0];
    EXPECT_EQ(copy.dwFlags, 0x50100u);
    EXPECT_EQ(copy.dwTimeTick, 9999u);  // the query's reference tick
    EXPECT_EQ(copy.dwSize, 100u);
    EXPECT_EQ(TickWord(0), 1200u);  // the frame's own tick
    EXPECT_EQ(data, block_->pBase + copy.dwOffset + 4);
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(std::memcmp(data, block_->pBase + h_->atEntry[5].dwOffset, 100), 0);
    EXPECT_EQ(copy.abyRefCount[0], 1);
    EXPECT_EQ(h_->atEntry[5].abyRefCount[0], 0);  // the ring hold went back at once
    EXPECT_EQ(H_->iOldestIndex, 0);
    EXPECT_EQ(H_->iLatestIndex, 0);

    // A second reader of the same frame gets the same copy.
    q.dwRefTimeTick = 12345;
    void *again = nullptr;
    ASSERT_EQ(query(b_, &cb, &again), 0);
    EXPECT_EQ(again, data);
    EXPECT_EQ(cb->iCacheIndex, 0);
    EXPECT_EQ(copy.abyRefCount[1], 1);
    EXPECT_EQ(copy.abyRefCount[0], 1);
    EXPECT_EQ(copy.dwTimeTick, 9999u);  // not recorded again
    EXPECT_EQ(H_->iPrimaryLast, 0);     // no second buffer

    {
        shmtest::OutputCapture quiet;
        SharedMem_FreeBufClient(&ca);
        SharedMem_FreeBufClient(&cb);
    }
    EXPECT_EQ(copy.abyRefCount[0], 0);
    EXPECT_EQ(copy.abyRefCount[1], 0);
}

TEST_F(FrameCache, FreshBufferIsRecordedThenShared) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Put(200, 1000 + 40 * i), i);
    shmtest::DebugLevel level(6 | SHM_TRACE_REFCOUNT);
    TBufClient ca = Holding(a_, 2);
    const Step first = Cache(a_, &ca, Key(2));
    ASSERT_EQ(first.rc, 0);
    EXPECT_EQ(first.found, 0);
    ASSERT_EQ(ca.iCacheIndex, 0);
    EXPECT_EQ(ca.iCacheIndex, H_->iWriteIndex);
    const TShmEntry &e = H_->atEntry[0];
    EXPECT_EQ(first.offset, e.dwOffset + 4);
    EXPECT_EQ(TickWord(0), 1080u);
    EXPECT_EQ(e.abyRefCount[0], 1);
    EXPECT_EQ(first.out,
              "[shmem] : Assign new buffer for write successully!\n"
              "[shmem] : \trequest 0, AttachID 0 count to 1\n");
    // Being filled, it carries no key yet: nobody else can find it.
    EXPECT_EQ(e.dwFlags, 0u);
    EXPECT_EQ(SharedMem_FindCachedFrame(H_, Key(2), &h_->atEntry[2]), -1);

    const uint32_t offset = e.dwOffset;
    const uint32_t left = H_->dwLeftSize;
    const Step rec = Record(a_, &ca, Key(2), first.offset, 777);
    ASSERT_EQ(rec.rc, 0);
    EXPECT_EQ(rec.out, "");
    EXPECT_EQ(e.dwFlags, Key(2));
    EXPECT_EQ(e.dwTimeTick, 777u);
    EXPECT_EQ(e.dwSize, 200u);
    EXPECT_EQ(e.dwOffset, offset);
    EXPECT_EQ(e.abyRefCount[0], 1);
    EXPECT_EQ(H_->iOldestIndex, 0);
    EXPECT_EQ(H_->iLatestIndex, 0);
    EXPECT_EQ(H_->iWriteIndex, 0);
    EXPECT_EQ(H_->dwLeftSize, left);
    EXPECT_EQ(SharedMem_FindCachedFrame(H_, Key(2), &h_->atEntry[2]), 0);

    TBufClient cb = Holding(b_, 2);
    const Step second = Cache(b_, &cb, Key(2));
    ASSERT_EQ(second.rc, 0);
    EXPECT_EQ(second.found, 1);
    EXPECT_EQ(cb.iCacheIndex, 0);
    EXPECT_EQ(second.offset, first.offset);
    EXPECT_EQ(second.out, "[shmem] : \trequest 0, AttachID 1 count to 1\n");
    EXPECT_EQ(e.abyRefCount[0], 1);
    EXPECT_EQ(e.abyRefCount[1], 1);
    EXPECT_EQ(TickWord(0), 1080u);
    EXPECT_EQ(H_->iPrimaryLast, 0);

    // The same reader asking again holds the copy twice; another frame gets
    // the next buffer.
    TBufClient ca2 = Holding(a_, 2);
    EXPECT_EQ(Cache(a_, &ca2, Key(2)).found, 1);
    EXPECT_EQ(e.abyRefCount[0], 2);
    TBufClient other = Holding(a_, 1);
    EXPECT_EQ(Copy(a_, &other, 778), 1);
}

// The ring reuses entry 0 for a newer frame: a copy of the old frame still
// matches key and size when the new frame has the same size, and then its
// tick word tells it apart; a frame of another size does not match at all.
TEST_F(FrameCache, CopyOfAnOlderFrameAtTheSameIndex) {
    struct Case {
        const char *what;
        uint32_t new_size;
        bool mismatch;
    } cases[] = {
        {"same size", 1000, true},
        {"different size", 996, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        TearDown();
        SetUp();
        const uint32_t area = h_->dwEndOffset - h_->dwStartOffset;
        const uint32_t big = ((area - 1000) / 2) & ~3u;  // the lap is full after entries 0..2
        ASSERT_EQ(Put(1000, 1000), 0);
        ASSERT_EQ(Put(big, 1040), 1);
        ASSERT_EQ(Put(big, 1080), 2);
        TBufClient ca = Holding(a_, 0);
        ASSERT_EQ(Copy(a_, &ca, 9000), 0);
        ASSERT_TRUE(shmtest::ReleaseEntry(a_->iSemID, kQueueSector, h_, 0, 0));
        ASSERT_EQ(Put(k.new_size, 5000), 0);
        ASSERT_EQ(h_->atEntry[0].dwTimeTick, 5000u);
        const TShmEntry old = H_->atEntry[0];

        shmtest::DebugLevel level(6);
        TBufClient cb = Holding(b_, 0);
        const Step fresh = Cache(b_, &cb, Key(0));
        ASSERT_EQ(fresh.rc, 0);
        EXPECT_EQ(fresh.found, 0);
        EXPECT_EQ(cb.iCacheIndex, 1);
        EXPECT_EQ(TickWord(1), 5000u);
        EXPECT_EQ(fresh.out, std::string(k.mismatch ? "[shmem] : Cache timestamp mismatch 1000 != 5000 !!!\n" : "") +
                                 "[shmem] : Assign new buffer for write successully!\n");
        // The old copy is left as it was.
        EXPECT_EQ(std::memcmp(&H_->atEntry[0], &old, sizeof old), 0);
        EXPECT_EQ(TickWord(0), 1000u);

        // Recorded, the new copy comes after the stale one in visiting order:
        // the stale one hides it, and every request makes another copy.
        ASSERT_EQ(Record(b_, &cb, Key(0), fresh.offset, 9100).rc, 0);
        TBufClient cc = Holding(a_, 0);
        const Step next = Cache(a_, &cc, Key(0));
        ASSERT_EQ(next.rc, 0);
        if (k.mismatch) {
            EXPECT_EQ(next.found, 0);
            EXPECT_EQ(cc.iCacheIndex, 2);
            EXPECT_EQ(next.out,
                      "[shmem] : Cache timestamp mismatch 1000 != 5000 !!!\n"
                      "[shmem] : Assign new buffer for write successully!\n");
        } else {
            EXPECT_EQ(next.found, 1);  // the old copy never matched
            EXPECT_EQ(cc.iCacheIndex, 1);
            EXPECT_EQ(next.out, "");
        }
    }
}

TEST_F(FrameCache, EveryBufferHeldFailsAndHoldsNothing) {
    for (int i = 0; i <= kBuffers; ++i) ASSERT_EQ(Put(100, 1000 + 40 * i), i);
    std::vector<TBufClient> clients;
    for (int i = 0; i < kBuffers; ++i) {
        clients.push_back(Holding(a_, i));
        ASSERT_EQ(Copy(a_, &clients.back(), 2000 + i), i);
    }
    ASSERT_EQ(H_->dwLeftSize, 0u);
    TCacheHeader before;
    std::memcpy(&before, H_, sizeof before);
    shmtest::DebugLevel level(6);
    TBufClient late = Holding(b_, kBuffers);
    late.iCacheIndex = 5;  // whatever it was, a failure leaves -1
    const Step r = Cache(b_, &late, Key(kBuffers));
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.found, 0);
    EXPECT_EQ(late.iCacheIndex, -1);
    EXPECT_EQ(r.out, "[shmem] : No available buffers to write!\n");
    EXPECT_EQ(std::memcmp(&before, H_, sizeof before), 0);  // nothing held, nothing changed

    // One buffer given back is the next one used.
    {
        shm::SectorLock lock(a_->iSemID, kCacheSector);
        shm::give_ref(&H_->atEntry[3], 3, 0);
    }
    EXPECT_EQ(Cache(b_, &late, Key(kBuffers)).rc, 0);
    EXPECT_EQ(late.iCacheIndex, 3);
}

TEST_F(FrameCache, ResetBetweenTheTwoStepsRecordsNothing) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Put(100, 1000 + 40 * i), i);
    struct Case {
        const char *what;
        bool carve_again;  // another reader assigns a buffer after the reset
    } cases[] = {{"reset", false}, {"reset, then one buffer carved by another reader", true}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        {
            shmtest::OutputCapture quiet;
            ASSERT_EQ(SharedMem_ResetHeader(H_, a_->iSemID, kCacheSector), 0);
        }
        TBufClient first = Holding(a_, 0);
        ASSERT_EQ(Copy(a_, &first, 3000), 0);
        TBufClient c = Holding(a_, 1);
        const Step step = Cache(a_, &c, Key(1));
        ASSERT_EQ(step.rc, 0);
        ASSERT_EQ(c.iCacheIndex, 1);
        {
            shmtest::OutputCapture quiet;
            ASSERT_EQ(SharedMem_ResetHeader(H_, a_->iSemID, kCacheSector), 0);
        }
        if (k.carve_again) {
            TBufClient other = Holding(b_, 2);
            ASSERT_EQ(Cache(b_, &other, Key(2)).rc, 0);
            ASSERT_EQ(other.iCacheIndex, 0);
        }
        const TCacheHeader *H = H_;
        const int oldest = H->iOldestIndex, latest = H->iLatestIndex;
        shmtest::DebugLevel level(5);
        const Step rec = Record(a_, &c, Key(1), step.offset, 3100);
        EXPECT_EQ(rec.rc, -1);
        EXPECT_EQ(rec.out, "[shmem] : update cache out-of-date?\n");
        EXPECT_EQ(H->atEntry[1].dwFlags, 0u);
        EXPECT_EQ(H->atEntry[1].dwTimeTick, 0u);
        EXPECT_EQ(H->iOldestIndex, oldest);
        EXPECT_EQ(H->iLatestIndex, latest);
    }
}

TEST_F(FrameCache, DamagedBufferOffsetFailsAndHoldsNothing) {
    ASSERT_EQ(Put(100, 1000), 0);
    TBufClient ca = Holding(a_, 0);
    ASSERT_EQ(Copy(a_, &ca, 2000), 0);
    const uint32_t start = H_->dwStartOffset, end = H_->dwEndOffset, seg = a_->dwSegSize;
    struct Case {
        const char *what;
        bool fresh;  // the copy is forgotten first: a fresh buffer is assigned
        uint32_t offset, end;
        std::string error;
    } cases[] = {
        {"copy past the area", false, end, end,
         format("Cache buffer 0 damaged: offset %u + 1024 outside %u .. %u\n", end, start, end)},
        {"copy before the area", false, start - kUnit, end,
         format("Cache buffer 0 damaged: offset %u + 1024 outside %u .. %u\n", start - kUnit, start, end)},
        {"copy offset wrapping", false, 0xFFFFFF00u, end,
         format("Cache buffer 0 damaged: offset %u + 1024 outside %u .. %u\n", 0xFFFFFF00u, start, end)},
        {"area past the segment", false, start, seg + 8192,
         format("Cache header damaged: area %u .. %u outside segment of %u\n", start, seg + 8192, seg)},
        {"fresh buffer in an area past the segment", true, start, seg + 8192,
         format("Cache header damaged: area %u .. %u outside segment of %u\n", start, seg + 8192, seg)},
    };
    TCacheHeader saved;
    std::memcpy(&saved, H_, sizeof saved);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::memcpy(H_, &saved, sizeof saved);
        if (k.fresh) H_->atEntry[0].dwFlags = 0;
        H_->atEntry[0].dwOffset = k.offset;
        H_->dwEndOffset = k.end;
        TakeSyslog();
        const auto refs = Refs();
        shmtest::DebugLevel level(6);
        TBufClient cb = Holding(b_, 0);
        const Step r = Cache(b_, &cb, Key(0));
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.found, 0);
        EXPECT_EQ(cb.iCacheIndex, -1);
        EXPECT_EQ(Refs(), refs);
        EXPECT_NE(r.out.find("[shmem] : " + k.error), std::string::npos) << r.out;
        EXPECT_EQ(TakeSyslog(), std::vector<std::string>{k.error});
        ASSERT_TRUE(shmtest::ReleaseEntry(b_->iSemID, kQueueSector, h_, 0, 1));
    }
    std::memcpy(H_, &saved, sizeof saved);
}

TEST_F(FrameCache, SizeLimitsAndReadersWithoutHolds) {
    ASSERT_EQ(Put(kUnit - 4, 1000), 0);  // fits with its tick word
    ASSERT_EQ(Put(kUnit - 3, 1040), 1);  // aligned to the whole unit
    ASSERT_EQ(h_->atEntry[1].dwSize, kUnit);
    TBufClient too_big = Holding(a_, 1);
    EXPECT_EQ(Cache(a_, &too_big, Key(1)).rc, -1);
    EXPECT_EQ(too_big.iCacheIndex, -1);
    EXPECT_EQ(H_->iPrimaryLast, -1);  // nothing assigned
    TBufClient fits = Holding(a_, 0);
    EXPECT_EQ(Copy(a_, &fits, 2000), 0);

    // Attach IDs outside 0..15 get the copy without a hold.
    TShmSector *far = OpenSector(block_, kQueueSector, 16);
    ASSERT_NE(far, nullptr);
    {
        shmtest::OutputCapture quiet;
        ASSERT_EQ(SharedMem_AddonCaching(block_, far, SHM_ADDON_TAG_STREAMING), 0);
    }
    const auto refs = Refs();
    TBufClient c = Holding(far, 0);
    const Step r = Cache(far, &c, Key(0));
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.found, 1);
    EXPECT_EQ(c.iCacheIndex, 0);
    EXPECT_EQ(Refs(), refs);
}

TEST_F(FrameCache, MatchAndVisitingOrder) {
    TShmEntry frame{};
    frame.dwSize = 200;
    struct Match {
        uint32_t flags, size;
        int matches;
    } matches[] = {
        {Key(3), 200, 1},
        {Key(3), 204, 0},
        {Key(4), 200, 0},
        {Key(3) | SHM_FLAG_WRITING, 200, 0},  // a buffer being reused
    };
    for (const Match &m : matches) {
        TShmEntry e{};
        e.dwFlags = m.flags;
        e.dwSize = m.size;
        EXPECT_EQ(SharedMem_MatchCacheEntry(&e, Key(3), &frame), m.matches);
    }
    EXPECT_EQ(SharedMem_MatchCacheEntry(nullptr, Key(3), &frame), 0);

    auto put = [&](int i) {
        H_->atEntry[i].dwFlags = Key(3);
        H_->atEntry[i].dwSize = 200;
    };
    put(4);
    put(20);
    put(32);
    struct Order {
        const char *what;
        int primary_last, secondary_first, secondary_last;
        int found;
    } orders[] = {
        {"primary first", 10, 30, 35, 4},           {"primary before the copy", 3, 30, 35, 32},
        {"no primary range", -1, 30, 35, 32},       {"no secondary range", 3, -1, 35, -1},
        {"empty secondary range", 3, 33, 32, -1},   {"damaged primary end", 99, -1, 35, 4},
        {"damaged secondary start", 3, 40, 99, -1}, {"damaged secondary end", 3, 30, 99, 32},
    };
    for (const Order &o : orders) {
        SCOPED_TRACE(o.what);
        H_->iPrimaryLast = o.primary_last;
        H_->iSecondaryFirst = o.secondary_first;
        H_->iSecondaryLast = o.secondary_last;
        EXPECT_EQ(SharedMem_FindCachedFrame(H_, Key(3), &frame), o.found);
    }
}

}  // namespace
