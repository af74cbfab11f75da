// In-process microbenchmarks (Google Benchmark) of the library's lock-free
// paths: the commit, the backward search over a full 1280-entry index, the
// validity check and the tick comparison; and, to split the frame queue's
// cost into semaphores and the rest, one frame through the whole path
// (reservation, commit, query, release) with one reader, uncontended.
// Beside the commit, the step every commit makes for the waits: one
// compare-and-swap on a word of a System V segment, so that the commit
// without that step can be estimated in the same run.
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/shm.h>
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
};

bool open_ring(Ring *r, uint32_t ring_bytes) {
    r->key = next_key();
    if (r->key < 0) return false;
    char spec[64], total[32];
    snprintf(spec, sizeof spec, "%uK-micro", (ring_bytes + SHM_SECTOR_HEADER_SIZE + 1023) / 1024);
    snprintf(total, sizeof total, "%u", (ring_bytes + SHM_SECTOR_HEADER_SIZE + 1023) / 1024);
    char *specs[] = {spec, nullptr};
    TShmMemConfig cfg{SHM_KIND_SYSV, 0, 7, 65536, 0};
    Quiet quiet;
    const bool ok = SharedMem_Create(r->key, total, 1, &cfg, specs) == 0 &&
                    SharedMem_Attach(&r->block, 0, r->key, 1) == 0 &&
                    SharedMem_InitSector(r->block, &r->writer, 0, 99) == 0 &&
                    SharedMem_InitSector(r->block, &r->reader, 0, 3) == 0;
    if (ok) r->h = static_cast<TStreamHeader *>(r->writer->pHeader);
    return ok;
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
        for (const Run &run : runs) {
            if (run.error_occurred) continue;
            MicroResult m;
            m.name = run.benchmark_name();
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
    Ring commit, search, through;
    if (!open_ring(&commit, o.ring_bytes) || !open_ring(&search, o.ring_bytes) || !open_ring(&through, o.ring_bytes)) {
        fprintf(stderr, "shmem-bench: micro: block set-up failed\n");
        close_ring(&commit);
        close_ring(&search);
        close_ring(&through);
        return results;
    }
    setenv("SHM_DEBUG", "3", 1);
    gShm_DebugLevel = 3;

    benchmark::RegisterBenchmark(kMicroCommitGiven, [&](benchmark::State &s) { commit_loop(s, &commit, false); });
    benchmark::RegisterBenchmark(kMicroCommitStamped, [&](benchmark::State &s) { commit_loop(s, &commit, true); });
    // A word at the signal's offset of a segment of its own.
    const int cas_key = next_key();
    const int cas_id = cas_key >= 0 ? shmget(static_cast<key_t>(cas_key), 4096, IPC_CREAT | IPC_EXCL | 0600) : -1;
    void *cas_seg = cas_id >= 0 ? shmat(cas_id, nullptr, 0) : reinterpret_cast<void *>(-1);
    if (cas_seg != reinterpret_cast<void *>(-1)) {
        uint32_t *word = reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(cas_seg) + 124);
        benchmark::RegisterBenchmark(kMicroSignalCas, [word](benchmark::State &s) { signal_cas_loop(s, word); });
    }

    // A full index: 1280 frames, oldest 0, latest 1279; a target older than
    // every frame makes the backward search walk down to the third entry
    // after the oldest, where it must stop.
    const bool full = fill(&search, SHM_STREAM_ENTRY_COUNT, 100000, SHM_FLAG_PFRAME);
    benchmark::RegisterBenchmark("backward search, full 1280-entry index", [&](benchmark::State &s) {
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

    benchmark::RegisterBenchmark("validity check", [&](benchmark::State &s) {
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
    benchmark::RegisterBenchmark("SharedMem_CompareTick", [&](benchmark::State &s) {
        size_t i = 0;
        uint32_t d = 0;
        for (auto _ : s) {
            benchmark::DoNotOptimize(SharedMem_CompareTick(ticks[i], ticks[i + 1], &d));
            i = (i + 2) & 2047;
        }
    });

    // One frame through the whole path, one reader, no contention: the
    // reservation's P/V, the commit, the query's take P/V and the release
    // P/V.  What it costs beyond three P/V pairs is the library's own work.
    // The client buffer is made once (its creation prints a notice).
    TBufClient *through_client = nullptr;
    {
        TQueryParam q0;
        std::memset(&q0, 0, sizeof q0);
        Quiet quiet;
        through_client = SharedMem_CallocBufClient(through.reader, &q0);
    }
    benchmark::RegisterBenchmark("frame through: reserve+commit+query+release", [&](benchmark::State &s) {
        TBufClient *&c = through_client;
        TQueryParam q;
        std::memset(&q, 0, sizeof q);
        q.dwFlags = SHM_QUERY_RING | SHM_QUERY_FROM_OLDEST;
        uint32_t tick = 1;
        for (auto _ : s) {
            void *p = nullptr;
            if (SharedMem_RequestWriteBuffer(through.writer, &p, kFrame) != 0) {
                s.SkipWithError("reservation refused");
                break;
            }
            TWriteParam w{p, SHM_FLAG_UNREAD | SHM_FLAG_PFRAME, kFrame, ++tick};
            SharedMem_UpdateWrite(through.writer, &w);
            void *data = nullptr;
            uint32_t size = 0;
            q.dwRefTimeTick = 0;
            if (SharedMem_QueryReadBuffer(through.reader, &c, &data, &size, &q) != 0) {
                s.SkipWithError("query failed");
                break;
            }
            SharedMem_ReleaseBufClient(c);
        }
    });
    benchmark::RegisterBenchmark("semop P+V pair (SemaphoreP/V)", [&](benchmark::State &s) {
        for (auto _ : s) {
            SemaphoreP(through.writer->iSemID, 0);
            SemaphoreV(through.writer->iSemID, 0);
        }
    });

    std::vector<std::string> args = {"shmem-bench"};
    args.push_back(std::string("--benchmark_min_time=") + (o.quick ? "0.05" : "0.3"));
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
    {
        Quiet quiet;
        SharedMem_FreeBufClient(&through_client);
    }
    close_ring(&commit);
    close_ring(&search);
    close_ring(&through);
    if (cas_seg != reinterpret_cast<void *>(-1)) shmdt(cas_seg);
    if (cas_key >= 0) remove_key(cas_key);
    return results;
}

}  // namespace bench
