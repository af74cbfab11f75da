// The waits' own workloads: how soon a reader sleeping in SharedMem_WaitFrame
// runs after a commit, beside a bare two-process futex wake on a word of a
// System V segment (the baseline, measured in the same run), and what a
// waiting reader costs while nothing or little comes (voluntary context
// switches from getrusage in the reader process).  Each workload runs its
// processes like a cell: all ready, go together, reaped at a deadline.
#include <linux/futex.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "shmem.h"
#include "workloads.h"

namespace bench {

namespace {

constexpr uint32_t kFrameBytes = 4096;
constexpr int kFirstReaderId = 3;
// Between go and the first commit, so that every sleeper is in its wait.
constexpr uint64_t kSettleNs = 50000000ull;
constexpr int kStampSlots = 1024;

// One process's figures, written by it and read by the orchestrator after
// the reap.
struct Side {
    int32_t failed;
    char error[200];
    uint64_t frames;      // frames taken (bare: wakes seen)
    uint64_t skipped;     // sequence numbers never seen (bare: stores folded into one wake)
    uint64_t corrupt;
    uint64_t not_asleep;  // the frame was there before the wait began
    int64_t nvcsw, nivcsw;
    uint64_t span_ns;
    int64_t wait_nvcsw;
    uint64_t wait_ns;
    int32_t wait_result;
    Histogram latency;
};

// What the processes of one workload share: made with mmap(MAP_SHARED)
// before the fork.
struct Shared {
    std::atomic<int> ready;
    std::atomic<int> go;
    std::atomic<int> measured;  // idle reader: its window is over, the producer may commit
    std::atomic<uint64_t> produced;
    Side side[kMaxReaders + 1];  // readers 0 .. n-1; the producer's at kMaxReaders
};

// The baseline's shared word and the stamps of its stores, in a System V
// segment like the frame queue's header.
struct BareWord {
    uint32_t seq;
    uint32_t pad[15];
    uint64_t stamp[kStampSlots];
};

struct Args {
    const Options *o;
    Shared *sh;
    int key;
    int shm_id;  // bare: the segment of the word
    int index;   // reader number
    uint64_t frames;
    uint32_t rate;
    bool waits;
    double window_s;
    int timeout_ms;
    uint64_t deadline_ns;  // relative to the go
};

int fail(Side *me, const char *text) {
    bench::fail(me->error, sizeof me->error, &me->failed, text);
    return 1;
}

void sleep_ns(uint64_t ns) { sleep_until(now_ns() + ns); }

// One process of a workload: its arguments, its figures, and what it is
// attached to: the frame queue's sector, or the baseline's word (when the
// workload has its segment).  Detached when it ends.
struct Process {
    Args *a;
    Shared *sh;
    bool producer;
    Side *me;
    TShmBlock *block = nullptr;
    TShmSector *sector = nullptr;
    BareWord *word = nullptr;
    uint64_t deadline = 0;  // absolute, counted from the go

    Process(void *p, bool is_producer)
        : a(static_cast<Args *>(p)), sh(a->sh), producer(is_producer),
          me(&sh->side[is_producer ? kMaxReaders : a->index]) {}
    ~Process() {
        SharedMem_DeinitSector(&sector);
        SharedMem_Detach(&block);
        if (word != nullptr) shmdt(word);
    }

    int failed(const char *text) { return fail(me, text); }

    // Attaches (the producer with its own attach ID, reader i with the
    // i-th after the first), says this side is ready, waits for the go of
    // all sides and sets the deadline.  0, or fail's status; the texts
    // start with who.
    int start(const char *who) {
        char text[64];
        if (a->shm_id >= 0) {
            void *m = shmat(a->shm_id, nullptr, 0);
            if (m == reinterpret_cast<void *>(-1)) return failed(with(text, sizeof text, who, "shmat failed"));
            word = static_cast<BareWord *>(m);
        } else if (SharedMem_Attach(&block, 0, a->key, 1) != 0 ||
                   SharedMem_InitSector(block, &sector, 0, producer ? kProducerAttachId : kFirstReaderId + a->index) !=
                       0) {
            return failed(with(text, sizeof text, who, "attach failed"));
        }
        sh->ready.fetch_add(1);
        if (!wait_go(sh->go, now_ns() + 60000000000ull)) return failed(with(text, sizeof text, who, "no go"));
        deadline = now_ns() + a->deadline_ns;
        return 0;
    }

    // Reserves frame seq (sleeping while the ring is full, up to the
    // deadline), marks it, stamps it and commits it.  0, or fail's status.
    int commit(uint64_t seq) {
        void *data = reserve_waiting(sector, kFrameBytes, deadline);
        if (data == nullptr) {
            char text[128];
            snprintf(text, sizeof text, "producer: reservation of frame %llu failed, iLastError %d",
                     static_cast<unsigned long long>(seq), sector->iLastError);
            return failed(text);
        }
        // The marks go in first, so that the first touch of a fresh page of
        // the segment (a page fault) comes before the stamp, which is then
        // the last store before the commit.
        mark_frame(data, kFrameBytes, seq, 0);
        const uint64_t stamp = now_ns();
        std::memcpy(static_cast<uint8_t *>(data) + offsetof(FrameHead, stamp_ns), &stamp, sizeof stamp);
        TWriteParam w{data, 0, kFrameBytes, 0};
        return SharedMem_UpdateWrite(sector, &w) == 0 ? 0 : failed("producer: commit failed");
    }

  private:
    static const char *with(char *buf, size_t n, const char *who, const char *what) {
        snprintf(buf, n, "%s: %s", who, what);
        return buf;
    }
};

// The paced producer of the wake and stream cells: frame i committed at
// go + settle + i / rate, stamped with CLOCK_MONOTONIC just before its
// commit, which stamps the tick from the clock as a live producer does.
int paced_producer(void *p) {
    Process pr(p, true);
    if (const int rc = pr.start("producer")) return rc;
    const uint64_t period = 1000000000ull / pr.a->rate;
    const uint64_t t0 = now_ns() + kSettleNs;
    for (uint64_t i = 0; i < pr.a->frames; ++i) {
        sleep_until(t0 + i * period);
        if (const int rc = pr.commit(i)) return rc;
        pr.sh->produced.store(i + 1, std::memory_order_release);
    }
    return 0;
}

// Checks a frame's marks and sequence; returns its commit stamp (0 when
// the frame is damaged).
uint64_t take_marks(Side *me, uint64_t *expected, const void *data, uint32_t size) {
    uint64_t seq = 0, stamp = 0;
    ++me->frames;
    if (!frame_intact(data, size, &seq, &stamp)) {
        ++me->corrupt;
        return 0;
    }
    if (seq > *expected) me->skipped += seq - *expected;
    if (seq < *expected) ++me->corrupt;
    *expected = seq + 1;
    return stamp;
}

// A sleeper of the wake cell: waits, records when its wait returned against
// the frame's commit stamp, takes the frame and releases it at once.
int wake_reader(void *p) {
    Process pr(p, false);
    Side *me = pr.me;
    me->latency.clear();
    if (const int rc = pr.start("reader")) return rc;
    TShmSector *s = pr.sector;
    TQueryParam q;
    std::memset(&q, 0, sizeof q);
    q.dwFlags = SHM_QUERY_RING | SHM_QUERY_FROM_OLDEST;
    TBufClient *c = nullptr;
    const uint64_t deadline = pr.deadline;
    uint64_t expected = 0;
    char text[200];
    while (me->frames < pr.a->frames) {
        if (now_ns() > deadline) {
            snprintf(text, sizeof text, "reader: stalled after %llu frames",
                     static_cast<unsigned long long>(me->frames));
            return fail(me, text);
        }
        const uint64_t entered = now_ns();
        const int w = SharedMem_WaitFrame(s, c, kWaitMs);
        const uint64_t woke = now_ns();
        if (w == SHM_WAIT_TIMEOUT) continue;
        if (w != SHM_WAIT_READY) return fail(me, "reader: SharedMem_WaitFrame failed");
        void *data = nullptr;
        uint32_t size = 0;
        q.dwRefTimeTick = 0;
        if (SharedMem_QueryReadBuffer(s, &c, &data, &size, &q) != 0) {
            if (q.iResult != SHM_QRES_LATEST) sched_yield();
            continue;
        }
        const uint64_t stamp = take_marks(me, &expected, data, size);
        if (stamp != 0 && stamp >= entered)
            me->latency.record(woke - stamp);
        else
            ++me->not_asleep;
        SharedMem_ReleaseBufClient(c);
    }
    SharedMem_FreeBufClient(&c);
    return 0;
}

// The baseline's waker: the same pacing; stamp, store, FUTEX_WAKE.
int bare_waker(void *p) {
    Process pr(p, true);
    if (const int rc = pr.start("waker")) return rc;
    BareWord *w = pr.word;
    const uint64_t period = 1000000000ull / pr.a->rate;
    const uint64_t t0 = now_ns() + kSettleNs;
    for (uint64_t i = 1; i <= pr.a->frames; ++i) {
        sleep_until(t0 + (i - 1) * period);
        __atomic_store_n(&w->stamp[i % kStampSlots], now_ns(), __ATOMIC_RELAXED);
        __atomic_store_n(&w->seq, static_cast<uint32_t>(i), __ATOMIC_RELEASE);
        syscall(SYS_futex, &w->seq, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
        pr.sh->produced.store(i, std::memory_order_release);
    }
    return 0;
}

// The baseline's sleeper: FUTEX_WAIT while the word holds what it saw.
int bare_sleeper(void *p) {
    Process pr(p, false);
    Side *me = pr.me;
    me->latency.clear();
    if (const int rc = pr.start("sleeper")) return rc;
    BareWord *w = pr.word;
    uint32_t seen = 0;
    while (seen < pr.a->frames) {
        if (now_ns() > pr.deadline) return pr.failed("sleeper: stalled");
        const uint64_t entered = now_ns();
        uint32_t v = __atomic_load_n(&w->seq, __ATOMIC_ACQUIRE);
        uint64_t woke = entered;
        if (v == seen) {
            timespec ts{1, 0};
            syscall(SYS_futex, &w->seq, FUTEX_WAIT, seen, &ts, nullptr, 0);
            woke = now_ns();
            v = __atomic_load_n(&w->seq, __ATOMIC_ACQUIRE);
            if (v == seen) continue;
        }
        const uint64_t stamp = __atomic_load_n(&w->stamp[v % kStampSlots], __ATOMIC_RELAXED);
        me->skipped += v - seen - 1;
        ++me->frames;
        if (v == seen + 1 && stamp >= entered)
            me->latency.record(woke - stamp);
        else
            ++me->not_asleep;
        seen = v;
    }
    return 0;
}

// Voluntary switches of the other threads of this process: the process's
// count less the calling thread's.
int64_t others_nvcsw() {
    rusage self, thread;
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_THREAD, &thread);
    return static_cast<int64_t>(self.ru_nvcsw - thread.ru_nvcsw);
}

// The idle reader: one thread waits on the empty sector with the whole
// timeout; the main thread counts that thread's voluntary switches over the
// window (RUSAGE_SELF less its own RUSAGE_THREAD), then lets the producer
// commit the frame that ends the wait.
int idle_reader(void *p) {
    Process pr(p, false);
    if (const int rc = pr.start("reader")) return rc;
    const Args *a = pr.a;
    Side *me = pr.me;
    TShmSector *s = pr.sector;
    std::atomic<int> entered{0};
    std::thread waiter([&] {
        rusage before, after;
        getrusage(RUSAGE_THREAD, &before);
        const uint64_t t0 = now_ns();
        entered.store(1);
        me->wait_result = SharedMem_WaitFrame(s, nullptr, a->timeout_ms);
        const uint64_t t1 = now_ns();
        getrusage(RUSAGE_THREAD, &after);
        me->wait_nvcsw = static_cast<int64_t>(after.ru_nvcsw - before.ru_nvcsw);
        me->wait_ns = t1 - t0;
    });
    while (entered.load() == 0) sched_yield();
    sleep_ns(100000000ull);  // the waiter is in its sleep by now
    const int64_t before = others_nvcsw();
    const uint64_t w0 = now_ns();
    sleep_ns(static_cast<uint64_t>(a->window_s * 1e9));
    const int64_t after = others_nvcsw();
    me->span_ns = now_ns() - w0;
    me->nvcsw = after - before;
    pr.sh->measured.store(1, std::memory_order_release);
    waiter.join();
    return 0;
}

// Commits the one frame that ends the idle reader's wait, once its window
// is over.  This process's own polling is not counted anywhere.
int idle_producer(void *p) {
    Process pr(p, true);
    if (const int rc = pr.start("producer")) return rc;
    while (pr.sh->measured.load(std::memory_order_acquire) == 0) {
        if (now_ns() > pr.deadline) return pr.failed("producer: the reader never finished its window");
        sleep_ns(1000000);
    }
    if (const int rc = pr.commit(0)) return rc;
    pr.sh->produced.store(1);
    return 0;
}

// A reader of the paced stream: sleeps in SharedMem_WaitFrame, or polls as
// the polling ring cells do (two loads, then Backoff); its switches are
// counted from its first frame to its last.
int stream_reader(void *p) {
    Process pr(p, false);
    if (const int rc = pr.start("reader")) return rc;
    const Args *a = pr.a;
    Side *me = pr.me;
    TShmSector *s = pr.sector;
    const TStreamHeader *h = static_cast<const TStreamHeader *>(s->pHeader);
    TQueryParam q;
    std::memset(&q, 0, sizeof q);
    q.dwFlags = SHM_QUERY_RING | SHM_QUERY_FROM_OLDEST;
    TBufClient *c = nullptr;
    Backoff bo;
    const uint64_t deadline = pr.deadline;
    uint64_t expected = 0, t_first = 0;
    rusage first;
    std::memset(&first, 0, sizeof first);
    while (me->frames < a->frames) {
        if (now_ns() > deadline) return fail(me, "reader: stalled");
        if (a->waits) {
            const int w = SharedMem_WaitFrame(s, c, 10000);
            if (w == SHM_WAIT_TIMEOUT) continue;
            if (w != SHM_WAIT_READY) return fail(me, "reader: SharedMem_WaitFrame failed");
        } else if (c != nullptr) {
            const int at_index = c->iIndex;
            if (h->iLatestIndex == at_index && at_index >= 0 && at_index < SHM_STREAM_ENTRY_COUNT &&
                h->atEntry[at_index].dwTimeTick == c->dwTimeTick) {
                bo.wait();
                continue;
            }
        }
        void *data = nullptr;
        uint32_t size = 0;
        q.dwRefTimeTick = 0;
        if (SharedMem_QueryReadBuffer(s, &c, &data, &size, &q) != 0) {
            if (a->waits)
                sched_yield();
            else
                bo.wait();
            continue;
        }
        bo.reset();
        take_marks(me, &expected, data, size);
        SharedMem_ReleaseBufClient(c);
        rusage now;
        getrusage(RUSAGE_SELF, &now);
        if (me->frames == 1) {
            first = now;
            t_first = now_ns();
        } else {
            me->nvcsw = static_cast<int64_t>(now.ru_nvcsw - first.ru_nvcsw);
            me->nivcsw = static_cast<int64_t>(now.ru_nivcsw - first.ru_nivcsw);
            me->span_ns = now_ns() - t_first;
        }
    }
    SharedMem_FreeBufClient(&c);
    return 0;
}

// Starts the children together and reaps them by the deadline.
bool run_children(Shared *sh, std::vector<pid_t> *children, size_t expected, uint64_t deadline_ns,
                  std::string *why) {
    const uint64_t ready_by = now_ns() + 30000000000ull;
    while (children->size() == expected && sh->ready.load() < static_cast<int>(expected) && now_ns() < ready_by) {
        timespec ts{0, 1000000};
        nanosleep(&ts, nullptr);
    }
    sh->go.store(1, std::memory_order_release);
    if (children->size() != expected && why->empty()) *why = "a child could not be started";
    return reap(children, now_ns() + deadline_ns + 10000000000ull, why) && children->empty() &&
           why->empty();
}

// What went wrong in a workload: the first failure a process reported,
// else why the children did not all end well, else empty.
std::string outcome(const Shared &sh, int readers, bool clean, const std::string &why) {
    if (sh.side[kMaxReaders].failed) return sh.side[kMaxReaders].error;
    for (int i = 0; i < readers; ++i)
        if (sh.side[i].failed) return sh.side[i].error;
    if (!clean) return why.empty() ? "a child failed" : why;
    return "";
}

// One reader and one producer with the same arguments, started together
// and reaped; their outcome.
std::string run_pair(const Options &o, int (*reader)(void *), int (*producer)(void *), const Args &args) {
    Args for_reader = args, for_producer = args;
    std::vector<pid_t> children;
    for (pid_t pid : {spawn(o, reader, &for_reader), spawn(o, producer, &for_producer)})
        if (pid > 0) children.push_back(pid);
    std::string why;
    const bool clean = run_children(args.sh, &children, 2, args.deadline_ns, &why);
    return outcome(*args.sh, 1, clean, why);
}

uint64_t paced_deadline_ns(uint64_t frames, uint32_t rate) {
    return static_cast<uint64_t>((static_cast<double>(frames) / rate * 2.0 + 20.0) * 1e9);
}

}  // namespace

WakeResult run_wake_cell(const Options &o, int sleepers, bool bare, uint64_t frames, uint32_t rate) {
    WakeResult r;
    r.bare = bare;
    r.sleepers = sleepers;
    Shared *sh = map_shared<Shared>();
    const int key = next_key();
    int shm_id = -1;
    bool setup = sh != nullptr && key >= 0 && rate > 0 && frames > 0;
    if (setup && bare) {
        shm_id = shmget(static_cast<key_t>(key), sizeof(BareWord), IPC_CREAT | IPC_EXCL | 0600);
        setup = shm_id >= 0;
    } else if (setup) {
        setup = create_ring_block(key, CellSpec{kFrameBytes, sleepers, true, false, true}, o.ring_bytes);
    }
    if (!setup) {
        r.note = "set-up failed";
    } else {
        const uint64_t deadline = paced_deadline_ns(frames, rate);
        std::vector<Args> args(static_cast<size_t>(sleepers) + 1);
        std::vector<pid_t> children;
        for (int i = 0; i <= sleepers; ++i) {
            Args &x = args[static_cast<size_t>(i)];
            x = Args{&o, sh, key, shm_id, i, frames, rate, true, 0, 0, deadline};
            const bool producer = i == sleepers;
            const pid_t pid = spawn(o, producer ? (bare ? bare_waker : paced_producer)
                                                : (bare ? bare_sleeper : wake_reader),
                                    &x);
            if (pid > 0) children.push_back(pid);
        }
        std::string why;
        const bool clean = run_children(sh, &children, static_cast<size_t>(sleepers) + 1, deadline, &why);
        Histogram &all = r.latency;
        all.clear();
        r.frames = sh->produced.load();
        bool complete = r.frames == frames;
        for (int i = 0; i < sleepers; ++i) {
            const Side &x = sh->side[i];
            all.merge(x.latency);
            r.not_asleep += x.not_asleep;
            // The baseline's sleeper may see two stores as one wake; the
            // frame queue's reader must take every frame.
            if (bare ? x.frames + x.skipped != frames : (x.frames != frames || x.skipped != 0 || x.corrupt != 0))
                complete = false;
        }
        r.wakes = all.count();
        r.p50 = all.percentile(0.50);
        r.p99 = all.percentile(0.99);
        r.max = all.max();
        r.note = outcome(*sh, sleepers, clean, why);
        if (r.note.empty() && !complete) r.note = "a sleeper did not see every commit";
        r.ok = r.note.empty() && r.wakes > 0;
    }
    if (key >= 0) remove_key(key);
    unmap_shared(sh);
    return r;
}

void add_wake(WakeResult *total, const WakeResult &part) {
    if (total->note.empty()) total->note = part.note;
    total->ok = total->ok && part.ok;
    total->frames += part.frames;
    total->not_asleep += part.not_asleep;
    total->latency.merge(part.latency);
    total->wakes = total->latency.count();
    total->p50 = total->latency.percentile(0.50);
    total->p99 = total->latency.percentile(0.99);
    total->max = total->latency.max();
}

IdleResult run_idle_cell(const Options &o, double window_s, int timeout_ms) {
    IdleResult r;
    r.wait_timeout_ms = timeout_ms;
    r.window_s = window_s;
    Shared *sh = map_shared<Shared>();
    const int key = next_key();
    if (sh == nullptr || key < 0 ||
        !create_ring_block(key, CellSpec{kFrameBytes, 1, false, false, true}, o.ring_bytes)) {
        r.note = "set-up failed";
    } else {
        const uint64_t deadline = static_cast<uint64_t>((window_s + timeout_ms / 1000.0 + 20.0) * 1e9);
        r.note = run_pair(o, idle_reader, idle_producer,
                          Args{&o, sh, key, -1, 0, 1, 1, true, window_s, timeout_ms, deadline});
        const Side &x = sh->side[0];
        r.window_s = static_cast<double>(x.span_ns) / 1e9;
        r.window_switches = x.nvcsw;
        r.wait_switches = x.wait_nvcsw;
        r.wait_s = static_cast<double>(x.wait_ns) / 1e9;
        r.wait_result = x.wait_result;
        if (r.note.empty() && r.wait_result != SHM_WAIT_READY) r.note = "the commit did not end the wait";
        r.ok = r.note.empty();
    }
    if (key >= 0) remove_key(key);
    unmap_shared(sh);
    return r;
}

StreamIdleResult run_stream_idle_cell(const Options &o, bool waits, uint64_t frames, uint32_t rate) {
    StreamIdleResult r;
    r.waits = waits;
    r.rate = rate;
    Shared *sh = map_shared<Shared>();
    const int key = next_key();
    if (sh == nullptr || key < 0 || rate == 0 || frames < 2 ||
        !create_ring_block(key, CellSpec{kFrameBytes, 1, true, false, waits}, o.ring_bytes)) {
        r.note = "set-up failed";
    } else {
        const uint64_t deadline = paced_deadline_ns(frames, rate);
        r.note = run_pair(o, stream_reader, paced_producer,
                          Args{&o, sh, key, -1, 0, frames, rate, waits, 0, 0, deadline});
        const Side &x = sh->side[0];
        r.frames = x.frames;
        r.seconds = static_cast<double>(x.span_ns) / 1e9;
        r.nvcsw = x.nvcsw;
        r.nivcsw = x.nivcsw;
        if (r.note.empty() && (x.frames != frames || x.skipped != 0 || x.corrupt != 0))
            r.note = "the reader did not take every frame whole";
        r.ok = r.note.empty();
    }
    if (key >= 0) remove_key(key);
    unmap_shared(sh);
    return r;
}

}  // namespace bench
