// The search by time tick over a real cache sector's range, with the lines
// it prints whatever the level, in every case of the tick wrap.
#include <gtest/gtest.h>

#include "cache_fixture.h"
#include "semaphore.h"

namespace cachetest {
namespace {

using shmtest::DebugLevel;
using shmtest::OutputCapture;

class CacheSearchByTick : public CacheTest {
protected:
    // Commits the ticks in index order; a reader holds the caches in `held`.
    void Fill(const std::vector<uint32_t> &ticks, const std::vector<int> &held = {}) {
        MakeCache(static_cast<int>(ticks.size()));
        for (uint32_t t : ticks) ASSERT_GE(Put(t), 0);
        for (int k : held) h_->atEntry[k].abyRefCount[kReaderId] = 1;
    }
    // The search as its callers run it: under the cache sector's semaphore.
    int Search(uint32_t ref, int candidate, std::string *out = nullptr, int range = SHM_CACHE_PRIMARY) {
        shm::SectorLock lock(writer_->iSemID, kCacheSector);
        EXPECT_TRUE(lock.held());
        DebugLevel notices(5);  // the search's lines are notices
        OutputCapture cap;
        const int r = SharedMem_SearchCacheByTick(h_, ref, range, candidate);
        if (out != nullptr) *out = cap.err();
        return r;
    }
};

TEST_F(CacheSearchByTick, RangesWithoutCaches) {
    MakeCache(2);
    std::string out;
    EXPECT_EQ(Search(0, 0, &out), -1);
    EXPECT_EQ(out, "No primary buffer!!\n");
    ASSERT_EQ(Reserve(), 0);  // a buffer, but no cache committed
    EXPECT_EQ(Search(0, 0, &out), -1);
    EXPECT_EQ(out, "");
    // The commit goes to buffer 1 because 0 is still reserved. With one cache in the primary
    // range, the refusals below come from the range argument.
    ASSERT_EQ(Put(100), 1);
    EXPECT_EQ(Search(0, 0, &out, SHM_CACHE_SECONDARY), -1);
    EXPECT_EQ(out, "No secondary buffer!!\n");
    EXPECT_EQ(Search(0, 0, &out, 2), -1);
    EXPECT_EQ(out, "Invalid buffer type\n");
    EXPECT_EQ(SharedMem_SearchCacheByTick(nullptr, 0, SHM_CACHE_PRIMARY, 0), -1);
}

struct Case {
    const char *name;
    std::vector<uint32_t> ticks;
    std::vector<int> held;
    uint32_t ref;
    int candidate;
    int expected;
};

TEST_F(CacheSearchByTick, WithoutWrap) {
    const std::vector<uint32_t> ticks = {100, 200, 300};
    // The answer is the smallest tick above ref that passes the candidate test, so a ref equal to
    // the latest finds nothing. With 1 held, 150 moves on from 200 to 300 at index 2. Of two equal
    // ticks the later index replaces the earlier.
    const Case cases[] = {
        {"below the oldest: the oldest", ticks, {}, 50, 0, 0},
        {"between", ticks, {}, 150, 0, 1},
        {"between, next one held", ticks, {1}, 150, SHM_CANDIDATE_UNHELD, 2},
        {"held, but candidate test 2", ticks, {1}, 150, SHM_CANDIDATE_INTACT, 1},
        {"at the latest", ticks, {}, 300, 0, -1},
        {"above the latest", ticks, {}, 400, 0, -1},
        {"equal smallest ticks: the last visited", {100, 200, 200, 300}, {}, 150, 0, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fill(c.ticks, c.held);
        std::string out;
        EXPECT_EQ(Search(c.ref, c.candidate, &out), c.expected);
        EXPECT_EQ(out, "");
    }
}

TEST_F(CacheSearchByTick, CandidateTests) {
    // 0 being written, 1 failed, 2 held, 3 plain.
    Fill({100, 200, 300, 400}, {2});
    h_->atEntry[0].dwFlags = SHM_FLAG_WRITING;
    h_->atEntry[1].dwFlags = SHM_FLAG_ERROR;
    // Candidate 0 rejects nothing here, nor does the unknown value 7. SHM_CANDIDATE_UNHELD looks
    // at the reference counts and lets the entry being written pass; SHM_CANDIDATE_INTACT rejects
    // entries 0 and 1 for their flags and lets the held one pass. From 250 the next tick is 300 at
    // index 2, which is held, so UNHELD goes on to 3.
    const struct {
        uint32_t ref;
        int candidate, expected;
    } cases[] = {
        {50, 0, 0},  {50, SHM_CANDIDATE_UNHELD, 0},  {50, SHM_CANDIDATE_INTACT, 2},
        {250, 0, 2}, {250, SHM_CANDIDATE_UNHELD, 3}, {150, SHM_CANDIDATE_INTACT, 2},
        {50, 7, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "ref " << c.ref << " candidate " << c.candidate);
        EXPECT_EQ(Search(c.ref, c.candidate), c.expected);
    }
}

TEST_F(CacheSearchByTick, WrapWithReferenceAfterTheWrap) {
    Fill({4294967000u, 4294967200u, 300, 250, 500});
    std::string out;
    // The oldest tick 4294967000 is above the latest 500, which marks the range as wrapped. With
    // ref at or below the latest, a match has to lie between ref and 500, so the two large ticks
    // are passed over although they exceed 200. Index 2 at 300 is taken first, then replaced by
    // index 3 at 250.
    EXPECT_EQ(Search(200, 0, &out), 3);
    // dwRequestTimeTick is printed as it stood before the entry was tested and iRequestIndex as it
    // stands after: at entry 3 the tick still reads 300 while the index is already 3.
    EXPECT_EQ(out,
              "Time tick overflow.\n"
              "dwRefTimeTick <= dwLatestTimeTick\n"
              "0=> dwTimeTick: 4294967000, dwRefTimeTick: 200, dwRequestTimeTick: 0\n"
              "iRequestIndex: -1\n"
              "1=> dwTimeTick: 4294967200, dwRefTimeTick: 200, dwRequestTimeTick: 0\n"
              "iRequestIndex: -1\n"
              "2=> dwTimeTick: 300, dwRefTimeTick: 200, dwRequestTimeTick: 0\n"
              "iRequestIndex: 2\n"
              "3=> dwTimeTick: 250, dwRefTimeTick: 200, dwRequestTimeTick: 300\n"
              "iRequestIndex: 3\n"
              "4=> dwTimeTick: 500, dwRefTimeTick: 200, dwRequestTimeTick: 250\n"
              "iRequestIndex: 3\n");
    h_->atEntry[3].abyRefCount[kReaderId] = 1;
    EXPECT_EQ(Search(200, SHM_CANDIDATE_UNHELD), 2);
    EXPECT_EQ(Search(500, 0), -1);
}

TEST_F(CacheSearchByTick, WrapWithReferenceBeforeTheWrap) {
    Fill({4294967000u, 4294967200u, 100, 500});
    std::string out;
    // A ref at or above the oldest tick leaves two places to look: ticks above ref before the
    // wrap, then ticks up to the latest, 500, after it. The search keeps an index for each and
    // prefers the one before the wrap, so 4294967200 at index 1 wins over 100 at index 2.
    EXPECT_EQ(Search(4294967100u, 0, &out), 1);
    EXPECT_EQ(out,
              "Time tick overflow.\n"
              "dwRefTimeTick >= dwOldestTimeTick\n"
              "0=> dwTimeTick: 4294967000, dwRefTimeTick: 4294967100, dwRequestTimeTick: 4294967000\n"
              "iNormalRangeIndex: -1. iOverFlowIndex: -1. iRequestIndex: -1\n"
              "1=> dwTimeTick: 4294967200, dwRefTimeTick: 4294967100, dwRequestTimeTick: 4294967000\n"
              "iNormalRangeIndex: 1. iOverFlowIndex: -1. iRequestIndex: 1\n"
              "2=> dwTimeTick: 100, dwRefTimeTick: 4294967100, dwRequestTimeTick: 4294967200\n"
              "iNormalRangeIndex: 1. iOverFlowIndex: 2. iRequestIndex: 1\n"
              "3=> dwTimeTick: 500, dwRefTimeTick: 4294967100, dwRequestTimeTick: 100\n"
              "iNormalRangeIndex: 1. iOverFlowIndex: 2. iRequestIndex: 1\n");

    // A result after the wrap needs the side before it to be empty: in the first case index 1 is
    // held, index 0 lies below ref, and 100 at index 2 is the smallest left.
    const Case cases[] = {
        {"none passes before the wrap: smallest after it",
         {4294967000u, 4294967200u, 100, 500},
         {1},
         4294967100u,
         SHM_CANDIDATE_UNHELD,
         2},
        {"only after the wrap, equal ticks: the last visited",
         {4294967000u, 200, 100, 100, 500},
         {},
         4294967100u,
         0,
         3},
        // One request tick serves both sides: after the entry at 100 the next
        // entry before the wrap is accepted whatever its tick.
        {"order of visits decides", {4294967000u, 4294967250u, 100, 4294967290u, 500}, {}, 4294967100u, 0, 3},
        {"nothing passes", {4294967000u, 4294967200u, 100, 500}, {0, 1, 2, 3}, 4294967100u, SHM_CANDIDATE_UNHELD, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fill(c.ticks, c.held);
        EXPECT_EQ(Search(c.ref, c.candidate), c.expected);
    }
}

TEST_F(CacheSearchByTick, WrapWithReferenceOlderThanEveryCache) {
    const std::vector<uint32_t> ticks = {4294967000u, 4294967200u, 100, 500};
    std::string out;
    Fill(ticks);
    // 1000 lies above the latest 500 and below the oldest 4294967000, so it belongs to neither
    // side of the wrap. The search then gives the oldest cache that passes, with the ticks before
    // the wrap ranking ahead of those after it.
    EXPECT_EQ(Search(1000, 0, &out), 0);
    EXPECT_EQ(out, "Time tick overflow.\nRefTimeTick is out of date!!\n");
    const Case cases[] = {
        {"oldest held: the next before the wrap", ticks, {0}, 1000, SHM_CANDIDATE_UNHELD, 1},
        {"all before the wrap held: the oldest after it", ticks, {0, 1}, 1000, SHM_CANDIDATE_UNHELD, 2},
        {"all held", ticks, {0, 1, 2, 3}, 1000, SHM_CANDIDATE_UNHELD, -1},
        {"all held, candidate test 0", ticks, {0, 1, 2, 3}, 1000, 0, 0},
        {"equal oldest ticks: the last visited", {4294967000u, 4294967000u, 100}, {}, 200, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fill(c.ticks, c.held);
        EXPECT_EQ(Search(c.ref, c.candidate), c.expected);
    }
}

TEST(CacheCandidate, AcceptanceByPreference) {
    TShmEntry e{};
    e.dwTimeTick = 200;
    // EARLIER accepts a tick not above the request, LATER one not below it; equality passes in
    // both, which is why the last of equal ticks wins in the searches above. The preference 3
    // accepts nothing once a candidate has been found. On acceptance request becomes the entry's
    // tick, 200.
    const struct {
        int found, prefer;
        uint32_t request;
        int result;
        uint32_t request_after;
    } cases[] = {
        {0, 0, 999, 0, 200},  // the first candidate, whatever the preference
        {1, SHM_PREFER_EARLIER, 200, 0, 200},
        {1, SHM_PREFER_EARLIER, 199, -1, 199},
        {1, SHM_PREFER_LATER, 200, 0, 200},
        {1, SHM_PREFER_LATER, 201, -1, 201},
        {1, 3, 200, -1, 200},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.found << "/" << c.prefer << "/" << c.request);
        uint32_t request = c.request;
        int found = c.found;
        EXPECT_EQ(SharedMem_TestCacheCandidate(nullptr, &e, 0, &request, &found, c.prefer), c.result);
        EXPECT_EQ(request, c.request_after);
        EXPECT_EQ(found, 1);
    }
    int found = 0;
    uint32_t request = 0;
    e.dwFlags = SHM_FLAG_ERROR;
    // A failed entry is rejected by the candidate test even as the first candidate, and found
    // stays 0, so a later entry would still count as the first.
    EXPECT_EQ(SharedMem_TestCacheCandidate(nullptr, &e, SHM_CANDIDATE_INTACT, &request, &found, 1), -1);
    EXPECT_EQ(found, 0);
}

}  // namespace
}  // namespace cachetest
