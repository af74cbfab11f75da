// Sector spec strings and sizes with units.  Pure text handling; no lock.
#include "spec.h"

#include <cstring>

#include "layout.h"

namespace shm {

uint32_t leading_decimal(const char *text) {
    if (text == nullptr) return 0;
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    uint32_t value = 0;
    // Stops at the first character that is no digit, so "64K~snap" gives 64 and a text without
    // digits gives 0.
    for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
    // "-1" comes back as 4294967295, not as an error.
    return negative ? 0u - value : value;
}

}  // namespace shm

uint32_t SharedMem_ReadNumber(const char *szText) { return shm::leading_decimal(szText); }

namespace shm {

uint32_t size_with_unit(const char *text) {
    if (text == nullptr) return 0;
    uint32_t unit = std::strpbrk(text, "Mm") != nullptr ? kMiB : kKiB;
    // The product wraps too: "4096M" is 2^32 bytes and gives 0.
    return leading_decimal(text) * unit;
}

namespace {

bool is_mega(char c) { return c == 'M' || c == 'm'; }

// Size of a spec: the character before the first separator picks the unit;
// a text that begins with a separator has no size.
uint32_t spec_size(const char *text) {
    const char *sep = std::strpbrk(text, "~+-");
    if (sep == nullptr) return size_with_unit(text);
    if (sep == text) return 0;
    // Only this character counts, so the 'm' of a tag cannot change the unit: "512-main" is 512
    // KiB, 524288 bytes.
    uint32_t unit = is_mega(sep[-1]) ? kMiB : kKiB;
    return leading_decimal(text) * unit;
}

}  // namespace

void parse_sector_spec(char *text, uint32_t default_cache_unit, SectorSpec *out) {
    std::memset(out, 0, sizeof *out);
    out->mode = SHM_MODE_STREAM;
    if (text == nullptr) return;
    out->size = spec_size(text);

    // '~' is looked for first, so a '+', '-' or ':' in a cache tag stays part of the tag.
    const char *tilde = std::strchr(text, '~');
    if (tilde != nullptr) {
        out->mode = SHM_MODE_CACHE;
        const char *rest = tilde + 1;
        const char *second = std::strchr(rest, '~');
        if (second != nullptr) {
            // With nothing between the two '~' ("2M~~snap") cache_unit becomes 0, not the default;
            // the test keeps second[-1] within the field.
            uint32_t unit = (second > rest && is_mega(second[-1])) ? kMiB : kKiB;
            out->cache_unit = leading_decimal(rest) * unit;
            copy_tag(out->tag, second + 1);
        } else {
            out->cache_unit = default_cache_unit;
            copy_tag(out->tag, rest);
        }
        return;
    }

    // A '+' anywhere wins over '-': "8M-a+b" gets timeshift 1 and tag "b".
    char *plus = std::strchr(text, '+');
    out->timeshift = plus != nullptr ? 1 : 0;
    char *tag = plus != nullptr ? plus + 1 : nullptr;
    if (tag == nullptr) {
        char *minus = std::strchr(text, '-');
        if (minus != nullptr) tag = minus + 1;
    }
    if (tag == nullptr) return;
    // The cut must come before the tag is copied: "8M+live:/var/run/ts0" gives tag "live" and path
    // "/var/run/ts0".
    char *colon = std::strchr(tag, ':');
    if (colon != nullptr) {
        *colon = '\0';
        copy_tag(out->path, colon + 1);
    }
    copy_tag(out->tag, tag);
}

}  // namespace shm
