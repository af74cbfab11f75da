// The ring's transitions and its damage test (see ring.h).  No lock of its
// own: the rewind runs inside the reservation's hold, a reset inside its
// hold, the commit's publication with none (one producer per frame queue).
#include "ring.h"

#include "log.h"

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

void entry_publish(TShmEntry *e, uint32_t flags, uint32_t offset, uint32_t size, uint32_t tick) {
    store_relaxed(&e->dwTimeTick, tick);
    store_relaxed(&e->dwOffset, offset);
    store_relaxed(&e->dwSize, size);
    store_release(&e->dwFlags, flags);
}

void ring_publish(TStreamHeader *h, const RingCommit &c) {
    store_release(&h->iOldestIndex, c.oldest);
    store_release(&h->iLatestIndex, c.latest);
    store_release(&h->iBoundaryIndex, c.boundary);
    store_relaxed(&h->iWriteIndex, c.write_index);
    store_relaxed(&h->dwWriteOffset, c.write_offset);
    store_relaxed(&h->dwDuration, c.duration);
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

const char *ring_damage(const TStreamHeader *h, uint32_t seg_size) {
    if (h->dwMode != SHM_MODE_STREAM) return "not a frame queue";
    if (!area_sane(seg_size, h->dwStartOffset, h->dwEndOffset)) return "data area outside the segment";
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
