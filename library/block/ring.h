// The ring of a frame queue: the only code that reads or writes its
// positions (O iOldestIndex, L iLatestIndex, B iBoundaryIndex, W
// iWriteIndex, the write offset, dwDuration), through named transitions with
// the orderings the protocol in shmem.h states.  The producer commits without
// the lock and readers choose without it, so every such word is accessed with
// __atomic builtins: the commit publishes with release stores, readers take a
// snapshot with acquire loads, and an entry's flags word carries its own
// release/acquire pair between the commit and the take.  Nothing here locks;
// each transition says which lock its caller holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "layout.h"

namespace shm {

// ---- Reading the positions (any process, no lock) --------------------------

// L, B and O as one reader sees them.  They are loaded in that order, each
// with acquire ordering, against the commit's stores of O (before the
// entry), then L, then B:
// an entry named by L is complete, an O loaded after L is at least as new as
// the O of that commit, and a latest index past the boundary belongs to a
// commit whose boundary store has not been seen yet.
struct RingView {
    int32_t latest;
    int32_t boundary;
    int32_t oldest;
};

inline int32_t ring_latest(const TStreamHeader *h) { return __atomic_load_n(&h->iLatestIndex, __ATOMIC_ACQUIRE); }
inline int32_t ring_boundary(const TStreamHeader *h) { return __atomic_load_n(&h->iBoundaryIndex, __ATOMIC_ACQUIRE); }
inline int32_t ring_oldest(const TStreamHeader *h) { return __atomic_load_n(&h->iOldestIndex, __ATOMIC_ACQUIRE); }

inline RingView ring_view(const TStreamHeader *h) {
    RingView v;
    v.latest = ring_latest(h);
    v.boundary = ring_boundary(h);
    v.oldest = ring_oldest(h);
    return v;
}

// Words only the producer (or a reset) writes and that readers use only as
// hints or in the damage test: no ordering needed, but never a torn or
// cached read.
inline int32_t ring_write_index(const TStreamHeader *h) { return __atomic_load_n(&h->iWriteIndex, __ATOMIC_RELAXED); }
inline uint32_t ring_write_offset(const TStreamHeader *h) {
    return __atomic_load_n(&h->dwWriteOffset, __ATOMIC_RELAXED);
}
inline uint32_t ring_duration(const TStreamHeader *h) { return __atomic_load_n(&h->dwDuration, __ATOMIC_RELAXED); }

inline bool ring_empty(const RingView &v) { return v.oldest < 0 || v.latest < 0; }

// Index after i in ring order: i + 1 up to the boundary, then 0.
inline int ring_next(int i, int boundary) { return i < boundary ? i + 1 : 0; }

// True when i names a live frame: inside O..B or 0..L (the frames in ring
// order).  The entries after B and those in the gap of a wrapped ring
// (L < i < O) are stale.  Indices outside 0..1279 are never live.
inline bool ring_live(const RingView &v, int i) {
    if (i < 0 || i > kStreamMaxIndex || i > v.boundary) return false;
    return !(i < v.oldest && i > v.latest);
}
inline bool ring_live(const TStreamHeader *h, int i) { return h != nullptr && ring_live(ring_view(h), i); }

// ---- Entries read without the lock -----------------------------------------

// An entry's tick and flags as a reader's choice sees them.  The choice is
// checked again at the take, so relaxed loads suffice.
inline uint32_t entry_tick(const TShmEntry *e) { return __atomic_load_n(&e->dwTimeTick, __ATOMIC_RELAXED); }
inline uint32_t entry_flags(const TShmEntry *e) { return __atomic_load_n(&e->dwFlags, __ATOMIC_RELAXED); }
inline uint32_t entry_offset(const TShmEntry *e) { return __atomic_load_n(&e->dwOffset, __ATOMIC_RELAXED); }
inline uint32_t entry_size(const TShmEntry *e) { return __atomic_load_n(&e->dwSize, __ATOMIC_RELAXED); }
inline bool is_key_frame(const TShmEntry *e) { return (entry_flags(e) & SHM_FLAG_PFRAME) == 0; }
// The tick with acquire ordering: when it is a commit's new tick, the O that
// commit stored before it is seen too (ring_drop_oldest).
inline uint32_t entry_tick_acquire(const TShmEntry *e) { return __atomic_load_n(&e->dwTimeTick, __ATOMIC_ACQUIRE); }
// The flags with acquire ordering: once SHM_FLAG_WRITING is seen cleared, the
// entry's tick, offset and size of that commit are seen too (entry_publish).
inline uint32_t entry_flags_acquire(const TShmEntry *e) { return __atomic_load_n(&e->dwFlags, __ATOMIC_ACQUIRE); }

// What the take reads of an entry, under the sector's semaphore.  The flags
// word is loaded first, with acquire ordering: it pairs with the commit's
// release store of the flags, which comes after the tick, offset and size.
// So flags without SHM_FLAG_WRITING come with the tick, offset and size of
// the commit that cleared it, and a tick equal to the one the choice saw
// means the frame is still the chosen one.
struct EntryState {
    uint32_t flags;
    uint32_t tick;
    uint32_t offset;
    uint32_t size;
};
inline EntryState entry_state(const TShmEntry *e) {
    EntryState s;
    s.flags = entry_flags_acquire(e);
    s.tick = entry_tick(e);
    s.offset = entry_offset(e);
    s.size = entry_size(e);
    return s;
}

// ---- The take and the writer's mark: a Dekker pair ---------------------------
//
// A reader takes a frame without any lock: it raises its own reference byte
// (refcount.h), makes a full fence, and only then reads the entry
// (entry_state); it keeps the frame when SHM_FLAG_WRITING is clear and the
// tick is the one its choice saw, else it lowers the byte again.  The writer
// marks an entry SHM_FLAG_WRITING with a read-modify-write, makes a full
// fence, and only then looks at the reference bytes; a byte it sees refuses
// the entry, and it takes back the mark it set.  Each side stores, fences,
// then loads what the other stores, so at least one of them sees the other:
// either the writer sees the reader's byte, or the reader sees the mark.
// Both may see each other: the writer is then refused once, and the reader's
// take reports the frame unavailable once (the lowered byte wakes the writer
// if it waits).  On ARMv7 each fence is a dmb ish; x86 needs the mfence too,
// because its stores may pass later loads.

// Test seams in the two windows of the pair: between the reader's raise
// and its fence, and between the writer's mark and its fence.  Null except
// in tests, which widen the windows with delays.
using PairWindowHook = void (*)();
extern PairWindowHook g_take_window_hook;
extern PairWindowHook g_mark_window_hook;

// The reader's fence between raising its byte and reading the entry.
inline void take_fence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// The reader's half: raises attach_id's byte on e (IDs outside 0..15 hold
// nothing and raise none), makes the fence, then reads the entry into *st.
// False, with nothing raised, when the byte is at 255.
bool take_raise(TShmEntry *e, int attach_id, EntryState *st);
// Gives back one hold of attach_id on e, the frame of `tick` (a release, the
// frame handed over inside the next take, or the byte a take raised on an
// entry that turned out not to hold the chosen frame), waking a writer that
// waits on it; a hold that the writer parked meanwhile is given back on the
// parking slot (park.h).  No
// lock: a lowered byte can only let the writer go on sooner.  False when
// neither place had a byte to lower.
bool give_back(TStreamHeader *h, TShmEntry *e, int index, int attach_id, uint32_t tick);

// The writer's mark: sets SHM_FLAG_WRITING, then the full fence before the
// bytes are looked at.  The flags word as it was before (so that a refusal
// can take back only a mark it set).
inline uint32_t entry_mark_writing(TShmEntry *e) {
    const uint32_t old = __atomic_fetch_or(&e->dwFlags, SHM_FLAG_WRITING, __ATOMIC_RELAXED);
    if (g_mark_window_hook != nullptr) g_mark_window_hook();
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return old;
}
// A refusal takes back the mark it set (old: what entry_mark_writing
// returned), so that readers may go on taking the frame in the way.
inline void entry_unmark_writing(TShmEntry *e, uint32_t old) {
    if ((old & SHM_FLAG_WRITING) == 0) __atomic_fetch_and(&e->dwFlags, ~SHM_FLAG_WRITING, __ATOMIC_RELAXED);
}

// Clears every field of count entries with atomic stores (a reset): readers
// may be looking at them without the lock, and a reader's byte is never
// torn by a wider store.  The bytes go first and the flags word last, by an
// exchange that wakes a producer sleeping on the entry.
void entries_clear(TShmEntry *entries, int count);

// ---- The capability word ----------------------------------------------------------
//
// dwPhysBase of a System V frame-queue header has no use (a physical base
// belongs to kinds 2 and 3 only) and stays 0 in blocks of older builds; this
// build keeps capability bits there (SHM_CAP_...).  Bits are set and cleared
// with atomic read-modify-writes, so peers never undo each other's bits.
inline uint32_t caps_load(const TStreamHeader *h) { return __atomic_load_n(&h->dwPhysBase, __ATOMIC_ACQUIRE); }
inline void caps_set(TStreamHeader *h, uint32_t bits) { __atomic_fetch_or(&h->dwPhysBase, bits, __ATOMIC_RELEASE); }
inline void caps_clear(TStreamHeader *h, uint32_t bits) { __atomic_fetch_and(&h->dwPhysBase, ~bits, __ATOMIC_RELEASE); }

// Flag changes made under the sector's semaphore (the reservation sets
// SHM_FLAG_WRITING, the take clears SHM_FLAG_UNREAD, the producer's unlock
// clears SHM_FLAG_WRITING).  Atomic read-modify-writes, so that a change made
// under the lock never undoes one made by the lock-free commit.
inline void entry_set_flags(TShmEntry *e, uint32_t bits) { __atomic_fetch_or(&e->dwFlags, bits, __ATOMIC_RELAXED); }
inline void entry_clear_flags(TShmEntry *e, uint32_t bits) {
    __atomic_fetch_and(&e->dwFlags, ~bits, __ATOMIC_RELAXED);
}

// ---- The producer's wait on an entry ------------------------------------------

// A refused producer sleeps on the flags word of the entry in its way, after
// it set SHM_FLAG_WRITER_WAITS there with a read-modify-write; a reader that
// lowers its byte on that entry (a release) or clears SHM_FLAG_UNREAD (a take)
// looks for the bit afterwards, with a full fence between (a release) or in
// the same read-modify-write (a take), and wakes the producer when it finds
// it.  Whichever comes first, the producer's bit or the reader's change, the
// other side sees it.

// True while a reader holds the entry, read without the lock: four relaxed
// word loads of the reference bytes (the producer's wait checks it again
// after every wake-up).
bool entry_held_now(const TShmEntry *e);
// Sets SHM_FLAG_WRITER_WAITS; returns the flags word as it then is, the
// value to sleep on.
uint32_t entry_announce_writer(TShmEntry *e);
// The reader's side after it lowered its byte: wakes a producer waiting on
// the entry.  No system call when none waits.
void entry_released(TShmEntry *e);
// The take's clearing of SHM_FLAG_UNREAD, which wakes a producer waiting
// for the entry to be read.
void entry_mark_read(TShmEntry *e);

// ---- The producer's transitions ---------------------------------------------

// The rewind of a reservation, under the sector's semaphore, after the
// entries W..B were checked and marked SHM_FLAG_WRITING: the next frame goes
// to entry 0 at the start of the data area, O moves to 0, and B becomes L, so
// the entries after L leave the ring.
void ring_rewind(TStreamHeader *h);

// The commit's first store: O moves past the entries of the previous lap
// whose bytes the new frame covers, before the entry is filled, so that a
// reader that sees the new entry also sees it left out of the oldest frames
// (see the oldest-first choice of the query).  Release ordering.
void ring_drop_oldest(TStreamHeader *h, int32_t oldest);

// Fills the entry the commit writes: tick (release ordering, after the
// commit's O), offset and size first, then the flags with release ordering.
// The flags store clears SHM_FLAG_WRITING, so a take that sees it cleared
// also sees the new tick and refuses a frame it chose before (the new tick
// differs from the one it saw).
void entry_publish(TShmEntry *e, uint32_t flags, uint32_t offset, uint32_t size, uint32_t tick);

// The positions after a commit; O was stored before the entry
// (ring_drop_oldest).
struct RingCommit {
    int32_t latest;
    int32_t boundary;
    int32_t write_index;
    uint32_t write_offset;
    uint32_t duration;
};

// Moves the positions after the entry was published: L, then B with release
// ordering (see RingView; O moved before the entry), then W, the write
// offset and the duration, and signals the commit.  No lock: one producer
// per frame queue is the only writer of these words.
void ring_publish(TStreamHeader *h, const RingCommit &c);

// ---- The commit signal ----------------------------------------------------------

// The two reserved bytes at +124 of a frame-queue header, which no other
// operation uses, carry the signal of the frame queue's waits: bit 0 says
// that a reader sleeps on it, bits 1..15 count commits and resets.  The
// sleep is on the aligned 32-bit word at +124, which also holds byTimeshift
// and byHasNext; a change of those only makes a sleeper look again.  Every
// change of the word is a 32-bit compare-and-swap, so a peer's plain store
// to one of its other bytes is never undone.
//
// The pair that makes a wake-up never lost: the waiter sets bit 0 with a
// read-modify-write, then looks at the ring again, and sleeps only while the
// word still holds what it set; the producer publishes the positions, then
// moves the count and clears bit 0 in one read-modify-write, and wakes when
// bit 0 was set.  Both read-modify-writes are on the same word, so one comes
// first: if the producer's does, the waiter's (acquire) sees its positions;
// if the waiter's does, the producer sees the bit.
typedef uint32_t __attribute__((may_alias)) SignalWord;
static_assert(offsetof(TStreamHeader, abyReserved) % 4 == 0, "the signal word is an aligned futex word");
inline const SignalWord *signal_word(const TStreamHeader *h) {
    return reinterpret_cast<const SignalWord *>(reinterpret_cast<const uint8_t *>(h) +
                                                offsetof(TStreamHeader, abyReserved));
}
inline uint32_t signal_load(const TStreamHeader *h) { return __atomic_load_n(signal_word(h), __ATOMIC_ACQUIRE); }

// Sets the waiter bit; returns the word as it then is, the value to sleep on.
uint32_t signal_announce(TStreamHeader *h);
// Counts one commit or reset and wakes the sleepers when there are any.  No
// system call when nobody waits.
void signal_commit(TStreamHeader *h);

// ---- Creation, reset and reconfiguration -------------------------------------

// Empties the ring of a header whose data area is start .. end: no frame,
// W = 0, the write offset at the start.  Creation runs before anybody
// attaches; a reset holds the sector's semaphore.  The positions are emptied
// before the entries are cleared (the caller's part), so a reader that sees
// frames still sees their entries, and the take refuses a cleared one.  The
// caller signals once the entries are cleared too.
void ring_make_empty(TStreamHeader *h);
// New bounds of the data area (creation, reconfiguration); the write offset
// moves to the new start.  Only for an emptied ring.
void ring_set_area(TStreamHeader *h, uint32_t start, uint32_t end);

// Wakes everybody who sleeps on the frame queue: its readers (a signal) and
// a producer waiting on any of its entries.  For the removal of a block.
void ring_wake_all(TStreamHeader *h);

// ---- Damage ------------------------------------------------------------------

// What is wrong with a frame-queue header for the producer's operations, or
// null when its positions can be used: the mode, the data area (after the
// header slots, which end at data_start, and inside the segment of seg_size
// bytes), the write offset inside the area, the index range and the
// positions O, L, B (-1..1279) and the write index (0..1280).  Another
// process may have damaged any of them.
const char *ring_damage(const TStreamHeader *h, uint32_t seg_size, uint32_t data_start);

// Grade-3 error with its syslog twin that names the damaged header.
void report_damage(const TStreamHeader *h, const char *what);

}  // namespace shm
