// The workloads of shmem-bench, each measured in the same invocation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common.h"
#include "options.h"

struct TShmSector;

namespace bench {

// The protocol floor: one uncontended semop P+V pair with SEM_UNDO, and
// memcpy at each frame size into an area as large as the ring.
struct Floor {
    double pv_ns = 0;      // median over repetitions
    double pv_ns_min = 0;
    struct Copy {
        uint32_t size;
        double ns;         // one frame
        double gbps;
    };
    std::vector<Copy> copies;
    double copy_ns(uint32_t size) const;
    // The same P+V pairs made by 1 + R processes at once on one semaphore,
    // as the producer and R readers do: aggregate time per pair.
    struct Contended {
        int readers;
        double ns;                 // bare semop
        double switches_per_pair;  // context switches of those processes
        double library_ns;         // through the library's SemaphoreP/SemaphoreV
        double library_switches_per_pair;
        double before_ns;          // through the P of before (16 yields, then sleep) and V
        double before_switches_per_pair;
    };
    std::vector<Contended> contended;       // on the first CPU set
    std::vector<Contended> contended_wide;  // on the wide set, when it runs
    int wide_cpus = 0;
    // The library's contended P+V with 1 + R processes, 0 when not measured.
    double contended_ns(int readers, bool wide = false) const;
    double tick_ns = 0;    // SharedMem_CurrentTick, the clock of every commit and query
};
Floor measure_floor(const Options &o);
// The contended P+V pairs of every reader count, on the CPUs the caller is
// pinned to.
std::vector<Floor::Contended> measure_contended(const Options &o);
// 1 / (P+V + V(size)): the producer's one P/V section per frame (its
// reservation) and its copy of the frame, whatever R: readers take and give
// back without a lock.
double floor_fps(const Floor &f, uint32_t size);
// 1 / ((1 + R) x P+V), the floor of the locked take: the producer's section
// and one per frame per reader (the take, which gave the frame before back in
// the same section), all on one semaphore.
double floor_fps_locked_take(const Floor &f, int readers);
// 1 / ((1 + 2R) x P+V), the floor when a reader gave its frame back in a
// section of its own.
double floor_fps_two_sections(const Floor &f, int readers);
// The floor with the P+V pairs at the library's cost under contention by
// 1 + R processes (on the wide CPU set with wide).
double floor_fps_contended(const Floor &f, int readers, bool wide = false);
// The add-on cache path per reader: take, cache choice, record, ring hold
// back, release of the copy (5 P/V), plus the copy itself.
double floor_fps_cache(const Floor &f, int readers, uint32_t size);

// The attach ID of the frame-queue producers: it holds nothing.
constexpr int kProducerAttachId = 99;
// Bound of one wait in the library's waits; the deadline is checked after
// each, so a lost wake-up costs this much, never a hang.
constexpr int kWaitMs = 1000;

// Reserves size bytes on s, sleeping in SharedMem_WaitWritable while the
// ring is full; null when the reservation fails otherwise, the wait fails
// or deadline_ns (CLOCK_MONOTONIC) passes.
void *reserve_waiting(TShmSector *s, uint32_t size, uint64_t deadline_ns);

// What one cell runs.
struct CellSpec {
    uint32_t size;
    int readers;
    bool paced;        // latency cell at o.paced_rate, else full rate
    bool cache;        // frame queue only: the add-on cache path (SHM_QUERY_CACHE)
    bool waits = false;  // frame queue only: readers and producer sleep in the library's waits
};
CellResult run_ring_cell(const Options &o, const CellSpec &c);
// The block of a frame-queue cell: one sector with a data area of
// ring_bytes (and the add-on cache sector for c.cache).
bool create_ring_block(int key, const CellSpec &c, uint32_t ring_bytes);
CellResult run_socket_cell(const Options &o, const CellSpec &c);
// Without the peer compiled in, available is false with the reason.
CellResult run_iceoryx_cell(const Options &o, const CellSpec &c);
bool iceoryx_built();

// The waits' own workloads (waits.cpp).
//
// Wake latency: paced commits (or, for the baseline, paced stores and
// FUTEX_WAKE on a word of a System V segment) while `sleepers` processes
// wait; the latency is a sleeper's CLOCK_MONOTONIC when its wait returns
// minus the time stamped just before the commit (or the store).
struct WakeResult {
    bool bare = false;     // the baseline: a raw FUTEX_WAIT / FUTEX_WAKE pair
    int sleepers = 0;
    bool ok = false;
    std::string note;
    uint64_t frames = 0;      // commits (stores) made
    uint64_t wakes = 0;       // samples: the sleeper was waiting before the commit
    uint64_t not_asleep = 0;  // the frame was there before the sleeper began its wait
    uint64_t p50 = 0, p99 = 0, max = 0;  // ns
    Histogram latency;
};
WakeResult run_wake_cell(const Options &o, int sleepers, bool bare, uint64_t frames, uint32_t rate);
// Adds a part of a measurement made in rounds to total (which starts as a
// WakeResult with only bare and sleepers set, and ok true).
void add_wake(WakeResult *total, const WakeResult &part);

// Idle cost: voluntary context switches of a reader process (getrusage).
struct IdleResult {
    // A reader that waits on a sector without frames (one wait, timeout
    // wait_timeout_ms), counted over a window while it sleeps; a commit after
    // the window ends its wait.
    bool ok = false;
    std::string note;
    int wait_timeout_ms = 0;
    double window_s = 0;
    int64_t window_switches = -1;  // voluntary, of the waiting thread, in the window
    int64_t wait_switches = -1;    // voluntary, of the whole wait
    double wait_s = 0;
    int wait_result = -1;          // what SharedMem_WaitFrame returned
};
IdleResult run_idle_cell(const Options &o, double window_s, int timeout_ms);

// A reader of a paced stream (30 fps), waiting in SharedMem_WaitFrame or
// polling as the polling ring cells do; switches counted from its first
// frame to its last.
struct StreamIdleResult {
    bool waits = false;
    bool ok = false;
    std::string note;
    uint32_t rate = 0;
    uint64_t frames = 0;   // taken
    double seconds = 0;
    int64_t nvcsw = 0, nivcsw = 0;
    double per_second() const { return seconds > 0 ? static_cast<double>(nvcsw) / seconds : 0; }
};
StreamIdleResult run_stream_idle_cell(const Options &o, bool waits, uint64_t frames, uint32_t rate);

// Google Benchmark microbenchmarks of the lock-free paths; writes
// out_json and returns the figures (name -> ns per iteration).
struct MicroResult {
    std::string name;
    double ns;
    double items_per_iteration;  // entries visited, where it applies
};
std::vector<MicroResult> run_micro(const Options &o, const std::string &out_json);
// Names of the microbenchmarks the report's targets read.
constexpr const char *kMicroCommitGiven = "commit (tick given)";
constexpr const char *kMicroCommitStamped = "commit (tick stamped)";
constexpr const char *kMicroSignalCas = "signal step: 32-bit CAS on a System V word";
constexpr const char *kMicroTickBefore = "clock: times() with a buffer, the tick before";
constexpr const char *kMicroTickNow = "clock: SharedMem_CurrentTick, times(NULL) at most once a millisecond";
constexpr const char *kMicroTimesNull = "clock: times(NULL)";
constexpr const char *kMicroFutexLock =
    "writer lock in the segment: lock+unlock by compare-and-swap of a System V word, uncontended";
constexpr const char *kMicroThrough = "frame through: reserve+commit+query+release";
constexpr const char *kMicroThroughHandOver = "frame through, hand over hand: reserve+commit+query";
constexpr const char *kMicroCommitPlain = "commit (tick given), block without liveness semaphores";
constexpr const char *kMicroThroughPlain =
    "frame through: reserve+commit+query+release, block without liveness semaphores";
constexpr const char *kMicroOpenLive = "sector handle open+close, attach ID 3, block with liveness";
constexpr const char *kMicroOpenLiveAgain =
    "sector handle open+close, attach ID 3 open already, block with liveness";
constexpr const char *kMicroOpenPlain = "sector handle open+close, attach ID 3, block without liveness semaphores";
constexpr const char *kMicroAddon = "add-on copy: reserve+commit+query+release (ticks given)";
constexpr const char *kMicroCacheSector = "cache sector: write+query+release (ticks given)";

// The cell timing (full rate): frames and time limit of the options.
// The producer's clock of one cell, the same for every transport.  Frame 0
// primes the readers and start() at frame 1 begins the measured run; a paced
// cell then waits for each frame's turn, an unpaced one ends once the cell's
// time is up.
class ProducerPace {
public:
    ProducerPace(const Options &o, const CellSpec &c, Control *ctl);
    void start();
    // Before frame seq: false when the cell's time is up.
    bool turn(uint64_t seq);
    uint64_t cpu_used() const { return cpu_ns() - cpu0_; }

private:
    Control *ctl_;
    uint64_t limit_ns_, period_;
    uint64_t start_ = 0, cpu0_ = 0, next_ = 0;
};

uint64_t cell_frames(const Options &o, const CellSpec &c);
double cell_seconds(const Options &o, const CellSpec &c);
// Whole deadline for the children of a cell, after which they are killed.
uint64_t cell_deadline_ns(const Options &o, const CellSpec &c);
// The end of every cell: waits until the producer and the readers are
// ready, starts them together, reaps them and summarizes what they report.
void run_cell_children(const Options &o, const CellSpec &c, Control *ctl, std::vector<pid_t> *children,
                       CellResult *r);

}  // namespace bench
