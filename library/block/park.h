// Parked frames: a frame held by a reader that the writer steps over instead
// of waiting for it.  Its entry's tick, offset, size and the readers' bytes
// move into one of the last entries of the table (the parking slots, which a
// stepping writer's laps never fill), its bytes stay where they are, and every
// reservation of this build writes around the bytes of a held slot.  No lock:
// the move keeps one unit of every hold visible at each instant (added to the
// slot before it leaves the entry), so a reader's release finds its byte in
// one of the two places.
#pragma once

#include <cstdint>

#include "layout.h"

namespace shm {

constexpr int kParkSlots = 8;
constexpr int kParkFirst = SHM_STREAM_ENTRY_COUNT - kParkSlots;  // 1272
constexpr int kSteppingLastIndex = kParkFirst - 1;                // a stepping writer's last lap entry

// Moves the holds and the frame of entry j (marked SHM_FLAG_WRITING by the
// writer, which holds the sector's semaphore) into a free parking slot.  The
// slot's index, or -1 when none is free (the entry keeps its holds).
int park_entry(TStreamHeader *h, TShmEntry *j);

// Parking slot k (0 .. kParkSlots - 1).
inline TShmEntry *park_slot(TStreamHeader *h, int k) { return &h->atEntry[kParkFirst + k]; }

// A reader that no longer finds its hold in the entry it took: lowers its
// byte on the parked copy of the frame of `tick`.  True when it found one.
bool release_parked(TStreamHeader *h, uint32_t tick, int attach_id);

}  // namespace shm
