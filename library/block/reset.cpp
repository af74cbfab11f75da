// Header reset (one sector, under its semaphore) and reconfiguration of a
// block's frame-queue areas.  A reset holds semaphore i while it changes
// header i; reconfiguration writes the new area bounds after that reset has
// given the semaphore back and clears cache entries under the cache
// sector's semaphore.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "layout.h"
#include "log.h"
#include "refcount.h"
#include "ring.h"
#include "semaphore.h"
#include "spec.h"

namespace {

constexpr size_t kCacheClearedBytes = SHM_SECTOR_HEADER_SIZE - SHM_CACHE_FIXED_SIZE;

void empty_stream(TStreamHeader *h) {
    shm::ring_make_empty(h);
    // Whoever sleeps on the ring learns that it changed: a producer waiting
    // for an entry that is now free (woken by the clearing of its entry), a
    // reader waiting for its next frame.
    shm::entries_clear(h->atEntry, SHM_STREAM_ENTRY_COUNT);
    shm::signal_commit(h);
}

// dwOverwriteFlag and iSecondaryLast survive: they describe the sector, not
// its content.  The whole slot after the fixed part is cleared, not only the
// 36 entries, so a later layout change finds the rest of the slot zero.
void empty_cache(TCacheHeader *h) {
    h->iWriteIndex = 0;
    h->iOldestIndex = -1;
    h->iLatestIndex = -1;
    h->iPrimaryLast = -1;
    h->iSecondaryFirst = -1;
    std::memset(reinterpret_cast<uint8_t *>(h) + SHM_CACHE_FIXED_SIZE, 0, kCacheClearedBytes);
    // A damaged area (end below start) has no room, not 4 GiB of it.
    h->dwLeftSize = h->dwEndOffset > h->dwStartOffset ? h->dwEndOffset - h->dwStartOffset : 0;
}

// Drops flags and holds of the assigned cache buffers under the cache
// sector's semaphore; tick, offset and size stay so that the buffers keep
// their place.  The buffer the cache writer is filling (iWriteIndex, marked
// SHM_FLAG_WRITING by its request) keeps its mark: without it a reader would
// take the half-written bytes under the old size.  No semaphore, no change.
void release_cache_buffers(TCacheHeader *h, int sem_id, int sem_num) {
    shm::SectorLock lock(sem_id, sem_num);
    if (!lock.held()) return;
    for (int j = 0; j <= h->iPrimaryLast; ++j) {
        TShmEntry *e = shm::cache_entry(h, j);
        if (e == nullptr) break;  // damaged iPrimaryLast: stop at the table's end
        e->dwFlags = j == h->iWriteIndex ? e->dwFlags & SHM_FLAG_WRITING : 0;
        shm::clear_refs(e);
    }
}

// The area a sector will own once reconfiguration is done.
struct Area {
    uint64_t start;
    uint64_t end;
    uint32_t size;  // the size its size spec gives after the cut, for the line
    bool fresh;     // given by this call
    bool real;      // a frame queue or cache sector whose bytes somebody uses
};

bool overlap(const Area &a, const Area &b) {
    if (a.start >= a.end || b.start >= b.end) return false;  // an empty area holds nothing
    return a.start < b.end && b.start < a.end;
}

bool refuse(int i, const Area &a, const char *why) {
    shm::err("SharedMem_Reconfig Sector[%d] [0x%" PRIx64 " - 0x%" PRIx64 "] %s\n", i, a.start, a.end, why);
    return false;
}

// Computes every area the call would leave behind (fresh ones for the frame
// queues given a spec, the current ones for everything else) and checks each
// fresh one: it must start after the header slots, not end before its start,
// stay inside the segment and share no byte with any other area that stays.
// The apply loop stops at a sector of unknown mode, so the plan does too:
// sectors from there on keep what they have.  False means: change nothing.
bool plan_areas(const TShmBlock *b, int count, char **specs, Area *areas) {
    const int n = b->iSectorNum;
    const uint64_t header_end = static_cast<uint64_t>(n) * SHM_SECTOR_HEADER_SIZE;
    const uint32_t total = static_cast<const TStreamHeader *>(b->pHeader)->dwTotalSize;
    uint32_t sum = 0;
    bool stopped = false;
    for (int i = 0; i < n; ++i) {
        const TStreamHeader *h = static_cast<const TStreamHeader *>(shm::sector_header(b, i));
        Area &a = areas[i];
        a = Area{h->dwStartOffset, h->dwEndOffset, 0, false, true};
        const uint32_t mode = h->dwMode;
        if (mode != SHM_MODE_CACHE && mode != SHM_MODE_STREAM) {
            a.real = false;
            stopped = true;
        }
        if (mode != SHM_MODE_STREAM || stopped || i >= count) continue;
        if (specs[i] == nullptr) return false;
        uint32_t size = shm::size_with_unit(specs[i]);
        // sum never passes total, so total - sum cannot wrap.
        if (size > total - sum) {
            size = total - sum;
            sum = total;
        } else {
            sum += size;
        }
        a.fresh = true;
        a.size = size;
        a.start = i == 0 ? header_end : areas[i - 1].end;
        a.end = i == 0 ? size : a.start + size;
        if (a.end < a.start) return refuse(i, a, "ends before it starts");
        if (a.start < header_end) return refuse(i, a, "covers the header slots");
        if (a.end > b->dwSegSize) return refuse(i, a, "passes the segment end");
    }
    for (int i = 0; i < n; ++i) {
        if (!areas[i].fresh) continue;
        for (int j = 0; j < n; ++j) {
            if (j == i || !areas[j].real || !overlap(areas[i], areas[j])) continue;
            char why[32];
            snprintf(why, sizeof why, "overlaps Sector[%d]", j);
            return refuse(i, areas[i], why);
        }
    }
    return true;
}

// '-' is looked for first: a text with both turns timeshift off.
void apply_timeshift(TStreamHeader *h, const char *spec) {
    if (std::strchr(spec, '-') != nullptr)
        h->byTimeshift = 0;
    else if (std::strchr(spec, '+') != nullptr)
        h->byTimeshift = 1;
}

}  // namespace

// Takes semaphore iSemNum around the change.  When it cannot be taken the
// header is left as it is and -1 comes back: the caller, often a producer
// recovering from a dead reader, must not go on as if the sector were empty.
namespace {

enum class Reset { kDone, kNotLocked, kUnknownMode };

// Empties one header under its semaphore.  Tells the caller whether the
// semaphore could be taken, because a header left unreset must not get a new
// area: its old frames would then point into another sector's bytes.
Reset reset_header(void *header, int sem_id, int sem_num) {
    const uint32_t mode = shm::header_mode(header);
    if (mode != SHM_MODE_STREAM && mode != SHM_MODE_CACHE) {
        shm::err("SharedMem_ResetHeader Unknown type %x\n", mode);
        return Reset::kUnknownMode;
    }
    shm::SectorLock lock(sem_id, sem_num);
    if (!lock.held()) return Reset::kNotLocked;
    if (mode == SHM_MODE_STREAM)
        empty_stream(static_cast<TStreamHeader *>(header));
    else
        empty_cache(static_cast<TCacheHeader *>(header));
    return Reset::kDone;
}

}  // namespace

int SharedMem_ResetHeader(void *pHeader, int iSemID, int iSemNum) {
    if (pHeader == nullptr) return -1;
    return reset_header(pHeader, iSemID, iSemNum) == Reset::kDone ? 0 : -1;
}

// Takes the sector's semaphore (through SharedMem_ResetHeader).
int SharedMem_ResetSector(TShmSector *ptSector) {
    if (ptSector == nullptr || ptSector->pHeader == nullptr) return -1;
    return SharedMem_ResetHeader(ptSector->pHeader, ptSector->iSemID, ptSector->iSectorIndex);
}

// Each frame queue's reset takes that sector's semaphore; the new bounds are
// written after it is given back, so a concurrent user may see an emptied
// queue that still has its old area.  Cache entries are cleared under their
// sector's semaphore, one semaphore at a time.
// A preset whose areas would collide is refused before anything changes.
int SharedMem_Reconfig(TShmBlock *ptBlock, int iCount, char **ppszSpec) {
    if (ptBlock == nullptr || ptBlock->pHeader == nullptr || iCount > ptBlock->iSectorNum) return -1;
    if (iCount > 0 && ppszSpec == nullptr) return -1;
    const int n = ptBlock->iSectorNum;
    Area *areas = static_cast<Area *>(calloc(n > 0 ? static_cast<size_t>(n) : 1u, sizeof(Area)));
    if (areas == nullptr) return -1;
    if (!plan_areas(ptBlock, iCount, ppszSpec, areas)) {
        free(areas);
        return -1;
    }
    int result = 0;
    for (int i = 0; i < n; ++i) {
        void *slot = shm::sector_header(ptBlock, i);
        if (shm::header_mode(slot) == SHM_MODE_CACHE) {
            release_cache_buffers(static_cast<TCacheHeader *>(slot), ptBlock->iSemID, i);
            continue;
        }
        const Reset reset = reset_header(slot, ptBlock->iSemID, i);
        if (reset == Reset::kUnknownMode || (reset == Reset::kNotLocked && areas[i].fresh)) {
            result = -1;
            break;
        }
        if (!areas[i].fresh) continue;
        TStreamHeader *h = static_cast<TStreamHeader *>(slot);
        // The plan has kept both bounds inside the segment, so they fit.
        shm::ring_set_area(h, static_cast<uint32_t>(areas[i].start), static_cast<uint32_t>(areas[i].end));
        apply_timeshift(h, ppszSpec[i]);
        shm::signal_commit(h);
        shm::notice("Sector[%d]%s = %u\n", i, h->byTimeshift == 1 ? " timeshift" : "", areas[i].size);
    }
    free(areas);
    return result;
}
