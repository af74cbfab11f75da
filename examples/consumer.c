/*
 * shmem-consumer - takes frames from a frame queue (or items from a cache
 * sector) and writes them out as an H.264 Annex-B stream, the way a
 * device's streaming or recording process reads.  A worked example of the
 * reader side of shmem.h:
 *
 *   SharedMem_Attach / SharedMem_InitSectorByTag  open the sector with an
 *                                                 attach ID (0..15 hold frames)
 *   SharedMem_QueryReadBuffer                     take the next frame: live,
 *                                                 timeshifted, key frames only,
 *                                                 paced, or as an add-on copy
 *   SharedMem_ReleaseBufClient                    give it back
 *   SharedMem_QueryReadCache / ReleaseReadCache   the same for a cache sector
 *   SharedMem_FreeBufClient, DeinitSector, Detach close on exit or signal
 *
 * Frame bytes.  The frame queue hands out sizes rounded up to a multiple
 * of 4.  The example producer fills the rounding with zero bytes, and an
 * H.264 access unit never ends in a zero byte, so the consumer drops up to
 * 3 zero bytes at the end of every frame and writes exactly the bytes the
 * producer read (see producer.c).  A copy in the add-on cache is handed out
 * the same way: the library gives the bytes after the copy's 4-byte tick
 * word, with the frame's rounded size.
 *
 * Holding.  A frame stays held from the query to the release, and the
 * writer never overwrites it meanwhile.  Reading in place, the consumer
 * goes hand over hand: it keeps frame k until it has taken k + 1, whose
 * query (SHM_QUERY_HAND_OVER) gives k back inside the same lock section,
 * so a frame costs one section instead of two, and the writer, stopped by
 * the held frame, cannot overwrite a frame the consumer has not reached:
 * with a lossless producer nothing is lost.  A query that takes nothing
 * gives nothing back, and a frame it skips (not a key frame, say) lets the
 * held one go at once.  An add-on copy (--cache) is released at once, as
 * its hold is on the cache sector.  --hold-ms keeps every frame that long
 * before the next query (a slow reader).
 *
 * Waiting.  When nothing is new (the reader is at the latest frame, or the
 * queue is empty) the consumer sleeps in SharedMem_WaitFrame, which the
 * producer's commit wakes: no polling, and the frame comes as soon as it is
 * committed.  A timeshift reader whose next frame is not old enough yet
 * sleeps for the rest of that frame's delay instead (at most 100 ms at a
 * time).  Every wait is bounded (200 ms), so SIGINT and SIGTERM end it
 * promptly, after the frame in hand has been given back; SHM_WAIT_REMOVED
 * (the block was deleted) ends it with status 4.  --poll-ms MS brings back
 * plain polling, a sleep of MS ms between queries, for comparison.  A cache
 * sector (--cache-sector) has no wait: it is always polled, every --poll-ms
 * (default 1 ms).
 *
 * Library messages go to standard output; when the frames go to standard
 * output too, the consumer moves the library's messages to standard error
 * before it attaches.  With SHM_DEBUG unset it lets through errors only.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "example_util.h"
#include "shmem.h"
#include "test_pattern.h"

#define PROG "shmem-consumer"
#define BLOCK_CHECK_MS 500 /* how often a polling reader looks whether the block still exists */
#define WAIT_SLICE_MS 200   /* the longest wait: how late a signal may be noticed */
#define TIMESHIFT_NAP_MS 100 /* the longest sleep for a frame to grow old enough */

enum {
    EXIT_DONE = 0,    /* --frames or --seconds reached */
    EXIT_USAGE = 1,   /* bad command line */
    EXIT_OPEN = 2,    /* no such block, no such tag, or a sector of the wrong mode */
    EXIT_OUTPUT = 3,  /* the output cannot be written */
    EXIT_SHM = 4,     /* the block was deleted, or the library refused the reader */
    EXIT_VERIFY = 5   /* --verify found a damaged or out-of-order frame */
};

static const char usage_text[] =
    "usage: " PROG " --key KEY --tag TAG [options]\n"
    "Takes the frames of the frame queue TAG of the shared memory block KEY and\n"
    "writes them, exactly as the producer wrote them, as an Annex-B stream.\n"
    "\n"
    "  --key KEY        block key, decimal or 0x hex (the shmkey of config_shmem.xml)\n"
    "  --tag TAG        tag of the frame queue (of the cache sector with --cache-sector)\n"
    "  --id N           attach ID, 0..15 hold the frames they read (default 3); IDs 0,\n"
    "                   1 and 2 can take copies from the add-on cache\n"
    "  -o, --output F   write the frames to F (default: standard output, also \"-\")\n"
    "  --delay MS       timeshift: take each frame once it is MS ms old (the sector\n"
    "                   must be a timeshift sector, allow 1)\n"
    "  --key-start      start at a key frame\n"
    "  --from-oldest    start at the oldest frame in the queue, not the latest (with\n"
    "                   a producer's --lossless, no frame is missed)\n"
    "  --key-only       take key frames only\n"
    "  --pace MS        take at most one frame every MS ms\n"
    "  --cache          take frames as copies in the add-on cache sector\n"
    "                   (\"streaming\", or \"recorder\" for ID 2) instead of in place\n"
    "  --cache-sector   TAG is a cache sector: take its items in time order\n"
    "  --frames N       end after N frames\n"
    "  --until-end      end when the writer has ended its stream (shmem-producer\n"
    "                   --end, shmemsink's EOS) or died without ending it, once\n"
    "                   every frame is taken\n"
    "  --seconds S      end after S seconds\n"
    "  --hold-ms MS     keep every frame MS ms before giving it back (a slow reader)\n"
    "  --poll-ms MS     poll instead of waiting: sleep MS ms between queries while\n"
    "                   nothing is new (0: spin), for comparison; by default the\n"
    "                   consumer sleeps in SharedMem_WaitFrame until the producer\n"
    "                   commits.  A cache sector is always polled (default 1 ms)\n"
    "  --verify         check test frames (shmem-producer --pattern): CRC, order,\n"
    "                   key frames only with --key-only\n"
    "  --help           this text\n"
    "\n"
    "At the end it prints on standard error how many frames it took and skipped.\n"
    "Exit status: 0 --frames or --seconds reached, or the end of the stream\n"
    "(--until-end); 1 bad command line; 2 no such block or tag, or the sector has\n"
    "the other mode; 3 the output cannot be written; 4 the block was deleted or\n"
    "the library refused the reader; 5 --verify found a damaged or out-of-order\n"
    "frame; 128+N ended by signal N (130 SIGINT, 143 SIGTERM), after giving back\n"
    "what it held.\n";

typedef struct options {
    int key, id;
    const char *tag, *output;
    uint64_t delay, pace, frames, hold_ms, poll_ms;
    double seconds;
    int key_start, from_oldest, key_only, cache, cache_sector, verify, until_end;
    int poll; /* --poll-ms given: poll the frame queue instead of waiting */
} options;

typedef struct consumer {
    options opt;
    TShmBlock *block;
    TShmSector *sector;
    int out_fd;
    uint64_t started, last_block_check;
    /* counts */
    unsigned long taken, copies, not_key, paced, layer, older, copy_failed;
    unsigned long long bytes, delay_sum;
    uint32_t delay_max;
    /* --verify */
    int have_last;
    tp_info last;
    unsigned long bad;
} consumer;

/* Fills o; returns -1 when all is well, or the exit status to end with. */
static int parse_options(int argc, char **argv, options *o) {
    int i;
    memset(o, 0, sizeof *o);
    o->id = 3;
    o->poll_ms = 1;
    for (i = 1; i < argc; i++) {
        const char *a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : NULL;
        uint64_t n;
        int *flag = !strcmp(a, "--key-start")      ? &o->key_start
                    : !strcmp(a, "--from-oldest")  ? &o->from_oldest
                    : !strcmp(a, "--key-only")     ? &o->key_only
                    : !strcmp(a, "--cache")        ? &o->cache
                    : !strcmp(a, "--cache-sector") ? &o->cache_sector
                    : !strcmp(a, "--verify")       ? &o->verify
                    : !strcmp(a, "--until-end")    ? &o->until_end
                                                   : NULL;
        uint64_t *number = !strcmp(a, "--delay")     ? &o->delay
                           : !strcmp(a, "--pace")    ? &o->pace
                           : !strcmp(a, "--frames")  ? &o->frames
                           : !strcmp(a, "--hold-ms") ? &o->hold_ms
                           : !strcmp(a, "--poll-ms") ? &o->poll_ms
                                                     : NULL;
        if (!strcmp(a, "--help")) {
            fputs(usage_text, stdout);
            return EXIT_DONE;
        } else if (flag) {
            *flag = 1;
        } else if (number) {
            uint64_t low = (number == &o->pace || number == &o->frames) ? 1 : 0;
            if (util_parse_u64(v, low, number == &o->frames ? UINT32_MAX : 86400000, number)) return util_bad_value(PROG, a, v);
            if (number == &o->poll_ms) o->poll = 1;
            i++;
        } else if (!strcmp(a, "--key")) {
            if (util_parse_key(v, &o->key)) return util_bad_value(PROG, a, v);
            i++;
        } else if (!strcmp(a, "--id")) {
            if (util_parse_u64(v, 0, 15, &n)) return util_bad_value(PROG, a, v);
            o->id = (int)n;
            i++;
        } else if (!strcmp(a, "--tag")) {
            if (!v || !*v || strlen(v) > SHM_TAG_MAXLEN) return util_bad_value(PROG, a, v);
            o->tag = v;
            i++;
        } else if (!strcmp(a, "-o") || !strcmp(a, "--output")) {
            if (!v || !*v) return util_bad_value(PROG, a, v);
            o->output = v;
            i++;
        } else if (!strcmp(a, "--seconds")) {
            if (util_parse_positive(v, 86400.0 * 365, &o->seconds)) return util_bad_value(PROG, a, v);
            i++;
        } else {
            fprintf(stderr, PROG ": unknown option '%s' (see --help)\n", a);
            return EXIT_USAGE;
        }
    }
    if (!o->key || !o->tag) {
        fprintf(stderr, PROG ": --key and --tag are required (see --help)\n");
        return EXIT_USAGE;
    }
    if (o->cache_sector && (o->delay || o->key_start || o->from_oldest || o->key_only || o->pace || o->cache)) {
        fprintf(stderr, PROG ": --cache-sector reads items in time order; the frame query options do not apply\n");
        return EXIT_USAGE;
    }
    return -1;
}

static int write_all(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

/* Checks a test frame: intact, later than the one before, a key frame
 * when only key frames were asked for.  Reports the first few problems. */
static void verify_frame(consumer *c, const uint8_t *data, uint32_t size, size_t *length) {
    tp_info info;
    char why[160];
    int ok = tp_check(data, size, &info, why, sizeof why) == 0;
    if (ok && c->have_last &&
        (info.run < c->last.run || (info.run == c->last.run && info.sequence <= c->last.sequence))) {
        snprintf(why, sizeof why, "run %u frame %u came after run %u frame %u", (unsigned)info.run,
                 (unsigned)info.sequence, (unsigned)c->last.run, (unsigned)c->last.sequence);
        ok = 0;
    }
    if (ok && c->opt.key_only && !(info.flags & TP_FLAG_KEY)) {
        snprintf(why, sizeof why, "run %u frame %u is a P-frame", (unsigned)info.run, (unsigned)info.sequence);
        ok = 0;
    }
    if (!ok) {
        if (++c->bad <= 10) fprintf(stderr, PROG ": bad frame: %s\n", why);
        return;
    }
    c->have_last = 1;
    c->last = info;
    *length = info.length;
}

/* One frame in hand: check it, write it without the zero padding. */
static int deliver(consumer *c, const uint8_t *data, uint32_t size) {
    size_t length = size;
    if (c->opt.verify) {
        verify_frame(c, data, size, &length);
    } else {
        while (length > 0 && size - length < 3 && data[length - 1] == 0) length--;
    }
    c->taken++;
    c->bytes += length;
    if (c->out_fd >= 0 && write_all(c->out_fd, data, length) != 0) {
        fprintf(stderr, PROG ": cannot write %s: %s\n", c->opt.output ? c->opt.output : "standard output",
                strerror(errno));
        return EXIT_OUTPUT;
    }
    return -1;
}

static int bound_reached(const consumer *c) {
    if (c->opt.frames && c->taken >= c->opt.frames) return 1;
    return c->opt.seconds > 0 && (double)(util_now_ms() - c->started) >= c->opt.seconds * 1000.0;
}

/* ms, at most cap, that a sleep may last without overrunning --seconds. */
static unsigned sleep_bound(const consumer *c, unsigned cap) {
    double left;
    if (c->opt.seconds <= 0) return cap;
    left = c->opt.seconds * 1000.0 - (double)(util_now_ms() - c->started);
    if (left <= 0) return 0;
    return left < (double)cap ? (unsigned)left + 1 : cap;
}

static int block_deleted(const consumer *c) {
    fprintf(stderr, PROG ": block %d was deleted\n", c->opt.key);
    return EXIT_SHM;
}

/* Sleeps ms (cut short by a signal or --seconds), and now and then makes
 * sure that the block is still there: a sleep is not a wait, and nothing
 * would tell a deleted block from a quiet one. */
static int nap(consumer *c, unsigned ms) {
    uint64_t now = util_now_ms();
    if (now - c->last_block_check >= BLOCK_CHECK_MS) {
        c->last_block_check = now;
        if (!util_block_exists(c->opt.key, c->block->iShmID)) return block_deleted(c);
    }
    ms = sleep_bound(c, ms);
    if (ms) util_sleep_ms(ms);
    return -1;
}

/* The tick of entry i, or 0 (no frame) outside the table.  Read without
 * the lock: the header is shared, and the index came from it. */
static uint32_t entry_tick(const TStreamHeader *h, int i) {
    if (i < 0 || i >= SHM_STREAM_ENTRY_COUNT) return 0;
    return __atomic_load_n(&h->atEntry[i].dwTimeTick, __ATOMIC_RELAXED);
}

/* A timeshift reader's next frame is not old enough yet: only time changes
 * that, so it sleeps for the rest of that frame's delay.  The frame is the
 * one after its position, or, for a reader that has none yet, at best the
 * oldest; both are read without the lock and are a guess, which costs at
 * worst one more query or TIMESHIFT_NAP_MS.  Ticks move in steps of
 * 1000 / gShm_Clktck ms, and no answer changes before the next step. */
static int wait_for_age(consumer *c, const TBufClient *client, const TQueryParam *q) {
    TStreamHeader *h = (TStreamHeader *)c->sector->pHeader;
    unsigned rest = gShm_Clktck && gShm_Clktck <= 1000 ? 1000u / gShm_Clktck : 1u; /* one step */
    uint32_t tick, age = 0;
    int next = -1;
    if (!client || client->iIndex < 0 ||
        SharedMem_AdaptiveNextIndex(h, client->iIndex, client->dwTimeTick, &next) != 0)
        next = __atomic_load_n(&h->iOldestIndex, __ATOMIC_ACQUIRE);
    tick = entry_tick(h, next);
    if (tick && SharedMem_CompareTick(q->dwRefTimeTick, tick, &age) < 0) age = 0; /* committed after the query */
    if (tick && age < c->opt.delay) rest = (unsigned)(c->opt.delay - age);
    return nap(c, rest < TIMESHIFT_NAP_MS ? rest : TIMESHIFT_NAP_MS);
}

/* A record positioned at the latest frame, for a wait that should end at
 * the next commit: the query found nothing to start at (--key-start before
 * the first key frame) or the frame it chose was being overwritten, and
 * nothing changes that but the producer.  NULL for an empty queue: then any
 * frame ends the wait.  Read without the lock; had a commit come meanwhile,
 * the wait sees it and returns at once. */
static const TBufClient *at_latest(const consumer *c, TBufClient *record) {
    const TStreamHeader *h = (const TStreamHeader *)c->sector->pHeader;
    int latest = __atomic_load_n(&h->iLatestIndex, __ATOMIC_ACQUIRE);
    if (latest < 0 || latest >= SHM_STREAM_ENTRY_COUNT) return NULL;
    memset(record, 0, sizeof *record);
    record->iIndex = latest;
    record->iLastIndex = record->iCacheIndex = -1;
    record->dwTimeTick = entry_tick(h, latest);
    record->pSector = c->sector;
    return record;
}

/* Nothing to take now: wait until the producer commits (or resets the
 * sector), a bounded while, instead of asking again and again. */
static int wait_for_news(consumer *c, const TBufClient *client, const TQueryParam *q) {
    TBufClient record;
    const TBufClient *position = client;
    if (c->opt.until_end && client != NULL) {
        switch (SharedMem_StreamEnded(c->sector, client)) {
        case SHM_END_MARKED: fprintf(stderr, PROG ": the writer ended the stream\n"); return EXIT_DONE;
        case SHM_END_WRITER_GONE:
            fprintf(stderr, PROG ": the writer died without ending the stream\n");
            return EXIT_DONE;
        default: break;
        }
    }
    if (c->opt.poll) return nap(c, (unsigned)c->opt.poll_ms);
    if (q->iResult == SHM_QRES_WAIT) return wait_for_age(c, client, q);
    /* The reader's own position would report its next frame as new at
     * once, however often the take refuses it. */
    if (q->iResult == SHM_QRES_UNAVAILABLE) position = at_latest(c, &record);
    switch (SharedMem_WaitFrame(c->sector, position, (int)sleep_bound(c, WAIT_SLICE_MS))) {
    case SHM_WAIT_REMOVED: return block_deleted(c);
    case -1: return nap(c, 1); /* a header it cannot read: the query says what is wrong */
    default: return -1;        /* ready or timed out: ask again */
    }
}

static void hold(const consumer *c) {
    uint64_t until = util_now_ms() + c->opt.hold_ms, now;
    while (!util_stop && (now = util_now_ms()) < until) util_sleep_ms((unsigned)(until - now));
}

static int read_frames(consumer *c) {
    TBufClient *client = NULL; /* created by the first query, freed at the end */
    uint32_t flags = c->opt.cache ? SHM_QUERY_CACHE : SHM_QUERY_RING;
    int status = -1;
    /* In place: the frame in hand goes back inside the take of the next. */
    if (!c->opt.cache) flags |= SHM_QUERY_HAND_OVER;
    if (c->opt.delay) flags |= SHM_QUERY_HOLD_BACK;
    if (c->opt.key_start) flags |= SHM_QUERY_KEY_START;
    if (c->opt.from_oldest) flags |= SHM_QUERY_FROM_OLDEST;
    if (c->opt.key_only) flags |= SHM_QUERY_KEY_ONLY;
    if (c->opt.pace) flags |= SHM_QUERY_PACE;
    while (status < 0) {
        TQueryParam q;
        void *data = NULL;
        uint32_t size = 0;
        if (util_stop) {
            status = 128 + util_stop;
            break;
        }
        if (bound_reached(c)) break;
        /* The query writes into the record: set it up again every time. */
        memset(&q, 0, sizeof q);
        q.dwFlags = flags;
        q.dwDelay = (uint32_t)c->opt.delay;
        q.dwRefTimeTick = 0; /* now */
        q.dwInterval = (uint32_t)c->opt.pace;
        q.iResult = -1; /* left alone when the queue is empty */
        if (SharedMem_QueryReadBuffer(c->sector, &client, &data, &size, &q) == 0) {
            if (client->iHoldKind == SHM_HOLD_CACHE) c->copies++;
            c->delay_sum += q.dwDelay;
            if (q.dwDelay > c->delay_max) c->delay_max = q.dwDelay;
            status = deliver(c, (const uint8_t *)data, size);
            if (c->opt.hold_ms) hold(c);
            if (c->opt.cache) SharedMem_ReleaseBufClient(client); /* else kept until the next is taken */
            continue;
        }
        switch (q.iResult) {
        case SHM_QRES_NOT_KEY: c->not_key++; break; /* skipped; the next one at once */
        case SHM_QRES_NOT_YET: c->paced++; break;
        case SHM_QRES_LAYER: c->layer++; break;
        case SHM_QRES_OLDER: c->older++; break;
        case SHM_QRES_NO_MEMORY:
        case SHM_QRES_MISUSE:
            fprintf(stderr, PROG ": the frame query refused the reader (result %d)\n", (int)q.iResult);
            status = EXIT_SHM;
            break;
        case SHM_QRES_OK:
        case SHM_QRES_CALIBRATED:
        case SHM_QRES_JUMPED:
        case SHM_QRES_CROSSOVER: /* no copy could be made: the frame is lost to us */
            c->copy_failed++;
            status = wait_for_news(c, client, &q);
            break;
        default: /* empty queue, at the latest frame, waiting for the delay, no
                  * frame to start at yet, or the frame is being overwritten */
            status = wait_for_news(c, client, &q);
            break;
        }
    }
    SharedMem_FreeBufClient(&client); /* gives back anything still held */
    return status < 0 ? EXIT_DONE : status;
}

static int read_items(consumer *c) {
    TBufClient *client = NULL;
    int status = -1;
    while (status < 0) {
        void *data = NULL;
        uint32_t size = 0;
        if (util_stop) {
            status = 128 + util_stop;
            break;
        }
        if (bound_reached(c)) break;
        if (SharedMem_QueryReadCache(c->sector, &client, &data, &size, NULL) == 0) {
            status = deliver(c, (const uint8_t *)data, size);
            if (c->opt.hold_ms) hold(c);
            SharedMem_ReleaseReadCache(c->sector, client);
            continue;
        }
        status = nap(c, (unsigned)c->opt.poll_ms); /* no item newer than the last one; no wait for caches */
    }
    /* The record of a cache reader has no owner: freeing it releases
     * nothing, which is why every item was released above. */
    SharedMem_FreeBufClient(&client);
    return status < 0 ? EXIT_DONE : status;
}

static const char *describe(const consumer *c, char *text, size_t size) {
    snprintf(text, size, "%s%s%s%s%s%s", c->opt.cache ? "add-on copies" : "in place",
             c->opt.delay ? ", timeshift" : ", live", c->opt.key_start ? ", key start" : "",
             c->opt.from_oldest ? ", from the oldest" : "",
             c->opt.key_only ? ", key frames only" : "", c->opt.pace ? ", paced" : "");
    return text;
}

int main(int argc, char **argv) {
    consumer c;
    int status, mode = 0, kind = 0;
    char how[120];

    memset(&c, 0, sizeof c);
    status = parse_options(argc, argv, &c.opt);
    if (status >= 0) return status;

    util_catch_stop_signals(); /* a signal cuts a sleep short */
    signal(SIGPIPE, SIG_IGN); /* a closed pipe shows as a write error */

    if (!c.opt.output || !strcmp(c.opt.output, "-")) {
        /* Frames to standard output: keep it for them alone, and let the
         * library's own messages go to standard error. */
        c.out_fd = dup(STDOUT_FILENO);
        if (c.out_fd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
            fprintf(stderr, PROG ": cannot set up standard output: %s\n", strerror(errno));
            return EXIT_OUTPUT;
        }
    } else {
        c.out_fd = open(c.opt.output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (c.out_fd < 0) {
            fprintf(stderr, PROG ": cannot create %s: %s\n", c.opt.output, strerror(errno));
            return EXIT_OUTPUT;
        }
    }

    if (!getenv("SHM_DEBUG")) gShm_DebugLevel = 3; /* the library's errors only */
    if (SharedMem_Attach(&c.block, 0, c.opt.key, 1) != 0) {
        fprintf(stderr, PROG ": no block under key %d (allocate it first: shmem-allocate)\n", c.opt.key);
        return EXIT_OPEN;
    }
    status = -1;
    if (SharedMem_InitSectorByTag(c.block, &c.sector, c.opt.tag, c.opt.id) != 0) {
        fprintf(stderr, PROG ": block %d has no sector tagged '%s'\n", c.opt.key, c.opt.tag);
        status = EXIT_OPEN;
    } else {
        SharedMem_GetSectorType(c.sector, &mode, &kind);
        if (mode != (c.opt.cache_sector ? SHM_MODE_CACHE : SHM_MODE_STREAM)) {
            fprintf(stderr, PROG ": sector '%s' of block %d is %s%s\n", c.opt.tag, c.opt.key,
                    mode == SHM_MODE_CACHE ? "a cache sector, not a frame queue" : "a frame queue, not a cache sector",
                    mode == SHM_MODE_CACHE ? " (read it with --cache-sector)" : "");
            status = EXIT_OPEN;
        }
    }
    if (status < 0) {
        if (c.opt.cache && !c.sector->pCacheHeader)
            fprintf(stderr, PROG ": attach ID %d has no add-on cache in block %d (IDs 0 and 1 use the "
                            "'streaming' cache sector, ID 2 'recorder' or 'streaming'); frames come in place\n",
                    c.opt.id, c.opt.key);
        if (c.opt.delay && !c.opt.cache_sector && !((const TStreamHeader *)c.sector->pHeader)->byTimeshift)
            fprintf(stderr, PROG ": '%s' is not a timeshift sector: --delay has no effect\n", c.opt.tag);
        if (c.opt.cache_sector)
            fprintf(stderr, PROG ": reading cache sector '%s' of block %d as attach ID %d\n", c.opt.tag, c.opt.key,
                    c.opt.id);
        else
            fprintf(stderr, PROG ": reading frame queue '%s' of block %d as attach ID %d (%s)\n", c.opt.tag,
                    c.opt.key, c.opt.id, describe(&c, how, sizeof how));
        c.started = c.last_block_check = util_now_ms();
        status = c.opt.cache_sector ? read_items(&c) : read_frames(&c);

        fprintf(stderr, PROG ": %lu frames taken (%lu as add-on copies, %llu bytes), %lu skipped (not key %lu, "
                        "paced %lu, layer %lu, older %lu, copy failed %lu)",
                c.taken, c.copies, c.bytes, c.not_key + c.paced + c.layer + c.older + c.copy_failed, c.not_key,
                c.paced, c.layer, c.older, c.copy_failed);
        if (c.taken && !c.opt.cache_sector)
            fprintf(stderr, ", delay mean %llu ms max %u ms", c.delay_sum / c.taken, (unsigned)c.delay_max);
        if (c.opt.verify) fprintf(stderr, ", %lu bad", c.bad);
        fputc('\n', stderr);
        if (c.opt.verify && c.bad && (status == EXIT_DONE || status >= 128)) status = EXIT_VERIFY;
    }
    if (c.sector) SharedMem_DeinitSector(&c.sector);
    SharedMem_Detach(&c.block);
    close(c.out_fd);
    return status;
}
