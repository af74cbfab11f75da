// What the elements read from a frame-queue header themselves, beside the
// library's calls: the data area, the latest frame, one entry's flags and
// tick, the ring's next index.  All reads, no lock, the same atomic loads the
// protocol names for readers (the writer stores these words without the
// lock); every index is checked against the table before it addresses an
// entry, so a damaged header gives "nothing", never a stray read.
#pragma once

#include <cstdint>

#include "shmem.h"

namespace gstshmem {

// The frame queue's data area, offsets from the segment base; false for a
// damaged header (an area that is empty or passes the segment's end).
bool queue_bounds(const TShmSector *sector, uint32_t *start, uint32_t *end);
// Bytes of the frame queue's data area (0 for a damaged header).
uint32_t queue_area(const TShmSector *sector);
// 1 when the frame queue is a timeshift sector.
bool queue_is_timeshift(const TShmSector *sector);
// The latest frame's index and tick; false for an empty ring.
bool queue_latest(const TShmSector *sector, int *index, uint32_t *tick);
// Entry index's flags (acquire: the tick read after them belongs to them)
// and tick; false outside the table.
bool queue_entry(const TShmSector *sector, int index, uint32_t *flags, uint32_t *tick);
// The attach IDs that hold something in the frame queue: bit i when ID i
// has a reference byte up in any entry (the parking slots included).
uint32_t queue_holders(const TShmSector *sector);
// The index after index in ring order, or -1 when index is outside the table.
int queue_next(const TShmSector *sector, int index);
// A copy of client whose position is the latest frame, so that a wait on it
// sleeps until the next commit (a client without a position, or one whose
// take failed, would return at once while the ring holds any frame).  An
// empty ring leaves the copy without a position: it waits for any frame.
TBufClient at_latest(const TShmSector *sector, const TBufClient &client);

}  // namespace gstshmem
