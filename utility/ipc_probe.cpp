// What the system lets the caller do with the segment and semaphore set under
// a key, told from their owners and modes after a command failed, so that the
// exit status can say "permission" apart from any other failure.  Only looks:
// nothing is attached, changed or removed here.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>

#include "config.h"

namespace {

bool in_groups(gid_t gid) {
    if (gid == getegid()) return true;
    gid_t groups[64];
    const int n = getgroups(64, groups);
    for (int i = 0; i < n; ++i)
        if (groups[i] == gid) return true;
    return false;
}

// The kernel's check for attaching: the owner's, else the group's, else
// everybody's bits must allow reading and writing; root may always.
bool may_read_write(const struct ipc_perm &p) {
    const uid_t me = geteuid();
    if (me == 0) return true;
    unsigned bits = p.mode & 0777u;
    if (p.uid == me || p.cuid == me)
        bits >>= 6;
    else if (in_groups(p.gid) || in_groups(p.cgid))
        bits >>= 3;
    return (bits & 06u) == 06u;
}

// Removal is for the owner, the creator and root only, whatever the mode.
bool may_remove(const struct ipc_perm &p) {
    const uid_t me = geteuid();
    return me == 0 || p.uid == me || p.cuid == me;
}

// Looks up both objects of key; a status the system refuses to show is the
// refusal itself.
template <typename Allowed>
bool refused(int key, Allowed allowed) {
    if (key == IPC_PRIVATE) return false;
    const int shm_id = shmget(static_cast<key_t>(key), 0, 0);
    if (shm_id >= 0) {
        struct shmid_ds info;
        if (shmctl(shm_id, IPC_STAT, &info) != 0) {
            if (errno == EACCES || errno == EPERM) return true;
        } else if (!allowed(info.shm_perm)) {
            return true;
        }
    }
    const int sem_id = semget(static_cast<key_t>(key), 0, 0);
    if (sem_id >= 0) {
        struct semid_ds info;
        if (!SemaphoreSetStat(sem_id, &info)) {
            if (errno == EACCES || errno == EPERM) return true;
        } else if (!allowed(info.sem_perm)) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool SemaphoreSetStat(int sem_id, struct semid_ds *info) {
    // semctl takes its fourth argument as this union, which the caller defines.
    union {
        int val;
        struct semid_ds *buf;
        unsigned short *array;
    } arg;
    arg.buf = info;
    return semctl(sem_id, 0, IPC_STAT, arg) == 0;
}

bool KeyInUse(int key) {
    if (key == IPC_PRIVATE) return false;  // would make a new object, not find one
    return shmget(static_cast<key_t>(key), 0, 0) >= 0 || semget(static_cast<key_t>(key), 0, 0) >= 0;
}

bool UseDenied(int key) { return refused(key, may_read_write); }

bool RemoveDenied(int key) { return refused(key, may_remove); }
