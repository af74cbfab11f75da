// A reader that dies holding frames costs the others nothing: the kernel
// lowers its attach ID's liveness semaphore, and whoever meets its holds
// (the frame writer, frame caching, a new handle of the same ID) clears
// them, with no reset.  Readers here are forked processes that attach the
// block themselves and are killed with SIGKILL while they hold something.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "capture.h"
#include "frames.h"
#include "ipc_fixture.h"
#include "shmem.h"

namespace {

using shmtest::Stream;

// A forked process with a sector handle of its own.  It runs `body` and
// then waits until it is told to go on (or killed): 'y' on its pipe means
// the body succeeded, 'n' that it failed.
class Process {
public:
    template <typename Body>
    Process(int key, int sector, int attach_id, Body body, const char *out_path = "/dev/null") {
        int to_parent[2], to_child[2];
        if (pipe(to_parent) != 0 || pipe(to_child) != 0) return;
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            close(to_parent[0]);
            close(to_child[1]);
            if (FILE *out = freopen(out_path, "w", stderr)) setvbuf(out, nullptr, _IONBF, 0);
            TShmBlock *b = nullptr;
            TShmSector *s = nullptr;
            gShm_DebugLevel = 5;
            const bool ok = SharedMem_Attach(&b, 0, key, 1) == 0 && (gShm_DebugLevel = 5) &&
                            SharedMem_InitSector(b, &s, sector, attach_id) == 0 && body(b, s);
            const char answer = ok ? 'y' : 'n';
            if (write(to_parent[1], &answer, 1) != 1) _exit(3);
            char go = 0;
            if (read(to_child[0], &go, 1) == 1 && go == 'c') SharedMem_DeinitSector(&s);
            if (read(to_child[0], &go, 1) == 1) _exit(0);  // until the parent ends it
            _exit(0);
        }
        close(to_parent[1]);
        close(to_child[0]);
        from_ = to_parent[0];
        to_ = to_child[1];
    }
    ~Process() {
        Kill();
        if (from_ >= 0) close(from_);
        if (to_ >= 0) close(to_);
    }
    // The body's answer.
    bool Ready() {
        char answer = 0;
        return read(from_, &answer, 1) == 1 && answer == 'y';
    }
    // Closes the child's handle; it stays alive.
    void CloseHandle() {
        const char c = 'c';
        EXPECT_EQ(write(to_, &c, 1), 1);
        usleep(50000);
    }
    void Kill() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int from_ = -1, to_ = -1;
};

// Takes the latest frame (or a copy of it) and keeps it.
bool HoldOne(TShmSector *s, uint32_t flags) {
    TBufClient *c = nullptr;
    void *data = nullptr;
    uint32_t size = 0;
    TQueryParam q{};
    q.dwFlags = flags;
    return SharedMem_QueryReadBuffer(s, &c, &data, &size, &q) == 0;
}

uint32_t IdBytes(const TShmEntry *entries, int count, int id) {
    uint32_t sum = 0;
    for (int k = 0; k < count; ++k) sum += entries[k].abyRefCount[id];
    return sum;
}

std::string Slurp(const std::string &path) {
    std::string text;
    if (FILE *f = fopen(path.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        fclose(f);
    }
    return text;
}

class Liveness : public shmtest::IpcTest {
protected:
    void SetUp() override { liveness_ = shmtest::Liveness::kRealHandles; }

    // Two frames of half the data area each: the third reservation goes back
    // to entry 0.
    uint32_t Half(TShmSector *w) const { return (Stream(w)->dwEndOffset - Stream(w)->dwStartOffset) / 2; }

    // A frame queue "main" with the first of those frames in entry 0, and
    // the producer's handle (attach ID 100, which holds nothing).
    void OneFrame() {
        block_ = MakeBlock("1M", {"1M-main"}, &key_);
        ASSERT_NE(block_, nullptr);
        w_ = OpenSector(block_, 0, 100);
        half_ = Half(w_);
        ASSERT_EQ(shmtest::CommitFrame(w_, half_, 0, 1000), 0);
    }
    // The next frame, with tick `tick`: its entry, or -1 (w_->iLastError).
    int Next(uint32_t tick) { return shmtest::CommitFrame(w_, half_, 0, tick); }

    int key_ = 0;
    TShmBlock *block_ = nullptr;
    TShmSector *w_ = nullptr;
    uint32_t half_ = 0;

    shmtest::TempFile out_{"", ".out"};  // a child's standard error, where the library's lines go
};

TEST_F(Liveness, TheWriterClearsADeadReadersHoldAndGoesOn) {
    OneFrame();
    {
        Process victim(key_, 0, 3, [](TShmBlock *, TShmSector *s) { return HoldOne(s, SHM_QUERY_RING); });
        ASSERT_TRUE(victim.Ready());
        EXPECT_EQ(Stream(w_)->atEntry[0].abyRefCount[3], 1);
        uint32_t mask = 0;
        int counts[SHM_REF_SLOTS];
        ASSERT_EQ(SharedMem_GetLiveAttachIDs(block_, &mask, counts), 0);
        EXPECT_EQ(mask, 1u << 3);
        EXPECT_EQ(counts[3], 1);
    }  // killed
    uint32_t mask = 1;
    ASSERT_EQ(SharedMem_GetLiveAttachIDs(block_, &mask, nullptr), 0);
    EXPECT_EQ(mask, 0u);
    ASSERT_EQ(Next(1010), 1);
    shmtest::OutputCapture out;
    gShm_DebugLevel = 5;
    EXPECT_EQ(Next(1020), 0) << "refused with " << w_->iLastError;
    EXPECT_EQ(out.err(), "[shmem] : main: attach ID 3 is gone, 1 holds cleared\n");
}

TEST_F(Liveness, HoldsOfAnIdStayWhileAnyProcessWithItLives) {
    OneFrame();
    Process holder(key_, 0, 5, [](TShmBlock *, TShmSector *s) { return HoldOne(s, SHM_QUERY_RING); });
    ASSERT_TRUE(holder.Ready());
    Process sibling(key_, 0, 5, [](TShmBlock *, TShmSector *) { return true; });
    ASSERT_TRUE(sibling.Ready());
    holder.Kill();
    ASSERT_EQ(Next(1010), 1);
    shmtest::OutputCapture quiet;
    EXPECT_EQ(Next(1020), -1) << "attach ID 5 lives in the sibling";
    EXPECT_EQ(w_->iLastError, SHM_WERR_OCCUPIED);
    sibling.CloseHandle();
    EXPECT_EQ(Next(1020), 0) << "nobody with ID 5 is left";
    EXPECT_EQ(Stream(w_)->atEntry[0].abyRefCount[5], 0);
}

TEST_F(Liveness, ARestartedReaderDoesNotInheritTheDeadHolds) {
    OneFrame();
    {
        Process victim(key_, 0, 6, [](TShmBlock *, TShmSector *s) { return HoldOne(s, SHM_QUERY_RING); });
        ASSERT_TRUE(victim.Ready());
    }  // killed
    ASSERT_EQ(Stream(w_)->atEntry[0].abyRefCount[6], 1);
    ASSERT_EQ(Next(1010), 1);
    // Restarted at once, before the producer's next reservation: its open
    // clears the dead hold, and it reads on.
    Process again(
        key_, 0, 6,
        [](TShmBlock *, TShmSector *s) {
            return Stream(s)->atEntry[0].abyRefCount[6] == 0 && HoldOne(s, SHM_QUERY_RING) &&
                   Stream(s)->atEntry[1].abyRefCount[6] == 1;
        },
        out_.path().c_str());
    ASSERT_TRUE(again.Ready());
    EXPECT_NE(Slurp(out_.path()).find("[shmem] : main: attach ID 6 is gone, 1 holds cleared\n"), std::string::npos)
        << Slurp(out_.path());
    EXPECT_EQ(Next(1020), 0) << "refused with " << w_->iLastError;
}

// A block whose set has only the sector semaphores, as a build without
// liveness makes it: nothing is cleared, the writer is refused as before.
TEST_F(Liveness, ABlockWithoutLivenessSemaphoresBehavesAsBefore) {
    const int key = NewKey();
    ASSERT_EQ(shmtest::create_block(key, "1M", {"1M-main"}, 65536, shmtest::Liveness::kRealHandles), 0);
    const int old_set = semget(static_cast<key_t>(key), 0, 0);
    ASSERT_GE(old_set, 0);
    ASSERT_EQ(semctl(old_set, 0, IPC_RMID), 0);
    const int set = semget(static_cast<key_t>(key), 1, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(set, 0);
    union {
        int val;
    } one = {1};
    ASSERT_EQ(semctl(set, 0, SETVAL, one), 0);
    TShmBlock *b = nullptr;
    {
        shmtest::OutputCapture quiet;
        ASSERT_EQ(SharedMem_Attach(&b, 0, key, 1), 0);
    }
    EXPECT_EQ(b->iLiveSemBase, -1);
    uint32_t mask = 7;
    EXPECT_EQ(SharedMem_GetLiveAttachIDs(b, &mask, nullptr), -1);
    EXPECT_EQ(mask, 0u);
    TShmSector *w = OpenSector(b, 0, 100);
    const uint32_t half = Half(w);
    ASSERT_EQ(shmtest::CommitFrame(w, half, 0, 1000), 0);
    {
        Process victim(key, 0, 3, [](TShmBlock *, TShmSector *s) { return HoldOne(s, SHM_QUERY_RING); });
        ASSERT_TRUE(victim.Ready());
    }
    ASSERT_EQ(shmtest::CommitFrame(w, half, 0, 1010), 1);
    {
        shmtest::OutputCapture quiet;
        EXPECT_EQ(shmtest::CommitFrame(w, half, 0, 1020), -1);
    }
    EXPECT_EQ(w->iLastError, SHM_WERR_OCCUPIED);
    EXPECT_EQ(Stream(w)->atEntry[0].abyRefCount[3], 1) << "the dead hold stays until a reset";
    SharedMem_Detach(&b);  // the fixture closes the sector handle
}

// A reader killed while it holds a copy in the add-on cache: when frame
// caching finds no free buffer for the next copy, it clears the dead hold
// and takes that buffer.  The add-on cache has two buffers; the live reader
// holds one copy while it asks for the next.
TEST_F(Liveness, FrameCachingClearsADeadReadersCopyHold) {
    int key = 0;
    TShmBlock *b = MakeBlock("4M", {"2M-main", "128K~64~streaming"}, &key);
    ASSERT_NE(b, nullptr);
    TShmSector *w = OpenSector(b, 0, 100);
    TShmSector *r = OpenSector(b, 0, 0);
    ASSERT_NE(r->pCacheHeader, nullptr);
    ASSERT_EQ(shmtest::CommitFrame(w, 1000, 0, 1000), 0);
    {
        Process victim(key, 0, 1, [](TShmBlock *, TShmSector *s) { return HoldOne(s, SHM_QUERY_CACHE); });
        ASSERT_TRUE(victim.Ready());
    }
    ASSERT_EQ(IdBytes(r->pCacheHeader->atEntry, SHM_CACHE_ENTRY_COUNT, 1), 1u);
    EXPECT_EQ(IdBytes(Stream(w)->atEntry, SHM_STREAM_ENTRY_COUNT, 1), 0u) << "the copy gave the ring hold back";
    std::string out;
    TBufClient *clients[2] = {nullptr, nullptr};
    for (int n = 1; n <= 6; ++n) {
        SCOPED_TRACE(n);
        ASSERT_EQ(shmtest::CommitFrame(w, 1000, 0, 1000 + 10 * n), n);
        // Hand over hand: this client goes on after the other one's frame
        // while the other still holds its copy, and gives it back after.
        TBufClient *&c = clients[n % 2];
        TBufClient *other = clients[(n + 1) % 2];
        void *data = nullptr;
        uint32_t size = 0;
        TQueryParam q{};
        q.dwFlags = SHM_QUERY_CACHE;
        q.dwRefTimeTick = 1000 + 10 * n;
        shmtest::OutputCapture capture;
        gShm_DebugLevel = 5;
        if (c != nullptr && other != nullptr) {
            c->iIndex = other->iIndex;
            c->dwTimeTick = other->dwTimeTick;
        }
        ASSERT_EQ(SharedMem_QueryReadBuffer(r, &c, &data, &size, &q), 0);
        if (other != nullptr) {
            ASSERT_EQ(SharedMem_ReleaseBufClient(other), 0);
        }
        out += capture.err();
    }
    for (TBufClient *&c : clients) SharedMem_FreeBufClient(&c);
    EXPECT_EQ(IdBytes(r->pCacheHeader->atEntry, SHM_CACHE_ENTRY_COUNT, 1), 0u);
    EXPECT_NE(out.find("streaming: attach ID 1 is gone, 1 holds cleared\n"), std::string::npos) << out;
}

// Attach ID 2 never clears its bytes when it binds "recorder", so before
// liveness sixteen deaths while holding a copy left every buffer held.
TEST_F(Liveness, SeventeenDeadRecorderReadersLeaveTheEighteenthItsCopies) {
    int key = 0;
    TShmBlock *b = MakeBlock("4M", {"2M-main", "1M~64~recorder"}, &key);
    ASSERT_NE(b, nullptr);
    TShmSector *w = OpenSector(b, 0, 100);
    for (int n = 0; n < 17; ++n) {
        SCOPED_TRACE(n);
        ASSERT_EQ(shmtest::CommitFrame(w, 1000, 0, 1000 + 10 * n), n);
        Process victim(key, 0, 2, [](TShmBlock *, TShmSector *s) { return HoldOne(s, SHM_QUERY_CACHE); });
        ASSERT_TRUE(victim.Ready());
    }
    ASSERT_EQ(shmtest::CommitFrame(w, 1000, 0, 2000), 17);
    Process last(key, 0, 2, [](TShmBlock *, TShmSector *s) { return HoldOne(s, SHM_QUERY_CACHE); });
    EXPECT_TRUE(last.Ready());
}

// The whole picture: a producer at 200 frames a second laps a small ring;
// a live reader dies holding a frame while a timeshift reader (2 s behind)
// and an add-on copy reader read on.  The producer meets the dead hold,
// clears it and goes on without a reset and without being refused by it;
// the two readers get every frame in order, with no gap across the kill.
struct RunCounts {
    uint32_t taken[2], gaps[2], last[2];
    uint32_t refusals, timeouts, written;
};

constexpr uint32_t kRunFrames = 1200;  // 6 s at 200 frames a second
constexpr uint32_t kRunFrame = 2048;

uint32_t SeqAt(const void *p) {
    uint32_t seq;
    std::memcpy(&seq, p, sizeof seq);
    return seq;
}

// Reads frames one after the other until the last one; slot 0 or 1 of the
// counts.  The wait bounds a reader that would otherwise poll.
bool ReadAll(TShmSector *s, uint32_t flags, uint32_t delay, RunCounts *counts, int slot) {
    TBufClient *c = nullptr;
    bool first = true;
    uint32_t next = 0;
    const time_t give_up = time(nullptr) + 120;
    while (next < kRunFrames && time(nullptr) < give_up) {
        TQueryParam q{};
        q.dwFlags = flags;
        q.dwDelay = delay;
        void *data = nullptr;
        uint32_t size = 0;
        if (SharedMem_QueryReadBuffer(s, &c, &data, &size, &q) != 0) {
            if (q.iResult == SHM_QRES_WAIT)
                usleep(5000);
            else
                SharedMem_WaitFrame(s, c, 100);
            continue;
        }
        const uint32_t seq = SeqAt(data);
        if (!first && seq != next) ++counts->gaps[slot];
        first = false;
        next = seq + 1;
        counts->last[slot] = seq;
        ++counts->taken[slot];
        SharedMem_ReleaseBufClient(c);
    }
    return next >= kRunFrames;
}

TEST_F(Liveness, ReadersReadOnWithoutAGapWhileTheProducerClearsADeadHold) {
    int key = 0;
    // 1.5 MiB of 2 KiB frames: a lap of the data area in under 4 s.
    TShmBlock *b = MakeBlock("3M", {"1536K+main", "1M~64~streaming"}, &key);
    ASSERT_NE(b, nullptr);
    auto *counts = static_cast<RunCounts *>(
        mmap(nullptr, sizeof(RunCounts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(counts, MAP_FAILED);
    std::memset(counts, 0, sizeof *counts);
    TShmSector *look = OpenSector(b, 0, 1000);

    Process shifted(key, 0, 4, [counts](TShmBlock *, TShmSector *s) {
        return ReadAll(s, SHM_QUERY_RING | SHM_QUERY_HOLD_BACK, 2000, counts, 0);
    });
    Process copies(key, 0, 0, [counts](TShmBlock *, TShmSector *s) {
        return ReadAll(s, SHM_QUERY_CACHE, 0, counts, 1);
    });
    Process producer(
        key, 0, 100,
        [counts](TShmBlock *, TShmSector *s) {
            for (uint32_t seq = 0; seq < kRunFrames; ++seq) {
                void *p = nullptr;
                while (SharedMem_RequestWriteBuffer(s, &p, kRunFrame) != 0) {
                    ++counts->refusals;
                    if (SharedMem_WaitWritable(s, 1000) == SHM_WAIT_TIMEOUT) ++counts->timeouts;
                    if (counts->timeouts > 2) return false;
                }
                std::memset(p, static_cast<int>(seq), kRunFrame);
                std::memcpy(p, &seq, sizeof seq);
                TWriteParam wp{p, 0, kRunFrame, 0};
                if (SharedMem_UpdateWrite(s, &wp) != 0) return false;
                counts->written = seq + 1;
                usleep(5000);
            }
            return true;
        },
        out_.path().c_str());
    // The victim takes a frame about a second in and dies holding it.
    for (int i = 0; i < 200 && counts->written < 200; ++i) usleep(10000);
    {
        Process victim(key, 0, 3, [](TShmBlock *, TShmSector *s) { return HoldOne(s, SHM_QUERY_RING); });
        ASSERT_TRUE(victim.Ready());
    }
    EXPECT_EQ(IdBytes(Stream(look)->atEntry, SHM_STREAM_ENTRY_COUNT, 3), 1u);
    EXPECT_TRUE(producer.Ready()) << "written " << counts->written << ", refused " << counts->refusals;
    EXPECT_TRUE(shifted.Ready());
    EXPECT_TRUE(copies.Ready());
    EXPECT_EQ(counts->timeouts, 0u) << "the producer waited out a bound";
    EXPECT_NE(Slurp(out_.path()).find("main: attach ID 3 is gone, 1 holds cleared\n"), std::string::npos)
        << Slurp(out_.path());
    EXPECT_EQ(IdBytes(Stream(look)->atEntry, SHM_STREAM_ENTRY_COUNT, 3), 0u);
    for (int slot = 0; slot < 2; ++slot) {
        SCOPED_TRACE(slot == 0 ? "timeshift reader" : "add-on copy reader");
        EXPECT_EQ(counts->gaps[slot], 0u);
        EXPECT_EQ(counts->last[slot], kRunFrames - 1);
    }
    std::printf("producer: %u frames, %u refusals; timeshift reader %u frames, copy reader %u frames\n",
                counts->written, counts->refusals, counts->taken[0], counts->taken[1]);
    munmap(counts, sizeof *counts);
}

}  // namespace
