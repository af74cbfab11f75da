// The help and version texts of the utility (see help.h).
#include "help.h"

#include <cstdio>

#include "config.h"

#ifndef SHMEM_VERSION
// Used only when the build defines no version of its own. A build that does must supply a quoted
// string, because PrintVersion hands the macro to %s.
#define SHMEM_VERSION "unknown"
#endif

namespace {

// Kept in step with utility/man/shmem.1 (a test checks both).
constexpr char kHelp[] =
    "Shared-memory blocks of video frames: make, remove, re-size and watch them.\n"
    "\n"
    "usage: shmem-allocate [BlockID]\n"
    "       shmem-delete [BlockID]\n"
    "       shmem-reconfig [BlockID] [ConfigID]\n"
    "       shmem-read [--json] BlockID [SectorID]\n"
    "       shmem-peek [--json] BlockID [SectorID]\n"
    "       shmem-top [BlockID]\n"
    "\n"
    "The role is the word in the name the program runs under:\n"
    "  allocate  create each configured block (memmgr, cmem: then print \"pause\"\n"
    "            and wait for SIGINT or SIGTERM)\n"
    "  delete    remove each configured block, segment and semaphore set\n"
    "  reconfig  re-size the frame queues of each block from its preset ConfigID\n"
    "            (<preconfigN>; 0 when absent)\n"
    "  read      print the statistics of sector SectorID (0 when absent) of block\n"
    "            BlockID once a second until SIGINT or SIGTERM\n"
    "  peek      print the duration of that sector in whole seconds\n"
    "  top       show every sector of every block once a second until 'q',\n"
    "            SIGINT or SIGTERM\n"
    "Without BlockID every configured block from block0 on, up to the first one\n"
    "without <type>. The whole file is checked before anything is touched.\n"
    "\n"
    "Options:\n"
    "  -h, --help     this text\n"
    "  -V, --version  the version\n"
    "  -j, --json     read, peek: one JSON object per line instead of the text lines\n"
    "\n"
    "Environment:\n"
    "  SHMEM_CONFIG   the configuration file (default " CFG_DEFAULT_PATH ")\n"
    "  SHM_DEBUG      library message grade (bits 0-2, default 6) and trace bits\n"
    "                 (0x10-0x80), decimal or 0x hex; 7 adds the debug lines\n"
    "  SHM_LOCK_TIMEOUT_MS  the bound of a wait for a held sector, in ms\n"
    "  SHM_TRUSTED_UIDS     further users whose blocks are trusted\n"
    "\n"
    "Exit status:\n"
    "  0    every block was handled\n"
    "  1    usage error: bad option, BlockID or ConfigID; nothing was read\n"
    "  2    a block operation failed\n"
    "  3    the system refused the caller the block (EACCES, EPERM)\n"
    "  4    allocate: a complete block is there already; nothing was made\n"
    "  5    a value, block or preset of the file is refused; nothing was touched\n"
    "  6    no such block under the key (delete, reconfig, read, peek)\n"
    "  255  the configuration file cannot be read, is not well-formed XML, or\n"
    "       holds an unknown or repeated element; nothing was touched\n"
    "\n"
    "See shmem(1) and config_shmem.xml(5).\n";

}  // namespace

// The argument stays unnamed because the text spells out every program name itself. main calls
// this the moment getopt_long delivers -h, before the role is chosen or the configuration read, so
// help works under any program name. Options are taken in order: "-h -x" prints the help, while
// "-x -h" is refused at -x.
int PrintHelp(const char *) {
    // fputs takes the text as it is, so a percent sign, even one from CFG_DEFAULT_PATH, needs no
    // doubling. It adds no newline; the text ends with its own.
    fputs(kHelp, stdout);
    return UTIL_DONE;
}

// The name must not be null, since it goes to %s. main passes the part of argv[0] after the last
// slash, so "/usr/bin/shmem-top" without a build version prints "shmem-top (shmem) unknown".
int PrintVersion(const char *name) {
    printf("%s (shmem) %s\n", name, SHMEM_VERSION);
    // main returns this value directly as the exit status, so no block is visited.
    return UTIL_DONE;
}
