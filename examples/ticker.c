/* A minimal producer: attaches a block by key, opens a frame queue by tag and
 * writes small dummy frames into it at 25 frames a second for some seconds
 * (a key frame every second, P-frames between), the way a video encoder's
 * output stage would.  SIGINT or SIGTERM end it early.
 *
 *   shmem-ticker KEY TAG SECONDS
 *
 * Frames are committed without SHM_FLAG_UNREAD: nobody has to read them, so
 * the ring simply rolls over.  A reservation refused because a reader holds
 * the frame in the way is retried a few times within the frame's slot, then
 * the frame is dropped, as a live encoder would. */
#define _POSIX_C_SOURCE 200112L

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "shmem.h"

#define TICKER_FPS 25
#define TICKER_KEY_SIZE 6000u    /* bytes of a key frame */
#define TICKER_P_SIZE 1500u      /* bytes of a P-frame */
#define TICKER_RETRIES 5         /* per frame, 5 ms apart: well inside 40 ms */
/* A producer holds nothing: an attach ID above 15 takes no reference and
 * binds no add-on cache. */
#define TICKER_ATTACH_ID 100

static volatile sig_atomic_t g_stop = 0;

static void on_signal(int signo) {
    (void)signo;
    g_stop = 1;
}

static void sleep_ns(long ns) {
    struct timespec t = {ns / 1000000000L, ns % 1000000000L};
    nanosleep(&t, NULL);
}

/* Next point of the frame clock; absolute, so the rate does not drift. */
static void advance(struct timespec *t, long ns) {
    t->tv_nsec += ns;
    while (t->tv_nsec >= 1000000000L) {
        t->tv_nsec -= 1000000000L;
        t->tv_sec += 1;
    }
}

/* 0 written, 1 dropped after refusals, -1 a frame that can never fit. */
static int write_frame(TShmSector *sector, unsigned n) {
    const int key_frame = n % TICKER_FPS == 0;
    const uint32_t size = key_frame ? TICKER_KEY_SIZE : TICKER_P_SIZE;
    void *data = NULL;
    int tries;
    for (tries = 0; tries < TICKER_RETRIES; ++tries) {
        int error = 0;
        if (SharedMem_RequestWriteBuffer(sector, &data, size) == 0) break;
        SharedMem_GetLastError(sector, &error);
        if (error == SHM_WERR_TOO_LARGE) return -1;
        sleep_ns(5000000L);
    }
    if (tries == TICKER_RETRIES) return 1;
    memset(data, (int)(n & 0xFF), size);
    memcpy(data, &n, sizeof n); /* the frame number, for whoever looks */
    {
        /* Tick 0: the library stamps the current millisecond tick. */
        TWriteParam w = {data, key_frame ? 0u : SHM_FLAG_PFRAME, size, 0};
        return SharedMem_UpdateWrite(sector, &w) == 0 ? 0 : 1;
    }
}

int main(int argc, char **argv) {
    TShmBlock *block = NULL;
    TShmSector *sector = NULL;
    struct timespec next;
    unsigned frames, n, written = 0, dropped = 0;
    int rc = 0;

    if (argc != 4) {
        fprintf(stderr, "usage: %s KEY TAG SECONDS\n", argv[0]);
        return 2;
    }
    frames = (unsigned)atoi(argv[3]) * TICKER_FPS;
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);

    if (SharedMem_Attach(&block, 0, atoi(argv[1]), 1) != 0) return 1;
    if (SharedMem_InitSectorByTag(block, &sector, argv[2], TICKER_ATTACH_ID) != 0) {
        fprintf(stderr, "ticker: no sector tagged %s\n", argv[2]);
        SharedMem_Detach(&block);
        return 1;
    }
    printf("ticker: %u frames into \"%s\" at %d fps\n", frames, argv[2], TICKER_FPS);
    fflush(stdout);

    clock_gettime(CLOCK_MONOTONIC, &next);
    for (n = 0; n < frames && !g_stop; ++n) {
        const int r = write_frame(sector, n);
        if (r < 0) {
            fprintf(stderr, "ticker: a frame is larger than the sector's area\n");
            rc = 1;
            break;
        }
        if (r == 0)
            ++written;
        else
            ++dropped;
        advance(&next, 1000000000L / TICKER_FPS);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) == EINTR && !g_stop) {
        }
    }
    printf("ticker: %u frames written, %u dropped\n", written, dropped);
    SharedMem_DeinitSector(&sector);
    SharedMem_Detach(&block);
    return rc;
}
