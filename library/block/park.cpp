// Parking a held frame and finding a parked hold again (see park.h).  The
// writer parks under the sector's semaphore; readers release without a lock.
#include "park.h"

#include "refcount.h"
#include "ring.h"

namespace shm {

namespace {

// A slot is free when nobody holds it and it is no entry of the ring: a
// writer without parking may have run laps over the last entries.
bool slot_free(const TStreamHeader *h, int index) {
    return index > ring_boundary(h) && index >= ring_write_index(h) && !entry_held_now(&h->atEntry[index]);
}

}  // namespace

__attribute__((cold)) int park_entry(TStreamHeader *h, TShmEntry *j) {
    int k = 0;
    while (k < kParkSlots && !slot_free(h, kParkFirst + k)) ++k;
    if (k == kParkSlots) return -1;
    TShmEntry *p = park_slot(h, k);
    caps_set(h, SHM_CAP_PARKING);  // writers look at the slots from now on
    // The frame first (a reader looks for its tick; the writers for its
    // bytes), then the holds, one unit at a time: up on the slot, then down
    // on the entry, each a full barrier.  A reader that lowers its byte on
    // the entry meanwhile makes the entry's step fail, and the unit on the
    // slot is taken back: every hold is counted once, and always in at least
    // one of the two places.  The flags word says nothing (no unread mark a
    // waiting producer would take for a reason to wait).
    __atomic_store_n(&p->dwFlags, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&p->dwOffset, entry_offset(j), __ATOMIC_RELAXED);
    __atomic_store_n(&p->dwSize, entry_size(j), __ATOMIC_RELAXED);
    __atomic_store_n(&p->dwTimeTick, entry_tick(j), __ATOMIC_RELAXED);
    for (int id = 0; id < SHM_REF_SLOTS; ++id) {
        uint8_t *from = ref_byte(j, id), *to = ref_byte(p, id);
        uint8_t v = __atomic_load_n(from, __ATOMIC_SEQ_CST);
        while (v != 0) {
            __atomic_fetch_add(to, 1, __ATOMIC_SEQ_CST);
            if (__atomic_compare_exchange_n(from, &v, static_cast<uint8_t>(v - 1), false, __ATOMIC_SEQ_CST,
                                            __ATOMIC_SEQ_CST)) {
                --v;
            } else {
                __atomic_fetch_sub(to, 1, __ATOMIC_SEQ_CST);  // v now holds what is left
            }
        }
    }
    return kParkFirst + k;
}

__attribute__((cold)) bool release_parked(TStreamHeader *h, uint32_t tick, int attach_id) {
    if (!holds_refs(attach_id)) return false;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);  // pairs with the park's moves: a byte gone from the entry is here
    for (int k = 0; k < kParkSlots; ++k) {
        TShmEntry *p = park_slot(h, k);
        if (entry_tick(p) != tick || ref_count(p, attach_id) == 0) continue;
        if (lower_ref(p, attach_id) == 0) continue;
        entry_released(p);  // a writer that waits for parked bytes to go
        return true;
    }
    return false;
}

}  // namespace shm
