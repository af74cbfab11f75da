// Client buffers: creation, the validity of a reader's position, release of
// ring frames and add-on copies, free; and the reference bytes themselves.
#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "frames.h"
#include "ipc_fixture.h"
#include "shmem.h"

namespace {

using shmtest::CommitFrame;
using shmtest::HoldFrame;
using shmtest::Stream;

// The expected texts below spell this attach ID out as "main[4]" and "AttachID 4", so a change
// here breaks them.
constexpr int kReaderId = 4;

// The result is compared with the address in the client's debug lines, character for character.
std::string Pointer(const void *p) {
    char text[64];
    snprintf(text, sizeof text, "%p", p);
    return text;
}

// A wrapped ring with a gap: the first lap's entries 0..9 of 90000 bytes,
// then one 100000-byte frame that covers old entries 0 and 1.  Live are
// 2..9 and 0 (O 2, L 0, B 9); entry 1 keeps its first-lap tick in the gap.
class ClientBuffer : public shmtest::IpcTest {
protected:
    void SetUp() override {
        TShmBlock *b = MakeBlock("2M", {"1M-main", "1M~64~streaming"});
        ASSERT_NE(b, nullptr);
        writer_ = OpenSector(b, 0, 3);
        reader_ = OpenSector(b, 0, kReaderId);
        ASSERT_NE(reader_, nullptr);
        h_ = Stream(writer_);
        // Each commit must return its own number, so that the index, the tick and the lap of each
        // frame are known to the tests.
        for (int i = 0; i < 10; ++i) ASSERT_EQ(CommitFrame(writer_, 90000, 0, TickOf(i)), i);
        // Index 0 in return shows that the ring wrapped; entry 0 now carries tick 5400 instead of
        // 5000.
        ASSERT_EQ(CommitFrame(writer_, 100000, 0, TickOf(10)), 0);
        // The expected messages contain these three numbers as "L:0 O:2 B:9", so other frame sizes
        // in the setup would need other texts in the tests.
        ASSERT_EQ(h_->iOldestIndex, 2);
        ASSERT_EQ(h_->iLatestIndex, 0);
        ASSERT_EQ(h_->iBoundaryIndex, 9);
        block_ = b;
    }

    // Ticks rise by 40 per commit: commit 0 gets 5000, commit 5 gets 5200, commit 10 gets 5400. No
    // two commits share a tick, which is what tells the two frames that have used entry 0 apart.
    static uint32_t TickOf(int commit) { return 5000 + 40 * static_cast<uint32_t>(commit); }

    // Builds a client by hand, without the library's allocation. Both indexes must be set to -1
    // because the zero left by the initialisation is a real entry; bHolding stays 0, so the client
    // starts with nothing to release.
    TBufClient Client(TShmSector *s) {
        TBufClient c{};
        c.iIndex = c.iLastIndex = -1;
        c.pSector = s;
        return c;
    }

    // Kept so that single tests can open further handles on the same block with other attach IDs.
    TShmBlock *block_ = nullptr;
    TShmSector *writer_ = nullptr, *reader_ = nullptr;
    // Taken through the writer's handle, yet it shows what the reader's calls do to the counts,
    // since both handles are open on sector 0.
    TStreamHeader *h_ = nullptr;
};

TEST_F(ClientBuffer, CallocStartsWithoutAPosition) {
    // dwLastTick is the reference tick minus 100 in all three cases, whatever the flags.
    // dwTimeTick takes over the reference tick only with SHM_QUERY_NEWER_ONLY and is 0 otherwise.
    struct Case {
        uint32_t flags, ref_tick, time_tick, last_tick;
    } cases[] = {
        {SHM_QUERY_RING, 5000, 0, 4900},
        {SHM_QUERY_NEWER_ONLY, 5000, 5000, 4900},
        {0, 50, 0, 0xFFFFFFCEu},  // 100 ms before tick 50, across the wrap
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        TQueryParam q{};
        q.dwFlags = c.flags;
        q.dwRefTimeTick = c.ref_tick;
        shmtest::DebugLevel debug(7);  // the record's address is a debug line
        shmtest::OutputCapture out;
        TBufClient *client = SharedMem_CallocBufClient(reader_, &q);
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(out.err(), "SharedMem_CallocBufClient " + Pointer(client) + "\n");
        EXPECT_EQ(client->iIndex, -1);
        EXPECT_EQ(client->iLastIndex, -1);
        EXPECT_EQ(client->bHolding, 0);
        EXPECT_EQ(client->pSector, reader_);
        EXPECT_EQ(client->dwTimeTick, c.time_tick);
        EXPECT_EQ(client->dwLastTick, c.last_tick);
        EXPECT_EQ(SharedMem_GetBufClientIndex(client), -1);
        // The client holds no frame, so plain free() is enough here.
        free(client);
    }
    EXPECT_EQ(SharedMem_CallocBufClient(nullptr, nullptr), nullptr);
    // A missing client gives -2, which keeps it apart from the -1 of a client that has no position
    // yet.
    EXPECT_EQ(SharedMem_GetBufClientIndex(nullptr), -2);
}

TEST_F(ClientBuffer, ValidityOfAPosition) {
    // The row for entry 12 uses the same tick, so the ticks match and only the place beyond
    // boundary 9 can make the check fail.
    h_->atEntry[12].dwTimeTick = 7777;  // a leftover beyond the boundary
    const uint32_t old_tick_0 = TickOf(0), tick_0 = TickOf(10), tick_1 = TickOf(1), tick_5 = TickOf(5);
    char overwritten[128], gap[128], beyond[128];
    // The last two numbers are the tick now in the entry and the tick the client remembers, here
    // 5400:5000. In the next two texts they are equal, because there the position fails by its
    // place and not by its tick.
    snprintf(overwritten, sizeof overwritten, "L:0 O:2 B:9 La:0, %u:%u\n", tick_0, old_tick_0);
    snprintf(gap, sizeof gap, "L:0 O:2 B:9 La:1, %u:%u\n", tick_1, tick_1);
    snprintf(beyond, sizeof beyond, "L:0 O:2 B:9 La:12, 7777:7777\n");
    // A query needs a matching tick and an index among the live frames. A release accepts an entry
    // outside the live range as long as the tick matches, because the count there is still the
    // reader's own; it prints the message all the same but returns 0. Positions that name no frame
    // at all fail silently for both.
    struct Case {
        const char *what;
        int index;
        uint32_t tick;
        int query, release;
        const char *tail;  // of the message both print; null when silent
    } cases[] = {
        {"live frame", 5, tick_5, 0, 0, nullptr},
        {"latest frame", 0, tick_0, 0, 0, nullptr},
        {"no position", -1, 0, -1, -1, nullptr},
        {"index out of the table", 5000, tick_5, -1, -1, nullptr},
        {"entry without a frame", 10, 0, -1, -1, nullptr},
        {"overwritten: another tick", 0, old_tick_0, -1, -1, overwritten},
        {"gap of the wrapped ring", 1, tick_1, -1, 0, gap},
        {"beyond the boundary", 12, 7777, -1, 0, beyond},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TBufClient client = Client(reader_);
        client.iIndex = c.index;
        client.dwTimeTick = c.tick;
        for (const char *name : {"query", "release"}) {
            SCOPED_TRACE(name);
            // The name goes into the message and also decides how strict the check is; here its
            // first letter picks the expected column.
            const bool release = name[0] == 'r';
            shmtest::SyslogCapture syslog;
            shmtest::OutputCapture out;
            EXPECT_EQ(SharedMem_CheckValidity(h_, &client, name), release ? c.release : c.query);
            const std::string line =
                c.tail == nullptr ? "" : std::string("main[4] ") + name + " validity check fail, " + c.tail;
            EXPECT_EQ(out.err(), line.empty() ? "" : "[shmem] : " + line);
            // Both names print to standard error with the "[shmem] : " prefix, but only a release
            // also reaches syslog, as a warning and without the prefix.
            if (release && !line.empty())
                EXPECT_EQ(syslog.at(LOG_WARNING), std::vector<std::string>{line});
            else
                EXPECT_TRUE(syslog.lines().empty());
        }
    }
}

TEST_F(ClientBuffer, ValidityMessagesFollowTheirGrades) {
    TBufClient client = Client(reader_);
    client.iIndex = 1;  // in the gap
    client.dwTimeTick = TickOf(1);
    // Level 5 lies between the two grades, so the same bad position is reported for a release and
    // passed over for a query.
    shmtest::DebugLevel level(5);
    shmtest::SyslogCapture syslog;
    shmtest::OutputCapture out;
    EXPECT_EQ(SharedMem_CheckValidity(h_, &client, "query"), -1);  // grade 6: silent
    EXPECT_EQ(SharedMem_CheckValidity(h_, &client, "release"), 0);  // grade 4: printed
    EXPECT_EQ(out.err().rfind("[shmem] : main[4] release validity", 0), 0u);
    EXPECT_EQ(syslog.at(LOG_WARNING).size(), 1u);
}

TEST_F(ClientBuffer, ReleaseGivesTheFrameBackAndKeepsThePosition) {
    TBufClient client = Client(reader_);
    ASSERT_TRUE(HoldFrame(&client, 5));
    EXPECT_EQ(h_->atEntry[5].abyRefCount[kReaderId], 1);
    {
        shmtest::DebugLevel level(6 | SHM_TRACE_REFCOUNT);
        shmtest::OutputCapture out;
        EXPECT_EQ(SharedMem_ReleaseBufClient(&client), 0);
        // The single trace line expected below proves that the second call did not lower the count
        // again.
        EXPECT_EQ(SharedMem_ReleaseBufClient(&client), 0);  // holds nothing now: no change
        EXPECT_EQ(out.err(), "[shmem] : \trelease 5, AttachID 4 count to 0\n");
    }
    EXPECT_EQ(h_->atEntry[5].abyRefCount[kReaderId], 0);
    EXPECT_EQ(client.bHolding, 0);
    // Only the hold ends: index and tick stay, so the client still knows which frame it had last.
    EXPECT_EQ(client.iIndex, 5);
    EXPECT_EQ(client.iLastIndex, 5);
    EXPECT_EQ(client.dwTimeTick, TickOf(5));
    // A value of 1 means that no call has left the semaphore taken.
    EXPECT_EQ(shmtest::SemValue(reader_->iSemID, 0), 1);
}

TEST_F(ClientBuffer, ReleaseOfAnOverwrittenFrameForgetsThePosition) {
    // The reader's position names entry 0 of the first lap; entry 0 holds
    // another frame now, whose count belongs to somebody else.
    TBufClient client = Client(reader_);
    // The hold is written by hand to pair index 0 with the tick 5000 of the frame that is gone;
    // the entry now has 5400.
    client.iIndex = 0;
    client.dwTimeTick = TickOf(0);
    client.bHolding = 1;
    client.iHoldKind = SHM_HOLD_RING;
    h_->atEntry[0].abyRefCount[kReaderId] = 1;
    shmtest::SyslogCapture syslog;
    shmtest::OutputCapture out;
    EXPECT_EQ(SharedMem_ReleaseBufClient(&client), 0);
    // Lowering this count would take away a hold on the new frame, which the writer could then
    // overwrite while it is being read. The call still returns 0, but drops the position to -1.
    EXPECT_EQ(h_->atEntry[0].abyRefCount[kReaderId], 1);
    EXPECT_EQ(client.iIndex, -1);
    EXPECT_EQ(client.bHolding, 0);
    EXPECT_EQ(syslog.at(LOG_WARNING).size(), 1u);
    EXPECT_NE(out.err().find("release validity check fail"), std::string::npos);
}

TEST_F(ClientBuffer, ReleaseInTheGapOfAWrappedRingStillGivesBack) {
    TBufClient client = Client(reader_);
    // Entry 1 still has tick 5040, so the count is this reader's own. If the release were refused
    // as a query is, the count would stay at 1 and the entry would go on looking held.
    ASSERT_TRUE(HoldFrame(&client, 1));
    shmtest::SyslogCapture syslog;
    shmtest::OutputCapture out;
    EXPECT_EQ(SharedMem_ReleaseBufClient(&client), 0);
    EXPECT_EQ(h_->atEntry[1].abyRefCount[kReaderId], 0);
    EXPECT_EQ(client.iIndex, 1);
    char line[160];
    snprintf(line, sizeof line, "main[4] release validity check fail, L:0 O:2 B:9 La:1, %u:%u\n", TickOf(1),
             TickOf(1));
    EXPECT_EQ(out.err(), std::string("[shmem] : ") + line);
    EXPECT_EQ(syslog.at(LOG_WARNING), std::vector<std::string>{line});
}

// The count is an unsigned byte, so lowering it from 0 would wrap to 255 and make a free entry
// look held. The release prints a message instead, and the client's own hold still ends.
TEST_F(ClientBuffer, ReleaseOfAnUnoccupiedEntryLeavesItAtZero) {
    TBufClient client = Client(reader_);
    ASSERT_TRUE(HoldFrame(&client, 5));
    h_->atEntry[5].abyRefCount[kReaderId] = 0;  // cleared behind the reader's back
    shmtest::OutputCapture out;
    EXPECT_EQ(SharedMem_ReleaseBufClient(&client), 0);
    EXPECT_EQ(out.err(), "[shmem] : release unoccupied buffer?\n");
    EXPECT_EQ(h_->atEntry[5].abyRefCount[kReaderId], 0);
    EXPECT_EQ(client.bHolding, 0);
}

TEST_F(ClientBuffer, MonitorAttachIdTouchesNoReferenceByte) {
    // Attach ID 1000 has no reference byte, as an entry has bytes for IDs 0 to 15 only. Holding
    // and releasing must still succeed for such a handle.
    TShmSector *monitor = OpenSector(block_, 0, 1000);
    ASSERT_NE(monitor, nullptr);
    // The whole table is copied before the hold, so a stray write to another entry shows up as
    // well as one to entry 5.
    const std::vector<uint8_t> before(reinterpret_cast<uint8_t *>(h_->atEntry),
                                      reinterpret_cast<uint8_t *>(h_->atEntry + SHM_STREAM_ENTRY_COUNT));
    TBufClient client = Client(monitor);
    ASSERT_TRUE(HoldFrame(&client, 5));
    EXPECT_EQ(SharedMem_ReleaseBufClient(&client), 0);
    EXPECT_EQ(client.bHolding, 0);
    EXPECT_EQ(std::memcmp(before.data(), h_->atEntry, before.size()), 0);
}

// A ring frame goes back without the semaphore: a handle whose set cannot
// be used still gives its hold back, and a writer never waits for a lock
// that a releasing reader holds.
TEST_F(ClientBuffer, ReleaseOfARingFrameNeedsNoSemaphore) {
    // A copy of the handle is spoiled, so reader_ itself keeps its working semaphore set.
    TShmSector broken = *reader_;
    broken.iSemID = -1;
    // The client has to come from the heap because SharedMem_FreeBufClient frees it at the end.
    TBufClient *client = static_cast<TBufClient *>(calloc(1, sizeof(TBufClient)));
    *client = Client(reader_);
    ASSERT_TRUE(HoldFrame(client, 5));
    client->pSector = &broken;
    {
        shmtest::OutputCapture out;
        EXPECT_EQ(SharedMem_ReleaseBufClient(client), 0);
        EXPECT_EQ(out.out() + out.err(), "");
    }
    EXPECT_EQ(client->bHolding, 0);
    EXPECT_EQ(h_->atEntry[5].abyRefCount[kReaderId], 0);
    SharedMem_FreeBufClient(&client);
    EXPECT_EQ(client, nullptr);
}

TEST_F(ClientBuffer, ReleaseOfACopyLowersTheCacheEntry) {
    TShmSector *bound = OpenSector(block_, 0, 0);  // attach ID 0: bound to "streaming"
    ASSERT_NE(bound, nullptr);
    ASSERT_NE(bound->pCacheHeader, nullptr);
    // Cache entry 2 differs from the ring index 5 set below, so the trace line shows which of the
    // two was released.
    TShmEntry &cache = bound->pCacheHeader->atEntry[2];
    cache.abyRefCount[0] = 1;
    TBufClient client = Client(bound);
    client.bHolding = 1;
    // The hold kind decides what is given back: with SHM_HOLD_CACHE it is iCacheIndex in the bound
    // cache sector, and the ring position in iIndex stays as it was.
    client.iHoldKind = SHM_HOLD_CACHE;
    client.iCacheIndex = 2;
    client.iIndex = 5;
    client.dwTimeTick = 12345;  // no validity check for a copy
    {
        shmtest::DebugLevel level(6 | SHM_TRACE_REFCOUNT);
        shmtest::OutputCapture out;
        EXPECT_EQ(SharedMem_ReleaseBufClient(&client), 0);
        EXPECT_EQ(out.err(), "[shmem] : \trelease 2, AttachID 0 count to 0\n");
    }
    EXPECT_EQ(cache.abyRefCount[0], 0);
    EXPECT_EQ(client.bHolding, 0);
    EXPECT_EQ(client.iIndex, 5);
    // The cache sector has its own semaphore in the set, and it must be free again after the
    // release.
    EXPECT_EQ(shmtest::SemValue(bound->iSemID, bound->iCacheSectorIndex), 1);

    // A cache index outside the table releases nothing.
    client.bHolding = 1;
    client.iCacheIndex = 36;
    // The call succeeds and clears the hold even so, which keeps the client from trying the same
    // bad index again.
    EXPECT_EQ(SharedMem_ReleaseBufClient(&client), 0);
    EXPECT_EQ(client.bHolding, 0);
}

TEST_F(ClientBuffer, RefusesWhatIsNotAClient) {
    EXPECT_EQ(SharedMem_ReleaseBufClient(nullptr), -1);
    TBufClient orphan = Client(nullptr);
    // Marked as holding, so that the refusal comes from the missing sector and not from having
    // nothing to release.
    orphan.bHolding = 1;
    EXPECT_EQ(SharedMem_ReleaseBufClient(&orphan), -1);
    EXPECT_EQ(SharedMem_FreeBufClient(nullptr), -1);
    TBufClient *none = nullptr;
    shmtest::OutputCapture out;
    // A pointer to a null client counts as already freed and gives 0, while a null argument gives
    // -1.
    EXPECT_EQ(SharedMem_FreeBufClient(&none), 0);
    EXPECT_EQ(out.err(), "");
}

TEST_F(ClientBuffer, FreeReleasesTheHeldFrame) {
    TQueryParam q{};
    TBufClient *client = nullptr;
    {
        shmtest::OutputCapture quiet;
        client = SharedMem_CallocBufClient(reader_, &q);
    }
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(HoldFrame(client, 7));
    // Saved now because the free sets the pointer to null, and the expected line needs the
    // address.
    const std::string address = Pointer(client);
    shmtest::DebugLevel debug(7);  // the record's address is a debug line
    shmtest::OutputCapture out;
    EXPECT_EQ(SharedMem_FreeBufClient(&client), 0);
    EXPECT_EQ(out.err(), "SharedMem_FreeBufClient " + address + "\n");
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(h_->atEntry[7].abyRefCount[kReaderId], 0);
}

TEST_F(ClientBuffer, PrintRefCountsShowsEveryByteAndTheSum) {
    TShmEntry e{};
    e.abyRefCount[0] = 1;
    e.abyRefCount[2] = 2;
    // One byte at its maximum takes the sum to 1 + 2 + 255 = 258, more than a byte can hold.
    e.abyRefCount[15] = 255;
    uint32_t sum = 0;
    shmtest::DebugLevel silent(0);  // printed whatever the level
    shmtest::OutputCapture out;
    EXPECT_EQ(SharedMem_PrintRefCounts(&e, &sum), 0);
    // The null call must print nothing and leave the sum alone; both are checked after it.
    EXPECT_EQ(SharedMem_PrintRefCounts(nullptr, &sum), -1);
    EXPECT_EQ(out.err(), "1 0 2 0 0 0 0 0 0 0 0 0 0 0 0 255 = 258\t");
    EXPECT_EQ(sum, 258u);
}

TEST(ReferenceByte, TakeAndReleaseCountPerAttachId) {
    TShmEntry e{};
    shmtest::DebugLevel level(6 | SHM_TRACE_REFCOUNT);
    shmtest::OutputCapture out;
    EXPECT_TRUE(shm::take_ref(&e, 7, 3));
    EXPECT_TRUE(shm::take_ref(&e, 7, 3));
    // ID 16 is one past the last byte. The take reports success without counting or tracing, so
    // the trace has three lines for four calls.
    EXPECT_TRUE(shm::take_ref(&e, 7, 16));  // holds nothing
    shm::give_ref(&e, 7, 3);
    EXPECT_EQ(out.err(),
              "[shmem] : \trequest 7, AttachID 3 count to 1\n"
              "[shmem] : \trequest 7, AttachID 3 count to 2\n"
              "[shmem] : \trelease 7, AttachID 3 count to 1\n");
    EXPECT_EQ(e.abyRefCount[3], 1);
    e.abyRefCount[3] = 0;
    EXPECT_FALSE(shm::entry_held(&e));  // no other byte moved
}

TEST(ReferenceByte, NeverWrapsToZero) {
    // 255 holds: one more would read as "held by nobody".
    TShmEntry e{};
    e.abyRefCount[2] = 255;
    // A refused take leaves the byte as it was, so the caller must heed the false and not give
    // back a reference it never got.
    EXPECT_FALSE(shm::take_ref(&e, 0, 2));
    EXPECT_EQ(e.abyRefCount[2], 255);
}

}  // namespace
