// Fuzz target "spec": sector spec strings and size texts through the
// parsers of block creation and reconfiguration.  One spec string through
// shm::parse_sector_spec, then a small block created from a fuzzed total
// size and up to four fuzzed specs, attached between guard regions, looked
// at through its statistics, and reconfigured with fuzzed size specs.
// Nothing may crash or address memory outside the segment; a parsed tag or
// path always ends within its field; reconfiguration that succeeds leaves
// every new frame-queue area after the header slots and inside the segment.
//
// Input: a length byte and a spec text, a length byte and the block's total
// size text, a byte for the sector count, four bytes of cache unit, the
// sector specs (length byte and text each), a byte for the reconfiguration
// count and its size specs.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "layout.h"
#include "spec.h"
#include "support.h"

namespace {

constexpr int kMaxSectors = 4;
constexpr uint32_t kMaxBlock = 4u << 20;  // keeps every block small and quick
constexpr size_t kSpecBuffer = 124;       // as the utility gives them

[[noreturn]] void fail(const char *what, const char *text) { fuzz::fail("%s for \"%s\"", what, text); }

void check_field(const char *field, const char *what, const char *text) {
    if (memchr(field, '\0', SHM_TAG_SIZE) == nullptr) fail(what, text);
}

void parse_one(fuzz::Bytes &in) {
    char text[64];
    in.text(text, sizeof text);
    char copy[64];
    memcpy(copy, text, sizeof copy);
    shm::SectorSpec spec;
    shm::parse_sector_spec(copy, in.u32(), &spec);
    check_field(spec.tag, "tag without its zero byte", text);
    check_field(spec.path, "path without its zero byte", text);
    if (spec.mode != SHM_MODE_STREAM && spec.mode != SHM_MODE_CACHE) fail("unknown mode", text);
    shm::size_with_unit(text);
    shm::leading_decimal(text);
    shm::parse_sector_spec(nullptr, 0, &spec);
}

// What a sector handle shows of each sector, as "read" would print it.
void look_at(fuzz::GuardedBlock &g) {
    const uint32_t header_end = static_cast<uint32_t>(g.block->iSectorNum) * SHM_SECTOR_HEADER_SIZE;
    for (int i = 0; i < g.block->iSectorNum; ++i) {
        const TStreamHeader *h = static_cast<const TStreamHeader *>(shm::sector_header(g.block, i));
        if (h->dwEndOffset > g.size || (i > 0 && h->dwStartOffset < header_end))
            fail("created area outside its place", "");
        TShmSector *s = nullptr;
        if (SharedMem_InitSector(g.block, &s, i, i == 0 ? 0 : 1000) != 0) continue;
        uint32_t stat[SHM_STAT_ELEMENTS] = {};
        SharedMem_GetStatistics(s, stat, sizeof stat);
        SharedMem_PrintStatistics(s);
        SharedMem_DeinitSector(&s);
    }
}

void reconfigure(fuzz::GuardedBlock &g, fuzz::Bytes &in) {
    const int n = g.block->iSectorNum;
    const int count = in.u8() % (n + 2);
    char specs[kMaxSectors + 2][16];
    char *list[kMaxSectors + 3] = {};
    for (int i = 0; i < count && i < kMaxSectors + 1; ++i) {
        in.text(specs[i], sizeof specs[i]);
        list[i] = specs[i];
    }
    if (SharedMem_Reconfig(g.block, count, list) != 0) return;
    const uint32_t header_end = static_cast<uint32_t>(n) * SHM_SECTOR_HEADER_SIZE;
    for (int i = 0; i < count && i < n; ++i) {
        const TStreamHeader *h = static_cast<const TStreamHeader *>(shm::sector_header(g.block, i));
        if (h->dwMode != SHM_MODE_STREAM) continue;
        if (h->dwStartOffset < header_end || h->dwStartOffset > h->dwEndOffset || h->dwEndOffset > g.size)
            fail("reconfigured area outside its place", list[i]);
    }
    look_at(g);
}

void create_one(fuzz::Bytes &in) {
    static const int key = fuzz::process_key(0x47);
    char total[16];
    in.text(total, sizeof total);
    const int n = in.u8() % (kMaxSectors + 1);
    const uint32_t units[] = {0, 1, 4096, 65536, 1u << 20, 0xFFFFFFFFu};
    const uint8_t sel = in.u8();
    TShmMemConfig cfg{SHM_KIND_SYSV, 0, 7, sel < 6 ? units[sel] : in.u32(), sel & 0x40 ? in.u16() : 0u};
    static char buffers[kMaxSectors][kSpecBuffer];
    char *list[kMaxSectors + 1] = {};
    for (int i = 0; i < n; ++i) {
        memset(buffers[i], 0, kSpecBuffer);
        in.text(buffers[i], kSpecBuffer - 1);
        list[i] = buffers[i];
    }
    const bool no_list = (sel & 0x80) != 0;
    if (shm::size_with_unit(total) > kMaxBlock) return;
    fuzz::remove_ipc(key);
    if (SharedMem_Create(key, total, n, &cfg, no_list ? nullptr : list) == 0) {
        fuzz::GuardedBlock g;
        if (fuzz::attach_guarded(key, &g)) {
            look_at(g);
            reconfigure(g, in);
            fuzz::detach_guarded(&g);
        }
    }
    fuzz::remove_ipc(key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quiet_library();
    gShm_DebugLevel = 0;
    fuzz::Bytes in(data, size);
    parse_one(in);
    create_one(in);
    return 0;
}
