// Ring sanity and reference bytes shared by the writer, the client buffers
// and the query.  No lock is taken here: take_ref / release_ref run inside
// the caller's hold of the sector semaphore.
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

bool take_ref(TShmEntry *e, int index, int attach_id) {
    if (!holds_refs(attach_id)) return true;
    uint8_t &count = e->abyRefCount[attach_id];
    if (count == UINT8_MAX) return false;
    ++count;
    trace(SHM_TRACE_REFCOUNT, "\trequest %d, AttachID %d count to %d\n", index, attach_id, count);
    return true;
}

void release_ref(TShmEntry *e, int index, int attach_id) {
    if (!holds_refs(attach_id)) return;
    uint8_t &count = e->abyRefCount[attach_id];
    if (count == 0) {
        line(kInfo, "release unoccupied buffer?");
        return;
    }
    --count;
    trace(SHM_TRACE_REFCOUNT, "\trelease %d, AttachID %d count to %d\n", index, attach_id, count);
}

}  // namespace shm
