/*
 * shmem-producer - writes an H.264 stream into a frame queue, one access
 * unit (one coded picture) per frame, the way a device's encoder process
 * feeds the readers.  A worked example of the writer side of shmem.h:
 *
 *   SharedMem_Attach / SharedMem_InitSectorByTag   open the frame queue
 *   SharedMem_SetWriteMode                         step over frames readers hold
 *   SharedMem_RequestWriteBuffer                   reserve room for a frame
 *   (memcpy)                                       write it in place
 *   SharedMem_UpdateWrite                          commit it, key or P-frame
 *   SharedMem_GetLastError                         why a reservation failed
 *   SharedMem_ResetSector                          recover from a dead reader
 *   SharedMem_RequestWriteCache / UpdateWriteCache key-frame snapshots
 *   SharedMem_DeinitSector / SharedMem_Detach      close on exit or signal
 *
 * Frames in the queue.  A frame is the access unit's bytes exactly as they
 * stand in the input (Annex-B, with its start codes), followed by 0 to 3
 * zero bytes up to the next multiple of 4: the queue records every size
 * rounded up to 4 and hands that size to the readers, and the bytes after
 * a frame would otherwise be whatever an older frame left there.  An
 * access unit never ends in a zero byte (annexb.h), so a reader gets the
 * exact length back by dropping at most 3 zero bytes at the end; a decoder
 * that is fed them ignores them anyway (trailing_zero_8bits).  No length
 * prefix is needed, and any Annex-B reader can use the frames as they are.
 *
 * Readers that do not let go.  The producer writes as a writer that steps
 * over held frames (SHM_WRITE_STEP_OVER): a frame that a reader holds keeps
 * its bytes, and the writer goes on after them, so a stuck reader (a paused
 * pipeline, a stopped process) loses frames itself and never holds the
 * camera up.
 *
 * Waiting for readers.  The writer never overwrites a frame that a reader
 * holds, or (with --lossless) one that nobody has read: when it cannot step
 * over (unread frames, or more held frames than the library parks) the
 * reservation is refused (SHM_WERR_OCCUPIED, SHM_WERR_UNREAD), and the
 * producer sleeps in SharedMem_WaitWritable until the reader releases (or
 * takes) the entry in the way, then tries the same frame again.  Each wait is bounded (200 ms,
 * and never past the stall bound below), so a signal ends the producer
 * promptly and a reader that never wakes it costs time, not a hang.  A
 * reader that dies while it holds a frame: on a block made by this build
 * the library knows which attach IDs are alive and clears a dead reader's
 * holds itself, so the producer waits for living readers only, and with
 * --lossless it resets the sector when nobody alive could read its unread
 * frames (SharedMem_GetLiveAttachIDs): a reset never breaks a live hold
 * there.  On a block without liveness semaphores (made by an older build)
 * a dead reader's hold stays for ever and cannot be told from a live one,
 * so when the same entry has refused the writer for longer than --stall-ms
 * (default 2000; the time waited counts), the producer resets the sector
 * and says so on standard error.  The reset drops every frame in the queue
 * and every hold on them: readers start again at the next frame; one that
 * was still reading a frame in place at that moment may see its bytes
 * overwritten, so readers of such blocks should copy a frame out promptly
 * (the example consumer does, and keeps it held only until it has the next
 * one).
 *
 * The producer opens the frame queue with attach ID 100: IDs 0 to 15 are
 * for readers that hold frames, and IDs 0 to 2 would also bind (and clear)
 * an add-on cache.  Library messages go to standard output; with SHM_DEBUG
 * unset the producer lets through errors only (grade 3).
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "annexb.h"
#include "example_util.h"
#include "shmem.h"
#include "test_pattern.h"

#define PROG "shmem-producer"
#define PRODUCER_ATTACH_ID 100
#define PATTERN_GOP 25 /* every 25th test frame is a key frame */
#define WAIT_SLICE_MS 200 /* the longest wait for readers: how late a signal may be noticed */

enum {
    EXIT_DONE = 0,      /* the whole input was written */
    EXIT_USAGE = 1,     /* bad command line */
    EXIT_OPEN = 2,      /* no such block, no such tag, or a sector of the wrong mode */
    EXIT_INPUT = 3,     /* unreadable, not H.264, or truncated input */
    EXIT_SHM = 4,       /* the block went away or a commit failed */
    EXIT_SKIPPED = 5    /* input done, but frames larger than the sector were skipped */
};

static const char usage_text[] =
    "usage: " PROG " --key KEY --tag TAG [options] [FILE]\n"
    "Writes the H.264 Annex-B stream in FILE (default: standard input, also \"-\")\n"
    "into the frame queue TAG of the shared memory block KEY, one access unit per\n"
    "frame: IDR pictures as key frames, all others as P-frames.\n"
    "\n"
    "  --key KEY        block key, decimal or 0x hex (the shmkey of config_shmem.xml)\n"
    "  --tag TAG        tag of the frame queue\n"
    "  --rate FPS       frames per second (default: as fast as the readers let it)\n"
    "  --loop N         write FILE N times, 0 for ever (default 1; needs a file)\n"
    "  --lossless       mark frames unread (SHM_FLAG_UNREAD): none is overwritten\n"
    "                   before a reader took it\n"
    "  --stall-ms MS    reset the sector when the same frame has kept the writer out\n"
    "                   for MS milliseconds (default 2000; 0: wait for ever), on a\n"
    "                   block without liveness semaphores (on others the library\n"
    "                   clears a dead reader's holds, and --lossless resets only when\n"
    "                   no reader is alive)\n"
    "  --snapshot TAG   also store every key frame in the cache sector TAG\n"
    "  --end            when all input is written, mark the end of the stream\n"
    "                   (SharedMem_EndStream): readers that ask for it end there\n"
    "  --pattern N      write N self-checking test frames instead of video, of random\n"
    "                   sizes from 64 bytes to --pattern-max (default: a quarter of\n"
    "                   the data area), every 25th a key frame\n"
    "  --pattern-max B  largest test frame in bytes\n"
    "  --run R          run number written into the test frames (default 1); give a\n"
    "                   restarted producer a higher one\n"
    "  --seed S         seed of the test frames' sizes and bytes (default 1)\n"
    "  --help           this text\n"
    "\n"
    "Exit status: 0 all input written; 1 bad command line; 2 no such block or tag,\n"
    "or the tag names a cache sector; 3 the input cannot be read, is not H.264 or\n"
    "is truncated (what came before was written); 4 the block was deleted or a\n"
    "commit failed; 5 all input done but frames larger than the sector were\n"
    "skipped; 128+N ended by signal N (130 SIGINT, 143 SIGTERM), cleanly.\n";

typedef struct options {
    int key;
    const char *tag, *snapshot_tag, *input;
    double rate;
    uint64_t loops, stall_ms, pattern, pattern_max, run, seed;
    int lossless, end;
} options;

typedef struct producer {
    options opt;
    TShmBlock *block;
    TShmSector *sector, *snapshot;
    uint32_t area;            /* bytes of the frame queue's data area */
    uint64_t next_due;        /* --rate: when the next frame is due */
    unsigned long frames, keys, too_large, resets, snapshots, snapshots_missed;
    unsigned long long bytes;
} producer;

/* Fills o; returns -1 when all is well, or the exit status to end with. */
static int parse_options(int argc, char **argv, options *o) {
    int i;
    memset(o, 0, sizeof *o);
    o->loops = 1;
    o->stall_ms = 2000;
    o->run = 1;
    o->seed = 1;
    for (i = 1; i < argc; i++) {
        const char *a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : NULL;
        if (!strcmp(a, "--help")) {
            fputs(usage_text, stdout);
            return EXIT_DONE;
        } else if (!strcmp(a, "--lossless")) {
            o->lossless = 1;
        } else if (!strcmp(a, "--end")) {
            o->end = 1;
        } else if (!strcmp(a, "--key")) {
            if (util_parse_key(v, &o->key)) return util_bad_value(PROG, a, v);
            i++;
        } else if (!strcmp(a, "--tag") || !strcmp(a, "--snapshot")) {
            if (!v || !*v || strlen(v) > SHM_TAG_MAXLEN) return util_bad_value(PROG, a, v);
            if (a[2] == 't') o->tag = v; else o->snapshot_tag = v;
            i++;
        } else if (!strcmp(a, "--rate")) {
            if (util_parse_positive(v, 1000.0, &o->rate)) return util_bad_value(PROG, a, v);
            i++;
        } else if (!strcmp(a, "--loop")) {
            if (util_parse_u64(v, 0, UINT32_MAX, &o->loops)) return util_bad_value(PROG, a, v);
            i++;
        } else if (!strcmp(a, "--stall-ms")) {
            if (util_parse_u64(v, 0, 86400000, &o->stall_ms)) return util_bad_value(PROG, a, v);
            i++;
        } else if (!strcmp(a, "--pattern")) {
            if (util_parse_u64(v, 1, UINT32_MAX, &o->pattern)) return util_bad_value(PROG, a, v);
            i++;
        } else if (!strcmp(a, "--pattern-max")) {
            if (util_parse_u64(v, TP_MIN_SIZE, UINT32_MAX, &o->pattern_max)) return util_bad_value(PROG, a, v);
            i++;
        } else if (!strcmp(a, "--run")) {
            if (util_parse_u64(v, 0, UINT32_MAX, &o->run)) return util_bad_value(PROG, a, v);
            i++;
        } else if (!strcmp(a, "--seed")) {
            if (util_parse_u64(v, 1, UINT64_MAX, &o->seed)) return util_bad_value(PROG, a, v);
            i++;
        } else if (a[0] == '-' && a[1] != '\0') {
            fprintf(stderr, PROG ": unknown option '%s' (see --help)\n", a);
            return EXIT_USAGE;
        } else if (!o->input) {
            o->input = a;
        } else {
            fprintf(stderr, PROG ": more than one input file (see --help)\n");
            return EXIT_USAGE;
        }
    }
    if (!o->key || !o->tag) {
        fprintf(stderr, PROG ": --key and --tag are required (see --help)\n");
        return EXIT_USAGE;
    }
    if (o->pattern && o->input) {
        fprintf(stderr, PROG ": --pattern writes test frames; give no input file\n");
        return EXIT_USAGE;
    }
    if (!o->pattern && o->loops != 1 && (!o->input || !strcmp(o->input, "-"))) {
        fprintf(stderr, PROG ": --loop needs an input file, not standard input\n");
        return EXIT_USAGE;
    }
    return -1;
}

/* Opens the sector tagged tag and checks that it has the wanted mode. */
static int open_sector(producer *p, const char *tag, int want_mode, TShmSector **sector) {
    int mode = 0, kind = 0;
    if (SharedMem_InitSectorByTag(p->block, sector, tag, PRODUCER_ATTACH_ID) != 0) {
        fprintf(stderr, PROG ": block %d has no sector tagged '%s'\n", p->opt.key, tag);
        return EXIT_OPEN;
    }
    SharedMem_GetSectorType(*sector, &mode, &kind);
    if (mode != want_mode) {
        fprintf(stderr, PROG ": sector '%s' of block %d is %s, not %s\n", tag, p->opt.key,
                mode == SHM_MODE_CACHE ? "a cache sector" : "a frame queue",
                want_mode == SHM_MODE_CACHE ? "a cache sector" : "a frame queue");
        return EXIT_OPEN;
    }
    /* One writer per frame queue: a second producer ends here. */
    if (mode == SHM_MODE_STREAM && SharedMem_ClaimWriter(*sector) != 0) {
        const int other = SharedMem_GetWriterPid(*sector);
        if (other > 0)
            fprintf(stderr, PROG ": frame queue '%s' of block %d is written by process %d\n", tag, p->opt.key, other);
        else
            fprintf(stderr, PROG ": frame queue '%s' of block %d has another writer\n", tag, p->opt.key);
        return EXIT_OPEN;
    }
    return -1;
}

/* With --rate, waits until the next frame is due.  After a long wait for
 * readers the schedule starts again rather than catching up in a burst. */
static void pace(producer *p) {
    uint64_t period, now;
    if (p->opt.rate <= 0.0) return;
    period = (uint64_t)(1000.0 / p->opt.rate + 0.5);
    now = util_now_ms();
    if (p->next_due == 0 || p->next_due + period < now) p->next_due = now;
    while (!util_stop && (now = util_now_ms()) < p->next_due) util_sleep_ms((unsigned)(p->next_due - now));
    p->next_due += period;
}

/* The entry that keeps the writer out: the first one from the write
 * position on, in the order the writer meets them, that a reader holds or
 * that is still unread.  Read without the lock, for the message and for
 * telling whether it is still the same frame; nothing depends on it. */
typedef struct blocker {
    int index;
    uint32_t tick, flags;
    uint8_t refs[SHM_REF_SLOTS];
} blocker;

static void find_blocker(const TStreamHeader *h, blocker *b) {
    int i = h->iWriteIndex, steps;
    b->index = -1;
    b->tick = 0;
    for (steps = 0; steps < SHM_STREAM_ENTRY_COUNT; steps++, i++) {
        const TShmEntry *e;
        if (i < 0 || i >= SHM_STREAM_ENTRY_COUNT || i > h->iBoundaryIndex) i = 0;
        e = &h->atEntry[i];
        if (memcmp(e->abyRefCount, g_abyNULLArray, SHM_REF_SLOTS) != 0 || (e->dwFlags & SHM_FLAG_UNREAD)) {
            b->index = i;
            b->tick = e->dwTimeTick;
            b->flags = e->dwFlags;
            memcpy(b->refs, e->abyRefCount, SHM_REF_SLOTS);
            return;
        }
    }
}

static void describe_blocker(const blocker *b, char *text, size_t size) {
    char ids[SHM_REF_SLOTS * 4] = "";
    size_t used = 0;
    int id;
    if (b->index < 0) {
        snprintf(text, size, "an entry that is no longer held");
        return;
    }
    for (id = 0; id < SHM_REF_SLOTS; id++)
        if (b->refs[id]) used += (size_t)snprintf(ids + used, sizeof ids - used, "%s%d", used ? "," : "", id);
    if (used)
        snprintf(text, size, "entry %d, held by attach ID %s,", b->index, ids);
    else
        snprintf(text, size, "entry %d, not read by anybody yet,", b->index);
}

enum { WROTE, SKIPPED, STOPPED, FAILED };

/* Writes one frame: reserve, copy with zero padding, commit.  Waits while
 * readers keep the writer out, and resets the sector when one entry does
 * so for longer than the stall bound. */
static int write_frame(producer *p, const uint8_t *data, uint32_t size, int key, unsigned long number) {
    const TStreamHeader *h = (const TStreamHeader *)p->sector->pHeader;
    uint32_t need = (size + 3u) & ~3u;
    uint64_t since = 0;
    blocker last;
    last.index = -1;
    last.tick = 0;
    for (;;) {
        void *room = NULL;
        int error = 0;
        uint64_t now, wait_ms;
        uint32_t live = 0;
        blocker b;
        if (need < size || need > p->area) {
            fprintf(stderr, PROG ": frame %lu (%u bytes) is larger than the data area of '%s' (%u bytes); skipped\n",
                    number, (unsigned)size, p->opt.tag, (unsigned)p->area);
            p->too_large++;
            return SKIPPED;
        }
        if (util_stop) return STOPPED;
        if (SharedMem_RequestWriteBuffer(p->sector, &room, need) == 0) {
            TWriteParam w;
            memcpy(room, data, size);
            memset((uint8_t *)room + size, 0, need - size);
            w.pData = room;
            w.dwFlags = (key ? 0u : SHM_FLAG_PFRAME) | (p->opt.lossless ? SHM_FLAG_UNREAD : 0u);
            w.dwSize = need;
            w.dwTimeTick = 0; /* stamped with the current tick */
            if (SharedMem_UpdateWrite(p->sector, &w) != 0) {
                fprintf(stderr, PROG ": the commit of frame %lu failed (was the sector reconfigured?)\n", number);
                return FAILED;
            }
            p->frames++;
            p->keys += key ? 1 : 0;
            p->bytes += size;
            return WROTE;
        }
        SharedMem_GetLastError(p->sector, &error);
        now = util_now_ms();
        if (error == SHM_WERR_TOO_LARGE) { /* the area was made smaller meanwhile */
            p->area = h->dwEndOffset > h->dwStartOffset ? h->dwEndOffset - h->dwStartOffset : 0;
            fprintf(stderr, PROG ": frame %lu (%u bytes) is larger than the data area of '%s' (now %u bytes); skipped\n",
                    number, (unsigned)size, p->opt.tag, (unsigned)p->area);
            p->too_large++;
            return SKIPPED;
        }
        if (error != SHM_WERR_OCCUPIED && error != SHM_WERR_UNREAD) {
            /* No writer error: the semaphore could not be taken. */
            if (!util_block_exists(p->opt.key, p->block->iShmID)) {
                fprintf(stderr, PROG ": block %d was deleted\n", p->opt.key);
                return FAILED;
            }
            if (util_stop) return STOPPED;
            if (!since) since = now;
            if (now - since > 2000) {
                fprintf(stderr, PROG ": the reservation keeps failing (semaphore of '%s')\n", p->opt.tag);
                return FAILED;
            }
            util_sleep_ms(1);
            continue;
        }
        if (p->block->iLiveSemBase >= 0) {
            /* A block that knows which readers are alive: the library clears
             * a dead reader's holds itself, so a held frame is a living
             * reader's, worth waiting for.  Unread frames nobody alive can
             * read are dropped with the queue.  (The live readers are asked
             * only then: 16 semaphore reads.) */
            if (error == SHM_WERR_UNREAD && SharedMem_GetLiveAttachIDs(p->block, &live, NULL) == 0 && live == 0) {
                fprintf(stderr, PROG ": nobody alive reads '%s' and its unread frames; resetting the sector\n",
                        p->opt.tag);
                if (SharedMem_ResetSector(p->sector) != 0) {
                    fprintf(stderr, PROG ": the reset of '%s' failed\n", p->opt.tag);
                    return FAILED;
                }
                p->resets++;
                continue;
            }
            since = now; /* no stall bound */
        } else {
            /* Without it a frame held for stall-ms may be a dead reader's:
             * the frame in the way has a clock of its own. */
            find_blocker(h, &b);
            if (!since || b.index != last.index || b.tick != last.tick) {
                since = now;
                last = b;
            } else if (p->opt.stall_ms && now - since >= p->opt.stall_ms) {
                char who[160];
                describe_blocker(&b, who, sizeof who);
                fprintf(stderr, PROG ": %s has kept the writer out of '%s' for %llu ms; resetting the sector\n", who,
                        p->opt.tag, (unsigned long long)(now - since));
                if (SharedMem_ResetSector(p->sector) != 0) {
                    fprintf(stderr, PROG ": the reset of '%s' failed\n", p->opt.tag);
                    return FAILED;
                }
                p->resets++;
                since = 0;
                continue;
            }
        }
        /* Sleep until the entry that refused us is released or read, but
         * not past the stall bound: the reset above must come on time. */
        wait_ms = WAIT_SLICE_MS;
        if (p->opt.stall_ms && p->opt.stall_ms - (now - since) < wait_ms)
            wait_ms = p->opt.stall_ms - (now - since);
        switch (SharedMem_WaitWritable(p->sector, (int)wait_ms)) {
        case SHM_WAIT_REMOVED:
            fprintf(stderr, PROG ": block %d was deleted\n", p->opt.key);
            return FAILED;
        case -1: util_sleep_ms(1); break; /* a header it cannot read: the reservation says what is wrong */
        default: break;                   /* released, read, or timed out: reserve again */
        }
    }
}

/* A copy of a key frame in the snapshot cache sector; skipped (and
 * counted) when it does not fit a buffer or every buffer is in use. */
static void store_snapshot(producer *p, const uint8_t *data, uint32_t size) {
    const TCacheHeader *c = (const TCacheHeader *)p->snapshot->pHeader;
    void *room = NULL;
    TWriteParam w;
    if (size > c->dwCacheUnit || SharedMem_RequestWriteCache(p->snapshot, &room, size) != 0) {
        p->snapshots_missed++;
        return;
    }
    memcpy(room, data, size);
    w.pData = room;
    w.dwFlags = 0;
    w.dwSize = size;
    w.dwTimeTick = 0;
    if (SharedMem_UpdateWriteCache(p->snapshot, &w) == 0)
        p->snapshots++;
    else
        p->snapshots_missed++;
}

/* number: the frame's place in the input, for messages. */
static int put_frame(producer *p, const uint8_t *data, uint32_t size, int key, unsigned long number) {
    int r;
    pace(p);
    r = write_frame(p, data, size, key, number);
    if (r == WROTE && key && p->snapshot) store_snapshot(p, data, size);
    return r;
}

static int run_video(producer *p) {
    const char *name = p->opt.input && strcmp(p->opt.input, "-") ? p->opt.input : NULL;
    static uint8_t chunk[65536];
    uint64_t loop;
    unsigned long number = 0;
    int fd = name ? open(name, O_RDONLY) : STDIN_FILENO;
    int status = EXIT_DONE;
    if (fd < 0) {
        fprintf(stderr, PROG ": cannot open %s: %s\n", name, strerror(errno));
        return EXIT_INPUT;
    }
    for (loop = 0; status == EXIT_DONE && (p->opt.loops == 0 || loop < p->opt.loops); loop++) {
        annexb_splitter s;
        int eof = 0;
        annexb_init(&s, 0);
        if (loop > 0 && lseek(fd, 0, SEEK_SET) != 0) {
            fprintf(stderr, PROG ": cannot rewind %s: %s\n", name, strerror(errno));
            status = EXIT_INPUT;
        }
        while (status == EXIT_DONE && !eof) {
            annexb_unit u;
            int r;
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) {
                if (util_stop) status = 128 + util_stop;
                continue;
            }
            if (n < 0) {
                fprintf(stderr, PROG ": cannot read %s: %s\n", name ? name : "standard input", strerror(errno));
                status = EXIT_INPUT;
                break;
            }
            if (n == 0) {
                eof = 1;
                annexb_finish(&s);
            } else {
                annexb_feed(&s, chunk, (size_t)n); /* a failure shows in annexb_next */
            }
            while ((r = annexb_next(&s, &u)) > 0 && status == EXIT_DONE) {
                if (r == ANNEXB_SKIPPED) {
                    fprintf(stderr, PROG ": %s\n", s.message);
                    continue;
                }
                switch (put_frame(p, u.data, (uint32_t)u.size, u.key, number++)) {
                case STOPPED: status = 128 + util_stop; break;
                case FAILED: status = EXIT_SHM; break;
                default: break;
                }
            }
            if (r == ANNEXB_BAD && status == EXIT_DONE) {
                fprintf(stderr, PROG ": %s: %s\n", name ? name : "standard input", s.message);
                status = EXIT_INPUT;
            }
        }
        annexb_free(&s);
    }
    if (name) close(fd);
    return status;
}

/* Sizes spread evenly over the powers of two from 64 bytes to max, so
 * that small and large frames both come often. */
static uint32_t pattern_size(uint64_t *rng, uint32_t max) {
    uint32_t low = TP_MIN_SIZE, high;
    int bits = 6, top = 6;
    while (top < 31 && (1u << (top + 1)) <= max) top++;
    bits += (int)(tp_random(rng) % (uint64_t)(top - 6 + 1));
    low = 1u << bits;
    high = bits >= 31 ? max : (1u << (bits + 1)) - 1;
    if (high > max) high = max;
    return low + (uint32_t)(tp_random(rng) % (uint64_t)(high - low + 1));
}

static int run_pattern(producer *p) {
    uint64_t rng = p->opt.seed, seq;
    uint32_t max = p->opt.pattern_max ? (uint32_t)p->opt.pattern_max : p->area / 4;
    uint8_t *frame;
    int status = EXIT_DONE;
    if (max < TP_MIN_SIZE || max > p->area) {
        fprintf(stderr, PROG ": test frames of up to %u bytes do not suit a data area of %u bytes\n",
                (unsigned)max, (unsigned)p->area);
        return EXIT_USAGE;
    }
    frame = (uint8_t *)malloc(max);
    if (!frame) {
        fprintf(stderr, PROG ": out of memory\n");
        return EXIT_SHM;
    }
    for (seq = 0; seq < p->opt.pattern && status == EXIT_DONE; seq++) {
        uint32_t size = pattern_size(&rng, max);
        int key = seq % PATTERN_GOP == 0;
        tp_make(frame, size, (uint32_t)p->opt.run, (uint32_t)seq, key, &rng);
        switch (put_frame(p, frame, size, key, (unsigned long)seq)) {
        case STOPPED: status = 128 + util_stop; break;
        case FAILED: status = EXIT_SHM; break;
        default: break;
        }
    }
    free(frame);
    return status;
}

int main(int argc, char **argv) {
    producer p;
    const TStreamHeader *h;
    int status;

    memset(&p, 0, sizeof p);
    status = parse_options(argc, argv, &p.opt);
    if (status >= 0) return status;

    util_catch_stop_signals(); /* a signal ends a wait on input or on readers */

    if (!getenv("SHM_DEBUG")) gShm_DebugLevel = 3; /* the library's errors only */
    if (SharedMem_Attach(&p.block, 0, p.opt.key, 1) != 0) {
        fprintf(stderr, PROG ": no block under key %d (allocate it first: shmem-allocate)\n", p.opt.key);
        return EXIT_OPEN;
    }
    status = open_sector(&p, p.opt.tag, SHM_MODE_STREAM, &p.sector);
    if (status < 0) SharedMem_SetWriteMode(p.sector, SHM_WRITE_STEP_OVER);
    if (status < 0 && p.opt.snapshot_tag) status = open_sector(&p, p.opt.snapshot_tag, SHM_MODE_CACHE, &p.snapshot);
    if (status < 0) {
        h = (const TStreamHeader *)p.sector->pHeader;
        p.area = h->dwEndOffset > h->dwStartOffset ? h->dwEndOffset - h->dwStartOffset : 0;
        fprintf(stderr, PROG ": writing frame queue '%s' of block %d (data area %u bytes)\n", p.opt.tag, p.opt.key,
                (unsigned)p.area);
        status = p.opt.pattern ? run_pattern(&p) : run_video(&p);
        fprintf(stderr, PROG ": %lu frames written (%lu key, %llu bytes), %lu skipped as too large, %lu sector resets",
                p.frames, p.keys, p.bytes, p.too_large, p.resets);
        if (p.snapshot) fprintf(stderr, ", %lu snapshots (%lu missed)", p.snapshots, p.snapshots_missed);
        fputc('\n', stderr);
        if (status == EXIT_DONE && p.too_large) status = EXIT_SKIPPED;
        /* The readers that ask (shmem-consumer --until-end, shmemsrc) end
         * after the last frame; a producer started again starts anew. */
        if ((status == EXIT_DONE || status == EXIT_SKIPPED) && p.opt.end && SharedMem_EndStream(p.sector) != 0) {
            fprintf(stderr, PROG ": the end of the stream could not be marked\n");
            status = EXIT_SHM;
        }
    }
    /* The producer holds nothing; closing the handles is all there is. */
    if (p.snapshot) SharedMem_DeinitSector(&p.snapshot);
    if (p.sector) SharedMem_DeinitSector(&p.sector);
    SharedMem_Detach(&p.block);
    return status;
}
