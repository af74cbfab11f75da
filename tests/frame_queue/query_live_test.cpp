// The frame query's choice of a frame: live readers, key-frame starts,
// timeshift starts, hold-back, calibration, jumps, crossover, the wanted
// delay, the oldest-frame and byte-budget starts, newer-only, and a fresh
// start that would hand out the same frame again.
#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "query_fixture.h"
#include "shmem.h"

namespace {

using querytest::Handed;
using querytest::QueryTest;
using querytest::Record;
using querytest::Tick;
using shmtest::format;

class FrameQuery : public QueryTest {};

TEST_F(FrameQuery, LiveReaderStartsAtTheLatestAndThenTakesEachNextFrame) {
    MakeRing();
    CommitRun(5, 1000);
    TQueryParam q = Record(SHM_QUERY_RING, Tick(4));
    shmtest::DebugLevel level(7);
    Handed r = Query(q);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, format("SharedMem_CallocBufClient %p\n", static_cast<void *>(client_)));
    EXPECT_EQ(r.data, Data(4));
    EXPECT_EQ(r.size, 1000u);
    EXPECT_TRUE(HasPattern(r.data, r.size, Tick(4)));
    EXPECT_EQ(q.iResult, SHM_QRES_OK);
    EXPECT_EQ(q.dwDelay, 0u);
    EXPECT_EQ(client_->iIndex, 4);
    EXPECT_EQ(client_->iLastIndex, 4);
    EXPECT_EQ(client_->dwTimeTick, Tick(4));
    EXPECT_EQ(client_->dwLastTick, Tick(4));
    EXPECT_EQ(client_->bHolding, 1);
    EXPECT_EQ(client_->iHoldKind, SHM_HOLD_RING);
    EXPECT_EQ(Ref(4), 1);
    ASSERT_EQ(Release(), 0);
    EXPECT_EQ(Ref(4), 0);

    // At the latest frame: result 8 and the position stays.
    r = Query(q);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(q.iResult, SHM_QRES_LATEST);
    EXPECT_EQ(r.out, "[shmem] : already latest frame!\n");
    EXPECT_EQ(client_->iIndex, 4);
    EXPECT_EQ(client_->bHolding, 0);

    // Each commit gives one more frame, in order; the delay is measured
    // from the reference tick.
    CommitRun(3, 1000, 0, 5);
    q.dwRefTimeTick = Tick(8);
    for (int n = 5; n <= 7; ++n) {
        SCOPED_TRACE(n);
        r = Query(q);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.data, Data(n));
        EXPECT_TRUE(HasPattern(r.data, r.size, Tick(n)));
        EXPECT_EQ(q.dwDelay, Tick(8) - Tick(n));
        ASSERT_EQ(Release(), 0);
    }
    r = Query(q);
    EXPECT_EQ(q.iResult, SHM_QRES_LATEST);
}

TEST_F(FrameQuery, LiveReaderAmidACommitTakesTheNewFrame) {
    // The writer commits without the lock and stores the latest index
    // before the boundary; a reader that looks in between sees frame 3 as
    // the latest while the boundary still says 2.  Its next frame is 3, not
    // entry 0 (the oldest frame, long read).
    MakeRing();
    CommitRun(3, 1000);
    TQueryParam q = Record(SHM_QUERY_RING, Tick(3));
    ASSERT_NE(Client(q, 2), nullptr);
    ASSERT_EQ(Commit(1000, 0, Tick(3)), 3);
    h_->iBoundaryIndex = 2;  // the commit's last store still to come
    Handed r = Query(q);
    h_->iBoundaryIndex = 3;
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.data, Data(3));
    EXPECT_EQ(client_->iIndex, 3);
}

TEST_F(FrameQuery, LiveKeyStartWaitsForAKeyFrameAtTheLatest) {
    MakeRing();
    CommitRun(3, 1000, SHM_FLAG_PFRAME);
    TQueryParam q = Record(SHM_QUERY_RING | SHM_QUERY_KEY_START, Tick(2));
    ASSERT_NE(Client(q), nullptr);
    shmtest::DebugLevel level(5);
    Handed r = Query(q);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(q.iResult, SHM_QRES_UNAVAILABLE);
    EXPECT_EQ(r.out, "[shmem] : first query index fail!\n");
    EXPECT_EQ(client_->iIndex, -1);
    EXPECT_EQ(Ref(2), 0);

    ASSERT_EQ(Commit(1000, 0, Tick(3)), 3);  // a key frame
    q.dwRefTimeTick = Tick(3);
    r = Query(q);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.data, Data(3));
    EXPECT_EQ(client_->iIndex, 3);
}

// A timeshift ring of 50 frames 40 ms apart, a key frame every tenth.
class Timeshift : public QueryTest {
protected:
    void SetUp() override {
        MakeRing("1M+main");
        for (int n = 0; n < 50; ++n) ASSERT_EQ(Commit(1000, n % 10 == 0 ? 0 : SHM_FLAG_PFRAME, Tick(n)), n);
    }
};

TEST_F(Timeshift, FreshStartAtNowMinusTheDelayOrTheKeyFrameAfterIt) {
    const uint32_t ref = Tick(49) + 20;  // now - 1000 lies 20 ms after frame 24
    struct Case {
        uint32_t flags;
        int entry;
    } cases[] = {{SHM_QUERY_RING, 24}, {SHM_QUERY_RING | SHM_QUERY_KEY_START, 30}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        TQueryParam q = Record(c.flags, ref, 1000);
        ASSERT_NE(Client(q), nullptr);
        Handed r = Query(q);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.data, Data(c.entry));
        EXPECT_EQ(q.iResult, SHM_QRES_OK);
        EXPECT_EQ(q.dwDelay, ref - Tick(c.entry));
        EXPECT_EQ(q.dwFlags, c.flags);
    }
}

TEST_F(Timeshift, CalibrationAfterMoreThan800MsTooLate) {
    // The reader is at frame 9; its next frame 10 is 2800 or 2801 ms old, the
    // wanted delay 2000 ms.
    struct Case {
        uint32_t late;
        int entry, result;
        const char *out;
    } cases[] = {
        {800, 10, SHM_QRES_OK, ""},
        {801, 30, SHM_QRES_CALIBRATED, "[shmem] : Time 13201 calibrate from [10->30] 10400 to 11200!\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.late);
        const uint32_t ref = Tick(10) + 2000 + c.late;
        TQueryParam q = Record(SHM_QUERY_RING | SHM_QUERY_CALIBRATE, ref, 2000);
        ASSERT_NE(Client(q, 9), nullptr);
        shmtest::DebugLevel level(6);
        Handed r = Query(q);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(q.iResult, c.result);
        EXPECT_EQ(r.data, Data(c.entry));
        EXPECT_EQ(q.dwDelay, ref - Tick(c.entry));
        EXPECT_EQ(client_->iIndex, c.entry);
    }
}

TEST_F(Timeshift, JumpToTheLastKeyFrameBeforeNowMinusTheDelay) {
    // The reader is at frame 9; frame 10 is 2800 ms or more old, 2000 ms are
    // wanted.  The walk forward from frame 10 stops on the last frame before
    // now - 2000 (frame 30 itself, or P-frame 36 for a lateness of 1041 ms)
    // and settles on the last key frame on its way, frame 30.
    struct Case {
        uint32_t late, flags;
        int entry, result;
        const char *out;
    } cases[] = {
        {800, 0, 10, SHM_QRES_OK, ""},
        {801, 0, 30, SHM_QRES_JUMPED, "[shmem] : Time 13201 Jump from [10->30] 10400 to 11200!\n"},
        {801, SHM_QUERY_KEY_START, 30, SHM_QRES_JUMPED, "[shmem] : Time 13201 Jump from [10->30] 10400 to 11200!\n"},
        {1041, 0, 30, SHM_QRES_JUMPED, "[shmem] : Time 13441 Jump from [10->30] 10400 to 11200!\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.late);
        const uint32_t ref = Tick(10) + 2000 + c.late;
        const uint32_t flags = SHM_QUERY_RING | SHM_QUERY_JUMP | c.flags;
        TQueryParam q = Record(flags, ref, 2000);
        ASSERT_NE(Client(q, 9), nullptr);
        shmtest::DebugLevel level(6);
        Handed r = Query(q);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(q.iResult, c.result);
        EXPECT_EQ(r.data, Data(c.entry));
        EXPECT_EQ(q.dwDelay, ref - Tick(c.entry));
        EXPECT_EQ(q.dwFlags, flags);  // the key start of the jump does not stay
    }
}

TEST_F(Timeshift, HoldBackUntilTheFrameIsOldEnough) {
    // The reader is at frame 20; frame 21 is 3000 ms old, 5000 are wanted.
    const uint32_t wanted = 5000;
    TQueryParam q = Record(SHM_QUERY_RING | SHM_QUERY_HOLD_BACK, Tick(21) + 3000, wanted);
    ASSERT_NE(Client(q, 20), nullptr);
    shmtest::DebugLevel level(7);
    for (const uint32_t ref : {Tick(21) + 3000, Tick(21) + wanted - 1, Tick(21) - 10}) {
        SCOPED_TRACE(ref);
        q.dwRefTimeTick = ref;
        q.dwDelay = wanted;
        Handed r = Query(q);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(q.iResult, SHM_QRES_WAIT);
        EXPECT_EQ(r.out, "[shmem] : no overtake, wait...\n");
        EXPECT_EQ(client_->iIndex, 20);
        EXPECT_EQ(client_->dwTimeTick, Tick(20));
        EXPECT_EQ(Ref(21), 0);
    }
    q.dwRefTimeTick = Tick(21) + wanted;
    Handed r = Query(q);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.data, Data(21));
    EXPECT_EQ(q.dwDelay, wanted);
}

// A wrapped ring for the overtake cases: the first lap puts 900000 bytes in
// entry 0 and 1000 bytes in entries 1..6; a second frame of 900000 bytes
// into entry 0 leaves the write position right before entry 1.  Ring order
// 1..6, 0 (O 1, L 0, B 6); entry k lies (k - 1) * 1000 bytes ahead of the
// writer, and the margin of this area (it ends at 1 MiB) is 3072 bytes.
class HoldBackOvertake : public QueryTest {
protected:
    void SetUp() override {
        MakeRing("1M+main");
        ASSERT_EQ(Commit(900000, 0, Tick(0)), 0);
        for (int n = 1; n <= 6; ++n) ASSERT_EQ(Commit(1000, SHM_FLAG_PFRAME, Tick(n)), n);
        ASSERT_EQ(Commit(900000, 0, Tick(7)), 0);
        ASSERT_EQ(h_->iOldestIndex, 1);
        ASSERT_EQ(h_->iBoundaryIndex, 6);
        ASSERT_EQ(h_->dwWriteOffset, h_->atEntry[1].dwOffset);
    }
};

TEST_F(HoldBackOvertake, AFrameTheWriterReachesNextIsHandedOutAtOnce) {
    struct Case {
        const char *what;
        int at;  // -1: a fresh start at the oldest frame
        bool waits;
    } cases[] = {
        {"the oldest frame itself", -1, false},
        {"next is O + 1", 1, false},
        {"next is O + 2", 2, false},
        {"next is O + 3, 3000 bytes ahead of the writer", 3, false},
        {"next is O + 4, 4000 bytes ahead", 4, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Every frame of the ring is younger than the 5000 ms wanted.
        const uint32_t oldest = c.at < 0 ? SHM_QUERY_FROM_OLDEST : 0;
        TQueryParam q = Record(SHM_QUERY_RING | SHM_QUERY_HOLD_BACK | oldest, Tick(7) + 100, 5000);
        ASSERT_NE(Client(q, c.at), nullptr);
        Handed r = Query(q);
        if (c.waits) {
            EXPECT_EQ(r.rc, -1);
            EXPECT_EQ(q.iResult, SHM_QRES_WAIT);
            EXPECT_EQ(client_->iIndex, c.at);
        } else {
            const int next = c.at < 0 ? 1 : c.at + 1;
            ASSERT_EQ(r.rc, 0);
            EXPECT_EQ(r.data, Data(next));
            EXPECT_EQ(q.dwDelay, Tick(7) + 100 - Tick(next));
        }
    }
}

TEST_F(FrameQuery, CrossoverReportedWithAReferenceTickOfTheCallersChoice) {
    MakeRing();
    CommitRun(5, 1000);
    struct Case {
        uint32_t flags, ref;
        int result;
        const char *out;
    } cases[] = {
        {SHM_QUERY_RING | SHM_QUERY_REFERENCE, Tick(3) - 30, SHM_QRES_CROSSOVER,
         "[shmem] : request one 10120 crossover reference timetick 10090\n"},
        {SHM_QUERY_RING | SHM_QUERY_REFERENCE, Tick(3), SHM_QRES_OK, ""},
        {SHM_QUERY_RING, Tick(3) - 30, SHM_QRES_OK, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ref);
        SCOPED_TRACE(c.flags);
        TQueryParam q = Record(c.flags, c.ref);
        ASSERT_NE(Client(q, 2), nullptr);
        shmtest::DebugLevel level(7);
        Handed r = Query(q);
        ASSERT_EQ(r.rc, 0);  // handed out all the same
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(q.iResult, c.result);
        EXPECT_EQ(r.data, Data(3));
        EXPECT_EQ(q.dwDelay, c.ref == Tick(3) ? 0u : 30u);
    }
}

TEST_F(FrameQuery, WantedDelayZeroedOnAPlainSectorUnlessByReference) {
    struct Case {
        const char *spec;
        uint32_t flags;
        int entry;
    } cases[] = {
        {"1M-main", SHM_QUERY_RING, 49},                        // zeroed: the latest frame
        {"1M-main", SHM_QUERY_RING | SHM_QUERY_REFERENCE, 24},  // kept
        {"1M+main", SHM_QUERY_RING, 24},                        // a timeshift sector keeps it
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.spec);
        SCOPED_TRACE(c.flags);
        MakeRing(c.spec);
        CommitRun(50, 1000);
        TQueryParam q = Record(c.flags, Tick(49), 1000);
        Handed r = Query(q);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.data, Data(c.entry));
        EXPECT_EQ(q.dwDelay, Tick(49) - Tick(c.entry));  // the delay of the frame handed out
    }
}

TEST_F(FrameQuery, FromOldestStartsAtTheOldestFrameOfAWrappedRing) {
    MakeRing();
    CommitRun(11, 100000);  // the eleventh frame goes to entry 0: O 1, L 0, B 9
    ASSERT_EQ(h_->iOldestIndex, 1);
    TQueryParam q = Record(SHM_QUERY_RING | SHM_QUERY_FROM_OLDEST, Tick(10));
    for (const int entry : {1, 2}) {
        Handed r = Query(q);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.data, Data(entry));
        EXPECT_TRUE(HasPattern(r.data, r.size, Tick(entry)));
        ASSERT_EQ(Release(), 0);
    }
}

TEST_F(FrameQuery, ByteBudgetStartsAtTheEarliestKeyFrameThatFits) {
    // 30 frames of 1000 bytes, key frames 0, 5, ..., 25; the target lies
    // before every frame, so only the budget stops the walk back from 29.
    MakeRing();
    for (int n = 0; n < 30; ++n) ASSERT_EQ(Commit(1000, n % 5 == 0 ? 0 : SHM_FLAG_PFRAME, 200000 + 40 * n), n);
    const uint32_t ref = 200000 + 40 * 29;
    struct Case {
        uint32_t budget;
        int entry;
    } cases[] = {{0, 25}, {7500, 25}, {10000, 20}, {14999, 20}, {15000, 15}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.budget);
        TQueryParam q = Record(SHM_QUERY_RING | SHM_QUERY_BYTE_BUDGET | SHM_QUERY_REFERENCE, ref, 100000);
        q.dwMaxBytes = c.budget;
        ASSERT_NE(Client(q), nullptr);
        Handed r = Query(q);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.data, Data(c.entry));
        EXPECT_EQ(q.dwDelay, ref - h_->atEntry[c.entry].dwTimeTick);
    }
}

TEST_F(FrameQuery, NewerOnlySkipsAStartFrameOlderThanTheClientsTick) {
    MakeRing();
    CommitRun(5, 1000);  // latest: entry 4 at 10160
    TQueryParam q = Record(SHM_QUERY_RING | SHM_QUERY_NEWER_ONLY, 10500);
    Handed r = Query(q);  // a new client buffer starts with the reference tick
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(q.iResult, SHM_QRES_OLDER);
    ASSERT_NE(client_, nullptr);
    EXPECT_EQ(client_->iIndex, 4);  // skipped: the next call goes on after it
    EXPECT_EQ(client_->dwTimeTick, Tick(4));
    EXPECT_EQ(client_->iLastIndex, -1);
    EXPECT_EQ(client_->bHolding, 0);
    EXPECT_EQ(Ref(4), 0);

    r = Query(q);
    EXPECT_EQ(q.iResult, SHM_QRES_LATEST);
    ASSERT_EQ(Commit(1000, 0, 10540), 5);
    r = Query(q);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.data, Data(5));

    // A start frame as new as the client's tick is taken.
    TQueryParam same = Record(SHM_QUERY_RING | SHM_QUERY_NEWER_ONLY, 10540);
    ASSERT_NE(Client(same), nullptr);
    r = Query(same);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.data, Data(5));
}

TEST_F(FrameQuery, AdaptiveResumeHandsOutTheFrameAfterTheLastOneTaken) {
    // Key frames only outside the adaptive window: the reader took key
    // frame 0 and skipped P-frames 1 and 2.  Then a window opens that covers
    // the frames; with a key-frame start the reader goes back to frame 1.
    shmtest::TempFile marker(std::string(4, '\0'), "");
    MakeRing("1M-main:" + marker.path());
    ASSERT_EQ(Commit(1000, 0, Tick(0)), 0);
    CommitRun(9, 1000, SHM_FLAG_PFRAME, 1);
    TQueryParam q = Record(SHM_QUERY_RING | SHM_QUERY_ADAPTIVE_KEY_ONLY | SHM_QUERY_KEY_START, Tick(9));
    ASSERT_NE(Client(q, 0), nullptr);
    for (const int skipped : {1, 2}) {
        Handed r = Query(q);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(q.iResult, SHM_QRES_NOT_KEY);
        EXPECT_EQ(client_->iIndex, skipped);
    }
    ASSERT_NE(reader_->pAdaptive, nullptr);
    *reader_->pAdaptive = Tick(0);  // as the program that opens a window does
    Handed r = Query(q);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.data, Data(1));
    EXPECT_EQ(client_->iIndex, 1);
    EXPECT_EQ(client_->dwLastTick, Tick(1));
    EXPECT_EQ(client_->bAdaptive, 1);
    EXPECT_EQ(q.dwDelay, Tick(9) - Tick(1));  // the resumed frame's delay, not that of frame 3
}

TEST_F(FrameQuery, AFreshStartOnTheFrameTheClientHadIsRefusedOnce) {
    MakeRing();
    CommitRun(10, 100000);
    TQueryParam q = Record(SHM_QUERY_RING, Tick(9));
    Handed r = Query(q);
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(client_->iIndex, 9);
    ASSERT_EQ(Release(), 0);

    // Asked to start afresh, the search lands on the frame the client had.
    q.dwFlags = SHM_QUERY_RING | SHM_QUERY_FRESH;
    shmtest::DebugLevel level(7);
    for (int attempt = 0; attempt < 2; ++attempt) {
        r = Query(q);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(q.iResult, SHM_QRES_REQUESTED);
        EXPECT_EQ(r.out, "[shmem] : frame has already been requested!\n");
        EXPECT_EQ(client_->iIndex, 9);  // the position comes back
        EXPECT_EQ(client_->dwTimeTick, Tick(9));
        EXPECT_EQ(Ref(9), 0);
    }
    // The position kept, the next plain call does not hand the frame out again.
    q.dwFlags = SHM_QUERY_RING;
    r = Query(q);
    EXPECT_EQ(q.iResult, SHM_QRES_LATEST);

    // A new frame in the same entry is another frame: handed out.
    CommitRun(10, 100000, 0, 10);
    ASSERT_EQ(h_->iLatestIndex, 9);
    q.dwFlags = SHM_QUERY_RING | SHM_QUERY_FRESH;
    q.dwRefTimeTick = Tick(19);
    r = Query(q);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.data, Data(9));
    EXPECT_TRUE(HasPattern(r.data, r.size, Tick(19)));
}

}  // namespace
