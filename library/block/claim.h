// The one writer of a frame queue.  A set made by this build has, after the
// sector semaphores and the 16 liveness semaphores, one claim semaphore per
// sector (N + 16 + i), left at 0.  A writer claims its sector by raising it
// from 0 to 1 with SEM_UNDO, in one step, so the kernel lets the claim go
// when the writer dies; a writer of another process finds it above 0 and is
// refused.  Further handles of the claiming process count it up by one each.  A set
// without claim semaphores (a block made by an older build) has base -1: no
// claim, every writer is accepted as before, and readers keep the locked take.
#pragma once

#include <cstdint>

#include "shmem.h"

namespace shm {

// The base of the claim semaphores of a set for `sectors` sectors, or -1
// when the set has fewer than 2 * sectors + 16 semaphores.
int claim_base(int sem_id, int sectors);

// Claims s's sector for this process's writes.  0 when claimed (now or
// before, by this handle) or when the block has no claim semaphores; -1 when
// another process holds the claim, with *holder its process ID (0 unknown).
int claim_take(TShmSector *s, int *holder);
// Lets the claim go, in the process that took it.
void claim_release(TShmSector *s);
// True when a process holds the claim of s's sector (one semctl).
bool claim_held(const TShmSector *s);
// The process that holds it, 0 nobody, -1 unknown (two semctl).
int claim_holder(const TShmSector *s);

// True when a reader of s may take frames without the sector's semaphore:
// the header carries SHM_CAP_MARKS_FIRST and a writer holds the claim (which
// only a writer that marks first takes).  The claim is asked of the kernel at
// most once every kClaimRecheckMs per handle; in between the bit decides.
constexpr uint32_t kClaimRecheckMs = 100;
bool lock_free_reads(TShmSector *s);

}  // namespace shm
