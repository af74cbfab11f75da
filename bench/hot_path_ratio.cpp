// shmem-hotpath: the frame queue's hot paths of two builds of libshmem.so.1
// in one run, as a ratio: the commit alone, and one frame through (the
// reservation, the commit, the query's take and the release), with one
// reader and nobody stuck.  Each library is loaded with dlopen(RTLD_LOCAL)
// so that both live side by side; the rounds alternate between them, and
// the median round of each is compared.  The candidate runs its writer once
// in its default mode and once stepping over held frames.
//
//   shmem-hotpath BASE.so CANDIDATE.so [rounds]
//
// BASE.so is usually the library of the branch point, built from
// `git archive <commit>` in a folder of its own.  Keys: 0x5E<pid>0..3,
// removed on the way out.
#include <dlfcn.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "shmem.h"

namespace {

constexpr uint32_t kFrame = 4096;
constexpr int kFrames = 200000;  // per round and path

struct Lib {
    const char *path = nullptr;
    void *handle = nullptr;
    int (*create)(int, const char *, int, const TShmMemConfig *, char **);
    int (*remove)(int);
    int (*attach)(TShmBlock **, int, int, int);
    int (*detach)(TShmBlock **);
    int (*init)(TShmBlock *, TShmSector **, int, int);
    int (*deinit)(TShmSector **);
    int (*reserve)(TShmSector *, void **, uint32_t);
    int (*commit)(TShmSector *, const TWriteParam *);
    int (*rewind)(TShmSector *);
    int (*query)(TShmSector *, TBufClient **, void **, uint32_t *, TQueryParam *);
    int (*release)(TBufClient *);
    int (*free_client)(TBufClient **);
    int (*set_mode)(TShmSector *, uint32_t);  // null in a build without it
    int32_t *debug;
};

template <typename F>
bool sym(void *h, const char *name, F *out) {
    *out = reinterpret_cast<F>(dlsym(h, name));
    return *out != nullptr;
}

bool load(Lib *l, const char *path) {
    l->path = path;
    l->handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (l->handle == nullptr) {
        fprintf(stderr, "shmem-hotpath: %s\n", dlerror());
        return false;
    }
    void *h = l->handle;
    sym(h, "SharedMem_SetWriteMode", &l->set_mode);
    return sym(h, "SharedMem_Create", &l->create) && sym(h, "SharedMem_Remove", &l->remove) &&
           sym(h, "SharedMem_Attach", &l->attach) && sym(h, "SharedMem_Detach", &l->detach) &&
           sym(h, "SharedMem_InitSector", &l->init) && sym(h, "SharedMem_DeinitSector", &l->deinit) &&
           sym(h, "SharedMem_RequestWriteBuffer", &l->reserve) && sym(h, "SharedMem_UpdateWrite", &l->commit) &&
           sym(h, "SharedMem_RewindWrite", &l->rewind) && sym(h, "SharedMem_QueryReadBuffer", &l->query) &&
           sym(h, "SharedMem_ReleaseBufClient", &l->release) && sym(h, "SharedMem_FreeBufClient", &l->free_client) &&
           sym(h, "gShm_DebugLevel", &l->debug);
}

double now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e9 + t.tv_nsec;
}

struct Ring {
    int key;
    TShmBlock *block = nullptr;
    TShmSector *writer = nullptr, *reader = nullptr;
    TBufClient *client = nullptr;
};

bool open_ring(const Lib &l, Ring *r, int key, bool step_over) {
    r->key = key;
    char spec[] = "16M-hot", total[] = "17M";
    char *specs[] = {spec, nullptr};
    TShmMemConfig cfg{SHM_KIND_SYSV, 0, 7, 65536, 0};
    FILE *quiet = freopen("/dev/null", "w", stdout);
    (void)quiet;
    const bool ok = l.create(key, total, 1, &cfg, specs) == 0 && l.attach(&r->block, 0, key, 1) == 0 &&
                    l.init(r->block, &r->writer, 0, 99) == 0 && l.init(r->block, &r->reader, 0, 3) == 0;
    *l.debug = 3;
    if (ok && step_over && l.set_mode != nullptr) l.set_mode(r->writer, SHM_WRITE_STEP_OVER);
    return ok;
}

void close_ring(const Lib &l, Ring *r) {
    l.free_client(&r->client);
    l.deinit(&r->reader);
    l.deinit(&r->writer);
    l.detach(&r->block);
    l.remove(r->key);
}

// ns per frame of one frame through: reserve, commit, query, release.
double through(const Lib &l, Ring *r, uint32_t *tick) {
    TQueryParam q;
    memset(&q, 0, sizeof q);
    q.dwFlags = SHM_QUERY_RING;
    const double start = now_ns();
    for (int i = 0; i < kFrames; ++i) {
        void *p = nullptr;
        if (l.reserve(r->writer, &p, kFrame) != 0) return -1;
        TWriteParam w{p, SHM_FLAG_PFRAME, kFrame, ++*tick};
        l.commit(r->writer, &w);
        void *data = nullptr;
        uint32_t size = 0;
        q.dwRefTimeTick = *tick;
        if (l.query(r->reader, &r->client, &data, &size, &q) != 0) return -1;
        l.release(r->client);
    }
    return (now_ns() - start) / kFrames;
}

// ns per commit alone.  At a lap's end the write position is moved back by
// hand, outside the timed stretch (the rewind is no part of the commit).
double commit_only(const Lib &l, Ring *r, uint32_t *tick) {
    TStreamHeader *h = static_cast<TStreamHeader *>(r->writer->pHeader);
    double spent = 0;
    for (int done = 0; done < kFrames;) {
        l.rewind(r->writer);
        const double start = now_ns();
        for (; done < kFrames && h->iWriteIndex < 1272 && h->dwWriteOffset + kFrame <= h->dwEndOffset; ++done) {
            TWriteParam w{r->writer->pBase + h->dwWriteOffset, SHM_FLAG_PFRAME, kFrame, ++*tick};
            l.commit(r->writer, &w);
        }
        spent += now_ns() - start;
    }
    return spent / kFrames;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: shmem-hotpath BASE.so CANDIDATE.so [rounds]\n");
        return 2;
    }
    const int rounds = argc > 3 ? atoi(argv[3]) : 7;
    Lib base, cand;
    if (!load(&base, argv[1]) || !load(&cand, argv[2])) return 1;
    const int key0 = 0x5E000000 | ((getpid() & 0xFFFF) << 4);
    struct Setup {
        const Lib *lib;
        bool step;
        const char *name;
        Ring ring;
        uint32_t tick;
        std::vector<double> through, commit;
    } setups[] = {{&base, false, "base", {}, 1, {}, {}},
                  {&cand, false, "candidate", {}, 1, {}, {}},
                  {&cand, true, "candidate, stepping over", {}, 1, {}, {}}};
    bool ok = true;
    for (int k = 0; k < 3; ++k) ok = ok && open_ring(*setups[k].lib, &setups[k].ring, key0 + k, setups[k].step);
    for (int round = 0; ok && round < rounds; ++round)
        for (Setup &s : setups) {
            const double t = through(*s.lib, &s.ring, &s.tick);
            const double c = commit_only(*s.lib, &s.ring, &s.tick);
            ok = t > 0 && c > 0;
            s.through.push_back(t);
            s.commit.push_back(c);
        }
    for (Setup &s : setups) close_ring(*s.lib, &s.ring);
    if (!ok) {
        fprintf(stderr, "shmem-hotpath: a reservation or query failed\n");
        return 1;
    }
    const double bt = median(setups[0].through), bc = median(setups[0].commit);
    fprintf(stderr, "%-26s %12s %8s %12s %8s\n", "library", "through ns", "ratio", "commit ns", "ratio");
    for (Setup &s : setups) {
        const double t = median(s.through), c = median(s.commit);
        fprintf(stderr, "%-26s %12.1f %8.3f %12.1f %8.3f\n", s.name, t, t / bt, c, c / bc);
    }
    return 0;
}
