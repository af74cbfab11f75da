// Damage checks of cache headers (see cache_guard.h).  No lock of their own:
// the callers hold the cache sector's semaphore or work on their own copy.
#include "cache_guard.h"

#include "layout.h"
#include "log.h"

namespace shm {

namespace {

// Both ends are inclusive; lowest is -1 for fields where -1 means "none yet" and 0 where the value
// must already name an entry.
bool index_ok(int32_t value, int lowest) { return value >= lowest && value <= kCacheMaxIndex; }

}  // namespace

bool is_cache_sector(const TCacheHeader *h) {
    if (h->dwMode == SHM_MODE_CACHE) return true;
    err("Must be mode %d sector!!\n", SHM_MODE_CACHE);
    return false;
}

// Tests each index against the table alone, not against the others, so callers still check for -1
// and for order. A newly created header passes: iWriteIndex is 0, iSecondaryLast is the last
// entry, the rest are -1.
bool cache_header_damaged(const TCacheHeader *h) {
    struct Field {
        const char *name;
        int32_t value;
        int lowest;
    };
    // iWriteIndex may not be -1 because SharedMem_SelectOverwriteCache indexes atEntry with it
    // directly.
    const Field fields[] = {
        {"iPrimaryLast", h->iPrimaryLast, -1},       {"iOldestIndex", h->iOldestIndex, -1},
        {"iLatestIndex", h->iLatestIndex, -1},       {"iWriteIndex", h->iWriteIndex, 0},
        {"iSecondaryFirst", h->iSecondaryFirst, -1}, {"iSecondaryLast", h->iSecondaryLast, -1},
    };
    for (const Field &f : fields) {
        if (!index_ok(f.value, f.lowest)) {
            err("Cache header damaged: %s = %d\n", f.name, static_cast<int>(f.value));
            return true;
        }
    }
    return false;
}

bool cache_buffer_in_area(const TCacheHeader *h, int index) {
    // Must come before the entry is addressed, or a bad index would read outside atEntry.
    if (index < 0 || index > kCacheMaxIndex) return false;
    const TShmEntry *e = &h->atEntry[index];
    // 64-bit sums: a damaged offset or unit must not wrap back into the area.
    const uint64_t end = static_cast<uint64_t>(e->dwOffset) + h->dwCacheUnit;
    // A buffer may end exactly at dwEndOffset: with an area of 4096 .. 6096 and a unit of 1000,
    // offset 5096 passes and 5097 fails.
    if (e->dwOffset >= h->dwStartOffset && end <= h->dwEndOffset) return true;
    err("Cache buffer %d damaged: offset %u + %u outside %u .. %u\n", index, e->dwOffset, h->dwCacheUnit,
        h->dwStartOffset, h->dwEndOffset);
    return false;
}

bool cache_area_in_segment(const TCacheHeader *h, uint32_t seg_size, uint32_t data_start) {
    if (h->dwStartOffset < data_start) {
        err("Cache header damaged: area %u .. %u over the header slots (data from %u)\n", h->dwStartOffset,
            h->dwEndOffset, data_start);
        return false;
    }
    if (!area_sane(seg_size, data_start, h->dwStartOffset, h->dwEndOffset)) {
        err("Cache header damaged: area %u .. %u outside segment of %u\n", h->dwStartOffset, h->dwEndOffset, seg_size);
        return false;
    }
    return true;
}

bool cache_buffer_in_segment(const TCacheHeader *h, int index, uint32_t seg_size, uint32_t data_start) {
    // The area goes first, since a buffer inside a damaged area could still lie outside the
    // segment; a failure there also skips the second check and its error line.
    return cache_area_in_segment(h, seg_size, data_start) && cache_buffer_in_area(h, index);
}

}  // namespace shm
