// The check of the configuration file's elements, one pass before any block
// is read: every element must be one the utility reads or one that holds
// them, and none may stand twice where it is, so that a misspelt element or
// a second <size> is an error that names its line instead of a value that
// is silently missing or silently replaced.  Memory is bounded: the check
// keeps one record per open level and at most kMaxNumbered block and preset
// numbers.
#include <climits>
#include <cstdio>
#include <cstring>

#include "config.h"
#include "xml_pass.h"

namespace {

enum Kind { kDocument, kRoot, kShmem, kBlock, kSector, kPreset, kPresetSector, kValue };

constexpr const char *kBlockValues[] = {"type", "totalsize", "shmkey", "cacheunit", "busnum", "aaspath"};
constexpr const char *kSectorValues[] = {"mode", "size", "tag", "allow", "cacheunit", "aaspath"};
constexpr const char *kPresetValues[] = {"size", "allow"};
constexpr int kMaxNumbered = 256;
constexpr unsigned kLevels = 7;  // document .. value: the deepest key path has six elements
constexpr size_t kPathCap = 128;

struct Level {
    Kind kind;
    unsigned seen;  // bit per value name, and bit 8 + n per sector n
    int numbers[kMaxNumbered];  // blocks of <shmem>, presets of a block
    int count;
};

struct Check {
    XML_Parser parser = nullptr;
    Level levels[kLevels];
    unsigned depth = 0;  // levels[depth] is the innermost open element
    char path[kPathCap] = "";
};

// The number of "sector3" after its prefix: decimal without a leading zero,
// at most INT_MAX; -1 when the name is not prefix + such a number.
long numbered(const char *name, const char *prefix) {
    const size_t n = strlen(prefix);
    if (strncmp(name, prefix, n) != 0) return -1;
    const char *p = name + n;
    if (*p < '0' || *p > '9' || (*p == '0' && p[1] != '\0')) return -1;
    long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > INT_MAX) return -1;
    }
    return *p == '\0' ? v : -1;
}

template <size_t N>
int value_index(const char *name, const char *const (&names)[N]) {
    for (size_t i = 0; i < N; ++i)
        if (strcmp(name, names[i]) == 0) return static_cast<int>(i);
    return -1;
}

// Notes a numbered child (block, preset) in its parent; false for a second.
bool first_number(Check &c, Level &parent, int number, const char *name) {
    for (int i = 0; i < parent.count; ++i) {
        if (parent.numbers[i] == number) {
            xmlpass::fail(c.parser, c.path, "the element stands twice");
            return false;
        }
    }
    if (parent.count == kMaxNumbered) {
        char why[64];
        snprintf(why, sizeof why, "more than %d elements like %.20s", kMaxNumbered, name);
        xmlpass::fail(c.parser, c.path, why);
        return false;
    }
    parent.numbers[parent.count++] = number;
    return true;
}

bool first_bit(Check &c, Level &parent, unsigned bit) {
    if (parent.seen & (1u << bit)) {
        xmlpass::fail(c.parser, c.path, "the element stands twice");
        return false;
    }
    parent.seen |= 1u << bit;
    return true;
}

// What a child named name of a parent of kind is, and whether it may stand
// there; kDocument for an element that is none of ours.
Kind child_kind(Check &c, Level &parent, const char *name) {
    int i;
    long n;
    switch (parent.kind) {
    case kDocument:
        if (strcmp(name, "root") == 0) return first_bit(c, parent, 0) ? kRoot : kDocument;
        break;
    case kRoot:
        if (strcmp(name, "shmem") == 0) return first_bit(c, parent, 0) ? kShmem : kDocument;
        break;
    case kShmem:
        if ((n = numbered(name, "block")) >= 0)
            return first_number(c, parent, static_cast<int>(n), name) ? kBlock : kDocument;
        break;
    case kBlock:
        if ((i = value_index(name, kBlockValues)) >= 0) return first_bit(c, parent, i) ? kValue : kDocument;
        if ((n = numbered(name, "preconfig")) >= 0)
            return first_number(c, parent, static_cast<int>(n), name) ? kPreset : kDocument;
        [[fallthrough]];
    case kPreset:
        n = numbered(name, "sector");
        if (n >= CFG_MAX_SECTORS) {
            xmlpass::fail(c.parser, c.path, "a block holds at most 8 sectors (sector0 .. sector7)");
            return kDocument;
        }
        if (n < 0) break;
        if (!first_bit(c, parent, 8u + static_cast<unsigned>(n))) return kDocument;
        return parent.kind == kBlock ? kSector : kPresetSector;
    case kSector:
        if ((i = value_index(name, kSectorValues)) >= 0) return first_bit(c, parent, i) ? kValue : kDocument;
        break;
    case kPresetSector:
        if ((i = value_index(name, kPresetValues)) >= 0) return first_bit(c, parent, i) ? kValue : kDocument;
        break;
    case kValue: break;
    }
    xmlpass::fail(c.parser, c.path, "unknown element");
    return kDocument;
}

void XMLCALL on_start(void *data, const XML_Char *name, const XML_Char **) {
    Check &c = *static_cast<Check *>(data);
    // The path names the element in question, also the unknown one.
    const size_t len = strlen(c.path);
    snprintf(c.path + len, sizeof c.path - len, "/%.40s", name);
    if (c.depth + 1 >= kLevels) {
        xmlpass::fail(c.parser, c.path, "unknown element");
        return;
    }
    const Kind kind = child_kind(c, c.levels[c.depth], name);
    if (kind == kDocument) return;  // failed: the parser stops
    Level &level = c.levels[++c.depth];
    level.kind = kind;
    level.seen = 0;
    level.count = 0;
}

void XMLCALL on_end(void *data, const XML_Char *) {
    Check &c = *static_cast<Check *>(data);
    if (c.depth > 0) --c.depth;
    char *slash = strrchr(c.path, '/');
    if (slash != nullptr) *slash = '\0';
}

const char *where(void *data) { return static_cast<Check *>(data)->path; }

// One check at a time: the levels are large for a stack.
Check g_check;

}  // namespace

int CheckConfigFile(const char *path) {
    Check &c = g_check;
    c = Check();
    c.levels[0].kind = kDocument;
    c.levels[0].seen = 0;
    c.levels[0].count = 0;
    const xmlpass::Handlers handlers = {on_start, on_end, nullptr, where};
    return xmlpass::run(path, handlers, &c, &c.parser) ? 0 : -1;
}
