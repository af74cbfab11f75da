// Block creation and removal: the segment (IPC_EXCL, 0600), every sector
// header, the semaphore set, and the kernel's segment size limit.  Creation
// is all or nothing: a failure after the segment was made removes it again.
// No semaphore is taken: creation runs before any user of the block exists.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "create.h"
#include "layout.h"
#include "liveness.h"
#include "log.h"
#include "semaphore.h"
#include "ring.h"
#include "spec.h"

namespace shm {
const char *g_shmmax_path = "/proc/sys/kernel/shmmax";
}

namespace {

constexpr int kShmMode = 0600;

void write_cache_header(TCacheHeader *h, const TShmMemConfig *cfg, uint32_t total, uint32_t start,
                        uint32_t end, const shm::SectorSpec &spec) {
    h->dwMode = SHM_MODE_CACHE;
    h->dwMemKind = cfg->dwMemKind;
    h->dwTotalSize = total;
    h->dwPhysBase = 0;
    h->dwEndOffset = end;
    h->dwStartOffset = start;
    h->dwCacheUnit = spec.cache_unit;
    h->dwCacheParam = cfg->dwCacheParam;
    // A first sector no larger than the header area ends below its start;
    // its area is empty, not a wrapped 4 GiB that the cache writer would carve.
    h->dwLeftSize = end > start ? end - start : 0;
    h->iOldestIndex = -1;
    h->iLatestIndex = -1;
    h->iWriteIndex = 0;
    h->iPrimaryLast = -1;
    h->iSecondaryFirst = -1;
    h->iSecondaryLast = SHM_CACHE_ENTRY_COUNT - 1;
    h->byHasNext = 1;
    shm::copy_tag(h->szTag, spec.tag);
}

void write_stream_header(TStreamHeader *h, const TShmMemConfig *cfg, uint32_t total, uint32_t start,
                         uint32_t end, const shm::SectorSpec &spec) {
    h->dwMode = SHM_MODE_STREAM;
    h->dwMemKind = cfg->dwMemKind;
    h->dwTotalSize = total;
    h->dwPhysBase = 0;
    shm::ring_set_area(h, start, end);
    shm::ring_make_empty(h);
    h->iMaxIndex = SHM_STREAM_ENTRY_COUNT - 1;
    h->byTimeshift = spec.timeshift;
    h->byHasNext = 1;
    shm::copy_tag(h->szAasPath, spec.path);
    shm::copy_tag(h->szTag, spec.tag);
}

// Takes back a segment that this creation made and cannot complete, so that
// the key is free again and no reader attaches a block without its set.
void discard_segment(int key, int shm_id, void *seg) {
    if (seg != nullptr) shmdt(seg);
    if (shmctl(shm_id, IPC_RMID, nullptr) == 0)
        shm::notice("Shared Memory %d Segment ID: %d removed: the block was not completed\n", key, shm_id);
    else
        shm::sys_error("Shared Memory remove");
}

}  // namespace

int SharedMem_CheckShmMax(uint32_t dwSize) {
    FILE *f = fopen(shm::g_shmmax_path, "r");
    if (f == nullptr) {
        shm::err_line("can't open /proc/sys/kernel/shmmax");
        return -1;
    }
    // A 64-bit kernel holds limits far above 32 bits: read the whole number
    // so that a limit at or above the wanted size is never written (creation
    // must never lower the kernel's limit).
    unsigned long long limit = 0;
    if (fscanf(f, "%llu", &limit) != 1) limit = 0;
    fclose(f);
    if (limit >= dwSize) return 0;
    shm::warn("dwShmSize %u > dwShmMax %u\n", dwSize, static_cast<unsigned>(limit));
    // The new limit is data for the kernel, written as its decimal text.
    f = fopen(shm::g_shmmax_path, "w");
    if (f != nullptr) {
        char text[16];
        const int n = snprintf(text, sizeof text, "%u", dwSize);
        if (n > 0) fwrite(text, 1, static_cast<size_t>(n), f);
        fclose(f);
    }
    return 0;
}

namespace {

// The checks before anything is made: kind, size, sector count, specs, key.
// False after the notice that says why.
bool creation_wanted(int key, uint32_t total, int n, const TShmMemConfig *config, char **specs) {
    if (config->dwMemKind != SHM_KIND_SYSV) {
        shm::notice_line("Invalid memory type!!");
        return false;
    }
    if (total < static_cast<uint64_t>(n) * SHM_SECTOR_HEADER_SIZE) {
        shm::notice_line("Allocate memory small than header size?");
        return false;
    }
    // No semaphore set of 0 semaphores can be made, so such a block would
    // fail after its segment exists and leave the segment behind.
    if (n == 0) {
        shm::notice_line("No sector to create!");
        return false;
    }
    if (specs == nullptr && n > 1) {
        shm::notice("No sector spec for a block of %d sectors!\n", n);
        return false;
    }
    // Key 0 is IPC_PRIVATE: it would make a segment that nobody can attach
    // or remove by key.
    if (key == IPC_PRIVATE) {
        shm::notice_line("Invalid shared memory key 0!");
        return false;
    }
    return true;
}

// Writes the n sector headers of a new segment of total bytes at base from
// the specs.  False after the notice when a cache's buffers do not fit its
// area.
bool write_headers(uint8_t *base, uint32_t total, int n, const TShmMemConfig *config, char **specs) {
    const uint32_t h_area = static_cast<uint32_t>(n) * SHM_SECTOR_HEADER_SIZE;
    std::memset(base, 0, h_area);
    uint32_t sum = 0;
    uint32_t prev_end = h_area;
    for (int i = 0; i < n; ++i) {
        shm::SectorSpec spec;
        shm::parse_sector_spec(specs != nullptr ? specs[i] : nullptr, config->dwCacheUnit, &spec);
        uint32_t size = n == 1 ? total : spec.size;
        if (size > total - sum) size = total - sum;
        uint32_t start;
        uint32_t end;
        if (i == 0) {
            start = h_area;
            end = size;  // the first sector's size counts the header slots
        } else {
            // A first sector smaller than the header area ends below it; a
            // later area must still never cover the header slots.
            start = prev_end > h_area ? prev_end : h_area;
            end = size > total - start ? total : start + size;
        }
        uint8_t *slot = base + static_cast<size_t>(i) * SHM_SECTOR_HEADER_SIZE;
        if (spec.mode == SHM_MODE_CACHE) {
            TCacheHeader *h = reinterpret_cast<TCacheHeader *>(slot);
            write_cache_header(h, config, total, start, end, spec);
            if (h->dwCacheUnit > h->dwLeftSize || h->dwLeftSize < h->dwCacheParam) {
                shm::notice("Cache Buffer size %u or %u is larger than left size %u!!\n", h->dwCacheUnit,
                            h->dwCacheParam, h->dwLeftSize);
                return false;
            }
            shm::notice("Cache[%d] = %u, %s\n", i, size, h->szTag);
        } else {
            TStreamHeader *h = reinterpret_cast<TStreamHeader *>(slot);
            write_stream_header(h, config, total, start, end, spec);
            shm::notice("Sector[%d]%s = %u, %s %s\n", i, spec.timeshift ? " timeshift" : "", size, h->szTag,
                        h->szAasPath);
        }
        prev_end = end;
        sum += size;
    }
    return true;
}

}  // namespace

int SharedMem_Create(int iKey, const char *szTotalSize, int iSectorNum, const TShmMemConfig *ptConfig,
                     char **ppszSpec) {
    if (szTotalSize == nullptr || ptConfig == nullptr || iSectorNum < 0) return -1;
    const uint32_t total = shm::size_with_unit(szTotalSize);
    shm::notice("Header Size %lu/per Sector, %lu/per Cache\n", static_cast<unsigned long>(SHM_SECTOR_HEADER_SIZE),
                static_cast<unsigned long>(SHM_CACHE_HEADER_SIZE));
    if (!creation_wanted(iKey, total, iSectorNum, ptConfig, ppszSpec)) return -1;
    SharedMem_CheckShmMax(total);

    int shm_id = shmget(static_cast<key_t>(iKey), total, IPC_CREAT | IPC_EXCL | kShmMode);
    if (shm_id < 0) {
        shm::notice("shmget fail: %s\n", strerror(errno));
        return -1;
    }
    void *seg = shmat(shm_id, nullptr, 0);
    if (seg == reinterpret_cast<void *>(-1)) {
        shm::sys_error("shmat");
        discard_segment(iKey, shm_id, nullptr);
        return -1;
    }
    uint8_t *base = static_cast<uint8_t *>(seg);
    shm::notice("Shared Memory %d Segment ID: %d Size: %u SectNum: %d\n", iKey, shm_id, total, iSectorNum);
    if (!write_headers(base, total, iSectorNum, ptConfig, ppszSpec)) {
        discard_segment(iKey, shm_id, seg);
        return -1;
    }
    // A set left behind by an earlier run of ours is used again; a foreign
    // one, or one with too few semaphores, fails the creation (the set is
    // not ours to remove, and a set that this call made and could not set up
    // is removed again).  A set made here gets 16 liveness semaphores after
    // the sector semaphores and then one writer's claim per sector, all at 0
    // (see liveness.h, claim.h).
    if (shm::make_semaphores(iKey, iSectorNum, shm::kLiveSemaphores + iSectorNum) < 0) {
        discard_segment(iKey, shm_id, seg);
        return -1;
    }
    // The chain ends only once the semaphore set exists.
    if (iSectorNum > 0) {
        uint8_t *last = base + static_cast<size_t>(iSectorNum - 1) * SHM_SECTOR_HEADER_SIZE;
        if (shm::header_mode(last) == SHM_MODE_CACHE)
            reinterpret_cast<TCacheHeader *>(last)->byHasNext = 0;
        else
            reinterpret_cast<TStreamHeader *>(last)->byHasNext = 0;
    }
    shmdt(seg);
    return 0;
}

namespace {

// Wakes every process that sleeps in a wait on the block, once the block is
// removed, so that the waits return SHM_WAIT_REMOVED at once.  The segment
// stays mapped here until the wake-ups are done.
void wake_waiters(void *seg, uint32_t seg_size) {
    uint8_t *base = static_cast<uint8_t *>(seg);
    for (size_t off = 0; off + SHM_SECTOR_HEADER_SIZE <= seg_size; off += SHM_SECTOR_HEADER_SIZE) {
        if (shm::header_mode(base + off) == SHM_MODE_STREAM) shm::ring_wake_all(reinterpret_cast<TStreamHeader *>(base + off));
        if (shm::header_has_next(base + off) != 1) break;
    }
}

}  // namespace

int SharedMem_Remove(int iKey) {
    int shm_id = shmget(static_cast<key_t>(iKey), 0, 0);
    const int shm_errno = errno;
    int sem_id = semget(static_cast<key_t>(iKey), 0, 0);
    int sem_errno = errno;
    int result = 0;
    void *seg = reinterpret_cast<void *>(-1);
    struct shmid_ds info;
    if (shm_id >= 0 && shmctl(shm_id, IPC_STAT, &info) == 0) seg = shmat(shm_id, nullptr, 0);
    // A segment that is there but not ours to see or remove stays: say so.
    if (shm_id >= 0 ? shmctl(shm_id, IPC_RMID, nullptr) != 0 : (errno = shm_errno) != ENOENT) {
        shm::sys_error("Shared Memory remove");
        result = -1;
    } else if (shm_id >= 0) {
        shm::notice("Shared Memory %d Segment ID: %d removed\n", iKey, shm_id);
    }
    if (sem_id < 0) {
        errno = sem_errno;
        shm::sys_error("Oops~");
        if (sem_errno != ENOENT) result = -1;
    } else if (semctl(sem_id, 0, IPC_RMID) < 0) {
        shm::sys_error("Oops~");
        result = -1;
    } else {
        shm::notice("Semaphore %d ID %d removed\n", iKey, sem_id);
    }
    if (seg != reinterpret_cast<void *>(-1)) {
        wake_waiters(seg, info.shm_segsz > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(info.shm_segsz));
        shmdt(seg);
    }
    return result;
}
