// Cache reader: taking a cache (forward in tick order, or by its address),
// re-publishing it, and giving it back.  Every operation holds the cache
// sector's semaphore while it reads or changes the header and the entries;
// the data itself is read by the caller afterwards, kept safe by the
// reference byte.  The forward walk's steps run inside the query's hold.
#include <cstdint>
#include <cstdlib>

#include "cache_guard.h"
#include "layout.h"
#include "log.h"
#include "refcount.h"
#include "semaphore.h"

namespace {

constexpr uint32_t kNotReadable = SHM_FLAG_WITHHELD | SHM_FLAG_ERROR | SHM_FLAG_WRITING;

TCacheHeader *cache_header(TShmSector *s) { return static_cast<TCacheHeader *>(s->pHeader); }

int invalid_argument() {
    shm::err_line("Invalid argument!!");
    return -1;
}

bool cache_empty(const TCacheHeader *h) {
    if (h->iOldestIndex >= 0 && h->iLatestIndex >= 0) return false;
    shm::line(shm::kDebug, "No frame in buffer!!");
    return true;
}

// The client record of a query, allocated on the first query of a reader.
// It has no owner, so freeing it later releases nothing.
TBufClient *client_record(TBufClient **place) {
    if (*place == nullptr) {
        *place = static_cast<TBufClient *>(calloc(1, sizeof(TBufClient)));
        if (*place == nullptr) shm::err_line("malloc client buffer fail!");
    }
    return *place;
}

bool type_passes(const TShmEntry &e, const TQueryParam *q) {
    // The whole word is compared, so a type above 16 bits admits nothing.
    return q == nullptr || q->dwCacheType == 0 || (e.dwFlags >> SHM_FLAG_TYPE_SHIFT) == q->dwCacheType;
}

// Primary buffer whose data starts exactly at p, or -1.
int buffer_at(const TCacheHeader *h, const TShmSector *s, const void *p) {
    const uintptr_t base = reinterpret_cast<uintptr_t>(s->pBase);
    const uintptr_t addr = reinterpret_cast<uintptr_t>(p);
    if (addr < base || addr - base > UINT32_MAX) return -1;
    const uint32_t offset = static_cast<uint32_t>(addr - base);
    for (int i = 0; i <= h->iPrimaryLast; ++i)
        if (h->atEntry[i].dwOffset == offset) return i;
    return -1;
}

// Moves the reader to cache i and holds it for the handle's attach ID.
// False, with nothing changed, when the attach ID's byte cannot count on.
bool take_cache(TShmSector *s, TBufClient *c, int i) {
    TShmEntry &e = cache_header(s)->atEntry[i];
    if (!shm::take_ref(&e, i, s->iAttachID)) return false;
    c->iIndex = i;
    c->dwTimeTick = e.dwTimeTick;
    e.dwFlags &= ~SHM_FLAG_UNREAD;
    return true;
}

// Releases the hold on `index`; the out-of-bounds test reads iSecondaryLast.
int release_index(TShmSector *s, int index) {
    TCacheHeader *h = cache_header(s);
    if (index < 0 || index > h->iSecondaryLast || index > shm::kCacheMaxIndex) {
        shm::err_line("Attempt to release out-bounded cache");
        return -1;
    }
    if (!shm::is_cache_sector(h)) return -1;
    shm::SectorLock lock(s->iSemID, s->iSectorIndex);
    if (!lock.held() || shm::cache_header_damaged(h)) return -1;
    shm::give_ref(&h->atEntry[index], index, s->iAttachID);
    return 0;
}

}  // namespace

// No lock: the caller holds the cache sector's semaphore.
int SharedMem_IsTickInCacheRange(TCacheHeader *ptHeader, const TBufClient *ptClient) {
    if (ptHeader == nullptr || ptClient == nullptr) return -1;
    const TShmEntry *oldest = shm::cache_entry(ptHeader, ptHeader->iOldestIndex);
    const TShmEntry *latest = shm::cache_entry(ptHeader, ptHeader->iLatestIndex);
    if (oldest == nullptr || latest == nullptr) return -1;
    const uint32_t o = oldest->dwTimeTick, l = latest->dwTimeTick, c = ptClient->dwTimeTick;
    const bool inside = o < l ? (c >= o && c <= l) : (c >= o || c <= l);
    return inside ? 0 : -1;
}

// No lock: the caller holds the cache sector's semaphore.
int SharedMem_FindNextCache(TCacheHeader *ptHeader, uint32_t dwRefTimeTick, const TQueryParam *ptQuery) {
    TCacheHeader *h = ptHeader;
    if (h == nullptr || h->iPrimaryLast < 0 || shm::cache_header_damaged(h)) return -1;
    int best = -1;
    for (int i = 0; i <= h->iPrimaryLast; ++i) {
        const TShmEntry &e = h->atEntry[i];
        if (!type_passes(e, ptQuery) || (e.dwFlags & kNotReadable) != 0) continue;
        if (SharedMem_CompareTick(e.dwTimeTick, dwRefTimeTick, nullptr) <= 0) continue;
        // Strictly earlier only: of equal ticks the lowest index stays.
        if (best < 0 || SharedMem_CompareTick(e.dwTimeTick, h->atEntry[best].dwTimeTick, nullptr) < 0) best = i;
    }
    return best;
}

// No lock: runs inside SharedMem_QueryReadCache's hold of the semaphore.
int SharedMem_QueryNextReadCache(TShmSector *ptSector, TBufClient *ptClient, const TQueryParam *ptQuery) {
    if (ptSector == nullptr || ptClient == nullptr || ptSector->pHeader == nullptr) return -1;
    TCacheHeader *h = cache_header(ptSector);
    if (shm::cache_header_damaged(h)) return -1;
    const TShmEntry *latest = shm::cache_entry(h, h->iLatestIndex);
    const TShmEntry *oldest = shm::cache_entry(h, h->iOldestIndex);
    if (latest == nullptr || oldest == nullptr) return -1;
    if (ptClient->iIndex == h->iLatestIndex && latest->dwTimeTick == ptClient->dwTimeTick) {
        shm::line(shm::kDebug, "already latest cache!");
        return -1;
    }
    // A reader whose cache was overwritten starts again at the oldest one.
    int search_case = 0;
    uint32_t ref = ptClient->dwTimeTick;
    if (SharedMem_IsTickInCacheRange(h, ptClient) != 0) {
        search_case = 1;
        ref = oldest->dwTimeTick - 1;
    }
    int i = SharedMem_FindNextCache(h, ref, ptQuery);
    if (h->iPrimaryLast < 0 || i > h->iPrimaryLast) {
        i = -1;
        search_case = 4;
    }
    if (i < 0 || i > h->iSecondaryLast) {
        shm::trace(SHM_TRACE_CACHE_FAIL, "Query next read cache fail! %d case %d, %u %08x\n", i, search_case, ref,
                   ptQuery != nullptr ? ptQuery->dwCacheType : 0xFFFFFFFFu);
        return -1;
    }
    // The caller reads dwSize bytes at the buffer: both must be inside it.
    if (!shm::cache_buffer_in_segment(h, i, ptSector->dwSegSize, ptSector->dwDataStart)) return -1;
    if (h->atEntry[i].dwSize > h->dwCacheUnit) {
        shm::err("Cache buffer %d damaged: size %u > %u\n", i, h->atEntry[i].dwSize, h->dwCacheUnit);
        return -1;
    }
    return take_cache(ptSector, ptClient, i) ? 0 : -1;
}

// Takes the cache sector's semaphore around the walk and the hold.
int SharedMem_QueryReadCache(TShmSector *ptSector, TBufClient **ppClient, void **ppData, uint32_t *pdwSize,
                             TQueryParam *ptQuery) {
    if (ptSector == nullptr || ppClient == nullptr || ptSector->pHeader == nullptr || ppData == nullptr ||
        pdwSize == nullptr)
        return invalid_argument();
    TBufClient *client = client_record(ppClient);
    if (client == nullptr) return -1;
    TCacheHeader *h = cache_header(ptSector);
    if (!shm::is_cache_sector(h) || cache_empty(h)) return -1;
    shm::SectorLock lock(ptSector->iSemID, ptSector->iSectorIndex);
    if (!lock.held()) return -1;
    if (SharedMem_QueryNextReadCache(ptSector, client, ptQuery) != 0) return -1;
    const TShmEntry &e = h->atEntry[client->iIndex];
    *pdwSize = e.dwSize;
    *ppData = ptSector->pBase + e.dwOffset;
    return 0;
}

// Takes the cache sector's semaphore around the look-up and the hold.
int SharedMem_QueryReadCacheByPointer(TShmSector *ptSector, TBufClient **ppClient, void *pData) {
    if (ptSector == nullptr || ppClient == nullptr || ptSector->pHeader == nullptr || pData == nullptr)
        return invalid_argument();
    TBufClient *client = client_record(ppClient);
    if (client == nullptr) return -1;
    TCacheHeader *h = cache_header(ptSector);
    if (!shm::is_cache_sector(h) || cache_empty(h)) return -1;
    shm::SectorLock lock(ptSector->iSemID, ptSector->iSectorIndex);
    if (!lock.held() || shm::cache_header_damaged(h)) return -1;
    const int i = buffer_at(h, ptSector, pData);
    bool ok = i >= 0 && i <= h->iSecondaryLast;
    if (ok) {
        const uint32_t flags = h->atEntry[i].dwFlags;
        const char *refusal = (flags & SHM_FLAG_WRITING) ? ">>>>>>>>>>>>>>>>>>>>>>> WRITING ..."
                              : (flags & SHM_FLAG_ERROR) ? ">>>>>>>>>>>>>>>>>>>>>>> FrameError ..."
                                                         : nullptr;
        if (refusal != nullptr) shm::notice("[%s] %s\n", "SharedMem_QueryReadCacheByPointer", refusal);
        ok = refusal == nullptr && shm::cache_buffer_in_segment(h, i, ptSector->dwSegSize, ptSector->dwDataStart);
    }
    if (!ok) {
        shm::trace_line(SHM_TRACE_CACHE_FAIL, "Query specific cache fail!");
        return -1;
    }
    return take_cache(ptSector, client, i) ? 0 : -1;
}

// Takes the cache sector's semaphore around the flag change.
int SharedMem_MarkCacheUnread(TShmSector *ptSector, void *pData) {
    if (ptSector == nullptr || ptSector->pHeader == nullptr) return invalid_argument();
    TCacheHeader *h = cache_header(ptSector);
    if (!shm::is_cache_sector(h) || cache_empty(h)) return -1;
    shm::SectorLock lock(ptSector->iSemID, ptSector->iSectorIndex);
    if (!lock.held() || shm::cache_header_damaged(h)) return -1;
    const int i = buffer_at(h, ptSector, pData);
    if (i < 0) return -1;
    TShmEntry &e = h->atEntry[i];
    e.dwFlags = (e.dwFlags & ~SHM_FLAG_WITHHELD) | SHM_FLAG_UNREAD;
    return 0;
}

// Takes the cache sector's semaphore around the release.
int SharedMem_ReleaseReadCache(TShmSector *ptSector, TBufClient *ptClient) {
    if (ptSector == nullptr || ptClient == nullptr || ptSector->pHeader == nullptr) return invalid_argument();
    if (!shm::is_cache_sector(cache_header(ptSector))) return -1;
    // The record keeps its index and tick: the next query goes on after it.
    return release_index(ptSector, ptClient->iIndex);
}

// Takes the cache sector's semaphore around the release.
int SharedMem_ReleaseCacheByIndex(TShmSector *ptSector, int iIndex) {
    if (ptSector == nullptr || ptSector->pHeader == nullptr) return invalid_argument();
    return release_index(ptSector, iIndex);
}
