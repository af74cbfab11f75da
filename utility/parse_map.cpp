// The parse map: which XML key path lands in which field of
// g_tShmAllocateParam under each role, its building and freeing, and the
// count of configured sector slots.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config.h"

TShmAllocateParam g_tShmAllocateParam;
TCfgParseEntry g_CfgParseMap[CFG_MAP_ENTRIES];

// Indexes into this table are part of the map's definition; keep the order.
const char *const g_ParseStringTable[CFG_FORMAT_COUNT] = {
    "/root/shmem/block%d/type",
    "/root/shmem/block%d/totalsize",
    "/root/shmem/block%d/shmkey",
    "/root/shmem/block%d/cacheunit",
    "/root/shmem/block%d/busnum",
    "/root/shmem/block%d/sector%d/mode",
    "/root/shmem/block%d/sector%d/tag",
    "/root/shmem/block%d/sector%d/size",
    "/root/shmem/block%d/sector%d/allow",
    "/root/shmem/block%d/sector%d/cacheunit",
    "/root/shmem/block%d/sector%d/aaspath",
    "/root/shmem/block%d/preconfig%d/sector%d/size",
    "/root/shmem/block%d/preconfig%d/sector%d/allow",
    "/root/shmem/block%d/aaspath",
};

namespace {

enum Format {
    kType = 0, kTotalSize, kShmKey, kCacheUnit, kBusNum,
    kSectorMode, kSectorTag, kSectorSize, kSectorAllow, kSectorCacheUnit, kSectorAasPath,
    kPresetSize, kPresetAllow, kAasPath,
};

// Formats are taken from the table above, each used with its own number of
// arguments; unused trailing arguments are harmless to printf.  Entries are
// filled in order, and nothing is filled after a failed copy: the reader and
// FreeParseMap both stop at the first null path, so a path stored behind it
// would be neither read nor freed.
void set_entry(int n, char *dest, uint32_t max_len, int format, int a, int b = 0, int c = 0) {
    if (n > 0 && g_CfgParseMap[n - 1].pszPath == nullptr) return;
    char path[CFG_PATH_LIMIT];
    snprintf(path, sizeof path, g_ParseStringTable[format], a, b, c);
    TCfgParseEntry &e = g_CfgParseMap[n];
    e.pszPath = strdup(path);  // a failed copy ends the map here
    e.dwType = CFG_TYPE_TEXT;
    e.dwMaxLen = max_len;
    e.pDest = dest;
    e.dwReserved = 0;
}

}  // namespace

void BuildParseMap(int iBlock, int iConfig) {
    memset(g_CfgParseMap, 0, sizeof g_CfgParseMap);
    TShmAllocateParam &p = g_tShmAllocateParam;
    set_entry(0, p.szType, sizeof p.szType, kType, iBlock);
    set_entry(1, p.szTotalSize, sizeof p.szTotalSize, kTotalSize, iBlock);
    set_entry(2, p.szShmKey, sizeof p.szShmKey, kShmKey, iBlock);
    set_entry(3, p.szCacheUnit, sizeof p.szCacheUnit, kCacheUnit, iBlock);
    set_entry(4, p.szBusNum, sizeof p.szBusNum, kBusNum, iBlock);
    set_entry(5, p.szAasPath, sizeof p.szAasPath, kAasPath, iBlock);

    if (g_eApplicationName == APP_ALLOCATE) {
        for (int i = 0; i < CFG_MAX_SECTORS; ++i) {
            TShmSectorParam &s = p.atSector[i];
            const int n = 6 + 6 * i;
            set_entry(n + 0, s.szMode, sizeof s.szMode, kSectorMode, iBlock, i);
            set_entry(n + 1, s.szTag, sizeof s.szTag, kSectorTag, iBlock, i);
            set_entry(n + 2, s.szSize, sizeof s.szSize, kSectorSize, iBlock, i);
            set_entry(n + 3, s.szAllow, sizeof s.szAllow, kSectorAllow, iBlock, i);
            set_entry(n + 4, s.szCacheUnit, sizeof s.szCacheUnit, kSectorCacheUnit, iBlock, i);
            set_entry(n + 5, s.szAasPath, sizeof s.szAasPath, kSectorAasPath, iBlock, i);
        }
    } else if (g_eApplicationName == APP_RECONFIG) {
        for (int i = 0; i < CFG_MAX_SECTORS; ++i) {
            TShmSectorParam &s = p.atSector[i];
            const int n = 6 + 2 * i;
            set_entry(n + 0, s.szSize, sizeof s.szSize, kPresetSize, iBlock, iConfig, i);
            set_entry(n + 1, s.szAllow, sizeof s.szAllow, kPresetAllow, iBlock, iConfig, i);
        }
    }
}

void FreeParseMap() {
    for (int i = 0; i < CFG_MAP_ENTRIES && g_CfgParseMap[i].pszPath != nullptr; ++i) {
        free(g_CfgParseMap[i].pszPath);
        g_CfgParseMap[i].pszPath = nullptr;
    }
}

int GetSectorNum() {
    for (int i = 0; i < CFG_MAX_SECTORS; ++i) {
        const TShmSectorParam &s = g_tShmAllocateParam.atSector[i];
        if (s.szSize[0] == '\0' && s.szMode[0] == '\0') return i;
    }
    return CFG_MAX_SECTORS;
}
