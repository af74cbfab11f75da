// Sector semaphores (one System V set per block, one semaphore per sector,
// value 1 free, 0 held) and the debug level read from SHM_DEBUG.
// Every semop uses SEM_UNDO: a process that dies holding a sector frees it.
#include <sys/ipc.h>
#include <sys/sem.h>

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

int sem_step(int sem_id, int sem_num, short delta) {
    struct sembuf op;
    op.sem_num = static_cast<unsigned short>(sem_num);
    op.sem_op = delta;
    op.sem_flg = SEM_UNDO;
    return semop(sem_id, &op, 1);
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
