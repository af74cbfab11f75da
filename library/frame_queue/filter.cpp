// The filter stage of the frame query: adaptive timeshift window, layer and
// key-frame dropping, pacing.  Takes no lock: it reads the ring like the
// searches do and writes only the client's fields and the marker word (which
// any reader may clear, by design without a lock).
#include "layout.h"
#include "log.h"
#include "marker.h"
#include "ring.h"

namespace {

constexpr uint32_t kDefaultWindow = 10000;    // ms after the marker tick
constexpr uint32_t kMarkerLifetime = 120000;  // ms after the window's end
constexpr uint32_t kDefaultInterval = 1000;   // pacing, ms
constexpr int32_t kLayerWanted = 5;

uint32_t layer_of(const TShmEntry *e) { return (shm::entry_flags(e) & SHM_FLAG_LAYER_MASK) >> SHM_FLAG_LAYER_SHIFT; }
bool is_pframe(const TShmEntry *e) { return !shm::is_key_frame(e); }

}  // namespace

int SharedMem_FilterFrame(TShmSector *ptSector, TBufClient *ptClient, TQueryParam *ptQuery, int *piIndex) {
    if (ptSector == nullptr || ptClient == nullptr || ptQuery == nullptr || piIndex == nullptr) return SHM_FILTER_FAIL;
    TStreamHeader *h = static_cast<TStreamHeader *>(ptSector->pHeader);
    TBufClient *c = ptClient;
    TQueryParam *q = ptQuery;
    int x = *piIndex;
    const TShmEntry *e = shm::stream_entry(h, x);
    if (e == nullptr) {  // a damaged index: fail as the query's contract says
        q->iResult = SHM_QRES_UNAVAILABLE;
        c->iIndex = -1;
        return SHM_FILTER_FAIL;
    }

    const uint32_t threshold = (q->dwFlags & SHM_QUERY_LAYER_MASK) >> SHM_QUERY_LAYER_SHIFT;
    uint32_t layer_floor = threshold;
    bool key_only = false;
    bool paced = false;
    const uint32_t adaptive = SHM_QUERY_ADAPTIVE_BY_ID | SHM_QUERY_ADAPTIVE_KEY_ONLY | SHM_QUERY_ADAPTIVE_PACE;
    if (q->dwFlags & adaptive) {
        uint32_t *marker = shm::adaptive_marker(ptSector);
        const uint32_t w = marker != nullptr ? *marker : 0;
        key_only = (q->dwFlags & SHM_QUERY_ADAPTIVE_KEY_ONLY) != 0;
        paced = (q->dwFlags & SHM_QUERY_ADAPTIVE_PACE) != 0;
        if (q->dwFlags & SHM_QUERY_ADAPTIVE_BY_ID) {
            const int id = ptSector->iAttachID;
            if (id == 0 || id == 2) key_only = true;
            if (id == 1 || id == 2) paced = true;
        }
        if (w == 0) {
            c->bAdaptive = 0;
        } else {
            const uint32_t window_end = w + (q->dwAdaptiveOffset != 0 ? q->dwAdaptiveOffset : kDefaultWindow);
            uint32_t d = 0;
            if (SharedMem_CompareTick(window_end, shm::entry_tick(e), &d) != 1) {
                c->bAdaptive = 0;
                if (d > kMarkerLifetime) {
                    shm::line(shm::kInfo, "Adaptive Reset active timestamp");
                    *marker = 0;
                }
            } else {
                key_only = false;
                paced = false;
                if (c->bAdaptive == 0) {
                    // Set before the resume, so a failed resume is not tried
                    // again for the same window.
                    c->bAdaptive = 1;
                    shm::msg(shm::kInfo, "Adaptive Active timestamp %u\n", window_end);
                    if (q->dwFlags & SHM_QUERY_KEY_START) {
                        // After the latest frame there is no frame yet: the
                        // index after it is a stale entry of the last lap (or
                        // the oldest frame), never the next one to see.
                        int next = -1;
                        if (c->iLastIndex == shm::ring_latest(h) ||
                            SharedMem_AdaptiveNextIndex(h, c->iLastIndex, c->dwLastTick, &next) != 0 ||
                            shm::stream_entry(h, next) == nullptr) {
                            shm::line(shm::kInfo, "Adaptive Search out-of-range");
                            q->iResult = SHM_QRES_UNAVAILABLE;
                            c->iIndex = -1;
                            return SHM_FILTER_FAIL;
                        }
                        x = next;
                        e = shm::stream_entry(h, x);
                    }
                    const TShmEntry *last = shm::stream_entry(h, c->iLastIndex);
                    if (threshold != 0 && last != nullptr && is_pframe(last)) c->iLayerState = kLayerWanted;
                }
                layer_floor = static_cast<uint32_t>(c->iLayerState);
                if (layer_floor != 0 && layer_floor == layer_of(e)) {
                    c->iLayerState = 0;
                    layer_floor = 0;
                }
            }
        }
    }

    bool take = true;
    if (layer_floor != 0) {
        if (is_pframe(e) && layer_of(e) < layer_floor) {
            shm::msg(shm::kDebug, "P frame with layer %d, drop!\n", static_cast<int>(layer_of(e)));
            q->iResult = SHM_QRES_LAYER;
            take = false;
        }
        if ((q->dwFlags & SHM_QUERY_KEY_ONLY) && is_pframe(e)) {
            shm::line(shm::kDebug, "not mark frame, drop!");
            q->iResult = SHM_QRES_NOT_KEY;
            take = false;
        }
    } else if ((key_only || (q->dwFlags & SHM_QUERY_KEY_ONLY)) && is_pframe(e)) {
        shm::line(shm::kDebug, "not mark frame, drop!");
        q->iResult = SHM_QRES_NOT_KEY;
        take = false;
    }
    if (paced || (q->dwFlags & SHM_QUERY_PACE)) {
        const uint32_t interval = q->dwInterval != 0 ? q->dwInterval : kDefaultInterval;
        uint32_t d = 0;
        if (SharedMem_CompareTick(c->dwPaceAccum + shm::entry_tick(e), interval + c->dwLastTick, &d) == -1) {
            shm::line(shm::kDebug, "not yet, drop!");
            q->iResult = SHM_QRES_NOT_YET;
            take = false;
        } else {
            c->dwPaceAccum = d <= interval ? d : 0;
        }
    }
    *piIndex = x;
    return take ? SHM_FILTER_TAKE : SHM_FILTER_SKIP;
}
