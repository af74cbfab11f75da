// Taking and giving back one reader's reference byte on an entry, frame or
// cache alike, with the 0x10 trace after each change.  Every change of a
// byte is an atomic read-modify-write of that byte alone: a frame-queue
// reader raises and lowers its byte without any lock, while the writer (and
// a reset, or the liveness clearing) looks at the bytes under the sector's
// semaphore.  Attach IDs outside 0..15 hold nothing, so these calls leave
// them alone.
#pragma once

#include <cstdint>

#include "layout.h"
#include "log.h"

namespace shm {

inline uint8_t *ref_byte(TShmEntry *entry, int attach_id) { return &entry->abyRefCount[attach_id]; }
inline uint8_t ref_count(const TShmEntry *entry, int attach_id) {
    return __atomic_load_n(&entry->abyRefCount[attach_id], __ATOMIC_RELAXED);
}

// Raises attach_id's byte by one, never past 255 (counting on would wrap it
// to 0 and let a writer overwrite what 255 holds still use).  The new count,
// or 0 when the byte was at 255 and is left as it is.  Relaxed: the
// lock-free take orders it with a full fence of its own.
inline uint8_t raise_ref(TShmEntry *entry, int attach_id) {
    uint8_t *byte = ref_byte(entry, attach_id);
    uint8_t old = __atomic_load_n(byte, __ATOMIC_RELAXED);
    do {
        if (old == UINT8_MAX) return 0;
    } while (!__atomic_compare_exchange_n(byte, &old, static_cast<uint8_t>(old + 1), true, __ATOMIC_RELAXED,
                                          __ATOMIC_RELAXED));
    return static_cast<uint8_t>(old + 1);
}

// Lowers attach_id's byte by one, never below 0 (a reset or the liveness
// clearing may have lowered it meanwhile).  The count before, 0 when there
// was nothing to lower.  Release: the reader's use of the bytes comes
// before the writer can see the byte lowered.
inline uint8_t lower_ref(TShmEntry *entry, int attach_id) {
    uint8_t *byte = ref_byte(entry, attach_id);
    uint8_t old = __atomic_load_n(byte, __ATOMIC_RELAXED);
    do {
        if (old == 0) return 0;
    } while (!__atomic_compare_exchange_n(byte, &old, static_cast<uint8_t>(old - 1), true, __ATOMIC_RELEASE,
                                          __ATOMIC_RELAXED));
    return old;
}

// Sets one byte to 0 (a reset, the liveness clearing, a leftover hold on a
// stale entry); the count it had.
inline uint8_t clear_ref(TShmEntry *entry, int attach_id) {
    return __atomic_exchange_n(ref_byte(entry, attach_id), static_cast<uint8_t>(0), __ATOMIC_RELAXED);
}
inline void clear_refs(TShmEntry *entry) {
    for (int id = 0; id < SHM_REF_SLOTS; ++id) __atomic_store_n(ref_byte(entry, id), static_cast<uint8_t>(0), __ATOMIC_RELAXED);
}

inline void trace_ref(const char *what, int index, int attach_id, const TShmEntry *entry) {
    trace(SHM_TRACE_REFCOUNT, "\t%s %d, AttachID %d count to %d\n", what, index, attach_id, ref_count(entry, attach_id));
}

// Adds one hold of attach_id on the entry printed as `index`.  False when
// the byte is already at 255.
inline bool take_ref(TShmEntry *entry, int index, int attach_id) {
    if (entry == nullptr) return false;
    if (!holds_refs(attach_id)) return true;
    if (raise_ref(entry, attach_id) == 0) return false;
    trace_ref("request", index, attach_id, entry);
    return true;
}

// Gives one hold back; a byte already at 0 stays 0 (it never wraps below),
// which only means the caller released what it did not hold.
inline void give_ref(TShmEntry *entry, int index, int attach_id) {
    if (entry == nullptr || !holds_refs(attach_id)) return;
    if (lower_ref(entry, attach_id) == 0) {
        line(kInfo, "release unoccupied buffer?");
        return;
    }
    trace_ref("release", index, attach_id, entry);
}

}  // namespace shm
