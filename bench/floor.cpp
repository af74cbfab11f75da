// The protocol floor, measured in the same run as the transports: the cost
// of one uncontended semop P+V pair with SEM_UNDO (what the library's
// SemaphoreP/SemaphoreV do), and memcpy at each frame size into a System V
// segment as large as the ring (the producer's write of a frame).  Beside
// them the same pairs made by 1 + R processes at once: bare semop, the
// library's SemaphoreP/V, and the wait the library's P made before it tried
// for a time (16 tries with sched_yield, then the blocking semop), kept here
// as the baseline of the lock wait.
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sched.h>
#include <sys/shm.h>
#include <time.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "shmem.h"
#include "workloads.h"

namespace bench {

namespace {

double measure_pv(int sem_id, int pairs) {
    sembuf p{0, -1, SEM_UNDO}, v{0, 1, SEM_UNDO};
    const uint64_t t0 = now_ns();
    for (int i = 0; i < pairs; ++i) {
        semop(sem_id, &p, 1);
        semop(sem_id, &v, 1);
    }
    return static_cast<double>(now_ns() - t0) / pairs;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

enum class PvKind { kBare, kLibrary, kBefore };

struct PvArgs {
    Control *ctl;
    int sem_id;
    PvKind kind;
};

// The library's P before its wait tried for a time: 16 tries with
// IPC_NOWAIT and sched_yield between them, then the blocking semop.  With a
// CPU for every process the yields return at once, the tries are over in
// microseconds, and the waiter sleeps.
void before_p(int sem_id) {
    sembuf p{0, -1, SEM_UNDO | IPC_NOWAIT};
    for (int i = 0; i < 16; ++i) {
        if (semop(sem_id, &p, 1) == 0) return;
        if (errno != EAGAIN) break;
        sched_yield();
    }
    p.sem_flg = SEM_UNDO;
    semop(sem_id, &p, 1);
}

// One of 1 + R processes making P+V pairs until told to stop; its count of
// pairs goes into its reader slot's frames, its context switches into
// odd_results.
int pv_child(void *p) {
    PvArgs *a = static_cast<PvArgs *>(p);
    const int slot = a->ctl->ready.fetch_add(1);
    ReaderStats *st = &a->ctl->readers[slot];
    while (a->ctl->go.load(std::memory_order_acquire) == 0) {
    }
    sembuf pv[2] = {{0, -1, SEM_UNDO}, {0, 1, SEM_UNDO}};
    rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    uint64_t n = 0;
    while (a->ctl->done.load(std::memory_order_relaxed) == 0) {
        for (int k = 0; k < 16; ++k) {
            switch (a->kind) {
                case PvKind::kLibrary:
                    SemaphoreP(a->sem_id, 0);
                    SemaphoreV(a->sem_id, 0);
                    break;
                case PvKind::kBefore:
                    before_p(a->sem_id);
                    semop(a->sem_id, &pv[1], 1);
                    break;
                case PvKind::kBare:
                    semop(a->sem_id, &pv[0], 1);
                    semop(a->sem_id, &pv[1], 1);
                    break;
            }
        }
        n += 16;
    }
    getrusage(RUSAGE_SELF, &after);
    st->frames = n;
    st->odd_results = static_cast<uint64_t>((after.ru_nvcsw - before.ru_nvcsw) + (after.ru_nivcsw - before.ru_nivcsw));
    return 0;
}

double measure_contended(const Options &o, int sem_id, int processes, PvKind kind, double *switches) {
    Control *ctl = map_shared<Control>();
    if (ctl == nullptr) return 0;
    PvArgs args{ctl, sem_id, kind};
    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i) {
        const pid_t pid = spawn(o, pv_child, &args);
        if (pid > 0) children.push_back(pid);
    }
    while (ctl->ready.load() < static_cast<int>(children.size())) {
        timespec ts{0, 1000000};
        nanosleep(&ts, nullptr);
    }
    const uint64_t t0 = now_ns();
    ctl->go.store(1, std::memory_order_release);
    const uint64_t span = o.quick ? 200000000ull : 500000000ull;
    timespec ts{0, static_cast<long>(span)};
    nanosleep(&ts, nullptr);
    ctl->done.store(1);
    const uint64_t t1 = now_ns();
    std::string why;
    reap(&children, now_ns() + 10000000000ull, &why);
    uint64_t pairs = 0, cs = 0;
    for (int i = 0; i < processes; ++i) {
        pairs += ctl->readers[i].frames;
        cs += ctl->readers[i].odd_results;
    }
    unmap_shared(ctl);
    *switches = pairs ? static_cast<double>(cs) / static_cast<double>(pairs) : 0;
    return pairs ? static_cast<double>(t1 - t0) / static_cast<double>(pairs) : 0;
}

}  // namespace

std::vector<Floor::Contended> measure_contended(const Options &o) {
    std::vector<Floor::Contended> out;
    const int key = next_key();
    const int sem_id = make_free_semaphores(key, 1);
    if (sem_id >= 0)
        for (int readers : o.readers) {
            Floor::Contended c{};
            c.readers = readers;
            c.ns = measure_contended(o, sem_id, 1 + readers, PvKind::kBare, &c.switches_per_pair);
            c.library_ns = measure_contended(o, sem_id, 1 + readers, PvKind::kLibrary, &c.library_switches_per_pair);
            c.before_ns = measure_contended(o, sem_id, 1 + readers, PvKind::kBefore, &c.before_switches_per_pair);
            out.push_back(c);
        }
    remove_key(key);
    return out;
}

double Floor::contended_ns(int readers, bool wide) const {
    for (const Contended &c : wide ? contended_wide : contended)
        if (c.readers == readers) return c.library_ns;
    return 0;
}

double Floor::copy_ns(uint32_t size) const {
    for (const Copy &c : copies)
        if (c.size == size) return c.ns;
    return 0;
}

Floor measure_floor(const Options &o) {
    Floor f;
    const int key = next_key();
    const int sem_id = make_free_semaphores(key, 1);
    if (sem_id >= 0) {
        const int pairs = o.quick ? 50000 : 200000;
        measure_pv(sem_id, pairs / 10);  // warm-up
        std::vector<double> runs;
        for (int r = 0; r < 7; ++r) runs.push_back(measure_pv(sem_id, pairs));
        f.pv_ns = median(runs);
        f.pv_ns_min = *std::min_element(runs.begin(), runs.end());
    }
    remove_key(key);
    f.contended = measure_contended(o);

    const int copy_key = next_key();
    const size_t area = o.ring_bytes;
    const int shm_id = shmget(static_cast<key_t>(copy_key), area, IPC_CREAT | IPC_EXCL | 0600);
    uint8_t *dst = shm_id >= 0 ? static_cast<uint8_t *>(shmat(shm_id, nullptr, 0)) : nullptr;
    if (dst != nullptr && dst != reinterpret_cast<uint8_t *>(-1)) {
        std::memset(dst, 0, area);
        for (uint32_t size : o.sizes) {
            std::vector<uint8_t> src(size, 0x5A);
            const size_t slots = area / size;
            const uint64_t budget = o.quick ? 100000000ull : 300000000ull;  // ns per size
            std::vector<double> runs;
            for (int r = 0; r < 5; ++r) {
                uint64_t copies = 0;
                const uint64_t t0 = now_ns();
                uint64_t t1 = t0;
                while (t1 - t0 < budget / 5) {
                    for (int k = 0; k < 64; ++k) {
                        std::memcpy(dst + (copies % slots) * size, src.data(), size);
                        ++copies;
                    }
                    t1 = now_ns();
                }
                runs.push_back(static_cast<double>(t1 - t0) / static_cast<double>(copies));
            }
            const double ns = median(runs);
            f.copies.push_back({size, ns, static_cast<double>(size) / ns});
        }
        shmdt(dst);
    }
    remove_key(copy_key);

    // The clock every commit (tick 0) and every query (reference tick 0) reads.
    const int reads = o.quick ? 20000 : 100000;
    uint32_t sink = 0;
    const uint64_t t0 = now_ns();
    for (int i = 0; i < reads; ++i) sink += SharedMem_CurrentTick();
    f.tick_ns = static_cast<double>(now_ns() - t0) / reads + (sink == 0 ? 1e-9 : 0);
    return f;
}

double floor_fps(const Floor &f, uint32_t size) {
    const double ns = f.pv_ns + f.copy_ns(size);
    return f.pv_ns > 0 ? 1e9 / ns : 0;
}

double floor_fps_locked_take(const Floor &f, int readers) {
    return f.pv_ns > 0 ? 1e9 / ((1.0 + readers) * f.pv_ns) : 0;
}

double floor_fps_two_sections(const Floor &f, int readers) {
    return f.pv_ns > 0 ? 1e9 / ((1.0 + 2.0 * readers) * f.pv_ns) : 0;
}

double floor_fps_contended(const Floor &f, int readers, bool wide) {
    const double ns = f.contended_ns(readers, wide);
    return ns > 0 ? 1e9 / ((1.0 + readers) * ns) : 0;
}

double floor_fps_cache(const Floor &f, int readers, uint32_t size) {
    return f.pv_ns > 0 ? 1e9 / ((1.0 + 5.0 * readers) * f.pv_ns + 2.0 * f.copy_ns(size)) : 0;
}

}  // namespace bench
