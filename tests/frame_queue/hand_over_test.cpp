// Hand-over-hand reading (SHM_QUERY_HAND_OVER): a reader that holds ring
// frame k gives it back inside the take of its next frame, so the writer is
// kept off k up to that take and may cover it right after.  A query that
// takes nothing keeps k while the position still names it and gives it back
// once the position moved on; result codes and frames are those of the same
// calls without the flag.  Last, a producer in another process laps a small
// ring at full speed while a reader goes hand over hand.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "capture.h"
#include "checked_frames.h"
#include "frames.h"
#include "pipes.h"
#include "query_fixture.h"
#include "shmem.h"

namespace {

using shmtest::Now;
using shmtest::Pipe;
using shmtest::ReadAll;
using querytest::Handed;
using querytest::kReaderId;
using querytest::QueryTest;
using querytest::Record;
using querytest::Tick;

constexpr uint32_t kRing = SHM_QUERY_RING;
constexpr uint32_t kHandOver = SHM_QUERY_HAND_OVER;
constexpr int kUntouched = 99;  // iResult before the query: what a query that sets none leaves

// What one query left behind, for comparing a run with the flag against the
// same run without it.  Offsets instead of addresses: each run has a block
// of its own, made alike.
struct Outcome {
    int rc;
    int result;
    int64_t offset;  // of the data handed out, from the segment base; -1 without
    uint32_t size, delay;
    int index;
    uint32_t tick;
    int holding, hold_kind;
    std::vector<uint8_t> holds;  // every reference byte of ring and add-on cache

    bool operator==(const Outcome &o) const {
        return rc == o.rc && result == o.result && offset == o.offset && size == o.size && delay == o.delay &&
               index == o.index && tick == o.tick && holding == o.holding && hold_kind == o.hold_kind &&
               holds == o.holds;
    }
};

void PrintTo(const Outcome &o, std::ostream *os) {
    *os << "{rc " << o.rc << ", result " << o.result << ", offset " << o.offset << ", size " << o.size
        << ", delay " << o.delay << ", position " << o.index << "/" << o.tick << ", holding " << o.holding
        << " kind " << o.hold_kind << ", held:";
    for (size_t i = 0; i < o.holds.size(); ++i)
        if (o.holds[i] != 0) *os << " [" << i / SHM_REF_SLOTS << "." << i % SHM_REF_SLOTS << "]=" << int{o.holds[i]};
    *os << "}";
}

class HandOver : public QueryTest {
public:
    // For the changes that the tables of cases make between two queries.
    using QueryTest::Commit;
    using QueryTest::h_;
    using QueryTest::writer_;

protected:
    // The ring entries on which attach ID id holds a reference.
    std::vector<int> HeldBy(int id = kReaderId) const {
        std::vector<int> held;
        for (int i = 0; i < SHM_STREAM_ENTRY_COUNT; ++i)
            if (Ref(i, id) != 0) held.push_back(i);
        return held;
    }

    // Every reference byte of every ring entry, then of every add-on cache
    // entry when the reader has one.
    std::vector<uint8_t> Holds() const {
        std::vector<uint8_t> all;
        for (const TShmEntry &e : h_->atEntry) all.insert(all.end(), e.abyRefCount, e.abyRefCount + SHM_REF_SLOTS);
        if (reader_->pCacheHeader != nullptr)
            for (const TShmEntry &e : reader_->pCacheHeader->atEntry)
                all.insert(all.end(), e.abyRefCount, e.abyRefCount + SHM_REF_SLOTS);
        return all;
    }

    // One query of the fixture's client buffer and what it left behind.
    Outcome Ask(uint32_t flags, uint32_t ref, uint32_t delay = 0, Handed *handed = nullptr) {
        TQueryParam q = Record(flags, ref, delay);
        q.iResult = kUntouched;
        Handed r = Query(q);
        if (handed != nullptr) *handed = r;
        Outcome o{r.rc, q.iResult, -1, 0, 0, -1, 0, 0, 0, Holds()};
        if (r.rc == 0) {
            o.offset = static_cast<uint8_t *>(r.data) - block_->pBase;
            o.size = r.size;
            o.delay = q.dwDelay;
        }
        if (client_ != nullptr) {
            o.index = client_->iIndex;
            o.tick = client_->dwTimeTick;
            o.holding = client_->bHolding;
            o.hold_kind = client_->bHolding ? client_->iHoldKind : 0;
        }
        return o;
    }
};

// The hand-over itself: while the reader holds frame k the writer is refused
// on it; the query that takes k + 1 gives k back in the same call, and the
// writer's next reservation covers k.
TEST_F(HandOver, TheWriterCoversTheHeldFrameOnceTheNextIsTaken) {
    MakeRing();
    CommitRun(10, 100000);  // the first lap: entries 0..9, too little left for an eleventh
    const uint32_t flags = kRing | SHM_QUERY_FROM_OLDEST | kHandOver;
    Handed r;
    ASSERT_EQ(Ask(flags, Tick(9), 0, &r).rc, 0);
    ASSERT_EQ(r.data, Data(0));
    for (int k = 0; k < 9; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(HeldBy(), std::vector<int>{k});
        EXPECT_EQ(Commit(100000, 0, Tick(10 + k)), -1);
        EXPECT_EQ(writer_->iLastError, SHM_WERR_OCCUPIED);
        EXPECT_TRUE(HasPattern(Data(k), 100000, Tick(k)));

        const Outcome o = Ask(flags, Tick(9), 0, &r);
        ASSERT_EQ(o.rc, 0);
        EXPECT_EQ(o.result, SHM_QRES_OK);
        EXPECT_EQ(r.data, Data(k + 1));
        EXPECT_EQ(r.out.find("query twice"), std::string::npos) << r.out;
        EXPECT_EQ(HeldBy(), std::vector<int>{k + 1});  // k went back inside the same call
        EXPECT_EQ(client_->bHolding, 1);
        EXPECT_EQ(client_->iHoldKind, SHM_HOLD_RING);

        EXPECT_EQ(Commit(100000, 0, Tick(10 + k)), k);
        EXPECT_TRUE(HasPattern(Data(k), 100000, Tick(10 + k)));
        EXPECT_TRUE(HasPattern(r.data, r.size, Tick(k + 1)));  // the held frame beside it untouched
    }
    ASSERT_EQ(Release(), 0);
    EXPECT_TRUE(HeldBy().empty());
}

// A query that takes nothing while the position still names the held frame
// gives nothing back: the frame stays held, readable and unchanged, with the
// result code of the same query without the flag.
TEST_F(HandOver, NothingTakenKeepsTheHeldFrame) {
    struct Case {
        const char *what;
        const char *spec;
        int frames;
        uint32_t size;
        uint32_t first_flags;  // the query that takes k from a new client
        uint32_t first_ref, delay;
        void (*change)(HandOver *t);  // between the two queries; may be null
        uint32_t flags, ref;          // the query that takes nothing
        int result, k;
        uint32_t cover;  // a reservation the held frame refuses, 0: none tried
    } cases[] = {
        {"at the latest frame with nothing new", "1M-main", 1, 600000, kRing, Tick(0), 0, nullptr, kRing, Tick(0),
         SHM_QRES_LATEST, 0, 600000},
        {"the next frame flagged for writing at the take", "1M-main", 5, 1000, kRing | SHM_QUERY_FROM_OLDEST, Tick(4),
         0, [](HandOver *t) { t->h_->atEntry[1].dwFlags |= SHM_FLAG_WRITING; }, kRing, Tick(4), SHM_QRES_UNAVAILABLE,
         0, 0},
        {"hold-back: the next frame is not old enough", "1M+main", 50, 1000, kRing | SHM_QUERY_HOLD_BACK,
         Tick(49) + 20, 1000, nullptr, kRing | SHM_QUERY_HOLD_BACK, Tick(49) + 20, SHM_QRES_WAIT, 24, 0},
        {"a fresh start lands on the held frame", "1M-main", 3, 1000, kRing, Tick(2), 0, nullptr,
         kRing | SHM_QUERY_FRESH, Tick(2), SHM_QRES_REQUESTED, 2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Outcome plain{}, handed{};
        for (const bool hand_over : {false, true}) {
            SCOPED_TRACE(hand_over ? "with the flag" : "without the flag");
            const uint32_t extra = hand_over ? kHandOver : 0;
            MakeRing(c.spec);
            CommitRun(c.frames, c.size);
            Handed first;
            ASSERT_EQ(Ask(c.first_flags | extra, c.first_ref, c.delay, &first).rc, 0);
            ASSERT_EQ(first.data, Data(c.k));
            if (!hand_over) {
                ASSERT_EQ(Release(), 0);
            }
            if (c.change != nullptr) c.change(this);
            Handed r;
            const Outcome o = Ask(c.flags | extra, c.ref, c.delay, &r);
            EXPECT_EQ(o.rc, -1);
            EXPECT_EQ(o.result, c.result);
            EXPECT_EQ(o.index, c.k);
            EXPECT_EQ(o.tick, Tick(c.k));
            if (!hand_over) {
                plain = o;
                EXPECT_TRUE(HeldBy().empty());
                continue;
            }
            handed = o;
            EXPECT_EQ(r.out.find("query twice"), std::string::npos) << r.out;
            EXPECT_EQ(HeldBy(), std::vector<int>{c.k});
            EXPECT_EQ(Ref(c.k), 1);
            EXPECT_EQ(client_->bHolding, 1);
            EXPECT_EQ(client_->iHoldKind, SHM_HOLD_RING);
            EXPECT_TRUE(HasPattern(first.data, first.size, Tick(c.k)));
            if (c.cover != 0) {
                EXPECT_EQ(Commit(c.cover, 0, Tick(c.frames)), -1);
                EXPECT_EQ(writer_->iLastError, SHM_WERR_OCCUPIED);
                EXPECT_TRUE(HasPattern(first.data, first.size, Tick(c.k)));
            }
            // The hold is an ordinary one: the release gives it back.
            ASSERT_EQ(Release(), 0);
            EXPECT_TRUE(HeldBy().empty());
            if (c.cover != 0) {
                EXPECT_EQ(Commit(c.cover, 0, Tick(c.frames)), c.k);
            }
        }
        EXPECT_EQ(handed.result, plain.result);
        EXPECT_EQ(handed.index, plain.index);
        EXPECT_EQ(handed.tick, plain.tick);
    }
}

// A query whose position moves on without a take (a skipped frame, a fresh
// start that finds nothing) gives the held frame back at once, as the query
// without the flag does before it starts: the same result, position and
// holds either way.
TEST_F(HandOver, AMovedPositionGivesTheHeldFrameBackAtOnce) {
    shmtest::SyslogCapture syslog;  // the "query twice" lines of the runs without the flag
    struct Case {
        const char *what;
        int frames;
        uint32_t size, frame_flags;
        int k;                        // the frame the first query takes
        void (*change)(HandOver *t);  // between the two queries
        uint32_t flags;               // of the second query
        int result, index;            // its result and the position it leaves
    } cases[] = {
        {"a P-frame skipped by a key-frames-only query", 1, 1000, 0, 0,
         [](HandOver *t) { ASSERT_EQ(t->Commit(1000, SHM_FLAG_PFRAME, Tick(1)), 1); }, kRing | SHM_QUERY_KEY_ONLY,
         SHM_QRES_NOT_KEY, 1},
        // Ten frames and an eleventh in entry 0 (O 1, L 0, B 9); the writer
        // then reserves what covers entries 1 and 2, the oldest frames.
        {"a fresh start from the oldest while the writer covers it", 11, 100000, 0, 0,
         [](HandOver *t) {
             void *p = nullptr;
             shmtest::OutputCapture quiet;
             ASSERT_EQ(SharedMem_RequestWriteBuffer(t->writer_, &p, 200000), 0);
         },
         kRing | SHM_QUERY_FRESH | SHM_QUERY_FROM_OLDEST, SHM_QRES_UNAVAILABLE, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Outcome plain{}, handed{};
        for (const bool hand_over : {false, true}) {
            SCOPED_TRACE(hand_over ? "with the flag" : "without the flag");
            const uint32_t extra = hand_over ? kHandOver : 0;
            MakeRing();
            CommitRun(c.frames, c.size, c.frame_flags);
            Handed first;
            ASSERT_EQ(Ask(kRing | extra, Tick(c.frames - 1), 0, &first).rc, 0);
            ASSERT_EQ(first.data, Data(c.k));
            ASSERT_EQ(HeldBy(), std::vector<int>{c.k});
            c.change(this);
            if (HasFatalFailure()) return;
            // Without the flag the query gives the frame back before it
            // starts (with its "query twice" line); with it nothing is said.
            Handed r;
            const Outcome o = Ask(c.flags | extra, Tick(c.frames), 0, &r);
            EXPECT_EQ(o.rc, -1);
            EXPECT_EQ(o.result, c.result);
            EXPECT_EQ(o.index, c.index);
            EXPECT_EQ(o.holding, 0);
            EXPECT_TRUE(HeldBy().empty());
            (hand_over ? handed : plain) = o;
            if (hand_over) {
                EXPECT_EQ(r.out.find("query twice"), std::string::npos) << r.out;
            }
        }
        EXPECT_EQ(handed, plain);
    }
}

// The sector is reset under the held frame and the entry then holds another
// frame, held by another client of the same handle: that hold is not ours to
// give back, whether the next query takes a frame or finds none.
TEST_F(HandOver, AfterAResetTheEntrysNewFrameKeepsItsOwnHolds) {
    shmtest::SyslogCapture syslog;  // the release's validity warnings
    struct Case {
        const char *what;
        uint32_t flags;
        int rc, result, index;
    } cases[] = {
        {"a frame taken", kRing, 0, SHM_QRES_OK, 2},
        {"no key frame to start at", kRing | SHM_QUERY_KEY_START, -1, SHM_QRES_UNAVAILABLE, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Outcome plain{}, handed{};
        for (const bool hand_over : {false, true}) {
            SCOPED_TRACE(hand_over ? "with the flag" : "without the flag");
            const uint32_t extra = hand_over ? kHandOver : 0;
            MakeRing();
            CommitRun(3, 1000);
            ASSERT_EQ(Ask(kRing | extra, Tick(2)).index, 2);
            ASSERT_EQ(SharedMem_ResetSector(writer_), 0);
            CommitRun(3, 1000, SHM_FLAG_PFRAME, 10);  // entries 0..2 again, other ticks
            TBufClient *other = nullptr;
            TQueryParam q = Record(kRing, Tick(12));
            ASSERT_EQ(Query(q, reader_, &other).rc, 0);
            ASSERT_EQ(other->iIndex, 2);
            ASSERT_EQ(Ref(2), 1);

            const Outcome o = Ask(c.flags | extra, Tick(12));
            EXPECT_EQ(o.rc, c.rc);
            EXPECT_EQ(o.result, c.result);
            EXPECT_EQ(o.index, c.index);
            EXPECT_EQ(Ref(2), c.rc == 0 ? 2 : 1);  // the other client's hold stays
            (hand_over ? handed : plain) = o;
            ASSERT_EQ(Release(), 0);
            EXPECT_EQ(Ref(2), 1);
            shmtest::OutputCapture quiet;
            ASSERT_EQ(SharedMem_FreeBufClient(&other), 0);
            EXPECT_TRUE(HeldBy().empty());
        }
        EXPECT_EQ(handed, plain);
    }
}

// An add-on copy's hold goes back under the cache sector's semaphore, so the
// flag leaves a client that holds a copy, or nothing, as it was: every call
// returns, reports and holds what it does without the flag.  A ring frame
// held while a copy is asked for goes back inside the take of the copied
// frame.
TEST_F(HandOver, ACopyOrNoHoldIsQueriedAsWithoutTheFlag) {
    shmtest::SyslogCapture syslog;  // the "query twice" lines of the runs without the flag
    constexpr uint32_t kCopy = SHM_QUERY_CACHE;
    constexpr int kBound = 0;  // attach IDs 0 and 1 are bound to "streaming"
    struct Op {
        char what;  // 'c' commit a frame, 'q' query, 'r' release
        uint32_t flags;
    };
    struct Case {
        const char *what;
        std::vector<Op> ops;
        std::vector<int> results;  // of the queries, in order
    } cases[] = {
        {"a copy held",
         {{'c', 0}, {'q', kCopy}, {'c', 0}, {'q', kCopy}, {'q', kCopy}, {'c', 0}, {'q', kCopy | kRing}, {'c', 0},
          {'q', kCopy}},
         {SHM_QRES_OK, SHM_QRES_OK, SHM_QRES_LATEST, SHM_QRES_OK, SHM_QRES_OK}},
        {"nothing held",  // the first query finds the ring empty
         {{'q', kRing}, {'c', 0}, {'q', kRing}, {'r', 0}, {'q', kRing}, {'r', 0}, {'c', 0}, {'q', kCopy}, {'r', 0},
          {'q', kCopy}},
         {kUntouched, SHM_QRES_OK, SHM_QRES_LATEST, SHM_QRES_OK, SHM_QRES_LATEST}},
        {"a ring frame held, copies asked",
         {{'c', 0}, {'q', kRing}, {'c', 0}, {'q', kCopy}, {'c', 0}, {'q', kRing}, {'c', 0}, {'q', kCopy}},
         {SHM_QRES_OK, SHM_QRES_OK, SHM_QRES_OK, SHM_QRES_OK}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Outcome> runs[2];
        for (const bool hand_over : {false, true}) {
            SCOPED_TRACE(hand_over ? "with the flag" : "without the flag");
            MakeRing("1M-main", true, kBound);
            ASSERT_NE(reader_->pCacheHeader, nullptr);
            int frames = 0;
            size_t queries = 0;
            for (const Op &op : c.ops) {
                if (op.what == 'c') {
                    ASSERT_EQ(Commit(1000, 0, Tick(frames)), frames);
                    ++frames;
                } else if (op.what == 'r') {
                    ASSERT_EQ(Release(), 0);
                } else {
                    SCOPED_TRACE(queries);
                    const Outcome o = Ask(op.flags | (hand_over ? kHandOver : 0), Tick(frames));
                    ASSERT_LT(queries, c.results.size());
                    EXPECT_EQ(o.result, c.results[queries]);
                    runs[hand_over].push_back(o);
                    ++queries;
                }
            }
        }
        EXPECT_EQ(runs[1], runs[0]);
    }
}

// The same calls with and without the flag hand out the same frames with the
// same result codes and delays.  Without the flag the reader releases each
// frame before the next query, as callers did; with it the reader holds,
// after each query, the frame handed out or, after a query that took
// nothing, the frame it held while its position still names it.
TEST_F(HandOver, ResultsAreThoseOfTheSameCallsWithoutTheFlag) {
    struct Step {
        int commits;  // frames committed before the query (ticks go on)
        uint32_t frame_flags;
        uint32_t extra;      // flags of this query alone
        int32_t ref_after;  // the reference tick: the latest frame's tick plus this
        int result;
        int entry;  // handed out, or -1
    };
    struct Case {
        const char *what;
        const char *spec;
        int frames;
        uint32_t size, frame_flags, flags, delay;
        std::vector<Step> steps;
    } cases[] = {
        {"live from the latest",
         "1M-main",
         5,
         1000,
         0,
         kRing,
         0,
         {{0, 0, 0, 0, SHM_QRES_OK, 4},
          {0, 0, 0, 0, SHM_QRES_LATEST, -1},
          {3, 0, 0, 0, SHM_QRES_OK, 5},
          {0, 0, 0, 0, SHM_QRES_OK, 6},
          {0, 0, 0, 0, SHM_QRES_OK, 7},
          {0, 0, 0, 0, SHM_QRES_LATEST, -1},
          {0, 0, SHM_QUERY_FRESH, 0, SHM_QRES_REQUESTED, -1},
          {1, 0, SHM_QUERY_FRESH, 0, SHM_QRES_OK, 8},
          {1, SHM_FLAG_PFRAME, SHM_QUERY_KEY_ONLY, 0, SHM_QRES_NOT_KEY, -1},
          {1, 0, 0, 0, SHM_QRES_OK, 10},
          {1, 0, SHM_QUERY_REFERENCE, -30, SHM_QRES_CROSSOVER, 11},
          {0, 0, 0, 0, SHM_QRES_LATEST, -1}}},
        // Ten frames and an eleventh in entry 0: O 1, L 0, B 9.  The one
        // commit between the queries covers entry 1 after the reader left it.
        {"from the oldest",
         "1M-main",
         11,
         100000,
         0,
         kRing | SHM_QUERY_FROM_OLDEST,
         0,
         {{0, 0, 0, 0, SHM_QRES_OK, 1},
          {0, 0, 0, 0, SHM_QRES_OK, 2},
          {1, 0, 0, 0, SHM_QRES_OK, 3},
          {0, 0, SHM_QUERY_FRESH, 0, SHM_QRES_OK, 2},
          {0, 0, 0, 0, SHM_QRES_OK, 3},
          {0, 0, 0, 0, SHM_QRES_OK, 4}}},
        // Every frame unread: the writer follows the reader one entry behind,
        // over the frames it has left.
        {"lossless",
         "1M-main",
         10,
         100000,
         SHM_FLAG_UNREAD,
         kRing | SHM_QUERY_FROM_OLDEST,
         0,
         {{0, SHM_FLAG_UNREAD, 0, 0, SHM_QRES_OK, 0},
          {0, SHM_FLAG_UNREAD, 0, 0, SHM_QRES_OK, 1},
          {1, SHM_FLAG_UNREAD, 0, 0, SHM_QRES_OK, 2},
          {1, SHM_FLAG_UNREAD, 0, 0, SHM_QRES_OK, 3},
          {1, SHM_FLAG_UNREAD, 0, 0, SHM_QRES_OK, 4},
          {0, SHM_FLAG_UNREAD, 0, 0, SHM_QRES_OK, 5},
          {0, SHM_FLAG_UNREAD, 0, 0, SHM_QRES_OK, 6},
          {0, SHM_FLAG_UNREAD, 0, 0, SHM_QRES_OK, 7},
          {0, SHM_FLAG_UNREAD, 0, 0, SHM_QRES_OK, 8},
          {0, SHM_FLAG_UNREAD, 0, 0, SHM_QRES_OK, 9},
          {0, SHM_FLAG_UNREAD, 0, 0, SHM_QRES_OK, 0},
          {0, SHM_FLAG_UNREAD, 0, 0, SHM_QRES_OK, 1},
          {0, SHM_FLAG_UNREAD, 0, 0, SHM_QRES_OK, 2},
          {0, SHM_FLAG_UNREAD, 0, 0, SHM_QRES_LATEST, -1}}},
        // 50 frames 40 ms apart, 1000 ms wanted: the start lies 20 ms after
        // frame 24; a frame younger than the delay is held back; 2980 ms late
        // calibrates onto the latest frame.
        {"timeshift",
         "1M+main",
         50,
         1000,
         0,
         kRing | SHM_QUERY_HOLD_BACK | SHM_QUERY_CALIBRATE,
         1000,
         {{0, 0, 0, 20, SHM_QRES_OK, 24},
          {0, 0, 0, 20, SHM_QRES_WAIT, -1},
          {0, 0, 0, 60, SHM_QRES_OK, 25},
          {0, 0, 0, 2060, SHM_QRES_CALIBRATED, 49},
          {1, 0, 0, 500, SHM_QRES_WAIT, -1},
          {0, 0, 0, 1000, SHM_QRES_OK, 50},
          {0, 0, 0, 1000, SHM_QRES_LATEST, -1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Outcome> runs[2];
        for (const bool hand_over : {false, true}) {
            SCOPED_TRACE(hand_over ? "with the flag" : "without the flag");
            MakeRing(c.spec);
            CommitRun(c.frames, c.size, c.frame_flags);
            int frames = c.frames;
            int held = -1;  // the entry the reader holds (with the flag)
            uint32_t held_tick = 0;
            for (size_t i = 0; i < c.steps.size(); ++i) {
                const Step &s = c.steps[i];
                SCOPED_TRACE(i);
                for (int n = 0; n < s.commits; ++n, ++frames)
                    ASSERT_NE(Commit(c.size, s.frame_flags, Tick(frames)), -1) << n;
                const uint32_t flags = c.flags | s.extra | (hand_over ? kHandOver : 0);
                const uint32_t ref = Tick(frames - 1) + static_cast<uint32_t>(s.ref_after);
                Handed r;
                Outcome o = Ask(flags, ref, c.delay, &r);
                EXPECT_EQ(o.result, s.result);
                EXPECT_EQ(o.rc, s.entry >= 0 ? 0 : -1);
                if (s.entry >= 0) {
                    EXPECT_EQ(r.data, Data(s.entry));
                    EXPECT_TRUE(HasPattern(r.data, r.size, h_->atEntry[s.entry].dwTimeTick));
                }
                // What the reader holds now.
                std::vector<int> expected;
                if (o.rc == 0) {
                    expected = {o.index};
                } else if (hand_over && held >= 0 && o.index == held && o.tick == held_tick) {
                    expected = {held};
                    EXPECT_TRUE(HasPattern(Data(held), h_->atEntry[held].dwSize, held_tick));
                }
                EXPECT_EQ(HeldBy(), expected);
                EXPECT_EQ(client_->bHolding, expected.empty() ? 0 : 1);
                held = expected.empty() ? -1 : expected[0];
                held_tick = held >= 0 ? h_->atEntry[held].dwTimeTick : 0;
                if (!hand_over && o.rc == 0) {
                    ASSERT_EQ(Release(), 0);
                    held = -1;
                }
                o.holds.clear();  // the holds differ by design; checked above
                o.holding = 0;
                o.hold_kind = 0;
                runs[hand_over].push_back(o);
            }
        }
        EXPECT_EQ(runs[1], runs[0]);
    }
}

// ---------------------------------------------------------------------------
// Two processes: a producer laps a small ring at full speed while a reader
// reads hand over hand, the frames of checked_frames.h: a frame handed out
// before it is complete, or covered while the reader holds it, fails its
// check.

constexpr int kProducerId = 3;
constexpr int kLapReaderId = 6;
constexpr uint32_t kFramesToRead = 20000;
constexpr uint32_t kBaseTick = 100000;
constexpr uint32_t kLiveRef = kBaseTick + 100000000;  // later than every frame: a live reader
constexpr double kStallSeconds = 10;  // only ends a run that stopped moving; nothing is asserted on time

// The frame's sequence number, or -1 when it is not whole.
int64_t FrameSeq(const void *data, uint32_t size) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    return shmtest::checked::Inspect(p, size, p, p + size).seq;
}

// Written once at the end, in one write below PIPE_BUF.
struct ProducerReport {
    uint32_t produced;
    uint32_t occupied;  // refusals by the frame the reader holds
    uint32_t bad_refusals;
    int32_t bad_error;
    uint32_t commit_failures;
    uint32_t stuck;  // one frame refused for kStallSeconds
};

struct ReaderReport {
    uint32_t received;
    uint32_t broken;          // a frame handed out that is not whole
    uint32_t changed;         // the held frame's bytes changed before it went back
    uint32_t out_of_order;    // not later than the frame before
    uint32_t hold_faults;     // a reference byte of the reader other than the one frame it holds
    uint32_t other_results;   // a failed query with a code a live reader does not expect
    int32_t last_other;
    uint32_t left_behind;     // reference bytes of the reader still raised after its release
    uint32_t stalled;         // nothing handed out for kStallSeconds
    int64_t last_seq;
    char first_fault[160];
};

// Laps the ring until the stop pipe says so (data or its end).  A refused
// reservation is tried again.
ProducerReport Produce(TShmSector *w, int stop_fd) {
    ProducerReport r{};
    bool stop = false;
    auto stopped = [stop_fd, &stop] {
        pollfd p{stop_fd, POLLIN, 0};
        stop = stop || poll(&p, 1, 0) != 0;
        return stop;
    };
    for (uint32_t seq = 0; !(seq % 32 == 0 && stopped()); ++seq) {
        const uint32_t len = shmtest::checked::LengthOf(seq);
        void *p = nullptr;
        double refused_since = -1;
        uint32_t refusals = 0;
        while (SharedMem_RequestWriteBuffer(w, &p, len) != 0) {
            if (w->iLastError != SHM_WERR_OCCUPIED) {
                ++r.bad_refusals;
                r.bad_error = w->iLastError;
                return r;
            }
            ++r.occupied;
            if (++refusals % 256 == 0) {
                if (stopped()) return r;
                const double now = Now();
                if (refused_since < 0) refused_since = now;
                if (now - refused_since > kStallSeconds) {
                    r.stuck = 1;
                    return r;
                }
            }
            sched_yield();
        }
        shmtest::checked::Fill(static_cast<uint8_t *>(p), seq, len);
        TWriteParam wp{p, 0, len, kBaseTick + seq};
        if (SharedMem_UpdateWrite(w, &wp) != 0) {
            ++r.commit_failures;
            return r;
        }
        ++r.produced;
    }
    return r;
}

uint32_t RaisedBytes(const TStreamHeader *h, int id) {
    uint32_t n = 0;
    for (const TShmEntry &e : h->atEntry) n += e.abyRefCount[id] != 0;
    return n;
}

// Reads hand over hand until kFramesToRead frames were handed out.  The
// held frame is checked again right before the query that gives it back,
// and after a query that took nothing (it is still held then).  Only this
// process's own calls change its reference bytes (the producer clears those
// of dead readers alone), so it may look at them without the lock.
ReaderReport ReadHandOverHand(TShmSector *s) {
    ReaderReport r{};
    r.last_seq = -1;
    const TStreamHeader *h = static_cast<const TStreamHeader *>(s->pHeader);
    const int id = s->iAttachID;
    auto fault = [&r](uint32_t *counter, const char *what, int64_t seq) {
        ++*counter;
        if (r.first_fault[0] == '\0')
            std::snprintf(r.first_fault, sizeof r.first_fault, "%s (frame %lld, after frame %lld)", what,
                          static_cast<long long>(seq), static_cast<long long>(r.last_seq));
    };
    TBufClient *c = nullptr;
    const void *held = nullptr;
    uint32_t held_size = 0;
    int held_entry = -1;
    double checked_at = Now();
    uint32_t received_at_check = 0;
    for (uint32_t round = 1; r.received < kFramesToRead; ++round) {
        if (round % 1024 == 0) {
            const double now = Now();
            if (r.received != received_at_check) {
                received_at_check = r.received;
                checked_at = now;
            } else if (now - checked_at > kStallSeconds) {
                r.stalled = 1;
                break;
            }
        }
        if (held != nullptr && FrameSeq(held, held_size) != r.last_seq)
            fault(&r.changed, "the held frame changed before the next query", r.last_seq);
        TQueryParam q{};
        q.dwFlags = SHM_QUERY_RING | SHM_QUERY_HAND_OVER;
        q.dwRefTimeTick = kLiveRef;
        void *data = nullptr;
        uint32_t size = 0;
        if (SharedMem_QueryReadBuffer(s, &c, &data, &size, &q) != 0) {
            // Nothing yet (an empty ring leaves the code as it was), nothing
            // new, or the chosen frame was covered before the take.
            const int res = q.iResult;
            if (res != SHM_QRES_OK && res != SHM_QRES_LATEST && res != SHM_QRES_UNAVAILABLE) {
                ++r.other_results;
                r.last_other = res;
            }
            if (held != nullptr) {
                if (c->bHolding && c->iIndex == held_entry) {
                    if (FrameSeq(held, held_size) != r.last_seq)
                        fault(&r.changed, "the held frame changed during a query that took nothing", r.last_seq);
                    if (h->atEntry[held_entry].abyRefCount[id] != 1 || RaisedBytes(h, id) != 1)
                        fault(&r.hold_faults, "the frame kept is not the one held", r.last_seq);
                } else {
                    held = nullptr;  // the position moved on: given back
                    if (RaisedBytes(h, id) != 0) fault(&r.hold_faults, "a moved position kept a hold", r.last_seq);
                }
            }
            sched_yield();
            continue;
        }
        const int64_t seq = FrameSeq(data, size);
        if (seq < 0) fault(&r.broken, "a frame handed out is not whole", -1);
        else if (seq <= r.last_seq) fault(&r.out_of_order, "not later than the frame before", seq);
        const int entry = c->iIndex;
        if (entry < 0 || entry >= SHM_STREAM_ENTRY_COUNT || h->atEntry[entry].abyRefCount[id] != 1 ||
            (held_entry >= 0 && held_entry != entry && h->atEntry[held_entry].abyRefCount[id] != 0))
            fault(&r.hold_faults, "the frame before was not given back in the take", seq);
        if (round % 256 == 0 && RaisedBytes(h, id) != 1) fault(&r.hold_faults, "more than one frame held", seq);
        ++r.received;
        if (seq > r.last_seq) r.last_seq = seq;
        held = seq >= 0 ? data : nullptr;
        held_size = size;
        held_entry = entry;
    }
    if (held != nullptr && FrameSeq(held, held_size) != r.last_seq)
        fault(&r.changed, "the held frame changed before its release", r.last_seq);
    SharedMem_FreeBufClient(&c);
    r.left_behind = RaisedBytes(h, id);
    return r;
}

class HandOverProcesses : public shmtest::IpcTest {
protected:
    void TearDown() override {
        shmtest::KillChild(&producer_);
        shmtest::KillChild(&reader_);
        shmtest::IpcTest::TearDown();
    }

    // Forks a child that keeps only the fds in `keep` of those in `all` and
    // exits with what body returns.
    template <typename F>
    static pid_t Spawn(std::initializer_list<int> all, std::initializer_list<int> keep, F body) {
        const pid_t pid = shmtest::ForkKeeping(all, keep);
        if (pid != 0) return pid;
        gShm_DebugLevel = 0;  // refusals are no news here
        _exit(body());
    }

    pid_t producer_ = -1, reader_ = -1;
};

TEST_F(HandOverProcesses, EveryFrameIsWholeTheHeldOneIsNeverCoveredAndNoHoldIsLeft) {
    TShmBlock *b = MakeBlock("256", {"256-handover"});  // 221056 bytes of data
    ASSERT_NE(b, nullptr);
    TShmSector *writer = OpenSector(b, 0, kProducerId);
    TShmSector *reader = OpenSector(b, 0, kLapReaderId);
    ASSERT_NE(writer, nullptr);
    ASSERT_NE(reader, nullptr);
    const TStreamHeader *h = shmtest::Stream(writer);

    Pipe stop, from_producer, from_reader;
    ASSERT_TRUE(stop.r >= 0 && from_producer.r >= 0 && from_reader.r >= 0);
    const std::initializer_list<int> all = {stop.r, stop.w, from_producer.r, from_producer.w, from_reader.r,
                                            from_reader.w};
    producer_ = Spawn(all, {stop.r, from_producer.w}, [&] {
        const ProducerReport r = Produce(writer, stop.r);
        return write(from_producer.w, &r, sizeof r) == static_cast<ssize_t>(sizeof r) ? 0 : 10;
    });
    ASSERT_GT(producer_, 0);
    reader_ = Spawn(all, {from_reader.w}, [&] {
        const ReaderReport r = ReadHandOverHand(reader);
        return write(from_reader.w, &r, sizeof r) == static_cast<ssize_t>(sizeof r) ? 0 : 10;
    });
    ASSERT_GT(reader_, 0);
    Pipe::Close(&stop.r);
    Pipe::Close(&from_producer.w);
    Pipe::Close(&from_reader.w);

    ReaderReport rr{};
    const bool reader_reported = ReadAll(from_reader.r, &rr, sizeof rr);
    EXPECT_EQ(shmtest::WaitChild(&reader_), 0);
    Pipe::Close(&stop.w);  // the producer's end of file: it stops
    ProducerReport pr{};
    const bool producer_reported = ReadAll(from_producer.r, &pr, sizeof pr);
    EXPECT_EQ(shmtest::WaitChild(&producer_), 0);
    ASSERT_TRUE(reader_reported) << "the reader died";
    ASSERT_TRUE(producer_reported) << "the producer died";
    std::printf("[ hand over ] %u frames made (%u refusals by the held frame), %u handed out\n", pr.produced,
                pr.occupied, rr.received);

    EXPECT_EQ(rr.stalled, 0u);
    EXPECT_EQ(rr.received, kFramesToRead);
    EXPECT_EQ(rr.broken, 0u) << rr.first_fault;
    EXPECT_EQ(rr.changed, 0u) << rr.first_fault;
    EXPECT_EQ(rr.out_of_order, 0u) << rr.first_fault;
    EXPECT_EQ(rr.hold_faults, 0u) << rr.first_fault;
    EXPECT_EQ(rr.other_results, 0u) << "last result " << rr.last_other;
    EXPECT_EQ(rr.left_behind, 0u);
    EXPECT_EQ(pr.bad_refusals, 0u) << "error " << pr.bad_error;
    EXPECT_EQ(pr.commit_failures, 0u);
    EXPECT_EQ(pr.stuck, 0u);
    EXPECT_GE(pr.produced, kFramesToRead);
    // Nobody holds anything now, in any slot.
    for (int i = 0; i < SHM_STREAM_ENTRY_COUNT; ++i)
        ASSERT_EQ(std::memcmp(h->atEntry[i].abyRefCount, g_abyNULLArray, SHM_REF_SLOTS), 0) << "entry " << i;
}

}  // namespace
