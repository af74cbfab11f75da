// The frame query's call contract: handles and client buffers it refuses,
// a query made while the client still holds, a frame that is being
// overwritten at the take, the empty queue, the call without a record or
// without a client buffer, and readers that hold no references.
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "capture.h"
#include "query_fixture.h"
#include "shmem.h"

namespace {

using querytest::Handed;
using querytest::kReaderId;
using querytest::QueryTest;
using querytest::Record;
using querytest::Tick;
using shmtest::format;

class QueryCall : public QueryTest {};

TEST_F(QueryCall, ClientOfAnotherHandleIsRefusedBeforeAnythingIsTouched) {
    MakeRing();
    CommitRun(5, 1000);
    TShmSector *other = OpenSector(block_, 0, kReaderId + 1);
    ASSERT_NE(other, nullptr);
    TQueryParam q = Record(SHM_QUERY_RING, Tick(4));
    ASSERT_NE(Client(q, 2), nullptr);
    ASSERT_EQ(Query(q).rc, 0);  // holds frame 3
    ASSERT_EQ(Ref(3), 1);

    shmtest::SyslogCapture syslog;
    Handed r = Query(q, other);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(q.iResult, SHM_QRES_MISUSE);
    const std::string text =
        format("miss use bufclient! Source %p != This %p\n", static_cast<void *>(reader_), static_cast<void *>(other));
    EXPECT_EQ(r.out, "[shmem] : " + text);
    EXPECT_EQ(syslog.at(LOG_ERR), std::vector<std::string>{text});
    EXPECT_EQ(client_->bHolding, 1);  // still holding frame 3, position unchanged
    EXPECT_EQ(client_->iIndex, 3);
    EXPECT_EQ(Ref(3), 1);
    EXPECT_EQ(Ref(3, kReaderId + 1), 0);
}

TEST_F(QueryCall, QueryTwiceBeforeReleaseGivesTheFirstFrameBack) {
    MakeRing();
    CommitRun(5, 1000);
    TQueryParam q = Record(SHM_QUERY_RING, Tick(4));
    ASSERT_NE(Client(q, 2), nullptr);
    ASSERT_EQ(Query(q).rc, 0);
    ASSERT_EQ(Ref(3), 1);

    shmtest::SyslogCapture syslog;
    Handed r = Query(q);
    ASSERT_EQ(r.rc, 0);
    const std::string text = format("query twice before release.3 0, 0 4 %u\n", h_->dwWriteOffset);
    EXPECT_EQ(r.out, "[shmem] : " + text);
    EXPECT_EQ(syslog.at(LOG_ERR), std::vector<std::string>{text});
    EXPECT_EQ(Ref(3), 0);
    EXPECT_EQ(Ref(4), 1);
    EXPECT_EQ(r.data, Data(4));
    EXPECT_EQ(client_->bHolding, 1);
}

TEST_F(QueryCall, FrameFlaggedWritingAtTheTakeIsNotHandedOut) {
    // Ten frames of 100000 bytes and an eleventh in entry 0: O 1, L 0, B 9.
    // The writer then reserves 200000 bytes without committing them, which
    // flags entries 1 and 2.  The reader is at entry 1.
    MakeRing();
    CommitRun(11, 100000);
    TQueryParam q = Record(SHM_QUERY_RING, Tick(10));
    ASSERT_NE(Client(q, 1), nullptr);
    void *p = nullptr;
    ASSERT_EQ(SharedMem_RequestWriteBuffer(writer_, &p, 200000), 0);
    ASSERT_TRUE(h_->atEntry[2].dwFlags & SHM_FLAG_WRITING);

    shmtest::DebugLevel level(6);
    Handed r = Query(q);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(q.iResult, SHM_QRES_UNAVAILABLE);
    EXPECT_EQ(r.out, "[shmem] : queried frame is overwritten! 2 1 0 9\n");
    EXPECT_EQ(client_->iIndex, 1);  // position unchanged
    EXPECT_EQ(client_->dwTimeTick, Tick(1));
    EXPECT_EQ(client_->bHolding, 0);
    EXPECT_TRUE(Unheld(2));
}

TEST_F(QueryCall, EmptyQueue) {
    MakeRing();
    const uint32_t ref = 5000;
    struct Case {
        const char *what;
        uint32_t flags;
        bool existing_client;
        int result;            // 99: untouched
        const char *out;       // after the calloc line, when a client is made
    } cases[] = {
        {"plain", SHM_QUERY_RING, false, 99, "[shmem] : empty queue!\n"},
        {"plain, existing client", SHM_QUERY_RING, true, 99, "[shmem] : empty queue!\n"},
        {"newer-only makes the client", SHM_QUERY_NEWER_ONLY, false, 99, "[shmem] : empty queue!\n"},
        {"newer-only, existing client", SHM_QUERY_NEWER_ONLY, true, SHM_QRES_UNAVAILABLE,
         "[shmem] : first query index fail!\n"},
        {"newer-only from the oldest, existing client", SHM_QUERY_NEWER_ONLY | SHM_QUERY_FROM_OLDEST, true,
         SHM_QRES_UNAVAILABLE, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TQueryParam q = Record(c.flags, ref);
        FreeClient();
        if (c.existing_client) {
            ASSERT_NE(Client(q), nullptr);
        }
        q.iResult = 99;
        shmtest::DebugLevel level(6);
        Handed r = Query(q);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(q.iResult, c.result);
        const bool made = !c.existing_client && (c.flags & SHM_QUERY_NEWER_ONLY);
        ASSERT_EQ(client_ != nullptr, made || c.existing_client);
        if (made) {
            EXPECT_EQ(r.out, c.out);  // the record's address only at the debug grade
            EXPECT_EQ(client_->dwTimeTick, ref);
        } else {
            EXPECT_EQ(r.out, c.out);
        }
    }
    // Without a record, and without a handle.
    shmtest::OutputCapture out;
    void *data = nullptr;
    EXPECT_EQ(SharedMem_QueryReadBuffer(reader_, &client_, &data, nullptr, nullptr), -1);
    EXPECT_EQ(out.err(), "[shmem] : empty queue!\n");
    TQueryParam q = Record(SHM_QUERY_RING, ref);
    q.iResult = 99;
    EXPECT_EQ(SharedMem_QueryReadBuffer(nullptr, &client_, nullptr, nullptr, &q), -1);
    EXPECT_EQ(q.iResult, 99);
}

TEST_F(QueryCall, WithoutARecordALiveQueryFromTheRing) {
    // Attach ID 0 has the add-on cache bound, and the frames fit its
    // buffers: the default record still hands them out from the ring.
    MakeRing("1M-main", true, 0);
    for (int n = 0; n < 3; ++n) ASSERT_EQ(Commit(100, 0, 0), n);  // stamped with the clock
    void *data = nullptr;
    uint32_t size = 0;
    {
        shmtest::OutputCapture quiet;
        ASSERT_EQ(SharedMem_QueryReadBuffer(reader_, &client_, &data, &size, nullptr), 0);
    }
    EXPECT_EQ(data, Data(2));
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(client_->iHoldKind, SHM_HOLD_RING);
    EXPECT_EQ(Ref(2, 0), 1);
    ASSERT_EQ(Release(), 0);
    EXPECT_EQ(Ref(2, 0), 0);

}

// A hold that nobody could give back is never taken: a query without a
// client buffer, or one that would hand the frame to nobody, is refused
// before the take, and the frame stays unread.
TEST_F(QueryCall, QueriesThatCouldNotGiveTheHoldBackAreRefused) {
    MakeRing("1M-main", false, 3);
    ASSERT_EQ(Commit(100, SHM_FLAG_UNREAD, Tick(0)), 0);
    void *data = nullptr;
    uint32_t size = 0;
    struct Case {
        const char *name;
        bool client, data, size;
    } cases[] = {{"no client buffer", false, true, true}, {"neither data nor size", true, false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TQueryParam q = Record(SHM_QUERY_RING, Tick(0));
        EXPECT_EQ(SharedMem_QueryReadBuffer(reader_, c.client ? &client_ : nullptr, c.data ? &data : nullptr,
                                            c.size ? &size : nullptr, &q),
                  -1);
        EXPECT_EQ(q.iResult, SHM_QRES_MISUSE);
        EXPECT_TRUE(Unheld(0));
        EXPECT_NE(h_->atEntry[0].dwFlags & SHM_FLAG_UNREAD, 0u);
    }
    TQueryParam q = Record(SHM_QUERY_RING, Tick(0));
    EXPECT_EQ(SharedMem_QueryReadBuffer(reader_, &client_, nullptr, &size, &q), 0) << "the size alone is enough";
    EXPECT_EQ(size, 100u);
    ASSERT_EQ(Release(), 0);
    EXPECT_TRUE(Unheld(0));
}

TEST_F(QueryCall, ReaderWithoutReferenceSlotStillClearsUnread) {
    MakeRing("1M-main", false, 16);
    ASSERT_EQ(Commit(1000, SHM_FLAG_UNREAD, Tick(0)), 0);
    TQueryParam q = Record(SHM_QUERY_RING, Tick(0));
    Handed r = Query(q);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.data, Data(0));
    EXPECT_TRUE(Unheld(0));
    EXPECT_EQ(h_->atEntry[0].dwFlags & SHM_FLAG_UNREAD, 0u);
    EXPECT_EQ(client_->bHolding, 1);
    ASSERT_EQ(Release(), 0);
    EXPECT_TRUE(Unheld(0));
    EXPECT_EQ(client_->bHolding, 0);
}

TEST_F(QueryCall, TheCoreRefusesAHandleThatIsNoFrameQueue) {
    MakeRing("1M-main", true, 0);
    ASSERT_EQ(Commit(1000, 0, Tick(0)), 0);
    TShmSector *cache = OpenSector(block_, 1, kReaderId);
    ASSERT_NE(cache, nullptr);
    TQueryParam q = Record(SHM_QUERY_RING, Tick(0));
    TBufClient c{};
    c.iIndex = c.iLastIndex = -1;
    c.pSector = cache;
    uint32_t delay = 0;
    EXPECT_EQ(SharedMem_QueryFrame(cache, &c, &q, &delay), -1);
    TBufClient *pc = &c;
    EXPECT_EQ(SharedMem_QueryReadBuffer(cache, &pc, nullptr, nullptr, &q), -1);
    EXPECT_EQ(c.iIndex, -1);
    EXPECT_EQ(q.iResult, SHM_QRES_OK);
}

}  // namespace
