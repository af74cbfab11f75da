// "delete", "reconfig", "read" and "peek" run as a user runs them, on real
// blocks whose keys the temp XML files name; the headers are looked at (and
// filled with frames) through the test's own attachment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "config.h"
#include "helpers.h"
#include "ipc_fixture.h"
#include "run_utility.h"
#include "shmem.h"

namespace {

using shmtest::run_utility;
using shmtest::TempFile;
using utiltest::block;
using utiltest::doc;
using utiltest::el;
using utiltest::sector;
using utiltest::sysv;

const std::string kEnd = "end\n";
constexpr uint32_t kHeaders = SHM_SECTOR_HEADER_SIZE;

TStreamHeader *stream(TShmBlock *b, int i) {
    return reinterpret_cast<TStreamHeader *>(b->pBase + static_cast<size_t>(i) * kHeaders);
}

// The attach's own line goes to standard error with the library's lines;
// the command's line to standard output.
std::string no_block(int key) { return "Shared Memory " + std::to_string(key) + " get nothing?\n"; }
const std::string kAttachFailed = "Attach SharedMemBlock failed!\n";

class Maintenance : public shmtest::IpcTest {
protected:
    // Frames of `size` bytes with these ticks, written into sector i the way
    // a producer writes them (reservation, bytes, commit).
    void WriteFrames(TShmBlock *b, int i, const std::vector<uint32_t> &ticks, uint32_t size) {
        TShmSector *s = OpenSector(b, i, 3);
        ASSERT_NE(s, nullptr);
        for (uint32_t tick : ticks) {
            void *data = nullptr;
            ASSERT_EQ(SharedMem_RequestWriteBuffer(s, &data, size), 0);
            memset(data, 0x5A, size);
            const TWriteParam w{data, 0, size, tick};
            ASSERT_EQ(SharedMem_UpdateWrite(s, &w), 0);
        }
    }
};

TEST_F(Maintenance, DeleteRemovesTheBlockWhateverItsType) {
    for (const char *type : {"sysv", "SYSV", "memmgr", "cmem", "tape"}) {
        SCOPED_TRACE(type);
        const int key = NewKey();
        ASSERT_EQ(shmtest::create_block(key, "1M", {"64-q"}), 0);
        const int shm = utiltest::shm_id(key), sem = utiltest::sem_id(key);
        TempFile xml(doc(block(0, el("type", type) + el("shmkey", std::to_string(key)))));
        auto r = run_utility("delete", xml.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Shared Memory " + std::to_string(key) + " Segment ID: " + std::to_string(shm) +
                             " removed\nSemaphore " + std::to_string(key) + " ID " + std::to_string(sem) +
                             " removed\n" + kEnd);
        EXPECT_LT(utiltest::shm_id(key), 0);
        EXPECT_LT(utiltest::sem_id(key), 0);
    }
}

// Only "memmgr" is skipped; "cmem" (and any other word) is reconfigured.
TEST_F(Maintenance, ReconfigSkipsMemmgrOnly) {
    const struct {
        const char *type;
        std::string out;
        bool skipped;
    } cases[] = {
        {"memmgr", "skiped!\n", true},
        {"cmem", "", false},
        {"sysv", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        int key = 0;
        TShmBlock *b = MakeBlock("2M", {"1M-q"}, &key);
        ASSERT_NE(b, nullptr);
        WriteFrames(b, 0, {1000, 1040}, 64);
        const uint32_t old_end = stream(b, 0)->dwEndOffset;
        TempFile xml(doc(block(0, el("type", c.type) + el("shmkey", std::to_string(key)) +
                                      el("preconfig1", sector(0, "", "512K")))));
        auto r = run_utility("reconfig", xml.path(), {"0", "1"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, (c.skipped ? "" : "Sector[0] = 524288\n") + kEnd);
        // A skipped block keeps its area and frames; a reconfigured one is
        // emptied and re-sized.
        EXPECT_EQ(stream(b, 0)->dwEndOffset, c.skipped ? old_end : 512u << 10);
        EXPECT_EQ(stream(b, 0)->iLatestIndex, c.skipped ? 1 : -1);
    }
}

// Allow "1" gives '+', every other text (or none) '-'; sizes are MiB with an
// 'M' or 'm', KiB otherwise, and each area starts where the one before ends.
TEST_F(Maintenance, ReconfigGivesThePresetsSizesAndTimeshiftSigns) {
    int key = 0;
    TShmBlock *b = MakeBlock("8M", {"1M+a", "1M+b", "1M+c", "1M+d"}, &key);
    ASSERT_NE(b, nullptr);
    WriteFrames(b, 1, {1000, 1040, 1080}, 64);
    // Preset 2 is there to show that ConfigID picks the preset.
    const std::string preset1 = sector(0, "", "2M", "", "1") + sector(1, "", "1024") +
                                sector(2, "", "512K", "", "yes") + sector(3, "", "1m", "", "2");
    const std::string preset2 = sector(0, "", "4M", "", "1");
    TempFile xml(doc(block(0, sysv(key, "8M", el("preconfig1", preset1) + el("preconfig2", preset2)))));
    auto r = run_utility("reconfig", xml.path(), {"0", "1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Sector[0] timeshift = 2097152\nSector[1] = 1048576\nSector[2] = 524288\nSector[3] = 1048576\n" +
                         kEnd);
    const struct {
        uint32_t start, end;
        uint8_t timeshift;
    } want[] = {
        {4 * kHeaders, 2u << 20, 1},
        {2u << 20, 3u << 20, 0},
        {3u << 20, (3u << 20) + (512u << 10), 0},
        {(3u << 20) + (512u << 10), (4u << 20) + (512u << 10), 0},
    };
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const TStreamHeader *h = stream(b, i);
        EXPECT_EQ(h->dwStartOffset, want[i].start);
        EXPECT_EQ(h->dwWriteOffset, want[i].start);
        EXPECT_EQ(h->dwEndOffset, want[i].end);
        EXPECT_EQ(h->byTimeshift, want[i].timeshift);
        EXPECT_EQ(h->iLatestIndex, -1);
        EXPECT_EQ(h->dwDuration, 0u);
    }
}

// A preset without a size for slot 0 gives no spec at all: every frame
// queue is emptied and keeps its area.  A preset the file lacks is refused
// before the block is attached: its frames stay.
TEST_F(Maintenance, ReconfigWithoutPresetSizesOnlyEmptiesTheQueues) {
    int key = 0;
    TShmBlock *b = MakeBlock("4M", {"1M+a", "1M-b"}, &key);
    ASSERT_NE(b, nullptr);
    WriteFrames(b, 0, {1000, 1040}, 64);
    WriteFrames(b, 1, {1000, 1040}, 64);
    TempFile xml(doc(block(0, sysv(key, "4M", el("preconfig1", sector(1, "", "2M", "", "1"))))));
    auto missing = run_utility("reconfig", xml.path(), {"0", "7"});
    EXPECT_EQ(missing.status, 5);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, xml.path() + ": /root/shmem/block0/preconfig7: no such preset\n");
    for (int i = 0; i < 2; ++i) EXPECT_EQ(stream(b, i)->iLatestIndex, 1) << "frames of queue " << i;

    auto r = run_utility("reconfig", xml.path(), {"0", "1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kEnd);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(stream(b, i)->iLatestIndex, -1);
        EXPECT_EQ(stream(b, i)->dwEndOffset, (i + 1u) << 20);
    }
    EXPECT_EQ(stream(b, 0)->byTimeshift, 1);
    EXPECT_EQ(stream(b, 1)->byTimeshift, 0);
}

// A refused preset changes nothing: the frames and areas stay, and the
// status says that the block operation failed.
TEST_F(Maintenance, ReconfigFailureLeavesTheBlockAsItWas) {
    const struct {
        const char *name;
        std::string preset;
        std::string err;
    } cases[] = {
        {"more sizes than sectors", sector(0, "", "1M") + sector(1, "", "1M") + sector(2, "", "1M"), ""},
        // 64 KiB from the segment's start ends inside the two header slots.
        {"area ends before it starts", sector(0, "", "64"),
         "[shmem] : SharedMem_Reconfig Sector[0] [0x14100 - 0x10000] ends before it starts\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int key = 0;
        TShmBlock *b = MakeBlock("4M", {"1M+a", "1M-b"}, &key);
        ASSERT_NE(b, nullptr);
        WriteFrames(b, 0, {1000, 1040}, 64);
        std::vector<uint8_t> before(b->pBase, b->pBase + 2 * kHeaders);
        TempFile xml(doc(block(0, sysv(key, "4M", el("preconfig1", c.preset)))));
        auto r = run_utility("reconfig", xml.path(), {"0", "1"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "Reconfig failed!\n");
        EXPECT_EQ(r.err, c.err + kEnd);
        EXPECT_TRUE(std::equal(before.begin(), before.end(), b->pBase)) << "a header changed";
    }
}

// Each command that attaches says so when it cannot, after the attach's own
// reason; a sector index beyond the last one is reported by the opening of
// the handle, and the command prints nothing of its own.  No block under
// the key is status 6, any other failure 2.
TEST_F(Maintenance, CommandsThatCannotOpenTheirSectorSaySoAndEnd) {
    int key = 0;
    TShmBlock *b = MakeBlock("4M", {"1M-a", "1M-b"}, &key);
    ASSERT_NE(b, nullptr);
    int wrong_kind = 0;
    TShmBlock *w = MakeBlock("4M", {"1M-a"}, &wrong_kind);
    ASSERT_NE(w, nullptr);
    stream(w, 0)->dwMemKind = SHM_KIND_CMEM;
    const int missing = NewKey();
    const std::string bad_index = "Shared Memory initialized failed: invalid index\n";
    const struct {
        const char *role;
        int key;
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {"read", key, {"0", "2"}, 2, "", bad_index + kEnd},
        {"peek", key, {"0", "2"}, 2, "", bad_index + kEnd},
        {"peek", key, {"0", "99"}, 2, "", bad_index + kEnd},
        {"read", missing, {"0", "0"}, 6, kAttachFailed, no_block(missing) + kEnd},
        {"peek", missing, {"0"}, 6, kAttachFailed, no_block(missing) + kEnd},
        {"reconfig", missing, {"0", "1"}, 6, kAttachFailed, no_block(missing) + kEnd},
        {"read", wrong_kind, {"0"}, 2, kAttachFailed, "Invalid memory type!!\n" + kEnd},
        {"reconfig", wrong_kind, {"0", "1"}, 2, kAttachFailed, "Invalid memory type!!\n" + kEnd},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.role) + " " + std::to_string(c.key) + " " + c.args.back());
        TempFile xml(doc(block(0, sysv(c.key, "4M", el("preconfig1", sector(0, "", "2M"))))));
        auto r = run_utility(c.role, xml.path(), c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(stream(b, 0)->dwEndOffset, 1u << 20);  // nothing was reconfigured
}

// peek prints whole seconds, the remainder dropped, whether or not the queue
// has timeshift; a cache sector and an empty queue give 0.
TEST_F(Maintenance, PeekPrintsTheDurationInWholeSeconds) {
    int key = 0;
    TShmBlock *b = MakeBlock("8M", {"1M+ts", "1M-live", "1M~64~snap", "1M-empty", "1M-short"}, &key);
    ASSERT_NE(b, nullptr);
    WriteFrames(b, 0, {1000, 5000, 13500}, 64);
    WriteFrames(b, 1, {1000, 13500}, 64);
    WriteFrames(b, 4, {1000, 1999}, 64);
    TempFile xml(doc(block(0, sysv(key, "8M"))));
    const char *want[] = {"12\n", "12\n", "0\n", "0\n", "0\n"};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        auto r = run_utility("peek", xml.path(), {"0", std::to_string(i)});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, want[i]);
        EXPECT_EQ(r.err, kEnd);
    }
}

// One monitor line a second until SIGTERM; then the handles go and "end".
TEST_F(Maintenance, ReadPrintsTheMonitorLineUntilSigterm) {
    int key = 0;
    liveness_ = shmtest::Liveness::kRealHandles;  // only the writer's handle (attach ID 3) is open
    TShmBlock *b = MakeBlock("2M", {"512-cam"}, &key);
    ASSERT_NE(b, nullptr);
    // 3 frames of 1000 bytes over 80 ms: 3000 bytes * 8 / 80 ms = 300 kbit/s,
    // 2 intervals in 80 ms = 25 frames a second.
    WriteFrames(b, 0, {1000, 1040, 1080}, 1000);
    // A block's only sector spans the whole block.  After the monitor line,
    // the attach IDs alive.
    const std::string line = "cam: Off. [0xa080 - 0x200000] Dur. 80 Br. 300/300 OI 0 LI 2 BI 2 FPS 25000\n"
                             "cam: live attach IDs 3(1)\n";
    TempFile xml(doc(block(3, sysv(key, "2M"))));
    utiltest::Started run(shmtest::utility_path("shmem-read"), {"3"}, {"SHMEM_CONFIG=" + xml.path()});
    // Two seconds' lines, whatever they say: a wrong line must fail, not be
    // waited for.
    ASSERT_TRUE(run.wait_out("\n", 4));
    run.signal(SIGTERM);
    auto r = run.finish();
    EXPECT_EQ(r.status, 0);
    ASSERT_GE(r.out.size(), 2 * line.size());
    std::string lines;
    while (lines.size() < r.out.size()) lines += line;
    EXPECT_EQ(r.out, lines);
    EXPECT_EQ(r.err, kEnd);
}

// A frame held in the writer's way: the line after the live IDs names the
// entry and who holds it.
TEST_F(Maintenance, ReadNamesWhatKeepsTheWriterOut) {
    int key = 0;
    liveness_ = shmtest::Liveness::kRealHandles;
    TShmBlock *b = MakeBlock("2M", {"2M-cam"}, &key);
    ASSERT_NE(b, nullptr);
    TShmSector *w = OpenSector(b, 0, 100);
    TShmSector *r = OpenSector(b, 0, 5);
    TStreamHeader *h = stream(b, 0);
    const uint32_t half = (h->dwEndOffset - h->dwStartOffset) / 2;
    for (uint32_t tick : {1000u, 1040u}) {
        void *data = nullptr;
        ASSERT_EQ(SharedMem_RequestWriteBuffer(w, &data, half), 0);
        const TWriteParam p{data, 0, half, tick};
        ASSERT_EQ(SharedMem_UpdateWrite(w, &p), 0);
    }
    TBufClient *c = nullptr;
    TQueryParam q{};
    q.dwFlags = SHM_QUERY_RING | SHM_QUERY_FROM_OLDEST;  // the first frame
    void *data = nullptr;
    int taken, reserved;
    {
        shmtest::OutputCapture quiet;
        taken = SharedMem_QueryReadBuffer(r, &c, &data, nullptr, &q);
        reserved = SharedMem_RequestWriteBuffer(w, &data, half);
    }
    ASSERT_EQ(taken, 0) << q.iResult;
    ASSERT_EQ(c->iIndex, 0);
    ASSERT_EQ(reserved, -1) << "the held frame 0 is in the way";
    TempFile xml(doc(block(3, sysv(key, "2M"))));
    utiltest::Started run(shmtest::utility_path("shmem-read"), {"3"}, {"SHMEM_CONFIG=" + xml.path()});
    ASSERT_TRUE(run.wait_out("\n", 3));
    run.signal(SIGTERM);
    auto res = run.finish();
    EXPECT_NE(res.out.find("\ncam: live attach IDs 5(1)\ncam: the writer waits on frame 0, held by attach ID 5\n"),
              std::string::npos)
        << res.out;
    shmtest::OutputCapture quiet;
    SharedMem_FreeBufClient(&c);
}

// A signal that is already pending when the utility starts (its parent had
// it blocked, and the utility unblocks it) sets the exit request before the
// walk: the file is still checked, nothing is handled, and read prints no
// line but releases what it opened and ends with "end".
TEST_F(Maintenance, ReadAfterASignalInTheBlockLoopPrintsNothing) {
    int key = 0;
    ASSERT_NE(MakeBlock("2M", {"512-cam"}, &key), nullptr);
    TempFile xml(doc(block(0, sysv(key, "2M"))));
    int out = shmtest::temp_fd(), err = shmtest::temp_fd();
    ASSERT_GE(out, 0);
    ASSERT_GE(err, 0);
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, nullptr);
        raise(SIGTERM);  // pending, and the mask goes with the exec
        setenv("SHMEM_CONFIG", xml.path().c_str(), 1);
        unsetenv("SHM_DEBUG");
        shmtest::exec_program(shmtest::utility_path("shmem-read"), {"0"});
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(shmtest::read_all(out), "");
    EXPECT_EQ(shmtest::read_all(err), kEnd);
    close(out);
    close(err);
}

// The final step called directly: both handles are given back, so the
// segment has no more attachments than before (the test's own).
TEST_F(Maintenance, ReadSectorReleasesWhatItOpened) {
    int key = 0;
    TShmBlock *b = MakeBlock("2M", {"512-cam"}, &key);
    ASSERT_NE(b, nullptr);
    WriteFrames(b, 0, {1000, 3500}, 64);
    auto attachments = [&] {
        shmid_ds info{};
        shmctl(b->iShmID, IPC_STAT, &info);
        return info.shm_nattch;
    };
    const auto before = attachments();
    snprintf(g_tShmAllocateParam.szShmKey, sizeof g_tShmAllocateParam.szShmKey, "%d", key);
    const struct {
        int role;
        std::string out;
    } cases[] = {{APP_READ, ""}, {APP_PEEK, "2\n"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.role);
        g_eApplicationName = c.role;
        g_Exit = 1;  // "read" must not print a line, nor wait
        shmtest::OutputCapture out;
        EXPECT_EQ(ReadSector(0), 0);
        EXPECT_EQ(out.out(), c.out);
        EXPECT_EQ(attachments(), before);
    }
    g_Exit = 0;
    g_eApplicationName = 0;
    memset(&g_tShmAllocateParam, 0, sizeof g_tShmAllocateParam);
}

}  // namespace
