// Fuzz target "config": XML documents through the utility's configuration
// reader with the full parse map of a role, then the sector count and the
// spec strings that "allocate" composes from what was read, and those specs
// through the creation parser.  Nothing may crash or write past a field;
// every field the reader fills ends in a zero byte within its size, and
// every composed spec fits its buffer.  The values are range-checked as the
// utility checks them, and a block whose values pass has its role's command
// run on what was read, with the block key replaced by one of this process:
// "allocate" creates the block (when it is small), "reconfig" re-sizes a
// block made for it, "peek" reads a sector's duration.
//
// Input: a byte for the role, a byte for the block number, a byte for the
// preset number, then the document.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config.h"
#include "spec.h"
#include "support.h"

namespace {

// The utility's spec buffer: its kSpecLimit characters and the zero byte.
constexpr size_t kSpecBuffer = kSpecLimit + 1;

// The document lives in a memory file; the reader opens it by this path.
struct Document {
    int fd = -1;
    char path[64] = {};
};

Document &document() {
    static Document d;
    if (d.fd < 0) {
        d.fd = memfd_create("config_shmem.xml", 0);
        if (d.fd < 0) {
            fuzz::fail("memfd_create: %s", strerror(errno));
        }
        snprintf(d.path, sizeof d.path, "/proc/self/fd/%d", d.fd);
    }
    return d;
}

void write_document(const uint8_t *data, size_t size) {
    Document &d = document();
    if (ftruncate(d.fd, 0) != 0 || pwrite(d.fd, data, size, 0) != static_cast<ssize_t>(size)) {
        fuzz::fail("document: %s", strerror(errno));
    }
}

void check_text(const char *field, size_t size, const char *name) {
    if (memchr(field, '\0', size) != nullptr) return;
    fuzz::fail("%s is not terminated within its %zu bytes", name, size);
}

#define CHECK_FIELD(f) check_text(f, sizeof f, #f)

void check_param(const TShmAllocateParam &p) {
    CHECK_FIELD(p.szType);
    CHECK_FIELD(p.szTotalSize);
    CHECK_FIELD(p.szShmKey);
    CHECK_FIELD(p.szCacheUnit);
    CHECK_FIELD(p.szBusNum);
    CHECK_FIELD(p.szAasPath);
    for (const TShmSectorParam &s : p.atSector) {
        CHECK_FIELD(s.szMode);
        CHECK_FIELD(s.szSize);
        CHECK_FIELD(s.szTag);
        CHECK_FIELD(s.szAllow);
        CHECK_FIELD(s.szCacheUnit);
        CHECK_FIELD(s.szAasPath);
    }
}

constexpr uint32_t kMaxBlock = 4u << 20;  // keeps every block small and quick

// The command of the role on the texts just read, on a key of this
// process; every block made here is removed again.
void run_command(int preset) {
    static const int key = fuzz::process_key(0x48);
    TShmAllocateParam &p = g_tShmAllocateParam;
    snprintf(p.szShmKey, sizeof p.szShmKey, "%d", key);
    fuzz::remove_ipc(key);
    if (g_eApplicationName == APP_ALLOCATE) {
        bool pause_after = false;
        if (shm::size_with_unit(p.szTotalSize) <= kMaxBlock) AllocateBlock(&pause_after);
    } else if (g_eApplicationName == APP_RECONFIG || g_eApplicationName == APP_PEEK) {
        char specs[3][16] = {"1M-main", "1M+shift", "1M~64~streaming"};
        char *list[] = {specs[0], specs[1], specs[2], nullptr};
        const TShmMemConfig cfg{SHM_KIND_SYSV, 0, 7, 65536, 0};
        if (SharedMem_Create(key, "4M", 3, &cfg, list) != 0) fuzz::fail("the block for the command cannot be made");
        if (g_eApplicationName == APP_RECONFIG)
            ReconfigBlock();
        else
            ReadSector(preset);
    }
    fuzz::remove_ipc(key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quiet_library();
    gShm_DebugLevel = 0;
    if (size < 3) return 0;
    const int roles[] = {0, APP_ALLOCATE, APP_DELETE, APP_RECONFIG, APP_READ, APP_PEEK};
    g_eApplicationName = roles[data[0] % 6];
    const int block = static_cast<int>(data[1] % 10) - 1;
    const int preset = static_cast<int>(data[2] % 10) - 1;
    write_document(data + 3, size - 3);

    memset(&g_tShmAllocateParam, 0, sizeof g_tShmAllocateParam);
    BuildParseMap(block, preset);
    // The element check runs first, as the utility runs it: a document it
    // passes is well-formed, so the reader must read it too.
    const int checked = CheckConfigFile(document().path);
    const int read = Tagwalk_ReadAll(document().path, g_CfgParseMap);
    if (checked == 0 && read != 0) fuzz::fail("the element check passed a document the reader refuses");
    // The check names key paths, so it runs while the map is built.
    const int values = read == 0 ? CheckBlockValues() : UTIL_DONE;
    FreeParseMap();
    if (read != 0) return 0;
    if (values != UTIL_DONE && values != UTIL_BAD_VALUE) fuzz::fail("value check gave %d", values);
    check_param(g_tShmAllocateParam);

    const int n = GetSectorNum();
    if (n < 0 || n > CFG_MAX_SECTORS) {
        fuzz::fail("%d sectors", n);
    }
    for (int i = 0; i < n; ++i) {
        // Zero-filled like the utility's, with a byte behind it that the
        // composition must never reach.
        char spec[kSpecBuffer + 1];
        memset(spec, 0, sizeof spec);
        spec[kSpecBuffer] = 'X';
        ComposeSectorSpec(spec, g_tShmAllocateParam.atSector[i], g_tShmAllocateParam.szAasPath);
        if (strlen(spec) >= kSpecLimit || spec[kSpecBuffer] != 'X') {
            fuzz::fail("spec %d does not fit its buffer", i);
        }
        shm::SectorSpec parsed;
        shm::parse_sector_spec(spec, 65536, &parsed);
    }
    shm::size_with_unit(g_tShmAllocateParam.szTotalSize);
    shm::leading_decimal(g_tShmAllocateParam.szShmKey);
    if (values == UTIL_DONE) run_command(preset);
    return 0;
}
