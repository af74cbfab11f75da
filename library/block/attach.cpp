// Attach and detach of a block, sector handles, add-on cache binding, tags
// and the small queries around handles.  Attach uses only a segment and set
// that are ours (trust.h); a sector handle only opens on a data area that
// overlaps no other sector's.  No semaphore is taken: apart from the add-on
// reference clearing and the tag rename (both made without the lock by
// design) these only read the headers.
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "claim.h"
#include "layout.h"
#include "liveness.h"
#include "log.h"
#include "refcount.h"
#include "semaphore.h"
#include "trust.h"

namespace {

// Counts the sectors by the byHasNext chain.  Every counted slot must lie
// inside the segment: a chain that runs past the end is a damaged block.
int count_sectors(uint8_t *base, size_t seg_size) {
    int n = 0;
    for (size_t off = 0;; off += SHM_SECTOR_HEADER_SIZE) {
        if (off + SHM_SECTOR_HEADER_SIZE > seg_size) return -1;
        ++n;
        if (shm::header_has_next(base + off) != 1) return n;
    }
}

// The data area of header slot i as [start, end), or false for a header of
// neither mode or an area that is empty or upside down (which overlaps
// nothing; the sector's own operations refuse it).
bool data_area(const TShmBlock *b, int i, uint32_t *start, uint32_t *end) {
    const TStreamHeader *h = static_cast<const TStreamHeader *>(shm::sector_header(b, i));
    if (h == nullptr) return false;
    if (h->dwMode != SHM_MODE_STREAM && h->dwMode != SHM_MODE_CACHE) return false;
    *start = h->dwStartOffset;  // +20 and +16 in both modes
    *end = h->dwEndOffset;
    return *start < *end;
}

// The sector whose data area shares a byte with sector i's, or -1.  Another
// process may have damaged any header: two sectors on the same bytes would
// have one's writer overwrite what the other's readers hold.
int overlapping_sector(const TShmBlock *b, int i) {
    uint32_t start = 0, end = 0;
    if (!data_area(b, i, &start, &end)) return -1;
    for (int j = 0; j < b->iSectorNum; ++j) {
        uint32_t s = 0, e = 0;
        if (j != i && data_area(b, j, &s, &e) && s < end && start < e) return j;
    }
    return -1;
}

// The damage line of an area that overlaps another sector's, by the
// header's mode, as the sector's own operations report damage.
void report_overlap(const TShmBlock *b, int i, int other) {
    const TStreamHeader *h = static_cast<const TStreamHeader *>(shm::sector_header(b, i));
    if (h->dwMode == SHM_MODE_CACHE)
        shm::err("Cache header damaged: area %u .. %u overlaps sector %d\n", h->dwStartOffset, h->dwEndOffset, other);
    else
        shm::err("frame queue %.35s damaged: data area overlaps sector %d\n", h->szTag, other);
}

// Clears one attach ID's reference byte in every entry of a cache header.
void clear_cache_refs(TCacheHeader *h, int attach_id) {
    for (int k = 0; k < SHM_CACHE_ENTRY_COUNT; ++k) shm::clear_ref(&h->atEntry[k], attach_id);
}

// Clears the handle's attach ID's bytes in its sector and in its add-on
// cache, each under that sector's semaphore, one after the other.  Nobody
// else with the ID is alive, so every such byte is a dead process's hold.
void clear_stale_bytes(const TShmSector *s) {
    const int id = s->iAttachID;
    void *h = s->pHeader;
    const bool stream = shm::header_mode(h) == SHM_MODE_STREAM;
    {
        shm::SectorLock lock(s->iSemID, s->iSectorIndex);
        if (lock.held()) {
            const uint32_t cleared =
                stream ? shm::clear_id_bytes(static_cast<TStreamHeader *>(h)->atEntry, SHM_STREAM_ENTRY_COUNT, id)
                       : shm::clear_id_bytes(static_cast<TCacheHeader *>(h)->atEntry, SHM_CACHE_ENTRY_COUNT, id);
            shm::report_cleared(shm::header_tag(h), id, cleared);
        }
    }
    if (!stream || s->pCacheHeader == nullptr) return;
    shm::SectorLock lock(s->iSemID, s->iCacheSectorIndex);
    if (!lock.held()) return;
    shm::report_cleared(s->pCacheHeader->szTag, id,
                        shm::clear_id_bytes(s->pCacheHeader->atEntry, SHM_CACHE_ENTRY_COUNT, id));
}

}  // namespace

int SharedMem_Attach(TShmBlock **pptBlock, int, int iKey, int) {
    if (pptBlock == nullptr || *pptBlock != nullptr) return -1;
    int shm_id = shmget(static_cast<key_t>(iKey), 0, 0);
    if (shm_id < 0) {
        shm::notice("Shared Memory %d get nothing?\n", iKey);
        return -1;
    }
    // Whoever can write the segment chooses the marker files a reader maps
    // and where its frames lie: only our own segment is mapped at all.
    struct shmid_ds info;
    if (shmctl(shm_id, IPC_STAT, &info) < 0) {
        shm::notice("Shared Memory attach fail!\n");
        return -1;
    }
    if (!shm::ipc_ours("Shared Memory", iKey, info.shm_perm)) return -1;
    int sem_id = SharedMem_InitSemaphore(iKey, 0);  // judges the set the same way
    if (sem_id < 0) return -1;
    void *seg = shmat(shm_id, nullptr, 0);
    if (seg == reinterpret_cast<void *>(-1)) {
        shm::notice("Shared Memory attach fail!\n");
        return -1;
    }
    TShmBlock *b = static_cast<TShmBlock *>(calloc(1, sizeof(TShmBlock)));
    if (b == nullptr) {
        shmdt(seg);
        return -1;
    }
    SharedMem_UpdateDebugLevel();
    b->pHeader = seg;
    b->iShmID = shm_id;
    b->iSemID = sem_id;
    b->dwSegSize = info.shm_segsz > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(info.shm_segsz);
    if (b->dwSegSize < SHM_SECTOR_HEADER_SIZE || static_cast<TStreamHeader *>(seg)->dwMemKind != SHM_KIND_SYSV) {
        shm::notice_line("Invalid memory type!!");
        free(b);
        shmdt(seg);
        return -1;
    }
    b->pBase = static_cast<uint8_t *>(seg);
    b->iSectorNum = count_sectors(b->pBase, b->dwSegSize);
    if (b->iSectorNum < 0) {
        shm::notice("Shared Memory %d damaged: sector chain passes the segment end!\n", iKey);
        free(b);
        shmdt(seg);
        return -1;
    }
    // Sector i takes semaphore i: a set with fewer would fail some sectors'
    // locks (more is fine: a newer build may keep more per block).
    const long sems = shm::semaphore_count(sem_id);
    if (sems < b->iSectorNum) {
        shm::err("Semaphore %d has %ld semaphores, %d needed\n", iKey, sems, b->iSectorNum);
        free(b);
        shmdt(seg);
        return -1;
    }
    b->iLiveSemBase = shm::live_base(sem_id, b->iSectorNum);
    b->iClaimSemBase = shm::claim_base(sem_id, b->iSectorNum);
    *pptBlock = b;
    long rate = sysconf(_SC_CLK_TCK);
    gShm_Clktck = rate > 0 ? static_cast<uint32_t>(rate) : 0;
    shm::msg(shm::kDebug, "Shared Memory %d SectorNum %d attached to %p.\n", iKey, b->iSectorNum, seg);
    return 0;
}

int SharedMem_Detach(TShmBlock **pptBlock) {
    if (pptBlock == nullptr || *pptBlock == nullptr) return -1;
    TShmBlock *b = *pptBlock;
    shm::msg(shm::kDebug, "Shared Memory %p detach!\n", b->pHeader);
    shmdt(b->pHeader);
    free(b);
    *pptBlock = nullptr;
    return 0;
}

void *SharedMem_FindSectorByTag(void *pFirstHeader, const char *szTag, int iCount, int *piIndex) {
    if (pFirstHeader == nullptr || szTag == nullptr || iCount <= 0) return nullptr;
    uint8_t *first = static_cast<uint8_t *>(pFirstHeader);
    for (int i = 0;; ++i) {
        uint8_t *h = first + static_cast<size_t>(i) * SHM_SECTOR_HEADER_SIZE;
        if (strncmp(szTag, shm::header_tag(h), SHM_TAG_MAXLEN) == 0) {
            if (piIndex != nullptr) *piIndex = i;
            return h;
        }
        if (shm::header_has_next(h) != 1 || i + 1 >= iCount) return nullptr;
    }
}

int SharedMem_AddonCaching(TShmBlock *ptBlock, TShmSector *ptSector, const char *szTag) {
    if (szTag == nullptr || ptSector == nullptr || ptBlock == nullptr) return -1;
    int index = -1;
    void *h = SharedMem_FindSectorByTag(ptBlock->pHeader, szTag, ptBlock->iSectorNum, &index);
    // Only a cache sector can receive copies; a frame queue under the tag
    // is not bound and none of its bytes are touched.
    if (h != nullptr && shm::header_mode(h) != SHM_MODE_CACHE) h = nullptr;
    // Copies go into the cache's area: one that overlaps another sector's
    // is damage, and the handle hands frames out in place instead.
    const int other = h != nullptr ? overlapping_sector(ptBlock, index) : -1;
    if (other >= 0) {
        report_overlap(ptBlock, index, other);
        h = nullptr;
    }
    ptSector->pCacheHeader = static_cast<TCacheHeader *>(h);
    if (h == nullptr) {
        shm::notice_line("Addon Caching fail!");
        return -1;
    }
    if (shm::holds_refs(ptSector->iAttachID) && ptSector->iAttachID != 2)
        clear_cache_refs(ptSector->pCacheHeader, ptSector->iAttachID);
    ptSector->iCacheSectorIndex = index;
    shm::notice("Addon Caching %p\n", h);
    return 0;
}

int SharedMem_InitSector(TShmBlock *ptBlock, TShmSector **pptSector, int iIndex, int iAttachID) {
    if (pptSector == nullptr || ptBlock == nullptr) return -1;
    void *h = shm::sector_header(ptBlock, iIndex);
    if (h == nullptr) {
        shm::notice("Shared Memory initialized failed: invalid index\n");
        return -1;
    }
    const int other = overlapping_sector(ptBlock, iIndex);
    if (other >= 0) {
        report_overlap(ptBlock, iIndex, other);
        return -1;
    }
    TShmSector *s = static_cast<TShmSector *>(calloc(1, sizeof(TShmSector)));
    if (s == nullptr) return -1;
    s->pHeader = h;
    s->pBase = ptBlock->pBase;
    s->iAttachID = iAttachID;
    s->iSemID = ptBlock->iSemID;
    s->iSectorIndex = iIndex;
    s->dwSegSize = ptBlock->dwSegSize;
    s->iRefusedIndex = -1;
    s->iLiveSemBase = ptBlock->iLiveSemBase;
    s->iClaimSemBase = ptBlock->iClaimSemBase;
    // iSectorNum >= 1 header slots of 41088 bytes lie inside the segment
    // (attach counted them so), so the product fits 32 bits.
    s->dwDataStart = static_cast<uint32_t>(ptBlock->iSectorNum) * SHM_SECTOR_HEADER_SIZE;
    *pptSector = s;
    // %.35s: a damaged tag field may lack its zero byte.
    shm::msg(shm::kDebug, "Shared Memory Sector %d Tag %.35s initialized head: %p ptr: %p\n", iIndex,
             shm::header_tag(h), static_cast<void *>(s->pBase), h);
    if (shm::header_mode(h) == SHM_MODE_STREAM) {
        if (iAttachID == 0 || iAttachID == 1) {
            SharedMem_AddonCaching(ptBlock, s, SHM_ADDON_TAG_STREAMING);
        } else if (iAttachID == 2) {
            if (SharedMem_AddonCaching(ptBlock, s, SHM_ADDON_TAG_RECORDER) != 0)
                SharedMem_AddonCaching(ptBlock, s, SHM_ADDON_TAG_STREAMING);
        }
    }
    // The first handle of an ID since its last process died must not
    // inherit the dead one's holds.
    if (shm::live_open(s)) clear_stale_bytes(s);
    return 0;
}

int SharedMem_InitSectorByTag(TShmBlock *ptBlock, TShmSector **pptSector, const char *szTag, int iAttachID) {
    if (szTag == nullptr || ptBlock == nullptr) return -1;
    int index = -1;
    if (SharedMem_FindSectorByTag(ptBlock->pHeader, szTag, ptBlock->iSectorNum, &index) == nullptr) {
        shm::msg(shm::kInfo, "tag %s not found??\n", szTag);
        return -1;
    }
    return SharedMem_InitSector(ptBlock, pptSector, index, iAttachID);
}

int SharedMem_DeinitSector(TShmSector **pptSector) {
    if (pptSector == nullptr || *pptSector == nullptr) return -1;
    TShmSector *s = *pptSector;
    shm::claim_release(s);
    shm::live_close(s);
    if (s->pAdaptive != nullptr) munmap(s->pAdaptive, sizeof(uint32_t));
    free(s->pStreamInfo);
    free(s);
    *pptSector = nullptr;
    return 0;
}

int SharedMem_ClearAddonRefs(TShmBlock *ptBlock, int iAttachID) {
    if (ptBlock == nullptr || !shm::holds_refs(iAttachID)) return -1;
    void *h = SharedMem_FindSectorByTag(ptBlock->pHeader, SHM_ADDON_TAG_STREAMING, ptBlock->iSectorNum, nullptr);
    if (h == nullptr) return 0;
    if (shm::header_mode(h) != SHM_MODE_CACHE) return -1;  // never clear a frame queue's bytes
    clear_cache_refs(static_cast<TCacheHeader *>(h), iAttachID);
    return 0;
}

int SharedMem_UpdateTag(TShmBlock *ptBlock, int iIndex, const char *szSpec) {
    void *h = shm::sector_header(ptBlock, iIndex);
    if (h == nullptr) return -1;
    const char *dash = szSpec != nullptr ? strchr(szSpec, '-') : nullptr;
    if (dash == nullptr) {
        shm::notice_line("Update tag name failed");
        return -1;
    }
    // header_tag picks +64 for a cache header, whose +52 holds indices.
    char *tag = shm::header_tag(h);
    shm::copy_tag(tag, dash + 1);
    shm::notice("Sector[%d] = %s\n", iIndex, tag);
    return 0;
}

uint32_t SharedMem_GetPhysAddr(TShmSector *ptSector, void *pData) {
    if (ptSector == nullptr || static_cast<uint8_t *>(pData) < ptSector->pBase) return 0;
    const TStreamHeader *h = static_cast<const TStreamHeader *>(ptSector->pHeader);
    if (h->dwMemKind != SHM_KIND_MEMMGR && h->dwMemKind != SHM_KIND_CMEM) return 0;
    return static_cast<uint32_t>(static_cast<uint8_t *>(pData) - ptSector->pBase) + h->dwPhysBase;
}

int SharedMem_GetSectorType(TShmSector *ptSector, int *piMode, int *piKind) {
    if (ptSector == nullptr) return -1;
    const TStreamHeader *h = static_cast<const TStreamHeader *>(ptSector->pHeader);
    if (piMode != nullptr) *piMode = static_cast<int>(h->dwMode);
    if (piKind != nullptr) *piKind = static_cast<int>(h->dwMemKind);
    return 0;
}
