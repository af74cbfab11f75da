// Search of a cache sector's range for the cache that comes next after a
// reference tick, coping with the wrap of the 32-bit tick between the oldest
// and the latest cache.  Reads only; takes no lock: the caller holds the
// cache sector's semaphore across the call.  Its lines are ungated notices.
#include "cache_guard.h"
#include "layout.h"
#include "log.h"

namespace {

struct Range {
    int first;
    int last;
};

// The indices of the asked range, or first > last when there is none.
Range range_of(const TCacheHeader *h, int range) {
    if (range == SHM_CACHE_PRIMARY) {
        if (h->iPrimaryLast < 0) shm::notice("No primary buffer!!\n");
        return {0, h->iPrimaryLast};
    }
    if (range == SHM_CACHE_SECONDARY) {
        if (h->iSecondaryFirst < 0) {
            shm::notice("No secondary buffer!!\n");
            return {0, -1};
        }
        return {h->iSecondaryFirst, h->iSecondaryLast};
    }
    shm::notice("Invalid buffer type\n");
    return {0, -1};
}

void index_line(int i, uint32_t tick, uint32_t ref, uint32_t request) {
    shm::notice("%d=> dwTimeTick: %u, dwRefTimeTick: %u, dwRequestTimeTick: %u\n", i, tick, ref, request);
}

// Reference older than every cache although the ticks wrapped: the oldest
// passing cache, first among the ticks before the wrap, else after it.  Of
// equal ticks the last visited, as everywhere in this search.
int oldest_passing(TCacheHeader *h, Range r, uint32_t oldest, uint32_t latest, int candidate) {
    for (int after_wrap = 0; after_wrap < 2; ++after_wrap) {
        uint32_t request = 0;
        int found = 0;
        int result = -1;
        for (int i = r.first; i <= r.last; ++i) {
            const TShmEntry *e = &h->atEntry[i];
            const bool side = after_wrap ? e->dwTimeTick <= latest : e->dwTimeTick >= oldest;
            if (side && SharedMem_TestCacheCandidate(h, e, candidate, &request, &found, SHM_PREFER_EARLIER) == 0)
                result = i;
        }
        if (result >= 0) return result;
    }
    return -1;
}

}  // namespace

// No lock: pure test of one entry.
int SharedMem_TestCacheCandidate(TCacheHeader *, const TShmEntry *ptEntry, int iCandidate, uint32_t *pdwRequestTimeTick,
                                 int *pbFound, int iPrefer) {
    if (ptEntry == nullptr || pdwRequestTimeTick == nullptr || pbFound == nullptr) return -1;
    if (iCandidate == SHM_CANDIDATE_INTACT && (ptEntry->dwFlags & (SHM_FLAG_WRITING | SHM_FLAG_ERROR)) != 0) return -1;
    if (iCandidate == SHM_CANDIDATE_UNHELD && shm::entry_held(ptEntry)) return -1;
    const uint32_t tick = ptEntry->dwTimeTick;
    if (*pbFound == 0) {
        *pdwRequestTimeTick = tick;
        *pbFound = 1;
        return 0;
    }
    const bool accept = (iPrefer == SHM_PREFER_EARLIER && tick <= *pdwRequestTimeTick) ||
                        (iPrefer == SHM_PREFER_LATER && tick >= *pdwRequestTimeTick);
    if (!accept) return -1;
    *pdwRequestTimeTick = tick;
    return 0;
}

// No lock: the caller holds the cache sector's semaphore.
int SharedMem_SearchCacheByTick(TCacheHeader *ptHeader, uint32_t dwRefTimeTick, int iRange, int iCandidate) {
    TCacheHeader *h = ptHeader;
    if (h == nullptr || shm::cache_header_damaged(h)) return -1;
    const Range r = range_of(h, iRange);
    if (r.first > r.last || h->iOldestIndex < 0 || h->iLatestIndex < 0) return -1;

    const uint32_t oldest = h->atEntry[h->iOldestIndex].dwTimeTick;
    const uint32_t latest = h->atEntry[h->iLatestIndex].dwTimeTick;
    const uint32_t ref = dwRefTimeTick;
    uint32_t request = 0;
    int found = 0;
    int result = -1;

    if (oldest <= latest) {
        for (int i = r.first; i <= r.last; ++i) {
            const TShmEntry *e = &h->atEntry[i];
            if (e->dwTimeTick > ref &&
                SharedMem_TestCacheCandidate(h, e, iCandidate, &request, &found, SHM_PREFER_EARLIER) == 0)
                result = i;
        }
        return result;
    }

    shm::notice("Time tick overflow.\n");
    if (ref <= latest) {
        shm::notice("dwRefTimeTick <= dwLatestTimeTick\n");
        for (int i = r.first; i <= r.last; ++i) {
            const TShmEntry *e = &h->atEntry[i];
            index_line(i, e->dwTimeTick, ref, request);
            if (e->dwTimeTick > ref && e->dwTimeTick <= latest &&
                SharedMem_TestCacheCandidate(h, e, iCandidate, &request, &found, SHM_PREFER_EARLIER) == 0)
                result = i;
            shm::notice("iRequestIndex: %d\n", result);
        }
        return result;
    }

    if (ref >= oldest) {
        // One request tick serves both sides of the wrap (found stays 0).
        request = oldest;
        shm::notice("dwRefTimeTick >= dwOldestTimeTick\n");
        int normal = -1, overflow = -1;
        for (int i = r.first; i <= r.last; ++i) {
            const TShmEntry *e = &h->atEntry[i];
            const uint32_t tick = e->dwTimeTick;
            index_line(i, tick, ref, request);
            if (tick >= oldest && tick > ref) {
                const int prefer = request > latest ? SHM_PREFER_EARLIER : SHM_PREFER_LATER;
                if (SharedMem_TestCacheCandidate(h, e, iCandidate, &request, &found, prefer) == 0) normal = result = i;
            } else if (tick <= latest) {
                if (SharedMem_TestCacheCandidate(h, e, iCandidate, &request, &found, SHM_PREFER_EARLIER) == 0) {
                    overflow = i;
                    if (normal == -1) result = i;
                }
            }
            shm::notice("iNormalRangeIndex: %d. iOverFlowIndex: %d. iRequestIndex: %d\n", normal, overflow, result);
        }
        return result;
    }

    shm::notice("RefTimeTick is out of date!!\n");
    return oldest_passing(h, r, oldest, latest, iCandidate);
}
