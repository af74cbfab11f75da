// What the frame query hands out: the entry's aligned size, the frame in the
// ring or a copy in the add-on cache sector, the ring reference given back
// once the copy exists, copies shared between readers, and a copy whose
// record fails after the reader's hold on it was taken.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "capture.h"
#include "query_fixture.h"
#include "query_take.h"
#include "shmem.h"

namespace {

using querytest::Handed;
using querytest::kUnit;
using querytest::QueryTest;
using querytest::Record;
using querytest::Tick;

constexpr int kQueue = 1;  // the frame queue is sector 1, so that it shows in the cache key
constexpr int kCache = 2;
constexpr int kCopyReader = 0;  // attach IDs 0 and 1 are bound to "streaming"

class HandOut : public QueryTest {
protected:
    void SetUp() override {
        block_ = MakeBlock("3M", {"512-other", "1M-main", "1M~64~streaming"}, &key_, kUnit);
        ASSERT_NE(block_, nullptr);
        writer_ = OpenSector(block_, kQueue, querytest::kWriterId);
        reader_ = OpenSector(block_, kQueue, kCopyReader);
        ASSERT_NE(reader_, nullptr);
        ASSERT_NE(reader_->pCacheHeader, nullptr);
        ASSERT_EQ(reader_->iCacheSectorIndex, kCache);
        h_ = shmtest::Stream(writer_);
        cache_ = reader_->pCacheHeader;
        ASSERT_EQ(cache_->dwCacheUnit, kUnit);
    }
    void TearDown() override {
        shm::g_addon_copy_hook = nullptr;
        QueryTest::TearDown();
    }

    bool CacheUnheld() const {
        for (const TShmEntry &e : cache_->atEntry)
            if (std::memcmp(e.abyRefCount, g_abyNULLArray, SHM_REF_SLOTS) != 0) return false;
        return true;
    }

    TCacheHeader *cache_ = nullptr;
};

TEST_F(HandOut, SizeIsTheEntrysSizeAlignedToFour) {
    const uint32_t sizes[][2] = {{1, 4}, {10, 12}, {12, 12}, {1001, 1004}};
    int n = 0;
    for (const auto &s : sizes) {
        SCOPED_TRACE(s[0]);
        ASSERT_EQ(Commit(s[0], 0, Tick(n)), n);
        TQueryParam q = Record(SHM_QUERY_RING, Tick(n));
        Handed r = Query(q);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.size, s[1]);
        EXPECT_EQ(r.size, h_->atEntry[n].dwSize);
        EXPECT_EQ(r.data, Data(n));
        ASSERT_EQ(Release(), 0);
        ++n;
    }
}

TEST_F(HandOut, CopyOrRingByFlagsAndSize) {
    struct Case {
        const char *what;
        uint32_t size, flags;
        int rc, hold;  // hold 0: nothing held
    } cases[] = {
        {"fits with its tick word, copy asked", kUnit - 4, SHM_QUERY_CACHE, 0, SHM_HOLD_CACHE},
        {"one unit, copy asked", kUnit, SHM_QUERY_CACHE, 0, SHM_HOLD_RING},
        {"fits, ring asked as well", kUnit - 4, SHM_QUERY_RING | SHM_QUERY_CACHE, 0, SHM_HOLD_RING},
        {"fits, neither asked", kUnit - 4, 0, -1, 0},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int k = Commit(c.size, 0, Tick(n));
        ASSERT_EQ(k, n);
        const uint32_t ref = Tick(n) + 5;
        TQueryParam q = Record(c.flags, ref);
        const int cached_before = cache_->iPrimaryLast;
        Handed r = Query(q);
        ++n;
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(q.iResult, SHM_QRES_OK);
        EXPECT_EQ(client_->iIndex, k);  // the frame is the reader's position in every case
        EXPECT_EQ(client_->iLastIndex, k);
        if (c.hold == 0) {
            EXPECT_EQ(client_->bHolding, 0);
            EXPECT_EQ(Ref(k, kCopyReader), 0);  // the ring frame went back
            EXPECT_TRUE(CacheUnheld());
            EXPECT_EQ(cache_->iPrimaryLast, cached_before);  // no buffer was chosen
            continue;
        }
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(client_->iHoldKind, c.hold);
        EXPECT_EQ(r.size, h_->atEntry[k].dwSize);
        EXPECT_TRUE(HasPattern(r.data, r.size, Tick(k)));
        if (c.hold == SHM_HOLD_RING) {
            EXPECT_EQ(r.data, Data(k));
            EXPECT_EQ(Ref(k, kCopyReader), 1);
            EXPECT_TRUE(CacheUnheld());
        } else {
            const int i = client_->iCacheIndex;
            ASSERT_GE(i, 0);
            const TShmEntry &e = cache_->atEntry[i];
            const uint8_t *buffer = block_->pBase + e.dwOffset;
            EXPECT_EQ(r.data, buffer + 4);
            uint32_t word = 0;
            std::memcpy(&word, buffer, 4);
            EXPECT_EQ(word, Tick(k));  // the frame's own tick before its data
            EXPECT_EQ(e.dwFlags, static_cast<uint32_t>(k) << 16 | kQueue << 8);
            EXPECT_EQ(e.dwTimeTick, ref);  // the copy is recorded with the query's tick
            EXPECT_EQ(e.dwSize, c.size);
            EXPECT_EQ(e.abyRefCount[kCopyReader], 1);
            EXPECT_EQ(Ref(k, kCopyReader), 0);  // the ring reference went back at once
        }
        ASSERT_EQ(Release(), 0);
        EXPECT_EQ(Ref(k, kCopyReader), 0);
        EXPECT_TRUE(CacheUnheld());
        EXPECT_EQ(client_->bHolding, 0);
    }
}

TEST_F(HandOut, ASecondReaderSharesTheCopy) {
    ASSERT_EQ(Commit(5000, 0, Tick(0)), 0);
    TQueryParam q = Record(SHM_QUERY_CACHE, Tick(0));
    Handed first = Query(q);
    ASSERT_EQ(first.rc, 0);
    const int i = client_->iCacheIndex;
    const int buffers = cache_->iPrimaryLast;

    TShmSector *second = OpenSector(block_, kQueue, 1);
    ASSERT_NE(second, nullptr);
    TBufClient *other = nullptr;
    TQueryParam q2 = Record(SHM_QUERY_CACHE, Tick(0));
    Handed r = Query(q2, second, &other);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.data, first.data);
    EXPECT_EQ(other->iCacheIndex, i);
    EXPECT_EQ(cache_->iPrimaryLast, buffers);
    EXPECT_EQ(cache_->atEntry[i].abyRefCount[0], 1);
    EXPECT_EQ(cache_->atEntry[i].abyRefCount[1], 1);
    EXPECT_TRUE(Unheld(0));
    shmtest::OutputCapture quiet;
    ASSERT_EQ(SharedMem_FreeBufClient(&other), 0);
    EXPECT_EQ(cache_->atEntry[i].abyRefCount[1], 0);
}

// Another process resets or damages the cache sector while the bytes are
// being copied: the record fails, and the failed query holds nothing.
TCacheHeader *g_cache = nullptr;

TEST_F(HandOut, FailedRecordOfTheCopyHoldsNothing) {
    struct Case {
        const char *what;
        void (*hook)(TShmSector *);
    } cases[] = {
        {"buffers forgotten (damaged header)", [](TShmSector *) { g_cache->iPrimaryLast = -1; }},
        {"cache sector reset",
         [](TShmSector *s) { SharedMem_ResetHeader(s->pCacheHeader, s->iSemID, s->iCacheSectorIndex); }},
    };
    g_cache = cache_;
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int k = Commit(1000, 0, Tick(n));
        ++n;
        TQueryParam q = Record(SHM_QUERY_CACHE, Tick(k));
        ASSERT_NE(Client(q), nullptr);
        shm::g_addon_copy_hook = c.hook;
        shmtest::DebugLevel level(6);
        Handed r = Query(q);
        shm::g_addon_copy_hook = nullptr;
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(q.iResult, SHM_QRES_OK);  // the code the core left
        // No "release unoccupied buffer?" after a reset: its hold is gone already.
        EXPECT_EQ(r.out,
                  "[shmem] : Assign new buffer for write successully!\n"
                  "[shmem] : update cache out-of-date?\n");
        EXPECT_EQ(client_->bHolding, 0);
        EXPECT_TRUE(CacheUnheld());
        EXPECT_TRUE(Unheld(k));
        EXPECT_EQ(client_->iIndex, k);
    }
}

}  // namespace

namespace {

// The cache sector's semaphore cannot be taken for the record of a copy (here
// its number is made invalid while the bytes are copied): the copy's hold
// stays raised, and the client's next query gives it back.
int g_saved_cache_sem = -1;

TEST_F(HandOut, ACopysHoldLeftByAFailedLockIsGivenBackAtTheNextQuery) {
    const int k = Commit(1000, 0, Tick(0));
    TQueryParam q = Record(SHM_QUERY_CACHE, Tick(k));
    ASSERT_NE(Client(q), nullptr);
    shm::g_addon_copy_hook = [](TShmSector *s) {
        g_saved_cache_sem = s->iCacheSectorIndex;
        s->iCacheSectorIndex = 9999;
    };
    Handed r = Query(q);
    shm::g_addon_copy_hook = nullptr;
    reader_->iCacheSectorIndex = g_saved_cache_sem;
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(client_->bHolding, 0);
    EXPECT_EQ(client_->iHoldKind, SHM_HOLD_PENDING);
    EXPECT_TRUE(Unheld(k)) << "the ring hold is given back as after any copy";
    ASSERT_GE(client_->iCacheIndex, 0);
    EXPECT_EQ(cache_->atEntry[client_->iCacheIndex].abyRefCount[kCopyReader], 1);

    TQueryParam again = Record(SHM_QUERY_CACHE, Tick(k));
    Handed second = Query(again);  // nothing new, but the hold goes back first
    EXPECT_EQ(second.rc, -1);
    EXPECT_TRUE(CacheUnheld());
    EXPECT_NE(client_->iHoldKind, SHM_HOLD_PENDING);
}

// A frame taken by the query's core called directly is recorded in the
// client, so the release gives it back.
TEST_F(HandOut, TheCoreQueryRecordsItsHoldForTheRelease) {
    const int k = Commit(1000, 0, Tick(0));
    TQueryParam q = Record(SHM_QUERY_RING, Tick(k));
    TBufClient *c = Client(q);
    ASSERT_NE(c, nullptr);
    uint32_t delay = 0;
    ASSERT_EQ(SharedMem_QueryFrame(reader_, c, &q, &delay), 0);
    EXPECT_FALSE(Unheld(k));
    EXPECT_EQ(c->bHolding, 1);
    EXPECT_EQ(c->iHoldKind, SHM_HOLD_RING);
    ASSERT_EQ(SharedMem_ReleaseBufClient(c), 0);
    EXPECT_TRUE(Unheld(k));
    EXPECT_EQ(SharedMem_QueryFrame(writer_, c, &q, &delay), -1) << "a client of another handle";
}

}  // namespace
