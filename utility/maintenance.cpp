// The commands besides "allocate": "delete" removes a block by its key,
// "reconfig" re-sizes its frame queues from a preset, and the final step of
// "read" (monitor line once a second) and "peek" (duration in seconds)
// watches one sector.  The watching handle uses attach ID 1000, which takes
// no reference on any entry, so the monitor never holds a frame.  Each
// returns an exit status: a failure on a block the system refuses the
// caller is UTIL_DENIED, any other UTIL_FAILED.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config.h"
#include "monitor.h"
#include "number.h"
#include "shmem.h"

namespace {

constexpr int kMonitorAttachId = 1000;

int block_key() { return static_cast<int>(cfg::leading_decimal(g_tShmAllocateParam.szShmKey)); }

// The attach's own message (no segment, no semaphore set, wrong kind) comes
// first; this line says which command gave up.  UTIL_DONE when attached.
int attach(TShmBlock **block, int ignored) {
    if (SharedMem_Attach(block, ignored, block_key(), 1) == 0) return UTIL_DONE;
    puts("Attach SharedMemBlock failed!");
    if (!KeyInUse(block_key())) return UTIL_NO_BLOCK;
    return UseDenied(block_key()) ? UTIL_DENIED : UTIL_FAILED;
}

// Spec i is the preset's size of slot i and its timeshift sign.  Null when
// memory runs out.
char **compose_preset(int n) {
    char **list = AllocSpecList(n);
    if (list == nullptr) return nullptr;
    for (int i = 0; i < n; ++i) {
        const TShmSectorParam &s = g_tShmAllocateParam.atSector[i];
        snprintf(list[i], kSpecLimit, "%s%s", s.szSize, strcmp(s.szAllow, "1") == 0 ? "+" : "-");
    }
    return list;
}

}  // namespace

int DeleteBlock() {
    // The memory type plays no part: whatever the block is, its key goes.
    // A boot script that wants the key free either way tests for
    // UTIL_NO_BLOCK as well as for UTIL_DONE.
    const int key = block_key();
    if (!KeyInUse(key)) {
        fprintf(stderr, "Shared Memory %d: no such block\n", key);
        return UTIL_NO_BLOCK;
    }
    // Removal says why it failed; what is left under the key tells the status.
    if (SharedMem_Remove(key) == 0 && !KeyInUse(key)) return UTIL_DONE;
    if (RemoveDenied(key)) {
        puts("Remove SharedMemBlock failed: Operation not permitted");
        return UTIL_DENIED;
    }
    puts("Remove SharedMemBlock failed!");
    return UTIL_FAILED;
}

// Under "reconfig" the parse map reads only the preset's sizes and allow
// texts, so GetSectorNum counts the leading preset slots that have a size.
int ReconfigBlock() {
    const int n = GetSectorNum();
    // memmgr blocks are sized by their memory manager, not by a preset.
    if (strcmp(g_tShmAllocateParam.szType, "memmgr") == 0) {
        puts("skiped!");
        return UTIL_DONE;
    }
    TShmBlock *block = nullptr;
    const int attached = attach(&block, 0);
    if (attached != UTIL_DONE) return attached;
    char **specs = compose_preset(n);
    if (specs == nullptr) {
        puts("memory alloc fail");
        SharedMem_Detach(&block);
        return UTIL_FAILED;
    }
    int result = UTIL_DONE;
    // Refused before anything changes: more sizes than sectors, or a preset
    // under which areas would collide; a reset failure stops it part-way.
    if (SharedMem_Reconfig(block, n, specs) != 0) {
        puts("Reconfig failed!");
        result = UTIL_FAILED;
    }
    SharedMem_Detach(&block);
    FreeSpecList(specs, n);
    return result;
}

// Works on the key the last parse left behind (block BlockID).  The sector
// handle is freed before the block is detached: it points into the segment.
int ReadSector(int iSector) {
    TShmBlock *block = nullptr;
    const int attached = attach(&block, 4096);
    if (attached != UTIL_DONE) return attached;
    TShmSector *sector = nullptr;
    if (SharedMem_InitSector(block, &sector, iSector, kMonitorAttachId) != 0) {
        SharedMem_Detach(&block);  // the reason is printed by the handle's opening
        return UTIL_FAILED;
    }
    if (g_eApplicationName == APP_READ) {
        // A signal that sets g_Exit also cuts the sleep short: the kernel
        // never restarts a sleep after a caught signal, so "end" follows at
        // once.  g_Exit is tested before the first line, so a signal during
        // the block loop prints none.
        while (g_Exit == 0) {
            PrintMonitor(block, sector, iSector, g_Json);
            fflush(stdout);
            sleep(1);
        }
    } else {
        PrintDuration(sector, iSector, g_Json);
    }
    SharedMem_DeinitSector(&sector);
    SharedMem_Detach(&block);
    return UTIL_DONE;
}
