// Sector semaphores (one System V set per block, one semaphore per sector,
// value 1 free, 0 held) and the debug level read from SHM_DEBUG.
// Every semop uses SEM_UNDO: a process that dies holding a sector frees it.
#include <sched.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>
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

// A P that finds the sector held first tries again a few times, giving the
// CPU away in between, before it sleeps in the kernel.  Sections are a few
// hundred nanoseconds long, and a sleeping waiter is what makes a convoy: the
// kernel hands the semaphore to it at every V, so with several readers each
// later P of every process sleeps and wakes again (measured by shmem-bench:
// about ten times the cost of a P+V pair with nine processes on two cores).
// Only "held" (EAGAIN) is tried again; any other failure goes on to the
// blocking P, which reports it as before.
constexpr int kTriesBeforeSleeping = 16;

bool try_take(int sem_id, int sem_num) {
    for (int i = 0; i < kTriesBeforeSleeping; ++i) {
        if (sem_step(sem_id, sem_num, -1, IPC_NOWAIT) == 0) return true;
        if (errno != EAGAIN) return false;
        sched_yield();
    }
    return false;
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
