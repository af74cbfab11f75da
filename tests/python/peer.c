/* The C side of the Python module's tests: a producer and a reader of
 * numbered frames, so that frames cross between C and Python both ways.
 *
 *   shmem-py-peer write KEY TAG COUNT   writes COUNT frames, marked unread,
 *                                       waiting while readers keep it out
 *   shmem-py-peer read KEY TAG COUNT ID reads COUNT frames from the oldest,
 *                                       hand over hand, and checks each
 *
 * Frame n (n = 0, 1, ...) is frame_size(n) bytes: its number as a
 * little-endian u32, then byte j = (n * 31 + j * 7) & 0xFF.  Every 10th
 * frame is a key frame.  Exit status 0 when all went well, 1 on bad usage,
 * 2 when the block cannot be opened, 3 on a timeout (10 s without
 * progress), 4 when a frame read is not the one expected. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "shmem.h"

#define STALL_MS 10000

static uint32_t frame_size(uint32_t n) { return 4u + 4u * ((n * 997u) % 2048u); }

static uint8_t pattern(uint32_t n, uint32_t j) { return (uint8_t)((n * 31u + j * 7u) & 0xFFu); }

static uint64_t now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000u + (uint64_t)t.tv_nsec / 1000000u;
}

static int write_frames(TShmSector *s, uint32_t count) {
    uint32_t n;
    for (n = 0; n < count; n++) {
        uint32_t size = frame_size(n), j;
        uint64_t since = now_ms();
        void *room = NULL;
        TWriteParam w;
        while (SharedMem_RequestWriteBuffer(s, &room, size) != 0) {
            if (now_ms() - since > STALL_MS) {
                fprintf(stderr, "peer: frame %u: the writer stayed refused\n", n);
                return 3;
            }
            if (SharedMem_WaitWritable(s, 100) == SHM_WAIT_REMOVED) return 2;
        }
        memcpy(room, &n, 4);
        for (j = 4; j < size; j++) ((uint8_t *)room)[j] = pattern(n, j);
        w.pData = room;
        w.dwFlags = (n % 10u == 0 ? 0u : SHM_FLAG_PFRAME) | SHM_FLAG_UNREAD;
        w.dwSize = size;
        w.dwTimeTick = 0;
        if (SharedMem_UpdateWrite(s, &w) != 0) return 2;
    }
    return 0;
}

static int check_frame(const uint8_t *data, uint32_t size, uint32_t expected) {
    uint32_t n, j;
    memcpy(&n, data, 4);
    if (n != expected) {
        fprintf(stderr, "peer: frame %u where %u was due\n", n, expected);
        return 4;
    }
    if (size != frame_size(n)) {
        fprintf(stderr, "peer: frame %u has %u bytes, not %u\n", n, size, frame_size(n));
        return 4;
    }
    for (j = 4; j < size; j++)
        if (data[j] != pattern(n, j)) {
            fprintf(stderr, "peer: frame %u differs at byte %u\n", n, j);
            return 4;
        }
    return 0;
}

static int read_frames(TShmSector *s, uint32_t count) {
    TBufClient *client = NULL;
    uint32_t n = 0;
    uint64_t since = now_ms();
    int rc = 0;
    while (n < count && rc == 0) {
        TQueryParam q;
        void *data = NULL;
        uint32_t size = 0;
        memset(&q, 0, sizeof q);
        q.dwFlags = SHM_QUERY_RING | SHM_QUERY_FROM_OLDEST | SHM_QUERY_HAND_OVER;
        q.iResult = -1;
        if (SharedMem_QueryReadBuffer(s, &client, &data, &size, &q) == 0) {
            rc = check_frame((const uint8_t *)data, size, n++);
            since = now_ms();
            continue;
        }
        if (now_ms() - since > STALL_MS) {
            fprintf(stderr, "peer: no frame after %u for %d ms\n", n, STALL_MS);
            rc = 3;
            break;
        }
        if (SharedMem_WaitFrame(s, q.iResult == -1 ? NULL : client, 100) == SHM_WAIT_REMOVED) rc = 2;
    }
    SharedMem_FreeBufClient(&client);
    if (rc == 0) printf("read %u\n", n);
    return rc;
}

int main(int argc, char **argv) {
    TShmBlock *block = NULL;
    TShmSector *sector = NULL;
    int writing, rc;
    if (argc < 5 || (strcmp(argv[1], "write") != 0 && strcmp(argv[1], "read") != 0) ||
        (strcmp(argv[1], "read") == 0 && argc < 6)) {
        fprintf(stderr, "usage: shmem-py-peer write KEY TAG COUNT | read KEY TAG COUNT ID\n");
        return 1;
    }
    writing = strcmp(argv[1], "write") == 0;
    gShm_DebugLevel = 3;
    if (SharedMem_Attach(&block, 0, (int)strtol(argv[2], NULL, 0), 0) != 0) return 2;
    gShm_DebugLevel = 3;
    if (SharedMem_InitSectorByTag(block, &sector, argv[3], writing ? 100 : atoi(argv[5])) != 0) {
        SharedMem_Detach(&block);
        return 2;
    }
    rc = writing ? write_frames(sector, (uint32_t)strtoul(argv[4], NULL, 0))
                 : read_frames(sector, (uint32_t)strtoul(argv[4], NULL, 0));
    SharedMem_DeinitSector(&sector);
    SharedMem_Detach(&block);
    return rc;
}
