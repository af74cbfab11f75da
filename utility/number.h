// Numbers as the XML keys and the command line give them.  They are read by
// the library's own reading (SharedMem_ReadNumber): the key, bus number, unit
// and BlockID texts must read the same as the sizes the library reads from
// the spec strings the utility composes.  The checked reading says whether a
// text's number survives that reading unchanged.
#pragma once

#include <cstdint>

#include "shmem.h"

namespace cfg {

constexpr uint32_t kKiB = 1024u;
constexpr uint32_t kMiB = 1048576u;

// Leading decimal digits the way atoi reads them (white space, sign), but
// without undefined behaviour on overflow: the value wraps modulo 2^32.
// A null text is 0.  The library's own reading, so that what the utility
// checks is what creation reads.
inline uint32_t leading_decimal(const char *text) { return SharedMem_ReadNumber(text); }

// The number leading_decimal reads from text, when it is one that reading
// keeps: false for a '-' sign before digits (the reading wraps it to a large
// value) and for a number above max (also one whose digits pass 64 bits).
// A text without digits is 0, as leading_decimal reads it; a null text too.
bool bounded_decimal(const char *text, uint32_t max, uint32_t *value);

// True when text is a number as the configuration and the command line
// write one: empty, or decimal digits with an optional '+' before them and,
// where with_unit allows it, one unit letter (K, k, M or m, and an optional
// B or b after it) at the end.  Anything else -- "12abc", "0x10", "2Mk",
// "4 M" -- is no number, whatever its leading digits read as.
bool plain_number(const char *text, bool with_unit);

// The unit of a size text as creation and reconfiguration apply it: MiB
// when 'M' or 'm' stands anywhere in it, else KiB.
uint32_t size_unit(const char *text);
// The unit of a size that counts bytes without a letter (the block-wide
// cache unit): MiB for an 'M' or 'm' anywhere, else KiB for a 'K' or 'k',
// else 1.
uint32_t bytes_unit(const char *text);

}  // namespace cfg
