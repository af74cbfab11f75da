// A lossless producer (every frame SHM_FLAG_UNREAD) and a slower live
// reader in one process: where the reader goes on when its frame is gone,
// and that nothing stalls.  And the take step on a chosen entry: it refuses
// an entry that no longer holds the frame the choice saw.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>

#include "capture.h"
#include "query_fixture.h"
#include "query_take.h"
#include "shmem.h"

namespace {

using querytest::Handed;
using querytest::kReaderId;
using querytest::QueryTest;
using querytest::Record;
using querytest::Tick;
using shmtest::format;

constexpr uint32_t kRefTick = 50000 + 10000000;  // later than every frame: a live reader

// Frames carry their sequence number in their first word; frame s has the
// tick 50000 + 40 * (s / share), so that `share` frames in a row may have
// one tick, as a producer catching up within one clock tick makes them.
class Lossless : public QueryTest {
public:  // the scenario scripts below drive the fixture
    void SetUp() override { MakeRing(); }

    uint32_t TickOf(uint32_t seq) const { return 50000 + 40 * (seq / share_); }

    // Commits frame `seq`; its entry, or -1 with the writer's iLastError.
    int Put(uint32_t seq, uint32_t size) {
        void *p = nullptr;
        shmtest::OutputCapture quiet;
        if (SharedMem_RequestWriteBuffer(writer_, &p, size) != 0) return -1;
        std::memset(p, static_cast<int>(seq), size);
        std::memcpy(p, &seq, sizeof seq);
        TWriteParam w{p, unread_ ? SHM_FLAG_UNREAD : 0u, size, TickOf(seq)};
        return SharedMem_UpdateWrite(writer_, &w) == 0 ? h_->iLatestIndex : -1;
    }
    void PutRun(uint32_t first, uint32_t last, uint32_t size) {
        for (uint32_t s = first; s <= last; ++s) ASSERT_NE(Put(s, size), -1) << s;
    }

    // One live query; on success the frame's sequence number, then released.
    int Get(uint32_t *seq, int *entry = nullptr) {
        TQueryParam q = Record(SHM_QUERY_RING, kRefTick);
        Handed r = Query(q);
        result_ = q.iResult;
        if (r.rc != 0) return r.rc;
        std::memcpy(seq, r.data, sizeof *seq);
        if (entry != nullptr) *entry = client_->iIndex;
        EXPECT_EQ(Release(), 0);
        return 0;
    }
    uint32_t GetSeq() {
        uint32_t seq = 0xFFFFFFFFu;
        EXPECT_EQ(Get(&seq), 0) << "result " << result_;
        return seq;
    }

    // Producer and reader take turns: the producer commits what it can, the
    // reader takes one frame.  The reader must get every frame up to `last`
    // in order, and is never told "latest" while the producer is refused.
    void Drain(uint32_t next_get, uint32_t next_put, uint32_t last, uint32_t size) {
        for (int round = 0; next_get <= last; ++round) {
            ASSERT_LT(round, 1000) << "no progress";
            bool refused = false;
            while (next_put <= last + 30) {
                if (Put(next_put, size) < 0) {
                    ASSERT_EQ(writer_->iLastError, SHM_WERR_UNREAD) << next_put;
                    refused = true;
                    break;
                }
                ++next_put;
            }
            uint32_t seq = 0;
            if (Get(&seq) == 0) {
                ASSERT_EQ(seq, next_get);
                ++next_get;
            } else {
                ASSERT_EQ(result_, SHM_QRES_LATEST);
                ASSERT_FALSE(refused) << "stalled: the reader is at the latest frame and the producer is refused";
            }
        }
    }

    bool unread_ = true;
    uint32_t share_ = 1;
    int result_ = 0;
};

// Every scenario starts the reader at frame 0 and leaves it, after a release,
// at frame k whose entry no longer counts, with frames k + 1 ... unread.
struct Scenario {
    const char *what;
    void (*run)(Lossless *t);  // the script, ending with the producer refused when unread
    uint32_t successor;        // what a lossless reader gets next
    uint32_t latest;           // where a fresh start lands
    uint32_t next_put;
    // The L that the reader's first query sees, or -1 for the L the script
    // left: the query then runs halfway through the commit of the latest
    // frame, which moves O and fills the entry before it moves L.
    int latest_seen = -1;
};

// The producer overwrites entry k = 0 itself with a frame that ends where
// entry 1 begins (the equal sizes keep indices and bytes in step).
void EntryOverwritten(Lossless *t) {
    ASSERT_NE(t->Put(0, 100000), -1);
    ASSERT_EQ(t->GetSeq(), 0u);
    t->PutRun(1, 10, 100000);  // 10 rewinds into entry 0
}

// Frames 0..9 of 100000 bytes; the reader has taken 0..3.  The new lap puts
// frame 10 into entry 0 and frame 11, of 300000 bytes, into entry 1, over
// the bytes of entries 1..3: entry 3 keeps its tick and drops into the gap.
void BytesCoveredFromALowerIndex(Lossless *t) {
    ASSERT_NE(t->Put(0, 100000), -1);
    ASSERT_EQ(t->GetSeq(), 0u);
    t->PutRun(1, 9, 100000);
    for (uint32_t s = 1; s <= 3; ++s) ASSERT_EQ(t->GetSeq(), s);
    t->PutRun(10, 10, 100000);
    t->PutRun(11, 11, 300000);
}

// A lap of five frames of 200000 bytes, all read; the producer rewinds right
// after frame 4 (entry 4, the boundary), and the next lap of 100000-byte
// frames passes index 4 again: entry 5 holds frame 10, the successor of
// frame 4 is frame 5 in entry 0.
void RewindPassesTheReadersIndex(Lossless *t) {
    ASSERT_NE(t->Put(0, 200000), -1);
    ASSERT_EQ(t->GetSeq(), 0u);
    t->PutRun(1, 4, 200000);
    for (uint32_t s = 1; s <= 4; ++s) ASSERT_EQ(t->GetSeq(), s);
    t->PutRun(5, 14, 100000);
}

void PrintTo(const Scenario &s, std::ostream *os) { *os << s.what; }

const Scenario kScenarios[] = {
    {"entry overwritten", EntryOverwritten, 1, 10, 11},
    {"bytes covered from a lower index", BytesCoveredFromALowerIndex, 4, 11, 12},
    {"rewind passes the reader's index", RewindPassesTheReadersIndex, 5, 14, 15},
    // Frame 10 rewinds into entry 0 and the reader looks before L follows:
    // O 1, L and B still 9, entry 0 already holds frame 10, unread.
    {"entry overwritten, seen before the commit moves L", EntryOverwritten, 1, 10, 11, 9},
};

// Each scenario, with frames of their own tick, three frames a tick, and a
// whole run within one tick (where only the ring order tells the frames apart).
class LosslessScenario : public Lossless,
                         public ::testing::WithParamInterface<std::tuple<Scenario, uint32_t>> {};

TEST_P(LosslessScenario, ReaderGoesOnAtTheFrameAfterItsOwnAndNothingStalls) {
    const Scenario &s = std::get<0>(GetParam());
    share_ = std::get<1>(GetParam());
    s.run(this);
    if (HasFatalFailure()) return;
    ASSERT_EQ(Put(s.next_put, 100000), -1);
    ASSERT_EQ(writer_->iLastError, SHM_WERR_UNREAD);  // refused by the reader's next frame

    const int latest = h_->iLatestIndex;
    if (s.latest_seen >= 0) h_->iLatestIndex = s.latest_seen;
    uint32_t seq = 0;
    ASSERT_EQ(Get(&seq), 0) << "result " << result_;
    h_->iLatestIndex = latest;  // the commit completes
    EXPECT_EQ(seq, s.successor);
    // Then every following frame in order, over three more laps, and the
    // producer is refused only for a while.
    Drain(s.successor + 1, s.next_put, s.next_put + 30, 100000);
}

INSTANTIATE_TEST_SUITE_P(Cases, LosslessScenario,
                         ::testing::Combine(::testing::ValuesIn(kScenarios), ::testing::Values(1u, 3u, 12u)),
                         [](const ::testing::TestParamInfo<LosslessScenario::ParamType> &info) {
                             std::string name = std::get<0>(info.param).what;
                             for (char &ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name + "_share" + std::to_string(std::get<1>(info.param));
                         });

TEST_F(Lossless, ReaderOfFramesWithoutTheUnreadFlagStartsAgainAtTheLatest) {
    for (const Scenario &s : kScenarios) {
        if (s.latest_seen >= 0) continue;  // the same script as a case before it
        SCOPED_TRACE(s.what);
        MakeRing();
        unread_ = false;
        s.run(this);
        if (HasFatalFailure()) return;
        uint32_t seq = 0;
        int entry = -1;
        ASSERT_EQ(Get(&seq, &entry), 0) << "result " << result_;
        EXPECT_EQ(seq, s.latest);
        EXPECT_EQ(entry, h_->iLatestIndex);
    }
}

TEST_F(Lossless, ManyLapsOfVaryingSizesAndPace) {
    // Sizes from 1 KiB to 300 KiB, the reader sometimes one lap behind and
    // sometimes caught up: every case of a lost position comes by.
    uint32_t rng = 12345;
    auto next = [&rng] { return rng = rng * 1103515245u + 12345u; };
    uint32_t next_put = 0, next_get = 0;
    ASSERT_NE(Put(next_put++, 1024), -1);  // a live reader starts at the latest frame:
    ASSERT_EQ(GetSeq(), next_get++);       // it is there before the producer goes on
    for (int round = 0; next_get < 3000; ++round) {
        ASSERT_LT(round, 20000) << "no progress";
        const int burst = static_cast<int>(next() >> 28) + 1;
        for (int i = 0; i < burst; ++i) {
            const uint32_t size = 1024 + (next() >> 8) % (300 * 1024);
            if (Put(next_put, size) < 0) {
                ASSERT_EQ(writer_->iLastError, SHM_WERR_UNREAD);
                break;
            }
            ++next_put;
        }
        const int reads = static_cast<int>(next() >> 29) + 1;
        for (int i = 0; i < reads; ++i) {
            uint32_t seq = 0;
            if (Get(&seq) == 0) {
                ASSERT_EQ(seq, next_get);
                ++next_get;
            } else {
                ASSERT_EQ(result_, SHM_QRES_LATEST);
                ASSERT_NE(Put(next_put, 1024), -1) << "stalled: the reader has read all and the producer is refused";
                ++next_put;
                break;
            }
        }
    }
}

// The take on a chosen entry with the tick the choice saw.  The ring holds
// ten frames of 100000 bytes and an eleventh in entry 0 (O 1, L 0, B 9);
// entries 3..9 are unread.
class Take : public QueryTest {
public:  // the cases' changes drive the fixture
    using QueryTest::Commit;
    using QueryTest::h_;
    using QueryTest::writer_;

    void Ring() {
        MakeRing();
        for (int n = 0; n < 10; ++n) ASSERT_EQ(Commit(100000, n >= 3 ? SHM_FLAG_UNREAD : 0u, Tick(n)), n);
        ASSERT_EQ(Commit(100000, 0, Tick(10)), 0);
        TQueryParam q = Record(SHM_QUERY_RING, Tick(10));
        client_ = Client(q, 7);  // somewhere else in the ring
    }
};

TEST_F(Take, AnEntryThatNoLongerHoldsTheChosenFrameIsRefused) {
    struct Case {
        const char *what;
        int x;
        void (*change)(Take *t);
        const char *positions;  // O L B in the message
    } cases[] = {
        {"a new frame committed into it", 1,
         [](Take *t) { ASSERT_EQ(t->Commit(100000, 0, Tick(11)), 1); }, "2 1 9"},
        {"the sector reset", 5, [](Take *t) { ASSERT_EQ(SharedMem_ResetSector(t->writer_), 0); }, "-1 -1 -1"},
        {"its size zeroed, same tick", 5, [](Take *t) { t->h_->atEntry[5].dwSize = 0; }, "1 0 9"},
        {"its data outside the area", 5, [](Take *t) { t->h_->atEntry[5].dwOffset = t->h_->dwEndOffset; }, "1 0 9"},
        {"being overwritten", 5, [](Take *t) { t->h_->atEntry[5].dwFlags |= SHM_FLAG_WRITING; }, "1 0 9"},
        {"our reference byte at 255", 5, [](Take *t) { t->h_->atEntry[5].abyRefCount[kReaderId] = 255; }, "1 0 9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Ring();
        const uint32_t seen = h_->atEntry[c.x].dwTimeTick;
        c.change(this);
        if (HasFatalFailure()) return;
        TShmEntry before = h_->atEntry[c.x];
        TQueryParam q = Record(SHM_QUERY_RING, Tick(10));
        shm::TakenFrame taken{0, 0};
        int rc;
        std::string out;
        {
            shmtest::DebugLevel level(6);
            shmtest::OutputCapture capture;
            rc = shm::take_frame(reader_, client_, &q, c.x, seen, &taken);
            out = capture.err();
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(out, format("[shmem] : queried frame is overwritten! %d %s\n", c.x, c.positions));
        EXPECT_EQ(q.iResult, SHM_QRES_UNAVAILABLE);
        EXPECT_EQ(std::memcmp(&h_->atEntry[c.x], &before, sizeof before), 0);  // nothing held, flags kept
        EXPECT_EQ(client_->iIndex, 7);
        EXPECT_EQ(client_->iLastIndex, 7);
        EXPECT_EQ(client_->dwTimeTick, Tick(7));
    }

    // The unchanged entry is taken: one reference, unread cleared.
    Ring();
    TQueryParam q = Record(SHM_QUERY_RING, Tick(10));
    shm::TakenFrame taken{0, 0};
    ASSERT_EQ(shm::take_frame(reader_, client_, &q, 5, Tick(5), &taken), 0);
    EXPECT_EQ(Ref(5), 1);
    EXPECT_EQ(h_->atEntry[5].dwFlags & SHM_FLAG_UNREAD, 0u);
    EXPECT_EQ(taken.offset, h_->atEntry[5].dwOffset);
    EXPECT_EQ(taken.size, 100000u);
    EXPECT_EQ(client_->iIndex, 5);
    EXPECT_EQ(client_->iLastIndex, 5);
    EXPECT_EQ(client_->dwTimeTick, Tick(5));
    EXPECT_EQ(client_->dwLastTick, Tick(5));
}

}  // namespace
