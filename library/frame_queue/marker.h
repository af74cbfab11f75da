// The adaptive-timeshift marker word: a 4-byte file that another program
// writes a tick into to open an adaptive window.  Mapped once per handle.
#pragma once

#include <cstdint>

#include "shmem.h"

namespace shm {

// The handle's mapping of its marker file, made on first need; null when it
// cannot be made (the caller then goes on as with a marker of 0).
uint32_t *adaptive_marker(TShmSector *s);

}  // namespace shm
