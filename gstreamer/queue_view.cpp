// Reads of a frame-queue header for the elements (see queue_view.h).  The
// protocol's order for readers: L with acquire ordering before the entry it
// names, an entry's flags with acquire ordering before its tick.
#include "queue_view.h"

namespace gstshmem {

namespace {

const TStreamHeader *header_of(const TShmSector *s) {
    if (s == nullptr || s->pHeader == nullptr) return nullptr;
    const TStreamHeader *h = static_cast<const TStreamHeader *>(s->pHeader);
    return __atomic_load_n(&h->dwMode, __ATOMIC_RELAXED) == SHM_MODE_STREAM ? h : nullptr;
}

bool in_table(int index) { return index >= 0 && index < SHM_STREAM_ENTRY_COUNT; }

}  // namespace

bool queue_bounds(const TShmSector *sector, uint32_t *start, uint32_t *end) {
    const TStreamHeader *h = header_of(sector);
    if (h == nullptr) return false;
    *start = __atomic_load_n(&h->dwStartOffset, __ATOMIC_RELAXED);
    *end = __atomic_load_n(&h->dwEndOffset, __ATOMIC_RELAXED);
    return *end > *start && *end <= sector->dwSegSize;
}

uint32_t queue_area(const TShmSector *sector) {
    uint32_t start = 0, end = 0;
    return queue_bounds(sector, &start, &end) ? end - start : 0;
}

bool queue_is_timeshift(const TShmSector *sector) {
    const TStreamHeader *h = header_of(sector);
    return h != nullptr && __atomic_load_n(&h->byTimeshift, __ATOMIC_RELAXED) != 0;
}

bool queue_latest(const TShmSector *sector, int *index, uint32_t *tick) {
    const TStreamHeader *h = header_of(sector);
    if (h == nullptr) return false;
    const int latest = __atomic_load_n(&h->iLatestIndex, __ATOMIC_ACQUIRE);
    if (!in_table(latest)) return false;
    *index = latest;
    *tick = __atomic_load_n(&h->atEntry[latest].dwTimeTick, __ATOMIC_RELAXED);
    return true;
}

bool queue_entry(const TShmSector *sector, int index, uint32_t *flags, uint32_t *tick) {
    const TStreamHeader *h = header_of(sector);
    if (h == nullptr || !in_table(index)) return false;
    *flags = __atomic_load_n(&h->atEntry[index].dwFlags, __ATOMIC_ACQUIRE);
    *tick = __atomic_load_n(&h->atEntry[index].dwTimeTick, __ATOMIC_RELAXED);
    return true;
}

uint32_t queue_holders(const TShmSector *sector) {
    const TStreamHeader *h = header_of(sector);
    uint32_t mask = 0;
    if (h == nullptr) return 0;
    for (const TShmEntry &e : h->atEntry)
        for (int id = 0; id < SHM_REF_SLOTS; id++)
            if (__atomic_load_n(&e.abyRefCount[id], __ATOMIC_RELAXED) != 0) mask |= 1u << id;
    return mask;
}

int queue_next(const TShmSector *sector, int index) {
    const TStreamHeader *h = header_of(sector);
    if (h == nullptr || !in_table(index)) return -1;
    // A latest index past the boundary belongs to a commit whose boundary
    // store is still to come: the ring then goes on after the latest.
    const int latest = __atomic_load_n(&h->iLatestIndex, __ATOMIC_ACQUIRE);
    const int boundary = __atomic_load_n(&h->iBoundaryIndex, __ATOMIC_ACQUIRE);
    const int last = boundary > latest ? boundary : latest;
    return index >= last || index + 1 >= SHM_STREAM_ENTRY_COUNT ? 0 : index + 1;
}

TBufClient at_latest(const TShmSector *sector, const TBufClient &client) {
    TBufClient copy = client;
    int index = -1;
    uint32_t tick = 0;
    if (queue_latest(sector, &index, &tick)) {
        copy.iIndex = index;
        copy.dwTimeTick = tick;
    } else {
        copy.iIndex = -1;
    }
    return copy;
}

}  // namespace gstshmem
