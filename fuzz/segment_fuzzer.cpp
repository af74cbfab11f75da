// Fuzz target "segment": a real block (a frame queue, a timeshift frame
// queue and the "streaming" cache sector) whose header slots the input
// damages, field by field or in raw runs, between the operations that the
// input chooses and runs on it.  Nothing may crash, hang, address memory
// outside the segment (guard regions around the mapping, explicit checks of
// every handed-out range), leak, or leave a sector semaphore taken.
//
// Input: one byte for gShm_DebugLevel, then operations, each an opcode byte
// and its arguments (fuzz/corpus/make_seeds.py writes examples).  The block
// is restored from a snapshot before every input, so an input reproduces.
#include <sys/sem.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "layout.h"
#include "support.h"

namespace {

constexpr int kSectors = 3;
constexpr int kHandles = 4;
constexpr const char *kTotal = "256";  // KiB: a whole number of pages
const char *const kSpecs[kSectors] = {"160-main", "32+shift", "64~8~streaming"};

struct Block {
    int key = 0;
    fuzz::GuardedBlock g;
    uint8_t *snapshot = nullptr;
};

Block *g_block = nullptr;

void remove_block() {
    if (g_block != nullptr) fuzz::remove_ipc(g_block->key);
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
        fprintf(stderr, "segment fuzzer: the block cannot be made\n");
        fuzz::remove_ipc(b->key);
        abort();
    }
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
    TBufClient *client[kHandles] = {};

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
        SharedMem_DeinitSector(&h[k]);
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

    // A handle whose semaphore operations fail: every locked path must then
    // change nothing it guards.
    void semaphore_fault() {
        const int k = handle_arg();
        if (k >= 0) h[k]->iSemID = h[k]->iSemID == blk()->iSemID ? -1 : blk()->iSemID;
    }

    void step() {
        switch (in.u8() % 19) {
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
        default: gShm_DebugLevel = in.u8(); break;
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
        for (int k = 0; k < kHandles; ++k) close(k);
    }
};

// A lock section that forgot its V would stall every later user of the
// sector; it is caught here, at the input that caused it.
void check_semaphores(const Block &b) {
    for (int i = 0; i < kSectors; ++i) {
        const int v = semctl(b.g.block->iSemID, i, GETVAL);
        if (v != 1) {
            fprintf(stderr, "segment fuzzer: semaphore %d left at %d\n", i, v);
            abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Block &b = *block();
    memcpy(b.g.base, b.snapshot, b.g.size);
    b.g.block->iSectorNum = kSectors;
    Run run{b, fuzz::Bytes(data, size)};
    run.run();
    check_semaphores(b);
    return 0;
}
