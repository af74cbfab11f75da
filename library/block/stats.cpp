// Read-only views of a sector for monitoring: duration, the statistics
// array with its windowed bitrate, the monitor line, the cache dump, the
// writer's last error and the raw block dump.  No semaphore is taken: these
// only read, and a writer may commit meanwhile, so the ring's positions are
// read once through ring.h and every index is checked before it addresses an
// entry.
#include <cstdio>
#include <cstring>

#include "layout.h"
#include "log.h"
#include "refcount.h"
#include "ring.h"

namespace {

constexpr size_t kDumpSize = 4096;
constexpr uint32_t kWindowMin = 10;
constexpr uint32_t kWindowMax = 1024;

// The entries the ring walk reads.  An index outside 0..1279 (a damaged
// header) yields a zero entry and clears ok, so the caller reports -1.
struct Ring {
    TStreamHeader *h;
    bool ok = true;

    // The entry's words are read through ring.h: the writer stores them
    // without the lock while this walk runs.
    const TShmEntry *at(int k) {
        static const TShmEntry kNone = {};
        const TShmEntry *e = shm::stream_entry(h, k);
        if (e == nullptr) {
            ok = false;
            return &kNone;
        }
        return e;
    }
    uint32_t offset(int k) { return shm::entry_offset(at(k)); }
    uint32_t end(int k) {
        const TShmEntry *e = at(k);
        return shm::entry_offset(e) + shm::entry_size(e);
    }
    uint32_t distance(int a, int b) {
        uint32_t d = 0;
        SharedMem_CompareTick(shm::entry_tick(at(a)), shm::entry_tick(at(b)), &d);
        return d;
    }
};

uint32_t fill_state(const shm::RingView &v) {
    if (v.boundary < 0) return SHM_STAT_EMPTY;
    return v.oldest <= v.latest ? SHM_STAT_LINEAR : SHM_STAT_WRAPPED;
}

uint32_t window_frames(uint32_t request) {
    const uint32_t frames = request & 0xFFFFu;
    if ((request >> 16) == SHM_STAT_WINDOW_MAGIC && frames >= kWindowMin && frames <= kWindowMax) return frames;
    return SHM_STAT_WINDOW_DEFAULT;
}

// Bits per millisecond over the last w frames before the latest one; over
// the whole ring when the ring is short or the window spans no time.
uint32_t windowed_bitrate(Ring &r, const shm::RingView &v, uint32_t duration, uint32_t request, uint32_t intervals,
                          uint32_t bytes) {
    const TStreamHeader *h = r.h;
    if (duration == 0) return 0;
    const int w = static_cast<int>(window_frames(request));
    const int l = v.latest;
    const int b = v.boundary;
    uint32_t win_bytes = 0;
    uint32_t win_time = 0;
    if (w < l) {
        win_bytes = r.offset(l) - r.offset(l - w);
        win_time = r.distance(l - w, l - 1);
    } else if (intervals <= static_cast<uint32_t>(w) + 4u) {
        return bytes * 8u / duration;
    } else {
        // The window reaches back over the wrap: frames 0 .. l - 1 of this
        // lap, then the rest from the end of the previous lap.
        int rest = w;
        if (l > 3) {
            win_bytes = r.offset(l) - h->dwStartOffset;
            win_time = r.distance(0, l - 1);
            rest = w - l + 1;
        }
        if (l <= 3 || rest > 3) {
            win_bytes += r.offset(b) - r.offset(b - rest);
            win_time += r.distance(b - rest, b - 1);
        }
    }
    if (win_time == 0) return bytes * 8u / duration;
    return win_bytes * 8u / win_time;
}

// Appends one formatted line if it fits whole (with the buffer's final zero
// byte); a line that does not fit ends the dump, so the text is cut at a
// line end and never written past the buffer.
struct Dump {
    char text[kDumpSize] = {};
    size_t used = 0;
    bool full = false;

    void add_entry(const char *fmt, int i, const TCacheHeader *h, const TShmEntry &e) {
        if (full) return;
        char line[256];
        int n = snprintf(line, sizeof line, fmt, i, i == h->iLatestIndex ? "+" : " ",
                         i == h->iOldestIndex ? "-" : " ", e.dwSize, e.dwTimeTick, e.dwFlags);
        for (int k = 0; k < SHM_REF_SLOTS && n > 0 && static_cast<size_t>(n) < sizeof line; ++k)
            n += snprintf(line + n, sizeof line - static_cast<size_t>(n), "%d", e.abyRefCount[k]);
        if (n > 0 && static_cast<size_t>(n) < sizeof line)
            n += snprintf(line + n, sizeof line - static_cast<size_t>(n), "\n");
        if (n <= 0 || static_cast<size_t>(n) >= sizeof line || used + static_cast<size_t>(n) >= kDumpSize) {
            full = true;
            return;
        }
        std::memcpy(text + used, line, static_cast<size_t>(n));
        used += static_cast<size_t>(n);
    }
};

void print_cache(TCacheHeader *h) {
    Dump dump;
    const int primary_last = h->iPrimaryLast;
    for (int i = 0; i <= primary_last; ++i) {
        const TShmEntry *e = shm::cache_entry(h, i);
        if (e == nullptr) break;
        dump.add_entry("Primary Cache[%d]%s%s: Size %u,\tTimeTick %u,Flag %08x ", i, h, *e);
    }
    const int first = h->iSecondaryFirst;
    const int last = h->iSecondaryLast;
    if (first >= 0 && first <= last) {
        for (int i = first; i <= last; ++i) {
            const TShmEntry *e = shm::cache_entry(h, i);
            if (e == nullptr) break;
            dump.add_entry("Primary Cache[%d]%s%s: Size: %u,\tTimeTick: %u,Flag: %08x ", i, h, *e);
        }
    }
    shm::report("%s\n", dump.text);
}

void print_stream(const TStreamHeader *h, const uint32_t *stat) {
    const shm::RingView v = shm::ring_view(h);
    uint32_t average = 0;
    int fps = -1;
    const uint32_t duration = stat[4];
    if (stat[3] != SHM_STAT_EMPTY && duration != 0) {
        average = stat[6] * 8u / duration;
        fps = static_cast<int>(stat[5] * 1000000u / duration);
    }
    // The tag is printed within its field: a damaged tag without its zero
    // byte must not lead the read past the header.
    shm::report("%.*s: Off. [0x%x - 0x%x] Dur. %u Br. %u/%u OI %d LI %d BI %d FPS %d\n", SHM_TAG_MAXLEN, h->szTag,
                h->dwStartOffset, h->dwEndOffset, duration, stat[7], average, v.oldest, v.latest, v.boundary, fps);
}

}  // namespace

// No semaphore: one word read.
int SharedMem_GetDuration(TShmSector *ptSector, uint32_t *pdwDuration) {
    if (ptSector == nullptr || ptSector->pHeader == nullptr || pdwDuration == nullptr) return -1;
    *pdwDuration = 0;
    const TStreamHeader *h = static_cast<const TStreamHeader *>(ptSector->pHeader);
    if (h->dwMode != SHM_MODE_STREAM) return -1;
    *pdwDuration = shm::ring_duration(h);
    return h->byTimeshift ? 0 : -1;
}

// No semaphore: the values may mix moments of a concurrent commit.  -1 also
// when the ring's indices name entries outside the table.
int SharedMem_GetStatistics(TShmSector *ptSector, uint32_t *pdwStat, uint32_t dwSize) {
    if (ptSector == nullptr || ptSector->pHeader == nullptr || pdwStat == nullptr) return -1;
    const uint32_t n = dwSize / 4u;
    TStreamHeader *h = static_cast<TStreamHeader *>(ptSector->pHeader);
    // Offsets 0..20 mean the same in both header modes.
    const uint32_t head[3] = {h->dwMode, h->dwMemKind, h->dwEndOffset - h->dwStartOffset};
    for (uint32_t k = 0; k < 3 && k < n; ++k) pdwStat[k] = head[k];
    if (n <= 3 || h->dwMode != SHM_MODE_STREAM) return 0;
    const shm::RingView v = shm::ring_view(h);
    const uint32_t duration = shm::ring_duration(h);
    pdwStat[3] = fill_state(v);
    if (n == 4) return 0;
    pdwStat[4] = duration;
    if (n == 5) return 0;

    Ring r{h};
    const int o = v.oldest;
    const int l = v.latest;
    const int b = v.boundary;
    uint32_t intervals = 0;
    uint32_t bytes = 0;
    if (b > 0 && o <= l) {
        intervals = static_cast<uint32_t>(b);
        bytes = r.end(b) - h->dwStartOffset;
    } else if (b > 0) {  // wrapped: frames o .. b, then 0 .. l
        // Unsigned, like all the statistics: damaged indices must not overflow.
        intervals = static_cast<uint32_t>(b) + static_cast<uint32_t>(l) - static_cast<uint32_t>(o) + 1u;
        bytes = (r.end(b) - h->dwStartOffset) + (r.end(l) - r.offset(o));
    }
    if (!r.ok) return -1;
    pdwStat[5] = intervals;
    if (n == 6) return 0;
    pdwStat[6] = bytes;
    if (n == 7) return 0;
    const uint32_t rate = windowed_bitrate(r, v, duration, pdwStat[7], intervals, bytes);
    if (!r.ok) return -1;
    pdwStat[7] = rate;
    return 0;
}

// No semaphore (see SharedMem_GetStatistics); the indices of the line are
// read again after the statistics.  The cache dump is built before output.
int SharedMem_PrintStatistics(TShmSector *ptSector) {
    uint32_t stat[SHM_STAT_ELEMENTS] = {};
    if (SharedMem_GetStatistics(ptSector, stat, sizeof stat) != 0) return -1;
    if (stat[0] == SHM_MODE_STREAM)
        print_stream(static_cast<const TStreamHeader *>(ptSector->pHeader), stat);
    else if (stat[0] == SHM_MODE_CACHE)
        print_cache(static_cast<TCacheHeader *>(ptSector->pHeader));
    return 0;
}

// Process-local; no semaphore.
int SharedMem_GetLastError(TShmSector *ptSector, int *piError) {
    if (ptSector == nullptr || piError == nullptr) return -1;
    *piError = ptSector->iLastError;
    return 0;
}

// No semaphore: a raw snapshot.  dwTotalSize comes from the shared header,
// so it is bounded by the real segment size before the write reads memory.
// The bytes are data for the caller's file, not a message: written here.
int SharedMem_DumpBlock(TShmSector *ptSector, FILE *pFile) {
    if (ptSector == nullptr || pFile == nullptr || ptSector->pHeader == nullptr || ptSector->pBase == nullptr)
        return -1;
    uint32_t size = static_cast<const TStreamHeader *>(ptSector->pHeader)->dwTotalSize;
    if (size > ptSector->dwSegSize) size = ptSector->dwSegSize;
    fwrite(ptSector->pBase, 1, size, pFile);
    return 0;
}

// No semaphore: a snapshot through ring.h, every index checked.
int SharedMem_GetEntryInTheWay(TShmSector *ptSector, int *piHolder) {
    if (piHolder != nullptr) *piHolder = -1;
    if (ptSector == nullptr || ptSector->pHeader == nullptr) return -1;
    TStreamHeader *h = static_cast<TStreamHeader *>(ptSector->pHeader);
    if (h->dwMode != SHM_MODE_STREAM) return -1;
    int k = -1;
    for (int i = 0; i < SHM_STREAM_ENTRY_COUNT && k < 0; ++i)
        if (shm::entry_flags(&h->atEntry[i]) & SHM_FLAG_WRITER_WAITS) k = i;
    if (k < 0) {
        const int w = shm::ring_write_index(h);
        if (w > shm::ring_boundary(h) || shm::ring_latest(h) < 0) return -1;
        k = w;
    }
    const TShmEntry *e = shm::stream_entry(h, k);
    if (e == nullptr) return -1;
    int holder = -1;
    for (int id = 0; id < SHM_REF_SLOTS && holder < 0; ++id)
        if (shm::ref_count(e, id) != 0) holder = id;
    if (holder < 0 && (shm::entry_flags(e) & SHM_FLAG_UNREAD) == 0) return -1;
    if (piHolder != nullptr) *piHolder = holder;
    return k;
}
