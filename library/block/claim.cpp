// The writer's claim and the choice between the lock-free and the locked
// take (see claim.h).  semop and semctl on the claim semaphores only; the
// sector semaphores are taken by the callers where they say so.
#include "claim.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>

#include "layout.h"
#include "liveness.h"
#include "ring.h"
#include "semaphore.h"
#include "tick.h"

namespace shm {

namespace {

// The claims follow N >= 1 sector semaphores and the 16 liveness ones, so a
// base below 17 (-1, or a zero-filled handle made by hand) names none.
bool claimable(const TShmSector *s) {
    return s->iClaimSemBase > kLiveSemaphores && s->iSectorIndex >= 0 && s->pHeader != nullptr &&
           header_mode(s->pHeader) == SHM_MODE_STREAM;
}
unsigned short claim_sem(const TShmSector *s) {
    return static_cast<unsigned short>(s->iClaimSemBase + s->iSectorIndex);
}

}  // namespace

int claim_base(int sem_id, int sectors) {
    const long n = semaphore_count(sem_id);
    if (sectors <= 0 || n < 2L * sectors + kLiveSemaphores) return -1;
    return sectors + kLiveSemaphores;
}

int claim_take(TShmSector *s, int *holder) {
    *holder = 0;
    // Claimed before through this handle: no system call on the
    // reservation's path.  (A child forked with the handle writes under its
    // parent's claim; it should open a handle of its own.)
    if (s->iClaimPid != 0 || !claimable(s)) return 0;
    const int self = static_cast<int>(getpid());
    // 0 -> 1 in one step: exactly one writer process gets it.
    struct sembuf claim[2] = {{claim_sem(s), 0, IPC_NOWAIT}, {claim_sem(s), 1, SEM_UNDO}};
    int r;
    while ((r = semop(s->iSemID, claim, 2)) != 0 && errno == EINTR) {
    }
    if (r != 0) {
        if (errno != EAGAIN) return 0;  // a set gone or changed: the reservation reports it
        const int pid = semctl(s->iSemID, claim_sem(s), GETPID);
        // Another handle of this process holds it (a sink started again
        // before the old one's handle was closed): one more count, so that
        // the claim lasts until the last of them lets it go.
        struct sembuf more = {claim_sem(s), 1, SEM_UNDO};
        if (pid != self || semop(s->iSemID, &more, 1) != 0) {
            *holder = pid > 0 ? pid : 0;
            return -1;
        }
    }
    s->iClaimPid = self;
    caps_set(static_cast<TStreamHeader *>(s->pHeader), SHM_CAP_MARKS_FIRST);
    return 0;
}

void claim_release(TShmSector *s) {
    // A forked child that inherited the handle holds nothing: the claim and
    // its undo belong to the parent.
    if (!claimable(s) || s->iClaimPid != static_cast<int>(getpid())) return;
    // The bit first: a reader that still sees it asks the kernel, which
    // still says "claimed" until the semop below, and takes the lock after.
    caps_clear(static_cast<TStreamHeader *>(s->pHeader), SHM_CAP_MARKS_FIRST);
    struct sembuf lower = {claim_sem(s), -1, static_cast<short>(SEM_UNDO | IPC_NOWAIT)};
    while (semop(s->iSemID, &lower, 1) != 0 && errno == EINTR) {
    }
    s->iClaimPid = 0;
}

int claim_holder(const TShmSector *s) {
    if (!claimable(s)) return -1;
    const int v = semctl(s->iSemID, claim_sem(s), GETVAL);
    if (v < 0) return -1;
    if (v == 0) return 0;
    const int pid = semctl(s->iSemID, claim_sem(s), GETPID);
    return pid > 0 ? pid : -1;
}

bool claim_held(const TShmSector *s) {
    return claimable(s) && semctl(s->iSemID, claim_sem(s), GETVAL) > 0;
}

bool lock_free_reads(TShmSector *s) {
    if (!claimable(s)) return false;
    const TStreamHeader *h = static_cast<const TStreamHeader *>(s->pHeader);
    if ((caps_load(h) & SHM_CAP_MARKS_FIRST) == 0) return false;
    // A writer that died keeps its bit set: only its claim tells, and the
    // kernel is asked at most once every kClaimRecheckMs.  (A writer of an
    // older build, which checks the bytes before it marks, may only start
    // once the claim is gone.)
    const uint32_t now = static_cast<uint32_t>(monotonic_ns() / 1000000);
    if (s->dwClaimSeenMs == 0 || now - s->dwClaimSeenMs >= kClaimRecheckMs) {
        s->iClaimSeen = claim_held(s) ? 1 : 0;
        s->dwClaimSeenMs = now != 0 ? now : 1;
    }
    return s->iClaimSeen != 0;
}

}  // namespace shm
