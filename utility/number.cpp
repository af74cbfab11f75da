// Leading decimal numbers of the configuration texts.  Pure text handling.
#include "number.h"

namespace cfg {

uint32_t leading_decimal(const char *text) {
    if (text == nullptr) return 0;
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    uint32_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
    return negative ? 0u - value : value;
}

}  // namespace cfg
