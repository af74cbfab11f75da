// A reader's client buffer: creation, the check that its position still
// names its frame, release and free.  A ring frame's byte is lowered with an
// atomic read-modify-write and no lock; a copy's under the add-on cache
// sector's semaphore.
#include <cstdio>
#include <cstdlib>

#include "layout.h"
#include "log.h"
#include "park.h"
#include "refcount.h"
#include "ring.h"
#include "semaphore.h"

namespace {

constexpr uint32_t kLastTickLead = 100;  // a new reader counts as having taken a frame 100 ms ago

// Gives back a ring frame, without a lock: lowering a byte can only let
// the writer go on sooner, whichever build it is.  A frame the writer
// stepped over is no longer in its entry's place: its hold is given back
// where it was parked (give_back looks there too once the entry's byte is
// gone).
void release_ring_frame(TStreamHeader *h, TBufClient *c, int attach_id) {
    if (SharedMem_CheckValidity(h, c, "release") != 0) {
        shm::release_parked(h, c->dwTimeTick, attach_id);
        c->iIndex = -1;  // the entry holds another frame now: its counts are not ours
        return;
    }
    shm::give_back(h, &h->atEntry[c->iIndex], c->iIndex, attach_id, c->dwTimeTick);  // index checked by the validity test
}

}  // namespace

TBufClient *SharedMem_CallocBufClient(TShmSector *ptSector, const TQueryParam *ptQuery) {
    // No semaphore: the client buffer is process-local.  A null record
    // stands for the defaults (no flags, reference tick 0).
    if (ptSector == nullptr) return nullptr;
    TBufClient *c = static_cast<TBufClient *>(calloc(1, sizeof(TBufClient)));
    if (c == nullptr) return nullptr;  // the query reports the failure
    shm::debug_notice("SharedMem_CallocBufClient %p\n", static_cast<void *>(c));
    const uint32_t flags = ptQuery != nullptr ? ptQuery->dwFlags : 0;
    const uint32_t ref_tick = ptQuery != nullptr ? ptQuery->dwRefTimeTick : 0;
    if (flags & SHM_QUERY_NEWER_ONLY) c->dwTimeTick = ref_tick;
    c->dwLastTick = ref_tick - kLastTickLead;
    c->pSector = ptSector;
    c->iIndex = -1;
    c->iLastIndex = -1;
    return c;
}

int SharedMem_CheckValidity(TStreamHeader *ptHeader, TBufClient *ptClient, const char *szName) {
    // No semaphore of its own: the release calls it inside its hold, the
    // query before it takes one (and checks the entry again then).
    if (ptHeader == nullptr || ptClient == nullptr || szName == nullptr) return -1;
    const int la = ptClient->iIndex;
    if (static_cast<uint32_t>(la) > static_cast<uint32_t>(ptHeader->iMaxIndex)) return -1;
    const TShmEntry *e = shm::stream_entry(ptHeader, la);
    if (e == nullptr) return -1;
    const uint32_t tick = shm::entry_tick(e);
    if (tick == 0) return -1;
    const bool release = szName[0] == 'r';
    const bool overwritten = tick != ptClient->dwTimeTick;
    const shm::RingView v = shm::ring_view(ptHeader);
    if (!overwritten && shm::ring_live(v, la)) return 0;
    // Either the entry holds another frame (both names fail) or the frame
    // is intact but no longer in ring order (only the query fails).
    const int attach_id = ptClient->pSector != nullptr ? ptClient->pSector->iAttachID : -1;
    const int latest = v.latest, oldest = v.oldest, boundary = v.boundary;
    static const char kFormat[] = "%.35s[%d] %s validity check fail, L:%d O:%d B:%d La:%d, %u:%u\n";
    if (release)
        shm::warn(kFormat, ptHeader->szTag, attach_id, szName, latest, oldest, boundary, la, tick,
                  ptClient->dwTimeTick);
    else
        shm::msg(shm::kInfo, kFormat, ptHeader->szTag, attach_id, szName, latest, oldest, boundary, la, tick,
                 ptClient->dwTimeTick);
    return release && !overwritten ? 0 : -1;
}

int SharedMem_ReleaseBufClient(TBufClient *ptClient) {
    // A ring frame goes back without a lock; a copy under the add-on cache
    // sector's semaphore.
    if (ptClient == nullptr || ptClient->pSector == nullptr) return -1;
    TShmSector *s = ptClient->pSector;
    if (ptClient->iHoldKind == SHM_HOLD_PENDING && s->pCacheHeader != nullptr) {
        // A copy's hold that the query could not give back: the client
        // holds nothing it may use, but the byte is still raised.
        shm::SectorLock lock(s->iSemID, s->iCacheSectorIndex);
        if (!lock.held()) return -1;
        TShmEntry *e = shm::cache_entry(s->pCacheHeader, ptClient->iCacheIndex);
        if (e != nullptr && shm::holds_refs(s->iAttachID) && e->abyRefCount[s->iAttachID] != 0)
            shm::give_ref(e, ptClient->iCacheIndex, s->iAttachID);
        ptClient->iHoldKind = SHM_HOLD_CACHE;
        ptClient->bHolding = 0;
        return 0;
    }
    if (!ptClient->bHolding) return 0;
    if (ptClient->iHoldKind == SHM_HOLD_RING) {
        TStreamHeader *h = static_cast<TStreamHeader *>(s->pHeader);
        if (h == nullptr) return -1;
        release_ring_frame(h, ptClient, s->iAttachID);
    } else if (ptClient->iHoldKind == SHM_HOLD_CACHE && s->pCacheHeader != nullptr) {
        shm::SectorLock lock(s->iSemID, s->iCacheSectorIndex);
        if (!lock.held()) return -1;
        TShmEntry *e = shm::cache_entry(s->pCacheHeader, ptClient->iCacheIndex);
        if (e != nullptr) shm::give_ref(e, ptClient->iCacheIndex, s->iAttachID);
    }
    ptClient->bHolding = 0;
    return 0;
}

int SharedMem_FreeBufClient(TBufClient **pptClient) {
    // Takes what the release takes; frees the client even when that fails.
    if (pptClient == nullptr) return -1;
    TBufClient *c = *pptClient;
    if (c == nullptr) return 0;
    SharedMem_ReleaseBufClient(c);
    shm::debug_notice("SharedMem_FreeBufClient %p\n", static_cast<void *>(c));
    free(c);
    *pptClient = nullptr;
    return 0;
}

int SharedMem_GetBufClientIndex(TBufClient *ptClient) {
    // No semaphore: reads the process-local record only.
    return ptClient == nullptr ? -2 : ptClient->iIndex;
}

int SharedMem_PrintRefCounts(TShmEntry *ptEntry, uint32_t *pdwSum) {
    // No semaphore: a diagnostic snapshot that may race with readers.
    if (ptEntry == nullptr) return -1;
    uint32_t sum = 0;
    for (int i = 0; i < SHM_REF_SLOTS; ++i) {
        shm::report("%d ", ptEntry->abyRefCount[i]);
        sum += ptEntry->abyRefCount[i];
    }
    shm::report("= %u\t", sum);
    if (pdwSum != nullptr) *pdwSum = sum;
    return 0;
}
