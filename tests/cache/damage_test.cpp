// Cache headers damaged by another process: an index outside its table, a
// buffer outside the data area, an area over the header slots or outside
// the segment.  Every
// operation gives -1, hands out no address and takes no reference.
#include <gtest/gtest.h>
#include <sys/sem.h>

#include <cstdlib>
#include <functional>

#include "cache_fixture.h"
#include "semaphore.h"

namespace cachetest {
namespace {

// The caches sit in buffers 0, 1 and 2 with ticks 100, 200 and 300, marked unread. The tests write
// damage straight into the shared header h_ and then go through writer_ or reader_, two sectors on
// that same header, so both sides meet the same bytes.
class CacheDamage : public CacheTest {
protected:
    void SetUp() override {
        CacheTest::SetUp();
        MakeCache(3);
        for (uint32_t t : {100u, 200u, 300u}) ASSERT_GE(Put(t, SHM_FLAG_UNREAD), 0);
        reader_ = Reader();
    }
    // The damage reports are errors; only their syslog twins are looked at.
    shmtest::DebugLevel quiet_{0};
    // Every operation that reads the header, as a firmware caller runs it.
    std::vector<std::pair<const char *, std::function<int()>>> Operations() {
        // The six entries that take h_ instead of a sector run under the cache sector's semaphore,
        // held until f has returned. The inner lambda copies f because the parameter is gone by
        // the time a test calls the operation.
        auto locked = [this](std::function<int()> f) {
            return [this, f] {
                shm::SectorLock lock(writer_->iSemID, kCacheSector);
                return f();
            };
        };
        return {
            {"request",
             [this] {
                 void *p = nullptr;
                 int r = SharedMem_RequestWriteCache(writer_, &p, 16);
                 EXPECT_EQ(p, nullptr);
                 return r;
             }},
            {"commit",
             [this] {
                 TWriteParam wp{nullptr, 0, 16, 400};
                 return SharedMem_UpdateWriteCache(writer_, &wp);
             }},
            {"query", [this] { return Query(); }},
            {"query by pointer",
             [this] {
                 // The query allocates a record for a null pointer even when it refuses, so the
                 // record is freed on the failure path too.
                 TBufClient *c = nullptr;
                 int r = SharedMem_QueryReadCacheByPointer(reader_, &c, Data(0));
                 free(c);
                 return r;
             }},
            {"mark unread", [this] { return SharedMem_MarkCacheUnread(reader_, Data(0)); }},
            {"release by index", [this] { return SharedMem_ReleaseCacheByIndex(reader_, 0); }},
            {"assign", locked([this] { return SharedMem_AssignWriteCache(h_, 16); })},
            {"assign new", locked([this] { return SharedMem_AssignNewCache(h_, SHM_CACHE_PRIMARY); })},
            {"overwrite choice", locked([this] { return SharedMem_SelectOverwriteCache(h_, SHM_CACHE_PRIMARY); })},
            {"caching search", locked([this] { return SharedMem_CachingSearch(h_, -1, 7); })},
            {"find next", locked([this] { return SharedMem_FindNextCache(h_, 0, nullptr); })},
            {"search by tick", locked([this] { return SharedMem_SearchCacheByTick(h_, 0, SHM_CACHE_PRIMARY, 0); })},
        };
    }
    // A fresh reader's forward query; also checks that nothing is handed out.
    int Query() {
        TBufClient *c = nullptr;
        void *p = nullptr;
        uint32_t size = 0;
        const int r = SharedMem_QueryReadCache(reader_, &c, &p, &size, nullptr);
        // The record is read without a null check: a refused query on a valid cache sector still
        // allocates it, with iIndex 0.
        if (r != 0) {
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(c->iIndex, 0);
        }
        // Frees the record but drops no reference: after a successful query the reader's count
        // stays up in the header.
        free(c);
        return r;
    }
    // Looks at the slots of all attach ids in the whole table, so a count taken on a wrong entry
    // or for a wrong id is found as well.
    bool AnyReference() {
        for (const TShmEntry &e : h_->atEntry)
            for (uint8_t b : e.abyRefCount)
                if (b != 0) return true;
        return false;
    }
    TShmSector *reader_ = nullptr;
};

TEST_F(CacheDamage, IndexOutsideItsTable) {
    struct Case {
        const char *name;
        int32_t TCacheHeader::*field;
        int32_t value;
    };
    // For iPrimaryLast, iOldestIndex and iLatestIndex -1 stands for none, so the low cases there
    // use -2 and -9; for iWriteIndex -1 is already outside. The entry table holds 36 caches, 0 to
    // 35, which makes 36 the first bad value for iSecondaryFirst.
    const Case cases[] = {
        {"iPrimaryLast", &TCacheHeader::iPrimaryLast, 200},
        {"iPrimaryLast", &TCacheHeader::iPrimaryLast, -2},
        {"iLatestIndex", &TCacheHeader::iLatestIndex, 99},
        {"iOldestIndex", &TCacheHeader::iOldestIndex, 99},
        {"iOldestIndex", &TCacheHeader::iOldestIndex, -9},
        {"iWriteIndex", &TCacheHeader::iWriteIndex, 99},
        {"iWriteIndex", &TCacheHeader::iWriteIndex, -1},
        {"iSecondaryFirst", &TCacheHeader::iSecondaryFirst, 36},
        {"iSecondaryLast", &TCacheHeader::iSecondaryLast, 99},
        // Far enough out that an unchecked access would leave the segment.
        {"iPrimaryLast", &TCacheHeader::iPrimaryLast, 100000},
        {"iLatestIndex", &TCacheHeader::iLatestIndex, 1 << 30},
    };
    TCacheHeader intact;
    memcpy(&intact, h_, sizeof intact);
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << " = " << c.value);
        memcpy(h_, &intact, sizeof intact);
        h_->*c.field = c.value;
        TCacheHeader damaged;
        // Compared after each operation: a refusal must leave the header byte for byte as the
        // damage made it. That also lets the twelve operations run one after the other without
        // restoring it in between.
        memcpy(&damaged, h_, sizeof damaged);
        for (auto &op : Operations()) {
            SCOPED_TRACE(op.first);
            EXPECT_EQ(op.second(), -1);
            EXPECT_EQ(memcmp(h_, &damaged, sizeof damaged), 0) << "the header changed";
        }
        // The request names the field (the one a caller's -1 comes from).
        TakeSyslog();
        // The lines of the twelve operations were taken just above, so the comparison below sees
        // the report of this one request.
        void *p = nullptr;
        SharedMem_RequestWriteCache(writer_, &p, 16);
        const std::string expected =
            std::string("Cache header damaged: ") + c.name + " = " + std::to_string(c.value) + "\n";
        EXPECT_EQ(TakeSyslog(), std::vector<std::string>{expected});
        // The semaphore reads 1 when free; a refusal that returned with the lock held would leave
        // 0 and block the next case.
        EXPECT_EQ(semctl(writer_->iSemID, kCacheSector, GETVAL), 1);
    }
}

TEST_F(CacheDamage, BufferOutsideTheArea) {
    const uint32_t seg = writer_->dwSegSize;
    struct Case {
        const char *name;
        std::function<void(TCacheHeader *)> damage;
        // Kept apart because some damage concerns one side: a wrong left size matters when the
        // writer carves a buffer, a wrong dwSize when the reader hands one out.
        bool writer_refuses, reader_refuses;
        bool area = false;  // the area itself is damaged: the request changes nothing
    };
    // The end offset is exclusive, so a buffer starting there has no room. The offset 0xFFFFFC00
    // is 1024 below 2^32 and the unit 0xFFFFF000 is 4096 below it: a 32-bit sum of offset and
    // length can wrap to a small number that looks as if it were inside.
    const Case cases[] = {
        {"offset at the area end", [](TCacheHeader *h) { h->atEntry[0].dwOffset = h->dwEndOffset; }, true, true},
        {"offset before the area", [](TCacheHeader *h) { h->atEntry[0].dwOffset = h->dwStartOffset - 4; }, true, true},
        {"offset past the segment", [](TCacheHeader *h) { h->atEntry[0].dwOffset = 0xFFFFFC00u; }, true, true},
        {"area past the segment", [seg](TCacheHeader *h) { h->dwEndOffset = seg + 4096; }, true, true, true},
        // An area that starts in the header slots: after a reset the writer
        // would carve buffer 0 at offset 0, over the first header.
        {"area from offset 0, buffers carved anew",
         [](TCacheHeader *h) {
             h->dwStartOffset = 0;
             h->dwLeftSize = h->dwEndOffset;
             h->iPrimaryLast = h->iOldestIndex = h->iLatestIndex = -1;
             h->iWriteIndex = 0;
         },
         true, true, true},
        {"area from offset 0, a buffer at 0",
         [](TCacheHeader *h) {
             h->dwStartOffset = 0;
             h->atEntry[0].dwOffset = 0;
         },
         true, true, true},
        {"area inside the cache's own header slot",
         [](TCacheHeader *h) {
             h->dwStartOffset = SHM_SECTOR_HEADER_SIZE + 2048;
             // The buffers move with the start, so each lies at its usual place within the area
             // and the refusal has to come from the area's own position.
             for (int k = 0; k < 3; ++k) h->atEntry[k].dwOffset = h->dwStartOffset + k * kUnit;
         },
         true, true, true},
        {"unit wraps the offset", [](TCacheHeader *h) { h->dwCacheUnit = 0xFFFFF000u; }, true, true},
        {"left size larger than the area", [](TCacheHeader *h) { h->dwLeftSize = 0x40000000; }, true, false},
        {"size larger than the unit", [](TCacheHeader *h) { h->atEntry[0].dwSize = 5000; }, false, true},
    };
    TCacheHeader intact;
    memcpy(&intact, h_, sizeof intact);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        memcpy(h_, &intact, sizeof intact);
        c.damage(h_);
        TCacheHeader damaged;
        memcpy(&damaged, h_, sizeof damaged);
        void *p = nullptr;
        EXPECT_EQ(SharedMem_RequestWriteCache(writer_, &p, 16), c.writer_refuses ? -1 : 0);
        if (c.writer_refuses) {
            EXPECT_EQ(p, nullptr);
        }
        if (c.area) {
            EXPECT_EQ(memcmp(h_, &damaged, sizeof damaged), 0) << "the header changed";
        }
        // A refused request may already have reserved the buffer, as the next test shows, so the
        // damage is laid down afresh before the reader's turn.
        memcpy(h_, &intact, sizeof intact);
        c.damage(h_);
        EXPECT_EQ(Query(), c.reader_refuses ? -1 : 0);
        if (c.reader_refuses) {
            EXPECT_FALSE(AnyReference());
        }
        EXPECT_FALSE(TakeSyslog().empty());
    }
}

TEST_F(CacheDamage, WriterRoutesAroundABufferItRefused) {
    // Buffer 0 holds the oldest cache. The first request picks it, refuses the offset and leaves
    // it marked as being written, so the second request moves on to buffer 2.
    h_->atEntry[0].dwOffset = 0xFFFFFC00u;
    void *p = nullptr;
    EXPECT_EQ(SharedMem_RequestWriteCache(writer_, &p, 16), -1);
    // The refused buffer stays reserved, so neither side takes it again
    // (cache 1 is spared as the second unread cache in a row).
    EXPECT_EQ(SharedMem_RequestWriteCache(writer_, &p, 16), 0);
    EXPECT_EQ(p, Data(2));
    EXPECT_EQ(h_->atEntry[0].dwFlags, SHM_FLAG_WRITING);
    // With 0 and 2 reserved, cache 1 at tick 200 is the one left for the reader to take.
    EXPECT_EQ(Query(), 0);
}

}  // namespace
}  // namespace cachetest
