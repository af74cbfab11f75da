// Cache writer: which buffer of a cache sector receives the next write, and
// the commit of what was written.  The request and the commit each hold the
// cache sector's semaphore; the assignment, the overwrite choice and the
// caching search run inside a caller that already holds it (the request, or
// frame caching) and take no lock of their own.
#include "cache_guard.h"
#include "layout.h"
#include "liveness.h"
#include "log.h"
#include "semaphore.h"

namespace {

// Committed and not yet taken by any reader, or reserved for a write.
constexpr uint32_t kUnreadOrWriting = SHM_FLAG_UNREAD | SHM_FLAG_WRITING;

// The oldest cache may be taken without a search when nobody holds it and,
// in the primary range, somebody has read it.  o may be -1 (nothing
// committed yet).
bool oldest_reusable(const TCacheHeader *h, int range, int o) {
    const TShmEntry *e = shm::cache_entry(const_cast<TCacheHeader *>(h), o);
    if (e == nullptr || shm::entry_held(e)) return false;
    if (range == SHM_CACHE_PRIMARY) return o <= h->iPrimaryLast && (e->dwFlags & kUnreadOrWriting) == 0;
    return o >= h->iSecondaryFirst && (e->dwFlags & SHM_FLAG_WRITING) == 0;
}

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

// Caller holds the cache sector's semaphore.
int SharedMem_CachingSearch(TCacheHeader *ptHeader, int iSkip, uint32_t dwFlags) {
    TCacheHeader *h = ptHeader;
    if (h == nullptr || h->iOldestIndex < 0 || h->iLatestIndex < 0 || h->iPrimaryLast < 0) return -1;
    if (shm::cache_header_damaged(h)) return -1;
    const uint32_t latest_tick = h->atEntry[h->iLatestIndex].dwTimeTick;
    uint32_t best = latest_tick;
    int result = -1;

    // Returns true when entry i is to be returned at once.
    auto visit = [&](int i) {
        const TShmEntry &e = h->atEntry[i];
        if (i == iSkip) {
            shm::trace(SHM_TRACE_CACHE_SEARCH, "caching search skip %d\n", i);
        } else if ((dwFlags & SHM_SEARCH_SKIP_OCCUPIED) && shm::entry_held(&e)) {
            shm::trace(SHM_TRACE_CACHE_SEARCH, "caching search %d been occupied\n", i);
        } else if ((dwFlags & SHM_SEARCH_SKIP_WRITING) && (e.dwFlags & SHM_FLAG_WRITING)) {
            shm::trace(SHM_TRACE_CACHE_SEARCH, "caching search %d been writing\n", i);
        } else if ((dwFlags & SHM_SEARCH_SPARE_UNREAD) && (e.dwFlags & SHM_FLAG_UNREAD) &&
                   e.dwFlags == h->dwOverwriteFlag) {
            shm::trace(SHM_TRACE_CACHE_SEARCH, "caching search %d w %08x has not been read\n", i, e.dwFlags);
            h->dwOverwriteFlag = 0;  // spares one cache per overwrite, not all of that kind
        } else if ((dwFlags & SHM_SEARCH_NEWER_THAN_LATEST) &&
                   SharedMem_CompareTick(e.dwTimeTick, latest_tick, nullptr) > 0) {
            shm::trace(SHM_TRACE_CACHE_SEARCH, "found strange cache %d %u newer than latest one %u\n", i, e.dwTimeTick,
                       latest_tick);
            return true;
        } else if (SharedMem_CompareTick(e.dwTimeTick, best, nullptr) <= 0) {
            shm::trace(SHM_TRACE_CACHE_SEARCH, "caching search older one %d\n", i);
            best = e.dwTimeTick;
            result = i;
        }
        return false;
    };

    for (int i = 0; i <= h->iPrimaryLast; ++i)
        if (visit(i)) return i;
    if (h->iSecondaryFirst >= 0)
        for (int i = h->iSecondaryFirst; i <= h->iSecondaryLast; ++i)
            if (visit(i)) return i;
    return result;
}

// Caller holds the cache sector's semaphore.
int SharedMem_AssignNewCache(TCacheHeader *ptHeader, int iRange) {
    TCacheHeader *h = ptHeader;
    if (h == nullptr || shm::cache_header_damaged(h)) return -1;
    if (iRange != SHM_CACHE_PRIMARY) {
        shm::line(shm::kDebug, "Not support secondary buffer for now!");
        return -1;
    }
    if (h->dwLeftSize < h->dwCacheUnit) {
        shm::notice("No memory for new primary buffer!!\n");
        return -1;
    }
    const int k = h->iPrimaryLast + 1;
    if (k >= SHM_CACHE_ENTRY_COUNT) {
        shm::notice("Cache buffer NOT enough !!\n");
        return -1;
    }
    const uint64_t offset = static_cast<uint64_t>(h->dwStartOffset) + static_cast<uint64_t>(k) * h->dwCacheUnit;
    if (offset + h->dwCacheUnit > h->dwEndOffset) {
        // dwLeftSize promises room that the area does not have.
        shm::err("Cache header damaged: dwLeftSize = %u\n", h->dwLeftSize);
        return -1;
    }
    h->atEntry[k].dwOffset = static_cast<uint32_t>(offset);
    h->dwLeftSize -= h->dwCacheUnit;
    h->iWriteIndex = k;
    h->iPrimaryLast = k;
    shm::msg(shm::kDebug, "Assign index: %d, dwLeftSize: %u. Boundary: Primary=%d, Secondary=%d\n", k, h->dwLeftSize,
             h->iPrimaryLast, h->iSecondaryFirst);
    return 0;
}

// Caller holds the cache sector's semaphore.
int SharedMem_SelectOverwriteCache(TCacheHeader *ptHeader, int iRange) {
    TCacheHeader *h = ptHeader;
    if (h == nullptr || shm::cache_header_damaged(h)) return -1;
    const int w = h->iWriteIndex;
    const int o = h->iOldestIndex;
    int c = -1;
    if (h->atEntry[w].dwFlags & SHM_FLAG_ERROR) {
        // Nothing readable is lost by writing over a failed write.
        c = w;
    } else {
        const bool known = iRange == SHM_CACHE_PRIMARY || iRange == SHM_CACHE_SECONDARY;
        if (!known || (iRange == SHM_CACHE_PRIMARY && h->iPrimaryLast < 0) ||
            (iRange == SHM_CACHE_SECONDARY && h->iSecondaryFirst < 0)) {
            shm::notice("No buffer!!\n");
            return -1;
        }
        if (oldest_reusable(h, iRange, o)) {
            c = o;
        } else {
            uint32_t flags = SHM_SEARCH_SKIP_OCCUPIED | SHM_SEARCH_SKIP_WRITING | SHM_SEARCH_NEWER_THAN_LATEST;
            if (h->dwOverwriteFlag != 0) flags |= SHM_SEARCH_SPARE_UNREAD;
            c = SharedMem_CachingSearch(h, -1, flags);
            if (c < 0) return -1;
            const uint32_t word = h->atEntry[c].dwFlags;
            if (word & SHM_FLAG_UNREAD) {
                // Remembered so that the next search spares one cache of this kind.
                h->dwOverwriteFlag = word;
                shm::trace(SHM_TRACE_CACHE_FAIL, "overwrite write cache[%d] w %08x\n", c, word);
            }
        }
    }
    h->atEntry[c].dwFlags = SHM_FLAG_WRITING;
    if (c == h->iOldestIndex) {
        // Held and written caches still count for age, hence flag 4 alone.
        const int n = SharedMem_CachingSearch(h, c, SHM_SEARCH_NEWER_THAN_LATEST);
        if (n >= 0)
            h->iOldestIndex = n;
        else
            shm::trace_line(SHM_TRACE_CACHE_SEARCH, "found no oldest index???");
    }
    h->iWriteIndex = c;
    return 0;
}

// Caller holds the cache sector's semaphore.
int SharedMem_AssignWriteCache(TCacheHeader *ptHeader, uint32_t dwSize) {
    TCacheHeader *h = ptHeader;
    if (h == nullptr || !shm::is_cache_sector(h)) return -1;
    if (dwSize > h->dwCacheUnit) {
        shm::err("request too large %u > %u\n", dwSize, h->dwCacheUnit);
        return -1;
    }
    if (shm::cache_header_damaged(h)) return -1;
    if (h->dwLeftSize >= h->dwCacheUnit) {
        // No fallback to reuse: growth ends only when the area is used up.
        if (SharedMem_AssignNewCache(h, SHM_CACHE_PRIMARY) != 0) {
            shm::line(shm::kNotice5, "Fail to assign new buffer to write!");
            return -1;
        }
        shm::line(shm::kInfo, "Assign new buffer for write successully!");
    } else if (SharedMem_SelectOverwriteCache(h, SHM_CACHE_PRIMARY) != 0) {
        shm::line(shm::kNotice5, "No available buffers to write!");
        return -1;
    }
    if (h->iPrimaryLast < 0 || h->iWriteIndex < 0 || h->iWriteIndex > h->iPrimaryLast) {
        shm::line(shm::kNotice5, "Queried invalid write cache?");
        return -1;
    }
    return shm::cache_buffer_in_area(h, h->iWriteIndex) ? 0 : -1;
}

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
