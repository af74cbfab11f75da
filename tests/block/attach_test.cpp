// Attach and detach of real blocks: the sector count by the byHasNext
// chain, what the handle holds, the failure lines, damaged headers that must
// give -1 and attach nothing, and the grade-7 traces.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "capture.h"
#include "ipc_fixture.h"

namespace {

using shmtest::DebugLevel;
using shmtest::format;
using shmtest::OutputCapture;
using shmtest::ScopedEnv;

// Builds real System V blocks, attaches to them a second time by key and checks the return code,
// the handle and the printed text. MakeBlock hands back a handle with a mapping of its own,
// through which slot() reaches a header; bytes changed there are seen by the next attach, as both
// mappings share the segment. A refused attach must therefore leave the kernel's count at 1, and a
// handle that attach() returns has to be detached by the test.
constexpr size_t H = SHM_SECTOR_HEADER_SIZE;

// Headers lie back to back from the segment start, H bytes apart for a cache sector too, though
// its own header is shorter: slot 7 begins at 7 * 41088 = 287616.
uint8_t *slot(TShmBlock *b, int i) { return static_cast<uint8_t *>(b->pHeader) + i * H; }

// Asks the kernel, so a mapping that no handle points to any more still counts. -1 means the id
// could not be queried and cannot be mistaken for 0 mappings.
int attach_count(int shm_id) {
    struct shmid_ds info;
    return shmctl(shm_id, IPC_STAT, &info) == 0 ? static_cast<int>(info.shm_nattch) : -1;
}

struct Attached {
    int rc;
    TShmBlock *block;
    std::string out, err;
};

// The block pointer starts as null because SharedMem_Attach refuses an out argument that already
// holds a handle.
Attached attach(int key) {
    Attached a{0, nullptr, "", ""};
    OutputCapture cap;
    a.rc = SharedMem_Attach(&a.block, 0, key, 1);
    a.out = cap.out();
    a.err = cap.err();
    return a;
}

void detach_quietly(TShmBlock **b) {
    OutputCapture quiet;
    SharedMem_Detach(b);
}

class Attach : public shmtest::IpcTest {
protected:
    // Members are built in order, so the environment variable is dealt with before level 6 is set.
    // At 6 the grade-7 traces stay silent, which the tests that expect empty output rely on.
    ScopedEnv no_env_level_{"SHM_DEBUG", nullptr};
    DebugLevel level_{6};
};

TEST_F(Attach, HandleDescribesTheSegment) {
    int key = 0;
    ASSERT_NE(MakeBlock("4M", {"1M-a", "1M~b", "1M-c"}, &key), nullptr);
    // Cleared so that the check further down proves this attach sets it, whatever ran before.
    gShm_Clktck = 0;
    Attached a = attach(key);
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.out, "");
    EXPECT_EQ(a.err, "");
    TShmBlock *b = a.block;
    EXPECT_EQ(b->pBase, b->pHeader);
    EXPECT_EQ(b->iShmID, shmget(key, 0, 0));
    EXPECT_EQ(b->iSemID, semget(key, 0, 0));
    EXPECT_EQ(b->iSectorNum, 3);  // the cache sector's byHasNext is read at +103
    EXPECT_EQ(b->dwSegSize, 4u << 20);
    EXPECT_EQ(gShm_Clktck, static_cast<uint32_t>(sysconf(_SC_CLK_TCK)));
    // Clears the local copy; a.block keeps the old address and must not be used from here on.
    detach_quietly(&b);
    EXPECT_EQ(b, nullptr);
}

TEST_F(Attach, AnyHasNextOtherThanOneEndsTheWalk) {
    int key = 0;
    TShmBlock *b = MakeBlock("4M", {"1M-a", "1M~b", "1M-c"}, &key);
    ASSERT_NE(b, nullptr);
    uint8_t &has_next = reinterpret_cast<TCacheHeader *>(slot(b, 1))->byHasNext;
    // Only 1 continues the walk; 0xFF shows that the test is not for non-zero. The flag sits in
    // slot 1, so slots 0 and 1 are counted and the result is 2.
    for (uint8_t value : {0, 2, 0xFF}) {
        SCOPED_TRACE(static_cast<int>(value));
        has_next = value;
        Attached a = attach(key);
        ASSERT_EQ(a.rc, 0);
        EXPECT_EQ(a.block->iSectorNum, 2);
        TShmSector *s = nullptr;
        OutputCapture cap;
        // Slot 2 still holds an intact header, but with a count of 2 the valid indices are 0 and
        // 1.
        EXPECT_EQ(SharedMem_InitSector(a.block, &s, 2, 3), -1);
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(cap.out(), "");
        EXPECT_EQ(cap.err(), "Shared Memory initialized failed: invalid index\n");
        detach_quietly(&a.block);
    }
}

TEST_F(Attach, FailuresAttachNothing) {
    int key = 0;
    TShmBlock *made = MakeBlock("4M", {"1M-a"}, &key);
    ASSERT_NE(made, nullptr);

    // The out argument already holds a handle, or is missing.
    TShmBlock *keep = made;
    {
        OutputCapture cap;
        EXPECT_EQ(SharedMem_Attach(&keep, 0, key, 1), -1);
        EXPECT_EQ(SharedMem_Attach(nullptr, 0, key, 1), -1);
        EXPECT_EQ(cap.err(), "");
    }
    EXPECT_EQ(keep, made);
    EXPECT_EQ(attach_count(made->iShmID), 1);

    // No segment under the key.
    const int none = NewKey();
    Attached a = attach(none);
    EXPECT_EQ(a.rc, -1);
    EXPECT_EQ(a.block, nullptr);
    EXPECT_EQ(a.out, "");
    EXPECT_EQ(a.err, format("Shared Memory %d get nothing?\n", none));

    // A segment without its semaphore set.
    const int bare = NewKey();
    // A new segment is all zero, so its first header would be refused as well; getting the
    // semaphore line shows that the set is looked up before the header is judged.
    const int bare_id = shmget(bare, 2 * H, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(bare_id, 0);
    a = attach(bare);
    EXPECT_EQ(a.rc, -1);
    EXPECT_EQ(a.block, nullptr);
    EXPECT_EQ(a.out, "");
    EXPECT_EQ(a.err, std::string("fail to get semaphore.: ") + strerror(EINVAL) + "\n");
    EXPECT_EQ(attach_count(bare_id), 0);
    EXPECT_LT(semget(bare, 0, 0), 0) << "attach must not create a set";
}

// Another process may have damaged the headers: attach refuses, maps
// nothing and never reads outside the segment.
TEST_F(Attach, DamagedHeadersGiveMinusOne) {
    // 41 KiB is 41984 bytes: one header of 41088 fits, a second would end at 82176. 321 KiB is
    // 328704, exactly 8 * 41088, so a ninth header would start at the segment end.
    struct {
        const char *name;
        const char *total;
        int sectors;
        int damaged;  // header to damage
        void (*damage)(uint8_t *header);
        const char *line;  // %d = key
    } const cases[] = {
        {"the only header of a 41 KiB block says another follows", "41", 1, 0,
         [](uint8_t *h) { reinterpret_cast<TStreamHeader *>(h)->byHasNext = 1; },
         "Shared Memory %d damaged: sector chain passes the segment end!\n"},
        {"the last slot ends at the segment end and says another follows", "321", 8, 7,
         [](uint8_t *h) { reinterpret_cast<TStreamHeader *>(h)->byHasNext = 1; },
         "Shared Memory %d damaged: sector chain passes the segment end!\n"},
        {"a cache header at the end says another follows (+103)", "41", 1, 0,
         [](uint8_t *h) {
             // With the mode set to cache, the walk reads the flag at the cache header's offset
             // instead of the frame queue's.
             reinterpret_cast<TCacheHeader *>(h)->dwMode = SHM_MODE_CACHE;
             reinterpret_cast<TCacheHeader *>(h)->byHasNext = 1;
         },
         "Shared Memory %d damaged: sector chain passes the segment end!\n"},
        {"first header of kind memmgr", "4M", 2, 0,
         [](uint8_t *h) { reinterpret_cast<TStreamHeader *>(h)->dwMemKind = SHM_KIND_MEMMGR; },
         "Invalid memory type!!\n"},
        {"first header of kind 0", "4M", 2, 0, [](uint8_t *h) { std::memset(h, 0, 8); }, "Invalid memory type!!\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int key = 0;
        std::vector<std::string> specs;
        for (int i = 0; i < c.sectors; ++i) specs.push_back("1-s" + std::to_string(i));
        TShmBlock *b = MakeBlock(c.total, specs, &key);
        ASSERT_NE(b, nullptr);
        c.damage(slot(b, c.damaged));
        Attached a = attach(key);
        EXPECT_EQ(a.rc, -1);
        EXPECT_EQ(a.block, nullptr);
        EXPECT_EQ(a.err, std::string(c.line).find("%d") != std::string::npos ? format(c.line, key) : c.line);
        EXPECT_EQ(attach_count(b->iShmID), 1) << "the failed attach left a mapping";
    }
}

TEST_F(Attach, ASegmentSmallerThanOneHeaderIsRefused) {
    const int key = NewKey();
    ASSERT_GE(shmget(key, 100, IPC_CREAT | IPC_EXCL | 0600), 0);
    {
        OutputCapture quiet;
        // Without a set the attach would stop at the semaphore line and not get as far as the
        // header.
        ASSERT_GE(SharedMem_InitSemaphore(key, 1), 0);
    }
    Attached a = attach(key);
    EXPECT_EQ(a.rc, -1);
    EXPECT_EQ(a.block, nullptr);
    EXPECT_EQ(a.err, "Invalid memory type!!\n");
}

TEST_F(Attach, DetachAndDeinitRefuseNothingToClose) {
    TShmBlock *none = nullptr;
    TShmSector *no_sector = nullptr;
    OutputCapture cap;
    EXPECT_EQ(SharedMem_Detach(nullptr), -1);
    EXPECT_EQ(SharedMem_Detach(&none), -1);
    EXPECT_EQ(SharedMem_DeinitSector(nullptr), -1);
    EXPECT_EQ(SharedMem_DeinitSector(&no_sector), -1);
    EXPECT_EQ(cap.err(), "");
}

TEST_F(Attach, Grade7TracesAttachOpenAndDetach) {
    int key = 0;
    ASSERT_NE(MakeBlock("4M", {"1M-main", "1M~snap"}, &key), nullptr);
    for (int lvl : {7, 6}) {
        SCOPED_TRACE(lvl);
        DebugLevel level(lvl);
        TShmBlock *b = nullptr;
        TShmSector *s = nullptr;
        OutputCapture cap;
        ASSERT_EQ(SharedMem_Attach(&b, 0, key, 1), 0);
        ASSERT_EQ(SharedMem_InitSector(b, &s, 1, 0), 0);
        // Both addresses are saved here, since closing the sector and detaching set the pointers
        // to null.
        void *header = s->pHeader;
        void *seg = b->pHeader;
        ASSERT_EQ(SharedMem_DeinitSector(&s), 0);
        EXPECT_EQ(s, nullptr);
        ASSERT_EQ(SharedMem_Detach(&b), 0);
        const std::string out = cap.err();
        if (lvl == 7) {
            // Three lines for four calls: closing the sector prints nothing.
            EXPECT_EQ(out, format("[shmem] : Shared Memory %d SectorNum 2 attached to %p.\n", key, seg) +
                               format("[shmem] : Shared Memory Sector 1 Tag snap initialized head: %p ptr: %p\n", seg,
                                      header) +
                               format("[shmem] : Shared Memory %p detach!\n", seg));
        } else {
            EXPECT_EQ(out, "");
        }
    }
}

}  // namespace
