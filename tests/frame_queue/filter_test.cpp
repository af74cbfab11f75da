// The filter stage of the frame query on a real frame queue: reductions by
// attach ID, the adaptive window of the marker file, the resume after a
// window opens, the layer state, pacing and its carry, the layer threshold;
// and the marker file itself (creation, refusal of what is not a regular
// file of one word, links of the caller's, one word shared by two
// processes).  Whose files and links are used: marker_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "frames.h"
#include "ipc_fixture.h"
#include "marker.h"
#include "shmem.h"
#include "temp_dir.h"

namespace {

using shmtest::ReadWord;

using shmtest::CommitFrame;
using shmtest::format;
using shmtest::Stream;

constexpr uint32_t kKey = 0;
constexpr uint32_t kP = SHM_FLAG_PFRAME;
constexpr uint32_t kById = SHM_QUERY_ADAPTIVE_BY_ID;
constexpr int kWriterId = 7;

constexpr uint32_t Layer(uint32_t n) { return n << SHM_FLAG_LAYER_SHIFT; }
constexpr uint32_t Threshold(uint32_t n) { return n << SHM_QUERY_LAYER_SHIFT; }

using shmtest::TempDir;

// Writes bytes as a whole file.
bool WriteFile(const std::string &path, const void *data, size_t n) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    const bool ok = write(fd, data, n) == static_cast<ssize_t>(n);
    close(fd);
    return ok;
}

// Another program's side of the marker: the word written in place (never
// truncated, which would pull the file from under a mapping).
bool WriteWord(const std::string &path, uint32_t word) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0) return false;
    const bool ok = pwrite(fd, &word, sizeof word, 0) == static_cast<ssize_t>(sizeof word);
    close(fd);
    return ok;
}

// How many lines of /proc/self/maps name the path.
int MappingsOf(const std::string &path) {
    FILE *f = fopen("/proc/self/maps", "r");
    if (f == nullptr) return -1;
    int n = 0;
    char line[4096];
    while (fgets(line, sizeof line, f) != nullptr)
        if (strstr(line, path.c_str()) != nullptr) ++n;
    fclose(f);
    return n;
}

// A client buffer as SharedMem_CallocBufClient leaves it, with the tick of
// the last frame taken chosen by the test.
TBufClient Client(TShmSector *s, uint32_t last_tick) {
    TBufClient c{};
    c.iIndex = c.iLastIndex = c.iCacheIndex = -1;
    c.dwLastTick = last_tick;
    c.pSector = s;
    return c;
}

TQueryParam Query(uint32_t flags, uint32_t ref = 0) {
    TQueryParam q{};
    q.dwFlags = flags;
    q.dwRefTimeTick = ref;
    return q;
}

struct Filtered {
    int answer;
    int index;
    std::string out, err;
};

// One frame queue (sector 0) whose marker path lies in the test's own
// directory, a producer handle, and reader handles by attach ID.
class Filter : public shmtest::IpcTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        marker_ = dir_.Path("m");
        block_ = MakeBlock("1M", {"512K-main:" + marker_}, &key_);
        ASSERT_NE(block_, nullptr);
        writer_ = OpenSector(block_, 0, kWriterId);
        ASSERT_NE(writer_, nullptr);
        h_ = Stream(writer_);
        ASSERT_STREQ(h_->szAasPath, marker_.c_str());
    }

    TShmSector *Reader(int attach_id) { return OpenSector(block_, 0, attach_id); }
    int Commit(uint32_t flags, uint32_t tick, uint32_t size = 1000) { return CommitFrame(writer_, size, flags, tick); }

    Filtered Run(TShmSector *s, TBufClient *c, TQueryParam *q, int x) {
        Filtered f{};
        shmtest::OutputCapture cap;
        f.index = x;
        f.answer = SharedMem_FilterFrame(s, c, q, &f.index);
        f.out = cap.out();
        f.err = cap.err();
        return f;
    }

    // A handle that has mapped the marker already, so that later runs print
    // nothing about the mapping.
    TShmSector *MappedReader(int attach_id) {
        TShmSector *s = Reader(attach_id);
        if (s == nullptr) return nullptr;
        shmtest::OutputCapture quiet;
        EXPECT_NE(shm::adaptive_marker(s), nullptr);
        return s;
    }

    TempDir dir_;
    std::string marker_;
    TShmBlock *block_ = nullptr;
    TShmSector *writer_ = nullptr;
    TStreamHeader *h_ = nullptr;
    int key_ = 0;
};

// ---------------------------------------------------------------------------
// Reductions outside a window

TEST_F(Filter, AttachIdChoosesTheReductionWhileTheMarkerIsZero) {
    ASSERT_TRUE(WriteWord(marker_, 0));
    ASSERT_EQ(Commit(kKey, 10000), 0);
    ASSERT_EQ(Commit(kP, 10040), 1);  // before the last tick + 1000: too soon for pacing
    ASSERT_EQ(Commit(kP, 11000), 2);  // late enough
    const std::string key_drop = "[shmem] : not mark frame, drop!\n";
    const std::string pace_drop = "[shmem] : not yet, drop!\n";
    struct Case {
        int attach_id;
        uint32_t flags;
        int frame;
        int answer, result;
        std::string out;
    } cases[] = {
        {0, kById, 0, SHM_FILTER_TAKE, 0, ""},
        {0, kById, 1, SHM_FILTER_SKIP, SHM_QRES_NOT_KEY, key_drop},
        {0, kById, 2, SHM_FILTER_SKIP, SHM_QRES_NOT_KEY, key_drop},
        {1, kById, 0, SHM_FILTER_SKIP, SHM_QRES_NOT_YET, pace_drop},
        {1, kById, 1, SHM_FILTER_SKIP, SHM_QRES_NOT_YET, pace_drop},
        {1, kById, 2, SHM_FILTER_TAKE, 0, ""},
        {2, kById, 0, SHM_FILTER_SKIP, SHM_QRES_NOT_YET, pace_drop},
        {2, kById, 1, SHM_FILTER_SKIP, SHM_QRES_NOT_YET, key_drop + pace_drop},  // 10 overwrites 11
        {2, kById, 2, SHM_FILTER_SKIP, SHM_QRES_NOT_KEY, key_drop},
        {3, kById, 0, SHM_FILTER_TAKE, 0, ""},
        {3, kById, 1, SHM_FILTER_TAKE, 0, ""},
        {3, kById, 2, SHM_FILTER_TAKE, 0, ""},
        {3, SHM_QUERY_ADAPTIVE_KEY_ONLY, 1, SHM_FILTER_SKIP, SHM_QRES_NOT_KEY, key_drop},
        {3, SHM_QUERY_ADAPTIVE_PACE, 1, SHM_FILTER_SKIP, SHM_QRES_NOT_YET, pace_drop},
        {3, SHM_QUERY_ADAPTIVE_PACE, 2, SHM_FILTER_TAKE, 0, ""},
    };
    TShmSector *readers[4];
    for (int id = 0; id < 4; ++id) ASSERT_NE(readers[id] = MappedReader(id), nullptr);
    shmtest::DebugLevel level(7);
    for (const Case &k : cases) {
        SCOPED_TRACE(format("attach ID %d, flags %#x, frame %d", k.attach_id, k.flags, k.frame));
        TBufClient c = Client(readers[k.attach_id], 9900);  // as a new client of a query at 10000
        c.bAdaptive = 1;
        TQueryParam q = Query(k.flags);
        const Filtered f = Run(readers[k.attach_id], &c, &q, k.frame);
        EXPECT_EQ(f.answer, k.answer);
        EXPECT_EQ(f.index, k.frame);
        EXPECT_EQ(q.iResult, k.result);
        EXPECT_EQ(f.err, k.out);
        EXPECT_EQ(c.bAdaptive, 0);  // a zero marker closes any window
    }
}

// ---------------------------------------------------------------------------
// The adaptive window

TEST_F(Filter, WindowEdgesAndTheMarkerClearedTwoMinutesAfterIt) {
    constexpr uint32_t T = 200000;
    struct Case {
        uint32_t window;  // dwAdaptiveOffset; 0 = 10000
        uint32_t tick;
        bool inside;
        bool cleared;
    } cases[] = {
        {0, T - 5000, true, false},  // older than T: inside too
        {0, T + 9999, true, false},
        {0, T + 10000, false, false},
        {0, T + 10000 + 120000, false, false},
        {0, T + 10000 + 120001, false, true},
        {5000, T + 4999, true, false},
        {5000, T + 5000, false, false},
        {5000, T + 5000 + 120001, false, true},
    };
    for (const Case &k : cases) ASSERT_GE(Commit(kP, k.tick), 0);  // ring order = table order
    ASSERT_TRUE(WriteWord(marker_, T));
    TShmSector *s = MappedReader(0);  // key frames only outside the window
    ASSERT_NE(s, nullptr);
    shmtest::DebugLevel level(7);
    for (int i = 0; i < static_cast<int>(sizeof cases / sizeof cases[0]); ++i) {
        const Case &k = cases[i];
        SCOPED_TRACE(format("window %u, tick T + %d", k.window, static_cast<int>(k.tick - T)));
        ASSERT_TRUE(WriteWord(marker_, T));
        EXPECT_EQ(*s->pAdaptive, T);  // the mapping shows what the file holds
        TBufClient c = Client(s, k.tick - 40);
        TQueryParam q = Query(kById);
        q.dwAdaptiveOffset = k.window;
        const Filtered f = Run(s, &c, &q, i);
        const uint32_t end = T + (k.window != 0 ? k.window : 10000);
        if (k.inside) {
            EXPECT_EQ(f.answer, SHM_FILTER_TAKE);
            EXPECT_EQ(c.bAdaptive, 1);
            EXPECT_EQ(f.err, format("[shmem] : Adaptive Active timestamp %u\n", end));
        } else {
            EXPECT_EQ(f.answer, SHM_FILTER_SKIP);
            EXPECT_EQ(q.iResult, SHM_QRES_NOT_KEY);
            EXPECT_EQ(c.bAdaptive, 0);
            EXPECT_EQ(f.err, std::string(k.cleared ? "[shmem] : Adaptive Reset active timestamp\n" : "") +
                                 "[shmem] : not mark frame, drop!\n");
        }
        EXPECT_EQ(ReadWord(marker_), k.cleared ? 0u : T);
    }
}

TEST_F(Filter, WindowMessageOnlyWhenItOpensForTheReader) {
    constexpr uint32_t T = 50000;
    ASSERT_EQ(Commit(kP, T + 100), 0);
    ASSERT_EQ(Commit(kP, T + 200), 1);
    ASSERT_EQ(Commit(kP, T + 20000), 2);
    ASSERT_EQ(Commit(kP, T + 20100), 3);
    ASSERT_TRUE(WriteWord(marker_, T));
    TShmSector *s = MappedReader(0);
    ASSERT_NE(s, nullptr);
    TBufClient c = Client(s, T);
    TQueryParam q = Query(kById);
    const std::string opened = "[shmem] : Adaptive Active timestamp 60000\n";
    EXPECT_EQ(Run(s, &c, &q, 0).err, opened);
    EXPECT_EQ(Run(s, &c, &q, 1).err, "");  // still open for this reader
    EXPECT_EQ(Run(s, &c, &q, 2).answer, SHM_FILTER_SKIP);
    EXPECT_EQ(c.bAdaptive, 0);
    ASSERT_TRUE(WriteWord(marker_, T + 15000));  // a new window
    EXPECT_EQ(Run(s, &c, &q, 3).err, "[shmem] : Adaptive Active timestamp 75000\n");
    EXPECT_EQ(c.bAdaptive, 1);
}

// ---------------------------------------------------------------------------
// The resume when a window opens, through the frame query

class Resume : public Filter {
protected:
    // Queries as a live reader at the given reference tick; a frame handed
    // out is released at once.
    int Ask(uint32_t flags, uint32_t ref, void **data = nullptr, uint32_t delay = 0) {
        q_ = Query(flags, ref);
        q_.dwDelay = delay;
        uint32_t size = 0;
        void *p = nullptr;
        shmtest::OutputCapture cap;
        const int r = SharedMem_QueryReadBuffer(reader_, &client_, &p, &size, &q_);
        out_ = cap.err();
        if (data != nullptr) *data = p;
        if (r == 0) SharedMem_ReleaseBufClient(client_);
        return r;
    }
    void TearDown() override {
        {
            shmtest::OutputCapture quiet;
            SharedMem_FreeBufClient(&client_);
        }
        Filter::TearDown();
    }
    void *Data(int i) { return block_->pBase + h_->atEntry[i].dwOffset; }

    TShmSector *reader_ = nullptr;
    TBufClient *client_ = nullptr;
    TQueryParam q_{};
    std::string out_;
};

TEST_F(Resume, GoesBackToTheFrameAfterTheLastOneTaken) {
    constexpr uint32_t kFlags = kById | SHM_QUERY_KEY_START;
    shmtest::DebugLevel level(6);
    ASSERT_TRUE(WriteWord(marker_, 0));
    ASSERT_NE(reader_ = Reader(0), nullptr);
    ASSERT_EQ(Commit(kKey, 1000), 0);
    void *data = nullptr;
    ASSERT_EQ(Ask(kFlags, 1000, &data), 0);
    EXPECT_EQ(data, Data(0));
    for (int i = 1; i <= 3; ++i) {  // key frames only: the P-frames are skipped
        ASSERT_EQ(Commit(kP, 1000 + 40 * i), i);
        EXPECT_EQ(Ask(kFlags, 1000 + 40 * i), -1);
        EXPECT_EQ(q_.iResult, SHM_QRES_NOT_KEY);
        EXPECT_EQ(client_->iIndex, i);
        EXPECT_EQ(client_->iLastIndex, 0);
    }
    // A window opens over all of them; the reader is shown entry 4 first.
    ASSERT_TRUE(WriteWord(marker_, 1000));
    ASSERT_EQ(Commit(kP, 1160), 4);
    ASSERT_EQ(Ask(kFlags, 1160, &data), 0);
    EXPECT_EQ(out_, "[shmem] : Adaptive Active timestamp 11000\n");
    EXPECT_EQ(data, Data(1));
    EXPECT_EQ(client_->iLastIndex, 1);
    EXPECT_EQ(client_->dwLastTick, 1040u);
    for (int i = 2; i <= 4; ++i) {  // then on at full rate, no second resume
        ASSERT_EQ(Ask(kFlags, 1160, &data), 0) << i;
        EXPECT_EQ(data, Data(i));
        EXPECT_EQ(out_, "");
    }
    EXPECT_EQ(Ask(kFlags, 1160), -1);
    EXPECT_EQ(q_.iResult, SHM_QRES_LATEST);
}

// The delay handed out is that of the frame handed out (entry 1, 120 ms),
// not that of the frame shown before the resume (entry 4, 0 ms).
TEST_F(Resume, DelayIsThatOfTheFrameResumedAt) {
    constexpr uint32_t kFlags = kById | SHM_QUERY_KEY_START;
    ASSERT_TRUE(WriteWord(marker_, 0));
    ASSERT_NE(reader_ = Reader(0), nullptr);
    ASSERT_EQ(Commit(kKey, 1000), 0);
    ASSERT_EQ(Ask(kFlags, 1000), 0);
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(Commit(kP, 1000 + 40 * i), i);
        ASSERT_EQ(Ask(kFlags, 1000 + 40 * i), -1);
    }
    ASSERT_TRUE(WriteWord(marker_, 1000));
    ASSERT_EQ(Commit(kP, 1160), 4);
    void *data = nullptr;
    ASSERT_EQ(Ask(kFlags, 1160, &data), 0);
    ASSERT_EQ(data, Data(1));
    EXPECT_EQ(q_.dwDelay, 120u);
}

TEST_F(Resume, FailsWhenTheLastFrameTakenWasOverwritten) {
    constexpr uint32_t kFlags = kById | SHM_QUERY_KEY_START;
    const uint32_t kSize = ((h_->dwEndOffset - h_->dwStartOffset) / 5) & ~3u;  // five to a lap
    shmtest::DebugLevel level(6);
    ASSERT_TRUE(WriteWord(marker_, 0));
    ASSERT_NE(reader_ = Reader(0), nullptr);
    ASSERT_EQ(Commit(kKey, 1000, kSize), 0);
    ASSERT_EQ(Ask(kFlags, 1000), 0);
    for (int i = 1; i <= 4; ++i) {
        ASSERT_EQ(Commit(kP, 1000 + 40 * i, kSize), i);
        ASSERT_EQ(Ask(kFlags, 1000 + 40 * i), -1);
        ASSERT_EQ(q_.iResult, SHM_QRES_NOT_KEY);
        // Another reader takes them, so that the writer may go round.
        ASSERT_TRUE(shmtest::TakeEntry(writer_->iSemID, 0, h_, i, 5));
        ASSERT_TRUE(shmtest::ReleaseEntry(writer_->iSemID, 0, h_, i, 5));
    }
    // Entries 0 and 1 now hold frames of the second lap.
    ASSERT_EQ(Commit(kKey, 1200, kSize), 0);
    ASSERT_EQ(Commit(kKey, 1240, kSize), 1);
    ASSERT_EQ(h_->iOldestIndex, 2);
    ASSERT_EQ(h_->iBoundaryIndex, 4);
    ASSERT_TRUE(WriteWord(marker_, 1000));
    EXPECT_EQ(Ask(kFlags, 1240), -1);  // shown entry 0, which lies in the window
    EXPECT_EQ(q_.iResult, SHM_QRES_UNAVAILABLE);
    EXPECT_EQ(client_->iIndex, -1);
    EXPECT_EQ(client_->bAdaptive, 1);  // not tried again for this window
    EXPECT_EQ(out_,
              "[shmem] : Adaptive Active timestamp 11000\n"
              "[shmem] : Adaptive Search out-of-range\n");
    void *data = nullptr;
    EXPECT_EQ(Ask(kFlags, 1240, &data), 0);  // a fresh start at the latest key frame
    EXPECT_EQ(data, Data(1));
    EXPECT_EQ(out_, "");
}

// When the last frame taken is the latest one there is nothing after it to
// resume at: the index after the latest is the oldest frame (here) or a
// stale entry of the last lap, and must not be handed out.  The reader took
// the latest frame, then starts afresh 100 ms back, at a key frame inside
// a window that has just opened.
TEST_F(Resume, FailsWhenTheLastFrameTakenIsTheLatest) {
    shmtest::DebugLevel level(6);
    ASSERT_TRUE(WriteWord(marker_, 0));
    ASSERT_NE(reader_ = Reader(3), nullptr);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(Commit(i == 0 || i == 7 ? kKey : kP, 1000 + 40 * i), i);
    ASSERT_EQ(h_->iBoundaryIndex, 9);
    void *data = nullptr;
    ASSERT_EQ(Ask(kById, 1360, &data), 0);
    ASSERT_EQ(data, Data(9));
    ASSERT_TRUE(WriteWord(marker_, 1000));
    const uint32_t again = kById | SHM_QUERY_KEY_START | SHM_QUERY_FRESH | SHM_QUERY_REFERENCE;
    EXPECT_EQ(Ask(again, 1360, &data, 100), -1);
    EXPECT_EQ(q_.iResult, SHM_QRES_UNAVAILABLE);
    EXPECT_EQ(client_->iIndex, -1);
    EXPECT_EQ(client_->iLastIndex, 9);
    EXPECT_EQ(out_,
              "[shmem] : Adaptive Active timestamp 11000\n"
              "[shmem] : Adaptive Search out-of-range\n");
}

// ---------------------------------------------------------------------------
// The layer state inside a window

TEST_F(Filter, LayerStateWaitsForLayerFiveInsideTheWindow) {
    constexpr uint32_t T = 1000;                // window up to 11000
    ASSERT_EQ(Commit(kP | Layer(1), 1000), 0);  // the last frame taken
    ASSERT_EQ(Commit(kP | Layer(3), 1040), 1);
    ASSERT_EQ(Commit(kP | Layer(2), 1080), 2);
    ASSERT_EQ(Commit(kP | Layer(5), 1120), 3);
    ASSERT_EQ(Commit(kP | Layer(0), 1160), 4);
    ASSERT_EQ(Commit(kP | Layer(1), 20000), 5);  // outside
    ASSERT_EQ(Commit(kP | Layer(3), 20040), 6);  // outside
    ASSERT_EQ(Commit(kKey, 20080), 7);           // outside, a key frame
    ASSERT_TRUE(WriteWord(marker_, T));
    TShmSector *s = MappedReader(3);  // attach ID 3: no reduction but the threshold
    ASSERT_NE(s, nullptr);
    TBufClient c = Client(s, 1000);
    c.iLastIndex = 0;
    TQueryParam q = Query(kById | Threshold(2));
    shmtest::DebugLevel level(7);
    struct Step {
        int frame;
        int answer;
        int layer_state;
        std::string out;
    } steps[] = {
        {1, SHM_FILTER_SKIP, 5, "[shmem] : Adaptive Active timestamp 11000\n[shmem] : P frame with layer 3, drop!\n"},
        {2, SHM_FILTER_SKIP, 5, "[shmem] : P frame with layer 2, drop!\n"},
        {3, SHM_FILTER_TAKE, 0, ""},  // layer 5 clears the state
        {4, SHM_FILTER_TAKE, 0, ""},  // and nothing is dropped inside the window now
        {5, SHM_FILTER_SKIP, 0, "[shmem] : P frame with layer 1, drop!\n"},  // outside: threshold 2
        {6, SHM_FILTER_TAKE, 0, ""},
    };
    for (const Step &k : steps) {
        SCOPED_TRACE(k.frame);
        q.iResult = 0;
        const Filtered f = Run(s, &c, &q, k.frame);
        EXPECT_EQ(f.answer, k.answer);
        EXPECT_EQ(c.iLayerState, k.layer_state);
        EXPECT_EQ(f.err, k.out);
        EXPECT_EQ(q.iResult, k.answer == SHM_FILTER_SKIP ? SHM_QRES_LAYER : 0);
    }

    // Set only when the last frame taken is a P-frame and a threshold is
    // asked; kept, unused, while the window is closed.
    struct Case {
        const char *what;
        int last_index;
        uint32_t threshold;
        int32_t state_before;
        int frame;
        int answer;
        int32_t state_after;
    } cases[] = {
        {"last taken a key frame", 7, 2, 0, 1, SHM_FILTER_TAKE, 0},
        {"no threshold", 0, 0, 0, 1, SHM_FILTER_TAKE, 0},
        {"nothing taken yet", -1, 2, 0, 1, SHM_FILTER_TAKE, 0},
        {"window closed: the threshold applies", 0, 2, 5, 6, SHM_FILTER_TAKE, 5},
        {"window closed: layer 1 under threshold 2", 0, 2, 5, 5, SHM_FILTER_SKIP, 5},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        TBufClient d = Client(s, 1000);
        d.iLastIndex = k.last_index;
        d.iLayerState = k.state_before;
        TQueryParam r = Query(kById | Threshold(k.threshold));
        const Filtered f = Run(s, &d, &r, k.frame);
        EXPECT_EQ(f.answer, k.answer);
        EXPECT_EQ(d.iLayerState, k.state_after);
    }
}

// ---------------------------------------------------------------------------
// Pacing

TEST_F(Filter, PacingCarryRule) {
    ASSERT_EQ(Commit(kP, 1000), 0);
    TShmSector *s = Reader(3);
    ASSERT_NE(s, nullptr);
    struct Case {
        const char *what;
        uint32_t flags, interval, accum, last, tick;
        int answer, result;
        uint32_t accum_after;
    } cases[] = {
        {"one ms early", SHM_QUERY_PACE, 0, 0, 1000, 1999, SHM_FILTER_SKIP, SHM_QRES_NOT_YET, 0},
        {"due", SHM_QUERY_PACE, 0, 0, 1000, 2000, SHM_FILTER_TAKE, 0, 0},
        {"30 ms late: carried", SHM_QUERY_PACE, 0, 0, 1000, 2030, SHM_FILTER_TAKE, 0, 30},
        {"the carry makes it due earlier", SHM_QUERY_PACE, 0, 30, 1000, 1970, SHM_FILTER_TAKE, 0, 0},
        {"but not more", SHM_QUERY_PACE, 0, 30, 1000, 1969, SHM_FILTER_SKIP, SHM_QRES_NOT_YET, 30},
        {"late by the interval: carried", SHM_QUERY_PACE, 0, 0, 1000, 3000, SHM_FILTER_TAKE, 0, 1000},
        {"later: dropped", SHM_QUERY_PACE, 0, 0, 1000, 3001, SHM_FILTER_TAKE, 0, 0},
        {"interval 500", SHM_QUERY_PACE, 500, 0, 1000, 1520, SHM_FILTER_TAKE, 0, 20},
        {"across the tick wrap", SHM_QUERY_PACE, 0, 0, 0xFFFFFF00u, 0x300, SHM_FILTER_TAKE, 0, 0x18},
        {"carried also when a P-frame is skipped", SHM_QUERY_PACE | SHM_QUERY_KEY_ONLY, 0, 0, 1000, 2030,
         SHM_FILTER_SKIP, SHM_QRES_NOT_KEY, 30},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        h_->atEntry[0].dwTimeTick = k.tick;  // the producer's own field, set for the case
        TBufClient c = Client(s, k.last);
        c.dwPaceAccum = k.accum;
        TQueryParam q = Query(k.flags);
        q.dwInterval = k.interval;
        const Filtered f = Run(s, &c, &q, 0);
        EXPECT_EQ(f.answer, k.answer);
        EXPECT_EQ(q.iResult, k.result);
        EXPECT_EQ(c.dwPaceAccum, k.accum_after);
    }
}

class Pacing : public Resume {
protected:
    // Commits a 40 ms stream from tick base except the frames whose offsets
    // lie in [gap_from, gap_to), querying with a new client 20 ms after each
    // frame's tick; the offsets of the frames handed out.
    std::vector<uint32_t> Stream40(uint32_t base, int frames, uint32_t gap_from, uint32_t gap_to) {
        {
            shmtest::OutputCapture quiet;
            SharedMem_FreeBufClient(&client_);
        }
        std::vector<uint32_t> taken;
        for (int n = 0; n < frames; ++n) {
            const uint32_t t = 40 * static_cast<uint32_t>(n);
            if (t >= gap_from && t < gap_to) continue;
            if (Commit(kP, base + t) < 0) {
                ADD_FAILURE() << "commit at " << t;
                break;
            }
            if (Ask(SHM_QUERY_PACE, base + t + 20) == 0)
                taken.push_back(client_->dwLastTick - base);
            else
                EXPECT_EQ(q_.iResult, SHM_QRES_NOT_YET) << t;
        }
        return taken;
    }
};

TEST_F(Pacing, OneFrameASecondFromANewClient) {
    ASSERT_NE(reader_ = Reader(3), nullptr);
    // The new client counts as having taken a frame 100 ms before its first
    // query: the first frame handed out is the first 900 ms after that
    // query (at 20 here), and then one every 1000 ms.
    const std::vector<uint32_t> taken = Stream40(100000, 250, 1, 0);
    EXPECT_EQ(taken, (std::vector<uint32_t>{920, 1920, 2920, 3920, 4920, 5920, 6920, 7920, 8920, 9920}));
}

TEST_F(Pacing, TheCarryKeepsTheAverageAfterLateFrames) {
    ASSERT_NE(reader_ = Reader(3), nullptr);
    struct Case {
        const char *what;
        uint32_t gap_from, gap_to;
        std::vector<uint32_t> taken;
    } cases[] = {
        // 1920 and 1960 are missing: 2000 is taken 80 ms late, and with the
        // carry the reader is back on its grid at 2920 (not 3000).
        {"a short gap", 1920, 2000, {920, 2000, 2920, 3920, 4920}},
        // More than the interval late: the carry is dropped, a new grid.
        {"a long gap", 1920, 3040, {920, 3040, 4040}},
    };
    uint32_t base = 100000;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(Stream40(base, 5000 / 40 + 1, k.gap_from, k.gap_to), k.taken);
        base += 100000;
    }
}

// ---------------------------------------------------------------------------
// Layer threshold and key frames only

TEST_F(Filter, LayerThresholdAndKeyFramesOnly) {
    std::vector<uint32_t> flags;
    for (uint32_t layer = 0; layer < 8; ++layer) flags.push_back(kP | Layer(layer));
    flags.push_back(kKey);
    flags.push_back(kKey | Layer(1));
    for (size_t i = 0; i < flags.size(); ++i) ASSERT_EQ(Commit(flags[i], 1000 + 40 * i), static_cast<int>(i));
    ASSERT_TRUE(WriteWord(marker_, 0));
    TShmSector *id0 = MappedReader(0);
    TShmSector *id3 = Reader(3);
    ASSERT_NE(id0, nullptr);
    ASSERT_NE(id3, nullptr);
    const std::string key_drop = "[shmem] : not mark frame, drop!\n";
    auto layer_drop = [](int layer) { return format("[shmem] : P frame with layer %d, drop!\n", layer); };
    struct Case {
        const char *what;
        TShmSector *s;
        uint32_t flags;
        int frame;
        int answer, result;
        std::string out;
    } cases[] = {
        {"threshold 2, layer 0", id3, Threshold(2), 0, SHM_FILTER_SKIP, SHM_QRES_LAYER, layer_drop(0)},
        {"threshold 2, layer 1", id3, Threshold(2), 1, SHM_FILTER_SKIP, SHM_QRES_LAYER, layer_drop(1)},
        {"threshold 2, layer 2", id3, Threshold(2), 2, SHM_FILTER_TAKE, 0, ""},
        {"threshold 2, layer 7", id3, Threshold(2), 7, SHM_FILTER_TAKE, 0, ""},
        {"threshold 2, key frame", id3, Threshold(2), 8, SHM_FILTER_TAKE, 0, ""},
        {"threshold 2, key frame of layer 1", id3, Threshold(2), 9, SHM_FILTER_TAKE, 0, ""},
        {"threshold 7, layer 6", id3, Threshold(7), 6, SHM_FILTER_SKIP, SHM_QRES_LAYER, layer_drop(6)},
        {"key only and threshold, layer 0", id3, SHM_QUERY_KEY_ONLY | Threshold(2), 0, SHM_FILTER_SKIP,
         SHM_QRES_NOT_KEY, layer_drop(0) + key_drop},
        {"key only and threshold, layer 5", id3, SHM_QUERY_KEY_ONLY | Threshold(2), 5, SHM_FILTER_SKIP,
         SHM_QRES_NOT_KEY, key_drop},
        {"key only and threshold, key frame", id3, SHM_QUERY_KEY_ONLY | Threshold(2), 8, SHM_FILTER_TAKE, 0, ""},
        {"key only", id3, SHM_QUERY_KEY_ONLY, 7, SHM_FILTER_SKIP, SHM_QRES_NOT_KEY, key_drop},
        // The attach ID's key-only reduction gives way to a threshold.
        {"attach ID 0 and threshold, layer 3", id0, kById | Threshold(2), 3, SHM_FILTER_TAKE, 0, ""},
        {"attach ID 0 and threshold, layer 1", id0, kById | Threshold(2), 1, SHM_FILTER_SKIP, SHM_QRES_LAYER,
         layer_drop(1)},
    };
    shmtest::DebugLevel level(7);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        TBufClient c = Client(k.s, 0);
        TQueryParam q = Query(k.flags);
        const Filtered f = Run(k.s, &c, &q, k.frame);
        EXPECT_EQ(f.answer, k.answer);
        EXPECT_EQ(q.iResult, k.result);
        EXPECT_EQ(f.err, k.out);
    }
    {
        shmtest::DebugLevel quiet(6);  // the drop lines are grade 7
        TBufClient c = Client(id3, 0);
        TQueryParam q = Query(Threshold(2));
        EXPECT_EQ(Run(id3, &c, &q, 0).err, "");
    }
}

TEST_F(Filter, DamagedIndexFails) {
    ASSERT_EQ(Commit(kP, 1000), 0);
    TShmSector *s = Reader(3);
    for (int x : {-1, SHM_STREAM_ENTRY_COUNT}) {
        TBufClient c = Client(s, 0);
        c.iIndex = 0;
        TQueryParam q = Query(SHM_QUERY_PACE);
        EXPECT_EQ(Run(s, &c, &q, x).answer, SHM_FILTER_FAIL);
        EXPECT_EQ(q.iResult, SHM_QRES_UNAVAILABLE);
        EXPECT_EQ(c.iIndex, -1);
    }
}

// ---------------------------------------------------------------------------
// The marker file

TEST_F(Filter, MissingMarkerIsCreatedAndMappedOncePerHandle) {
    ASSERT_EQ(Commit(kP, 1000), 0);
    TShmSector *s = Reader(0);
    TBufClient c = Client(s, 0);
    TQueryParam q = Query(kById);
    const Filtered first = Run(s, &c, &q, 0);
    ASSERT_NE(s->pAdaptive, nullptr);
    EXPECT_EQ(first.out, "");
    EXPECT_EQ(first.err, "open: No such file or directory\n" + format("mmap %p\n", static_cast<void *>(s->pAdaptive)));
    EXPECT_EQ(first.answer, SHM_FILTER_SKIP);  // as with a marker of 0
    struct stat st;
    ASSERT_EQ(lstat(marker_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 4);
    EXPECT_EQ(ReadWord(marker_), 0u);

    const Filtered again = Run(s, &c, &q, 0);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, "");

    // A second handle makes its own mapping, and closing it unmaps it.
    TShmSector *other = nullptr;
    {
        shmtest::OutputCapture quiet;
        ASSERT_EQ(SharedMem_InitSector(block_, &other, 0, 0), 0);
    }
    const int before = MappingsOf(marker_);
    EXPECT_EQ(before, 1);
    TBufClient d = Client(other, 0);
    const Filtered second = Run(other, &d, &q, 0);
    ASSERT_NE(other->pAdaptive, nullptr);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, format("mmap %p\n", static_cast<void *>(other->pAdaptive)));
    EXPECT_EQ(MappingsOf(marker_), 2);
    EXPECT_EQ(SharedMem_DeinitSector(&other), 0);
    EXPECT_EQ(MappingsOf(marker_), 1);
}

TEST_F(Filter, OnlyARegularFileOfOneWordIsMapped) {
    ASSERT_EQ(Commit(kP, 2000), 0);
    const std::string other = dir_.Path("t");
    const uint8_t word[4] = {0xE8, 0x03, 0, 0};  // 1000, little-endian: would open a window over the frame
    const uint8_t five[5] = {0xE8, 0x03, 0, 0, 0};
    struct Case {
        const char *what;
        const char *reason;
    } cases[] = {
        {"directory", "not a regular file"},
        {"fifo", "not a regular file"},
        {"empty", "0 bytes, not 4"},  // never extended: the file is somebody's, not ours to grow
        {"three bytes", "3 bytes, not 4"},
        {"five bytes", "5 bytes, not 4"},
        {"second name", "2 names: not mapped"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        unlink(other.c_str());
        unlink(marker_.c_str());
        rmdir(marker_.c_str());
        const std::string kind = k.what;
        if (kind == "directory") {
            ASSERT_EQ(mkdir(marker_.c_str(), 0700), 0);
        } else if (kind == "fifo") {
            ASSERT_EQ(mkfifo(marker_.c_str(), 0600), 0);
        } else if (kind == "empty") {
            ASSERT_TRUE(WriteFile(marker_, word, 0));
        } else if (kind == "three bytes") {
            ASSERT_TRUE(WriteFile(marker_, word, 3));
        } else if (kind == "five bytes") {
            ASSERT_TRUE(WriteFile(marker_, five, 5));
        } else {
            ASSERT_TRUE(WriteFile(other, word, 4));
            ASSERT_EQ(link(other.c_str(), marker_.c_str()), 0);
        }
        struct stat before;
        ASSERT_EQ(lstat(marker_.c_str(), &before), 0);
        TShmSector *s = Reader(0);
        for (int round = 0; round < 2; ++round) {  // tried again at every call
            TBufClient c = Client(s, 0);
            TQueryParam q = Query(kById);
            const Filtered f = Run(s, &c, &q, 0);
            EXPECT_EQ(s->pAdaptive, nullptr);
            EXPECT_EQ(f.answer, SHM_FILTER_SKIP);  // key frames only, as with a marker of 0
            EXPECT_EQ(q.iResult, SHM_QRES_NOT_KEY);
            EXPECT_EQ(f.out, "");
            EXPECT_EQ(f.err, "marker " + marker_ + ": " + k.reason + "\n");
        }
        struct stat after;
        ASSERT_EQ(lstat(marker_.c_str(), &after), 0);
        EXPECT_EQ(after.st_size, before.st_size) << "the file was changed";
        EXPECT_EQ(after.st_mode, before.st_mode);
    }
}

// The caller's own links (root's, when root reads) are followed, by hand,
// one component at a time: to the file, to a directory on the way, to a
// name that does not exist yet (created where the link points), relative
// or absolute, up to the kernel's own limit.
TEST_F(Filter, TheCallersLinksAreFollowed) {
    constexpr uint32_t T = 1000;  // opens a window over the frame at 2000
    ASSERT_EQ(Commit(kP, 2000), 0);
    const std::string target = dir_.Path("t"), sub = dir_.Path("d");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    struct Case {
        const char *what;
        std::string path;             // the marker path of the header
        std::string made;             // the file that ends up mapped
        std::vector<std::pair<std::string, std::string>> links;  // name, target
        bool exists;                  // made holds T before, else it is created
    } cases[] = {
        {"link to the file", dir_.Path("m"), target, {{dir_.Path("m"), target}}, true},
        {"relative link to the file", dir_.Path("m"), target, {{dir_.Path("m"), "t"}}, true},
        {"link to a directory on the way", dir_.Path("l") + "/t", sub + "/t", {{dir_.Path("l"), sub}}, true},
        {"relative link with ..", dir_.Path("l") + "/t", target, {{dir_.Path("l"), "d/.."}}, true},
        {"a chain of links", dir_.Path("m"), target,
         {{dir_.Path("m"), dir_.Path("a")}, {dir_.Path("a"), "b"}, {dir_.Path("b"), target}}, true},
        {"dangling link: its target is made", dir_.Path("m"), sub + "/new", {{dir_.Path("m"), "d/new"}}, false},
        {"link to a directory, missing file made there", dir_.Path("l") + "/new", sub + "/new",
         {{dir_.Path("l"), "d"}}, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        for (const char *n : {"m", "l", "a", "b", "t", "d/t", "d/new"}) unlink(dir_.Path(n).c_str());
        if (k.exists) {
            ASSERT_TRUE(WriteWord(k.made, T));
        }
        for (const auto &l : k.links) ASSERT_EQ(symlink(l.second.c_str(), l.first.c_str()), 0) << l.first;
        ASSERT_LT(k.path.size(), sizeof h_->szAasPath);
        std::memset(h_->szAasPath, 0, sizeof h_->szAasPath);
        std::memcpy(h_->szAasPath, k.path.data(), k.path.size());
        TShmSector *s = Reader(0);
        TBufClient c = Client(s, 0);
        TQueryParam q = Query(kById);
        const Filtered f = Run(s, &c, &q, 0);
        ASSERT_NE(s->pAdaptive, nullptr);
        EXPECT_EQ(f.err.rfind("open: No such file or directory\n", 0) == 0, !k.exists) << f.err;
        EXPECT_EQ(f.answer, k.exists ? SHM_FILTER_TAKE : SHM_FILTER_SKIP);
        EXPECT_EQ(ReadWord(k.made), k.exists ? T : 0u);
        *s->pAdaptive = 0x5EED;  // the mapping is the file named, nothing else
        EXPECT_EQ(ReadWord(k.made), 0x5EEDu);
        for (const auto &l : k.links) {
            struct stat st;
            ASSERT_EQ(lstat(l.first.c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << l.first << " is still the link";
        }
    }
}

TEST_F(Filter, ALinkLoopEndsTheWalk) {
    ASSERT_EQ(Commit(kP, 2000), 0);
    ASSERT_EQ(symlink("b", dir_.Path("a").c_str()), 0);
    ASSERT_EQ(symlink("a", dir_.Path("b").c_str()), 0);
    const std::string path = dir_.Path("a");
    std::memset(h_->szAasPath, 0, sizeof h_->szAasPath);
    std::memcpy(h_->szAasPath, path.data(), path.size());
    TShmSector *s = Reader(0);
    TBufClient c = Client(s, 0);
    TQueryParam q = Query(kById);
    const Filtered f = Run(s, &c, &q, 0);
    EXPECT_EQ(s->pAdaptive, nullptr);
    EXPECT_EQ(f.err, "open: Too many levels of symbolic links\n");
    EXPECT_EQ(f.answer, SHM_FILTER_SKIP);
}

// Exit codes of the child below.
enum ChildExit { kChildOk = 0, kNoAttach = 20, kNoMapping, kWindowNotSeen, kNotCleared };

TEST_F(Filter, TwoProcessesShareTheMarkerWord) {
    constexpr uint32_t T = 300000;
    ASSERT_EQ(Commit(kP, T + 9999), 0);
    ASSERT_EQ(Commit(kP, T + 10000 + 120001), 1);
    ASSERT_TRUE(WriteWord(marker_, 0));
    TShmSector *mine = MappedReader(0);
    ASSERT_NE(mine, nullptr);
    *mine->pAdaptive = T;  // opened through this process's mapping
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDOUT_FILENO);
        dup2(devnull, STDERR_FILENO);
        TShmBlock *b = nullptr;
        TShmSector *s = nullptr;
        if (SharedMem_Attach(&b, 0, key_, 1) != 0 || SharedMem_InitSector(b, &s, 0, 0) != 0) _exit(kNoAttach);
        TBufClient c = Client(s, 0);
        TQueryParam q = Query(kById);
        int x = 0;
        const int inside = SharedMem_FilterFrame(s, &c, &q, &x);
        if (s->pAdaptive == nullptr || s->pAdaptive == mine->pAdaptive) _exit(kNoMapping);
        if (inside != SHM_FILTER_TAKE || c.bAdaptive != 1) _exit(kWindowNotSeen);
        x = 1;
        SharedMem_FilterFrame(s, &c, &q, &x);  // two minutes after the window: cleared
        if (*s->pAdaptive != 0) _exit(kNotCleared);
        _exit(kChildOk);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kChildOk);
    EXPECT_EQ(*mine->pAdaptive, 0u);  // the child's clearing, seen here
    EXPECT_EQ(ReadWord(marker_), 0u);
}

}  // namespace
