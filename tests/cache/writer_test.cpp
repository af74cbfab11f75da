// The cache writer on a real cache sector: growth in index order, the size
// limits, the 36-buffer limit, and each rule of the reuse choice, with the
// exact lines they print.
#include <gtest/gtest.h>

#include "cache_fixture.h"

namespace cachetest {
namespace {

using shmtest::DebugLevel;
using shmtest::OutputCapture;

// Adds nothing of its own: the suite name is new, while MakeCache, Put, Reserve, h_, writer_ and
// block_ come from the cache fixture.
class CacheWriter : public CacheTest {};

TEST_F(CacheWriter, CarvesBuffersInIndexOrderWithTheAssignmentLine) {
    MakeCache(3);
    const uint32_t start = h_->dwStartOffset;
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        void *p = nullptr;
        std::string out;
        {
            DebugLevel level(7);
            OutputCapture cap;
            ASSERT_EQ(SharedMem_RequestWriteCache(writer_, &p, 100), 0);
            out = cap.err();
        }
        const uint32_t left = (2 - k) * kUnit;
        EXPECT_EQ(out, "[shmem] : Assign index: " + std::to_string(k) + ", dwLeftSize: " + std::to_string(left) +
                           ". Boundary: Primary=" + std::to_string(k) +
                           ", Secondary=-1\n"
                           "[shmem] : Assign new buffer for write successully!\n");
        EXPECT_EQ(p, block_->pBase + start + k * kUnit);
        EXPECT_EQ(h_->iWriteIndex, k);
        EXPECT_EQ(h_->iPrimaryLast, k);
        EXPECT_EQ(h_->atEntry[k].dwFlags, SHM_FLAG_WRITING);
        TWriteParam wp{p, 0, 100, 100u + k};
        ASSERT_EQ(SharedMem_UpdateWriteCache(writer_, &wp), 0);
        EXPECT_EQ(h_->iLatestIndex, k);
        EXPECT_EQ(h_->iOldestIndex, 0);
    }
    // The area is used up: the fourth request reuses the oldest.
    EXPECT_EQ(Reserve(), 0);
    EXPECT_EQ(h_->iPrimaryLast, 2);
}

TEST_F(CacheWriter, RequestAndCommitSizeLimits) {
    MakeCache(2);
    void *p = nullptr;
    ASSERT_EQ(SharedMem_RequestWriteCache(writer_, &p, kUnit), 0);
    {
        OutputCapture cap;
        EXPECT_EQ(SharedMem_RequestWriteCache(writer_, &p, kUnit + 1), -1);
        EXPECT_EQ(cap.err(), "[shmem] : request too large 1025 > 1024\n");
    }
    EXPECT_EQ(TakeSyslog(), std::vector<std::string>{"request too large 1025 > 1024\n"});
    EXPECT_EQ(h_->iPrimaryLast, 0);
    EXPECT_EQ(h_->dwLeftSize, kUnit);

    // A commit one byte too large leaves the buffer reserved and the record alone.
    TWriteParam wp{p, SHM_FLAG_ERROR, kUnit + 1, 0};
    {
        OutputCapture cap;
        EXPECT_EQ(SharedMem_UpdateWriteCache(writer_, &wp), -1);
        EXPECT_EQ(cap.err(), "[shmem] : Written size 1025 is larger than buffer size 1024!!\n");
    }
    EXPECT_EQ(TakeSyslog(), std::vector<std::string>{"Written size 1025 is larger than buffer size 1024!!\n"});
    EXPECT_EQ(wp.dwTimeTick, 0u);
    EXPECT_EQ(h_->atEntry[0].dwFlags, SHM_FLAG_WRITING);
    EXPECT_EQ(h_->iLatestIndex, -1);
    wp.dwSize = kUnit;
    wp.dwFlags = 0x1000;
    wp.dwTimeTick = 5;
    EXPECT_EQ(SharedMem_UpdateWriteCache(writer_, &wp), 0);
    EXPECT_EQ(h_->atEntry[0].dwSize, kUnit);
}

TEST_F(CacheWriter, RefusesNullArgumentsAndFrameQueues) {
    MakeCache(2);
    TShmSector *queue = OpenSector(block_, 0, 5);
    void *p = nullptr;
    TWriteParam wp{nullptr, 0, 1, 1};
    OutputCapture cap;
    EXPECT_EQ(SharedMem_RequestWriteCache(nullptr, &p, 1), -1);
    EXPECT_EQ(SharedMem_RequestWriteCache(writer_, nullptr, 1), -1);
    EXPECT_EQ(SharedMem_AssignWriteCache(nullptr, 1), -1);
    EXPECT_EQ(SharedMem_UpdateWriteCache(writer_, nullptr), -1);
    EXPECT_EQ(SharedMem_RequestWriteCache(queue, &p, 1), -1);
    EXPECT_EQ(SharedMem_UpdateWriteCache(queue, &wp), -1);
    EXPECT_EQ(cap.err(),
              "[shmem] : Invalid argument!!\n[shmem] : Must be mode 2 sector!!\n"
              "[shmem] : Must be mode 2 sector!!\n");
    EXPECT_EQ(TakeSyslog(), (std::vector<std::string>{"Invalid argument!!\n", "Must be mode 2 sector!!\n",
                                                      "Must be mode 2 sector!!\n"}));
    EXPECT_EQ(h_->iPrimaryLast, -1);
}

TEST_F(CacheWriter, ThirtySixBuffersAtMostForEverAfter) {
    MakeCache(40);
    for (int k = 0; k < 36; ++k) ASSERT_EQ(Put(100 + k), k);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        OutputCapture cap;
        void *p = nullptr;
        EXPECT_EQ(SharedMem_RequestWriteCache(writer_, &p, 1), -1);
        EXPECT_EQ(cap.err(), "Cache buffer NOT enough !!\n[shmem] : Fail to assign new buffer to write!\n");
    }
    EXPECT_EQ(h_->iPrimaryLast, 35);
    EXPECT_EQ(h_->dwLeftSize, 4 * kUnit);
    EXPECT_EQ(h_->iWriteIndex, 35);
}

TEST_F(CacheWriter, OneUnitAreaReusesItsOnlyBuffer) {
    MakeCache(1);
    ASSERT_EQ(Put(100), 0);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        void *p = nullptr;
        std::string out;
        {
            DebugLevel level(6 | SHM_TRACE_CACHE_SEARCH);
            OutputCapture cap;
            ASSERT_EQ(SharedMem_RequestWriteCache(writer_, &p, 8), 0);
            out = cap.err();
        }
        EXPECT_EQ(out, "[shmem] : caching search skip 0\n[shmem] : found no oldest index???\n");
        EXPECT_EQ(p, block_->pBase + h_->dwStartOffset);
        EXPECT_EQ(h_->iOldestIndex, 0);
        EXPECT_EQ(h_->iWriteIndex, 0);
        TWriteParam wp{p, 0, 8, 200u + round};
        ASSERT_EQ(SharedMem_UpdateWriteCache(writer_, &wp), 0);
    }
}

TEST_F(CacheWriter, OldestFirstThenNextOldestCountsHeldCaches) {
    MakeCache(3);
    ASSERT_EQ(Put(100), 0);
    ASSERT_EQ(Put(200), 1);
    ASSERT_EQ(Put(300), 2);
    h_->atEntry[1].abyRefCount[kReaderId] = 1;  // a reader holds the next oldest

    ASSERT_EQ(Reserve(), 0);  // oldest, read and unheld: taken without a search
    EXPECT_EQ(h_->iOldestIndex, 1);
    TWriteParam wp{nullptr, 0, 16, 400};
    ASSERT_EQ(SharedMem_UpdateWriteCache(writer_, &wp), 0);

    // Now the oldest is held: the search takes the oldest that nobody holds.
    std::string out;
    {
        DebugLevel level(6 | SHM_TRACE_CACHE_SEARCH);
        OutputCapture cap;
        void *p = nullptr;
        ASSERT_EQ(SharedMem_RequestWriteCache(writer_, &p, 16), 0);
        out = cap.err();
    }
    EXPECT_EQ(out,
              "[shmem] : caching search older one 0\n[shmem] : caching search 1 been occupied\n"
              "[shmem] : caching search older one 2\n");
    EXPECT_EQ(h_->iWriteIndex, 2);
    EXPECT_EQ(h_->iOldestIndex, 1);
}

TEST_F(CacheWriter, FailedWriteIsReusedFirst) {
    MakeCache(3);
    // While the area still has room a failed write gets no second chance.
    ASSERT_EQ(Put(100, 0, 10), 0);
    ASSERT_EQ(Put(200, SHM_FLAG_ERROR | SHM_FLAG_UNREAD, 20), 1);
    // The error flag displaces the unread flag, so nobody waits for a reader of failed data. The
    // size of 20 is not recorded either, but the tick is, and the entry still becomes the latest.
    EXPECT_EQ(h_->atEntry[1].dwFlags, SHM_FLAG_ERROR);
    EXPECT_EQ(h_->atEntry[1].dwSize, 0u);
    EXPECT_EQ(h_->atEntry[1].dwTimeTick, 200u);
    EXPECT_EQ(h_->iLatestIndex, 1);
    ASSERT_EQ(Put(300, 0, 30), 2);

    // Once the area is used up, the buffer whose write failed comes first.
    ASSERT_EQ(Reserve(), 0);  // oldest
    // Index 1 still carries the error flag from its own write, yet index 0 went first. An earlier
    // failure gives no priority once a later commit has followed it.
    EXPECT_EQ(h_->iOldestIndex, 1);
    TWriteParam wp{nullptr, SHM_FLAG_ERROR, 99, 400};
    ASSERT_EQ(SharedMem_UpdateWriteCache(writer_, &wp), 0);
    EXPECT_EQ(h_->atEntry[0].dwFlags, SHM_FLAG_ERROR);
    // The failed commit keeps the size of the previous write, 10, and drops the 99 it was given.
    EXPECT_EQ(h_->atEntry[0].dwSize, 10u);
    // Index 0 is taken again at once because the write just before failed, ahead of index 1, which
    // is older and also marked as failed.
    ASSERT_EQ(Reserve(), 0);
    EXPECT_EQ(h_->atEntry[0].dwFlags, SHM_FLAG_WRITING);
    // Taking the failed buffer again does not use up the oldest one: index 1 remains next in line.
    EXPECT_EQ(h_->iOldestIndex, 1);
}

TEST_F(CacheWriter, SingleUnreadBufferIsSparedEverySecondRequest) {
    MakeCache(1);
    const uint32_t word = SHM_FLAG_UNREAD | (3u << SHM_FLAG_TYPE_SHIFT);
    ASSERT_EQ(Put(100, word), 0);
    for (int round = 1; round <= 6; ++round) {
        SCOPED_TRACE(round);
        DebugLevel level(6 | SHM_TRACE_CACHE_FAIL);
        OutputCapture cap;
        void *p = nullptr;
        const int r = SharedMem_RequestWriteCache(writer_, &p, 8);
        if (round % 2 == 1) {
            ASSERT_EQ(r, 0);
            EXPECT_EQ(cap.err(), "[shmem] : overwrite write cache[0] w 00031000\n");
            EXPECT_EQ(h_->dwOverwriteFlag, word);
            TWriteParam wp{p, word, 8, 100u + round};
            ASSERT_EQ(SharedMem_UpdateWriteCache(writer_, &wp), 0);
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(cap.err(), "[shmem] : No available buffers to write!\n");
            EXPECT_EQ(h_->dwOverwriteFlag, 0u);
            EXPECT_EQ(h_->atEntry[0].dwFlags, word);  // the spared cache is untouched
        }
    }
}

TEST_F(CacheWriter, SearchSparesOnlyTheFirstUnreadOfTheOverwrittenKind) {
    MakeCache(3);
    const uint32_t word = SHM_FLAG_UNREAD | 0x10000u;
    ASSERT_EQ(Put(100, word), 0);
    ASSERT_EQ(Put(200, word), 1);
    ASSERT_EQ(Put(300, word), 2);
    ASSERT_EQ(Reserve(), 0);  // the oldest, although unread
    EXPECT_EQ(h_->dwOverwriteFlag, word);
    EXPECT_EQ(h_->iOldestIndex, 1);
    TWriteParam wp{nullptr, word, 16, 400};
    ASSERT_EQ(SharedMem_UpdateWriteCache(writer_, &wp), 0);
    std::string out;
    {
        DebugLevel level(6 | SHM_TRACE_CACHE_SEARCH);
        OutputCapture cap;
        ASSERT_EQ(ReserveLoud(), 1);
        out = cap.err();
    }
    EXPECT_EQ(out,
              "[shmem] : caching search 0 w 00011000 has not been read\n"
              "[shmem] : caching search older one 1\n"
              "[shmem] : caching search older one 0\n[shmem] : caching search skip 1\n"
              "[shmem] : caching search older one 2\n");
    EXPECT_EQ(h_->dwOverwriteFlag, word);  // set again by the cache just taken
    EXPECT_EQ(h_->iOldestIndex, 2);
}

struct ChoiceCase {
    const char *name;
    std::vector<uint32_t> ticks;  // committed in index order
    int held;                     // index a reader holds, -1 none
    int chosen;
    const char *trace;  // lines of the search (bit 0x40)
};

TEST_F(CacheWriter, SearchChoice) {
    const ChoiceCase cases[] = {
        {"equal oldest ticks: the later index",
         {50, 100, 100, 300},
         0,
         2,
         "[shmem] : caching search 0 been occupied\n[shmem] : caching search older one 1\n"
         "[shmem] : caching search older one 2\n"},
        {"tick newer than the latest",
         {100, 500, 300},
         0,
         1,
         "[shmem] : caching search 0 been occupied\n"
         "[shmem] : found strange cache 1 500 newer than latest one 300\n"},
        {"latest alone is left",
         {100, 200},
         0,
         1,
         "[shmem] : caching search 0 been occupied\n[shmem] : caching search older one 1\n"},
    };
    for (const ChoiceCase &c : cases) {
        SCOPED_TRACE(c.name);
        MakeCache(static_cast<int>(c.ticks.size()));
        for (uint32_t t : c.ticks) ASSERT_GE(Put(t), 0);
        if (c.held >= 0) h_->atEntry[c.held].abyRefCount[kReaderId] = 2;
        std::string out;
        {
            DebugLevel level(6 | SHM_TRACE_CACHE_SEARCH);
            OutputCapture cap;
            ASSERT_EQ(ReserveLoud(), c.chosen);
            out = cap.err();
        }
        EXPECT_EQ(out, c.trace);
        EXPECT_EQ(h_->iOldestIndex, 0);  // the held oldest stays the oldest
    }
}

TEST_F(CacheWriter, RequestedNeverCommittedIsNotTakenAgain) {
    MakeCache(3);
    ASSERT_EQ(Put(100), 0);
    ASSERT_EQ(Reserve(), 1);  // abandoned
    ASSERT_EQ(Put(300), 2);   // the commit completes the buffer just requested
    for (uint32_t round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        // Indexes 0 and 2 have to carry all eight rounds, because a buffer still being written is
        // no candidate, however old it is.
        const int k = Put(400 + round);
        ASSERT_GE(k, 0);
        EXPECT_NE(k, 1);
        EXPECT_EQ(h_->atEntry[1].dwFlags, SHM_FLAG_WRITING);
    }
}

TEST_F(CacheWriter, NothingToReuse) {
    struct Case {
        const char *name;
        bool commit;  // commit every buffer (and hold them) or only reserve them
    };
    for (const Case &c : {Case{"every buffer held", true}, Case{"requested, none committed", false}}) {
        SCOPED_TRACE(c.name);
        MakeCache(2);
        for (int k = 0; k < 2; ++k) {
            ASSERT_EQ(c.commit ? Put(100 + k) : Reserve(), k);
            if (c.commit) h_->atEntry[k].abyRefCount[k] = 1;
        }
        OutputCapture cap;
        void *p = nullptr;
        EXPECT_EQ(SharedMem_RequestWriteCache(writer_, &p, 1), -1);
        EXPECT_EQ(cap.err(), "[shmem] : No available buffers to write!\n");
        EXPECT_EQ(p, nullptr);
    }
}

TEST_F(CacheWriter, SameTickRule) {
    MakeCache(3);
    struct StillClock {
        uint32_t saved = gShm_Clktck;
        StillClock() { gShm_Clktck = 0; }  // the clock then stands still at tick 1
        ~StillClock() { gShm_Clktck = saved; }
    } still;
    TWriteParam wp{nullptr, 0, 4, 0};
    ASSERT_EQ(Reserve(), 0);
    ASSERT_EQ(SharedMem_UpdateWriteCache(writer_, &wp), 0);
    EXPECT_EQ(wp.dwTimeTick, 1u);
    EXPECT_EQ(writer_->dwLastTimeTick, 1u);

    ASSERT_EQ(Reserve(), 1);
    wp.dwTimeTick = 0;
    {
        DebugLevel level(7);
        OutputCapture cap;
        ASSERT_EQ(SharedMem_UpdateWriteCache(writer_, &wp), 0);
        EXPECT_EQ(cap.err(), "[shmem] : Two frames get the same tick time 1\n");
    }
    EXPECT_EQ(wp.dwTimeTick, 2u);
    EXPECT_EQ(h_->atEntry[1].dwTimeTick, 2u);
    EXPECT_EQ(writer_->dwLastTimeTick, 1u);

    // A tick given by the caller is kept and leaves dwLastTimeTick alone;
    // one more after 0xFFFFFFFF would be 0, which means "no tick".
    ASSERT_EQ(Reserve(), 2);
    wp.dwTimeTick = 0xFFFFFFFFu;
    ASSERT_EQ(SharedMem_UpdateWriteCache(writer_, &wp), 0);
    EXPECT_EQ(writer_->dwLastTimeTick, 1u);
    ASSERT_EQ(Reserve(), 0);
    wp.dwTimeTick = 0;
    ASSERT_EQ(SharedMem_UpdateWriteCache(writer_, &wp), 0);
    EXPECT_EQ(wp.dwTimeTick, 1u);

    // No latest cache at all (reset between two commits): the clock's tick.
    h_->iLatestIndex = -1;
    ASSERT_EQ(Reserve(), 1);
    wp.dwTimeTick = 0;
    ASSERT_EQ(SharedMem_UpdateWriteCache(writer_, &wp), 0);
    EXPECT_EQ(wp.dwTimeTick, 1u);
    EXPECT_EQ(h_->iLatestIndex, 1);
}

}  // namespace
}  // namespace cachetest
