// A frame-queue header damaged by another process: the producer refuses to
// work on it and writes nothing (also not over the header slots when the
// area claims to start there); searches and checks stay inside the index
// and hand out no index outside it.
#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "frames.h"
#include "ipc_fixture.h"
#include "shmem.h"

namespace {

using shmtest::CommitFrame;
using shmtest::Stream;

// One way to damage a healthy header. Each row is applied alone to a freshly restored header, so a
// row need not undo anything and the order of rows does not matter.
struct Damage {
    const char *what;
    // Compared word for word with the end of the log line, so rewording a message in the producer
    // means changing the rows here too.
    const char *reason;  // as the producer reports it
    // A plain function pointer: the lambdas in the table cannot capture, so the segment size comes
    // in as an argument.
    void (*apply)(TStreamHeader *h, uint32_t seg_size);
};

// Both table-driven tests run over this list, so a new row is tried on the producer and on the
// searches. Some rows break two rules at once and so fix the order of the checks: "start after the
// end" also leaves the write offset before the start, yet the data area is what must be reported.
const Damage kDamages[] = {
    {"boundary beyond the table", "ring positions", [](TStreamHeader *h, uint32_t) { h->iBoundaryIndex = 5000; }},
    {"boundary at INT_MAX", "ring positions", [](TStreamHeader *h, uint32_t) { h->iBoundaryIndex = 0x7FFFFFFF; }},
    {"latest beyond the table", "ring positions", [](TStreamHeader *h, uint32_t) { h->iLatestIndex = 5000; }},
    {"oldest beyond the table", "ring positions", [](TStreamHeader *h, uint32_t) { h->iOldestIndex = 5000; }},
    {"oldest below -1", "ring positions", [](TStreamHeader *h, uint32_t) { h->iOldestIndex = -7; }},
    {"oldest at INT_MAX", "ring positions", [](TStreamHeader *h, uint32_t) { h->iOldestIndex = 0x7FFFFFFF; }},
    {"write index beyond 1280", "write index", [](TStreamHeader *h, uint32_t) { h->iWriteIndex = 2000; }},
    {"negative write index", "write index", [](TStreamHeader *h, uint32_t) { h->iWriteIndex = -3; }},
    {"index range beyond the table", "index range", [](TStreamHeader *h, uint32_t) { h->iMaxIndex = 99999; }},
    {"negative index range", "index range", [](TStreamHeader *h, uint32_t) { h->iMaxIndex = -1; }},
    {"write offset after the area", "write offset outside the data area",
     [](TStreamHeader *h, uint32_t) { h->dwWriteOffset = h->dwEndOffset + 4096; }},
    {"write offset before the area", "write offset outside the data area",
     [](TStreamHeader *h, uint32_t) { h->dwWriteOffset = h->dwStartOffset - 4; }},
    // An area that starts in the header slots (which end at 2 * 41088 here):
    // the writer would hand out the headers themselves.
    {"start at offset 0", "data area over the header slots",
     [](TStreamHeader *h, uint32_t) { h->dwStartOffset = 0; }},
    {"start and write offset at 0", "data area over the header slots", [](TStreamHeader *h, uint32_t) {
         // The two offsets move together, so the write offset still agrees with the claimed start
         // and only the place of the area is wrong.
         h->dwStartOffset = 0;
         h->dwWriteOffset = 0;
     }},
    {"start inside the next header slot", "data area over the header slots", [](TStreamHeader *h, uint32_t) {
         // 41088 + 64 = 41152, which is past this sector's own header slot but inside that of
         // sector 1.
         h->dwStartOffset = SHM_SECTOR_HEADER_SIZE + 64;
         h->dwWriteOffset = SHM_SECTOR_HEADER_SIZE + 64;
     }},
    {"start one byte before the data", "data area over the header slots", [](TStreamHeader *h, uint32_t) {
         // 82172, just under the 82176 where the slots end: the closest of these rows to a start
         // that would be accepted.
         h->dwStartOffset = 2 * SHM_SECTOR_HEADER_SIZE - 4;
         h->dwWriteOffset = 2 * SHM_SECTOR_HEADER_SIZE - 4;
     }},
    {"start after the end", "data area outside the segment",
     [](TStreamHeader *h, uint32_t) { h->dwStartOffset = h->dwEndOffset + 8; }},
    {"end beyond the segment", "data area outside the segment",
     [](TStreamHeader *h, uint32_t seg) { h->dwEndOffset = seg + 65536; }},
    {"end at 4 GiB", "data area outside the segment", [](TStreamHeader *h, uint32_t) { h->dwEndOffset = 0xFFFFFFFFu; }},
    {"not a frame queue", "not a frame queue", [](TStreamHeader *h, uint32_t) { h->dwMode = SHM_MODE_CACHE; }},
};

// Sector 0 holds a wrapped ring (O 2, L 0, B 9, write index 1); sector 1
// lies after it and must never change.
class DamagedHeader : public shmtest::IpcTest {
protected:
    // Builds the ring described above: ten P-frames of 90000 bytes fill entries 0 to 9, then a key
    // frame of 100000 goes round to entry 0. It covers the bytes of old frame 0 and the first
    // 10000 of frame 1, so the oldest frame left is 2.
    void SetUp() override {
        TShmBlock *b = MakeBlock("2M", {"1M-main", "1M-next"});
        ASSERT_NE(b, nullptr);
        s_ = OpenSector(b, 0, 3);
        ASSERT_NE(s_, nullptr);
        for (int i = 0; i < 10; ++i) ASSERT_EQ(CommitFrame(s_, 90000, SHM_FLAG_PFRAME, 1000 + 40 * i), i);
        ASSERT_EQ(CommitFrame(s_, 100000, 0, 2000), 0);
        h_ = Stream(s_);
        ASSERT_EQ(h_->iOldestIndex, 2);
        // Taken only once the ring has wrapped, so Restore() leads back to that state and not to
        // an empty queue.
        pristine_.assign(Bytes(), Bytes() + sizeof(TStreamHeader));
        // Kept apart from the header because several damages overwrite dwStartOffset.
        start_ = h_->dwStartOffset;
    }

    uint8_t *Bytes() { return reinterpret_cast<uint8_t *>(h_); }
    // Puts back the header and its entry table only; frame data is not restored. The tests
    // therefore compare against a snapshot taken in the same round.
    void Restore() { std::memcpy(h_, pristine_.data(), pristine_.size()); }
    // Copies from the segment's base and not from the sector's data, so that a stray write into
    // the headers or into sector 1 shows up as well.
    std::vector<uint8_t> Segment() { return std::vector<uint8_t>(s_->pBase, s_->pBase + s_->dwSegSize); }

    TShmSector *s_ = nullptr;
    TStreamHeader *h_ = nullptr;
    std::vector<uint8_t> pristine_;
    uint32_t start_ = 0;
};

TEST_F(DamagedHeader, ProducerRefusesAndWritesNothing) {
    for (const Damage &d : kDamages) {
        SCOPED_TRACE(d.what);
        Restore();
        d.apply(h_, s_->dwSegSize);
        // Taken after the damage, so the comparison below catches a repair of the header as well
        // as a stray write.
        const std::vector<uint8_t> before = Segment();
        shmtest::SyslogCapture syslog;
        shmtest::OutputCapture out;
        void *data = nullptr;
        // Goes in as the size wanted and must come back as 0, so that a caller who ignores the -1
        // is left with no room to write.
        uint32_t size = 1000;
        EXPECT_EQ(SharedMem_RequestWriteBuffer(s_, &data, 1000), -1);
        EXPECT_EQ(SharedMem_RequestWriteNoWrap(s_, &data, &size), -1);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(data, nullptr);
        // Built from the saved start, so the pointer is good in every row and the refusal can only
        // come from the header.
        const TWriteParam w{s_->pBase + start_ + 950000, 0, 100, 3000};  // inside the real area
        EXPECT_EQ(SharedMem_UpdateWrite(s_, &w), -1);
        // Damage is told by the return value and the log; the sector's last error stays untouched.
        EXPECT_EQ(s_->iLastError, SHM_WERR_NONE);
        EXPECT_TRUE(Segment() == before);
        // "main" is the sector's name from SetUp(). Each of the three calls reports once: stderr
        // carries the prefix, syslog the bare line.
        const std::string line = std::string("frame queue main damaged: ") + d.reason + "\n";
        EXPECT_EQ(out.err(), "[shmem] : " + line + "[shmem] : " + line + "[shmem] : " + line);
        EXPECT_EQ(syslog.at(LOG_ERR), (std::vector<std::string>{line, line, line}));
    }
}

TEST_F(DamagedHeader, SearchesAndChecksStayInsideTheIndex) {
    std::vector<const Damage *> damages;
    for (const Damage &d : kDamages) damages.push_back(&d);
    // Ring positions stay valid here and only the entries lie, so the searches really walk over
    // them. The reason is empty because this test reads no log.
    const Damage entries{"entry offsets and sizes", "", [](TStreamHeader *h, uint32_t) {
                             // Adding this frame's 90000 bytes in 32 bits wraps round to 89984,
                             // which looks like a harmless small offset.
                             h->atEntry[3].dwOffset = 0xFFFFFFF0u;
                             // Two such sizes in a row make a 32-bit running total wrap, which
                             // matters to the searches with a byte budget.
                             h->atEntry[4].dwSize = 0xFFFFFFFFu;
                             h->atEntry[5].dwSize = 0xFFFFFFFFu;
                         }};
    damages.push_back(&entries);
    // No index, the latest (0), the oldest (2), one between, the boundary (9), then both sides of
    // the table's edge and one far outside.
    const int starts[] = {-1, 0, 2, 5, 9, 1279, 1280, 5000};
    const uint32_t flags[] = {0, SHM_QUERY_KEY_START, SHM_QUERY_BYTE_BUDGET, SHM_QUERY_BYTE_BUDGET | SHM_QUERY_KEY_START};
    // -1 is a proper answer, meaning that no frame was found.
    auto in_table = [](int i) { return i == -1 || (i >= 0 && i < SHM_STREAM_ENTRY_COUNT); };
    shmtest::DebugLevel quiet(0);
    for (const Damage *d : damages) {
        SCOPED_TRACE(d->what);
        Restore();
        d->apply(h_, s_->dwSegSize);
        const std::vector<uint8_t> before = Segment();
        for (int start : starts) {
            SCOPED_TRACE(start);
            for (uint32_t f : flags) {
                TQueryParam q{};
                q.dwFlags = f;
                // Between the last P-frame (1360) and the key frame (2000), so the ring has frames
                // on both sides of the time asked for.
                q.dwRefTimeTick = 1500;
                for (int direction : {1, 2}) EXPECT_TRUE(in_table(SharedMem_SearchFrame(h_, start, direction, &q)));
                int key = -1;
                EXPECT_TRUE(in_table(SharedMem_SearchForward(h_, start, &key, &q)));
                EXPECT_TRUE(in_table(SharedMem_SearchBackward(h_, start, &key, &q)));
                EXPECT_TRUE(in_table(SharedMem_SearchBackwardBudget(h_, start, &key, &q)));
            }
            int next = -1;
            // The index counts only when the call succeeds; a refusal is just as acceptable.
            if (SharedMem_AdaptiveNextIndex(h_, start, 1000, &next) == 0) {
                EXPECT_TRUE(in_table(next));
            }
            EXPECT_GE(SharedMem_IsTooDeep(h_, start), 0);
            EXPECT_GE(SharedMem_IsShortOfSpace(h_, start), 0);
            TBufClient c{};
            c.iIndex = start;
            c.dwTimeTick = 1000;
            c.pSector = s_;
            // The answer is left open, since it may differ by damage; what counts is that the call
            // returns and leaves the segment alone.
            SharedMem_CheckValidity(h_, &c, "query");
        }
        EXPECT_TRUE(Segment() == before);

        // The producer's own steps, called directly, may flag entries of
        // this index but touch nothing else.
        int error = 0;
        SharedMem_CheckRewind(h_, &error);
        // The largest 32-bit value, so that the check goes as far as the damaged header lets it.
        SharedMem_CheckOverwrite(h_, 0xFFFFFFFFu, &error);
        SharedMem_UnlockEntries(h_, 0);
        const std::vector<uint8_t> after = Segment();
        const size_t entries_begin = offsetof(TStreamHeader, atEntry);
        // Compares all before the entry table, then all behind the header. This works because
        // sector 0's header lies at the very start of the segment, so offsets in the struct are
        // also offsets in the snapshot.
        EXPECT_TRUE(std::equal(before.begin(), before.begin() + entries_begin, after.begin()));
        EXPECT_TRUE(std::equal(before.begin() + sizeof(TStreamHeader), before.end(), after.begin() + sizeof(TStreamHeader)));
    }
}

// Found by fuzzing: the hold-back check counted on from the oldest index
// read from the header, and INT_MAX + 1 overflowed (the sanitizer build
// reports it).  A damaged oldest index names no frame about to be overwritten.
TEST_F(DamagedHeader, HoldBackOnAnOldestIndexAtIntMax) {
    h_->iOldestIndex = 0x7FFFFFFF;
    // 0 means no hold-back, also for 2, the true oldest entry before the damage.
    for (int x : {0, 2, 9, 1279}) EXPECT_EQ(SharedMem_IsTooDeep(h_, x), 0) << x;
    TQueryParam q{};
    q.dwFlags = SHM_QUERY_RING | SHM_QUERY_HOLD_BACK;
    q.dwDelay = 60000;  // every frame is newer than wanted: the query asks whether to hold back
    q.dwRefTimeTick = 2000;
    TBufClient *c = nullptr;
    void *data = nullptr;
    uint32_t size = 0;
    shmtest::DebugLevel quiet(0);
    int r;
    {
        shmtest::OutputCapture out;
        r = SharedMem_QueryReadBuffer(s_, &c, &data, &size, &q);
    }
    // Both outcomes pass: the query may refuse, or may still find a frame by the other ring
    // positions, which are intact.
    if (r == 0) {  // whatever it hands out lies in the sector's data area
        const uint8_t *p = static_cast<uint8_t *>(data);
        EXPECT_GE(p, s_->pBase + h_->dwStartOffset);
        EXPECT_LE(p + size, s_->pBase + h_->dwEndOffset);
    }
    shmtest::OutputCapture out;
    SharedMem_FreeBufClient(&c);
}

TEST_F(DamagedHeader, ReleaseOfAFrameInADamagedRing) {
    TBufClient c{};
    c.pSector = s_;
    // The frame must be taken while the header is still healthy; the damage comes between taking
    // and releasing.
    ASSERT_TRUE(shmtest::HoldFrame(&c, 5));
    h_->iMaxIndex = -1;
    h_->iBoundaryIndex = 0x7FFFFFFF;
    shmtest::DebugLevel quiet(0);
    // A reader must be able to let go of its frame whatever has happened to the ring, or it would
    // count as holding it for good.
    EXPECT_EQ(SharedMem_ReleaseBufClient(&c), 0);
    EXPECT_EQ(c.bHolding, 0);
    // Now the client's own index is bad: the release still succeeds, but forgets the index instead
    // of using it on the table.
    c.iIndex = 5000;
    c.bHolding = 1;
    EXPECT_EQ(SharedMem_ReleaseBufClient(&c), 0);  // not our frame any more
    EXPECT_EQ(c.iIndex, -1);
}

}  // namespace
