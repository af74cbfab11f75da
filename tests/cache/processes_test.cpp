// A producer process committing caches and a reader process walking them
// forward at the same time, each on its own attach of the block.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "cache_fixture.h"

namespace cachetest {
namespace {

constexpr uint32_t kCaches = 400;
constexpr long kPatience = 20000000;  // retries before a child gives up
constexpr int kPasses = 20;

struct Payload {
    uint32_t seq, tick, len, sum;
    uint8_t bytes[1];
};
// Offset of bytes, after four 4-byte fields. sizeof(Payload) would give 20, because the one-byte
// array is padded to the struct's alignment.
constexpr uint32_t kPayloadHead = 16;

uint32_t checksum(const uint8_t *p, uint32_t n, uint32_t seq) {
    uint32_t h = 2166136261u ^ seq;
    for (uint32_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

// Children report through exit codes, since a failed assertion here would not reach the parent's
// test result. _exit also skips the exit handlers and stdio buffers inherited from the parent.
TShmSector *open_in_child(int key, int attach_id) {
    TShmBlock *b = nullptr;
    TShmSector *s = nullptr;
    if (SharedMem_Attach(&b, 0, key, 1) != 0) _exit(90);
    gShm_DebugLevel = 0;  // the producer's refusals while the reader holds are expected
    if (SharedMem_InitSector(b, &s, kCacheSector, attach_id) != 0) _exit(91);
    return s;
}

[[noreturn]] void produce(int key) {
    TShmSector *s = open_in_child(key, kWriterId);
    for (uint32_t seq = 0; seq < kCaches; ++seq) {
        // Gives 1 to kUnit - kPayloadHead: the remainder is at most one less than that limit, so
        // the largest payload fills a buffer exactly.
        const uint32_t len = 1 + (seq * 97) % (kUnit - kPayloadHead);
        void *p = nullptr;
        for (long tries = 0; SharedMem_RequestWriteCache(s, &p, kPayloadHead + len) != 0; ++tries) {
            if (tries > kPatience) _exit(11);
            sched_yield();
        }
        Payload *pl = static_cast<Payload *>(p);
        pl->seq = seq;
        pl->tick = 1000 + seq * 10;
        pl->len = len;
        for (uint32_t i = 0; i < len; ++i) pl->bytes[i] = static_cast<uint8_t>(seq * 31 + i * 7);
        pl->sum = checksum(pl->bytes, len, seq);
        TWriteParam wp{p, SHM_FLAG_UNREAD, kPayloadHead + len, pl->tick};
        if (SharedMem_UpdateWriteCache(s, &wp) != 0) _exit(12);
    }
    _exit(0);
}

[[noreturn]] void read_forward(int key) {
    TShmSector *s = open_in_child(key, kReaderId);
    TBufClient *c = nullptr;
    uint32_t last_tick = 0, count = 0;
    for (long spins = 0; spins < kPatience; ++spins) {
        void *p = nullptr;
        uint32_t size = 0;
        // One record serves the whole walk and carries the position. A refusal, with nothing new
        // or nothing committed yet, costs one spin.
        if (SharedMem_QueryReadCache(s, &c, &p, &size, nullptr) != 0) {
            sched_yield();
            continue;
        }
        const Payload *pl = static_cast<const Payload *>(p);
        // The length is bounded before the checksum reads that many bytes.
        if (size != kPayloadHead + pl->len || pl->len > kUnit - kPayloadHead) _exit(21);
        // Checked again and again while held: the producer must keep off it.
        for (int pass = 0; pass < kPasses; ++pass)
            if (pl->sum != checksum(pl->bytes, pl->len, pl->seq)) _exit(22);
        if (pl->tick != c->dwTimeTick || pl->tick != 1000 + pl->seq * 10) _exit(23);
        // Skipped caches are allowed, repeated or older ones are not.
        if (pl->tick <= last_tick) _exit(24);
        last_tick = pl->tick;
        ++count;
        // Read while the cache is still held; after the release the producer may overwrite it. The
        // producer stops at seq 399, which stays the latest cache, so a reader that skipped others
        // still ends there.
        const bool last = pl->seq == kCaches - 1;
        if (SharedMem_ReleaseReadCache(s, c) != 0) _exit(25);
        if (last) _exit(count >= 2 ? 0 : 26);
    }
    _exit(27);
}

class CacheProcesses : public CacheTest {};

TEST_F(CacheProcesses, ReaderSeesEveryCacheItTakesIntactAndInTickOrder) {
    MakeCache(3);
    // Unflushed output would be copied into both children and could appear more than once.
    fflush(nullptr);
    const pid_t reader = fork();
    if (reader == 0) read_forward(key_);
    ASSERT_GT(reader, 0);
    const pid_t producer = fork();
    if (producer == 0) produce(key_);
    ASSERT_GT(producer, 0);
    for (pid_t pid : {producer, reader}) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << (pid == producer ? "producer" : "reader");
    }
    // The last commit has seq 399, so its tick is 4990.
    EXPECT_EQ(h_->atEntry[h_->iLatestIndex].dwTimeTick, 1000 + (kCaches - 1) * 10);
    for (int k = 0; k <= h_->iPrimaryLast; ++k) EXPECT_EQ(h_->atEntry[k].abyRefCount[kReaderId], 0) << k;
    EXPECT_EQ(semctl(writer_->iSemID, kCacheSector, GETVAL), 1);
}

}  // namespace
}  // namespace cachetest
