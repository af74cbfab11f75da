// Checks of one block's texts before any command runs.  Each value is read
// the way its user reads it (creation, removal, attach, reconfig), and one
// that is no plain number ("12abc"), that this reading would wrap (past 32
// bits, or below zero), that is no key the utility hands to the system, or a
// type or mode word that means nothing, is refused with one line on standard
// error naming the file, the line and the key path, so nothing is made or
// changed.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "config.h"
#include "number.h"

namespace {

constexpr uint32_t kMaxKey = 0x7FFFFFFFu;     // keys 1 .. 2^31 - 1: positive key_t values
constexpr uint32_t kMaxBusNum = 0x7FFFFFFFu;  // the field is a signed 32-bit word
constexpr uint32_t kMaxBytes = 0xFFFFFFFFu;

// "FILE:LINE: PATH: " + the reason, for the map entry that read field
// (the reader leaves the line of each value it found in dwReserved).
void refuse(const char *field, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void refuse(const char *field, const char *fmt, ...) {
    const TCfgParseEntry *entry = nullptr;
    for (int i = 0; i < CFG_MAP_ENTRIES && g_CfgParseMap[i].pszPath != nullptr; ++i)
        if (g_CfgParseMap[i].pDest == field) entry = &g_CfgParseMap[i];
    if (entry != nullptr)
        fprintf(stderr, "%s:%u: %s: ", ConfigPath(), static_cast<unsigned>(entry->dwReserved), entry->pszPath);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

// No key reads 0, which names no block: creation refuses it and attach finds
// nothing.  A key given must be positive and fit key_t unchanged.
bool key_ok(const char *text) {
    if (text[0] == '\0') return true;
    uint32_t key = 0;
    if (cfg::plain_number(text, false) && cfg::bounded_decimal(text, kMaxKey, &key) && key >= 1) return true;
    refuse(text, "%s is not a key (1 .. %u)\n", text, kMaxKey);
    return false;
}

bool bus_ok(const char *text) {
    uint32_t n = 0;
    if (cfg::plain_number(text, false) && cfg::bounded_decimal(text, kMaxBusNum, &n)) return true;
    refuse(text, "%s is not a bus number (0 .. %u)\n", text, kMaxBusNum);
    return false;
}

// The number times its unit must fit the 32 bits every size is kept in.
bool size_ok(const char *text, uint32_t unit) {
    const uint32_t max = kMaxBytes / unit;
    uint32_t n = 0;
    if (cfg::plain_number(text, true) && cfg::bounded_decimal(text, max, &n)) return true;
    const char *letter = unit == cfg::kMiB ? "M" : unit == cfg::kKiB ? "K" : "";
    refuse(text, "%s is not a size (at most %u%s)\n", text, max, letter);
    return false;
}

bool type_ok(const char *text) {
    if (IsBlockType(text)) return true;
    refuse(text, "%s is not a type (sysv, memmgr, cmem)\n", text);
    return false;
}

// No mode is a frame queue, as "stream" is.
bool mode_ok(const char *text) {
    if (text[0] == '\0' || strcmp(text, "stream") == 0 || strcmp(text, "cache") == 0) return true;
    refuse(text, "%s is not a mode (stream, cache)\n", text);
    return false;
}

// Creation reads a spec's size and cache unit by the character before a
// separator, never as MiB where the text has no 'M': size_unit is at least
// that unit, so a text that passes here passes there.
bool allocate_values_ok() {
    const TShmAllocateParam &p = g_tShmAllocateParam;
    bool ok = type_ok(p.szType);
    ok = size_ok(p.szTotalSize, cfg::size_unit(p.szTotalSize)) && ok;
    ok = size_ok(p.szCacheUnit, cfg::bytes_unit(p.szCacheUnit)) && ok;
    ok = bus_ok(p.szBusNum) && ok;
    const int n = GetSectorNum();
    for (int i = 0; i < n; ++i) {
        const TShmSectorParam &s = p.atSector[i];
        ok = mode_ok(s.szMode) && ok;
        ok = size_ok(s.szSize, cfg::size_unit(s.szSize)) && ok;
        if (strcmp(s.szMode, "cache") == 0) ok = size_ok(s.szCacheUnit, cfg::size_unit(s.szCacheUnit)) && ok;
    }
    return ok;
}

bool reconfig_values_ok() {
    bool ok = true;
    const int n = GetSectorNum();
    for (int i = 0; i < n; ++i) {
        const TShmSectorParam &s = g_tShmAllocateParam.atSector[i];
        ok = size_ok(s.szSize, cfg::size_unit(s.szSize)) && ok;
    }
    return ok;
}

}  // namespace

int CheckBlockValues() {
    bool ok = key_ok(g_tShmAllocateParam.szShmKey);
    if (g_eApplicationName == APP_ALLOCATE) ok = allocate_values_ok() && ok;
    if (g_eApplicationName == APP_RECONFIG) ok = reconfig_values_ok() && ok;
    return ok ? UTIL_DONE : UTIL_BAD_VALUE;
}
