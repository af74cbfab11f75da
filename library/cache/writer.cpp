// Cache writer: the request of a buffer to write and the commit of what was
// written, each under the cache sector's semaphore.  Which buffer receives
// the write is the base layer's choice (block/cache_buffers.cpp), which
// frame caching shares.
#include "cache_guard.h"
#include "layout.h"
#include "liveness.h"
#include "log.h"
#include "semaphore.h"

namespace {

// The tick a commit stores.  It is settled before the commit locks, so the
// latest cache's tick is read without the semaphore.
uint32_t commit_tick(TShmSector *s, TCacheHeader *h, uint32_t given) {
    if (given != 0) return given;
    const uint32_t now = SharedMem_CurrentTick();
    if (now != s->dwLastTimeTick) {
        s->dwLastTimeTick = now;
        return now;
    }
    shm::msg(shm::kDebug, "Two frames get the same tick time %d\n", static_cast<int>(now));
    // With no latest cache (another process reset the sector in between)
    // there is nothing to order after: the clock's tick is used as it is.
    const TShmEntry *latest = shm::cache_entry(h, h->iLatestIndex);
    if (latest == nullptr) return now;
    const uint32_t next = latest->dwTimeTick + 1;
    return next == 0 ? 1u : next;  // 0 would mean "no tick"
}

}  // namespace

// Takes the cache sector's semaphore around the choice and the flag setting.
int SharedMem_RequestWriteCache(TShmSector *ptSector, void **ppData, uint32_t dwSize) {
    if (ptSector == nullptr || ppData == nullptr || ptSector->pHeader == nullptr) return -1;
    TCacheHeader *h = static_cast<TCacheHeader *>(ptSector->pHeader);
    shm::SectorLock lock(ptSector->iSemID, ptSector->iSectorIndex);
    if (!lock.held()) return -1;
    if (!shm::cache_area_in_segment(h, ptSector->dwSegSize, ptSector->dwDataStart)) return -1;
    // Every buffer held: a reader that died holding caches may be why.
    if (SharedMem_AssignWriteCache(h, dwSize) != 0 &&
        !(shm::clear_dead_cache_holds(ptSector, h) && SharedMem_AssignWriteCache(h, dwSize) == 0))
        return -1;
    const int w = h->iWriteIndex;
    if (!shm::cache_buffer_in_segment(h, w, ptSector->dwSegSize, ptSector->dwDataStart)) return -1;
    TShmEntry *e = &h->atEntry[w];
    // Keeps readers and the writer's own reuse away until the commit.
    e->dwFlags = SHM_FLAG_WRITING;
    *ppData = ptSector->pBase + e->dwOffset;
    return 0;
}

// Takes the cache sector's semaphore around the entry and index update; the
// tick is settled before, without it.
int SharedMem_UpdateWriteCache(TShmSector *ptSector, TWriteParam *ptParam) {
    if (ptSector == nullptr || ptParam == nullptr || ptSector->pHeader == nullptr) {
        shm::err_line("Invalid argument!!");
        return -1;
    }
    TCacheHeader *h = static_cast<TCacheHeader *>(ptSector->pHeader);
    if (!shm::is_cache_sector(h)) return -1;
    if (ptParam->dwSize > h->dwCacheUnit) {
        shm::err("Written size %u is larger than buffer size %u!!\n", ptParam->dwSize, h->dwCacheUnit);
        return -1;
    }
    const uint32_t tick = commit_tick(ptSector, h, ptParam->dwTimeTick);
    ptParam->dwTimeTick = tick;
    shm::SectorLock lock(ptSector->iSemID, ptSector->iSectorIndex);
    if (!lock.held() || shm::cache_header_damaged(h)) return -1;
    const int w = h->iWriteIndex;
    TShmEntry &e = h->atEntry[w];
    if (ptParam->dwFlags & SHM_FLAG_ERROR) {
        e.dwFlags = SHM_FLAG_ERROR;  // the old size stays: nothing valid was written
    } else {
        e.dwSize = ptParam->dwSize;
        e.dwFlags = ptParam->dwFlags;
    }
    e.dwTimeTick = tick;
    if (h->iOldestIndex < 0) h->iOldestIndex = w;
    h->iLatestIndex = w;
    return 0;
}
