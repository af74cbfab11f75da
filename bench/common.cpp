// Clocks, frame marks, the wait policy, the control block, child
// processes, the run's IPC keys and their removal on every way out.
#include "common.h"

#include <fcntl.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace bench {

uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The cast comes before the multiplication so the product is 64 bits wide whatever the width
    // of time_t: 2 s and 5 ns give 2000000005.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t cpu_ns() {
    timespec ts;
    // This clock adds up the CPU time of all threads of the process, so its values must not be
    // mixed with those of now_ns.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// The caller must pass size >= 32, the 24-byte head plus the 8-byte trailer; with less the two
// overlap.
void mark_frame(void *frame, uint32_t size, uint64_t seq, uint64_t stamp_ns) {
    FrameHead head{seq, stamp_ns, size, kFrameMagic};
    std::memcpy(frame, &head, sizeof head);
    // The trailer depends on seq, so one left by another frame does not match, and neither does
    // zeroed memory: seq 0 gives the bare pattern, not 0.
    const uint64_t tail = seq ^ 0xA5A5A5A5A5A5A5A5ull;
    std::memcpy(static_cast<uint8_t *>(frame) + size - sizeof tail, &tail, sizeof tail);
}

bool frame_intact(const void *frame, uint32_t size, uint64_t *seq, uint64_t *stamp_ns) {
    // Here the outputs stay untouched, so callers preset them, as FrameChecker::check does.
    if (size < sizeof(FrameHead) + 8) return false;
    FrameHead head;
    std::memcpy(&head, frame, sizeof head);
    uint64_t tail;
    std::memcpy(&tail, static_cast<const uint8_t *>(frame) + head.size - sizeof tail, sizeof tail);
    *seq = head.seq;
    *stamp_ns = head.stamp_ns;
    // A buffer larger than the frame still passes. The outputs are already written at this point,
    // so on false their values mean nothing.
    return head.magic == kFrameMagic && head.size <= size && tail == (head.seq ^ 0xA5A5A5A5A5A5A5A5ull);
}

namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

}  // namespace

// Spin, then yield (cheap when the other side runs on the other core), then
// sleep 10 us doubling up to 200 us, so that idle pollers leave the CPUs to
// the processes that have work (9 processes share 2 cores at R = 8).
void Backoff::wait() {
    ++total_;
    // Calls 0 to 3 after a reset spin, 64 pauses each, and make no system call; calls 4 to 63
    // yield.
    if (n_ < 4) {
        for (int i = 0; i < 64; ++i) cpu_relax();
    } else if (n_ < 64) {
        sched_yield();
        ++syscalls_;
    } else {
        // Call 64 sleeps 10 us, then 20, 40, 80 and 160; from call 69 on step stays 5, and its 320
        // us are cut to 200. The limit also keeps the shift small however long the wait lasts.
        const uint32_t step = n_ - 64 < 5 ? n_ - 64 : 5;
        uint64_t us = 10ull << step;
        if (us > 200) us = 200;
        timespec ts{0, static_cast<long>(us * 1000)};
        nanosleep(&ts, nullptr);
        ++syscalls_;
    }
    // Only reset() takes n_ back to the spinning phase; total_ and syscalls_ run on across resets.
    ++n_;
}

namespace {

int tracepoint_id(const char *event) {
    // tracefs may be mounted at its own place or under debugfs; the first root that yields a
    // readable id wins.
    for (const char *root : {"/sys/kernel/tracing/events/", "/sys/kernel/debug/tracing/events/"}) {
        const std::string path = std::string(root) + event + "/id";
        if (FILE *f = fopen(path.c_str(), "r")) {
            int id = -1;
            if (fscanf(f, "%d", &id) != 1) id = -1;
            fclose(f);
            if (id >= 0) return id;
        }
    }
    return -1;
}

}  // namespace

SyscallCount::SyscallCount() {
    const int id = tracepoint_id("raw_syscalls/sys_enter");
    // fd_ keeps its -1, which makes available() false and read() return -1.
    if (id < 0) return;
    perf_event_attr attr;
    // Fields left at zero matter too: disabled = 0 starts the count at open, and read_format = 0
    // makes a reading one plain 64-bit number.
    std::memset(&attr, 0, sizeof attr);
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.size = sizeof attr;
    attr.config = static_cast<uint64_t>(id);
    // The tracepoint is hit inside the kernel, so kernel events have to stay included.
    attr.exclude_kernel = 0;
    // Pid 0 and CPU -1 select the calling thread on whichever CPU it runs; inherit is clear, so
    // children are not counted. A refusal returns -1, which fd_ then holds.
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

SyscallCount::~SyscallCount() {
    if (fd_ >= 0) close(fd_);
}

int64_t SyscallCount::read() const {
    uint64_t n = 0;
    if (fd_ < 0 || ::read(fd_, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) return -1;
    return static_cast<int64_t>(n);
}

void FrameChecker::check(ReaderStats *st, const void *data, uint32_t size) {
    // Taken before any checking, so the cost of the checks does not enter the latency.
    const uint64_t now = now_ns();
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // The order of the tests matters: ring_hi - p is cast to unsigned only once p <= ring_hi is
    // known. With 10 bytes left before ring_hi, size 10 is inside and 11 is outside. Such a frame
    // still goes through the checks below.
    if (ring_lo != nullptr && (p < ring_lo || p > ring_hi || size > static_cast<size_t>(ring_hi - p))) {
        ++st->outside;
        st->copied_bytes += size;
    }
    uint64_t seq = 0, stamp = 0;
    if (!frame_intact(data, size, &seq, &stamp)) {
        // expected stays as it was, so the next good frame also counts this one as skipped:
        // expected 5, a damaged frame, then seq 6 adds 1 to skipped.
        ++st->corrupt;
    } else {
        // With expected 5 and seq 8, frames 5, 6 and 7 were missed: skipped grows by 3 and
        // expected becomes 9.
        if (seq > expected) st->skipped += seq - expected;
        if (seq < expected) ++st->corrupt;  // a frame seen twice, or an old one
        expected = seq + 1;
        if (seq != 0) st->latency.record(now - stamp);  // frame 0 waits for every reader
    }
    ++st->frames;
    // Zero stands for "no frame yet", which relies on the zeroed block from map_shared_bytes.
    if (st->first_take_ns == 0) st->first_take_ns = now;
    st->last_take_ns = now;
}

void *map_shared_bytes(size_t n) {
    void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // Anonymous pages start out zero; writing them allocates them here instead of at first use in
    // a measured loop.
    std::memset(p, 0, n);
    return p;
}

void unmap_shared_bytes(void *p, size_t n) { munmap(p, n); }

bool wait_go(const std::atomic<int> &go, uint64_t deadline_ns) {
    // The acquire pairs with a release store of go, so what the setter wrote before it is visible
    // here. A go that is already set returns true even after the deadline.
    while (go.load(std::memory_order_acquire) == 0) {
        if (now_ns() > deadline_ns) return false;
        timespec ts{0, 100000};
        nanosleep(&ts, nullptr);
    }
    return true;
}

void sleep_until(uint64_t ns) {
    timespec ts{static_cast<time_t>(ns / 1000000000ull), static_cast<long>(ns % 1000000000ull)};
    // The wake-up time is absolute, so a sleep restarted after a signal does not grow longer, and
    // a time already past returns at once.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
}

void fail(char *where, size_t n, int32_t *flag, const char *text) {
    // Text longer than n - 1 characters is cut and still terminated; the "%s" keeps percent signs
    // in it literal.
    snprintf(where, n, "%s", text);
    *flag = 1;
}

namespace {

// Linux leaves it to the caller to define the union that semctl takes as its fourth argument.
union SemArg {
    int val;
    semid_ds *buf;
    unsigned short *array;
};

}  // namespace

int make_free_semaphores(int key, int n) {
    // IPC_EXCL makes an existing set an error, so the key must be free; next_key clears it before
    // handing it out.
    const int id = semget(static_cast<key_t>(key), n, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0) return -1;
    for (int i = 0; i < n; ++i) {
        SemArg one;
        one.val = 1;
        if (semctl(id, i, SETVAL, one) != 0) return -1;
    }
    return id;
}

// ---------------------------------------------------------------- children

namespace {

// Registry of live children for kill_children, which a signal handler calls and which therefore
// cannot use the caller's vector.
pid_t g_children[64];
volatile sig_atomic_t g_child_count = 0;

void forget_child(pid_t pid) {
    for (int i = 0; i < g_child_count; ++i)
        if (g_children[i] == pid) {
            // The last entry fills the gap, so the order of the registry is not kept; an unknown
            // pid changes nothing.
            g_children[i] = g_children[g_child_count - 1];
            g_child_count = g_child_count - 1;
            return;
        }
}

}  // namespace

void forget_keys();

pid_t spawn(const Options &o, int (*fn)(void *), void *arg) {
    // Text still buffered at the fork would be written twice, once by each process.
    fflush(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // The death signal covers only a parent that dies after this call; the getppid check below
        // catches one that died before it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        forget_keys();  // the orchestrator's keys are not the child's to remove
        if (getppid() != parent) _exit(70);  // the orchestrator is already gone
        // The inherited handler would kill the siblings listed in the child's copy of g_children.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        child_quiet(o);
        const int rc = fn(arg);
        fflush(nullptr);
        // _exit skips the atexit handlers, so the child does not run release_keys; it skips
        // stdio's flush as well, hence the fflush.
        _exit(rc);
    }
    if (g_child_count < 64) g_children[g_child_count++] = pid;
    return pid;
}

Quiet::Quiet() {
    // Pending text must reach the real output before the descriptors change; the destructor
    // flushes first for the opposite reason, so that silenced text stays in /dev/null.
    fflush(nullptr);
    out_ = dup(STDOUT_FILENO);
    err_ = dup(STDERR_FILENO);
    FILE *null = fopen("/dev/null", "w");
    if (null != nullptr) {
        dup2(fileno(null), STDOUT_FILENO);
        dup2(fileno(null), STDERR_FILENO);
        fclose(null);
    }
}

Quiet::~Quiet() {
    fflush(nullptr);
    dup2(out_, STDOUT_FILENO);
    dup2(err_, STDERR_FILENO);
    close(out_);
    close(err_);
}

bool reap(std::vector<pid_t> *children, uint64_t deadline_ns, std::string *why) {
    bool ok = true;
    while (!children->empty()) {
        int status = 0;
        // Collects whichever child ended, also one that is not in the vector; its failure counts
        // too.
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            forget_child(pid);
            for (size_t i = 0; i < children->size(); ++i)
                if ((*children)[i] == pid) {
                    children->erase(children->begin() + static_cast<long>(i));
                    break;
                }
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                ok = false;
                // The first reason is kept, so later deaths do not hide the cause.
                if (why->empty()) {
                    char text[96];
                    if (WIFSIGNALED(status))
                        snprintf(text, sizeof text, "a child died of signal %d", WTERMSIG(status));
                    else
                        snprintf(text, sizeof text, "a child exited with %d", WEXITSTATUS(status));
                    *why = text;
                }
            }
            continue;
        }
        if (now_ns() > deadline_ns) {
            for (pid_t c : *children) kill(c, SIGKILL);
            if (why->empty()) *why = "stalled: children killed at the deadline";
            ok = false;
            // With the largest deadline this branch runs once; the loop goes on until each killed
            // child is collected.
            deadline_ns = ~0ull;  // now wait for the killed ones
            continue;
        }
        timespec ts{0, 2000000};
        nanosleep(&ts, nullptr);
    }
    return ok;
}

void kill_children() {
    // All are signalled before the first wait, so they die side by side and not one after another.
    for (int i = 0; i < g_child_count; ++i) kill(g_children[i], SIGKILL);
    for (int i = 0; i < g_child_count; ++i) waitpid(g_children[i], nullptr, 0);
    g_child_count = 0;
}

// ---------------------------------------------------------------- IPC keys

namespace {

int g_key_base = 0;
volatile sig_atomic_t g_keys_used = 0;

void remove_ipc_quietly(int key) {
    // Size 0 with no flags looks up an existing segment and creates none; a missing one gives an
    // error and is passed over, so repeated removal does no harm.
    const int shm_id = shmget(static_cast<key_t>(key), 0, 0);
    if (shm_id >= 0) shmctl(shm_id, IPC_RMID, nullptr);
    const int sem_id = semget(static_cast<key_t>(key), 0, 0);
    if (sem_id >= 0) semctl(sem_id, 0, IPC_RMID);
}

void on_signal(int sig) {
    // The children go first, so none is still working when its keys are removed. The default
    // action and the second raise then let the parent see a death by this signal.
    kill_children();
    release_keys();
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

// After a fork this clears only the child's copy; the orchestrator's count stays.
void forget_keys() { g_keys_used = 0; }

void init_keys(int base) {
    // Pid 0x1234 gives base 0x5B123400: the low 8 bits stay free for the 256 keys that next_key
    // allows.
    g_key_base = base != 0 ? base : (0x5B000000 | ((static_cast<int>(getpid()) & 0xFFFF) << 8));
    g_keys_used = 0;
}

int next_key() {
    if (g_keys_used >= 256) return -1;
    const int key = g_key_base + g_keys_used;
    // Counted before the caller creates anything under the key, so an interrupt from here on
    // removes it too.
    g_keys_used = g_keys_used + 1;
    remove_ipc_quietly(key);  // left over by an earlier run that was killed hard
    return key;
}

// The count is not lowered, so the number is not handed out again in this run.
void remove_key(int key) { remove_ipc_quietly(key); }

void release_keys() {
    for (int i = 0; i < g_keys_used; ++i) remove_ipc_quietly(g_key_base + i);
}

void install_cleanup() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // Covers a normal exit; a death by signal runs no atexit handlers, which is why on_signal
    // releases the keys itself.
    atexit(release_keys);
}

int pin_cpus(int n, const std::vector<int> &list) {
    // The set allowed at the first call: a later call may widen the pinning
    // again (the wide cells run after the cells on the first CPUs).
    static cpu_set_t allowed;
    static bool known = false;
    if (!known) {
        CPU_ZERO(&allowed);
        if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
        known = true;
    }
    // A list takes precedence over n. CPUs outside the allowed set are dropped: allowed {0, 1}
    // with list {1, 5} pins to CPU 1 and returns 1.
    if (!list.empty()) {
        cpu_set_t chosen;
        CPU_ZERO(&chosen);
        for (int cpu : list)
            if (cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &chosen);
        if (CPU_COUNT(&chosen) > 0 && sched_setaffinity(0, sizeof chosen, &chosen) == 0) return CPU_COUNT(&chosen);
        return CPU_COUNT(&allowed);
    }
    if (n <= 0) {
        sched_setaffinity(0, sizeof allowed, &allowed);
        return CPU_COUNT(&allowed);
    }
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    int taken = 0;
    // Takes the lowest-numbered allowed CPUs: from {2, 3, 6}, n = 2 gives {2, 3}, and n = 5 gives
    // all three and returns 3.
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &chosen);
            ++taken;
        }
    if (taken == 0 || sched_setaffinity(0, sizeof chosen, &chosen) != 0) return CPU_COUNT(&allowed);
    return taken;
}

void child_quiet(const Options &o) {
    const char *path = o.log_path.empty() ? "/dev/null" : o.log_path.c_str();
    // O_APPEND lets several children write to one log without overwriting each other.
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);  // iceoryx's runtime logs there; failures come back in the control block
        close(fd);
    }
    setenv("SHM_DEBUG", "3", 1);  // errors only: refusals and empty queues are normal here
}

// The counters are added to r, so it must come in with the zeros of a fresh CellResult.
void summarize(const Control &c, int readers, CellResult *r) {
    r->frames = c.produced.load();
    Histogram all;
    all.clear();
    // The cell ends at the producer's last commit or the latest take of a reader, whichever is
    // later, so draining the queue counts in the time.
    uint64_t last = c.end_ns, reader_cpu = 0;
    int64_t syscalls = 0;
    bool counted = readers > 0;
    for (int i = 0; i < readers; ++i) {
        const ReaderStats &s = c.readers[i];
        all.merge(s.latency);
        if (s.last_take_ns > last) last = s.last_take_ns;
        reader_cpu += s.cpu_ns;
        // One reader without a count makes the sum meaningless, so the figure is then reported as
        // -1.
        if (s.syscalls < 0) counted = false;
        syscalls += s.syscalls;
        r->skipped += s.skipped;
        r->corrupt += s.corrupt;
        r->outside += s.outside;
        r->copied_bytes += s.copied_bytes;
        r->odd += s.odd_results;
        r->taken += s.frames;
        if (s.failed) r->note += std::string(r->note.empty() ? "" : "; ") + s.error;
    }
    if (c.producer_failed) r->note = std::string(c.producer_error) + (r->note.empty() ? "" : "; ") + r->note;
    r->seconds = last > c.start_ns ? static_cast<double>(last - c.start_ns) / 1e9 : 0;
    // The clock starts at frame 1: frame 0 waits until every reader is there.
    r->fps = r->seconds > 0 && r->frames > 1 ? static_cast<double>(r->frames - 1) / r->seconds : 0;
    // The producer's time is shared over frames, the readers' over taken, which sums all readers:
    // 1000 frames read by 4 readers divide by 4000.
    r->producer_cpu_us = r->frames ? static_cast<double>(c.producer_cpu_ns) / 1e3 / static_cast<double>(r->frames) : 0;
    r->reader_cpu_us = r->taken ? static_cast<double>(reader_cpu) / 1e3 / static_cast<double>(r->taken) : 0;
    r->reader_syscalls = counted && r->taken ? static_cast<double>(syscalls) / static_cast<double>(r->taken) : -1;
    // Counted from frame 1 on, hence the division by one frame less.
    r->producer_syscalls = c.producer_syscalls >= 0 && r->frames > 1
                               ? static_cast<double>(c.producer_syscalls) / static_cast<double>(r->frames - 1)
                               : -1;
    r->refused = c.producer_refused;
    r->lat_p50 = all.percentile(0.50);
    r->lat_p99 = all.percentile(0.99);
    r->lat_max = all.max();
    const uint64_t expected = r->frames * static_cast<uint64_t>(readers);
    // Copies outside the ring, odd results and refusals are reported but do not fail the cell.
    r->ok = r->note.empty() && r->frames > 0 && r->taken == expected && r->skipped == 0 && r->corrupt == 0;
    // An error reported by a process explains the shortfall better, so the count is noted only
    // when there is none.
    if (r->note.empty() && r->taken != expected) {
        char text[128];
        snprintf(text, sizeof text, "readers took %llu of %llu frames", static_cast<unsigned long long>(r->taken),
                 static_cast<unsigned long long>(expected));
        r->note = text;
    }
}

}  // namespace bench
