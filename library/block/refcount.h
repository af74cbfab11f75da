// Taking and giving back one reader's reference byte on an entry, frame or
// cache alike, with the 0x10 trace after each change.  The caller holds the
// semaphore of the sector the entry belongs to; nothing here locks.
// Attach IDs outside 0..15 hold nothing, so both calls leave them alone.
#pragma once

#include <cstdint>

#include "layout.h"
#include "log.h"

namespace shm {

// Adds one hold of attach_id on the entry printed as `index`.  A byte
// already at 255 is left as it is and false comes back: counting on would
// wrap it to 0 and let a writer overwrite what 255 holds still use.
inline bool take_ref(TShmEntry *entry, int index, int attach_id) {
    if (entry == nullptr) return false;
    if (!holds_refs(attach_id)) return true;
    uint8_t &count = entry->abyRefCount[attach_id];
    if (count == UINT8_MAX) return false;
    ++count;
    trace(SHM_TRACE_REFCOUNT, "\trequest %d, AttachID %d count to %d\n", index, attach_id, count);
    return true;
}

// Gives one hold back; a byte already at 0 stays 0 (it never wraps below),
// which only means the caller released what it did not hold.
inline void give_ref(TShmEntry *entry, int index, int attach_id) {
    if (entry == nullptr || !holds_refs(attach_id)) return;
    uint8_t &count = entry->abyRefCount[attach_id];
    if (count == 0) {
        line(kInfo, "release unoccupied buffer?");
        return;
    }
    --count;
    trace(SHM_TRACE_REFCOUNT, "\trelease %d, AttachID %d count to %d\n", index, attach_id, count);
}

}  // namespace shm
