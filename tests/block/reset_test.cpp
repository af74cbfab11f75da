// Header reset of both sector modes on a real block: what is cleared, what
// stays, the refusal of an unknown mode, and the semaphore (waiting for a
// holder in another process; a failed P changes nothing and is reported).
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "capture.h"
#include "ipc_fixture.h"
#include "ring_layout.h"
#include "shmem.h"

namespace {

using blocktest::cache_at;
using blocktest::slot_at;
using blocktest::stream_at;

// Takes either header type and copies the full slot, so bytes behind the last field are compared
// as well.
std::vector<uint8_t> slot_bytes(const void *h) {
    const uint8_t *p = static_cast<const uint8_t *>(h);
    return std::vector<uint8_t>(p, p + SHM_SECTOR_HEADER_SIZE);
}

class ResetTest : public shmtest::IpcTest {
protected:
    // A fatal failure here keeps the test body from running, so the tests may use block_ without a
    // null check.
    void SetUp() override {
        block_ = MakeBlock("8M", {"4M+cam:/tmp/mark", "2M~64~snap"});
        ASSERT_NE(block_, nullptr);
        FillStream(stream_at(block_, 0));
        FillCache(cache_at(block_, 1));
    }

    // A frame queue in use: frames, a held entry, moved positions.
    static void FillStream(TStreamHeader *h) {
        // Entry 2 is held and entry 3 is marked as being written. A reset has to clear such
        // entries too, not just finished frames that nobody holds.
        blocktest::linear_ring(h, 5, 1000, 7000, 40);
        h->atEntry[2].abyRefCount[4] = 1;
        h->atEntry[3].dwFlags |= SHM_FLAG_WRITING;
    }

    // A cache sector in use, with bytes in the slot beyond its 36 entries.
    static void FillCache(TCacheHeader *h) {
        // Three assigned buffers, matching iPrimaryLast = 2 below, and dwLeftSize is lowered by
        // the same three units. The reset then has a difference to make good.
        for (int k = 0; k < 3; ++k)
            blocktest::put_entry(&h->atEntry[k], h->dwStartOffset + k * h->dwCacheUnit, 100, 9000 + k, SHM_FLAG_UNREAD);
        h->atEntry[1].abyRefCount[0] = 2;
        h->iPrimaryLast = 2;
        h->iOldestIndex = 0;
        h->iLatestIndex = 2;
        h->iWriteIndex = 3;
        h->iSecondaryFirst = 30;
        h->dwLeftSize -= 3 * h->dwCacheUnit;
        h->dwOverwriteFlag = 0x1234;
        // Marks the last byte of the slot and one shortly after the cache header, to show whether
        // clearing runs to the end of the slot or stops at the struct.
        slot_at_end(h)[-1] = 0x5A;
        reinterpret_cast<uint8_t *>(h)[SHM_CACHE_HEADER_SIZE + 10] = 0x77;
    }
    // Points one past the slot, so index -1 is its last byte.
    static uint8_t *slot_at_end(void *h) { return static_cast<uint8_t *>(h) + SHM_SECTOR_HEADER_SIZE; }

    TShmBlock *block_ = nullptr;
};

// The expected bytes are made from a copy taken before the call, with the few fields a reset
// changes overwritten. Any other byte that differs afterwards fails the test, without a separate
// check for each setting.
TEST_F(ResetTest, FrameQueueLosesFramesAndPositionsButKeepsItsSettings) {
    TStreamHeader *h = stream_at(block_, 0);
    std::vector<uint8_t> want = slot_bytes(h);
    TStreamHeader *e = reinterpret_cast<TStreamHeader *>(want.data());
    std::memset(e->atEntry, 0, sizeof e->atEntry);
    e->dwDuration = 0;
    e->iWriteIndex = 0;
    e->dwWriteOffset = e->dwStartOffset;
    e->iOldestIndex = e->iLatestIndex = e->iBoundaryIndex = -1;
    blocktest::count_signal(e);

    shmtest::OutputCapture out;
    EXPECT_EQ(SharedMem_ResetHeader(h, block_->iSemID, 0), 0);
    EXPECT_EQ(out.err(), "");
    EXPECT_EQ(slot_bytes(h), want);  // tag, path, timeshift, area, iMaxIndex, byHasNext as they were
    EXPECT_EQ(h->byTimeshift, 1);
    EXPECT_STREQ(h->szAasPath, "/tmp/mark");
}

// For a cache the part from SHM_CACHE_FIXED_SIZE to the slot's end is zeroed, and the fixed fields
// before it are handled one by one. The left size is computed anew from the area bounds, giving
// the full 2M, instead of adding back what was taken. iSecondaryFirst falls to -1 while
// iSecondaryLast stays at 35, the last of 36 entries.
TEST_F(ResetTest, CacheSectorThroughItsHandleKeepsOverwriteFlagAndSecondaryLast) {
    TCacheHeader *h = cache_at(block_, 1);
    std::vector<uint8_t> want = slot_bytes(h);
    TCacheHeader *e = reinterpret_cast<TCacheHeader *>(want.data());
    e->iWriteIndex = 0;
    e->iOldestIndex = e->iLatestIndex = e->iPrimaryLast = e->iSecondaryFirst = -1;
    std::memset(want.data() + SHM_CACHE_FIXED_SIZE, 0, SHM_SECTOR_HEADER_SIZE - SHM_CACHE_FIXED_SIZE);
    e->dwLeftSize = e->dwEndOffset - e->dwStartOffset;

    TShmSector *s = OpenSector(block_, 1, 5);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SharedMem_ResetSector(s), 0);
    EXPECT_EQ(slot_bytes(h), want);
    EXPECT_EQ(h->dwOverwriteFlag, 0x1234u);
    EXPECT_EQ(h->iSecondaryLast, 35);
    EXPECT_EQ(h->dwLeftSize, 2u << 20);
}

// The mode is printed in hex, so 0xAB appears as "ab". Level 6 lets the line through to standard
// error and level 0 hides it, but syslog gets exactly one copy in both cases.
TEST_F(ResetTest, UnknownModeIsRefusedWithMessageAndSyslogWhateverTheLevel) {
    TStreamHeader *h = stream_at(block_, 0);
    h->dwMode = 0xAB;
    const std::vector<uint8_t> before = slot_bytes(h);
    const struct {
        int level;
        const char *out;
    } cases[] = {{6, "[shmem] : SharedMem_ResetHeader Unknown type ab\n"}, {0, ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        shmtest::DebugLevel level(c.level);
        shmtest::SyslogCapture log;
        shmtest::OutputCapture out;
        EXPECT_EQ(SharedMem_ResetHeader(h, block_->iSemID, 0), -1);
        EXPECT_EQ(out.err(), c.out);
        EXPECT_EQ(log.at(LOG_ERR), std::vector<std::string>{"SharedMem_ResetHeader Unknown type ab\n"});
        EXPECT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(slot_bytes(h), before);
    }
    // Through a handle the result is passed on.
    TShmSector *s = OpenSector(block_, 0, 1000);
    ASSERT_NE(s, nullptr);
    // Keeps the expected error line out of the test's own output.
    shmtest::OutputCapture quiet;
    EXPECT_EQ(SharedMem_ResetSector(s), -1);
}

TEST_F(ResetTest, NullHandleOrHeaderIsRefused) {
    EXPECT_EQ(SharedMem_ResetHeader(nullptr, block_->iSemID, 0), -1);
    EXPECT_EQ(SharedMem_ResetSector(nullptr), -1);
    // A handle with a working semaphore but a null header pointer, so the refusal can come only
    // from the header check.
    TShmSector no_header{};
    no_header.iSemID = block_->iSemID;
    const std::vector<uint8_t> before = blocktest::header_bytes(block_);
    EXPECT_EQ(SharedMem_ResetSector(&no_header), -1);
    EXPECT_EQ(blocktest::header_bytes(block_), before);
}

// An id of -1 makes the P operation fail for both sector modes. The reset must then stop before
// its first write, because without the lock another process could be using the entries.
TEST_F(ResetTest, FailedSemaphoreLeavesTheHeaderAndReportsFailure) {
    const std::vector<uint8_t> before = blocktest::header_bytes(block_);
    shmtest::SyslogCapture log;
    shmtest::OutputCapture out;
    EXPECT_EQ(SharedMem_ResetHeader(stream_at(block_, 0), -1, 0), -1);
    EXPECT_EQ(SharedMem_ResetHeader(cache_at(block_, 1), -1, 1), -1);
    // Through a handle whose set is gone the failure is passed on as well.
    TShmSector *s = OpenSector(block_, 0, 1000);
    ASSERT_NE(s, nullptr);
    s->iSemID = -1;
    EXPECT_EQ(SharedMem_ResetSector(s), -1);
    // P failed three times; no V was given back for a P that was never taken.
    EXPECT_EQ(out.err(), "[shmem] : SemaphoreP failed\n[shmem] : SemaphoreP failed\n[shmem] : SemaphoreP failed\n");
    EXPECT_EQ(log.at(LOG_ERR),
              (std::vector<std::string>{"SemaphoreP failed\n", "SemaphoreP failed\n", "SemaphoreP failed\n"}));
    EXPECT_EQ(blocktest::header_bytes(block_), before);
}

// The parent takes the semaphore and a forked child tries the reset. Shared memory stays attached
// across fork, so the child works on the same header and the parent sees its changes.
TEST_F(ResetTest, ResetWaitsWhileAnotherProcessHoldsTheSector) {
    TStreamHeader *h = stream_at(block_, 0);
    const std::vector<uint8_t> before = slot_bytes(h);
    ASSERT_EQ(SemaphoreP(block_->iSemID, 0), 0);
    // Empties the stdio buffers before the fork, so that the child holds no second copy of pending
    // output.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // _exit ends the child without running the test program's exit handlers; the exit status
    // carries the result of the reset to the parent.
    if (pid == 0) _exit(SharedMem_ResetHeader(h, block_->iSemID, 0) == 0 ? 0 : 1);

    // Wait (bounded) until the child is queued on semaphore 0; a child that
    // ended meanwhile did not wait.
    int waiting = 0;
    int status = 0;
    pid_t ended = 0;
    // At most 20000 rounds of 500 microseconds, about ten seconds of sleep. GETNCNT tells how many
    // processes wait for the value to rise, so 1 means the child is blocked in its P. waitpid with
    // WNOHANG returns 0 while the child still runs, and its pid once it has ended.
    for (int i = 0; i < 20000 && waiting == 0 && ended == 0; ++i) {
        waiting = semctl(block_->iSemID, 0, GETNCNT);
        if (waiting == 0) ended = waitpid(pid, &status, WNOHANG);
        if (waiting == 0 && ended == 0) usleep(500);
    }
    EXPECT_EQ(waiting, 1);
    EXPECT_EQ(ended, 0) << "the child did not wait for the semaphore";
    // Must be compared before the V below, since from then on the child is free to change the
    // header.
    EXPECT_EQ(slot_bytes(h), before) << "reset ran while the sector was held";
    ASSERT_EQ(SemaphoreV(block_->iSemID, 0), 0);

    // A child already collected in the loop must not be waited for again: that waitpid would fail,
    // and status already holds its result.
    if (ended == 0) {
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(h->iLatestIndex, -1);
    EXPECT_EQ(h->atEntry[2].abyRefCount[4], 0);
    // Back at 1, so the child gave back the semaphore it took and the sector is free for the next
    // user.
    EXPECT_EQ(semctl(block_->iSemID, 0, GETVAL), 1);
}

}  // namespace
