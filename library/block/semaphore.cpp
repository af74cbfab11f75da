// Sector semaphores (one System V set per block, one semaphore per sector,
// value 1 free, 0 held) and the debug level read from SHM_DEBUG.
// Every semop uses SEM_UNDO: a process that dies holding a sector frees it.
#include <sched.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "log.h"
#include "shmem.h"

namespace {

// The set is owner-only, like the segment: a world-writable set would let
// any local user hold a sector and stall every producer and reader.
constexpr int kSemMode = 0600;

union semun_arg {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

int sem_step(int sem_id, int sem_num, short delta, short extra_flags = 0) {
    struct sembuf op;
    op.sem_num = static_cast<unsigned short>(sem_num);
    op.sem_op = delta;
    op.sem_flg = static_cast<short>(SEM_UNDO | extra_flags);
    return semop(sem_id, &op, 1);
}

// A P that finds the sector held tries again for a while before it sleeps
// in the kernel, because a sleeping waiter is what makes a convoy.  At a V
// the kernel does a sleeper's P for it and only then wakes it: the sector
// stays held, by a process that is not running yet, until that one has been
// scheduled, and every other P meanwhile finds it held.  Sections last about
// a microsecond and a wake-up tens of them, so once one waiter sleeps the
// others run out of tries, sleep too, and from then on every section costs
// a wake-up.  A count of tries with sched_yield between them worked only
// while processes share CPUs, where the yield runs the holder: with a CPU
// each, the yield returns at once, sixteen tries were over in about ten
// microseconds, and nine processes on eight CPUs paid 20 to 30 us and 8 to
// 12 context switches per P+V pair against 1.3 us on two CPUs.  So the
// waiter tries for a time long against a wake-up, kSpinBudgetNs: long
// enough that the waiters drain a queue of sleepers behind a V instead of
// joining it, and short against anything a holder does that is worth
// sleeping for.  Between tries it yields, which on a shared CPU runs the
// holder (or anybody else with work) and on a CPU of its own costs a system
// call.  A pause-instruction spin between tries, doubling, was measured
// too: it did not help at eight CPUs and cost a fifth of the frame queue's
// rate at one reader, where the sector is free again within a section and a
// late try leaves it idle.  Only "held" (EAGAIN) is tried again; any other
// failure goes on to the blocking P, which reports it as before.
constexpr uint64_t kSpinBudgetNs = 1000000;

uint64_t monotonic_ns() {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

bool try_take(int sem_id, int sem_num) {
    if (sem_step(sem_id, sem_num, -1, IPC_NOWAIT) == 0) return true;
    if (errno != EAGAIN) return false;
    // The clock is read only once the sector was found held.  Without a
    // clock nothing bounds the tries: sleep at once.
    const uint64_t start = monotonic_ns();
    if (start == 0) return false;
    for (;;) {
        sched_yield();
        if (sem_step(sem_id, sem_num, -1, IPC_NOWAIT) == 0) return true;
        if (errno != EAGAIN) return false;
        const uint64_t now = monotonic_ns();
        if (now < start || now - start >= kSpinBudgetNs) return false;
    }
}

}  // namespace

int SharedMem_InitSemaphore(int iKey, int iCount) {
    int id = semget(static_cast<key_t>(iKey), iCount, IPC_CREAT | kSemMode);
    if (id < 0) {
        shm::sys_error("fail to get semaphore.");
        return -1;
    }
    // A set whose semaphore 0 has seen an operation is in use: keep its values.
    int last_pid = semctl(id, 0, GETPID);
    if (last_pid != 0 || iCount <= 0) return id;
    for (int i = 0; i < iCount; ++i) {
        semun_arg arg;
        arg.val = 1;
        if (semctl(id, i, SETVAL, arg) < 0) {
            shm::sys_error("fail to init semaphore");
            return -1;
        }
        shm::notice(">>>>>>>>Set semaphore id %d-%d value %d<<<<<<<<\n", id, i, semctl(id, i, GETVAL));
    }
    return id;
}

int SemaphoreP(int iSemID, int iSemNum) {
    if (try_take(iSemID, iSemNum)) return 0;
    if (sem_step(iSemID, iSemNum, -1) == 0) return 0;
    shm::err_line("SemaphoreP failed");
    return -1;
}

int SemaphoreV(int iSemID, int iSemNum) {
    if (sem_step(iSemID, iSemNum, 1) == 0) return 0;
    shm::err_line("SemaphoreV failed");
    return -1;
}

void SharedMem_UpdateDebugLevel(void) {
    const char *text = getenv("SHM_DEBUG");
    if (text == nullptr) return;
    gShm_DebugLevel = static_cast<int32_t>(strtol(text, nullptr, 10));
    shm::notice("Update debug level to %d\n", gShm_DebugLevel);
}
