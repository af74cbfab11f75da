/* A program built outside the project against an installed libshmem: makes
 * a block under the key it is given, writes one frame into its frame queue,
 * reads it back through a client buffer and removes the block.  Exit 0 when
 * the bytes came back unchanged. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <shmem.h>

int main(int argc, char **argv) {
    static const char frame[] = "a frame from a downstream build";
    char spec[] = "1M-main";
    char *specs[] = {spec, NULL};
    TShmMemConfig cfg = {SHM_KIND_SYSV, 0, 7, 65536, 0};
    TShmBlock *block = NULL;
    TShmSector *sector = NULL;
    TBufClient *client = NULL;
    TQueryParam query;
    TWriteParam write;
    void *data = NULL;
    uint32_t size = 0;
    int key, rc = 1;

    if (argc != 2) {
        fprintf(stderr, "usage: %s KEY\n", argv[0]);
        return 2;
    }
    key = (int)strtol(argv[1], NULL, 0);
    if (SharedMem_Create(key, "2M", 1, &cfg, specs) != 0) return 1;
    if (SharedMem_Attach(&block, 0, key, 1) == 0 &&
        SharedMem_InitSectorByTag(block, &sector, "main", 3) == 0 &&
        SharedMem_RequestWriteBuffer(sector, &data, sizeof frame) == 0) {
        memcpy(data, frame, sizeof frame);
        memset(&write, 0, sizeof write);
        write.pData = data;
        write.dwSize = sizeof frame;
        memset(&query, 0, sizeof query);
        query.dwFlags = SHM_QUERY_RING;
        if (SharedMem_UpdateWrite(sector, &write) == 0 &&
            SharedMem_QueryReadBuffer(sector, &client, &data, &size, &query) == 0 &&
            size >= sizeof frame && memcmp(data, frame, sizeof frame) == 0) {
            printf("read back: %s\n", (const char *)data);
            rc = 0;
        }
        SharedMem_FreeBufClient(&client);
    }
    SharedMem_DeinitSector(&sector);
    SharedMem_Detach(&block);
    SharedMem_Remove(key);
    return rc;
}
