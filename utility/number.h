// Numbers as the XML keys and the command line give them.  The utility's
// own copy of the library's reading: it sees only shmem.h of the library, and
// the key, bus number, unit and BlockID texts must read the same as the sizes
// the library reads from the spec strings the utility composes.
#pragma once

#include <cstdint>

namespace cfg {

constexpr uint32_t kKiB = 1024u;
constexpr uint32_t kMiB = 1048576u;

// Leading decimal digits the way atoi reads them (white space, sign), but
// without undefined behaviour on overflow: the value wraps modulo 2^32.
// A null text is 0.
uint32_t leading_decimal(const char *text);

}  // namespace cfg
