// Ring sanity shared by the writer, the client buffers and the query: is a
// header's positions usable, and the report when they are not.  No lock.
#include "ring.h"

#include "log.h"

namespace shm {

const char *ring_damage(const TStreamHeader *h, uint32_t seg_size) {
    if (h->dwMode != SHM_MODE_STREAM) return "not a frame queue";
    if (!area_sane(seg_size, h->dwStartOffset, h->dwEndOffset)) return "data area outside the segment";
    if (h->dwWriteOffset < h->dwStartOffset || h->dwWriteOffset > h->dwEndOffset)
        return "write offset outside the data area";
    if (h->iMaxIndex < 0 || h->iMaxIndex > kStreamMaxIndex) return "index range";
    auto position_ok = [](int32_t i) { return i >= -1 && i <= kStreamMaxIndex; };
    if (!position_ok(h->iOldestIndex) || !position_ok(h->iLatestIndex) || !position_ok(h->iBoundaryIndex))
        return "ring positions";
    if (h->iWriteIndex < 0 || h->iWriteIndex > kStreamMaxIndex + 1) return "write index";
    return nullptr;
}

void report_damage(const TStreamHeader *h, const char *what) {
    // The tag may be damaged too: never read past its field.
    err("frame queue %.35s damaged: %s\n", h->szTag, what);
}

}  // namespace shm
