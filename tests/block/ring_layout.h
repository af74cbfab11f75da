// Puts sectors of a real block into chosen states by writing header fields
// and entries directly (frames, rings that wrapped, cache buffers), so the
// reset, reconfiguration and statistics tests do not depend on the writers.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "shmem.h"

namespace blocktest {

inline uint8_t *slot_at(TShmBlock *b, int i) {
    return static_cast<uint8_t *>(b->pHeader) + static_cast<size_t>(i) * SHM_SECTOR_HEADER_SIZE;
}
inline TStreamHeader *stream_at(TShmBlock *b, int i) { return reinterpret_cast<TStreamHeader *>(slot_at(b, i)); }
inline TCacheHeader *cache_at(TShmBlock *b, int i) { return reinterpret_cast<TCacheHeader *>(slot_at(b, i)); }

// Every header byte of the block, to compare before and after a call.
inline std::vector<uint8_t> header_bytes(TShmBlock *b) {
    const uint8_t *p = slot_at(b, 0);
    return std::vector<uint8_t>(p, p + static_cast<size_t>(b->iSectorNum) * SHM_SECTOR_HEADER_SIZE);
}

// What a reset or a commit does to the reserved bytes at +124: their count
// (bits 1..15) moves on by one and the waiter bit (bit 0) clears, which wakes
// the readers waiting on the queue.
inline void count_signal(TStreamHeader *h) {
    uint16_t word;
    std::memcpy(&word, h->abyReserved, sizeof word);
    word = static_cast<uint16_t>((word + 2u) & 0xFFFEu);
    std::memcpy(h->abyReserved, &word, sizeof word);
}

inline void put_entry(TShmEntry *e, uint32_t offset, uint32_t size, uint32_t tick, uint32_t flags) {
    std::memset(e, 0, sizeof *e);
    e->dwFlags = flags;
    e->dwTimeTick = tick;
    e->dwOffset = offset;
    e->dwSize = size;
}

inline void set_ring(TStreamHeader *h, int oldest, int latest, int boundary, uint32_t duration) {
    h->iOldestIndex = oldest;
    h->iLatestIndex = latest;
    h->iBoundaryIndex = boundary;
    h->dwDuration = duration;
    h->iWriteIndex = static_cast<int32_t>(static_cast<uint32_t>(latest) + 1u);  // damaged indices: no overflow
}

// Frames 0 .. n-1 laid end to end from dwStartOffset, size bytes each, ticks
// t0 + k * dt: a ring that never wrapped.
inline void linear_ring(TStreamHeader *h, int n, uint32_t size, uint32_t t0, uint32_t dt) {
    for (int k = 0; k < n; ++k)
        put_entry(&h->atEntry[k], h->dwStartOffset + static_cast<uint32_t>(k) * size, size,
                  t0 + static_cast<uint32_t>(k) * dt, SHM_FLAG_UNREAD);
    set_ring(h, 0, n - 1, n - 1, static_cast<uint32_t>(n - 1) * dt);
    h->dwWriteOffset = h->dwStartOffset + static_cast<uint32_t>(n) * size;
}

// A ring whose frames grow (400 + 8k bytes at index k) and whose ticks step
// by about 40 ms with a small jitter, so that an index off by one changes
// every byte count and time span.  With oldest > latest the ring has
// wrapped: frames oldest .. boundary are the previous lap (all at tick 5000
// when flat_old_lap), frames 0 .. latest the current one.
inline uint32_t varied_size(int k) { return 400u + 8u * static_cast<uint32_t>(k); }
inline uint32_t varied_offset(const TStreamHeader *h, int k) {
    const uint32_t u = static_cast<uint32_t>(k);
    return h->dwStartOffset + 400u * u + (k > 0 ? 4u * u * (u - 1u) : 0u);
}
inline void varied_ring(TStreamHeader *h, int oldest, int latest, int boundary, bool flat_old_lap = false) {
    auto tick = [](int steps, int k) { return 5000u + 40u * static_cast<uint32_t>(steps) + (7u * k) % 5u; };
    auto put = [&](int k, uint32_t t) { put_entry(&h->atEntry[k], varied_offset(h, k), varied_size(k), t, 0); };
    if (oldest <= latest) {
        for (int k = oldest; k <= latest; ++k) put(k, tick(k - oldest, k));
    } else {
        for (int k = oldest; k <= boundary; ++k) put(k, flat_old_lap ? 5000u : tick(k - oldest, k));
        for (int k = 0; k <= latest; ++k) put(k, tick(boundary - oldest + 1 + k, k));
    }
    set_ring(h, oldest, latest, boundary, h->atEntry[latest].dwTimeTick - h->atEntry[oldest].dwTimeTick);
}

}  // namespace blocktest
