// The ring's transitions and its damage test (see ring.h).  No lock of its
// own: the rewind runs inside the reservation's hold, a reset inside its
// hold, the commit's publication with none (one producer per frame queue).
#include "ring.h"

#include "futex.h"
#include "log.h"
#include "park.h"
#include "refcount.h"

namespace shm {

namespace {

template <typename T>
void store_relaxed(T *word, T value) {
    __atomic_store_n(word, value, __ATOMIC_RELAXED);
}
template <typename T>
void store_release(T *word, T value) {
    __atomic_store_n(word, value, __ATOMIC_RELEASE);
}

}  // namespace

void ring_rewind(TStreamHeader *h) {
    // O and B move before W and the write offset: a reader that sees the new
    // B no longer counts the entries after L, which the reservation has
    // marked SHM_FLAG_WRITING anyway.
    store_release(&h->iOldestIndex, 0);
    store_release(&h->iBoundaryIndex, ring_latest(h));
    store_relaxed(&h->iWriteIndex, 0);
    store_relaxed(&h->dwWriteOffset, h->dwStartOffset);
}

void ring_drop_oldest(TStreamHeader *h, int32_t oldest) { store_release(&h->iOldestIndex, oldest); }

void entry_publish(TShmEntry *e, uint32_t flags, uint32_t offset, uint32_t size, uint32_t tick) {
    // Release: whoever sees the new tick also sees O moved past the entry.
    store_release(&e->dwTimeTick, tick);
    store_relaxed(&e->dwOffset, offset);
    store_relaxed(&e->dwSize, size);
    store_release(&e->dwFlags, flags);
}

void ring_publish(TStreamHeader *h, const RingCommit &c) {
    store_release(&h->iLatestIndex, c.latest);
    store_release(&h->iBoundaryIndex, c.boundary);
    store_relaxed(&h->iWriteIndex, c.write_index);
    store_relaxed(&h->dwWriteOffset, c.write_offset);
    store_relaxed(&h->dwDuration, c.duration);
    signal_commit(h);
}

namespace {

SignalWord *mutable_signal_word(TStreamHeader *h) { return const_cast<SignalWord *>(signal_word(h)); }

constexpr uint32_t kWaiterBit = 1u;
constexpr uint32_t kCountMask = 0xFFFEu;  // bits 1..15; the upper half is byTimeshift, byHasNext

}  // namespace

uint32_t signal_announce(TStreamHeader *h) {
    SignalWord *word = mutable_signal_word(h);
    uint32_t old = __atomic_load_n(word, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(word, &old, old | kWaiterBit, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
    }
    return old | kWaiterBit;
}

void signal_commit(TStreamHeader *h) {
    SignalWord *word = mutable_signal_word(h);
    uint32_t old = __atomic_load_n(word, __ATOMIC_RELAXED);
    uint32_t next;
    do {
        next = (old & ~(kCountMask | kWaiterBit)) | ((old + 2u) & kCountMask);
    } while (!__atomic_compare_exchange_n(word, &old, next, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
    if (old & kWaiterBit) futex_wake_all(word);
}

typedef uint32_t __attribute__((may_alias)) RefWord;

bool entry_held_now(const TShmEntry *e) {
    const RefWord *refs = reinterpret_cast<const RefWord *>(e->abyRefCount);
    for (int k = 0; k < SHM_REF_SLOTS / 4; ++k)
        if (__atomic_load_n(&refs[k], __ATOMIC_RELAXED) != 0) return true;
    return false;
}

uint32_t entry_announce_writer(TShmEntry *e) {
    const uint32_t flags = __atomic_or_fetch(&e->dwFlags, SHM_FLAG_WRITER_WAITS, __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);  // the bit is visible before the bytes are looked at
    return flags;
}

namespace {

void wake_writer(TShmEntry *e) {
    __atomic_fetch_and(&e->dwFlags, ~SHM_FLAG_WRITER_WAITS, __ATOMIC_RELAXED);
    futex_wake_all(&e->dwFlags);
}

}  // namespace

void entry_released(TShmEntry *e) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);  // the lowered byte is visible before the bit is looked at
    if (entry_flags(e) & SHM_FLAG_WRITER_WAITS) wake_writer(e);
}

void entry_mark_read(TShmEntry *e) {
    const uint32_t old = __atomic_fetch_and(&e->dwFlags, ~SHM_FLAG_UNREAD, __ATOMIC_SEQ_CST);
    if ((old & SHM_FLAG_UNREAD) && (old & SHM_FLAG_WRITER_WAITS)) wake_writer(e);
}

PairWindowHook g_take_window_hook = nullptr;
PairWindowHook g_mark_window_hook = nullptr;

bool take_raise(TShmEntry *e, int attach_id, EntryState *st) {
    if (holds_refs(attach_id) && raise_ref(e, attach_id) == 0) return false;
    if (g_take_window_hook != nullptr) g_take_window_hook();
    take_fence();
    *st = entry_state(e);
    return true;
}

bool give_back(TStreamHeader *h, TShmEntry *e, int index, int attach_id, uint32_t tick) {
    if (!holds_refs(attach_id)) return true;
    if (lower_ref(e, attach_id) == 0) {
        if (release_parked(h, tick, attach_id)) return true;
        line(kInfo, "release unoccupied buffer?");
        return false;
    }
    trace_ref("release", index, attach_id, e);
    entry_released(e);
    return true;
}

void entries_clear(TShmEntry *entries, int count) {
    for (int k = 0; k < count; ++k) {
        TShmEntry *e = &entries[k];
        clear_refs(e);
        store_relaxed(&e->dwTimeTick, 0u);
        store_relaxed(&e->dwOffset, 0u);
        store_relaxed(&e->dwSize, 0u);
        // The flags last, in one exchange that also says whether a producer
        // sleeps on them: one that announces itself after it finds the bytes
        // already cleared and does not sleep (PROTOCOL: the waits).
        if (__atomic_exchange_n(&e->dwFlags, 0u, __ATOMIC_SEQ_CST) & SHM_FLAG_WRITER_WAITS)
            futex_wake_all(&e->dwFlags);
    }
}

void ring_wake_all(TStreamHeader *h) {
    for (int i = 0; i < SHM_STREAM_ENTRY_COUNT; ++i)
        if (entry_flags(&h->atEntry[i]) & SHM_FLAG_WRITER_WAITS) wake_writer(&h->atEntry[i]);
    signal_commit(h);
}

void ring_make_empty(TStreamHeader *h) {
    // L first: a reader that loads L = -1 sees an empty ring whatever it then
    // reads of B and O.
    store_release(&h->iLatestIndex, -1);
    store_release(&h->iBoundaryIndex, -1);
    store_release(&h->iOldestIndex, -1);
    store_relaxed(&h->iWriteIndex, 0);
    store_relaxed(&h->dwWriteOffset, h->dwStartOffset);
    store_relaxed(&h->dwDuration, 0u);
}

void ring_set_area(TStreamHeader *h, uint32_t start, uint32_t end) {
    store_relaxed(&h->dwStartOffset, start);
    store_relaxed(&h->dwEndOffset, end);
    store_relaxed(&h->dwWriteOffset, start);
}

const char *ring_damage(const TStreamHeader *h, uint32_t seg_size, uint32_t data_start) {
    if (h->dwMode != SHM_MODE_STREAM) return "not a frame queue";
    if (const char *what = area_damage(seg_size, data_start, h->dwStartOffset, h->dwEndOffset)) return what;
    const uint32_t write_offset = ring_write_offset(h);
    if (write_offset < h->dwStartOffset || write_offset > h->dwEndOffset) return "write offset outside the data area";
    if (h->iMaxIndex < 0 || h->iMaxIndex > kStreamMaxIndex) return "index range";
    auto position_ok = [](int32_t i) { return i >= -1 && i <= kStreamMaxIndex; };
    const RingView v = ring_view(h);
    if (!position_ok(v.oldest) || !position_ok(v.latest) || !position_ok(v.boundary)) return "ring positions";
    const int32_t w = ring_write_index(h);
    if (w < 0 || w > kStreamMaxIndex + 1) return "write index";
    return nullptr;
}

void report_damage(const TStreamHeader *h, const char *what) {
    // The tag may be damaged too: never read past its field.
    err("frame queue %.35s damaged: %s\n", h->szTag, what);
}

}  // namespace shm
