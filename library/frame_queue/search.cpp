// Searches over a frame-queue index and the two overtake checks.  They take
// no semaphore and write nothing: the writer may move the positions while
// they run, so they read them once through ring.h, every walk is bounded by
// its step guard and by stream_entry, and the query checks the chosen entry
// again under the semaphore.
#include "layout.h"
#include "log.h"
#include "ring.h"

namespace {

constexpr uint32_t kMarginLarge = 307200;  // data areas ending above 1 MiB
constexpr uint32_t kMarginSmall = 3072;
constexpr uint32_t kLargeAreaEnd = 1048576;
constexpr uint32_t kTinyAreaEnd = 1024;

uint32_t target_of(const TQueryParam *q) { return q->dwRefTimeTick - q->dwDelay; }

// Strictly before the target.
bool before(const TShmEntry *e, uint32_t target) {
    return SharedMem_CompareTick(target, shm::entry_tick(e), nullptr) == 1;
}

// Previous index of the backward walks: cur - 1, or B after 0.  False when
// the walk must stop at cur: at 0 of a ring whose boundary is 0, or on the
// oldest frame or one of the two after it, which the writer reaches next.
bool step_back(int cur, int oldest, int boundary, int *prev) {
    if (cur == 0 && boundary == 0) return false;
    const int p = cur == 0 ? boundary : cur - 1;
    if (p == oldest || p - 1 == oldest || p - 2 == oldest) return false;
    *prev = p;
    return true;
}

// What both backward walks start from: the target and the positions read
// once.  False when there is no walk, with its answer in *result: -1 for a
// NULL argument or a start outside the table, the start itself when it is
// O (*piKey is the start then, as before every walk).
struct BackwardWalk {
    uint32_t target;
    int oldest;
    int boundary;
};

bool start_backward(TStreamHeader *h, int start, int *key, const TQueryParam *q, BackwardWalk *w, int *result) {
    *result = -1;
    if (h == nullptr || key == nullptr || q == nullptr) return false;
    if (shm::stream_entry(h, start) == nullptr) return false;
    const shm::RingView v = shm::ring_view(h);
    *w = BackwardWalk{target_of(q), v.oldest, v.boundary};
    *key = start;
    *result = start;
    return start != v.oldest;
}

bool is_key(const TStreamHeader *h, int i) {
    const TShmEntry *e = shm::stream_entry(const_cast<TStreamHeader *>(h), i);
    return e != nullptr && shm::is_key_frame(e);
}

}  // namespace

int SharedMem_SearchFrame(TStreamHeader *ptHeader, int iStart, int iDirection, const TQueryParam *ptQuery) {
    // No semaphore: reads only (see the file head).
    if (ptHeader == nullptr || ptQuery == nullptr) return -1;
    int key = -1;
    int r;
    if (iDirection == SHM_SEARCH_BACKWARD)
        r = (ptQuery->dwFlags & SHM_QUERY_BYTE_BUDGET) ? SharedMem_SearchBackwardBudget(ptHeader, iStart, &key, ptQuery)
                                                       : SharedMem_SearchBackward(ptHeader, iStart, &key, ptQuery);
    else
        r = SharedMem_SearchForward(ptHeader, iStart, &key, ptQuery);
    if (r == -1) return -1;
    if ((ptQuery->dwFlags & SHM_QUERY_KEY_START) && !is_key(ptHeader, r)) return is_key(ptHeader, key) ? key : -1;
    if (ptQuery->dwFlags & SHM_QUERY_BYTE_BUDGET) return key;
    return r;
}

int SharedMem_SearchForward(TStreamHeader *ptHeader, int iStart, int *piKey, const TQueryParam *ptQuery) {
    // No semaphore: reads only.  Walks towards L; at most B + 1 steps.
    if (ptHeader == nullptr || piKey == nullptr || ptQuery == nullptr) return -1;
    const uint32_t target = target_of(ptQuery);
    const shm::RingView v = shm::ring_view(ptHeader);
    const int latest = v.latest, boundary = v.boundary;
    int i = iStart, prev = iStart;
    *piKey = iStart;
    for (int steps = 0;; ++steps) {
        const TShmEntry *e = shm::stream_entry(ptHeader, i);
        if (e == nullptr) return -1;
        if (!before(e, target)) return prev;
        if (steps > boundary) return -1;
        if (i == latest) return latest;
        if (shm::is_key_frame(e)) *piKey = i;
        if (i == boundary && i == 0) return 0;
        prev = i;
        i = i != boundary ? i + 1 : 0;
    }
}

int SharedMem_SearchBackward(TStreamHeader *ptHeader, int iStart, int *piKey, const TQueryParam *ptQuery) {
    // No semaphore: reads only.  Walks towards O; at most B + 1 steps.
    BackwardWalk w;
    int result;
    if (!start_backward(ptHeader, iStart, piKey, ptQuery, &w, &result)) return result;
    const uint32_t target = w.target;
    const int oldest = w.oldest, boundary = w.boundary;
    int cur = iStart;
    for (int steps = 0;; ++steps) {
        const TShmEntry *e = shm::stream_entry(ptHeader, cur);
        if (e == nullptr) return -1;
        if (SharedMem_CompareTick(target, shm::entry_tick(e), nullptr) >= 0) return cur;
        if (steps > boundary) return -1;
        if (shm::is_key_frame(e)) *piKey = cur;
        if (!step_back(cur, oldest, boundary, &cur)) return cur;
    }
}

int SharedMem_SearchBackwardBudget(TStreamHeader *ptHeader, int iStart, int *piKey, const TQueryParam *ptQuery) {
    // No semaphore: reads only.  Walks towards O adding up frame sizes.
    BackwardWalk w;
    int result;
    if (!start_backward(ptHeader, iStart, piKey, ptQuery, &w, &result)) return result;
    const uint32_t target = w.target;
    const int oldest = w.oldest, boundary = w.boundary;
    if (boundary < 0) return -1;
    int cur = iStart;
    uint32_t sum = 0;
    for (int steps = 0;;) {
        const TShmEntry *e = shm::stream_entry(ptHeader, cur);
        if (e == nullptr) return -1;
        // Saturates: a damaged size must not wrap the sum back under the budget.
        const uint32_t size = shm::entry_size(e);
        sum = size > UINT32_MAX - sum ? UINT32_MAX : sum + size;
        if (shm::is_key_frame(e)) {
            if (*piKey != iStart && sum > ptQuery->dwMaxBytes) return cur;  // the key keeps the last fit
            *piKey = cur;
            if (before(e, target)) return cur;
        }
        if (!step_back(cur, oldest, boundary, &cur)) return cur;
        if (++steps > boundary) return -1;
    }
}

int SharedMem_AdaptiveNextIndex(TStreamHeader *ptHeader, int iIndex, uint32_t dwTick, int *piNext) {
    // No semaphore: reads only.
    if (ptHeader == nullptr || piNext == nullptr) return -1;
    if (iIndex < 0 || iIndex > ptHeader->iMaxIndex) return -1;
    const TShmEntry *e = shm::stream_entry(ptHeader, iIndex);
    if (e == nullptr || shm::entry_tick(e) != dwTick) return -1;
    const shm::RingView v = shm::ring_view(ptHeader);
    if (!shm::ring_live(v, iIndex)) return -1;
    *piNext = shm::ring_next(iIndex, v.boundary);
    return 0;
}

int SharedMem_IsTooDeep(TStreamHeader *ptHeader, int iIndex) {
    // No semaphore: reads only.  Index arithmetic, no entry is read.
    if (ptHeader == nullptr || iIndex < 0 || iIndex > shm::kStreamMaxIndex) return 0;
    const shm::RingView v = shm::ring_view(ptHeader);
    const int oldest = v.oldest, latest = v.latest, boundary = v.boundary;
    // A damaged oldest index names no frame the writer reaches next, and
    // counting on from one near INT_MAX would overflow.
    if (oldest < -1 || oldest > shm::kStreamMaxIndex) return 0;
    bool deep = iIndex == oldest;
    int n = oldest;
    // The two frames after the oldest; a step that does not wrap stops at L.
    for (int k = 0; k < 2 && !deep; ++k) {
        ++n;
        if (n > boundary)
            n = 0;
        else if (n == latest)
            break;
        deep = n == iIndex;
    }
    if (!deep) return 0;
    shm::trace(SHM_TRACE_OVERTAKE, "query too deep? %d|%d\n", iIndex, oldest);
    return 1;
}

int SharedMem_IsShortOfSpace(TStreamHeader *ptHeader, int iIndex) {
    // No semaphore: reads only.
    if (ptHeader == nullptr) return 0;
    const TShmEntry *e = shm::stream_entry(ptHeader, iIndex);
    if (e == nullptr) return 0;
    const uint32_t end = ptHeader->dwEndOffset, start = ptHeader->dwStartOffset;
    if (end <= kTinyAreaEnd) return 0;
    const uint32_t margin = end > kLargeAreaEnd ? kMarginLarge : kMarginSmall;
    const uint32_t f = shm::entry_offset(e), w = shm::ring_write_offset(ptHeader);
    // Offsets outside the area would give a meaningless distance.
    if (start > end || f < start || f > end || w < start || w > end) return 0;
    const uint32_t left = w <= f ? f - w : f + end - w - start;
    if (left >= margin) return 0;
    shm::trace(SHM_TRACE_OVERTAKE, "not enough space (left %u < %u)!\n", left, margin);
    return 1;
}
