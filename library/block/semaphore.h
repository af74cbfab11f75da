// Scoped hold of one sector semaphore.  It knows whether P succeeded, so a
// failed P changes nothing the semaphore guards and never gives back a V
// that was not taken.  Never hold two sector guards at once.
#pragma once

#include <cstdint>

#include "shmem.h"

namespace shm {

// SharedMem_InitSemaphore, with `extra` semaphores at 0 after the iCount
// sector semaphores of a set it makes (creation's liveness semaphores).  A
// set that exists already is judged by its iCount sector semaphores alone.
int make_semaphores(int iKey, int iCount, int extra);

// Semaphores in a set; -1 when the set cannot be asked.
long semaphore_count(int sem_id);

// How long a P waits for a held sector before it fails, in milliseconds; 0
// for no bound.  Per process, set from SHM_LOCK_TIMEOUT_MS by
// SharedMem_UpdateDebugLevel (every attach).  The default lies far above any
// healthy section (microseconds): only a holder that is stopped or hung
// reaches it.
constexpr int32_t kDefaultLockBoundMs = 10000;
extern int32_t g_lock_bound_ms;

class SectorLock {
public:
    SectorLock(int sem_id, int sem_num) : sem_id_(sem_id), sem_num_(sem_num) {
        held_ = SemaphoreP(sem_id_, sem_num_) == 0;
    }
    // Takes the semaphore only when `take` is true (a lock-free reader's
    // take passes false and finds held() false).
    SectorLock(int sem_id, int sem_num, bool take) : sem_id_(sem_id), sem_num_(sem_num) {
        held_ = take && SemaphoreP(sem_id_, sem_num_) == 0;
    }
    ~SectorLock() { release(); }
    SectorLock(const SectorLock &) = delete;
    SectorLock &operator=(const SectorLock &) = delete;

    bool held() const { return held_; }
    void release() {
        if (held_) SemaphoreV(sem_id_, sem_num_);
        held_ = false;
    }

private:
    int sem_id_;
    int sem_num_;
    bool held_;
};

}  // namespace shm
