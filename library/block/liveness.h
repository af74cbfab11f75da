// Which attach IDs are alive: 16 semaphores after a block's sector
// semaphores, semaphore base + i counting the open handles of attach ID i
// (raised with SEM_UNDO, so the kernel lowers it when a process dies).  A set
// without them (made by a build without liveness, or by a peer) has base -1:
// every ID then counts as alive and nothing is ever cleared.  Dead holds are
// cleared by whoever finds them in its way, under that sector's semaphore.
#pragma once

#include <cstdint>

#include "shmem.h"

namespace shm {

constexpr int kLiveSemaphores = SHM_REF_SLOTS;

// The base of a set of sem_id for a block of `sectors` sectors, or -1 when
// the set has fewer than sectors + 16 semaphores.
int live_base(int sem_id, int sectors);

// Counts the handle s (attach ID 0..15) as open.  True when nobody with its
// ID was alive before: the caller then clears the ID's stale bytes.
bool live_open(TShmSector *s);
// Undoes live_open, in the process that made it.
void live_close(TShmSector *s);

// Open handles of attach ID id, or -1 when unknown (no liveness semaphores).
int live_count(int sem_id, int base, int id);

// Lowers attach ID id's byte to 0 in count entries; the holds cleared (the
// sum of the bytes).  The caller holds the semaphore of their sector.
uint32_t clear_id_bytes(TShmEntry *entries, int count, int id);

// The grade-5 line that says holds of a dead attach ID were cleared; none
// when cleared is 0.
void report_cleared(const char *tag, int id, uint32_t cleared);

// For every attach ID that holds `held` and has nobody alive: clears its
// bytes in the count entries of the sector (the caller holds that sector's
// semaphore) and says so in one grade-5 line naming `tag`.  True when
// something was cleared.
bool clear_dead_holds(const TShmSector *s, const TShmEntry *held, TShmEntry *entries, int count, const char *tag);

// The same for every held buffer of a cache header, when a writer's choice
// found nothing free.  The caller holds the cache sector's semaphore.
bool clear_dead_cache_holds(const TShmSector *s, TCacheHeader *h);

}  // namespace shm
