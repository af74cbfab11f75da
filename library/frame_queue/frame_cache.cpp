// Copies of ring frames in the add-on cache sector: finding a current copy
// of a frame, assigning a buffer for a new one, and recording it.  Every
// operation here runs under the cache sector's semaphore, taken by the
// frame query; the copy of the bytes between them runs without it.  A step
// of the query, so it lives with it and sees the cache sector only through
// the base layer: the layout, the cache header checks and the buffer choice
// (block/cache_buffers.cpp), never the cache layer.
#include <cstring>

#include "cache_guard.h"
#include "layout.h"
#include "liveness.h"
#include "log.h"
#include "refcount.h"

namespace {

constexpr uint32_t kTickWord = sizeof(uint32_t);  // the frame's tick precedes its data

}  // namespace

int SharedMem_MatchCacheEntry(const TShmEntry *ptCache, uint32_t dwKey, const TShmEntry *ptFrame) {
    if (ptCache == nullptr || ptFrame == nullptr) return 0;
    return ptCache->dwSize == ptFrame->dwSize && ptCache->dwFlags == dwKey ? 1 : 0;
}

int SharedMem_FindCachedFrame(TCacheHeader *ptHeader, uint32_t dwKey, const TShmEntry *ptFrame) {
    // The caller holds the cache sector's semaphore.  The visits stay inside
    // the table whatever the range fields say.
    if (ptHeader == nullptr || ptFrame == nullptr) return -1;
    const int primary_last =
        ptHeader->iPrimaryLast < SHM_CACHE_ENTRY_COUNT ? ptHeader->iPrimaryLast : SHM_CACHE_ENTRY_COUNT - 1;
    for (int i = 0; i <= primary_last; ++i)
        if (SharedMem_MatchCacheEntry(&ptHeader->atEntry[i], dwKey, ptFrame)) return i;
    const int first = ptHeader->iSecondaryFirst;
    const int last =
        ptHeader->iSecondaryLast < SHM_CACHE_ENTRY_COUNT ? ptHeader->iSecondaryLast : SHM_CACHE_ENTRY_COUNT - 1;
    if (first >= 0 && first <= ptHeader->iSecondaryLast)
        for (int i = first; i <= last; ++i)
            if (SharedMem_MatchCacheEntry(&ptHeader->atEntry[i], dwKey, ptFrame)) return i;
    return -1;
}

int SharedMem_CacheFrame(TShmSector *ptSector, TBufClient *ptClient, int *pbFound, uint32_t *pdwOffset,
                         uint32_t dwKey) {
    // The caller holds the cache sector's semaphore.
    if (ptSector == nullptr || ptClient == nullptr || pbFound == nullptr || pdwOffset == nullptr) return -1;
    ptClient->iCacheIndex = -1;
    *pbFound = 0;
    TCacheHeader *H = ptSector->pCacheHeader;
    const TShmEntry *f = shm::stream_entry(static_cast<TStreamHeader *>(ptSector->pHeader), ptClient->iIndex);
    if (H == nullptr || f == nullptr) return -1;
    const uint32_t t = f->dwTimeTick;
    // A copy needs room for the tick word and the frame within one buffer.
    if (static_cast<uint64_t>(f->dwSize) + kTickWord > H->dwCacheUnit) return -1;

    int index = SharedMem_FindCachedFrame(H, dwKey, f);
    if (index >= 0) {
        // The tick word is read through the entry's offset: a damaged one
        // fails here, before it addresses anything.
        if (!shm::cache_buffer_in_segment(H, index, ptSector->dwSegSize, ptSector->dwDataStart)) return -1;
        uint32_t word;
        std::memcpy(&word, ptSector->pBase + H->atEntry[index].dwOffset, sizeof word);
        if (word == t) {
            *pbFound = 1;
        } else {
            // The entry was reused for a newer frame of the same size; the
            // stale copy stays as it is until the cache writer reuses it.
            shm::msg(shm::kInfo, "Cache timestamp mismatch %d != %d !!!\n", static_cast<int>(word),
                     static_cast<int>(t));
            index = -1;
        }
    }
    if (index < 0) {
        if (!shm::cache_area_in_segment(H, ptSector->dwSegSize, ptSector->dwDataStart)) return -1;
        // Every buffer held: a reader that died holding copies may be why.
        if (SharedMem_AssignWriteCache(H, f->dwSize) != 0 &&
            !(shm::clear_dead_cache_holds(ptSector, H) && SharedMem_AssignWriteCache(H, f->dwSize) == 0))
            return -1;
        index = H->iWriteIndex;
        if (!shm::cache_buffer_in_segment(H, index, ptSector->dwSegSize, ptSector->dwDataStart)) return -1;
    }
    TShmEntry *e = &H->atEntry[index];  // index checked by cache_buffer_in_segment
    const uint32_t o = e->dwOffset;
    // A byte that cannot count on (255) refuses the copy: nothing is held.
    if (!shm::take_ref(e, index, ptSector->iAttachID)) {
        *pbFound = 0;
        return -1;
    }
    ptClient->iCacheIndex = index;
    std::memcpy(ptSector->pBase + o, &t, sizeof t);
    *pdwOffset = o + kTickWord;
    return 0;
}

int SharedMem_UpdateCacheEntry(TCacheHeader *ptHeader, TBufClient *ptClient, uint32_t dwKey, uint32_t dwTick,
                               uint32_t dwSize) {
    // The caller holds the cache sector's semaphore again, after the copy.
    // The entry named by the client is recorded, so another reader's
    // assignment between the two steps does not disturb it.
    if (ptHeader == nullptr || ptClient == nullptr) return -1;
    const int i = ptClient->iCacheIndex;
    TShmEntry *e = shm::cache_entry(ptHeader, i);
    if (ptHeader->iPrimaryLast < 0 || e == nullptr || i > ptHeader->iPrimaryLast) {
        shm::line(shm::kNotice5, "update cache out-of-date?");
        return -1;
    }
    e->dwFlags = dwKey;
    e->dwTimeTick = dwTick;
    e->dwSize = dwSize;
    if (ptHeader->iOldestIndex < 0) ptHeader->iOldestIndex = i;
    ptHeader->iLatestIndex = i;
    return 0;
}
