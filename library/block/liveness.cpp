// Liveness semaphores (see liveness.h).  semop on semaphores base .. base +
// 15 only; the sector semaphores are taken by the callers where named.
#include "liveness.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>

#include "layout.h"
#include "log.h"
#include "refcount.h"

namespace shm {

namespace {

bool counts(const TShmSector *s) { return s->iLiveSemBase >= 0 && holds_refs(s->iAttachID); }

unsigned short live_sem(const TShmSector *s) { return static_cast<unsigned short>(s->iLiveSemBase + s->iAttachID); }

}  // namespace

int live_base(int sem_id, int sectors) {
    struct semid_ds ds;
    union {
        int val;
        struct semid_ds *buf;
    } arg;
    arg.buf = &ds;
    if (sectors <= 0 || semctl(sem_id, 0, IPC_STAT, arg) < 0) return -1;
    return ds.sem_nsems >= static_cast<unsigned long>(sectors + kLiveSemaphores) ? sectors : -1;
}

bool live_open(TShmSector *s) {
    if (!counts(s)) return false;
    // Raise only if it is 0, in one step, so exactly the first opener of an
    // ID after its last process died learns it.
    struct sembuf first[2] = {{live_sem(s), 0, IPC_NOWAIT}, {live_sem(s), 1, SEM_UNDO}};
    bool was_zero = true;
    int r;
    while ((r = semop(s->iSemID, first, 2)) != 0 && errno == EINTR) {
    }
    if (r != 0) {
        was_zero = false;
        struct sembuf raise = {live_sem(s), 1, SEM_UNDO};
        while ((r = semop(s->iSemID, &raise, 1)) != 0 && errno == EINTR) {
        }
    }
    if (r != 0) return false;  // not counted: treated as a handle of a peer build
    s->iLivePid = static_cast<int>(getpid());
    return was_zero;
}

void live_close(TShmSector *s) {
    // A forked child that inherited the handle has not raised anything.
    if (!counts(s) || s->iLivePid != static_cast<int>(getpid())) return;
    struct sembuf lower = {live_sem(s), -1, static_cast<short>(SEM_UNDO | IPC_NOWAIT)};
    while (semop(s->iSemID, &lower, 1) != 0 && errno == EINTR) {
    }
    s->iLivePid = 0;
}

int live_count(int sem_id, int base, int id) {
    if (base < 0 || !holds_refs(id)) return -1;
    const int v = semctl(sem_id, base + id, GETVAL);
    return v < 0 ? -1 : v;
}

uint32_t clear_id_bytes(TShmEntry *entries, int count, int id) {
    uint32_t cleared = 0;
    for (int k = 0; k < count; ++k) {
        cleared += clear_ref(&entries[k], id);
    }
    return cleared;
}

void report_cleared(const char *tag, int id, uint32_t cleared) {
    // %.35s: a damaged tag field may lack its zero byte.
    if (cleared != 0) msg(kNotice5, "%.35s: attach ID %d is gone, %u holds cleared\n", tag, id, cleared);
}

bool clear_dead_holds(const TShmSector *s, const TShmEntry *held, TShmEntry *entries, int count, const char *tag) {
    if (s == nullptr || s->iLiveSemBase < 0) return false;
    bool any = false;
    for (int id = 0; id < SHM_REF_SLOTS; ++id) {
        if (ref_count(held, id) == 0 || live_count(s->iSemID, s->iLiveSemBase, id) != 0) continue;
        report_cleared(tag, id, clear_id_bytes(entries, count, id));
        any = true;
    }
    return any;
}

bool clear_dead_cache_holds(const TShmSector *s, TCacheHeader *h) {
    if (s == nullptr || s->iLiveSemBase < 0 || h == nullptr || h->dwMode != SHM_MODE_CACHE) return false;
    bool any = false;
    for (int k = 0; k < SHM_CACHE_ENTRY_COUNT; ++k)
        if (entry_held(&h->atEntry[k]) && clear_dead_holds(s, &h->atEntry[k], h->atEntry, SHM_CACHE_ENTRY_COUNT, h->szTag))
            any = true;
    return any;
}

}  // namespace shm

int SharedMem_GetLiveAttachIDs(TShmBlock *ptBlock, uint32_t *pdwMask, int *piCounts) {
    // No sector semaphore: 16 reads of the liveness semaphores.
    if (pdwMask != nullptr) *pdwMask = 0;
    if (piCounts != nullptr)
        for (int id = 0; id < SHM_REF_SLOTS; ++id) piCounts[id] = 0;
    if (ptBlock == nullptr || ptBlock->iLiveSemBase < 0) return -1;
    uint32_t mask = 0;
    for (int id = 0; id < SHM_REF_SLOTS; ++id) {
        const int n = shm::live_count(ptBlock->iSemID, ptBlock->iLiveSemBase, id);
        if (n < 0) return -1;  // the set is gone
        if (n > 0) mask |= 1u << id;
        if (piCounts != nullptr) piCounts[id] = n;
    }
    if (pdwMask != nullptr) *pdwMask = mask;
    return 0;
}
