// The suffix a frame may carry after its bytes: its exact time and, at a
// key frame, the stream's description.  Readers of older builds see the
// frame's bytes exactly as before: the suffix lies outside dwSize, inside
// the bytes the reservation covered, so a frame written over its suffix is
// written over its entry too (the writer looks at entries by their first
// byte, and the suffix follows it).
#pragma once

#include <cstdint>

#include "shmem.h"

namespace shm {

// Bytes of the suffix a frame reserved with meta needs (32, plus the
// description at a key frame when the writer has one).
uint32_t suffix_need(const TShmSector *s, const TFrameMeta *meta);
// Writes the suffix of s's reserved frame at `at` (bytes bytes, as
// suffix_need said), for the frame that is about to be committed with tick.
void suffix_write(const TShmSector *s, uint8_t *at, uint32_t bytes, uint32_t tick);

}  // namespace shm
