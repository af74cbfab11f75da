// The "allocate" command: turns one block's texts into a memory
// configuration and one sector spec string per configured slot, prints
// them, and creates the block.  Its status tells a block made by this run
// from one whose key was in use already and from a failed creation.
#include <sys/shm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config.h"
#include "number.h"
#include "shmem.h"

namespace {

constexpr size_t kSpecBuffer = 124;
constexpr size_t kSuffixLimit = 63;

struct TypeWord {
    const char *word;
    uint32_t kind;
    bool pauses;  // the utility pauses after the block loop
};

// Exact, case-sensitive words.
constexpr TypeWord kTypes[] = {
    {"sysv", SHM_KIND_SYSV, false},
    {"memmgr", SHM_KIND_MEMMGR, true},
    {"cmem", SHM_KIND_CMEM, true},
};

const TypeWord *find_type(const char *text) {
    for (const TypeWord &t : kTypes)
        if (strcmp(text, t.word) == 0) return &t;
    return nullptr;
}

// The block-wide cache unit is the one size where no letter means bytes.
uint32_t block_cache_unit(const char *text) { return cfg::leading_decimal(text) * cfg::bytes_unit(text); }

}  // namespace

bool IsBlockType(const char *text) { return find_type(text) != nullptr; }

void ComposeSectorSpec(char *out, const TShmSectorParam &s, const char *block_aas) {
    if (strcmp(s.szMode, "cache") == 0) {
        if (s.szCacheUnit[0] != '\0')
            snprintf(out, kSpecLimit, "%s%s%s%s%s%s", s.szSize, "~", s.szCacheUnit, "~", s.szTag, "");
        else
            snprintf(out, kSpecLimit, "%s%s%s%s%s%s", s.szSize, "~", s.szTag, "", "", "");
        return;
    }
    // A path field holds at most 35 characters (the reader terminates it);
    // the precision only tells the compiler so.
    char suffix[kSuffixLimit] = "";
    if (s.szAasPath[0] != '\0')
        snprintf(suffix, sizeof suffix, ":%.35s", s.szAasPath);
    else if (block_aas[0] != '\0')
        snprintf(suffix, sizeof suffix, ":%.35s", block_aas);
    const char *timeshift = strcmp(s.szAllow, "1") == 0 ? "+" : "-";
    snprintf(out, kSpecLimit, "%s%s%s%s%s%s", s.szSize, timeshift, s.szTag, suffix, "", "");
}

void FreeSpecList(char **list, int n) {
    for (int i = 0; i < n; ++i) free(list[i]);
    free(list);
}

char **AllocSpecList(int n) {
    char **list = static_cast<char **>(calloc(static_cast<size_t>(n) + 1, sizeof(char *)));
    if (list == nullptr) return nullptr;
    for (int i = 0; i < n; ++i) {
        list[i] = static_cast<char *>(calloc(1, kSpecBuffer));
        if (list[i] == nullptr) {
            FreeSpecList(list, i);
            return nullptr;
        }
    }
    return list;
}

namespace {

}  // namespace

int AllocateBlock(bool *pause_after) {
    const TShmAllocateParam &p = g_tShmAllocateParam;
    const int n = GetSectorNum();
    const int key = static_cast<int>(cfg::leading_decimal(p.szShmKey));
    printf("Type:%s\n", p.szType);
    const TypeWord *type = find_type(p.szType);
    if (type == nullptr) {
        puts("unknown type");
        return UTIL_BAD_VALUE;
    }
    if (type->pauses) *pause_after = true;
    TShmMemConfig config;
    config.dwMemKind = type->kind;
    config.dwBusNum = static_cast<int32_t>(cfg::leading_decimal(p.szBusNum));
    config.dwReserved = 7;
    config.dwCacheUnit = block_cache_unit(p.szCacheUnit);
    config.dwCacheParam = 0;

    char **list = AllocSpecList(n);
    if (list == nullptr) {
        puts("memory alloc fail");
        return UTIL_FAILED;
    }
    for (int i = 0; i < n; ++i) {
        ComposeSectorSpec(list[i], p.atSector[i], p.szAasPath);
        printf("cmd[%d]: %s\n", i, list[i]);
    }
    // Looked at before creation, which makes its segment exclusively: a key
    // that holds one already was not made by this run, whoever made it, and
    // a boot script must be able to tell that from a block it just made.
    if (type->kind == SHM_KIND_SYSV) RemoveHalfMade(key);
    const bool existed = key != 0 && shmget(static_cast<key_t>(key), 0, 0) >= 0;
    int result = UTIL_DONE;
    if (SharedMem_Create(key, p.szTotalSize, n, &config, list) != 0) {
        puts("shared memory allocation failed!!");
        result = existed && type->kind == SHM_KIND_SYSV ? UTIL_EXISTS : UTIL_FAILED;
    }
    FreeSpecList(list, n);
    return result;
}
