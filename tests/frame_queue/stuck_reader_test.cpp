// A reader that is alive but stuck never stalls the camera and never costs
// another reader a frame.  Real processes on one block: a producer at 200
// frames a second that steps over held frames, a live reader and a 1 s
// timeshift reader that must see every frame in order, a reader that takes a
// frame and sleeps 20 s, and one that is stopped (SIGSTOP) for 10 s while it
// holds three frames.  The stuck ones find their bytes as they were handed,
// learn from the sequence numbers how much they lost, and read on in order.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "checked_frames.h"
#include "ipc_fixture.h"
#include "pipes.h"
#include "shmem.h"

namespace {

namespace checked = shmtest::checked;

constexpr uint32_t kFrames = 4400;        // 22 s at 200 frames a second
constexpr long kIntervalNs = 5000000;     // 5 ms
constexpr uint32_t kLength = 4093;        // a full checked frame, 4096 bytes in the ring
constexpr uint32_t kReadOn = 50;          // frames a stuck reader reads in order once it goes on

// What the processes report, in a shared anonymous mapping.
struct Board {
    uint32_t written;          // frames committed
    uint32_t refusals;         // reservations refused
    uint32_t resets;           // resets (none may happen)
    double longest_gap;        // seconds between two commits
    struct Reader {
        uint32_t taken, gaps, faults, last;
        uint32_t held_seq[3];  // stuck readers: the frames held
        uint32_t kept;         // stuck readers: held frames whose bytes stayed as handed
        uint32_t lost;         // stuck readers: frames between the last held and the next taken
        uint32_t read_on;      // stuck readers: frames read in order after going on
        uint32_t done;
    } reader[4];               // live, timeshift, sleeper, stopped
    uint32_t stopped_holds;    // the stopped reader holds its frames
};

struct Held {
    TBufClient *client = nullptr;
    const uint8_t *data = nullptr;
    std::vector<uint8_t> copy;
    uint32_t seq = 0;
};

void Fill(uint8_t *p, uint32_t seq) {
    // checked::Fill with one length for every frame: the head carries it.
    for (uint32_t i = checked::kHead; i < kLength - checked::kTail; ++i) p[i] = checked::BodyByte(seq, i);
    uint32_t sum = (2166136261u ^ seq) * 16777619u;
    sum = (sum ^ kLength) * 16777619u;
    for (uint32_t i = checked::kHead; i < kLength - checked::kTail; ++i) sum = (sum ^ p[i]) * 16777619u;
    const uint32_t head[3] = {seq, kLength, sum}, tail[2] = {sum, seq};
    std::memcpy(p, head, sizeof head);
    std::memcpy(p + kLength - checked::kTail, tail, sizeof tail);
}

// The sequence number of a frame handed out, or -1 when it fails its check.
int64_t Check(const TShmSector *s, const void *data, uint32_t size) {
    (void)s;
    const uint8_t *head = reinterpret_cast<const uint8_t *>(data);
    uint32_t word[3];
    std::memcpy(word, head, sizeof word);
    if (size != 4096 || word[1] != kLength) return -1;
    std::vector<uint8_t> again(kLength);
    Fill(again.data(), word[0]);
    if (std::memcmp(again.data(), head, kLength) != 0) return -1;
    return word[0];
}

void SleepUntil(timespec *next) {
    next->tv_nsec += kIntervalNs;
    if (next->tv_nsec >= 1000000000L) next->tv_nsec -= 1000000000L, ++next->tv_sec;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, next, nullptr) != 0) {
    }
}

bool Produce(TShmSector *s, Board *board) {
    if (SharedMem_SetWriteMode(s, SHM_WRITE_STEP_OVER) != 0 || SharedMem_ClaimWriter(s) != 0) return false;
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    double last = 0;
    for (uint32_t seq = 0; seq < kFrames; ++seq) {
        void *p = nullptr;
        while (SharedMem_RequestWriteBuffer(s, &p, kLength) != 0) {
            ++board->refusals;
            if (SharedMem_WaitWritable(s, 1000) != SHM_WAIT_READY) return false;
        }
        Fill(static_cast<uint8_t *>(p), seq);
        TWriteParam wp{p, 0, kLength, 0};
        if (SharedMem_UpdateWrite(s, &wp) != 0) return false;
        const double now = shmtest::Now();
        if (seq > 0 && now - last > board->longest_gap) board->longest_gap = now - last;
        last = now;
        board->written = seq + 1;
        SleepUntil(&next);
    }
    return true;
}

// Takes the next frame into h: 1 taken, 0 nothing yet, -1 a bad frame.
int Next(TShmSector *s, Held *h, uint32_t flags, uint32_t delay) {
    TQueryParam q{};
    q.dwFlags = flags;
    q.dwDelay = delay;
    void *data = nullptr;
    uint32_t size = 0;
    if (SharedMem_QueryReadBuffer(s, &h->client, &data, &size, &q) != 0) return 0;
    const int64_t seq = Check(s, data, size);
    if (seq < 0) return -1;
    h->seq = static_cast<uint32_t>(seq);
    h->data = static_cast<const uint8_t *>(data);
    return 1;
}

// Reads every frame in order, releasing each, until the producer's last
// frame (count 0) or until count frames were read.  r->last is the frame
// before the first one expected, when have_last.
void ReadOn(TShmSector *s, Board *board, Board::Reader *r, uint32_t flags, uint32_t delay, Held *h, bool have_last,
            uint32_t count, uint32_t *read) {
    uint32_t n = 0;
    while (count == 0 ? !(have_last && r->last == kFrames - 1) : n < count) {
        const int got = Next(s, h, flags, delay);
        if (got < 0) ++r->faults;
        if (got <= 0) {
            if (got == 0 && SharedMem_WaitFrame(s, h->client, 50) != SHM_WAIT_READY && board->written == kFrames &&
                r->last + 1 == kFrames)
                break;
            if (flags & SHM_QUERY_HOLD_BACK) usleep(2000);
            continue;
        }
        if (have_last && h->seq != r->last + 1) ++r->gaps;
        have_last = true;
        r->last = h->seq;
        ++r->taken;
        ++n;
        SharedMem_ReleaseBufClient(h->client);
    }
    if (read != nullptr) *read = n;
}

bool Follow(TShmSector *s, Board *board, int slot, uint32_t flags, uint32_t delay) {
    Held h;
    ReadOn(s, board, &board->reader[slot], flags, delay, &h, false, 0, nullptr);
    board->reader[slot].done = 1;
    return true;
}

// Takes n frames, each with a client of its own, a frame interval and more
// apart, and keeps them, with a copy of each as it was handed out.
void HoldSome(TShmSector *s, Held *held, int n) {
    for (int i = 0; i < n; ++i) {
        if (i > 0) usleep(12000);
        while (Next(s, &held[i], SHM_QUERY_RING, 0) != 1) usleep(1000);
        held[i].copy.assign(held[i].data, held[i].data + 4096);
    }
}

// After being stuck: are the held bytes as they were handed out?  Then the
// releases, the next frame (the reader's position is gone: the latest), and
// frames read on in order from there.
void GoOn(TShmSector *s, Board *board, Board::Reader *r, Held *held, int n) {
    for (int i = 0; i < n; ++i) {
        r->held_seq[i] = held[i].seq;
        if (std::memcmp(held[i].data, held[i].copy.data(), held[i].copy.size()) == 0) ++r->kept;
        SharedMem_ReleaseBufClient(held[i].client);
    }
    Held &h = held[n - 1];
    while (Next(s, &h, SHM_QUERY_RING, 0) != 1) usleep(1000);
    r->lost = h.seq - r->held_seq[n - 1] - 1;
    r->last = h.seq;
    SharedMem_ReleaseBufClient(h.client);
    ReadOn(s, board, r, SHM_QUERY_RING, 0, &h, true, kReadOn, &r->read_on);
    r->done = 1;
}

class StuckReader : public shmtest::IpcTest {};

TEST_F(StuckReader, NeverStallsTheCameraNorCostsAnotherReaderAFrame) {
    int key = 0;
    // About 2.5 s of frames in the ring: the 1 s timeshift reader stays well
    // inside it, and the producer laps it eight times while the sleeper sleeps.
    TShmBlock *b = MakeBlock("3M", {"2M+main"}, &key);
    ASSERT_NE(b, nullptr);
    auto *board = static_cast<Board *>(
        mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(board, MAP_FAILED);
    std::memset(board, 0, sizeof *board);

    auto spawn = [key](int id, auto body) {
        const pid_t pid = shmtest::ForkKeeping({}, {});
        if (pid != 0) return pid;
        if (!freopen("/dev/null", "w", stdout)) _exit(2);
        TShmBlock *blk = nullptr;
        TShmSector *s = nullptr;
        const bool ok = SharedMem_Attach(&blk, 0, key, 1) == 0 && SharedMem_InitSector(blk, &s, 0, id) == 0 &&
                        (gShm_DebugLevel = 3) && body(s);
        _exit(ok ? 0 : 1);
    };
    pid_t live = spawn(4, [board](TShmSector *s) { return Follow(s, board, 0, SHM_QUERY_RING, 0); });
    pid_t shifted = spawn(7, [board](TShmSector *s) {
        return Follow(s, board, 1, SHM_QUERY_RING | SHM_QUERY_HOLD_BACK | SHM_QUERY_FROM_OLDEST, 1000);
    });
    pid_t producer = spawn(100, [board](TShmSector *s) { return Produce(s, board); });
    pid_t sleeper = spawn(5, [board](TShmSector *s) {
        while (board->written < 200) usleep(1000);
        Held held[1];
        HoldSome(s, held, 1);
        sleep(20);
        GoOn(s, board, &board->reader[2], held, 1);
        return true;
    });
    pid_t stopped = spawn(6, [board](TShmSector *s) {
        while (board->written < 600) usleep(1000);
        Held held[3];
        HoldSome(s, held, 3);
        board->stopped_holds = 1;
        while (board->stopped_holds != 2) usleep(1000);  // the parent stops us in here
        GoOn(s, board, &board->reader[3], held, 3);
        return true;
    });
    for (int i = 0; i < 5000 && board->stopped_holds == 0; ++i) usleep(1000);
    EXPECT_EQ(board->stopped_holds, 1u);
    kill(stopped, SIGSTOP);
    board->stopped_holds = 2;
    sleep(10);
    kill(stopped, SIGCONT);

    EXPECT_EQ(shmtest::WaitChild(&producer), 0);
    for (pid_t *p : {&live, &shifted, &sleeper, &stopped}) {
        // Each ends by itself once it has what it needs; a hang is a fault.
        for (int i = 0; i < 10000 && waitpid(*p, nullptr, WNOHANG) == 0; ++i) usleep(1000);
        shmtest::KillChild(p);
    }
    EXPECT_EQ(board->written, kFrames);
    EXPECT_EQ(board->refusals, 0u);
    EXPECT_LT(board->longest_gap, 3 * kIntervalNs / 1e9) << "the producer was held up";
    const char *names[4] = {"live reader", "timeshift reader", "sleeping reader", "stopped reader"};
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(names[k]);
        const Board::Reader &r = board->reader[k];
        EXPECT_EQ(r.done, 1u);
        EXPECT_EQ(r.faults, 0u);
        EXPECT_EQ(r.gaps, 0u);
        if (k < 2) {
            EXPECT_EQ(r.last, kFrames - 1);
        } else {
            const uint32_t n = k == 2 ? 1 : 3;
            EXPECT_EQ(r.kept, n) << "held bytes changed";
            EXPECT_GT(r.lost, 1000u);  // seconds' worth of frames
            EXPECT_EQ(r.read_on, kReadOn);
        }
    }
    std::printf("longest gap between commits %.2f ms; sleeper lost %u frames, stopped reader %u\n",
                board->longest_gap * 1e3, board->reader[2].lost, board->reader[3].lost);
    munmap(board, sizeof *board);
}

}  // namespace
