// The frame queue workload: one producer process and R reader processes on
// one frame-queue sector, every reader taking and releasing every frame.
//
// The protocol measured.  The producer commits every frame with
// SHM_FLAG_UNREAD, so no frame is overwritten before some reader took it.
// That alone is lossless for one reader only: the first reader clears the
// flag, and the writer may then overwrite a frame that a slower reader has
// not reached.  So each ring reader goes hand over hand: it holds frame k
// until it has taken k + 1.  It queries with SHM_QUERY_HAND_OVER on the one
// client that holds k, and the take of k + 1 gives k back inside the same
// semaphore section; a query that finds nothing new gives back nothing.  The
// slowest reader's hold then stops the writer at frame k, and every newer
// frame lies behind it in ring order.  Per frame that is one P/V section for
// the producer (the reservation) and one per reader (the take with the give
// back), all on the sector's semaphore, as the floor counts.
//
// The add-on cache path (SHM_QUERY_CACHE) gives the ring hold back inside
// the query, so hand over hand cannot keep a frame for other readers; it is
// run with one reader, for whom SHM_FLAG_UNREAD is enough, and releases
// each copy before it asks for the next.
//
// Two ways to wait: the polling cells spin, yield and sleep (Backoff) when
// nothing is new or the producer is refused; the waiting cells sleep in
// SharedMem_WaitFrame and SharedMem_WaitWritable instead, so their rows show
// what the waits cost and save beside the same protocol polled.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "shmem.h"
#include "workloads.h"

namespace bench {

namespace {

constexpr int kFirstRingReaderId = 3;   // 3..15: no add-on cache binding
constexpr int kCacheReaderId = 0;       // bound to the "streaming" cache sector
constexpr uint32_t kKeyFrameEvery = 30;
constexpr uint32_t kEndFrameBytes = 64;

struct RingArgs {
    const Options *o;
    CellSpec spec;
    Control *ctl;
    int key;
    int index;  // reader number
};

}  // namespace

void *reserve_waiting(TShmSector *s, uint32_t size, uint64_t deadline_ns) {
    void *data = nullptr;
    while (SharedMem_RequestWriteBuffer(s, &data, size) != 0) {
        const int e = s->iLastError;
        if ((e != SHM_WERR_OCCUPIED && e != SHM_WERR_UNREAD) || now_ns() > deadline_ns) return nullptr;
        const int w = SharedMem_WaitWritable(s, kWaitMs);
        if (w != SHM_WAIT_READY && w != SHM_WAIT_TIMEOUT) return nullptr;
    }
    return data;
}

bool create_ring_block(int key, const CellSpec &c, uint32_t ring_bytes) {
    auto kib = [](uint64_t bytes) { return static_cast<unsigned>((bytes + 1023) / 1024); };
    char ring[64], cache[64], total[32];
    TShmMemConfig cfg{SHM_KIND_SYSV, 0, 7, 65536, 0};
    char *specs[3] = {ring, cache, nullptr};
    int sectors = 1;
    uint64_t bytes = ring_bytes + SHM_SECTOR_HEADER_SIZE;
    if (c.cache) {
        sectors = 2;
        const unsigned unit = kib(c.size + 4);
        const uint64_t ring_sector = static_cast<uint64_t>(ring_bytes) + 2 * SHM_SECTOR_HEADER_SIZE;
        snprintf(ring, sizeof ring, "%uK-bench", kib(ring_sector));
        snprintf(cache, sizeof cache, "%uK~%u~streaming", unit * SHM_CACHE_ENTRY_COUNT + 4, unit);
        bytes = static_cast<uint64_t>(kib(ring_sector)) * 1024 + (unit * SHM_CACHE_ENTRY_COUNT + 4) * 1024ull;
    } else {
        snprintf(ring, sizeof ring, "%uK-bench", kib(bytes));
    }
    snprintf(total, sizeof total, "%u", kib(bytes));
    Quiet quiet;
    return SharedMem_Create(key, total, sectors, &cfg, specs) == 0;
}

namespace {

// The ring's positions and the entry at the write index, for a stall report.
std::string ring_state(const TStreamHeader *h) {
    char text[200];
    const int w = h->iWriteIndex;
    const TShmEntry *e = w >= 0 && w < SHM_STREAM_ENTRY_COUNT ? &h->atEntry[w] : nullptr;
    unsigned refs = 0;
    if (e != nullptr)
        for (int i = 0; i < SHM_REF_SLOTS; ++i) refs += e->abyRefCount[i];
    snprintf(text, sizeof text, "O %d L %d B %d W %d write offset %u; entry W: flags %#x refs %u", h->iOldestIndex,
             h->iLatestIndex, h->iBoundaryIndex, w, h->dwWriteOffset, e ? e->dwFlags : 0u, refs);
    return text;
}

// Whether the entry the next frame goes into looks free: nobody holds it and
// somebody has read it.  Read without the lock, so only a hint for when to
// ask again; the reservation decides under the semaphore.  A producer that
// asked again at once would take the semaphore for nothing while the slowest
// reader still holds the frame, and slow that reader down.
bool next_entry_looks_free(const TStreamHeader *h) {
    int w = h->iWriteIndex;
    if (w < 0 || w > h->iMaxIndex || w >= SHM_STREAM_ENTRY_COUNT) w = 0;
    const TShmEntry *e = &h->atEntry[w];
    if (e->dwFlags & SHM_FLAG_UNREAD) return false;
    for (int i = 0; i < SHM_REF_SLOTS; ++i)
        if (e->abyRefCount[i] != 0) return false;
    return true;
}

// The end of a waiting cell's stream: a reader that has every frame but has
// not yet seen the producer's done sleeps until a commit, so one more frame,
// marked as the end and committed after done, wakes it.  Not unread: nobody
// has to take it.  A refusal here waits like any other.
void commit_end_frame(TShmSector *s, uint64_t deadline) {
    void *data = reserve_waiting(s, kEndFrameBytes, deadline);
    if (data == nullptr) return;
    mark_frame(data, kEndFrameBytes, kEndSeq, now_ns());
    TWriteParam w{data, 0, kEndFrameBytes, 0};
    SharedMem_UpdateWrite(s, &w);
}

bool is_end_frame(const void *data, uint32_t size) {
    uint64_t seq = 0, stamp = 0;
    return frame_intact(data, size, &seq, &stamp) && seq == kEndSeq;
}

int producer_main(void *p) {
    RingArgs *a = static_cast<RingArgs *>(p);
    Control *ctl = a->ctl;
    const uint32_t size = a->spec.size;
    const uint64_t deadline = now_ns() + cell_deadline_ns(*a->o, a->spec);
    TShmBlock *b = nullptr;
    TShmSector *s = nullptr;
    auto bail = [&](const char *text) {
        fail(ctl->producer_error, sizeof ctl->producer_error, &ctl->producer_failed, text);
        ctl->done.store(1, std::memory_order_release);
        return 1;
    };
    if (SharedMem_Attach(&b, 0, a->key, 1) != 0 || SharedMem_InitSector(b, &s, 0, kProducerAttachId) != 0)
        return bail("producer: attach failed");
    std::vector<uint8_t> source(size);
    for (uint32_t i = 0; i < size; ++i) source[i] = static_cast<uint8_t>(i * 7u);
    ctl->ready.fetch_add(1);
    if (!wait_go(ctl->go, deadline)) return bail("producer: no go");

    const uint64_t frames = cell_frames(*a->o, a->spec);
    ProducerPace pace(*a->o, a->spec, ctl);
    Backoff bo;
    const bool waits = a->spec.waits;
    uint64_t refused = 0, seq = 0, sleeps = 0;
    char text[320];
    SyscallCount calls;  // the library's system calls from frame 1 on, as the readers count them
    int64_t calls0 = -1;
    uint64_t own0 = 0;
    for (; seq < frames; ++seq) {
        if (seq == 1) {
            // Every reader holds frame 0 before the clock starts: a reader
            // that started late would otherwise miss the first frames.
            bo.reset();
            while (ctl->holding.load(std::memory_order_acquire) < a->spec.readers) {
                if (now_ns() > deadline) return bail("producer: readers never took the first frame");
                bo.wait();
            }
            pace.start();
            calls0 = calls.read();
            own0 = bo.syscalls();
        }
        if (!pace.turn(seq)) break;
        void *data = nullptr;
        bo.reset();
        while (SharedMem_RequestWriteBuffer(s, &data, size) != 0) {
            const int e = s->iLastError;
            if (e != SHM_WERR_OCCUPIED && e != SHM_WERR_UNREAD) {
                snprintf(text, sizeof text, "producer: reservation of frame %llu failed, iLastError %d",
                         static_cast<unsigned long long>(seq), e);
                return bail(text);
            }
            ++refused;
            if (waits) {
                const int w = SharedMem_WaitWritable(s, kWaitMs);
                if (w != SHM_WAIT_READY && w != SHM_WAIT_TIMEOUT)
                    return bail("producer: the wait for a free entry failed");
                ++sleeps;
            } else {
                const TStreamHeader *wh = static_cast<const TStreamHeader *>(s->pHeader);
                do {
                    bo.wait();
                } while (!next_entry_looks_free(wh) && now_ns() <= deadline);
            }
            if (now_ns() > deadline) {
                const TStreamHeader *sh = static_cast<const TStreamHeader *>(s->pHeader);
                const ReaderStats &r0 = ctl->readers[0];
                const uint32_t at_tick = r0.pos_index >= 0 && r0.pos_index < SHM_STREAM_ENTRY_COUNT
                                             ? sh->atEntry[r0.pos_index].dwTimeTick
                                             : 0;
                snprintf(text, sizeof text,
                         "producer: stalled at frame %llu, refused with %d; %s; reader 0 before its last query at "
                         "entry %d tick %u (entry tick %u now), its last failed query's result %d",
                         static_cast<unsigned long long>(seq), e, ring_state(sh).c_str(), r0.pos_index, r0.pos_tick,
                         at_tick, r0.last_result);
                return bail(text);
            }
        }
        std::memcpy(data, source.data(), size);
        mark_frame(data, size, seq, now_ns());
        TWriteParam w{data, SHM_FLAG_UNREAD | (seq % kKeyFrameEvery == 0 ? 0u : SHM_FLAG_PFRAME), size, 0};
        if (SharedMem_UpdateWrite(s, &w) != 0) return bail("producer: commit failed");
    }
    ctl->end_ns = now_ns();
    const int64_t calls1 = calls.read();
    ctl->producer_syscalls = calls0 >= 0 && calls1 >= 0 && !a->spec.paced
                                 ? calls1 - calls0 - 1 - static_cast<int64_t>(bo.syscalls() - own0)
                                 : -1;
    ctl->producer_cpu_ns = pace.cpu_used();
    ctl->producer_refused = refused;
    ctl->producer_waits = waits ? sleeps : bo.waits();
    ctl->produced.store(seq, std::memory_order_release);
    ctl->done.store(1, std::memory_order_release);
    if (waits) commit_end_frame(s, deadline);
    SharedMem_DeinitSector(&s);
    SharedMem_Detach(&b);
    return 0;
}

// True when the producer has finished and this reader has seen its last frame.
bool finished(const Control *ctl, uint64_t expected) {
    return ctl->done.load(std::memory_order_acquire) != 0 &&
           expected >= ctl->produced.load(std::memory_order_acquire);
}

int reader_main(void *p) {
    RingArgs *a = static_cast<RingArgs *>(p);
    Control *ctl = a->ctl;
    ReaderStats *st = &ctl->readers[a->index];
    const bool cache = a->spec.cache;
    const uint64_t deadline = now_ns() + cell_deadline_ns(*a->o, a->spec);
    TShmBlock *b = nullptr;
    TShmSector *s = nullptr;
    char text[320];
    auto bail = [&](const char *why) {
        fail(st->error, sizeof st->error, &st->failed, why);
        return 1;
    };
    const int attach_id = cache ? kCacheReaderId : kFirstRingReaderId + a->index;
    if (SharedMem_Attach(&b, 0, a->key, 1) != 0 || SharedMem_InitSector(b, &s, 0, attach_id) != 0)
        return bail("reader: attach failed");
    if (cache && s->pCacheHeader == nullptr) return bail("reader: no add-on cache bound");
    const TStreamHeader *h = static_cast<const TStreamHeader *>(s->pHeader);
    FrameChecker ck{s->pBase + h->dwStartOffset, s->pBase + h->dwEndOffset};
    TQueryParam q;
    std::memset(&q, 0, sizeof q);
    q.dwFlags = (cache ? SHM_QUERY_CACHE : SHM_QUERY_RING) | SHM_QUERY_FROM_OLDEST;
    TBufClient *cur = nullptr;
    void *data = nullptr;
    uint32_t size = 0;
    Backoff bo;
    const bool waits = a->spec.waits;
    // Sleeps until a frame this reader has not reached is there (waiting
    // cells) or backs off once (polling cells); false when the wait failed.
    auto wait_frame = [&](const TBufClient *at) {
        if (!waits) {
            bo.wait();
            return true;
        }
        const int w = SharedMem_WaitFrame(s, at, kWaitMs);
        return w == SHM_WAIT_READY || w == SHM_WAIT_TIMEOUT;
    };
    ctl->ready.fetch_add(1);
    if (!wait_go(ctl->go, deadline)) return bail("reader: no go");

    // The first frame: the oldest, frame 0, which nobody can overwrite
    // before this reader took it (it is unread, or another reader holds it
    // until the producer has seen every reader holding it).
    for (;;) {
        q.dwRefTimeTick = 0;
        if (SharedMem_QueryReadBuffer(s, &cur, &data, &size, &q) == 0) break;
        if (now_ns() > deadline) return bail("reader: the first frame never came");
        if (!wait_frame(nullptr)) return bail("reader: the wait for the first frame failed");
    }
    const uint64_t cpu0 = cpu_ns();
    // The library's system calls from here on: all the reader's, less the
    // back-off's own and the counter's second reading.
    SyscallCount calls;
    const int64_t calls0 = calls.read();
    const uint64_t own0 = bo.syscalls();
    ck.check(st, data, size);
    ctl->holding.fetch_add(1, std::memory_order_acq_rel);
    if (cache) SharedMem_ReleaseBufClient(cur);
    // Every later ring query hands the frame held over to the next one.
    if (!cache) q.dwFlags |= SHM_QUERY_HAND_OVER;

    while (!finished(ctl, ck.expected)) {
        // Nothing committed since this reader's frame (the latest entry is
        // still the frame it had): the query would say "already latest" too,
        // after a clock read; two loads tell.
        const int at = cur->iIndex;
        if (h->iLatestIndex == at && at >= 0 && at < SHM_STREAM_ENTRY_COUNT &&
            h->atEntry[at].dwTimeTick == cur->dwTimeTick) {
            if (now_ns() > deadline) {
                snprintf(text, sizeof text, "reader: nothing new after frame %llu; %s",
                         static_cast<unsigned long long>(ck.expected), ring_state(h).c_str());
                return bail(text);
            }
            if (!wait_frame(cur)) return bail("reader: the wait for a frame failed");
            continue;
        }
        st->pos_index = cur->iIndex;
        st->pos_tick = cur->dwTimeTick;
        q.dwRefTimeTick = 0;  // "now", as a live reader asks
        q.iResult = -1;       // a query that fails without a result leaves -1, not an old one
        if (SharedMem_QueryReadBuffer(s, &cur, &data, &size, &q) != 0) {
            st->last_result = q.iResult;
            if (q.iResult != SHM_QRES_LATEST) {
                ++st->odd_results;
                if (st->odd_results > 1000000) {
                    snprintf(text, sizeof text, "reader: query keeps failing with result %d at frame %llu", q.iResult,
                             static_cast<unsigned long long>(ck.expected));
                    return bail(text);
                }
            }
            if (now_ns() > deadline) {
                snprintf(text, sizeof text, "reader: stalled after frame %llu (result %d); %s",
                         static_cast<unsigned long long>(ck.expected), q.iResult, ring_state(h).c_str());
                return bail(text);
            }
            // Nothing new after all: wait as above, still holding the
            // frame.  Another refusal (an entry the take found changing)
            // passes within a commit, so it only backs off, also in a
            // waiting cell.
            if (q.iResult == SHM_QRES_LATEST) {
                if (!wait_frame(cur)) return bail("reader: the wait for a frame failed");
            } else {
                bo.wait();
            }
            continue;
        }
        bo.reset();
        if (waits && is_end_frame(data, size)) break;  // the client is freed below
        ck.check(st, data, size);
        if (cache) SharedMem_ReleaseBufClient(cur);
    }
    st->cpu_ns = cpu_ns() - cpu0;
    const int64_t calls1 = calls.read();
    st->syscalls = calls0 >= 0 && calls1 >= 0 ? calls1 - calls0 - 1 - static_cast<int64_t>(bo.syscalls() - own0) : -1;
    SharedMem_FreeBufClient(&cur);
    SharedMem_DeinitSector(&s);
    SharedMem_Detach(&b);
    return 0;
}

}  // namespace

uint64_t cell_frames(const Options &o, const CellSpec &c) { return c.paced ? o.paced_frames : o.frames; }

ProducerPace::ProducerPace(const Options &o, const CellSpec &c, Control *ctl)
    : ctl_(ctl),
      limit_ns_(static_cast<uint64_t>(cell_seconds(o, c) * 1e9)),
      period_(c.paced ? 1000000000ull / o.paced_rate : 0) {}

void ProducerPace::start() {
    start_ = now_ns();
    cpu0_ = cpu_ns();
    next_ = start_;
    ctl_->start_ns = start_;
}

bool ProducerPace::turn(uint64_t seq) {
    if (seq == 0) return true;
    if (period_ != 0) {
        next_ += period_;
        sleep_until(next_);
        return true;
    }
    return (seq & 255) != 0 || now_ns() - start_ <= limit_ns_;
}

double cell_seconds(const Options &o, const CellSpec &c) {
    return c.paced ? static_cast<double>(o.paced_frames) / o.paced_rate + 1.0 : o.seconds;
}

uint64_t cell_deadline_ns(const Options &o, const CellSpec &c) {
    return static_cast<uint64_t>((cell_seconds(o, c) * 3.0 + 20.0) * 1e9);
}

void run_cell_children(const Options &o, const CellSpec &c, Control *ctl, std::vector<pid_t> *children,
                       CellResult *r) {
    const uint64_t deadline = now_ns() + cell_deadline_ns(o, c) + 5000000000ull;
    while (ctl->ready.load() < c.readers + 1 && now_ns() < deadline &&
           children->size() == static_cast<size_t>(c.readers) + 1) {
        timespec ts{0, 1000000};
        nanosleep(&ts, nullptr);
    }
    ctl->go.store(1, std::memory_order_release);
    std::string why;
    const bool clean = reap(children, deadline, &why);
    summarize(*ctl, c.readers, r);
    if (!clean && r->note.empty()) r->note = why;
    if (!clean) r->ok = false;
}

CellResult run_ring_cell(const Options &o, const CellSpec &c) {
    CellResult r;
    r.transport = c.cache ? "shmem cache" : c.waits ? "shmem ring wait" : "shmem ring";
    r.mode = c.paced ? "paced" : "full";
    r.size = c.size;
    r.readers = c.readers;
    const int key = next_key();
    Control *ctl = map_shared<Control>();
    if (key < 0 || ctl == nullptr || !create_ring_block(key, c, o.ring_bytes)) {
        r.note = "block creation failed";
        if (key >= 0) remove_key(key);
        unmap_shared(ctl);
        return r;
    }
    std::vector<RingArgs> args(static_cast<size_t>(c.readers) + 1);
    std::vector<pid_t> children;
    for (int i = 0; i <= c.readers; ++i) {
        args[static_cast<size_t>(i)] = RingArgs{&o, c, ctl, key, i};
        const pid_t pid = i == c.readers ? spawn(o, producer_main, &args[static_cast<size_t>(i)])
                                         : spawn(o, reader_main, &args[static_cast<size_t>(i)]);
        if (pid > 0) children.push_back(pid);
    }
    run_cell_children(o, c, ctl, &children, &r);
    remove_key(key);
    unmap_shared(ctl);
    return r;
}

}  // namespace bench
