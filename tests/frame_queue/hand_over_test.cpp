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
#include <string>
#include <vector>

#include "capture.h"
#include "frames.h"
#include "query_fixture.h"
#include "shmem.h"

namespace {

using querytest::Handed;
using querytest::kReaderId;
using querytest::QueryTest;
using querytest::Record;
using querytest::Tick;

constexpr uint32_t kRing = SHM_QUERY_RING;
constexpr uint32_t kHandOver = SHM_QUERY_HAND_OVER;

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

    Outcome Ask(uint32_t flags, uint32_t ref, uint32_t delay = 0, Handed *handed = nullptr) {
        TQueryParam q = Record(flags, ref, delay);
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
// start that finds nothing, a sector reset under the held frame) gives the
// held frame back at once, as the query without the flag does before it
// starts: the same result, position and holds either way.
TEST_F(HandOver, AMovedPositionGivesTheHeldFrameBackAtOnce) {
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
    constexpr uint32_t kCopy = SHM_QUERY_CACHE;
    constexpr int kBound = 0;  // attach IDs 0 and 1 are bound to "streaming"
    struct Op {
        char what;  // 'c' commit a frame, 'q' query, 'r' release
        uint32_t flags;
    };
    struct Case {
        const char *what;
        std::vector<Op> ops;
        std::vector<int> results;  // of the queries, in order; 99: no result code (an empty ring)
    } cases[] = {
        {"a copy held",
         {{'c', 0}, {'q', kCopy}, {'c', 0}, {'q', kCopy}, {'q', kCopy}, {'c', 0}, {'q', kCopy | kRing}, {'c', 0},
          {'q', kCopy}},
         {SHM_QRES_OK, SHM_QRES_OK, SHM_QRES_LATEST, SHM_QRES_OK, SHM_QRES_OK}},
        {"nothing held",
         {{'q', kRing}, {'c', 0}, {'q', kRing}, {'r', 0}, {'q', kRing}, {'r', 0}, {'c', 0}, {'q', kCopy}, {'r', 0},
          {'q', kCopy}},
         {99, SHM_QRES_OK, SHM_QRES_LATEST, SHM_QRES_OK, SHM_QRES_LATEST}},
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
                    Outcome o = Ask(op.flags | (hand_over ? kHandOver : 0), Tick(frames));
                    ASSERT_LT(queries, c.results.size());
                    if (c.results[queries] == 99) o.result = 99;  // left as the record had it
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
        uint32_t ref_after;  // the reference tick: the latest frame's tick plus this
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
          {0, 0, SHM_QUERY_REFERENCE, 0, SHM_QRES_LATEST, -1}}},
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
                for (int n = 0; n < s.commits; ++n, ++frames) ASSERT_NE(Commit(c.size, s.frame_flags, Tick(frames)), -1);
                const uint32_t flags = c.flags | s.extra | (hand_over ? kHandOver : 0);
                Handed r;
                Outcome o = Ask(flags, Tick(frames - 1) + s.ref_after, c.delay, &r);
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

}  // namespace
