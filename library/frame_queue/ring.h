// The ring of a frame queue as every frame-queue file sees it: ring order,
// which entries are live, the sanity test of the positions read from a
// header.  The reference bytes are taken and given back through
// refcount.h, under the sector's semaphore; nothing here takes a lock.
#pragma once

#include <cstdint>

#include "layout.h"
#include "refcount.h"

namespace shm {

// Index after i in ring order: i + 1 up to the boundary, then 0.
inline int ring_next(int i, int boundary) { return i < boundary ? i + 1 : 0; }

// True when i names a live frame: inside O..B or 0..L (the frames in ring
// order).  The entries after B and those in the gap of a wrapped ring
// (L < i < O) are stale.  Indices outside 0..1279 are never live.
inline bool ring_live(const TStreamHeader *h, int i) {
    if (h == nullptr || i < 0 || i > kStreamMaxIndex) return false;
    const int oldest = h->iOldestIndex, latest = h->iLatestIndex, boundary = h->iBoundaryIndex;
    if (i > boundary) return false;
    return !(i < oldest && i > latest);
}

inline bool is_key_frame(const TShmEntry *e) { return (e->dwFlags & SHM_FLAG_PFRAME) == 0; }

// What is wrong with a frame-queue header for the producer's operations, or
// null when its positions can be used: the mode, the data area (inside the
// segment of seg_size bytes), the write offset inside the area, the index
// range and the positions O, L, B (-1..1279) and the write index
// (0..1280).  Another process may have damaged any of them.
const char *ring_damage(const TStreamHeader *h, uint32_t seg_size);

// Grade-3 error with its syslog twin that names the damaged header.
void report_damage(const TStreamHeader *h, const char *what);

}  // namespace shm
