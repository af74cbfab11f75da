// The shared layout byte for byte, as C compiles the public header, and as
// a second process sees what the creator wrote.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "ipc_fixture.h"
#include "shmem.h"

// Checks the shared record layout from two sides: the offsets and sizes that C99 code returns are
// compared with literal numbers, and a forked process attaches to a block and reads its header
// bytes at literal offsets. Neither test reads header fields through the C++ structs, so a moved
// field cannot shift both sides alike. C linkage is needed because the function is compiled as C.
extern "C" size_t shm_c_offsets(size_t *out, size_t max);

namespace {

TEST(Layout, HeaderCompiledAsC99HasTheDocumentedOffsets) {
    // An independent restatement of the layout tables.
    const size_t expected[] = {0,  4,  8,  12, 16, 20, 24, 28, 32, 36, 40,  44, 48, 52, 88,  126, 127, 128,
                               24, 28, 32, 36, 40, 44, 48, 52, 56, 60, 64, 103, 104, 32, 41088, 1256, 32, 20};
    size_t got[64];
    // The values arrive as 18 stream offsets, 13 cache offsets and 5 sizes, 36 in all, and the
    // expected table must keep that order.
    size_t n = shm_c_offsets(got, 64);
    ASSERT_EQ(n, sizeof expected / sizeof expected[0]);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(got[i], expected[i]) << "field #" << i;
}

class LayoutIpc : public shmtest::IpcTest {};

TEST_F(LayoutIpc, SecondProcessSeesEveryHeaderFieldTheCreatorWrote) {
    int key = 0;
    TShmBlock *b = MakeBlock("16M", {"4M-a:/tmp/mark", "4M+b", "2M~256~c"}, &key);
    ASSERT_NE(b, nullptr);
    const int sem_id = b->iSemID;
    fflush(nullptr);
    pid_t pid = fork();
    // A failed expectation in the child would never reach the parent's test result, so the child
    // reports by exit status: 10 for a failed attach, 1 for a wrong field. _exit also skips the
    // fixture's teardown here.
    if (pid == 0) {
        TShmBlock *c = nullptr;
        if (SharedMem_Attach(&c, 0, key, 1) != 0) _exit(10);
        const uint8_t *p = static_cast<const uint8_t *>(c->pHeader);
        auto u32 = [&](size_t off) { uint32_t v; memcpy(&v, p + off, 4); return v; };
        const size_t s1 = SHM_SECTOR_HEADER_SIZE, s2 = 2 * SHM_SECTOR_HEADER_SIZE;
        int bad = 0;
        bad |= c->iSectorNum != 3;
        bad |= c->iSemID != sem_id;
        bad |= u32(0) != 1 || u32(4) != 1 || u32(8) != 16u << 20 || u32(12) != 0;
        bad |= u32(16) != 4u << 20 || u32(20) != 3 * 41088 || u32(24) != 3 * 41088;
        bad |= u32(32) != 0xFFFFFFFFu || u32(36) != 0xFFFFFFFFu || u32(40) != 0 || u32(44) != 0xFFFFFFFFu;
        bad |= u32(48) != 1279 || strcmp(reinterpret_cast<const char *>(p + 52), "a") != 0;
        bad |= strcmp(reinterpret_cast<const char *>(p + 88), "/tmp/mark") != 0;
        bad |= p[126] != 0 || p[127] != 1;
        bad |= u32(s1 + 16) != 8u << 20 || u32(s1 + 20) != 4u << 20 || p[s1 + 126] != 1 || p[s1 + 127] != 1;
        // Slots lie 41088 bytes apart for a cache sector too, though its header takes 1256. The
        // area is 8M + 2M = 10M.
        bad |= u32(s2 + 0) != 2 || u32(s2 + 16) != 10u << 20 || u32(s2 + 20) != 8u << 20;
        bad |= u32(s2 + 28) != 256u << 10 || u32(s2 + 36) != 2u << 20 || u32(s2 + 52) != 0xFFFFFFFFu;
        bad |= u32(s2 + 56) != 0xFFFFFFFFu || u32(s2 + 60) != 35 || p[s2 + 103] != 0;
        bad |= strcmp(reinterpret_cast<const char *>(p + s2 + 64), "c") != 0;
        _exit(bad ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
