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

// What the filters apply to one frame: the layer floor, key frames only,
// pacing.
struct Filters {
    uint32_t layer_floor;
    bool key_only;
    bool paced;
};

// The window opens for this client: the resume with SHM_QUERY_KEY_START
// moves *x to the frame after the last one taken, and a layer threshold
// waits for the next frame of the wanted layer.  False when there is no
// such frame (SHM_QRES_UNAVAILABLE, position cleared).
bool open_window(TStreamHeader *h, TBufClient *c, TQueryParam *q, uint32_t threshold, int *x, const TShmEntry **e) {
    if (q->dwFlags & SHM_QUERY_KEY_START) {
        // After the latest frame there is no frame yet: the index after it
        // is a stale entry of the last lap (or the oldest frame), never the
        // next one to see.
        int next = -1;
        if (c->iLastIndex == shm::ring_latest(h) ||
            SharedMem_AdaptiveNextIndex(h, c->iLastIndex, c->dwLastTick, &next) != 0 ||
            shm::stream_entry(h, next) == nullptr) {
            shm::line(shm::kInfo, "Adaptive Search out-of-range");
            q->iResult = SHM_QRES_UNAVAILABLE;
            c->iIndex = -1;
            return false;
        }
        *x = next;
        *e = shm::stream_entry(h, next);
    }
    const TShmEntry *last = shm::stream_entry(h, c->iLastIndex);
    if (threshold != 0 && last != nullptr && is_pframe(last)) c->iLayerState = kLayerWanted;
    return true;
}

// The adaptive window of the marker file: inside it every frame counts
// (no key-only, no pacing) and the layer state decides; a marker whose
// window lies far behind is cleared.  False when the window's resume fails.
bool apply_adaptive(TShmSector *s, TBufClient *c, TQueryParam *q, uint32_t threshold, int *x, const TShmEntry **e,
                    Filters *f) {
    uint32_t *marker = shm::adaptive_marker(s);
    const uint32_t w = marker != nullptr ? *marker : 0;
    f->key_only = (q->dwFlags & SHM_QUERY_ADAPTIVE_KEY_ONLY) != 0;
    f->paced = (q->dwFlags & SHM_QUERY_ADAPTIVE_PACE) != 0;
    if (q->dwFlags & SHM_QUERY_ADAPTIVE_BY_ID) {
        const int id = s->iAttachID;
        if (id == 0 || id == 2) f->key_only = true;
        if (id == 1 || id == 2) f->paced = true;
    }
    if (w == 0) {
        c->bAdaptive = 0;
        return true;
    }
    const uint32_t window_end = w + (q->dwAdaptiveOffset != 0 ? q->dwAdaptiveOffset : kDefaultWindow);
    uint32_t d = 0;
    if (SharedMem_CompareTick(window_end, shm::entry_tick(*e), &d) != 1) {
        c->bAdaptive = 0;
        if (d > kMarkerLifetime) {
            shm::line(shm::kInfo, "Adaptive Reset active timestamp");
            *marker = 0;
        }
        return true;
    }
    f->key_only = false;
    f->paced = false;
    if (c->bAdaptive == 0) {
        // Set before the resume, so a failed resume is not tried again for
        // the same window.
        c->bAdaptive = 1;
        shm::msg(shm::kInfo, "Adaptive Active timestamp %u\n", window_end);
        if (!open_window(static_cast<TStreamHeader *>(s->pHeader), c, q, threshold, x, e)) return false;
    }
    f->layer_floor = static_cast<uint32_t>(c->iLayerState);
    if (f->layer_floor != 0 && f->layer_floor == layer_of(*e)) {
        c->iLayerState = 0;
        f->layer_floor = 0;
    }
    return true;
}

// The layer floor and key frames only: true when frame e passes them,
// else false with the result that says why.
bool passes_layer_and_key(const TShmEntry *e, TQueryParam *q, const Filters &f) {
    bool take = true;
    if (f.layer_floor != 0) {
        if (is_pframe(e) && layer_of(e) < f.layer_floor) {
            shm::msg(shm::kDebug, "P frame with layer %d, drop!\n", static_cast<int>(layer_of(e)));
            q->iResult = SHM_QRES_LAYER;
            take = false;
        }
        if ((q->dwFlags & SHM_QUERY_KEY_ONLY) && is_pframe(e)) {
            shm::line(shm::kDebug, "not mark frame, drop!");
            q->iResult = SHM_QRES_NOT_KEY;
            take = false;
        }
    } else if ((f.key_only || (q->dwFlags & SHM_QUERY_KEY_ONLY)) && is_pframe(e)) {
        shm::line(shm::kDebug, "not mark frame, drop!");
        q->iResult = SHM_QRES_NOT_KEY;
        take = false;
    }
    return take;
}

// Pacing: true when frame e lies an interval after the last one taken
// (what it lies beyond is carried on), else false with SHM_QRES_NOT_YET.
bool passes_pace(const TShmEntry *e, TBufClient *c, TQueryParam *q) {
    const uint32_t interval = q->dwInterval != 0 ? q->dwInterval : kDefaultInterval;
    uint32_t d = 0;
    if (SharedMem_CompareTick(c->dwPaceAccum + shm::entry_tick(e), interval + c->dwLastTick, &d) == -1) {
        shm::line(shm::kDebug, "not yet, drop!");
        q->iResult = SHM_QRES_NOT_YET;
        return false;
    }
    c->dwPaceAccum = d <= interval ? d : 0;
    return true;
}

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
    Filters f{threshold, false, false};
    const uint32_t adaptive = SHM_QUERY_ADAPTIVE_BY_ID | SHM_QUERY_ADAPTIVE_KEY_ONLY | SHM_QUERY_ADAPTIVE_PACE;
    if ((q->dwFlags & adaptive) && !apply_adaptive(ptSector, c, q, threshold, &x, &e, &f)) return SHM_FILTER_FAIL;
    bool take = passes_layer_and_key(e, q, f);
    if ((f.paced || (q->dwFlags & SHM_QUERY_PACE)) && !passes_pace(e, c, q)) take = false;
    *piIndex = x;
    return take ? SHM_FILTER_TAKE : SHM_FILTER_SKIP;
}
