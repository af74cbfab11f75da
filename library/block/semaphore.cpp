// Sector semaphores (one System V set per block, one semaphore per sector,
// value 1 free, 0 held) and the per-process settings read from the
// environment at every attach: the debug level (SHM_DEBUG) and the bound of
// a lock wait (SHM_LOCK_TIMEOUT_MS).  Every semop uses SEM_UNDO: a process
// that dies holding a sector frees it.  A process that is stopped (a
// debugger, SIGSTOP) or hangs holding one is what the bound is for.
#include "semaphore.h"

#include <sched.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "futex.h"
#include "log.h"
#include "tick.h"
#include "trust.h"

namespace shm {
int32_t g_lock_bound_ms = kDefaultLockBoundMs;
}

namespace {

// The set is owner-only, like the segment: a world-writable set would let
// any local user hold a sector and stall every producer and reader.
constexpr int kSemMode = 0600;

union semun_arg {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

struct sembuf sector_op(int sem_num, short delta, short extra_flags) {
    struct sembuf op;
    op.sem_num = static_cast<unsigned short>(sem_num);
    op.sem_op = delta;
    op.sem_flg = static_cast<short>(SEM_UNDO | extra_flags);
    return op;
}

int sem_step(int sem_id, int sem_num, short delta, short extra_flags = 0) {
    struct sembuf op = sector_op(sem_num, delta, extra_flags);
    return semop(sem_id, &op, 1);
}

// A P that finds the sector held tries again for a while before it sleeps
// in the kernel, because a sleeping waiter makes a convoy: at a V the kernel
// does a sleeper's P for it and only then wakes it, so the sector stays held
// by a process that is not running yet, and once one waiter sleeps every
// section costs a wake-up.  So the waiter tries for a time long against a
// wake-up (kSpinBudgetNs), enough to drain a queue of sleepers behind a V,
// and short against anything worth sleeping for.  It yields between tries
// (on a shared CPU that runs the holder); after kQuickTries at once (one or
// two processes in the way free the sector within a section) it also spins
// with the pause hint, doubling up to kMaxPauses, because every try takes
// the kernel's lock of the semaphore that the holder's V needs.  Only "held"
// (EAGAIN) is tried again; any other failure goes on to the blocking P,
// which reports it.  The measurements behind the constants are in the
// benchmark's notes (bench/RESULTS.md).
constexpr int64_t kSpinBudgetNs = 1000000;
constexpr int kQuickTries = 4;
constexpr uint32_t kFirstPauses = 16;
constexpr uint32_t kMaxPauses = 256;

bool try_take(int sem_id, int sem_num) {
    if (sem_step(sem_id, sem_num, -1, IPC_NOWAIT) == 0) return true;
    if (errno != EAGAIN) return false;
    // The clock is read only once the sector was found held.
    const int64_t start = shm::monotonic_ns();
    uint32_t pauses = kFirstPauses;
    for (int tries = 1;; ++tries) {
        sched_yield();
        if (tries > kQuickTries) {
            for (uint32_t i = 0; i < pauses; ++i) shm::cpu_pause();
            if (pauses < kMaxPauses) pauses *= 2;
        }
        if (sem_step(sem_id, sem_num, -1, IPC_NOWAIT) == 0) return true;
        if (errno != EAGAIN) return false;
        const int64_t spent = shm::monotonic_ns() - start;
        if (spent < 0 || spent >= kSpinBudgetNs) return false;
    }
}

// The sleeping P.  A signal handler interrupts semop whatever SA_RESTART
// says (EINTR); that is no failure: the wait goes on, within the same
// deadline, so a storm of signals can neither fail a P nor stretch its
// bound.  With a bound, ETIMEDOUT stands for the sector still held at the
// deadline; any other errno is the system's.
int sleeping_take(int sem_id, int sem_num, int32_t bound_ms) {
    struct sembuf op = sector_op(sem_num, -1, 0);
    if (bound_ms <= 0) {
        for (;;) {
            if (semop(sem_id, &op, 1) == 0) return 0;
            if (errno != EINTR) return -1;
        }
    }
    const int64_t deadline = shm::monotonic_ns() + static_cast<int64_t>(bound_ms) * 1000000;
    for (;;) {
        const int64_t rest = deadline - shm::monotonic_ns();
        if (rest <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        struct timespec ts;
        ts.tv_sec = static_cast<time_t>(rest / 1000000000);
        ts.tv_nsec = static_cast<long>(rest % 1000000000);
        if (semtimedop(sem_id, &op, 1, &ts) == 0) return 0;
        if (errno == EAGAIN) errno = ETIMEDOUT;  // semtimedop's word for "time is up"
        if (errno != EINTR) return -1;
    }
}

// A set that this call did not make is used only when it is ours and has a
// semaphore for every sector; more are fine (a newer build may keep more
// per block).
bool existing_set_usable(int id, int key, int count) {
    struct semid_ds info;
    semun_arg arg;
    arg.buf = &info;
    if (semctl(id, 0, IPC_STAT, arg) < 0) {
        shm::sys_error("fail to get semaphore.");
        return false;
    }
    if (!shm::ipc_ours("Semaphore", key, info.sem_perm)) return false;
    if (count > 0 && info.sem_nsems < static_cast<unsigned long>(count)) {
        shm::err("Semaphore %d has %lu semaphores, %d needed\n", key, static_cast<unsigned long>(info.sem_nsems),
                 count);
        return false;
    }
    return true;
}

}  // namespace

int SharedMem_InitSemaphore(int iKey, int iCount) { return shm::make_semaphores(iKey, iCount, 0); }

int shm::make_semaphores(int iKey, int iCount, int extra) {
    const key_t key = static_cast<key_t>(iKey);
    // IPC_EXCL: a set is made by this call or looked up and judged, never
    // taken over silently (another user may have made it first).
    // A count of 0 only looks up: the system makes no set of 0 semaphores.
    // A set made here gets `extra` more semaphores after the iCount sector
    // semaphores, left at 0 (the liveness semaphores).
    int id = semget(key, iCount > 0 ? iCount + extra : 0,
                    iCount > 0 ? IPC_CREAT | IPC_EXCL | kSemMode : IPC_CREAT | kSemMode);
    const bool made = id >= 0 && iCount > 0;
    if (id < 0 && iCount > 0 && errno == EEXIST) id = semget(key, 0, 0);
    if (id < 0) {
        shm::sys_error("fail to get semaphore.");
        return -1;
    }
    if (!made && !existing_set_usable(id, iKey, iCount)) return -1;
    // A set whose semaphore 0 has seen an operation is in use: keep its values.
    int last_pid = semctl(id, 0, GETPID);
    if (last_pid != 0 || iCount <= 0) return id;
    for (int i = 0; i < iCount; ++i) {
        semun_arg arg;
        arg.val = 1;
        if (semctl(id, i, SETVAL, arg) < 0) {
            shm::sys_error("fail to init semaphore");
            if (made) semctl(id, 0, IPC_RMID);  // a set half set up is of no use to anybody
            return -1;
        }
        shm::debug_notice(">>>>>>>>Set semaphore id %d-%d value %d<<<<<<<<\n", id, i, semctl(id, i, GETVAL));
    }
    return id;
}

long shm::semaphore_count(int sem_id) {
    struct semid_ds info;
    semun_arg arg;
    arg.buf = &info;
    if (semctl(sem_id, 0, IPC_STAT, arg) < 0) return -1;
    return static_cast<long>(info.sem_nsems);
}

int SemaphoreP(int iSemID, int iSemNum) {
    if (try_take(iSemID, iSemNum)) return 0;
    const int32_t bound = shm::g_lock_bound_ms;
    if (sleeping_take(iSemID, iSemNum, bound) == 0) return 0;
    if (errno == ETIMEDOUT)
        shm::err("SemaphoreP failed: sector %d of set %d held for more than %d ms\n", iSemNum, iSemID,
                 static_cast<int>(bound));
    else
        shm::err_line("SemaphoreP failed");
    return -1;
}

int SemaphoreV(int iSemID, int iSemNum) {
    // A V never waits, but the system may still report a signal: try again.
    for (;;) {
        if (sem_step(iSemID, iSemNum, 1) == 0) return 0;
        if (errno != EINTR) break;
    }
    shm::err_line("SemaphoreV failed");
    return -1;
}

namespace {

// SHM_LOCK_TIMEOUT_MS: milliseconds; 0 or negative for no bound; unset, or
// no number, for the default.
void update_lock_bound() {
    const char *text = getenv("SHM_LOCK_TIMEOUT_MS");
    if (text == nullptr) {
        shm::g_lock_bound_ms = shm::kDefaultLockBoundMs;
        return;
    }
    char *end = nullptr;
    const long v = strtol(text, &end, 10);
    if (end == text)
        shm::g_lock_bound_ms = shm::kDefaultLockBoundMs;
    else  // out of range: strtol's LONG_MAX or LONG_MIN, clamped like any other
        shm::g_lock_bound_ms = v <= 0 ? 0 : v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
    if (shm::g_lock_bound_ms > 0)
        shm::notice("Update lock bound to %d ms\n", static_cast<int>(shm::g_lock_bound_ms));
    else
        shm::notice_line("Update lock bound to none");
}

}  // namespace

void SharedMem_UpdateDebugLevel(void) {
    update_lock_bound();
    const char *text = getenv("SHM_DEBUG");
    if (text == nullptr) return;
    // Hex as the bits are documented ("0x17"), or decimal ("23").
    gShm_DebugLevel = static_cast<int32_t>(strtoul(text, nullptr, 0));
    shm::notice("Update debug level to %d\n", gShm_DebugLevel);
}
