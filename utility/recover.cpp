// A block that a killed "allocate" left half-made at its key: found and
// removed before the block is made again, so that one killed run never
// leaves every later allocate refusing the key.  Creation makes the segment,
// writes the headers, makes the semaphore set and only then ends the header
// chain (byHasNext 0 in the last header), so a segment without a set, or a
// chain that never ends, is a creation that did not finish.  Only a block of
// the caller's own user, which nobody has attached and whose maker is gone,
// is taken for one: a creation still running holds its segment attached.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "config.h"
#include "shmem.h"

namespace {

bool ours(const struct ipc_perm &p) {
    const uid_t me = geteuid();
    return p.uid == me || p.cuid == me;
}

bool alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// True when the header chain ends inside the segment (the completion mark).
// A header of unknown mode is one not written yet: the header area is
// zeroed before the headers are.  A damaged next byte is no sign of an
// unfinished creation: such a block is left to whoever owns it.
bool chain_ends(int shm_id, size_t size) {
    void *seg = shmat(shm_id, nullptr, SHM_RDONLY);
    if (seg == reinterpret_cast<void *>(-1)) return true;  // cannot look: leave it
    const uint8_t *base = static_cast<const uint8_t *>(seg);
    bool ends = false;
    for (size_t off = 0; off + SHM_SECTOR_HEADER_SIZE <= size; off += SHM_SECTOR_HEADER_SIZE) {
        const uint32_t mode = reinterpret_cast<const TStreamHeader *>(base + off)->dwMode;
        uint8_t next;
        if (mode == SHM_MODE_STREAM)
            next = reinterpret_cast<const TStreamHeader *>(base + off)->byHasNext;
        else if (mode == SHM_MODE_CACHE)
            next = reinterpret_cast<const TCacheHeader *>(base + off)->byHasNext;
        else
            break;
        if (next != 1) {
            ends = true;
            break;
        }
    }
    shmdt(seg);
    return ends;
}

}  // namespace

bool RemoveHalfMade(int key) {
    if (key == IPC_PRIVATE) return false;
    const int shm_id = shmget(static_cast<key_t>(key), 0, 0);
    struct shmid_ds seg;
    if (shm_id < 0 || shmctl(shm_id, IPC_STAT, &seg) != 0) return false;
    if (!ours(seg.shm_perm) || seg.shm_nattch != 0 || alive(seg.shm_cpid)) return false;
    const int sem_id = semget(static_cast<key_t>(key), 0, 0);
    if (sem_id >= 0) {
        struct semid_ds set;
        if (!SemaphoreSetStat(sem_id, &set) || !ours(set.sem_perm)) return false;
        if (chain_ends(shm_id, seg.shm_segsz)) return false;  // complete: in use
    }
    if (shmctl(shm_id, IPC_RMID, nullptr) != 0) return false;
    if (sem_id >= 0) semctl(sem_id, 0, IPC_RMID);
    printf("Shared Memory %d: removed the half-made block that a stopped allocate left\n", key);
    return true;
}
