// A forked child that works on sector 0 of a block through a handle of its
// own, for tests in which two processes matter: the child attaches by key,
// opens the sector with its attach ID and ends with fn's result as its exit
// status; the parent reaps it with SectorChildStatus.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "shmem.h"

namespace shmtest {

template <typename Fn>
pid_t SectorChild(int key, int attach_id, Fn fn) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    gShm_DebugLevel = 0;
    TShmBlock *b = nullptr;
    TShmSector *s = nullptr;
    if (SharedMem_Attach(&b, 0, key, 1) != 0 || SharedMem_InitSector(b, &s, 0, attach_id) != 0) _exit(200);
    gShm_DebugLevel = 0;  // attach reads SHM_DEBUG again
    _exit(fn(s));
}

// The child's exit status (0..255); 300 + the signal that ended it; -1 when
// it cannot be reaped.
inline int SectorChildStatus(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (WIFSIGNALED(status)) return 300 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace shmtest
