// The frame query: one call hands out at most one frame of a frame queue,
// in place in the ring or as a copy in the add-on cache sector, and leaves it
// held by the reader's client buffer.  The choice runs without any lock; the
// take holds the frame queue's semaphore only where the block's writer does
// not mark first, and the add-on copy holds the cache sector's semaphore,
// never two semaphores at once.
#include <cstring>

#include "claim.h"
#include "layout.h"
#include "log.h"
#include "park.h"
#include "query_take.h"
#include "refcount.h"
#include "ring.h"
#include "semaphore.h"

namespace {

constexpr uint32_t kTolerance = 800;  // ms a frame may be later than wanted

// The frame's bytes lie inside the sector's data area, which lies after the
// header slots and inside the segment.
bool data_in_area(const TStreamHeader *h, const TShmSector *s, uint32_t offset, uint32_t size) {
    return shm::area_sane(s->dwSegSize, s->dwDataStart, h->dwStartOffset, h->dwEndOffset) &&
           offset >= h->dwStartOffset && offset <= h->dwEndOffset && size <= h->dwEndOffset - offset;
}

uint32_t tick_of(TStreamHeader *h, int i) {
    const TShmEntry *e = shm::stream_entry(h, i);
    return e != nullptr ? shm::entry_tick(e) : 0;
}

// Where a lossless reader goes on when its frame is gone.  A producer that
// commits every frame with SHM_FLAG_UNREAD never overwrites a frame that
// nobody has read, so every frame after the reader's lies still in the ring,
// and the one right after it (its successor) sits in the next entry, or at
// entry 0 when the writer rewound right after the reader's frame.  A fresh
// start at the latest frame would strand the frames in between, still
// unread, and the writer would be refused by them for good; the query goes
// on at the successor instead.
//
// The reader's frame is gone when its entry holds another frame, but also
// when a later frame at a lower index covered its bytes (the entry keeps its
// tick and falls into the gap of the ring) or the boundary moved below it.
// Of the two candidates, live, unread and not older than the reader's
// frame, the one earlier in ring order (from O) is the successor: after a
// rewind that has passed the reader's index again, the next entry holds a
// frame of the new lap, which comes after entry 0; in a wrapped ring the
// next entry, still in the previous lap, comes before entry 0.  Frames may
// share a tick (a producer lapping the ring within one clock step commits
// many), so an equal tick qualifies and the ticks cannot tell the two apart;
// the ring order can.  -1 when no candidate qualifies: then the fresh start
// stays as it is for readers of frames without the flag.
//
// The order counts from O whenever O is past entry 0, not only when O lies
// after L: the commit that rewinds into entry 0 moves O past it and fills it
// before it moves L, so a reader looking in between sees O 1 with L still at
// the end of the previous lap.  Counted from index 0, the new frame in entry
// 0 would come first, the reader would skip the unread lap after O, and the
// writer would be refused by it for good.  A complete ring has O 0 unless it
// is wrapped, so there the order is the same either way.
int ring_rank(const shm::RingView &v, int i) {
    if (v.oldest <= 0) return i;
    return i >= v.oldest ? i - v.oldest : i + (v.boundary - v.oldest + 1);
}

int lossless_successor(TStreamHeader *h, const TBufClient *c) {
    if (c->iIndex < 0 || c->iIndex > shm::kStreamMaxIndex) return -1;
    const int candidates[] = {c->iIndex + 1, 0};
    const shm::RingView v = shm::ring_view(h);
    int best = -1;
    for (const int i : candidates) {
        const TShmEntry *e = shm::stream_entry(h, i);
        if (e == nullptr || !shm::ring_live(v, i) || (shm::entry_flags(e) & SHM_FLAG_UNREAD) == 0) continue;
        const uint32_t tick = shm::entry_tick(e);
        if (tick == 0 || SharedMem_CompareTick(tick, c->dwTimeTick, nullptr) < 0) continue;
        if (best < 0 || ring_rank(v, i) < ring_rank(v, best)) best = i;
    }
    return best;
}

// The oldest frame, for a fresh start from the oldest, and the tick to take
// it by.  In a full ring O names the entry the writer fills next, so O is
// read again after the entry: the commit moves O past an entry before it
// stores the entry's new tick (both with release ordering), so a new tick
// seen here comes with the moved O, and the look is made again.  A frame
// being written is not chosen either.  -1 for an empty ring or one that
// keeps changing under the look.
int oldest_frame(const TStreamHeader *h, uint32_t *tick) {
    for (int tries = 0; tries < 8; ++tries) {
        const int x = shm::ring_oldest(h);
        if (x < 0) return -1;
        const TShmEntry *e = shm::stream_entry(const_cast<TStreamHeader *>(h), x);
        if (e == nullptr) return x;  // a damaged index: the caller refuses it
        const uint32_t flags = shm::entry_flags_acquire(e);
        const uint32_t t = shm::entry_tick_acquire(e);
        if ((flags & SHM_FLAG_WRITING) == 0 && t != 0 && shm::ring_oldest(h) == x) {
            *tick = t;
            return x;
        }
    }
    return -1;
}

// Gives back the hold that the choice of a copy took, when the copy then
// failed: a failed query holds nothing.  The caller holds the cache sector's
// semaphore.  A byte already at 0 means a reset of the cache sector dropped
// the hold meanwhile (the usual reason why the record failed): nothing is
// left to give back, and that is no misuse worth a report.
void drop_copy_hold(TShmSector *s, const TBufClient *c) {
    TShmEntry *e = shm::cache_entry(s->pCacheHeader, c->iCacheIndex);
    if (e == nullptr || !shm::holds_refs(s->iAttachID) || e->abyRefCount[s->iAttachID] == 0) return;
    shm::give_ref(e, c->iCacheIndex, s->iAttachID);
}

// Copies ring frame k into the add-on cache and leaves the reader holding
// the copy.  Returns true with the copy's data offset.  Takes the cache
// sector's semaphore twice (choice, record), never the frame queue's.
bool copy_to_addon(TShmSector *s, TBufClient *c, TQueryParam *q, int k, uint32_t off, uint32_t size,
                   uint32_t *copy_off) {
    if ((q->dwFlags & SHM_QUERY_CACHE) == 0) return false;
    const uint32_t key = (static_cast<uint32_t>(k) << 16) | (static_cast<uint32_t>(s->iSectorIndex & 0xFF) << 8);
    int found = 0;
    int rc;
    {
        shm::SectorLock lock(s->iSemID, s->iCacheSectorIndex);
        if (!lock.held()) return false;
        rc = SharedMem_CacheFrame(s, c, &found, copy_off, key);
        if (rc == 0 && !found && !shm::range_in_segment(s->dwSegSize, *copy_off, size)) {
            drop_copy_hold(s, c);  // cannot happen with a sane cache header
            return false;
        }
    }
    if (rc != 0) return false;
    if (found) return true;
    // The copy runs without a lock: the reader's hold on the ring frame keeps
    // the writer off its bytes, the hold on the buffer keeps the cache writer
    // off the copy.
    std::memcpy(s->pBase + *copy_off, s->pBase + off, size);
    if (shm::g_addon_copy_hook != nullptr) shm::g_addon_copy_hook(s);
    shm::SectorLock lock(s->iSemID, s->iCacheSectorIndex);
    if (!lock.held()) {
        // The hold on the copy stays taken; the client's next query or
        // release gives it back once the semaphore can be taken again.
        c->iHoldKind = SHM_HOLD_PENDING;
        return false;
    }
    if (SharedMem_UpdateCacheEntry(s->pCacheHeader, c, key, q->dwRefTimeTick, size) == 0) return true;
    drop_copy_hold(s, c);
    return false;
}

// Gives back the reader's hold on ring frame k, without a lock (see
// PROTOCOL: the reader).
void give_back_ring(TShmSector *s, int k, uint32_t tick) {
    TStreamHeader *h = static_cast<TStreamHeader *>(s->pHeader);
    TShmEntry *e = shm::stream_entry(h, k);
    if (e != nullptr) shm::give_back(h, e, k, s->iAttachID, tick);
}

}  // namespace

namespace shm {

AddonCopyHook g_addon_copy_hook = nullptr;

// The positions printed when a take fails.
void report_take(const char *what, int x, const TStreamHeader *h) {
    const RingView v = ring_view(h);
    msg(kInfo, "queried frame is %s! %d %d %d %d\n", what, x, v.oldest, v.latest, v.boundary);
}

// Takes hold of frame x: the reader's byte goes up first, then the entry is
// read, and the frame is kept only when the entry still holds the frame the
// choice saw (same tick, not being overwritten, data inside the area): the
// searches ran without the lock, and the writer or a reset may have changed
// the entry since.  Without the frame queue's semaphore when its claimed
// writer marks before it looks (the Dekker pair of PROTOCOL: the reader);
// under it otherwise, where the writer may look before it marks.
int take_frame(TShmSector *s, TBufClient *c, TQueryParam *q, int x, uint32_t seen_tick, TakenFrame *out) {
    TStreamHeader *h = static_cast<TStreamHeader *>(s->pHeader);
    const bool lock_free = lock_free_reads(s);
    SectorLock lock(s->iSemID, s->iSectorIndex, !lock_free);
    if (!lock_free && !lock.held()) {
        report_take("unavailable", x, h);
        q->iResult = SHM_QRES_UNAVAILABLE;
        return -1;
    }
    TShmEntry *e = stream_entry(h, x);
    EntryState st{SHM_FLAG_WRITING, 0, 0, 0};
    // A byte that cannot count on refuses the take like a changed entry.
    const bool raised = e != nullptr && take_raise(e, s->iAttachID, &st);
    const bool intact = raised && (st.flags & SHM_FLAG_WRITING) == 0 && st.tick == seen_tick && st.size != 0 &&
                        data_in_area(h, s, st.offset, st.size);
    if (!intact) {
        if (raised) give_back(h, e, x, s->iAttachID, seen_tick);  // the byte the take raised
        lock.release();
        report_take("overwritten", x, h);
        q->iResult = SHM_QRES_UNAVAILABLE;
        return -1;
    }
    if (holds_refs(s->iAttachID)) trace_ref("request", x, s->iAttachID, e);
    entry_mark_read(e);
    out->offset = st.offset;
    out->size = st.size;
    // Hand over hand: the frame held until now goes back in the same step,
    // when its entry still holds it (a reset may have cleared it meanwhile).
    if (const HeldFrame *g = out->give_back) {
        TShmEntry *held = stream_entry(h, g->index);
        if (held != nullptr && entry_tick(held) == g->tick && holds_refs(s->iAttachID) &&
            ref_count(held, s->iAttachID) != 0)
            give_back(h, held, g->index, s->iAttachID, g->tick);
        else
            release_parked(h, g->tick, s->iAttachID);  // the writer stepped over it
    }
    lock.release();
    c->iIndex = c->iLastIndex = x;
    c->dwTimeTick = c->dwLastTick = seen_tick;
    return 0;
}

}  // namespace shm

namespace {

// The frame a query looks at while its steps refine the choice.
struct Choice {
    int index = -1;
    bool fresh = false;        // the position was cleared: a fresh start
    uint32_t oldest_tick = 0;  // the tick the oldest-first choice verified
    uint32_t tick = 0;         // the tick the take compares the entry with
    uint32_t delay = 0;        // how far the frame lies behind the reference
    int order = 0;             // the reference against the tick (CompareTick)
};

int unavailable(TBufClient *c, TQueryParam *q) {
    c->iIndex = -1;
    q->iResult = SHM_QRES_UNAVAILABLE;
    return -1;
}

// The position: the frame after the client's, its lossless successor when
// its frame is gone, or none (a fresh start, position cleared).  -1 with
// SHM_QRES_LATEST when the client is at the latest frame.
int step_position(TStreamHeader *h, TBufClient *c, TQueryParam *q, Choice *ch) {
    bool lost = false;
    if (q->dwFlags & SHM_QUERY_FRESH) {
        c->iIndex = -1;
        ch->fresh = true;
    } else if (SharedMem_CheckValidity(h, c, "query") == 0) {
        // The writer moves the positions without the lock while this runs.
        // A latest index past the boundary belongs to a commit whose
        // boundary store is still to come (see ring_view): the next entry
        // is then the one after ours.
        const shm::RingView v = shm::ring_view(h);
        if (c->iIndex == v.latest) {
            shm::line(shm::kDebug, "already latest frame!");
            q->iResult = SHM_QRES_LATEST;
            return -1;
        }
        ch->index = shm::ring_next(c->iIndex, v.boundary > v.latest ? v.boundary : v.latest);
        // The boundary read counts only while our entry still holds our
        // frame: once the writer has overwritten it (and gone on), it may
        // be a later lap's and point past frames we have not had.
        lost = tick_of(h, c->iIndex) != c->dwTimeTick;
    } else {
        lost = true;
    }
    if (lost) {
        ch->index = lossless_successor(h, c);
        if (ch->index < 0) {
            c->iIndex = -1;
            ch->fresh = true;
        }
    }
    return 0;
}

// The fresh start: the oldest frame (SHM_QUERY_FROM_OLDEST) or what the
// backward search finds from the latest.  -1 with SHM_QRES_UNAVAILABLE when
// there is none, or with SHM_QRES_REQUESTED when it is the frame of the
// position just cleared (prev).
int step_fresh_start(TStreamHeader *h, TBufClient *c, TQueryParam *q, int prev_index, uint32_t prev_tick,
                     Choice *ch) {
    if (q->dwFlags & SHM_QUERY_FROM_OLDEST) {
        ch->index = oldest_frame(h, &ch->oldest_tick);
        if (ch->index < 0) {
            q->iResult = SHM_QRES_UNAVAILABLE;
            return -1;
        }
    } else {
        ch->index = SharedMem_SearchFrame(h, shm::ring_latest(h), SHM_SEARCH_BACKWARD, q);
        if (ch->index < 0) {
            shm::line(shm::kNotice5, "first query index fail!");
            q->iResult = SHM_QRES_UNAVAILABLE;
            return -1;
        }
    }
    // The same frame as before the position was cleared (same index, same
    // tick; a new frame in that entry has another tick) would be handed out
    // twice.  The position comes back too: without it the next call would
    // start afresh without anything to compare with and hand that frame out
    // after all; with it the next call goes on after the frame, or compares
    // again when it starts afresh once more.
    if (prev_index >= 0 && ch->index == prev_index && tick_of(h, ch->index) == prev_tick) {
        shm::line(shm::kDebug, "frame has already been requested!");
        c->iIndex = prev_index;
        c->dwTimeTick = prev_tick;
        q->iResult = SHM_QRES_REQUESTED;
        return -1;
    }
    return 0;
}

// One time correction: moves the choice to frame e found by a search, when
// that is another frame, and sets the result.
void correct_to(TStreamHeader *h, TQueryParam *q, Choice *ch, int e, const char *fmt, int result) {
    if (e == -1 || e == ch->index || shm::stream_entry(h, e) == nullptr) return;
    const uint32_t e_tick = tick_of(h, e);
    shm::msg(shm::kInfo, fmt, q->dwRefTimeTick, ch->index, e, ch->tick, e_tick);
    ch->index = e;
    ch->tick = e_tick;
    ch->delay = q->dwRefTimeTick - e_tick;
    q->iResult = result;
}

// The time corrections of a frame further behind the reference than the
// delay allows: to the frame the backward search finds from the latest
// (SHM_QUERY_CALIBRATE), then to a later key frame (SHM_QUERY_JUMP); and
// the crossover result of a frame ahead of the reference.
void step_time_corrections(TStreamHeader *h, TQueryParam *q, uint32_t start_flags, Choice *ch) {
    if (ch->order == 1 && (q->dwFlags & SHM_QUERY_CALIBRATE) && ch->delay > q->dwDelay + kTolerance)
        correct_to(h, q, ch, SharedMem_SearchFrame(h, shm::ring_latest(h), SHM_SEARCH_BACKWARD, q),
                   "Time %u calibrate from [%d->%d] %u to %u!\n", SHM_QRES_CALIBRATED);
    if (ch->order == 1 && (q->dwFlags & SHM_QUERY_JUMP) && ch->delay > q->dwDelay + kTolerance) {
        q->dwFlags |= SHM_QUERY_KEY_START;
        correct_to(h, q, ch, SharedMem_SearchFrame(h, ch->index, SHM_SEARCH_FORWARD, q),
                   "Time %u Jump from [%d->%d] %u to %u!\n", SHM_QRES_JUMPED);
        if ((start_flags & SHM_QUERY_KEY_START) == 0) q->dwFlags &= ~SHM_QUERY_KEY_START;
    }
    if (ch->order == -1 && (q->dwFlags & SHM_QUERY_REFERENCE)) {
        shm::msg(shm::kDebug, "request one %u crossover reference timetick %u\n", ch->tick, q->dwRefTimeTick);
        q->iResult = SHM_QRES_CROSSOVER;
    }
}

// Hold-back: a frame not yet as old as the delay is left alone (-1 with
// SHM_QRES_WAIT) unless the writer is about to cover it.
int step_hold_back(TStreamHeader *h, TQueryParam *q, const Choice &ch) {
    if ((q->dwFlags & SHM_QUERY_HOLD_BACK) == 0 || (ch.order != -1 && ch.delay >= q->dwDelay)) return 0;
    if (SharedMem_IsTooDeep(h, ch.index) == 1 || SharedMem_IsShortOfSpace(h, ch.index) == 1) return 0;
    shm::line(shm::kDebug, "no overtake, wait...");
    q->iResult = SHM_QRES_WAIT;
    return -1;
}

// The filters (SharedMem_FilterFrame) and the newer-only rule.  True to
// take the frame; false when the query fails, or skips it (then it becomes
// the position).
bool step_filter(TShmSector *s, TBufClient *c, TQueryParam *q, Choice *ch) {
    TStreamHeader *h = static_cast<TStreamHeader *>(s->pHeader);
    const int chosen = ch->index;
    const int answer = SharedMem_FilterFrame(s, c, q, &ch->index);
    if (answer == SHM_FILTER_FAIL) return false;
    if (shm::stream_entry(h, ch->index) == nullptr) {
        unavailable(c, q);
        return false;
    }
    // The take compares the entry with the tick the choice saw; only a frame
    // that the adaptive resume picked instead is read afresh.  Reading it
    // again for the chosen frame would accept a frame committed meanwhile.
    // The delay handed out is that of the frame handed out, so a resumed
    // frame gets its own.
    if (ch->index != chosen) {
        ch->tick = tick_of(h, ch->index);
        SharedMem_CompareTick(q->dwRefTimeTick, ch->tick, &ch->delay);
    }
    bool take = answer == SHM_FILTER_TAKE;
    if (ch->fresh && (q->dwFlags & SHM_QUERY_NEWER_ONLY) &&
        SharedMem_CompareTick(c->dwTimeTick, ch->tick, nullptr) == 1) {
        q->iResult = SHM_QRES_OLDER;
        take = false;
    }
    if (!take) {
        c->iIndex = ch->index;
        c->dwTimeTick = ch->tick;
    }
    return take;
}

}  // namespace

// Chooses and takes the next frame for the client, in the steps of
// PROTOCOL: the reader: the position, a fresh start, the time corrections,
// hold-back, the filters, the take.  No lock but what the take step takes
// (take_frame).
static int query_frame(TShmSector *s, TBufClient *c, TQueryParam *q, uint32_t *pdwDelay, shm::TakenFrame *taken) {
    TStreamHeader *h = static_cast<TStreamHeader *>(s->pHeader);
    const uint32_t start_flags = q->dwFlags;
    const int prev_index = c->iIndex;
    const uint32_t prev_tick = c->dwTimeTick;
    Choice ch;
    if (step_position(h, c, q, &ch) != 0) return -1;
    if (ch.fresh && step_fresh_start(h, c, q, prev_index, prev_tick, &ch) != 0) return -1;
    if (shm::stream_entry(h, ch.index) == nullptr) return unavailable(c, q);  // a damaged index from the header
    ch.tick = ch.oldest_tick != 0 ? ch.oldest_tick : tick_of(h, ch.index);
    ch.order = SharedMem_CompareTick(q->dwRefTimeTick, ch.tick, &ch.delay);
    step_time_corrections(h, q, start_flags, &ch);
    if (step_hold_back(h, q, ch) != 0) return -1;
    if (!step_filter(s, c, q, &ch)) return -1;
    if (shm::take_frame(s, c, q, ch.index, ch.tick, taken) != 0) return -1;
    if (pdwDelay != nullptr) *pdwDelay = ch.delay;
    return 0;
}

int SharedMem_QueryFrame(TShmSector *ptSector, TBufClient *ptClient, TQueryParam *ptQuery, uint32_t *pdwDelay) {
    if (ptSector == nullptr || ptClient == nullptr || ptQuery == nullptr) return -1;
    if (ptSector->pHeader == nullptr || shm::header_mode(ptSector->pHeader) != SHM_MODE_STREAM) return -1;
    if (ptClient->pSector != ptSector) return -1;
    // The hold is recorded like the buffer query's, so the release can give
    // it back; a hold still recorded is given back first.
    if (ptClient->bHolding || ptClient->iHoldKind == SHM_HOLD_PENDING) SharedMem_ReleaseBufClient(ptClient);
    shm::TakenFrame taken;
    if (query_frame(ptSector, ptClient, ptQuery, pdwDelay, &taken) != 0) return -1;
    ptClient->iHoldKind = SHM_HOLD_RING;
    ptClient->bHolding = 1;
    return 0;
}

namespace {

// The query's client record: *pp, or one made and stored there.  Null when
// the query ends here: no memory (SHM_QRES_NO_MEMORY), a new record on an
// empty ring (kept, with its position at the reference), a record of
// another handle (SHM_QRES_MISUSE, nothing touched).
TBufClient *query_client(TShmSector *s, TBufClient **pp, TQueryParam *q, bool empty) {
    TBufClient *c = *pp;
    if (c == nullptr) {
        c = SharedMem_CallocBufClient(s, q);
        if (c == nullptr) {
            shm::err_line("malloc client buffer fail!");
            q->iResult = SHM_QRES_NO_MEMORY;
            return nullptr;
        }
        *pp = c;
        if (empty) {
            shm::line(shm::kInfo, "empty queue!");
            return nullptr;
        }
    }
    if (c->pSector != s) {
        q->iResult = SHM_QRES_MISUSE;
        shm::err("miss use bufclient! Source %p != This %p\n", static_cast<void *>(c->pSector),
                 static_cast<void *>(s));
        return nullptr;
    }
    return c;
}

// A query that took nothing gives nothing back with SHM_QUERY_HAND_OVER: the
// held frame stays held while the position still names it.  A position
// moved on (a skipped frame, a fresh start) gives it back now, as a query
// without the flag would.
void after_no_take(TBufClient *c, bool hand_over, const shm::HeldFrame &held) {
    if (hand_over && (c->iIndex != held.index || c->dwTimeTick != held.tick)) {
        TBufClient back = *c;
        back.iIndex = held.index;
        back.dwTimeTick = held.tick;
        SharedMem_ReleaseBufClient(&back);
        c->bHolding = 0;
    } else if (!hand_over) {
        c->bHolding = 0;
    }
}

// Hands the taken frame out: in place in the ring, or as a copy in the
// add-on cache when the handle has one, the query asks for no ring frame
// and the frame fits a buffer.  -1 when the copy failed (nothing held).
int hand_out(TShmSector *s, TBufClient *c, TQueryParam *q, const shm::TakenFrame &taken, void **ppData,
             uint32_t *pdwSize) {
    const int k = c->iIndex;
    uint32_t data_off = taken.offset;
    int hold = SHM_HOLD_RING;
    const TCacheHeader *addon = s->pCacheHeader;
    const bool from_ring = addon == nullptr || (q->dwFlags & SHM_QUERY_RING) ||
                           static_cast<uint64_t>(taken.size) + 4 > addon->dwCacheUnit;
    if (!from_ring) {
        uint32_t copy_off = 0;
        const bool copied = copy_to_addon(s, c, q, k, taken.offset, taken.size, &copy_off);
        // The copy (or its failure) ends the hold on the ring frame at once,
        // so a slow reader of copies never keeps the writer waiting.
        give_back_ring(s, k, c->dwTimeTick);
        if (!copied) {
            c->bHolding = 0;
            return -1;
        }
        data_off = copy_off;
        hold = SHM_HOLD_CACHE;
    }
    c->iHoldKind = hold;
    if (pdwSize != nullptr) *pdwSize = taken.size;
    if (ppData != nullptr) *ppData = s->pBase + data_off;
    return 0;
}

}  // namespace

// The take without a lock or under the frame queue's semaphore (take_frame);
// the cache sector's semaphore around a copy.
int SharedMem_QueryReadBuffer(TShmSector *ptSector, TBufClient **ppClient, void **ppData, uint32_t *pdwSize,
                              TQueryParam *ptQuery) {
    TShmSector *s = ptSector;
    if (s == nullptr || s->pHeader == nullptr || shm::header_mode(s->pHeader) != SHM_MODE_STREAM) return -1;
    // A hold without a client buffer could never be given back, and a frame
    // handed out to nobody would only be marked read: both are refused
    // before anything is taken.
    if (ppClient == nullptr || (ppData == nullptr && pdwSize == nullptr)) {
        if (ptQuery != nullptr) ptQuery->iResult = SHM_QRES_MISUSE;
        return -1;
    }
    TStreamHeader *h = static_cast<TStreamHeader *>(s->pHeader);
    const bool empty = shm::ring_empty(shm::ring_view(h));
    if (empty && !(ptQuery != nullptr && (ptQuery->dwFlags & SHM_QUERY_NEWER_ONLY))) {
        shm::line(shm::kInfo, "empty queue!");
        return -1;
    }
    TQueryParam defaults;
    std::memset(&defaults, 0, sizeof defaults);
    defaults.dwFlags = SHM_QUERY_RING;
    TQueryParam *q = ptQuery != nullptr ? ptQuery : &defaults;
    if (q->dwRefTimeTick == 0) q->dwRefTimeTick = SharedMem_CurrentTick();

    TBufClient *c = query_client(s, ppClient, q, empty);
    if (c == nullptr) return -1;
    if (c->iHoldKind == SHM_HOLD_PENDING) SharedMem_ReleaseBufClient(c);  // a copy's hold left over
    // Hand over hand keeps a ring frame held until the next one is taken; a
    // copy's hold (under the cache sector's semaphore) goes back first.
    const bool hand_over = (q->dwFlags & SHM_QUERY_HAND_OVER) && c->bHolding && c->iHoldKind == SHM_HOLD_RING;
    const shm::HeldFrame held{c->iIndex, c->dwTimeTick};
    if (c->bHolding && !hand_over) {
        if ((q->dwFlags & SHM_QUERY_HAND_OVER) == 0) {
            const shm::RingView v = shm::ring_view(h);
            shm::err("query twice before release.%d %d, %d %d %u\n", c->iIndex, c->iCacheIndex, v.oldest, v.latest,
                     shm::ring_write_offset(h));
        }
        SharedMem_ReleaseBufClient(c);
    }
    q->iResult = SHM_QRES_OK;
    if (h->byTimeshift == 0 && (q->dwFlags & SHM_QUERY_REFERENCE) == 0) q->dwDelay = 0;

    uint32_t delay = 0;
    shm::TakenFrame taken;
    if (hand_over) taken.give_back = &held;
    if (query_frame(s, c, q, &delay, &taken) != 0) {
        after_no_take(c, hand_over, held);
        return -1;
    }
    if (hand_out(s, c, q, taken, ppData, pdwSize) != 0) return -1;
    q->dwDelay = delay;
    c->bHolding = 1;
    return 0;
}
