/* Smallest use of the library: create a block of two sectors, attach it,
 * open both sectors by tag, print what they are, and remove the block. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "shmem.h"

int main(void) {
    int key = 0x5348 + (int)(getpid() & 0xFFF);
    char s0[] = "4M-main", s1[] = "2M~64~snap";
    char *specs[] = {s0, s1, NULL};
    TShmMemConfig cfg = {SHM_KIND_SYSV, 0, 7, 65536, 0};
    TShmBlock *block = NULL;
    TShmSector *main_queue = NULL, *snap = NULL;
    int mode = 0, kind = 0, rc = 1;

    if (SharedMem_Create(key, "8M", 2, &cfg, specs) != 0) return 1;
    if (SharedMem_Attach(&block, 0, key, 1) == 0) {
        if (SharedMem_InitSectorByTag(block, &main_queue, "main", 3) == 0 &&
            SharedMem_InitSectorByTag(block, &snap, "snap", 3) == 0) {
            SharedMem_GetSectorType(main_queue, &mode, &kind);
            printf("sector \"main\": mode %d kind %d\n", mode, kind);
            SharedMem_GetSectorType(snap, &mode, &kind);
            printf("sector \"snap\": mode %d kind %d\n", mode, kind);
            printf("block %d has %d sectors\n", key, block->iSectorNum);
            rc = 0;
        }
        SharedMem_DeinitSector(&main_queue);
        SharedMem_DeinitSector(&snap);
        SharedMem_Detach(&block);
    }
    SharedMem_Remove(key);
    return rc;
}
