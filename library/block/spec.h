// Parsing of the texts that describe sectors: the sector spec strings of
// block creation ("4M-main", "8M+live:/var/run/ts0", "2M~64K~snap") and the
// decimal-with-unit numbers used by creation and reconfiguration.
#pragma once

#include <cstdint>

#include "shmem.h"

namespace shm {

constexpr uint32_t kKiB = 1024u;
constexpr uint32_t kMiB = 1048576u;

// Leading decimal digits the way atoi reads them (white space, sign), but
// without undefined behaviour on overflow: the value wraps modulo 2^32.
uint32_t leading_decimal(const char *text);

// Unit of a size text with no separator rules: MiB when it holds 'M' or 'm'
// anywhere, else KiB.
uint32_t size_with_unit(const char *text);

struct SectorSpec {
    uint32_t mode;        // SHM_MODE_STREAM or SHM_MODE_CACHE
    uint32_t size;        // bytes
    uint32_t cache_unit;  // cache sectors: bytes per buffer
    uint8_t timeshift;    // frame queues: 1 when the text holds '+'
    char tag[SHM_TAG_SIZE];
    char path[SHM_TAG_SIZE];
};

// Reads one sector spec.  A null text is a frame queue of size 0 without
// tag.  The text is cut at the ':' that ends a frame-queue tag (a zero byte
// is written there), as callers of block creation expect.
void parse_sector_spec(char *text, uint32_t default_cache_unit, SectorSpec *out);

}  // namespace shm
