// Leading decimal numbers of the configuration texts.  Pure text handling.
#include "number.h"

#include <cstring>

namespace cfg {

namespace {

const char *skip_space(const char *p) {
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    return p;
}

}  // namespace

bool bounded_decimal(const char *text, uint32_t max, uint32_t *value) {
    *value = 0;
    if (text == nullptr) return true;
    const char *p = skip_space(text);
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // Counted in 64 bits and stopped just past max, so no run of digits wraps.
    uint64_t n = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        n = n * 10u + static_cast<uint64_t>(*p - '0');
        if (n > max) return false;
    }
    if (negative && n != 0) return false;
    *value = static_cast<uint32_t>(n);
    return true;
}

bool plain_number(const char *text, bool with_unit) {
    if (text == nullptr || *text == '\0') return true;
    const char *p = text;
    if (*p == '+' || *p == '-') ++p;  // a '-' is no form error: the range check names it
    const char *digits = p;
    while (*p >= '0' && *p <= '9') ++p;
    if (p == digits) return false;
    if (with_unit && *p != '\0' && strchr("KkMm", *p) != nullptr) {
        ++p;
        if (*p == 'B' || *p == 'b') ++p;
    }
    return *p == '\0';
}

uint32_t size_unit(const char *text) { return strpbrk(text, "Mm") != nullptr ? kMiB : kKiB; }

uint32_t bytes_unit(const char *text) {
    if (strpbrk(text, "Mm") != nullptr) return kMiB;
    if (strpbrk(text, "Kk") != nullptr) return kKiB;
    return 1u;
}

}  // namespace cfg
