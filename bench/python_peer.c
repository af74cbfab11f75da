/* The C side of the Python reader's benchmark (python_bench.py): a lossless
 * producer that writes numbered frames as fast as its readers take them,
 * and the C reader that the Python reader is measured against.
 *
 *   shmem-bench-pypeer write KEY TAG COUNT SIZE
 *   shmem-bench-pypeer read KEY TAG COUNT ID     prints "frames N seconds S cpu C"
 *                                                (C: its CPU time over S)
 *
 * Every frame is marked unread and read hand over hand from the oldest, so
 * none is lost and the pair runs at the pace of the slower side.  A reader
 * reads a frame's number (its first 4 bytes) in place and checks it, as the
 * Python reader does.  Exit status 0, 1 bad usage, 2 no block, 3 stalled
 * for 10 s, 4 a frame out of order. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "shmem.h"

#define STALL_MS 10000

static double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static double cpu_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int write_frames(TShmSector *s, uint32_t count, uint32_t size) {
    uint8_t *frame = malloc(size);
    uint32_t n;
    if (frame == NULL || size < 4) return 1;
    memset(frame, 0x5a, size);
    for (n = 0; n < count; n++) {
        void *room = NULL;
        double since = now_s();
        TWriteParam w;
        while (SharedMem_RequestWriteBuffer(s, &room, size) != 0) {
            if (now_s() - since > STALL_MS / 1000.0) return 3;
            if (SharedMem_WaitWritable(s, 100) == SHM_WAIT_REMOVED) return 2;
        }
        memcpy(frame, &n, 4);
        memcpy(room, frame, size);
        w.pData = room;
        w.dwFlags = SHM_FLAG_UNREAD;
        w.dwSize = size;
        w.dwTimeTick = 0;
        if (SharedMem_UpdateWrite(s, &w) != 0) return 2;
    }
    free(frame);
    return 0;
}

static int read_frames(TShmSector *s, uint32_t count) {
    TBufClient *client = NULL;
    uint32_t n = 0;
    double first = 0, last = 0, cpu_first = 0, cpu_last = 0, since = now_s();
    int rc = 0;
    while (n < count) {
        TQueryParam q;
        void *data = NULL;
        uint32_t size = 0, number;
        memset(&q, 0, sizeof q);
        q.dwFlags = SHM_QUERY_RING | SHM_QUERY_FROM_OLDEST | SHM_QUERY_HAND_OVER;
        q.iResult = -1;
        if (SharedMem_QueryReadBuffer(s, &client, &data, &size, &q) == 0) {
            memcpy(&number, data, 4);
            if (number != n) {
                rc = 4;
                break;
            }
            last = since = now_s();
            cpu_last = cpu_s();
            if (n++ == 0) {
                first = last;
                cpu_first = cpu_last;
            }
            continue;
        }
        if (now_s() - since > STALL_MS / 1000.0) {
            rc = 3;
            break;
        }
        if (SharedMem_WaitFrame(s, q.iResult == -1 ? NULL : client, 100) == SHM_WAIT_REMOVED) {
            rc = 2;
            break;
        }
    }
    SharedMem_FreeBufClient(&client);
    if (rc == 0) printf("frames %u seconds %.6f cpu %.6f\n", n, last - first, cpu_last - cpu_first);
    return rc;
}

int main(int argc, char **argv) {
    TShmBlock *block = NULL;
    TShmSector *sector = NULL;
    int writing, rc;
    if (argc < 6 || (strcmp(argv[1], "write") != 0 && strcmp(argv[1], "read") != 0)) {
        fprintf(stderr, "usage: shmem-bench-pypeer write KEY TAG COUNT SIZE | read KEY TAG COUNT ID\n");
        return 1;
    }
    writing = strcmp(argv[1], "write") == 0;
    if (SharedMem_Attach(&block, 0, (int)strtol(argv[2], NULL, 0), 0) != 0) return 2;
    gShm_DebugLevel = 3;
    if (SharedMem_InitSectorByTag(block, &sector, argv[3], writing ? 99 : atoi(argv[5])) != 0) {
        SharedMem_Detach(&block);
        return 2;
    }
    rc = writing ? write_frames(sector, (uint32_t)strtoul(argv[4], NULL, 0), (uint32_t)strtoul(argv[5], NULL, 0))
                 : read_frames(sector, (uint32_t)strtoul(argv[4], NULL, 0));
    SharedMem_DeinitSector(&sector);
    SharedMem_Detach(&block);
    return rc;
}
