// A writer that steps over held frames: a reader in another process that
// holds a frame and does not let go keeps its bytes exactly as they were,
// while the writer laps the ring around them and no other reader sees the
// stepped-over entry; the hold goes back through the ordinary release, and a
// dead holder's parked frame is cleared by liveness.  Also the rewind that
// must not give up held frames, and the flag bit the library keeps for itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "frames.h"
#include "ipc_fixture.h"
#include "park.h"
#include "shmem.h"

namespace {

using shmtest::Stream;

constexpr uint32_t kFrame = 100000;  // ten to a lap of a 1M block's area

// A reader in its own process that takes frames with the real query, keeps
// a copy of what it was handed, and on request checks the held bytes against
// that copy, releases, or queries again.  Each answer: ok and the first word
// of the frame (its sequence number).
class HoldingReader {
public:
    struct Answer {
        int ok;
        uint32_t seq;
    };

    HoldingReader(int key, int attach_id) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            Serve(key, attach_id, fds[1]);
        }
        close(fds[1]);
        sock_ = fds[0];
        ready_ = pid_ > 0 && Ask('h').ok == 1;
    }
    ~HoldingReader() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (sock_ >= 0) close(sock_);
    }
    bool ready() const { return ready_; }
    // Queries with the given flags and holds what it got.
    Answer Query(uint32_t flags) { return Ask('q', flags); }
    // 1 when the held bytes are those it was handed.
    Answer Check() { return Ask('c'); }
    Answer Release() { return Ask('r'); }
    void Kill() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    struct Command {
        char op;
        uint32_t flags;
    };

    Answer Ask(char op, uint32_t flags = 0) {
        Answer a{0, 0};
        if (op != 'h') {
            const Command c{op, flags};
            if (send(sock_, &c, sizeof c, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof c)) return a;
        }
        if (recv(sock_, &a, sizeof a, MSG_WAITALL) != static_cast<ssize_t>(sizeof a)) a.ok = 0;
        return a;
    }

    [[noreturn]] static void Serve(int key, int attach_id, int sock) {
        if (!freopen("/dev/null", "w", stdout)) _exit(2);
        TShmBlock *b = nullptr;
        TShmSector *s = nullptr;
        Answer a{SharedMem_Attach(&b, 0, key, 1) == 0 && SharedMem_InitSector(b, &s, 0, attach_id) == 0, 0};
        gShm_DebugLevel = 0;
        send(sock, &a, sizeof a, MSG_NOSIGNAL);
        TBufClient *c = nullptr;
        std::vector<uint8_t> copy;
        const uint8_t *held = nullptr;
        Command cmd;
        while (recv(sock, &cmd, sizeof cmd, MSG_WAITALL) == static_cast<ssize_t>(sizeof cmd)) {
            a = Answer{0, 0};
            if (cmd.op == 'q') {
                TQueryParam q{};
                q.dwFlags = cmd.flags;
                void *data = nullptr;
                uint32_t size = 0;
                if (SharedMem_QueryReadBuffer(s, &c, &data, &size, &q) == 0) {
                    held = static_cast<const uint8_t *>(data);
                    copy.assign(held, held + size);
                    std::memcpy(&a.seq, held, sizeof a.seq);
                    a.ok = 1;
                }
            } else if (cmd.op == 'c') {
                a.ok = held != nullptr && std::memcmp(held, copy.data(), copy.size()) == 0;
            } else if (cmd.op == 'r') {
                a.ok = SharedMem_ReleaseBufClient(c) == 0;
                held = nullptr;
            }
            if (send(sock, &a, sizeof a, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof a)) break;
        }
        _exit(0);
    }

    pid_t pid_ = -1;
    int sock_ = -1;
    bool ready_ = false;
};

class StepOver : public shmtest::IpcTest {
protected:
    void Open(shmtest::Liveness liveness = shmtest::Liveness::kAllAlive) {
        liveness_ = liveness;
        TShmBlock *b = MakeBlock("1M", {"1M-main"}, &key_);
        ASSERT_NE(b, nullptr);
        w_ = OpenSector(b, 0, 100);
        live_ = OpenSector(b, 0, 4);
        ASSERT_NE(live_, nullptr);
        h_ = Stream(w_);
    }

    // One frame of kFrame bytes whose every word is its sequence number.
    int Commit(uint32_t flags = 0) {
        void *p = nullptr;
        if (SharedMem_RequestWriteBuffer(w_, &p, kFrame) != 0) return -1;
        uint32_t *words = static_cast<uint32_t *>(p);
        for (uint32_t i = 0; i < kFrame / 4; ++i) words[i] = seq_;
        TWriteParam wp{p, flags, kFrame, 1000 + 40 * seq_};  // explicit ticks, 40 ms apart
        if (SharedMem_UpdateWrite(w_, &wp) != 0) return -1;
        ++seq_;
        return h_->iLatestIndex;
    }

    // The live reader's next frame: its sequence number, or -1.
    int64_t LiveNext() {
        TQueryParam q{};
        q.dwFlags = SHM_QUERY_RING;
        void *data = nullptr;
        uint32_t size = 0;
        if (SharedMem_QueryReadBuffer(live_, &client_, &data, &size, &q) != 0) return -1;
        uint32_t seq = 0;
        std::memcpy(&seq, data, sizeof seq);
        SharedMem_ReleaseBufClient(client_);
        return seq;
    }

    // Commits n frames, none refused; the reader (ID 5) still finds the bytes
    // it holds as it was handed them, and its release empties the slot.
    void LapsKeepTheHeldBytes(HoldingReader *stuck, int n) {
        for (int i = 0; i < n; ++i) ASSERT_NE(Commit(), -1) << i;
        EXPECT_EQ(stuck->Check().ok, 1);
        EXPECT_EQ(stuck->Release().ok, 1);
        EXPECT_EQ(ParkedBytes(5), 0u);
    }

    uint32_t ParkedBytes(int id) const {
        uint32_t sum = 0;
        for (int k = shm::kParkFirst; k < SHM_STREAM_ENTRY_COUNT; ++k) sum += h_->atEntry[k].abyRefCount[id];
        return sum;
    }

    void TearDown() override {
        SharedMem_FreeBufClient(&client_);
        IpcTest::TearDown();
    }

    int key_ = 0;
    TShmSector *w_ = nullptr, *live_ = nullptr;
    TStreamHeader *h_ = nullptr;
    TBufClient *client_ = nullptr;
    uint32_t seq_ = 0;
};

TEST_F(StepOver, HeldFrameKeepsItsBytesWhileTheWriterLapsAroundIt) {
    Open();
    ASSERT_EQ(SharedMem_SetWriteMode(w_, SHM_WRITE_STEP_OVER), 0);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(Commit(), i);
    HoldingReader stuck(key_, 5);
    ASSERT_TRUE(stuck.ready());
    const HoldingReader::Answer first = stuck.Query(SHM_QUERY_RING | SHM_QUERY_FROM_OLDEST);
    ASSERT_EQ(first.ok, 1);
    EXPECT_EQ(first.seq, 0u);
    ASSERT_EQ(LiveNext(), 9);

    // Five laps: no reservation is refused, the live reader gets every frame
    // in order, and the held frame's bytes stay as they were.
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(Commit(), -1) << "refused with " << w_->iLastError;
        ASSERT_EQ(LiveNext(), static_cast<int64_t>(seq_ - 1));
    }
    EXPECT_EQ(stuck.Check().ok, 1);
    EXPECT_EQ(ParkedBytes(5), 1u);
    for (int k = 0; k <= h_->iBoundaryIndex; ++k) ASSERT_EQ(h_->atEntry[k].abyRefCount[5], 0) << k;

    // The release gives the parked hold back; the reader's next query
    // starts again at the latest frame, and the writer may now go over the
    // bytes it had.
    EXPECT_EQ(stuck.Release().ok, 1);
    EXPECT_EQ(ParkedBytes(5), 0u);
    const HoldingReader::Answer next = stuck.Query(SHM_QUERY_RING);
    EXPECT_EQ(next.ok, 1);
    EXPECT_EQ(next.seq, seq_ - 1);
    EXPECT_EQ(stuck.Release().ok, 1);
    for (int i = 0; i < 20; ++i) ASSERT_NE(Commit(), -1);
}

TEST_F(StepOver, DefaultWriterStillRefusesAHeldFrame) {
    Open();
    for (int i = 0; i < 10; ++i) ASSERT_EQ(Commit(), i);
    HoldingReader stuck(key_, 5);
    ASSERT_TRUE(stuck.ready());
    ASSERT_EQ(stuck.Query(SHM_QUERY_RING | SHM_QUERY_FROM_OLDEST).ok, 1);
    shmtest::OutputCapture out;
    EXPECT_EQ(Commit(), -1);
    EXPECT_EQ(w_->iLastError, SHM_WERR_OCCUPIED);
    EXPECT_EQ(w_->iRefusedIndex, 0);
    EXPECT_EQ(ParkedBytes(5), 0u);
    EXPECT_EQ(SharedMem_SetWriteMode(w_, 0x2), -1);
}

TEST_F(StepOver, NoWrapReservationParksAHeldFrameButDoesNotStepOverIt) {
    Open();
    ASSERT_EQ(SharedMem_SetWriteMode(w_, SHM_WRITE_STEP_OVER), 0);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(Commit(), i);
    ASSERT_EQ(Commit(), 0);  // the next lap: frames 1..9 of the previous one remain
    HoldingReader stuck(key_, 5);
    ASSERT_TRUE(stuck.ready());
    ASSERT_EQ(stuck.Query(SHM_QUERY_RING | SHM_QUERY_FROM_OLDEST).ok, 1);  // frame 1
    // It grants from the write position only, which is frame 1's start.
    void *data = nullptr;
    uint32_t size = kFrame;
    {
        shmtest::OutputCapture out;
        EXPECT_EQ(SharedMem_RequestWriteNoWrap(w_, &data, &size), -1);
    }
    EXPECT_EQ(w_->iLastError, SHM_WERR_OCCUPIED);
    EXPECT_GE(w_->iRefusedIndex, shm::kParkFirst);
    EXPECT_EQ(ParkedBytes(5), 1u);
    EXPECT_EQ(stuck.Check().ok, 1);
    // The ordinary reservation steps over it; after the release the bytes
    // are free again.
    LapsKeepTheHeldBytes(&stuck, 12);
}

TEST_F(StepOver, UnreadFramesStillStopTheWriter) {
    Open();
    ASSERT_EQ(SharedMem_SetWriteMode(w_, SHM_WRITE_STEP_OVER), 0);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(Commit(SHM_FLAG_UNREAD), i);
    shmtest::OutputCapture out;
    EXPECT_EQ(Commit(), -1);
    EXPECT_EQ(w_->iLastError, SHM_WERR_UNREAD);
}

TEST_F(StepOver, ParkedFrameOfADeadReaderIsClearedAndItsBytesReused) {
    Open(shmtest::Liveness::kRealHandles);
    ASSERT_EQ(SharedMem_SetWriteMode(w_, SHM_WRITE_STEP_OVER), 0);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(Commit(), i);
    {
        HoldingReader stuck(key_, 6);
        ASSERT_TRUE(stuck.ready());
        ASSERT_EQ(stuck.Query(SHM_QUERY_RING | SHM_QUERY_FROM_OLDEST).ok, 1);
        for (int i = 0; i < 5; ++i) ASSERT_NE(Commit(), -1);
        EXPECT_EQ(ParkedBytes(6), 1u);
        stuck.Kill();
    }
    shmtest::OutputCapture out;
    for (int i = 0; i < 20; ++i) ASSERT_NE(Commit(), -1);
    EXPECT_EQ(ParkedBytes(6), 0u);
    EXPECT_NE(out.err().find("main: attach ID 6 is gone, 1 holds cleared\n"), std::string::npos) << out.err();
}

TEST_F(StepOver, RewindDoesNotGiveUpAFrameALiveReaderHolds) {
    Open();
    for (int i = 0; i < 10; ++i) ASSERT_EQ(Commit(), i);
    ASSERT_EQ(Commit(), 0);  // wrapped: frames 1..9 of the previous lap remain
    HoldingReader stuck(key_, 5);
    ASSERT_TRUE(stuck.ready());
    const HoldingReader::Answer held = stuck.Query(SHM_QUERY_RING | SHM_QUERY_FROM_OLDEST);
    ASSERT_EQ(held.ok, 1);
    ASSERT_EQ(held.seq, 1u);
    const int32_t w = h_->iWriteIndex, o = h_->iOldestIndex, b = h_->iBoundaryIndex;
    {
        shmtest::OutputCapture out;
        EXPECT_EQ(SharedMem_RewindWrite(w_), -1);
        EXPECT_EQ(w_->iLastError, SHM_WERR_OCCUPIED);
        EXPECT_EQ(w_->iRefusedIndex, 1);
    }
    EXPECT_EQ(h_->iWriteIndex, w);
    EXPECT_EQ(h_->iOldestIndex, o);
    EXPECT_EQ(h_->iBoundaryIndex, b);
    // A writer that steps over parks the frame and rewinds; laps later its
    // bytes are still those the reader was handed.
    ASSERT_EQ(SharedMem_SetWriteMode(w_, SHM_WRITE_STEP_OVER), 0);
    EXPECT_EQ(SharedMem_RewindWrite(w_), 0);
    LapsKeepTheHeldBytes(&stuck, 30);
}

TEST_F(StepOver, WriterWaitsBitIsRefusedAtCommitAndOtherBitsStay) {
    Open();
    void *p = nullptr;
    ASSERT_EQ(SharedMem_RequestWriteBuffer(w_, &p, 64), 0);
    {
        shmtest::OutputCapture out;
        TWriteParam wp{p, 0x40009000u, 64, 0};
        EXPECT_EQ(SharedMem_UpdateWrite(w_, &wp), -1);
        EXPECT_EQ(out.out() + out.err(), "");
        EXPECT_EQ(h_->iLatestIndex, -1);
    }
    TWriteParam wp{p, 0x40005000u, 64, 0};
    ASSERT_EQ(SharedMem_UpdateWrite(w_, &wp), 0);
    ASSERT_NE(LiveNext(), -1);
    EXPECT_EQ(h_->atEntry[0].dwFlags, 0x40004000u);  // only the unread mark went with the take
}

}  // namespace
