// Whose System V objects a process uses.  A segment or semaphore set under a
// block's key may have been made by anybody on the machine: only objects
// owned and created by this process's effective user, by root, or by a user
// named in SHM_TRUSTED_UIDS, and writable by nobody else, are used.  Pure
// checks with their refusal line; no lock.
#pragma once

#include <sys/ipc.h>
#include <sys/types.h>

namespace shm {

// The write bits of group and others: whoever holds them can change an
// object that a process of ours then trusts.
constexpr unsigned kForeignWrite = 0022;

// True for the caller's effective uid, root (0), and the uids listed in the
// environment variable SHM_TRUSTED_UIDS (decimal, separated by commas or
// white space; anything else in the list is skipped).  Read at every call:
// only attach and creation ask.
bool uid_trusted(uid_t uid);

// True when an IPC object is ours: owner (uid) and creator (cuid) trusted and
// no write permission for group or others.  Otherwise one error line with its
// syslog twin, "<what> <key> owned by uid N, mode 0NNN: not ours" (or
// "created by" when only the creator is foreign), and false.
bool ipc_ours(const char *what, int key, const struct ipc_perm &perm);

}  // namespace shm
