// What every workload of shmem-bench shares: clocks, the marks each frame
// carries (sequence, commit stamp, trailer), the wait policy, the control
// block that the processes of one cell share, child processes, and the IPC
// keys of the run, removed on every way out.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "histogram.h"
#include "options.h"

namespace bench {

constexpr int kMaxReaders = 13;

uint64_t now_ns();      // CLOCK_MONOTONIC
uint64_t cpu_ns();      // CPU time of the calling process

// The first 24 bytes of every frame and its last 8.  The producer writes
// them after the payload, just before it commits or sends the frame, so the
// stamp is the commit time.
struct FrameHead {
    uint64_t seq;
    uint64_t stamp_ns;
    uint32_t size;
    uint32_t magic;
};
constexpr uint32_t kFrameMagic = 0x5348424Du;  // "SHBM"
constexpr uint64_t kEndSeq = ~0ull;            // end-of-stream frame of the message transports

void mark_frame(void *frame, uint32_t size, uint64_t seq, uint64_t stamp_ns);
// True when head and trailer agree with each other and with size.
bool frame_intact(const void *frame, uint32_t size, uint64_t *seq, uint64_t *stamp_ns);

// How a process waits for something another process must do first (a new
// frame, a free entry): a short spin, then sched_yield, then short sleeps.
// The polling frame-queue cells wait so; the waiting cells sleep in the
// library's waits, and the other transports block in the kernel.
class Backoff {
public:
    void reset() { n_ = 0; }
    void wait();
    uint64_t waits() const { return total_; }
    uint64_t syscalls() const { return syscalls_; }  // the yields and sleeps it made

private:
    uint32_t n_ = 0;
    uint64_t total_ = 0;
    uint64_t syscalls_ = 0;
};

// The calling process's own system calls, counted by the kernel's
// raw_syscalls:sys_enter tracepoint through perf_event_open (no stop, no
// ptrace).  read() is itself a system call, counted once per reading.
// available() is false where the tracepoint or perf events are not allowed.
class SyscallCount {
public:
    SyscallCount();
    ~SyscallCount();
    SyscallCount(const SyscallCount &) = delete;
    SyscallCount &operator=(const SyscallCount &) = delete;
    bool available() const { return fd_ >= 0; }
    int64_t read() const;  // since the counter was opened; -1 unavailable

private:
    int fd_ = -1;
};

// What each reader process reports to the orchestrator.
struct ReaderStats {
    uint64_t frames;        // taken (and checked)
    uint64_t skipped;       // sequence numbers never seen
    uint64_t corrupt;       // head and trailer disagree, or the sequence went back
    uint64_t outside;       // frames handed out outside the ring's data area
    uint64_t copied_bytes;  // bytes of those frames (each is a copy the library made)
    uint64_t odd_results;   // queries that failed for another reason than "nothing new"
    uint64_t first_take_ns;
    uint64_t last_take_ns;
    uint64_t cpu_ns;
    int64_t syscalls = -1;  // the library's system calls in the measured loop (-1: not counted)
    int32_t failed;
    int32_t pos_index;      // the reader's client position, for a stall report
    uint32_t pos_tick;
    int32_t last_result;
    char error[320];
    Histogram latency;      // commit -> hand-out
};

// Checks each frame a reader is handed: whole (head and trailer agree),
// the next in sequence, and, where ring bounds are given, inside the ring's
// data area (a frame outside it is a copy the library made).  Records the
// latency from the commit stamp.
struct FrameChecker {
    const uint8_t *ring_lo = nullptr, *ring_hi = nullptr;
    uint64_t expected = 0;
    void check(ReaderStats *st, const void *data, uint32_t size);
};

// One cell's shared control block: made with mmap(MAP_SHARED) before the
// children are forked.
struct Control {
    std::atomic<int> ready;     // children set up and waiting for go
    std::atomic<int> go;
    std::atomic<int> holding;   // frame-queue readers holding the first frame
    std::atomic<int> done;      // producer finished; produced is final
    std::atomic<uint64_t> produced;
    uint64_t start_ns;          // producer's first frame
    uint64_t end_ns;            // producer's last commit or send
    uint64_t producer_cpu_ns;
    int64_t producer_syscalls = -1;  // the library's, from frame 1 on (-1: not counted)
    uint64_t producer_refused;  // reservations or loans refused (ring full)
    uint64_t producer_waits;
    int32_t producer_failed;
    char producer_error[320];
    ReaderStats readers[kMaxReaders];
};

// A zeroed block shared with the children forked after it (mmap(MAP_SHARED)),
// for the control blocks of the cells and of the waits' workloads.
void *map_shared_bytes(size_t n);
void unmap_shared_bytes(void *p, size_t n);
template <class T>
T *map_shared() {
    void *p = map_shared_bytes(sizeof(T));
    return p == nullptr ? nullptr : new (p) T();
}
template <class T>
void unmap_shared(T *p) {
    if (p != nullptr) unmap_shared_bytes(p, sizeof(T));
}

// Sleeps until go is set or deadline_ns (CLOCK_MONOTONIC) passes; false then.
bool wait_go(const std::atomic<int> &go, uint64_t deadline_ns);
// Sleeps until ns (CLOCK_MONOTONIC), through signals.
void sleep_until(uint64_t ns);
// Writes a child's failure text into its report and sets its failed flag.
void fail(char *where, size_t n, int32_t *flag, const char *text);

// Standard output and error to /dev/null for a scope: block creation and
// client buffers print notices whatever the debug level.
class Quiet {
public:
    Quiet();
    ~Quiet();
    Quiet(const Quiet &) = delete;
    Quiet &operator=(const Quiet &) = delete;

private:
    int out_, err_;
};

// Child processes of a cell.  Each child dies with the orchestrator
// (PR_SET_PDEATHSIG), runs fn and exits with its result.
pid_t spawn(const Options &o, int (*fn)(void *), void *arg);
// Waits for every child until deadline_ns (CLOCK_MONOTONIC); kills the
// rest with SIGKILL.  False when a child failed or had to be killed.
bool reap(std::vector<pid_t> *children, uint64_t deadline_ns, std::string *why);
// Kills the children still registered (interrupt path).
void kill_children();

// IPC keys of this run: base, base + 1, ...  Every key handed out is
// removed (segment and semaphore set) by release_keys, which the exit
// path and the signal handlers call too.
void init_keys(int base);
int next_key();
void remove_key(int key);
void release_keys();
// A semaphore set of n under key, each semaphore set to 1 (free); its id, or
// -1.  The key's removal removes it, also when setting a value failed.
int make_free_semaphores(int key, int n);
// Installs the handlers for SIGINT, SIGTERM, SIGHUP that kill the children,
// remove the keys and exit.
void install_cleanup();

// Pins the calling process (and so its children) to the first n CPUs of
// the set it was allowed at the first call, or to the CPUs of list; n = 0
// unpins it to that set.  Returns the CPUs used.
int pin_cpus(int n, const std::vector<int> &list);

// Child-side set-up: standard output to the log file (the library prints
// notices there), errors of the library only.
void child_quiet(const Options &o);

// The figures of one cell, for the report.
struct CellResult {
    std::string transport;  // "shmem ring", "shmem cache", "unix seqpacket", "iceoryx"
    std::string mode;       // "full" or "paced"
    bool wide = false;      // run on the wide CPU set (--wide-cpus), not the first one
    uint32_t size = 0;
    int readers = 0;
    bool available = true;
    std::string note;       // why not available, or what went wrong
    bool ok = false;        // ran to the end without a failure
    uint64_t frames = 0;
    double seconds = 0;
    double fps = 0;
    double producer_cpu_us = 0;  // per frame
    double reader_cpu_us = 0;    // per frame per reader
    double reader_syscalls = -1;  // the library's system calls per frame per reader (-1: not counted)
    double producer_syscalls = -1;  // the library's system calls per frame of the producer (-1: not counted)
    uint64_t lat_p50 = 0, lat_p99 = 0, lat_max = 0;  // ns
    uint64_t skipped = 0, corrupt = 0, outside = 0, copied_bytes = 0, odd = 0;
    uint64_t refused = 0;
    uint64_t taken = 0;          // frames taken, all readers
};

// Fills the figures shared by every transport from the control block.
void summarize(const Control &c, int readers, CellResult *r);

}  // namespace bench
