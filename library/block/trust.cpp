// Who may own the IPC objects a process uses (see trust.h).
#include "trust.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "log.h"

namespace shm {

namespace {

constexpr const char kTrustedUids[] = "SHM_TRUSTED_UIDS";

// Group and others must not be able to change a block (kForeignWrite):
// anybody who can write the segment chooses what a reader maps and where a
// writer's bytes go, and anybody who can operate on the set can hold a
// sector for ever.

bool separator(char c) { return c == ',' || isspace(static_cast<unsigned char>(c)); }

// Every entry of the list is a decimal number alone; any other entry ("-5",
// "12a", "root") names nobody.
bool listed(uid_t uid) {
    const char *p = getenv(kTrustedUids);
    if (p == nullptr) return false;
    while (*p != '\0') {
        while (separator(*p)) ++p;
        const char *entry = p;
        while (*p != '\0' && !separator(*p)) ++p;
        if (entry == p || !isdigit(static_cast<unsigned char>(*entry))) continue;
        char *end = nullptr;
        errno = 0;
        const unsigned long v = strtoul(entry, &end, 10);
        if (errno == 0 && end == p && v == static_cast<unsigned long>(uid)) return true;
    }
    return false;
}

}  // namespace

bool uid_trusted(uid_t uid) { return uid == geteuid() || uid == 0 || listed(uid); }

bool ipc_ours(const char *what, int key, const struct ipc_perm &perm) {
    const unsigned mode = static_cast<unsigned>(perm.mode) & 0777u;
    const bool owner_ok = uid_trusted(perm.uid);
    if (owner_ok && uid_trusted(perm.cuid) && (mode & kForeignWrite) == 0) return true;
    if (owner_ok && !uid_trusted(perm.cuid))
        err("%s %d created by uid %u, mode 0%o: not ours\n", what, key, static_cast<unsigned>(perm.cuid), mode);
    else
        err("%s %d owned by uid %u, mode 0%o: not ours\n", what, key, static_cast<unsigned>(perm.uid), mode);
    return false;
}

}  // namespace shm
