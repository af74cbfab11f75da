// Which buffer of a cache sector receives the next write: a new buffer
// carved from the area, the overwrite choice among the committed ones, and
// the caching search.  A layout-level choice on a cache header, shared by the
// cache writer and by frame caching into the add-on cache.  No lock of its
// own: every caller holds the cache sector's semaphore.
#include "cache_guard.h"
#include "layout.h"
#include "log.h"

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

