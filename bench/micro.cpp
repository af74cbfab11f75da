// In-process microbenchmarks (Google Benchmark) of the library's lock-free
// paths: the commit, the backward search over a full 1280-entry index, the
// validity check and the tick comparison; and, to split the frame queue's
// cost into semaphores and the rest, one frame through the whole path
// (reservation, commit, query, release) with one reader, uncontended, and
// the same hand over hand (the query gives the frame before back in its own
// section).  Beside the commit, the step every commit makes for the waits:
// one compare-and-swap on a word of a System V segment, so that the commit
// without that step can be estimated in the same run.  The tick's clock as
// it is read now, times(NULL), beside times() with a buffer, as it was read
// before.  The cost of the liveness semaphores: opening and closing a sector
// handle, the commit and the frame through on a block with them and on one
// whose semaphore set has the sector semaphores only (as an older build
// made it).  And the paths that nothing of the above touches, for a
// baseline of an earlier run (--baseline): the add-on cache copy and a
// cache sector's write and read, ticks given.
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/times.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "shmem.h"
#include "workloads.h"

namespace bench {

namespace {

constexpr uint32_t kFrame = 4096;

struct Ring {
    int key = -1;
    TShmBlock *block = nullptr;
    TShmSector *writer = nullptr;
    TShmSector *reader = nullptr;
    TStreamHeader *h = nullptr;
    uint32_t tick = 1;  // the last tick given, kept across the runs of a benchmark: readers go by tick
};

// The semaphore set of the block under key replaced by one with only the
// sector semaphores, all free, as a build before the liveness semaphores
// made it: the library then sees no liveness and does what it did then.
bool drop_liveness(int key, int sectors) {
    const int old_id = semget(static_cast<key_t>(key), 0, 0);
    if (old_id < 0 || semctl(old_id, 0, IPC_RMID) != 0) return false;
    return make_free_semaphores(key, sectors) >= 0;
}

// A block of one frame-queue sector with a writer handle (ID 99) and, with
// reader_id >= 0, a reader handle.
bool open_ring(Ring *r, uint32_t ring_bytes, bool liveness = true, int reader_id = 3) {
    r->key = next_key();
    if (r->key < 0) return false;
    char spec[64], total[32];
    snprintf(spec, sizeof spec, "%uK-micro", (ring_bytes + SHM_SECTOR_HEADER_SIZE + 1023) / 1024);
    snprintf(total, sizeof total, "%u", (ring_bytes + SHM_SECTOR_HEADER_SIZE + 1023) / 1024);
    char *specs[] = {spec, nullptr};
    TShmMemConfig cfg{SHM_KIND_SYSV, 0, 7, 65536, 0};
    Quiet quiet;
    const bool ok = SharedMem_Create(r->key, total, 1, &cfg, specs) == 0 && (liveness || drop_liveness(r->key, 1)) &&
                    SharedMem_Attach(&r->block, 0, r->key, 1) == 0 &&
                    (liveness == (r->block->iLiveSemBase >= 0)) &&
                    SharedMem_InitSector(r->block, &r->writer, 0, 99) == 0 &&
                    (reader_id < 0 || SharedMem_InitSector(r->block, &r->reader, 0, reader_id) == 0);
    if (ok) r->h = static_cast<TStreamHeader *>(r->writer->pHeader);
    return ok;
}

// The frame queue with its "streaming" cache sector, as the cache cells
// make it, with a writer (ID 99) and a reader bound to the cache (ID 0).
bool open_addon(Ring *r, uint32_t ring_bytes) {
    r->key = next_key();
    if (r->key < 0) return false;
    Quiet quiet;
    const bool ok = create_ring_block(r->key, CellSpec{kFrame, 1, false, true}, ring_bytes) &&
                    SharedMem_Attach(&r->block, 0, r->key, 1) == 0 &&
                    SharedMem_InitSector(r->block, &r->writer, 0, 99) == 0 &&
                    SharedMem_InitSector(r->block, &r->reader, 0, 0) == 0 && r->reader->pCacheHeader != nullptr;
    if (ok) r->h = static_cast<TStreamHeader *>(r->writer->pHeader);
    return ok;
}

// A block of one cache sector of 36 buffers of kFrame bytes, a writer (ID
// 99) and a reader (ID 3); h stays null.
bool open_cache_sector(Ring *r) {
    r->key = next_key();
    if (r->key < 0) return false;
    const unsigned unit_kib = kFrame / 1024;
    const unsigned kib = unit_kib * SHM_CACHE_ENTRY_COUNT + 4;
    char spec[64], total[32];
    snprintf(spec, sizeof spec, "%uK~%u~micro", kib, unit_kib);
    snprintf(total, sizeof total, "%u", kib);
    char *specs[] = {spec, nullptr};
    TShmMemConfig cfg{SHM_KIND_SYSV, 0, 7, 65536, 0};
    Quiet quiet;
    return SharedMem_Create(r->key, total, 1, &cfg, specs) == 0 && SharedMem_Attach(&r->block, 0, r->key, 1) == 0 &&
           SharedMem_InitSector(r->block, &r->writer, 0, 99) == 0 &&
           SharedMem_InitSector(r->block, &r->reader, 0, 3) == 0;
}

void close_ring(Ring *r) {
    Quiet quiet;
    SharedMem_DeinitSector(&r->reader);
    SharedMem_DeinitSector(&r->writer);
    SharedMem_Detach(&r->block);
    if (r->key >= 0) remove_key(r->key);
}

// Commits n frames of kFrame bytes with ticks base, base + 1, ... through
// the reservation, so the ring is in a state the writer itself made.
bool fill(Ring *r, int n, uint32_t base_tick, uint32_t flags) {
    for (int i = 0; i < n; ++i) {
        void *p = nullptr;
        if (SharedMem_RequestWriteBuffer(r->writer, &p, kFrame) != 0) return false;
        TWriteParam w{p, flags, kFrame, base_tick + static_cast<uint32_t>(i)};
        if (SharedMem_UpdateWrite(r->writer, &w) != 0) return false;
    }
    return true;
}

// The commit alone: the write position is moved back by hand (RewindWrite,
// no lock) when the index is used up, as a reservation would.
void commit_loop(benchmark::State &state, Ring *r, bool stamp) {
    uint32_t tick = 1;
    const uint32_t end = r->h->dwEndOffset;
    for (auto _ : state) {
        if (r->h->iWriteIndex > r->h->iMaxIndex || r->h->dwWriteOffset + kFrame > end) SharedMem_RewindWrite(r->writer);
        TWriteParam w{r->writer->pBase + r->h->dwWriteOffset, SHM_FLAG_PFRAME, kFrame, stamp ? 0u : ++tick};
        benchmark::DoNotOptimize(SharedMem_UpdateWrite(r->writer, &w));
    }
}

// The commit's signal step as the commit makes it when nobody sleeps: load
// the word, move the count in bits 1..15 and clear bit 0 with one 32-bit
// compare-and-swap (acquire-release), the upper half kept.  Uncontended, so
// the loop runs once per iteration.
void signal_cas_loop(benchmark::State &state, uint32_t *word) {
    for (auto _ : state) {
        uint32_t old = __atomic_load_n(word, __ATOMIC_RELAXED);
        uint32_t next;
        do {
            next = (old & ~0xFFFFu) | ((old + 2u) & 0xFFFEu);
        } while (!__atomic_compare_exchange_n(word, &old, next, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
        benchmark::DoNotOptimize(old);
    }
}

// One frame through the whole path, one reader, no contention: the
// reservation's P/V, the commit, the query's take P/V and, unless hand over
// hand, the release P/V.  Hand over hand the reader keeps each frame until
// the next query takes the next one and gives it back in the same section.
// The commit's tick is given; the query reads the clock, as a live reader.
void through_loop(benchmark::State &state, Ring *r, TBufClient **client, bool hand_over) {
    TQueryParam q;
    std::memset(&q, 0, sizeof q);
    q.dwFlags = SHM_QUERY_RING | (hand_over ? SHM_QUERY_HAND_OVER : SHM_QUERY_FROM_OLDEST);
    uint32_t tick = 1;
    for (auto _ : state) {
        void *p = nullptr;
        if (SharedMem_RequestWriteBuffer(r->writer, &p, kFrame) != 0) {
            state.SkipWithError("reservation refused");
            break;
        }
        TWriteParam w{p, SHM_FLAG_UNREAD | SHM_FLAG_PFRAME, kFrame, ++tick};
        SharedMem_UpdateWrite(r->writer, &w);
        void *data = nullptr;
        uint32_t size = 0;
        q.dwRefTimeTick = 0;
        if (SharedMem_QueryReadBuffer(r->reader, client, &data, &size, &q) != 0) {
            state.SkipWithError("query failed");
            break;
        }
        if (!hand_over) SharedMem_ReleaseBufClient(*client);
    }
    if (hand_over) SharedMem_ReleaseBufClient(*client);
}

// The add-on cache path: a frame committed, then taken as a copy into the
// cache sector (the ring hold given back inside the query) and the copy
// released.  Both ticks given: no clock read.
void addon_loop(benchmark::State &state, Ring *r, TBufClient **client) {
    TQueryParam q;
    std::memset(&q, 0, sizeof q);
    uint32_t &tick = r->tick;
    for (auto _ : state) {
        void *p = nullptr;
        if (SharedMem_RequestWriteBuffer(r->writer, &p, kFrame) != 0) {
            state.SkipWithError("reservation refused");
            break;
        }
        TWriteParam w{p, SHM_FLAG_PFRAME, kFrame, ++tick};
        SharedMem_UpdateWrite(r->writer, &w);
        void *data = nullptr;
        uint32_t size = 0;
        q.dwFlags = SHM_QUERY_CACHE;
        q.dwRefTimeTick = tick;
        if (SharedMem_QueryReadBuffer(r->reader, client, &data, &size, &q) != 0 ||
            (*client)->iHoldKind != SHM_HOLD_CACHE) {
            state.SkipWithError("no add-on copy");
            break;
        }
        SharedMem_ReleaseBufClient(*client);
    }
}

// A cache sector: an item written (tick given), taken by a reader and
// released.
void cache_sector_loop(benchmark::State &state, Ring *r, TBufClient **client) {
    uint32_t &tick = r->tick;
    for (auto _ : state) {
        void *p = nullptr;
        if (SharedMem_RequestWriteCache(r->writer, &p, kFrame) != 0) {
            state.SkipWithError("no cache buffer");
            break;
        }
        TWriteParam w{p, 0, kFrame, ++tick};
        if (SharedMem_UpdateWriteCache(r->writer, &w) != 0) {
            state.SkipWithError("cache commit failed");
            break;
        }
        void *data = nullptr;
        uint32_t size = 0;
        if (SharedMem_QueryReadCache(r->reader, client, &data, &size, nullptr) != 0) {
            state.SkipWithError("cache query failed");
            break;
        }
        SharedMem_ReleaseReadCache(r->reader, *client);
    }
}

// Opening and closing a handle of a sector with attach ID 3, the only
// handle of that ID: with liveness, the open raises the ID's semaphore,
// finds it was 0 and clears what a dead process of that ID may have left,
// and the close lowers it again.
void open_close_loop(benchmark::State &state, Ring *r) {
    for (auto _ : state) {
        TShmSector *s = nullptr;
        if (SharedMem_InitSector(r->block, &s, 0, 3) != 0) {
            state.SkipWithError("open failed");
            break;
        }
        SharedMem_DeinitSector(&s);
    }
}

// Google Benchmark's console table goes to standard error, so that standard
// output carries only the report.
class Collector : public benchmark::ConsoleReporter {
public:
    explicit Collector(std::vector<MicroResult> *out) : ConsoleReporter(OO_None), out_(out) {
        SetOutputStream(&std::cerr);
        SetErrorStream(&std::cerr);
    }
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        // The median of the repetitions, when they are reported as
        // aggregates; a single run as it is.
        for (const Run &run : runs) {
            if (run.error_occurred) continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            MicroResult m;
            m.name = run.run_name.str();
            m.ns = run.GetAdjustedRealTime();
            auto it = run.counters.find("entries");
            m.items_per_iteration = it != run.counters.end() ? static_cast<double>(it->second) : 0;
            out_->push_back(m);
        }
    }

private:
    std::vector<MicroResult> *out_;
};

}  // namespace

std::vector<MicroResult> run_micro(const Options &o, const std::string &out_json) {
    std::vector<MicroResult> results;
    // commit; search; through and hand over hand; without liveness: commit,
    // through, open/close; with liveness: open/close; add-on; cache sector.
    Ring commit, search, through, handed, plain_commit, plain_through, plain_open, live_open, addon, cache;
    Ring *rings[] = {&commit,        &search,     &through,   &handed, &plain_commit,
                     &plain_through, &plain_open, &live_open, &addon,  &cache};
    const bool ready = open_ring(&commit, o.ring_bytes) && open_ring(&search, o.ring_bytes) &&
                       open_ring(&through, o.ring_bytes) && open_ring(&handed, o.ring_bytes) &&
                       open_ring(&plain_commit, o.ring_bytes, false) &&
                       open_ring(&plain_through, o.ring_bytes, false) &&
                       open_ring(&plain_open, o.ring_bytes, false, -1) &&
                       open_ring(&live_open, o.ring_bytes, true, -1) &&
                       open_addon(&addon, o.ring_bytes) && open_cache_sector(&cache);
    if (!ready) {
        fprintf(stderr, "shmem-bench: micro: block set-up failed\n");
        for (Ring *r : rings) close_ring(r);
        return results;
    }
    setenv("SHM_DEBUG", "3", 1);
    gShm_DebugLevel = 3;
    // The report lists the figures in this order, whatever order the
    // repetitions ran in.
    std::vector<std::string> order;
    auto reg = [&order](const char *name, auto fn) {
        order.push_back(name);
        benchmark::RegisterBenchmark(name, fn);
    };

    reg(kMicroCommitGiven, [&](benchmark::State &s) { commit_loop(s, &commit, false); });
    reg(kMicroCommitStamped, [&](benchmark::State &s) { commit_loop(s, &commit, true); });
    reg(kMicroCommitPlain, [&](benchmark::State &s) { commit_loop(s, &plain_commit, false); });
    // A word at the signal's offset of a segment of its own.
    const int cas_key = next_key();
    const int cas_id = cas_key >= 0 ? shmget(static_cast<key_t>(cas_key), 4096, IPC_CREAT | IPC_EXCL | 0600) : -1;
    void *cas_seg = cas_id >= 0 ? shmat(cas_id, nullptr, 0) : reinterpret_cast<void *>(-1);
    if (cas_seg != reinterpret_cast<void *>(-1)) {
        uint32_t *word = reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(cas_seg) + 124);
        reg(kMicroSignalCas, [word](benchmark::State &s) { signal_cas_loop(s, word); });
        // What a writer lock in the segment would cost instead of the
        // reservation's semop P+V pair (the floor's figure): taking and
        // giving back a word that records its holder, uncontended.
        uint32_t *lock = word + 1;
        reg(kMicroFutexLock, [lock](benchmark::State &s) {
            const uint32_t self = static_cast<uint32_t>(getpid());
            for (auto _ : s) {
                uint32_t expected = 0;
                while (!__atomic_compare_exchange_n(lock, &expected, self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
                    expected = 0;
                if (__atomic_exchange_n(lock, 0u, __ATOMIC_RELEASE) & 0x80000000u) benchmark::DoNotOptimize(lock);
            }
        });
    }

    // The tick's clock: the counter with the CPU-time accounting the kernel
    // does when given a buffer (the tick before), and the tick as it is now.
    reg(kMicroTickBefore, [](benchmark::State &s) {
        for (auto _ : s) {
            struct tms unused;
            benchmark::DoNotOptimize(times(&unused));
        }
    });
    reg(kMicroTimesNull, [](benchmark::State &s) {
        for (auto _ : s) benchmark::DoNotOptimize(times(nullptr));
    });
    reg(kMicroTickNow, [](benchmark::State &s) {
        for (auto _ : s) benchmark::DoNotOptimize(SharedMem_CurrentTick());
    });

    // A full index: 1280 frames, oldest 0, latest 1279; a target older than
    // every frame makes the backward search walk down to the third entry
    // after the oldest, where it must stop.
    const bool full = fill(&search, SHM_STREAM_ENTRY_COUNT, 100000, SHM_FLAG_PFRAME);
    reg("backward search, full 1280-entry index", [&](benchmark::State &s) {
        if (!full || search.h->iLatestIndex != SHM_STREAM_ENTRY_COUNT - 1) {
            s.SkipWithError("the index is not full");
            return;
        }
        TQueryParam q;
        std::memset(&q, 0, sizeof q);
        q.dwRefTimeTick = 50000;
        int key = -1, found = -1;
        for (auto _ : s) {
            found = SharedMem_SearchBackward(search.h, search.h->iLatestIndex, &key, &q);
            benchmark::DoNotOptimize(found);
        }
        s.counters["entries"] = static_cast<double>(search.h->iLatestIndex - found + 1);
    });

    reg("validity check", [&](benchmark::State &s) {
        TBufClient c;
        std::memset(&c, 0, sizeof c);
        c.iIndex = 640;
        c.dwTimeTick = search.h->atEntry[640].dwTimeTick;
        c.pSector = search.reader;
        for (auto _ : s) benchmark::DoNotOptimize(SharedMem_CheckValidity(search.h, &c, "query"));
    });

    std::vector<uint32_t> ticks(2048);
    std::mt19937 rng(7);
    for (uint32_t &t : ticks) t = rng();
    reg("SharedMem_CompareTick", [&](benchmark::State &s) {
        size_t i = 0;
        uint32_t d = 0;
        for (auto _ : s) {
            benchmark::DoNotOptimize(SharedMem_CompareTick(ticks[i], ticks[i + 1], &d));
            i = (i + 2) & 2047;
        }
    });

    // The client buffers are made once (their creation prints a notice).
    TBufClient *through_client = nullptr, *handed_client = nullptr, *plain_client = nullptr;
    TBufClient *addon_client = nullptr, *cache_client = nullptr;
    {
        TQueryParam q0;
        std::memset(&q0, 0, sizeof q0);
        Quiet quiet;
        through_client = SharedMem_CallocBufClient(through.reader, &q0);
        handed_client = SharedMem_CallocBufClient(handed.reader, &q0);
        plain_client = SharedMem_CallocBufClient(plain_through.reader, &q0);
        addon_client = SharedMem_CallocBufClient(addon.reader, &q0);
        // A cache reader's record is made by its first query, also when it
        // finds nothing (the sector is still empty).
        void *data = nullptr;
        uint32_t size = 0;
        SharedMem_QueryReadCache(cache.reader, &cache_client, &data, &size, nullptr);
    }
    reg(kMicroThrough,
                                 [&](benchmark::State &s) { through_loop(s, &through, &through_client, false); });
    reg(kMicroThroughHandOver,
                                 [&](benchmark::State &s) { through_loop(s, &handed, &handed_client, true); });
    reg(kMicroThroughPlain,
                                 [&](benchmark::State &s) { through_loop(s, &plain_through, &plain_client, false); });
    reg("semop P+V pair (SemaphoreP/V)", [&](benchmark::State &s) {
        for (auto _ : s) {
            SemaphoreP(through.writer->iSemID, 0);
            SemaphoreV(through.writer->iSemID, 0);
        }
    });
    reg(kMicroOpenLive, [&](benchmark::State &s) { open_close_loop(s, &live_open); });
    reg(kMicroOpenPlain, [&](benchmark::State &s) { open_close_loop(s, &plain_open); });
    // The same when another handle of attach ID 3 is open: the raise finds
    // the ID alive and there is nothing to clear.
    reg(kMicroOpenLiveAgain, [&](benchmark::State &s) { open_close_loop(s, &through); });
    reg(kMicroAddon, [&](benchmark::State &s) { addon_loop(s, &addon, &addon_client); });
    reg(kMicroCacheSector,
                                 [&](benchmark::State &s) { cache_sector_loop(s, &cache, &cache_client); });

    // Repetitions in random order, so that two benchmarks compared with each
    // other in this run (with and without liveness, the tick before and
    // now) see the shared machine in the same states; each figure is the
    // median of its repetitions.
    std::vector<std::string> args = {"shmem-bench"};
    args.push_back(std::string("--benchmark_min_time=") + (o.quick ? "0.05" : "0.2"));
    args.push_back(std::string("--benchmark_repetitions=") + (o.quick ? "3" : "5"));
    args.push_back("--benchmark_enable_random_interleaving=true");
    args.push_back("--benchmark_report_aggregates_only=true");
    if (!out_json.empty()) {
        args.push_back("--benchmark_out=" + out_json);
        args.push_back("--benchmark_out_format=json");
    }
    for (const std::string &a : o.micro_args) args.push_back(a);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(&a[0]);
    int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);
    benchmark::Initialize(&argc, argv.data());
    Collector collector(&results);
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::ClearRegisteredBenchmarks();
    std::vector<MicroResult> ordered;
    for (const std::string &name : order)
        for (const MicroResult &m : results)
            if (m.name == name) ordered.push_back(m);
    results.swap(ordered);
    {
        Quiet quiet;
        for (TBufClient **c : {&through_client, &handed_client, &plain_client, &addon_client})
            SharedMem_FreeBufClient(c);
        SharedMem_FreeBufClient(&cache_client);
    }
    for (Ring *r : rings) close_ring(r);
    if (cas_seg != reinterpret_cast<void *>(-1)) shmdt(cas_seg);
    if (cas_key >= 0) remove_key(cas_key);
    return results;
}

}  // namespace bench
