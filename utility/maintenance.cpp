// The commands besides "allocate": "delete" removes a block by its key;
// "reconfig" and the final step of "read" and "peek" do not act yet (they
// end quietly, so every role already parses its blocks and ends normally).
#include "config.h"
#include "shmem.h"
#include "spec.h"

int DeleteBlock() {
    // The memory type plays no part: whatever the block is, its key goes.
    return SharedMem_Remove(static_cast<int>(shm::leading_decimal(g_tShmAllocateParam.szShmKey)));
}

int ReconfigBlock() { return 0; }

int ReadSector(int) { return 0; }
