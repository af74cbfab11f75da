// Fuzz target "segment": a real block (a frame queue, a timeshift frame
// queue and the "streaming" cache sector) whose header slots the input
// damages, field by field or in raw runs, between the operations that the
// input chooses and runs on it.  Nothing may crash, hang, address memory
// outside the segment (guard regions around the mapping, explicit checks of
// every handed-out range), leak, or leave a sector semaphore taken.
//
// Input: one byte for gShm_DebugLevel, then operations, each an opcode byte
// and its arguments (fuzz/corpus/make_seeds.py writes examples).  The block
// is restored from a snapshot before every input, so an input reproduces
// (apart from the clock, which a tick of 0 asks for).
//
// Another process may change the segment at any moment, also between two
// lock sections of one operation.  The harness defines semop and
// semtimedop, which the library's semaphore calls reach first: an input can
// schedule one damage for the n-th semaphore operation from then on, so
// that it lands inside an operation, right after a P or a V, where another
// process could act.
//
// The adaptive marker path comes from the header, and the library creates
// the file it names.  Before every frame query the harness writes one of its
// own files into the handle's path field, and it defines openat and
// unlinkat, which the library's marker walk calls: the walk may look at any
// component (an O_PATH descriptor can neither read, write nor create), but
// any file it would open, create or remove outside the harness's marker
// directory is refused, so no damage (also one scheduled to land between
// the harness's aim and the library's walk) makes the library open or
// create a file elsewhere on the machine.
#include <fcntl.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "layout.h"
#include "support.h"

namespace {

// A damage that waits for the n-th semaphore operation (see the file head).
struct Scheduled {
    int countdown = 0;  // 0: nothing scheduled
    uint8_t *at = nullptr;
    uint32_t value = 0;
};
Scheduled g_scheduled;

// The directory of the marker files; empty until the block is made.
char g_marker_dir[48] = "";

bool open_allowed(const char *path) {
    if (g_marker_dir[0] == '\0' || strcmp(path, "/dev/null") == 0) return true;
    const size_t n = strlen(g_marker_dir);
    return strncmp(path, g_marker_dir, n) == 0 && path[n] == '/' && strstr(path, "/..") == nullptr;
}

// The same test for a name relative to a directory descriptor: the kernel's
// own name of the directory (canonical, no links) and the name in it.
bool at_allowed(int dirfd, const char *name) {
    if (name[0] == '/' || g_marker_dir[0] == '\0') return open_allowed(name);
    char full[PATH_MAX];
    ssize_t n;
    if (dirfd == AT_FDCWD) {
        n = getcwd(full, sizeof full) != nullptr ? static_cast<ssize_t>(strlen(full)) : -1;
    } else {
        char link[32];
        snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
        n = readlink(link, full, sizeof full - 1);
    }
    if (n <= 0 || static_cast<size_t>(n) + 1 + strlen(name) + 1 > sizeof full) return false;
    full[n] = '\0';
    snprintf(full + n, sizeof full - static_cast<size_t>(n), "/%s", name);
    return open_allowed(full);
}

}  // namespace

// The library's marker walk calls this instead of libc's (see the file head).
extern "C" int openat(int dirfd, const char *path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    if ((flags & O_PATH) == 0 && !at_allowed(dirfd, path)) {
        errno = EACCES;
        return -1;
    }
    return static_cast<int>(syscall(SYS_openat, dirfd, path, flags, mode));
}

extern "C" int unlinkat(int dirfd, const char *path, int flags) {
    if (!at_allowed(dirfd, path)) {
        errno = EACCES;
        return -1;
    }
    return static_cast<int>(syscall(SYS_unlinkat, dirfd, path, flags));
}

// The library's marker code calls this instead of libc's (see the file head).
extern "C" int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    if (!open_allowed(path)) {
        errno = EACCES;
        return -1;
    }
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

namespace {

void count_semaphore_operation() {
    if (g_scheduled.countdown > 0 && --g_scheduled.countdown == 0) memcpy(g_scheduled.at, &g_scheduled.value, 4);
}

}  // namespace

// The library's SemaphoreP and SemaphoreV call these instead of libc's.
extern "C" int semop(int semid, struct sembuf *sops, size_t nsops) {
    const int r = static_cast<int>(syscall(SYS_semop, semid, sops, nsops));
    count_semaphore_operation();
    return r;
}

extern "C" int semtimedop(int semid, struct sembuf *sops, size_t nsops, const struct timespec *timeout) {
    const int r = static_cast<int>(syscall(SYS_semtimedop, semid, sops, nsops, timeout));
    count_semaphore_operation();
    return r;
}

namespace {

constexpr int kSectors = 3;
constexpr int kHandles = 4;
constexpr const char *kTotal = "256";  // KiB: a whole number of pages
const char *const kSpecs[kSectors] = {"160-main", "32+shift", "64~8~streaming"};

// The marker files a frame query may be pointed at: a word, an empty file
// and a directory (both refused), the harness's own symlink to the word
// (followed: its owner is the caller), and a name that does not exist yet
// (created by the library in the harness's directory).
const char *const kMarkerNames[] = {"word", "empty", "dir", "link", "new"};
constexpr int kMarkers = sizeof kMarkerNames / sizeof kMarkerNames[0];

struct Block {
    int key = 0;
    fuzz::GuardedBlock g;
    uint8_t *snapshot = nullptr;
    char dir[48] = {};
    char marker[kMarkers][SHM_TAG_SIZE] = {};
};

Block *g_block = nullptr;

void remove_block() {
    if (g_block == nullptr) return;
    fuzz::remove_ipc(g_block->key);
    for (const char *m : g_block->marker)
        if (m[0] != '\0') remove(m);
    rmdir(g_block->dir);
}

// Every input sees the same marker files: the word 0, an empty file, no "new".
void reset_markers(const Block &b) {
    int fd = open(b.marker[0], O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const uint32_t zero = 0;
    if (fd < 0 || write(fd, &zero, sizeof zero) != sizeof zero) {
        fuzz::fail("marker file: %s", strerror(errno));
    }
    close(fd);
    fd = open(b.marker[1], O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    unlink(b.marker[4]);
}

void make_markers(Block *b) {
    snprintf(b->dir, sizeof b->dir, "/dev/shm/shmem-fuzz-%d", static_cast<int>(getpid()));
    snprintf(g_marker_dir, sizeof g_marker_dir, "%s", b->dir);
    mkdir(b->dir, 0700);
    for (int i = 0; i < kMarkers; ++i) {
        const int n = snprintf(b->marker[i], SHM_TAG_SIZE, "%s/%s", b->dir, kMarkerNames[i]);
        if (n <= 0 || n >= SHM_TAG_SIZE) fuzz::fail("marker path %s too long for the header", b->marker[i]);
    }
    mkdir(b->marker[2], 0700);
    reset_markers(*b);
    unlink(b->marker[3]);
    if (symlink(b->marker[0], b->marker[3]) != 0) {
        fuzz::fail("marker link: %s", strerror(errno));
    }
}

Block *block() {
    if (g_block != nullptr) return g_block;
    fuzz::quiet_library();
    Block *b = new Block;
    b->key = fuzz::process_key(0x46);
    fuzz::remove_ipc(b->key);
    char specs[kSectors][32];
    char *list[kSectors + 1] = {};
    for (int i = 0; i < kSectors; ++i) {
        snprintf(specs[i], sizeof specs[i], "%s", kSpecs[i]);
        list[i] = specs[i];
    }
    TShmMemConfig cfg{SHM_KIND_SYSV, 0, 7, 65536, 0};
    if (SharedMem_Create(b->key, kTotal, kSectors, &cfg, list) != 0 || !fuzz::attach_guarded(b->key, &b->g) ||
        b->g.block->iSectorNum != kSectors) {
        fuzz::fail("the block cannot be made");
        fuzz::remove_ipc(b->key);
    }
    make_markers(b);
    atexit(remove_block);
    b->snapshot = static_cast<uint8_t *>(malloc(b->g.size));
    memcpy(b->snapshot, b->g.base, b->g.size);
    g_block = b;
    return b;
}

// Values that sit on the edges of the tables, the areas and the segment.
uint32_t value(fuzz::Bytes &in, uint32_t seg) {
    const uint32_t table[] = {0,          1,          2,          3,          4,
                              0xFFFFFFFFu, 0xFFFFFFFEu, 35,         36,         1279,
                              1280,       0x7FFFFFFFu, 0x80000000u, seg,        seg - 1,
                              seg + 1,    seg - 4,    3u * SHM_SECTOR_HEADER_SIZE, 163840,     196608,
                              seg - 8192, 8192,       SHM_FLAG_UNREAD, SHM_FLAG_WRITING, SHM_FLAG_ERROR};
    constexpr uint8_t n = sizeof table / sizeof table[0];
    const uint8_t sel = in.u8();
    return sel < n ? table[sel] : in.u32();
}

uint32_t size_arg(fuzz::Bytes &in) {
    const uint32_t table[] = {0, 1, 4, 5, 4096, 8188, 8192, 8193, 0xFFFFFFFFu, 0x80000000u};
    constexpr uint8_t n = sizeof table / sizeof table[0];
    const uint8_t sel = in.u8();
    return sel < n ? table[sel] : in.u16();
}

// Frame flags as producers commit them, or any word.
uint32_t frame_flags(fuzz::Bytes &in) {
    const uint8_t sel = in.u8();
    if (sel >= 128) return in.u32();
    const uint32_t layer = (sel & 7u) << SHM_FLAG_LAYER_SHIFT;
    switch (sel >> 3 & 3) {
    case 0: return SHM_FLAG_UNREAD;
    case 1: return SHM_FLAG_UNREAD | SHM_FLAG_PFRAME | layer;
    case 2: return SHM_FLAG_PFRAME | layer;
    default: return 0;
    }
}

// An index as a caller might pass it: in the table, on its edges, or any.
int index_arg(fuzz::Bytes &in) {
    const uint8_t sel = in.u8();
    if (sel < 200) return sel;
    const int table[] = {-1, -2, 1279, 1280, 1281, 35, 36, INT32_MIN, INT32_MAX};
    if (sel - 200 < 9) return table[sel - 200];
    return static_cast<int>(in.u32());
}

int attach_id(fuzz::Bytes &in) {
    const int table[] = {0, 1, 2, 3, 15, 16, 1000, -1};
    return table[in.u8() % 8];
}

const char *tag_arg(fuzz::Bytes &in, char *buf, size_t cap) {
    const char *table[] = {"main", "shift", "streaming", "recorder", ""};
    const uint8_t sel = in.u8();
    if (sel < 5) return table[sel];
    in.text(buf, cap);
    return buf;
}

// A FILE whose writes read every byte they are given (fmemopen copies with
// memcpy too, but needs a buffer as large as the segment).
FILE *reading_sink() {
    cookie_io_functions_t io = {};
    io.write = [](void *, const char *buf, size_t size) -> ssize_t {
        fuzz::touch(buf, size);
        return static_cast<ssize_t>(size);
    };
    return fopencookie(nullptr, "w", io);
}

struct Run {
    Block &b;
    fuzz::Bytes in;
    TShmSector *h[kHandles] = {};
    TBufClient *client[kHandles] = {};  // cache reader records (no owner)
    TBufClient *frames[kHandles] = {};  // frame clients, owned by h[k]
    uint32_t now = 1000000;             // the producer's explicit clock

    TShmBlock *blk() { return b.g.block; }
    uint8_t *slot(int s) { return b.g.base + static_cast<size_t>(s) * SHM_SECTOR_HEADER_SIZE; }
    int sector_arg() { return in.u8() % kSectors; }

    // A handle slot that holds a handle, or -1.
    int handle_arg() {
        const int k = in.u8() % kHandles;
        return h[k] != nullptr ? k : -1;
    }

    void open(int k, int index, int id) {
        close(k);
        SharedMem_InitSector(blk(), &h[k], index, id);
    }
    void close(int k) {
        free(client[k]);  // cache clients have no owner; free releases nothing
        client[k] = nullptr;
        SharedMem_FreeBufClient(&frames[k]);  // gives back what it holds, through h[k]
        SharedMem_DeinitSector(&h[k]);
    }

    // A tick: the clock moved on a little (the common case), 0 for "now",
    // or any word.
    uint32_t tick_arg() {
        const uint8_t sel = in.u8();
        if (sel < 200) return now += sel;
        if (sel < 210) return 0;
        return in.u32();
    }

    void patch_word() {
        const int s = sector_arg();
        const size_t off = (in.u8() % 32u) * 4u;
        const uint32_t v = value(in, b.g.size);
        memcpy(slot(s) + off, &v, sizeof v);
    }
    void patch_byte() {
        const int s = sector_arg();
        const size_t off = in.u8() % SHM_STREAM_HEADER_SIZE;
        slot(s)[off] = in.u8();
    }
    void patch_entry() {
        const int s = sector_arg();
        const uint16_t k = in.u16();
        const bool cache = shm::header_mode(slot(s)) == SHM_MODE_CACHE;
        const size_t at = cache ? SHM_CACHE_FIXED_SIZE + (k % SHM_CACHE_ENTRY_COUNT) * SHM_ENTRY_SIZE
                                : SHM_STREAM_HEADER_SIZE + (k % SHM_STREAM_ENTRY_COUNT) * SHM_ENTRY_SIZE;
        TShmEntry *e = reinterpret_cast<TShmEntry *>(slot(s) + at);
        const uint8_t field = in.u8() % 5;
        if (field == 4) {
            const uint8_t id = in.u8() % SHM_REF_SLOTS;
            e->abyRefCount[id] = in.u8();
            return;
        }
        uint32_t *words[] = {&e->dwFlags, &e->dwTimeTick, &e->dwOffset, &e->dwSize};
        *words[field] = value(in, b.g.size);
    }
    void patch_run() {
        const int s = sector_arg();
        const size_t off = in.u16() % SHM_SECTOR_HEADER_SIZE;
        uint8_t buf[64];
        size_t n = in.take(buf, in.u8() % sizeof buf);
        if (n > SHM_SECTOR_HEADER_SIZE - off) n = SHM_SECTOR_HEADER_SIZE - off;
        memcpy(slot(s) + off, buf, n);
    }

    void open_op() {
        const int k = in.u8() % kHandles;
        const uint8_t sel = in.u8();
        const int id = attach_id(in);
        if (sel & 0x80) {
            close(k);
            char tag[40];
            SharedMem_InitSectorByTag(blk(), &h[k], tag_arg(in, tag, sizeof tag), id);
        } else {
            open(k, static_cast<int>(sel % 7) - 1, id);
        }
    }

    void cache_write() {
        const int k = handle_arg();
        const uint32_t size = size_arg(in);
        TWriteParam wp{nullptr, value(in, b.g.size), size, in.u8() < 128 ? 0u : in.u32()};
        const uint8_t mode = in.u8();
        if ((mode & 1) == 0 && k >= 0) {
            void *p = nullptr;
            if (SharedMem_RequestWriteCache(h[k], &p, size) == 0) {
                fuzz::check_in_segment(b.g, p, size, "SharedMem_RequestWriteCache");
                memset(p, 0xA5, size);
                wp.pData = p;
            }
        }
        if (mode & 2) wp.dwSize = size_arg(in);
        if (k >= 0) SharedMem_UpdateWriteCache(h[k], &wp);
    }

    void cache_read() {
        const int k = handle_arg();
        TQueryParam q = {};
        q.dwCacheType = in.u8() < 128 ? 0u : in.u16();
        if (k < 0) return;
        void *p = nullptr;
        uint32_t size = 0;
        if (SharedMem_QueryReadCache(h[k], &client[k], &p, &size, &q) == 0) {
            fuzz::check_in_segment(b.g, p, size, "SharedMem_QueryReadCache");
            fuzz::touch(p, size);
        }
    }

    void frame_write() {
        const int k = handle_arg();
        const uint8_t variant = in.u8();
        uint32_t size = size_arg(in);
        TWriteParam wp{nullptr, frame_flags(in), size, tick_arg()};
        if (k < 0) return;
        void *p = nullptr;
        int r;
        if (variant & 1) {
            r = SharedMem_RequestWriteNoWrap(h[k], &p, &size);
            wp.dwSize = size;
        } else if (variant & 16) {
            // A frame with its time and, at a key frame, a description of a
            // length the input chooses.
            TStreamInfo info;
            memset(&info, 0, sizeof info);
            memset(info.szCaps, 'c', in.u16() % SHM_CAPS_SIZE);
            strcpy(info.szCodec, "h264");
            SharedMem_SetStreamInfo(h[k], (variant & 32) ? nullptr : &info);
            TFrameMeta meta{in.u32(), in.u32(), wp.dwFlags, 0};
            r = SharedMem_RequestWriteFrame(h[k], &p, size, &meta);
        } else {
            r = SharedMem_RequestWriteBuffer(h[k], &p, size);
        }
        if (r == 0) {
            fuzz::check_in_segment(b.g, p, size, "the frame reservation");
            memset(p, 0x5A, size);
            wp.pData = p;
        }
        // A producer that commits what it was not given, or another size.
        if (variant & 2) wp.pData = b.g.base + in.u32();
        if (variant & 4) wp.dwSize = size_arg(in);
        if ((variant & 8) == 0) SharedMem_UpdateWrite(h[k], &wp);
        if ((variant & 0x60) == 0x60) SharedMem_EndStream(h[k]);
        int error = 0;
        SharedMem_GetLastError(h[k], &error);
    }

    // The producer's small operations, some of them run by the reservation
    // inside its hold and public for callers that hold it themselves.
    void frame_writer_parts() {
        const int k = handle_arg();
        const uint8_t op = in.u8() % 4;
        const int index = index_arg(in);
        const uint32_t end = value(in, b.g.size);
        if (k < 0) return;
        TStreamHeader *hdr = static_cast<TStreamHeader *>(h[k]->pHeader);
        int error = 0;
        switch (op) {
        case 0: SharedMem_RewindWrite(h[k]); break;
        case 1: SharedMem_UnlockEntries(hdr, index); break;
        case 2: SharedMem_CheckRewind(hdr, &error); break;
        default: SharedMem_CheckOverwrite(hdr, end, &error); break;
        }
    }

    void query_param(TQueryParam *q) {
        memset(q, 0, sizeof *q);
        const uint8_t sel = in.u8();
        const uint32_t common[] = {SHM_QUERY_RING, SHM_QUERY_CACHE, SHM_QUERY_RING | SHM_QUERY_KEY_START,
                                   SHM_QUERY_CACHE | SHM_QUERY_FRESH, SHM_QUERY_RING | SHM_QUERY_HOLD_BACK,
                                   SHM_QUERY_RING | SHM_QUERY_BYTE_BUDGET | SHM_QUERY_FRESH,
                                   SHM_QUERY_RING | SHM_QUERY_ADAPTIVE_BY_ID | SHM_QUERY_KEY_START, 0};
        q->dwFlags = sel < 8 ? common[sel] : in.u32();
        q->dwDelay = in.u8() < 128 ? in.u16() : in.u32();
        q->dwRefTimeTick = tick_arg();
        const uint8_t more = in.u8();
        if (more & 1) q->dwAdaptiveOffset = in.u32();
        if (more & 2) q->dwInterval = in.u32();
        if (more & 4) q->dwCacheType = in.u16();
        if (more & 8) q->dwMaxBytes = in.u32();
    }

    // Points the handle's marker path at one of the harness's files (see
    // the head of this file) and, now and then, sets the marker word.
    void aim_marker(int k) {
        const uint8_t sel = in.u8();
        TStreamHeader *hdr = static_cast<TStreamHeader *>(h[k]->pHeader);
        memcpy(hdr->szAasPath, b.marker[sel % kMarkers], SHM_TAG_SIZE);
        if (sel & 0x80) {
            const uint32_t word = in.u8() < 128 ? now - in.u16() : in.u32();
            int fd = ::open(b.marker[0], O_WRONLY | O_CLOEXEC);
            if (fd >= 0) {
                if (pwrite(fd, &word, sizeof word, 0) != sizeof word) fuzz::fail("marker word: %s", strerror(errno));
                ::close(fd);
            }
        }
    }

    void frame_query() {
        const int k = handle_arg();
        const uint8_t variant = in.u8();
        TQueryParam q;
        query_param(&q);
        if (k < 0) return;
        aim_marker(k);
        // Mostly the handle's own client; sometimes none (a temporary one),
        // sometimes another handle's (a misuse the query must refuse).
        // (A client is only ever created through its own handle, so that
        // every client is freed through a handle that is still open.)
        TBufClient **pc = &frames[k];
        if (variant & 1) pc = nullptr;
        TBufClient **other = &frames[(k + 1) % kHandles];
        if ((variant & 2) && *other != nullptr) pc = other;
        void *p = nullptr;
        uint32_t size = 0;
        if (SharedMem_QueryReadBuffer(h[k], pc, &p, &size, (variant & 4) ? nullptr : &q) == 0) {
            fuzz::check_in_segment(b.g, p, size, "SharedMem_QueryReadBuffer");
            fuzz::touch(p, size);
            // What came with the frame, read from a suffix the input may
            // have damaged: the strings always end inside their arrays.
            TFrameMeta meta;
            TStreamInfo info;
            if (pc != nullptr && SharedMem_GetFrameMeta(h[k], *pc, &meta, &info) > 1 &&
                (strnlen(info.szCaps, SHM_CAPS_SIZE) == SHM_CAPS_SIZE || strnlen(info.szCodec, SHM_CODEC_SIZE) == SHM_CODEC_SIZE))
                __builtin_trap();
        }
        TStreamInfo info;
        if (SharedMem_GetStreamInfo(h[k], &info) == 1 && strnlen(info.szCaps, SHM_CAPS_SIZE) == SHM_CAPS_SIZE)
            __builtin_trap();
        SharedMem_StreamEnded(h[k], pc != nullptr ? *pc : nullptr);
    }

    void frame_release() {
        const int k = handle_arg();
        const uint8_t variant = in.u8();
        if (k < 0) return;
        if (variant & 1)
            SharedMem_FreeBufClient(&frames[k]);
        else
            SharedMem_ReleaseBufClient(frames[k]);
    }

    // A client for the direct calls: the handle's own when it has one, else
    // a fresh one whose position the input chooses.
    TBufClient *probe_client(int k, TBufClient *probe) {
        if (frames[k] != nullptr && (in.u8() & 1)) return frames[k];
        memset(probe, 0, sizeof *probe);
        probe->pSector = h[k];
        probe->iIndex = index_arg(in);
        probe->iLastIndex = index_arg(in);
        probe->dwTimeTick = tick_arg();
        probe->dwLastTick = tick_arg();
        return probe;
    }

    // The query's stages and the searches, called directly as the public
    // header allows.
    void frame_parts() {
        const int k = handle_arg();
        const uint8_t op = in.u8() % 12;
        TQueryParam q;
        query_param(&q);
        const int index = index_arg(in);
        if (k < 0) return;
        TStreamHeader *hdr = static_cast<TStreamHeader *>(h[k]->pHeader);
        TBufClient probe;
        TBufClient *c = probe_client(k, &probe);
        int key = -1;
        uint32_t delay = 0;
        switch (op) {
        case 0: SharedMem_SearchFrame(hdr, index, 1 + (q.dwFlags & 1), &q); break;
        case 1: SharedMem_SearchForward(hdr, index, &key, &q); break;
        case 2: SharedMem_SearchBackward(hdr, index, &key, &q); break;
        case 3: SharedMem_SearchBackwardBudget(hdr, index, &key, &q); break;
        case 4: SharedMem_AdaptiveNextIndex(hdr, index, q.dwRefTimeTick, &key); break;
        case 5: SharedMem_IsTooDeep(hdr, index); break;
        case 6: SharedMem_IsShortOfSpace(hdr, index); break;
        case 7: SharedMem_CheckValidity(hdr, c, (q.dwFlags & 1) ? "release" : "query"); break;
        case 8: {
            uint32_t sum = 0;
            SharedMem_PrintRefCounts(&hdr->atEntry[static_cast<unsigned>(index) % SHM_STREAM_ENTRY_COUNT], &sum);
            SharedMem_GetBufClientIndex(c);
            break;
        }
        case 9: {
            aim_marker(k);
            int x = index;
            SharedMem_FilterFrame(h[k], c, &q, &x);
            break;
        }
        default:
            // QueryFrame takes a frame but leaves releasing it to its caller:
            // the probe's hold stays in the segment, which is restored.
            aim_marker(k);
            if (c == &probe || c->pSector == h[k]) SharedMem_QueryFrame(h[k], c, &q, &delay);
            break;
        }
    }

    // Frame caching's steps, as the query runs them under the cache
    // sector's semaphore.
    void frame_caching() {
        const int k = handle_arg();
        const uint8_t op = in.u8() % 4;
        const uint32_t key = in.u8() < 128 ? static_cast<uint32_t>(index_arg(in)) << 16 : in.u32();
        const uint32_t tick = tick_arg();
        const uint32_t size = size_arg(in);
        if (k < 0) return;
        TBufClient probe;
        TBufClient *c = probe_client(k, &probe);
        TCacheHeader *cache = h[k]->pCacheHeader;
        TStreamHeader *hdr = static_cast<TStreamHeader *>(h[k]->pHeader);
        const TShmEntry *frame = shm::stream_entry(hdr, c->iIndex);
        switch (op) {
        case 0: {
            int found = 0;
            uint32_t offset = 0;
            if (SharedMem_CacheFrame(h[k], c, &found, &offset, key) == 0 && frame != nullptr) {
                // The copy of the frame goes after the tick word, inside the buffer.
                fuzz::check_in_segment(b.g, b.g.base + offset, frame->dwSize, "SharedMem_CacheFrame");
                fuzz::touch(b.g.base + offset, frame->dwSize);
            }
            break;
        }
        case 1: SharedMem_FindCachedFrame(cache, key, frame); break;
        case 2: SharedMem_MatchCacheEntry(cache != nullptr ? &cache->atEntry[key % 36] : nullptr, key, frame); break;
        default: SharedMem_UpdateCacheEntry(cache, c, key, tick, size); break;
        }
    }

    // An address a reader might pass back: a buffer's own, or any other.
    void *address_arg(int k) {
        const uint8_t sel = in.u8();
        if (sel < 128) {
            const TCacheHeader *c = static_cast<const TCacheHeader *>(h[k]->pHeader);
            return b.g.base + c->atEntry[sel % SHM_CACHE_ENTRY_COUNT].dwOffset;
        }
        return b.g.base + in.u32();
    }

    void cache_by_pointer() {
        const int k = handle_arg();
        const uint8_t variant = in.u8();
        if (k < 0) return;
        void *p = address_arg(k);
        if (variant & 1)
            SharedMem_MarkCacheUnread(h[k], p);
        else
            SharedMem_QueryReadCacheByPointer(h[k], &client[k], p);
    }

    void cache_release() {
        const int k = handle_arg();
        const int8_t index = static_cast<int8_t>(in.u8());
        if (k < 0) return;
        if (index == -128 && client[k] != nullptr)
            SharedMem_ReleaseReadCache(h[k], client[k]);
        else
            SharedMem_ReleaseCacheByIndex(h[k], index);
    }

    // The operations a caller runs while it holds the cache semaphore, on
    // whatever header the handle has (a damaged mode makes any header one).
    void cache_internals() {
        const int k = handle_arg();
        const uint8_t op = in.u8() % 8;
        const uint32_t arg = value(in, b.g.size);
        const int small = static_cast<int8_t>(in.u8());
        if (k < 0) return;
        TCacheHeader *c = static_cast<TCacheHeader *>(h[k]->pHeader);
        TQueryParam q = {};
        q.dwCacheType = static_cast<uint32_t>(small) & 0xFF;
        switch (op) {
        case 0: SharedMem_AssignWriteCache(c, arg); break;
        case 1: SharedMem_AssignNewCache(c, small % 3); break;
        case 2: SharedMem_SelectOverwriteCache(c, small % 3); break;
        case 3: SharedMem_CachingSearch(c, small, arg & 15u); break;
        case 4: SharedMem_SearchCacheByTick(c, arg, small & 3, (small >> 2) & 3); break;
        case 5: SharedMem_FindNextCache(c, arg, (small & 1) ? &q : nullptr); break;
        case 6: {
            TBufClient probe = {};
            probe.dwTimeTick = arg;
            SharedMem_IsTickInCacheRange(c, &probe);
            break;
        }
        default: {
            uint32_t request = arg;
            int found = small & 1;
            SharedMem_TestCacheCandidate(c, &c->atEntry[static_cast<uint8_t>(small) % SHM_CACHE_ENTRY_COUNT],
                                         (small >> 1) & 3, &request, &found, (small >> 3) & 3);
        }
        }
    }

    void reset() {
        const uint8_t variant = in.u8();
        const int k = handle_arg();
        const int s = sector_arg();
        if (variant & 1)
            SharedMem_ResetHeader(slot(s), blk()->iSemID, (variant & 2) ? s : (s + 1) % kSectors);
        else if (k >= 0)
            SharedMem_ResetSector(h[k]);
    }

    void reconfig() {
        const int count = in.u8() % (kSectors + 2);
        char specs[kSectors + 1][16];
        char *list[kSectors + 2] = {};
        for (int i = 0; i < count; ++i) {
            in.text(specs[i], sizeof specs[i]);
            list[i] = specs[i];
        }
        SharedMem_Reconfig(blk(), count, in.u8() == 0xFF ? nullptr : list);
    }

    void stats() {
        const int k = handle_arg();
        const uint32_t bytes = in.u8() % 40u;
        const uint32_t window = in.u8() < 128 ? (SHM_STAT_WINDOW_MAGIC << 16) | in.u16() : in.u32();
        if (k < 0) return;
        // Exactly as large as the caller says: a write past it is an error
        // that AddressSanitizer reports.
        uint32_t *stat = static_cast<uint32_t *>(malloc(bytes > 0 ? bytes : 1));
        if (bytes >= 32) stat[7] = window;
        SharedMem_GetStatistics(h[k], stat, bytes);
        free(stat);
    }

    void monitor() {
        const int k = handle_arg();
        const uint32_t off = in.u32();
        if (k < 0) return;
        SharedMem_PrintStatistics(h[k]);
        uint32_t duration = 0;
        SharedMem_GetDuration(h[k], &duration);
        int error = 0, mode = 0, kind = 0;
        SharedMem_GetLastError(h[k], &error);
        SharedMem_GetSectorType(h[k], &mode, &kind);
        SharedMem_GetPhysAddr(h[k], b.g.base + off);
    }

    void dump() {
        const int k = handle_arg();
        if (k < 0) return;
        FILE *f = reading_sink();
        if (f == nullptr) return;
        SharedMem_DumpBlock(h[k], f);
        fclose(f);
    }

    void tags() {
        const uint8_t op = in.u8() % 4;
        char buf[48];
        switch (op) {
        case 0: {
            int index = -1;
            SharedMem_FindSectorByTag(blk()->pHeader, tag_arg(in, buf, sizeof buf), blk()->iSectorNum, &index);
            break;
        }
        case 1: {
            const int index = static_cast<int>(in.u8() % 8) - 1;
            in.text(buf, sizeof buf);
            SharedMem_UpdateTag(blk(), index, buf);
            break;
        }
        case 2: SharedMem_ClearAddonRefs(blk(), attach_id(in)); break;
        default: {
            const int k = handle_arg();
            const char *tag = tag_arg(in, buf, sizeof buf);
            if (k >= 0) SharedMem_AddonCaching(blk(), h[k], tag);
        }
        }
    }

    // Attaching again counts the sectors of the damaged chain; the count is
    // used from here on, as a process attaching now would have it.
    void attach() {
        TShmBlock *other = nullptr;
        if (SharedMem_Attach(&other, 0, b.key, 1) != 0) return;
        blk()->iSectorNum = other->iSectorNum;
        SharedMem_Detach(&other);
    }

    // A word of a header slot changes at the n-th semaphore operation from
    // now on, inside whatever operation comes then.
    void schedule() {
        const int countdown = 1 + in.u8() % 8;
        const int s = sector_arg();
        const size_t off = (in.u16() % (SHM_SECTOR_HEADER_SIZE / 4)) * 4u;
        const uint8_t near = in.u8();
        // Mostly the fixed part and the first entries, where the positions are.
        const size_t at = near < 192 ? (near % 64) * 4u : off;
        g_scheduled = Scheduled{countdown, slot(s) + at, value(in, b.g.size)};
    }

    // A handle whose semaphore operations fail: every locked path must then
    // change nothing it guards.
    void semaphore_fault() {
        const int k = handle_arg();
        if (k >= 0) h[k]->iSemID = h[k]->iSemID == blk()->iSemID ? -1 : blk()->iSemID;
    }

    static const char *step_name(int op) {
        static const char *const names[] = {
            "patch_word",   "patch_byte",     "patch_entry",     "patch_run",      "open",
            "cache_write",  "cache_read",     "cache_by_pointer", "cache_release", "cache_internals",
            "reset",        "reconfig",       "stats",           "monitor",        "dump",
            "tags",         "attach",         "semaphore_fault", "debug_level",    "frame_write",
            "writer_parts", "frame_query",    "frame_release",   "frame_parts",    "frame_caching",
            "schedule"};
        return names[op];
    }

    void step() {
        const uint8_t *from = in.at();
        const int op = in.u8() % 26;
        dispatch(op);
        if (!fuzz::tracing()) return;
        fuzz::trace("%-16s", step_name(op));
        for (const uint8_t *p = from + 1; p < in.at(); ++p) fuzz::trace(" %02x", *p);
        fuzz::trace("\n");
    }

    void dispatch(int op) {
        switch (op) {
        case 0: patch_word(); break;
        case 1: patch_byte(); break;
        case 2: patch_entry(); break;
        case 3: patch_run(); break;
        case 4: open_op(); break;
        case 5: cache_write(); break;
        case 6: cache_read(); break;
        case 7: cache_by_pointer(); break;
        case 8: cache_release(); break;
        case 9: cache_internals(); break;
        case 10: reset(); break;
        case 11: reconfig(); break;
        case 12: stats(); break;
        case 13: monitor(); break;
        case 14: dump(); break;
        case 15: tags(); break;
        case 16: attach(); break;
        case 17: semaphore_fault(); break;
        case 18: gShm_DebugLevel = in.u8(); break;
        case 19: frame_write(); break;
        case 20: frame_writer_parts(); break;
        case 21: frame_query(); break;
        case 22: frame_release(); break;
        case 23: frame_parts(); break;
        case 24: frame_caching(); break;
        default: schedule(); break;
        }
    }

    void run() {
        gShm_DebugLevel = in.u8();
        // Handles opened on the intact block, as producers and readers hold
        // them when another process damages it: the frame queue for attach
        // ID 0 (bound to "streaming"), the timeshift queue for ID 1, the
        // cache sector for a reader (ID 3) and for its writer (ID 1000).
        open(0, 0, 0);
        open(1, 1, 1);
        open(2, 2, 3);
        open(3, 2, 1000);
        while (!in.empty()) step();
        g_scheduled = Scheduled{};  // the releases below run on what the input left
        for (int k = 0; k < kHandles; ++k) close(k);
    }
};

// A lock section that forgot its V would stall every later user of the
// sector; it is caught here, at the input that caused it.
void check_semaphores(const Block &b) {
    for (int i = 0; i < kSectors; ++i) {
        const int v = semctl(b.g.block->iSemID, i, GETVAL);
        if (v != 1) {
            fuzz::fail("semaphore %d left at %d", i, v);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Block &b = *block();
    g_scheduled = Scheduled{};
    memcpy(b.g.base, b.snapshot, b.g.size);
    b.g.block->iSectorNum = kSectors;
    reset_markers(b);
    Run run{b, fuzz::Bytes(data, size)};
    run.run();
    check_semaphores(b);
    return 0;
}
