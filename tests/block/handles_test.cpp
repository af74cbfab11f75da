// Sector handles on real blocks: opening by index and by tag, the tag
// look-up by each header's mode, the add-on cache binding per attach ID and
// the reference bytes it clears or keeps, tag renames, physical addresses
// and sector types.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "ipc_fixture.h"

namespace {

using shmtest::DebugLevel;
using shmtest::format;
using shmtest::OutputCapture;

// Headers stand back to back from pHeader, so H is the stride from one sector's header to the next
// and also the number of bytes compared when a test checks that a whole header stayed untouched.
constexpr size_t H = SHM_SECTOR_HEADER_SIZE;
// Forty characters, longer than the 35 that tags are compared over, so a test can cut it to 34 or
// 35 or lengthen it to probe both sides of that limit.
const std::string k40 = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";

// Plain pointer arithmetic with no check of index or mode. The caller picks the view that fits the
// spec: a sector written with "~" has a cache header, one written with "-" a frame-queue header.
uint8_t *slot(TShmBlock *b, int i) { return static_cast<uint8_t *>(b->pHeader) + i * H; }
TCacheHeader *cache_at(TShmBlock *b, int i) { return reinterpret_cast<TCacheHeader *>(slot(b, i)); }
TStreamHeader *stream_at(TShmBlock *b, int i) { return reinterpret_cast<TStreamHeader *>(slot(b, i)); }

// Gives every entry a known nonzero pattern, so that a later clear to 0 shows up in refs_are.
void fill_refs(TCacheHeader *h, uint8_t v) {
    for (auto &e : h->atEntry) std::memset(e.abyRefCount, v, SHM_REF_SLOTS);
}

// Every reference byte of h equals want, except attach ID `id`, which
// equals want_id.
::testing::AssertionResult refs_are(TCacheHeader *h, uint8_t want, int id, uint8_t want_id) {
    // An id outside 0 .. SHM_REF_SLOTS - 1 matches no slot, so want_id goes unused and every byte
    // has to equal want. The cases with attach IDs -1 and 1000 rely on this.
    for (int k = 0; k < SHM_CACHE_ENTRY_COUNT; ++k)
        for (int a = 0; a < SHM_REF_SLOTS; ++a) {
            const uint8_t expect = a == id ? want_id : want;
            if (h->atEntry[k].abyRefCount[a] != expect)
                return ::testing::AssertionFailure() << "entry " << k << " attach ID " << a << " holds "
                                                     << int(h->atEntry[k].abyRefCount[a]);
        }
    return ::testing::AssertionSuccess();
}

// Opens sectors through Open, which records each handle so that TearDown can release them all. A
// test that opens a handle by another call has to release it itself.
class Handles : public shmtest::IpcTest {
protected:
    // Declared ahead of level_, so it is set up first and undone last, members being destroyed in
    // reverse order.
    shmtest::ScopedEnv no_env_level_{"SHM_DEBUG", nullptr};
    DebugLevel level_{6};

    // Result of one open. out and err hold only what was printed during that call, and sector
    // stays null when the open is refused.
    struct Opened {
        int rc;
        TShmSector *sector;
        std::string out, err;
    };
    // The capture lives only for this call, so tests can compare the text exactly. The handle
    // stays owned by the fixture: a test must not release o.sector, because TearDown passes the
    // same pointer on again.
    Opened Open(TShmBlock *b, int index, int id) {
        Opened o{0, nullptr, "", ""};
        OutputCapture cap;
        o.rc = SharedMem_InitSector(b, &o.sector, index, id);
        o.out = cap.out();
        o.err = cap.err();
        // Stored whatever rc says, so a refused open leaves a null entry in the list.
        opened_.push_back(o.sector);
        return o;
    }
    // Handles point into their block's headers and data, so they are released before the base
    // fixture's teardown runs.
    void TearDown() override {
        for (auto *&s : opened_) SharedMem_DeinitSector(&s);
        IpcTest::TearDown();
    }

private:
    std::vector<TShmSector *> opened_;
};

// Opens the second sector, so that an index or header address wrongly taken from sector 0 would
// show.
TEST_F(Handles, SectorHandleFields) {
    TShmBlock *b = MakeBlock("4M", {"1M-a", "1M~b"});
    ASSERT_NE(b, nullptr);
    Opened o = Open(b, 1, 9);
    ASSERT_EQ(o.rc, 0);
    const TShmSector *s = o.sector;
    EXPECT_EQ(s->pHeader, slot(b, 1));
    EXPECT_EQ(s->pBase, b->pBase);
    EXPECT_EQ(s->iAttachID, 9);
    EXPECT_EQ(s->iSemID, b->iSemID);
    EXPECT_EQ(s->iSectorIndex, 1);
    EXPECT_EQ(s->iCacheSectorIndex, 0);
    EXPECT_EQ(s->pCacheHeader, nullptr);
    EXPECT_EQ(s->pAdaptive, nullptr);
    EXPECT_EQ(s->dwSegSize, b->dwSegSize);
    // With two sectors the data begins after two headers, hence 2 * H, whichever sector the handle
    // is for.
    EXPECT_EQ(s->dwDataStart, 2 * H);

    TShmSector *none = nullptr;
    OutputCapture cap;
    EXPECT_EQ(SharedMem_InitSector(nullptr, &none, 0, 0), -1);
    EXPECT_EQ(SharedMem_InitSector(b, nullptr, 0, 0), -1);
    // Null arguments fail without a message, unlike a bad index below.
    EXPECT_EQ(cap.err(), "");
    // 2 equals the number of sectors and is therefore the first index past the end.
    for (int bad : {-1, 2, 1000}) {
        OutputCapture c;
        EXPECT_EQ(SharedMem_InitSector(b, &none, bad, 0), -1) << bad;
        EXPECT_EQ(c.err(), "Shared Memory initialized failed: invalid index\n") << bad;
    }
    EXPECT_EQ(none, nullptr);
}

// Another process may have moved an area onto another sector's: a handle
// on either is refused (one's writer would overwrite what the other's
// readers hold), and so is an add-on binding onto such a cache, while the
// sectors clear of it still open.
TEST_F(Handles, ASectorWhoseAreaOverlapsAnothersDoesNotOpen) {
    constexpr uint32_t MiB = 1u << 20;
    // main 3 * H .. 2 MiB, live 2 .. 3 MiB, the cache 3 .. 4 MiB.
    const std::vector<std::string> specs = {"2M-main", "1M-live", "1M~streaming"};
    const char *const fq_line = "[shmem] : frame queue %s damaged: data area overlaps sector %d\n";
    const char *const cache_line = "[shmem] : Cache header damaged: area %u .. %u overlaps sector %d\n";
    struct Case {
        const char *what;
        void (*damage)(TShmBlock *b);
        // When several areas collide the lowest index is reported: main stretched to 4 MiB covers
        // both live (2 .. 3 MiB) and the cache (3 .. 4 MiB), and 1 is expected for it. End offsets
        // are exclusive, so areas that merely touch pass, while a cache starting at 3 MiB - 4
        // shares four bytes with live and both are refused.
        int overlaps[3];  // the sector each one overlaps, -1: it opens
    } const cases[] = {
        {"none: the areas only touch", [](TShmBlock *) {}, {-1, -1, -1}},
        {"live starts inside main", [](TShmBlock *b) { stream_at(b, 1)->dwStartOffset = 2 * MiB - 4096; }, {1, 0, -1}},
        {"the cache starts inside live", [](TShmBlock *b) { cache_at(b, 2)->dwStartOffset = 3 * MiB - 4; },
         {-1, 2, 1}},
        {"main runs over both others", [](TShmBlock *b) { stream_at(b, 0)->dwEndOffset = 4 * MiB; }, {1, 0, 0}},
        {"an empty area overlaps nothing",
         [](TShmBlock *b) { stream_at(b, 1)->dwStartOffset = stream_at(b, 1)->dwEndOffset = MiB; }, {-1, -1, -1}},
        {"an area upside down overlaps nothing",
         [](TShmBlock *b) { stream_at(b, 1)->dwStartOffset = 4 * MiB - 4; }, {-1, -1, -1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new block for each case keeps one case's damage out of the next.
        TShmBlock *b = MakeBlock("4M", specs);
        ASSERT_NE(b, nullptr);
        c.damage(b);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            // Attach ID 3 asks for no add-on cache, so opening main prints no binding message and
            // err holds the overlap line alone.
            Opened o = Open(b, i, 3);
            const int other = c.overlaps[i];
            EXPECT_EQ(o.rc, other < 0 ? 0 : -1);
            EXPECT_EQ(o.sector == nullptr, other >= 0);
            EXPECT_EQ(o.out, "");
            if (other < 0) {
                EXPECT_EQ(o.err, "");
            } else if (i == 2) {
                // The wording depends on the mode of the refused sector: a cache is reported by
                // its offsets, a frame queue by its tag. Offsets are read back from the header,
                // after the damage.
                EXPECT_EQ(o.err, format(cache_line, cache_at(b, 2)->dwStartOffset, cache_at(b, 2)->dwEndOffset, other));
            } else {
                EXPECT_EQ(o.err, format(fq_line, i == 0 ? "main" : "live", other));
            }
        }
    }
    // A frame queue clear of the damage opens, but is not bound to a cache
    // that overlaps another sector: copies would land in that sector's area.
    TShmBlock *b = MakeBlock("4M", specs);
    ASSERT_NE(b, nullptr);
    cache_at(b, 2)->dwStartOffset = 3 * MiB - 4;
    // Attach ID 0 makes the open look for the "streaming" cache, which here reaches four bytes
    // into live.
    Opened o = Open(b, 0, 0);
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(o.sector->pCacheHeader, nullptr);
    // Two lines are expected, the cause and then the failed binding, yet the open itself returned
    // 0.
    EXPECT_EQ(o.err, format(cache_line, 3 * MiB - 4, 4 * MiB, 1) + "Addon Caching fail!\n");
}

// Tags are read at +52 in a frame-queue header and at +64 in a cache
// header, and compared over 35 characters.
TEST_F(Handles, TagLookupByModeOver35Characters) {
    // Sector 0 holds "snap" at +64 (inside its own tag); only the cache
    // sector 1 carries the tag "snap".
    TShmBlock *b = MakeBlock("4M", {"1M-xxxxxxxxxxxxsnap", "1M~snap", "1M-" + k40});
    // The tag of sector 0 starts at +52 and has twelve x's before "snap", which puts "snap" at 52
    // + 12 = 64, just where a cache header has its tag. A look-up that read +64 in every header
    // would wrongly return sector 0.
    ASSERT_NE(b, nullptr);
    struct {
        std::string tag;
        int count;
        int index;  // -1: not found
    } const cases[] = {
        {"snap", 3, 1},
        {"xxxxxxxxxxxxsnap", 3, 0},
        {k40, 3, 2},
        {k40.substr(0, 35), 3, 2},
        {k40 + "more", 3, 2},
        {k40.substr(0, 34), 3, -1},
        {k40, 2, -1},  // only the first two headers are looked at
        {"snap", 0, -1},
        {"nope", 3, -1},
    };
    // k40 cut to 35 and k40 with "more" added both agree with the stored tag over the compared
    // length. Cut to 34 it ends where the stored tag still has an "8", so it does not match.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tag + " / " + std::to_string(c.count));
        // 77 is no valid index here, so finding it afterwards proves that a miss leaves the output
        // alone.
        int index = 77;
        void *h = SharedMem_FindSectorByTag(b->pHeader, c.tag.c_str(), c.count, &index);
        if (c.index < 0) {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(index, 77);
        } else {
            EXPECT_EQ(h, slot(b, c.index));
            EXPECT_EQ(index, c.index);
        }
    }
    int index = 0;
    EXPECT_EQ(SharedMem_FindSectorByTag(nullptr, "snap", 3, &index), nullptr);
    EXPECT_EQ(SharedMem_FindSectorByTag(b->pHeader, nullptr, 3, &index), nullptr);
}

TEST_F(Handles, OpenByTag) {
    TShmBlock *b = MakeBlock("4M", {"1M-main", "1M~snap"});
    ASSERT_NE(b, nullptr);
    TShmSector *s = nullptr;
    {
        OutputCapture cap;
        ASSERT_EQ(SharedMem_InitSectorByTag(b, &s, "snap", 4), 0);
        EXPECT_EQ(cap.err(), "");
    }
    EXPECT_EQ(s->iSectorIndex, 1);
    EXPECT_EQ(s->pHeader, slot(b, 1));
    EXPECT_EQ(s->iAttachID, 4);
    // This handle was not made through Open, so it is released here; s is then reused and expected
    // to be null after the failed look-ups.
    SharedMem_DeinitSector(&s);

    for (int lvl : {6, 5}) {
        SCOPED_TRACE(lvl);
        // Replaces the fixture's level 6 for one round of the loop.
        DebugLevel level(lvl);
        OutputCapture cap;
        EXPECT_EQ(SharedMem_InitSectorByTag(b, &s, "nope", 0), -1);
        EXPECT_EQ(cap.err(), lvl >= 6 ? "[shmem] : tag nope not found??\n" : "");
        EXPECT_EQ(s, nullptr);
    }
    OutputCapture cap;
    EXPECT_EQ(SharedMem_InitSectorByTag(b, &s, nullptr, 0), -1);
    EXPECT_EQ(SharedMem_InitSectorByTag(nullptr, &s, "main", 0), -1);
    EXPECT_EQ(cap.err(), "");
}

// --------------------------------------------------------- add-on caches

TEST_F(Handles, AddonBindingByAttachID) {
    // The values index specs below, so the two must stay in the same order.
    enum Block { kBoth, kNoRecorder, kNoStreaming };
    const std::vector<std::string> specs[] = {
        {"2M-main", "1M~streaming", "1M~recorder"}, {"2M-main", "1M~streaming"}, {"2M-main", "1M~other"}};
    // IDs 0 and 1 bind to "streaming" and zero their own reference bytes. ID 2 tries "recorder"
    // first, falls back to "streaming" and clears nothing in either case. Other IDs try no binding
    // and print nothing. In kNoRecorder, ID 2 therefore gives one failure line, then the address
    // of sector 1, whose bytes all remain 7.
    struct {
        Block block;
        int id;
        const char *out;  // %p: the bound header
        int bound;        // index of the bound cache sector, -1 none
        bool cleared;     // the bound sector's bytes of this ID are 0 afterwards
    } const cases[] = {
        {kBoth, 0, "Addon Caching %p\n", 1, true},
        {kBoth, 1, "Addon Caching %p\n", 1, true},
        {kBoth, 2, "Addon Caching %p\n", 2, false},
        {kNoRecorder, 2, "Addon Caching fail!\nAddon Caching %p\n", 1, false},
        {kBoth, 3, "", -1, false},
        {kBoth, 15, "", -1, false},
        {kBoth, 1000, "", -1, false},
        {kBoth, -1, "", -1, false},
        {kNoStreaming, 0, "Addon Caching fail!\n", -1, false},
        {kNoStreaming, 2, "Addon Caching fail!\nAddon Caching fail!\n", -1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("block " + std::to_string(c.block) + ", attach ID " + std::to_string(c.id));
        TShmBlock *b = MakeBlock("4M", specs[c.block]);
        ASSERT_NE(b, nullptr);
        // Every sector after the first is a cache in all three specs, so cache_at is the right
        // view for them.
        for (int i = 1; i < b->iSectorNum; ++i) fill_refs(cache_at(b, i), 7);
        Opened o = Open(b, 0, c.id);
        ASSERT_EQ(o.rc, 0) << "the handle is made even when binding fails";
        EXPECT_EQ(o.out, "");
        if (c.bound < 0) {
            EXPECT_EQ(o.err, c.out);
            EXPECT_EQ(o.sector->pCacheHeader, nullptr);
            // Index 0 also stands for "no cache", so pCacheHeader is what tells whether a handle
            // is bound.
            EXPECT_EQ(o.sector->iCacheSectorIndex, 0);
        } else {
            EXPECT_EQ(o.err, format(c.out, static_cast<void *>(slot(b, c.bound))));
            EXPECT_EQ(static_cast<void *>(o.sector->pCacheHeader), slot(b, c.bound));
            EXPECT_EQ(o.sector->iCacheSectorIndex, c.bound);
        }
        for (int i = 1; i < b->iSectorNum; ++i) {
            SCOPED_TRACE("cache sector " + std::to_string(i));
            // Only the bound sector may change, and in it only the column of this attach ID; the
            // other cache must keep all its 7s.
            const bool clears_here = c.cleared && i == c.bound;
            EXPECT_TRUE(refs_are(cache_at(b, i), 7, c.id, clears_here ? 0 : 7));
        }
    }
}

TEST_F(Handles, ExplicitBindingClearsEveryIDButTwo) {
    TShmBlock *b = MakeBlock("4M", {"2M-main", "1M~streaming", "1M~recorder"});
    ASSERT_NE(b, nullptr);
    // 5 is not bound on opening but is cleared by the explicit call, 2 keeps its bytes, and 1000
    // has no reference byte, so it binds without changing one.
    for (int id : {5, 2, 1000}) {
        SCOPED_TRACE(id);
        Opened o = Open(b, 0, id);
        // Filled again in each round, as the round for ID 5 leaves zeros behind, and after Open,
        // so that only the explicit binding is measured.
        fill_refs(cache_at(b, 2), 7);
        OutputCapture cap;
        EXPECT_EQ(SharedMem_AddonCaching(b, o.sector, "recorder"), 0);
        EXPECT_EQ(cap.err(), format("Addon Caching %p\n", static_cast<void *>(slot(b, 2))));
        EXPECT_EQ(o.sector->iCacheSectorIndex, 2);
        EXPECT_TRUE(refs_are(cache_at(b, 2), 7, id, id == 5 ? 0 : 7));
    }
    Opened o = Open(b, 0, 3);
    OutputCapture cap;
    EXPECT_EQ(SharedMem_AddonCaching(nullptr, o.sector, "recorder"), -1);
    EXPECT_EQ(SharedMem_AddonCaching(b, nullptr, "recorder"), -1);
    EXPECT_EQ(SharedMem_AddonCaching(b, o.sector, nullptr), -1);
    EXPECT_EQ(cap.err(), "");
}

TEST_F(Handles, CacheSectorHandlesAreNeverBound) {
    TShmBlock *b = MakeBlock("4M", {"2M-main", "1M~streaming", "1M~recorder"});
    ASSERT_NE(b, nullptr);
    fill_refs(cache_at(b, 1), 7);
    fill_refs(cache_at(b, 2), 7);
    // IDs 0 to 2 would bind a frame queue. Opening the "streaming" sector itself with ID 0 must
    // not bind it to itself or clear its bytes.
    for (int index : {1, 2})
        for (int id : {0, 1, 2}) {
            SCOPED_TRACE(std::to_string(index) + "/" + std::to_string(id));
            Opened o = Open(b, index, id);
            ASSERT_EQ(o.rc, 0);
            EXPECT_EQ(o.err, "");
            EXPECT_EQ(o.sector->pCacheHeader, nullptr);
            // Both expected values are 7, so the ID passed makes no difference and the whole table
            // has to be intact.
            EXPECT_TRUE(refs_are(cache_at(b, 1), 7, 0, 7));
            EXPECT_TRUE(refs_are(cache_at(b, 2), 7, 0, 7));
        }
}

// The add-on tags are meant for cache sectors; a frame queue under such a
// tag is neither bound nor cleared as if it had a cache header.
TEST_F(Handles, AFrameQueueUnderAnAddonTagIsLeftAlone) {
    TShmBlock *b = MakeBlock("4M", {"1M-main", "1M-streaming", "1M~recorder"});
    ASSERT_NE(b, nullptr);
    TStreamHeader *fq = stream_at(b, 1);
    for (auto &e : fq->atEntry) std::memset(e.abyRefCount, 9, SHM_REF_SLOTS);
    // Fills the path field with nonzero bytes up to its last one, so that zeros written there by
    // mistake would show in the comparison below.
    std::memset(fq->szAasPath, 'p', SHM_TAG_SIZE - 1);
    // Taken after the patterns are in place and before the first open, as the reference for the
    // memcmp.
    std::vector<uint8_t> before(slot(b, 1), slot(b, 1) + H);

    Opened o = Open(b, 0, 0);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.err, "Addon Caching fail!\n");
    EXPECT_EQ(o.sector->pCacheHeader, nullptr);
    {
        OutputCapture cap;
        EXPECT_EQ(SharedMem_AddonCaching(b, o.sector, "streaming"), -1);
        EXPECT_EQ(cap.err(), "Addon Caching fail!\n");
        // A "streaming" sector that is not a cache is a failure for every ID, whereas a block with
        // no such sector at all returns 0.
        EXPECT_EQ(SharedMem_ClearAddonRefs(b, 0), -1);
        EXPECT_EQ(SharedMem_ClearAddonRefs(b, 7), -1);
    }
    EXPECT_EQ(std::memcmp(before.data(), slot(b, 1), H), 0) << "the frame queue's header was written";

    // Attach ID 2 still finds its "recorder" cache.
    Opened rec = Open(b, 0, 2);
    EXPECT_EQ(rec.err, format("Addon Caching %p\n", static_cast<void *>(slot(b, 2))));
}

TEST_F(Handles, ClearAddonRefsClearsOneIDOfTheStreamingCache) {
    // The recorder comes first here, so the streaming cache has to be found by its tag and not by
    // a fixed index.
    TShmBlock *b = MakeBlock("4M", {"2M-main", "1M~recorder", "1M~streaming"});
    ASSERT_NE(b, nullptr);
    // 15 is the last accepted ID, with 16 refused below. ID 2 is cleared here like the others,
    // although binding with ID 2 keeps its bytes.
    for (int id : {0, 2, 15}) {
        SCOPED_TRACE(id);
        fill_refs(cache_at(b, 1), 7);
        fill_refs(cache_at(b, 2), 7);
        OutputCapture cap;
        EXPECT_EQ(SharedMem_ClearAddonRefs(b, id), 0);
        EXPECT_EQ(cap.err(), "");
        EXPECT_TRUE(refs_are(cache_at(b, 2), 7, id, 0));
        EXPECT_TRUE(refs_are(cache_at(b, 1), 7, id, 7));
    }
    for (int id : {-1, 16, 1000}) EXPECT_EQ(SharedMem_ClearAddonRefs(b, id), -1) << id;
    EXPECT_EQ(SharedMem_ClearAddonRefs(nullptr, 0), -1);
    // Still the state left by the round for ID 15, so the refused calls changed nothing.
    EXPECT_TRUE(refs_are(cache_at(b, 2), 7, 15, 0));

    TShmBlock *plain = MakeBlock("4M", {"2M-main", "1M~other"});
    ASSERT_NE(plain, nullptr);
    fill_refs(cache_at(plain, 1), 7);
    EXPECT_EQ(SharedMem_ClearAddonRefs(plain, 0), 0) << "no streaming sector is no failure";
    EXPECT_TRUE(refs_are(cache_at(plain, 1), 7, 0, 7));
}

// ---------------------------------------------------------- tag renames

TEST_F(Handles, UpdateTagTakesEverythingAfterTheFirstDash) {
    TShmBlock *b = MakeBlock("4M", {"1M-main", "1M~snap"});
    ASSERT_NE(b, nullptr);
    struct {
        int index;
        const char *spec;
        const char *tag;
    } const cases[] = {
        {0, "4M-newtag:/tmp/path", "newtag:/tmp/path"},
        {0, "8M+x-y", "y"},
        {0, "-", ""},
        {1, "1M-snap2", "snap2"},
    };
    // The split is at the first dash, so "8M+x-y" gives "y", a path after the tag stays part of
    // it, and "-" sets an empty tag and still succeeds.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.spec);
        OutputCapture cap;
        EXPECT_EQ(SharedMem_UpdateTag(b, c.index, c.spec), 0);
        EXPECT_EQ(cap.err(), format("Sector[%d] = %s\n", c.index, c.tag));
        // The tag is read through the view for the sector's mode, since the two header types keep
        // it at different offsets.
        EXPECT_STREQ(c.index == 0 ? stream_at(b, 0)->szTag : cache_at(b, 1)->szTag, c.tag);
    }
    // Cut to 35 characters, the field still ends in a zero byte.
    {
        const std::string spec = "1M-" + k40;
        OutputCapture cap;
        EXPECT_EQ(SharedMem_UpdateTag(b, 0, spec.c_str()), 0);
        EXPECT_EQ(std::string(stream_at(b, 0)->szTag), k40.substr(0, 35));
        EXPECT_EQ(stream_at(b, 0)->szTag[35], '\0');
    }
    // A cache header keeps its index fields where a frame queue has its tag.
    const TCacheHeader *cache = cache_at(b, 1);
    // The rename to "snap2" above went to this header. Written at the frame-queue offset, it would
    // have replaced these values.
    EXPECT_EQ(cache->iPrimaryLast, -1);
    EXPECT_EQ(cache->iSecondaryFirst, -1);
    EXPECT_EQ(cache->iSecondaryLast, 35);
    EXPECT_EQ(cache->iWriteIndex, 0);
}

TEST_F(Handles, UpdateTagFailures) {
    TShmBlock *b = MakeBlock("4M", {"1M-main", "1M~snap"});
    ASSERT_NE(b, nullptr);
    // No dash, empty and null all fail with the same message. The cast is needed because a bare
    // nullptr would keep the list from having a single element type.
    for (const char *spec : {"4M", "", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(spec ? spec : "null");
        OutputCapture cap;
        EXPECT_EQ(SharedMem_UpdateTag(b, 0, spec), -1);
        EXPECT_EQ(cap.err(), "Update tag name failed\n");
    }
    OutputCapture cap;
    // A bad index or a null block fails silently, unlike a bad spec; 2 is one past the last
    // sector.
    EXPECT_EQ(SharedMem_UpdateTag(b, 2, "1M-x"), -1);
    EXPECT_EQ(SharedMem_UpdateTag(b, -1, "1M-x"), -1);
    EXPECT_EQ(SharedMem_UpdateTag(nullptr, 0, "1M-x"), -1);
    EXPECT_EQ(cap.err(), "");
    // None of the failed calls may have touched the existing tag.
    EXPECT_STREQ(stream_at(b, 0)->szTag, "main");
}

// ------------------------------------------------ addresses and types

TEST_F(Handles, PhysicalAddressOnlyForKinds2And3) {
    TShmBlock *b = MakeBlock("4M", {"1M-main", "1M~snap"});
    ASSERT_NE(b, nullptr);
    Opened o = Open(b, 0, 3);
    // Sector 0 is of kind SHM_KIND_SYSV, which yields 0 for every pointer, in the block or not.
    for (void *p : {static_cast<void *>(b->pBase), static_cast<void *>(b->pBase + 100), b->pHeader,
                    static_cast<void *>(nullptr)})
        EXPECT_EQ(SharedMem_GetPhysAddr(o.sector, p), 0u);
    EXPECT_EQ(SharedMem_GetPhysAddr(nullptr, b->pBase), 0u);

    // Attach only checks the first header; a later one may name kind 2.
    cache_at(b, 1)->dwMemKind = SHM_KIND_MEMMGR;
    // This is the physical address that corresponds to pBase, so pBase + 0x1000 has to give
    // 0x80000000 + 0x1000 = 0x80001000. A pointer below pBase gives 0.
    cache_at(b, 1)->dwPhysBase = 0x80000000u;
    Opened c = Open(b, 1, 3);
    EXPECT_EQ(SharedMem_GetPhysAddr(c.sector, b->pBase + 0x1000), 0x80001000u);
    EXPECT_EQ(SharedMem_GetPhysAddr(c.sector, b->pBase - 1), 0u);
    cache_at(b, 1)->dwMemKind = SHM_KIND_CMEM;
    // The handle was opened while the kind was still SHM_KIND_MEMMGR and is used again as it is;
    // an offset of 0 gives the physical base itself.
    EXPECT_EQ(SharedMem_GetPhysAddr(c.sector, b->pBase), 0x80000000u);
    // Puts the created kind back before the fixture releases the handle and tears down.
    cache_at(b, 1)->dwMemKind = SHM_KIND_SYSV;
}

TEST_F(Handles, SectorTypeIsModeAndKind) {
    TShmBlock *b = MakeBlock("4M", {"1M-main", "1M~snap"});
    ASSERT_NE(b, nullptr);
    for (int index : {0, 1}) {
        Opened o = Open(b, index, 3);
        // Mode and kind come back through separate outputs: the two sectors differ in mode but
        // share the same kind.
        int mode = 0, kind = 0;
        EXPECT_EQ(SharedMem_GetSectorType(o.sector, &mode, &kind), 0);
        EXPECT_EQ(mode, index == 0 ? SHM_MODE_STREAM : SHM_MODE_CACHE);
        EXPECT_EQ(kind, SHM_KIND_SYSV);
    }
    int mode = 0, kind = 0;
    EXPECT_EQ(SharedMem_GetSectorType(nullptr, &mode, &kind), -1);
}

}  // namespace
