// The producer side of a frame queue.  The reservations hold the sector's
// semaphore from the rewind decision to the last SHM_FLAG_WRITING they set
// (readers take references under the same semaphore); the commit, the
// rewind and the unlock take none, because one producer per sector is the
// only writer of the positions.  Positions are read and moved only through
// ring.h; header indices reach entries only through stream_entry, and no
// address outside the data area is ever handed out.
#include <cstring>

#include "claim.h"
#include "layout.h"
#include "liveness.h"
#include "log.h"
#include "park.h"
#include "refcount.h"
#include "ring.h"
#include "semaphore.h"
#include "stream.h"

namespace {

constexpr uint32_t kLargestAlignable = 0xFFFFFFFCu;

// The size a frame occupies.  A size that cannot be aligned within 32 bits
// counts as the largest one, so that it is refused as too large instead of
// wrapping to 0 and passing every room check.
uint32_t frame_need(uint32_t size) { return size > kLargestAlignable ? UINT32_MAX : shm::align4(size); }

TStreamHeader *stream_of(const TShmSector *s) { return static_cast<TStreamHeader *>(s->pHeader); }

}  // namespace

namespace {

// The checks of the two reservations, under the sector's semaphore.  Each
// entry in the way is marked SHM_FLAG_WRITING first and looked at after the
// mark's fence: a reader raises its byte before it looks at the mark, so
// either this check sees the byte or the reader sees the mark (PROTOCOL: the
// reader).  An entry that refuses gets back the flags it had, so readers go
// on taking it; the entries before it keep their marks.  On a refusal
// *refused names the entry in the way, which the producer's wait sleeps on.
// With the producer's handle s (null from the public checks) a hold of an
// attach ID that nobody alive has is cleared, and the check goes on.

// True when e is held by a reader that is alive (or of unknown liveness).
__attribute__((noinline)) bool held_by_the_living(const TShmSector *s, TStreamHeader *h, TShmEntry *e) {
    if (!shm::entry_held_now(e)) return false;
    if (!shm::clear_dead_holds(s, e, h->atEntry, SHM_STREAM_ENTRY_COUNT, h->szTag)) return true;
    return shm::entry_held_now(e);
}

// A writer that steps over held frames (SHM_WRITE_STEP_OVER) parks them
// instead of being refused.  Its laps end before the parking slots, and so
// do those of any writer on a sector where frames were parked (a parked
// frame is never written over, whoever writes after the writer that parked
// it).
bool steps_over(const TShmSector *s) { return s != nullptr && (s->dwWriteMode & SHM_WRITE_STEP_OVER) != 0; }
__attribute__((noinline)) bool lap_passes(const TShmSector *s, const TStreamHeader *h, int w) {
    if (w > h->iMaxIndex) return true;
    if (w <= shm::kSteppingLastIndex) return false;
    return steps_over(s) || (shm::caps_load(h) & SHM_CAP_PARKING) != 0;
}

// The answer of mark_in_the_way for a held frame that was parked: the entry
// is given up, but the frame's bytes are still in the way, so the start of
// the new frame must be worked out again.
constexpr int kStepped = -2;

// Marks entry i and looks at it; 0 when the frame may go over it, kStepped
// when its holds were parked, else the refusal's SHM_WERR_ code (the mark
// taken back).  An unread entry refuses only while unread_refuses.
int mark_in_the_way(const TShmSector *s, TStreamHeader *h, TShmEntry *e, bool unread_refuses = true) {
    const uint32_t old = shm::entry_mark_writing(e);
    int why = SHM_WERR_NONE;
    if (held_by_the_living(s, h, e)) {
        if (steps_over(s) && !(unread_refuses && (old & SHM_FLAG_UNREAD)) && shm::park_entry(h, e) >= 0)
            return kStepped;
        why = SHM_WERR_OCCUPIED;
    } else if (unread_refuses && (old & SHM_FLAG_UNREAD)) {
        why = SHM_WERR_UNREAD;
    }
    if (why != SHM_WERR_NONE) shm::entry_unmark_writing(e, old);
    return why;
}

// The first byte at or after start from which need bytes touch no parked
// frame that a live reader holds (a dead reader's holds are cleared on the
// way); *slot names the last slot stepped over.  A slot whose bytes lie
// outside the data area (damage, or an area a reconfiguration moved) is
// not honoured: it cannot hold bytes of this ring.
__attribute__((cold)) uint32_t step_around(const TShmSector *s, TStreamHeader *h, uint32_t start, uint32_t need,
                                           int *slot) {
    // A slot stepped over is behind start for good, so there are at most
    // eight steps, and eight looks in a row that step over nothing end it.
    // 32-bit arithmetic that cannot wrap: from and its size are checked
    // against the area first.
    for (int k = 0, quiet = 0; quiet < shm::kParkSlots; k = (k + 1) % shm::kParkSlots, ++quiet) {
        TShmEntry *p = shm::park_slot(h, k);
        const uint32_t from = shm::entry_offset(p), size = shm::entry_size(p);
        if (from < h->dwStartOffset || from > h->dwEndOffset || size > h->dwEndOffset - from) continue;
        // Its bytes end after start (a slot of 0 bytes never does at start,
        // so every step moves start on) and begin before start + need.
        const bool in_the_way = from + size > start && (from < start || from - start < need);
        if (!in_the_way || !held_by_the_living(s, h, p)) continue;
        start = from + size;
        *slot = shm::kParkFirst + k;
        quiet = -1;
    }
    return start;
}
inline uint32_t around_parked(const TShmSector *s, TStreamHeader *h, uint32_t start, uint32_t need, int *slot) {
    if ((shm::caps_load(h) & SHM_CAP_PARKING) == 0) return start;  // nothing was ever parked here
    return step_around(s, h, start, need, slot);
}

int refuse(int why, int i, int *piError, int *refused) {
    *piError = why;
    *refused = i;
    return -1;
}

__attribute__((cold)) int check_rewind(const TShmSector *s, TStreamHeader *ptHeader, int *piError, int *refused,
                 bool unread_refuses = true) {
    const int w = shm::ring_write_index(ptHeader), o = shm::ring_oldest(ptHeader), b = shm::ring_boundary(ptHeader);
    for (int i = w; i <= b; ++i) {
        TShmEntry *e = shm::stream_entry(ptHeader, i);
        if (e == nullptr) return -1;  // a damaged W or B: the entries are reached through stream_entry only
        const int why = mark_in_the_way(s, ptHeader, e, unread_refuses);
        if (why == SHM_WERR_NONE || why == kStepped) continue;  // a parked frame's bytes are kept by its slot
        shm::msg(shm::kInfo, why == SHM_WERR_OCCUPIED ? "frame %d occupied, rewind fail. %d-%d-%d\n"
                                                      : "frame %d unread, rewind fail. %d-%d-%d\n",
                 i, w, o, b);
        return refuse(why, i, piError, refused);
    }
    return 0;
}

int check_overwrite(const TShmSector *s, TStreamHeader *ptHeader, uint32_t dwEndOffset, int *piError, int *refused) {
    const int w = shm::ring_write_index(ptHeader);
    if (w > shm::ring_oldest(ptHeader)) {
        // Nothing older lies ahead: the entry at w is stale (it left the
        // ring marked, or was cleared), so no take can keep it, and a
        // reference left on it can only be a reader's leftover.
        TShmEntry *e = shm::stream_entry(ptHeader, w);
        if (e == nullptr) return -1;
        if (shm::entry_flags(e) & SHM_FLAG_UNREAD) {
            shm::msg(shm::kInfo, "unknown frame %d UNREAD!\n", w);
            return refuse(SHM_WERR_UNREAD, w, piError, refused);
        }
        if (!shm::entry_held_now(e)) return 0;
        shm::err("unknown frame %d OCCUPIED!\n", w);
        shm::clear_refs(e);
        return 0;
    }
    const int b = shm::ring_boundary(ptHeader);
    if (w > b) return 0;
    for (int i = w;; ++i) {
        TShmEntry *e = shm::stream_entry(ptHeader, i);
        if (e == nullptr) return -1;
        const int why = mark_in_the_way(s, ptHeader, e);
        if (why == kStepped) return kStepped;
        if (why == SHM_WERR_OCCUPIED) shm::msg(shm::kInfo, "frame %d occupied by somebody!\n", i);
        if (why != SHM_WERR_NONE) return refuse(why, i, piError, refused);
        if (i + 1 > b) return 0;
        const TShmEntry *next = shm::stream_entry(ptHeader, i + 1);
        if (next == nullptr) return -1;
        if (shm::entry_offset(next) >= dwEndOffset) return 0;  // its bytes lie after the new frame
    }
}

// The reservation's first steps on a handle: the writer's claim (a second
// writer is refused, naming the sector and, where the system tells, the
// process that writes it) and the capability bit, set again should a reader
// have found the claim gone meanwhile.
int claim_sector(TShmSector *s, TStreamHeader *h) {
    int holder = 0;
    if (shm::claim_take(s, &holder) != 0) {
        s->iLastError = SHM_WERR_CLAIMED;
        if (holder > 0)
            shm::err("frame queue %.35s is written by process %d; a second writer is refused\n", h->szTag, holder);
        else
            shm::err("frame queue %.35s has a writer; a second writer is refused\n", h->szTag);
        return -1;
    }
    const uint32_t caps = shm::caps_load(h);
    if (s->iClaimPid != 0 && (caps & SHM_CAP_MARKS_FIRST) == 0) shm::caps_set(h, SHM_CAP_MARKS_FIRST);
    // A writer that starts again starts a new stream.
    if (caps & SHM_CAP_ENDED) shm::caps_clear(h, SHM_CAP_ENDED);
    return 0;
}

// The reservation under the sector's semaphore: rewinds when the frame does
// not fit or the lap has no entry left, starts the frame after the bytes of
// held parked frames (rewinding when they fill the rest of the area), and
// checks the entries in its way; an entry whose holds were parked meanwhile
// makes it work the start out again.  need <= capacity, so the frame lies
// inside the area whenever it is handed out.
int reserve(TShmSector *s, TStreamHeader *h, uint32_t need, void **ppData) {
    constexpr int kMostSteps = 2 * shm::kParkSlots + 2;  // each step parks a frame or rewinds
    for (int step = 0; step < kMostSteps; ++step) {
        const int w = shm::ring_write_index(h);
        const uint32_t write_offset = shm::ring_write_offset(h);
        int slot = -1;
        const uint32_t start = around_parked(s, h, write_offset, need, &slot);
        if (need > h->dwEndOffset - start || lap_passes(s, h, w)) {
            if (w == 0 && write_offset == h->dwStartOffset && start != write_offset)
                return refuse(SHM_WERR_OCCUPIED, slot, &s->iLastError, &s->iRefusedIndex);  // parked frames fill the area
            if (check_rewind(s, h, &s->iLastError, &s->iRefusedIndex) != 0) return -1;
            shm::ring_rewind(h);
            continue;
        }
        const int r = check_overwrite(s, h, start + need, &s->iLastError, &s->iRefusedIndex);
        if (r == kStepped) continue;
        if (r == 0) *ppData = s->pBase + start;
        return r;
    }
    s->iLastError = SHM_WERR_OCCUPIED;  // iRefusedIndex names the last entry parked
    return -1;
}

}  // namespace

int SharedMem_CheckRewind(TStreamHeader *ptHeader, int *piError) {
    // No semaphore of its own: it runs inside the reservation's hold.
    if (ptHeader == nullptr || piError == nullptr) return -1;
    int refused = -1;
    return check_rewind(nullptr, ptHeader, piError, &refused);
}

int SharedMem_CheckOverwrite(TStreamHeader *ptHeader, uint32_t dwEndOffset, int *piError) {
    // No semaphore of its own: it runs inside the reservation's hold.
    if (ptHeader == nullptr || piError == nullptr) return -1;
    int refused = -1;
    return check_overwrite(nullptr, ptHeader, dwEndOffset, piError, &refused);
}

int SharedMem_ClaimWriter(TShmSector *ptSector) {
    // No sector semaphore: one semop on the claim semaphore.
    if (ptSector == nullptr || ptSector->pHeader == nullptr || shm::header_mode(ptSector->pHeader) != SHM_MODE_STREAM)
        return -1;
    ptSector->iLastError = SHM_WERR_NONE;
    return claim_sector(ptSector, stream_of(ptSector));
}

int SharedMem_GetWriterPid(TShmSector *ptSector) {
    // No sector semaphore: reads the claim semaphore.
    return ptSector == nullptr || ptSector->pHeader == nullptr ? -1 : shm::claim_holder(ptSector);
}

namespace {

// Both reservations of a whole frame: dwSize bytes and, after them, suffix
// bytes of the frame's time and description (0: none).
int request_frame(TShmSector *ptSector, void **ppData, uint32_t dwSize, uint32_t suffix) {
    // Takes the sector's semaphore once (one P, one V); the size check before it.
    if (ptSector == nullptr || ppData == nullptr) return -1;
    ptSector->iLastError = SHM_WERR_NONE;
    ptSector->iRefusedIndex = -1;
    ptSector->dwSuffixSize = 0;
    TStreamHeader *h = stream_of(ptSector);
    if (h == nullptr) return -1;
    if (const char *what = shm::area_damage(ptSector->dwSegSize, ptSector->dwDataStart, h->dwStartOffset,
                                            h->dwEndOffset)) {
        shm::report_damage(h, what);
        return -1;
    }
    const uint32_t frame = frame_need(dwSize);
    const uint32_t need = frame > UINT32_MAX - suffix ? UINT32_MAX : frame + suffix;
    const uint32_t capacity = h->dwEndOffset - h->dwStartOffset;
    if (need > capacity) {
        shm::err("query %u larger than maximum queue %u\n", need, capacity);
        ptSector->iLastError = SHM_WERR_TOO_LARGE;
        return -1;
    }
    if (claim_sector(ptSector, h) != 0) return -1;
    // Readers look for suffixes only where a writer has left them.
    if (suffix != 0 && (shm::caps_load(h) & SHM_CAP_FRAME_META) == 0) shm::caps_set(h, SHM_CAP_FRAME_META);
    shm::SectorLock lock(ptSector->iSemID, ptSector->iSectorIndex);
    if (!lock.held()) return -1;
    // Read again under the lock: a reset or another process may have
    // changed the header since.
    if (const char *what = shm::ring_damage(h, ptSector->dwSegSize, ptSector->dwDataStart)) {
        shm::report_damage(h, what);
        return -1;
    }
    const int r = reserve(ptSector, h, need, ppData);
    if (r == 0) ptSector->dwSuffixSize = suffix;
    return r;
}

}  // namespace

int SharedMem_RequestWriteBuffer(TShmSector *ptSector, void **ppData, uint32_t dwSize) {
    return request_frame(ptSector, ppData, dwSize, 0);
}

int SharedMem_RequestWriteFrame(TShmSector *ptSector, void **ppData, uint32_t dwSize, const TFrameMeta *ptMeta) {
    if (ptSector == nullptr || ptMeta == nullptr) return -1;
    ptSector->tNextMeta = *ptMeta;
    return request_frame(ptSector, ppData, dwSize, shm::suffix_need(ptSector, ptMeta));
}

int SharedMem_RequestWriteNoWrap(TShmSector *ptSector, void **ppData, uint32_t *pdwSize) {
    // Takes the sector's semaphore once (one P, one V) for the overwrite check.
    if (ptSector == nullptr || ppData == nullptr || pdwSize == nullptr) return -1;
    ptSector->iLastError = SHM_WERR_NONE;
    ptSector->iRefusedIndex = -1;
    ptSector->dwSuffixSize = 0;
    TStreamHeader *h = stream_of(ptSector);
    const char *what = h == nullptr ? "no header" : shm::ring_damage(h, ptSector->dwSegSize, ptSector->dwDataStart);
    if (what != nullptr) {
        *pdwSize = 0;
        if (h != nullptr) shm::report_damage(h, what);
        return -1;
    }
    const uint32_t left = h->dwEndOffset - shm::ring_write_offset(h);
    const uint32_t granted = *pdwSize < left ? *pdwSize : left;
    *pdwSize = granted;
    if (granted == 0 || lap_passes(ptSector, h, shm::ring_write_index(h))) return -1;
    if (claim_sector(ptSector, h) != 0) return -1;
    shm::SectorLock lock(ptSector->iSemID, ptSector->iSectorIndex);
    if (!lock.held()) return -1;
    // A reset may have moved the position meanwhile: the grant must still fit.
    what = shm::ring_damage(h, ptSector->dwSegSize, ptSector->dwDataStart);
    if (what != nullptr) {
        shm::report_damage(h, what);
        return -1;
    }
    const uint32_t write_offset = shm::ring_write_offset(h);
    if (granted > h->dwEndOffset - write_offset || lap_passes(ptSector, h, shm::ring_write_index(h))) return -1;
    int slot = -1;
    if (around_parked(ptSector, h, write_offset, granted, &slot) != write_offset)  // it never steps
        return refuse(SHM_WERR_OCCUPIED, slot, &ptSector->iLastError, &ptSector->iRefusedIndex);
    const int r =
        check_overwrite(ptSector, h, write_offset + granted, &ptSector->iLastError, &ptSector->iRefusedIndex);
    if (r == kStepped) {
        // A held frame in the way was parked; its bytes still are, and this
        // reservation does not step: refused, naming the slot to wait on.
        around_parked(ptSector, h, write_offset, granted, &slot);
        return refuse(SHM_WERR_OCCUPIED, slot, &ptSector->iLastError, &ptSector->iRefusedIndex);
    }
    if (r == 0) *ppData = ptSector->pBase + write_offset;
    return r;
}

namespace {

// How far ahead of the tick a commit wants the replaced tick may lie and still
// be taken for the same moment: a producer that laps an entry within one
// clock step pushes its tick on by 1 a lap, a few milliseconds at most.  A
// tick further ahead on the 32-bit circle is an entry written long ago (24.9
// to 49.7 days back), which the circle only shows as "later".
constexpr uint32_t kIdentityLead = 5000;

// A frame is known by its entry and its tick: readers check that their
// position still holds "their" frame, and add-on copies are matched by it.
// The clock moves in steps of several milliseconds, so a fast producer can
// put a new frame into an entry within the tick of the frame it replaces;
// a reader would then take one for the other.  So a new frame that would not
// be later than the one it replaces gets that tick + 1 (never 0, which means
// "no frame"), as long as the replaced tick is that close; a stale entry
// keeps no claim on the future and the wanted tick is stamped.
uint32_t distinct_tick(uint32_t replaced, uint32_t wanted) {
    uint32_t lead = 0;
    if (replaced == 0 || SharedMem_CompareTick(wanted, replaced, &lead) > 0 || lead > kIdentityLead) return wanted;
    const uint32_t next = replaced + 1;
    return next != 0 ? next : 1;
}

// Nor is a frame older than the frame committed before it: within one clock
// step a producer lapping the ring pushes the ticks of the entries it reuses
// on by 1, and a frame in an entry from longer ago would otherwise get the
// clock's tick, which is then earlier than its predecessor's.  Readers that
// go on from frame to frame (lossless ones) count on ticks that never go
// back in ring order: the successor a lossless reader goes on at must not be
// older than its own frame (lossless_successor, query.cpp), or it would skip
// to the latest frame past unread ones.  A producer's own tick that goes
// back is held at its predecessor's for the same reason.
uint32_t not_before(uint32_t previous, uint32_t wanted) {
    uint32_t lead = 0;
    return SharedMem_CompareTick(previous, wanted, &lead) > 0 && lead <= kIdentityLead ? previous : wanted;
}

// The first frame of the previous lap whose bytes are still intact once the
// frame at w ends at new_write; 0 when none is (or the ring was linear).  It
// is worked out before entry w is filled, so the walk passes entry w itself
// (the frame it held is being replaced) when it starts there.
int oldest_after_commit(const TStreamHeader *h, const shm::RingView &v, int w, uint32_t new_write) {
    const int b = v.boundary;
    if (v.oldest < w) return 0;
    int i = v.oldest;
    while (i <= b && (i == w || shm::entry_offset(&h->atEntry[i]) < new_write)) ++i;  // b <= 1279: checked by ring_damage
    return i > b ? 0 : i;
}

}  // namespace

int SharedMem_UpdateWrite(TShmSector *ptSector, const TWriteParam *ptParam) {
    // No semaphore: only this producer moves the positions, and a reader
    // re-checks an entry under the semaphore before it takes it.
    if (ptSector == nullptr || ptParam == nullptr) return -1;
    TStreamHeader *h = stream_of(ptSector);
    const uint8_t *data = static_cast<const uint8_t *>(ptParam->pData);
    if (h == nullptr || data < ptSector->pBase || ptParam->dwSize == 0) return -1;
    if (ptParam->dwFlags & SHM_FLAG_WRITER_WAITS) return -1;  // the library's own mark: a take would clear it
    if (const char *what = shm::ring_damage(h, ptSector->dwSegSize, ptSector->dwDataStart)) {
        shm::report_damage(h, what);
        return -1;
    }
    const uintptr_t offset = reinterpret_cast<uintptr_t>(data) - reinterpret_cast<uintptr_t>(ptSector->pBase);
    const uint32_t size = frame_need(ptParam->dwSize);
    const uint32_t start = h->dwStartOffset, end = h->dwEndOffset;
    const int w = shm::ring_write_index(h);
    // The frame must lie inside the data area: a pointer that the
    // reservation did not hand out must not become a frame of the ring.
    if (offset < start || offset > end || size > end - offset || w > h->iMaxIndex) {
        shm::err_line("update write fail, buffer or index not enough!");
        return -1;
    }
    const uint32_t frame_offset = static_cast<uint32_t>(offset);
    // The suffix the reservation kept goes after the frame's bytes, when they
    // leave room for it inside the area (a frame longer than reserved may not).
    uint32_t suffix = 0;
    if (__builtin_expect(ptSector->dwSuffixSize != 0, 0)) {
        if (ptSector->dwSuffixSize <= end - offset - size) suffix = ptSector->dwSuffixSize;
        ptSector->dwSuffixSize = 0;
    }
    const uint32_t new_write = frame_offset + size + suffix;
    TShmEntry *e = &h->atEntry[w];  // w <= iMaxIndex <= 1279: checked above

    // The positions once: this producer is their only writer.
    const shm::RingView v = shm::ring_view(h);
    uint32_t wanted = ptParam->dwTimeTick != 0 ? ptParam->dwTimeTick : SharedMem_CurrentTick();
    if (const TShmEntry *previous = shm::stream_entry(h, v.latest))
        wanted = not_before(shm::entry_tick(previous), wanted);
    const uint32_t tick = distinct_tick(shm::entry_tick(e), wanted);
    if (suffix != 0) shm::suffix_write(ptSector, ptSector->pBase + frame_offset + size, suffix, tick);
    const int oldest = oldest_after_commit(h, v, w, new_write);
    shm::ring_drop_oldest(h, oldest);
    shm::entry_publish(e, ptParam->dwFlags, frame_offset, size, tick);

    shm::RingCommit c;
    c.latest = w;
    c.boundary = oldest == 0 || w > v.boundary ? w : v.boundary;
    c.write_index = w + 1;
    c.write_offset = new_write;
    c.duration = 0;
    SharedMem_CompareTick(shm::entry_tick(&h->atEntry[oldest]), tick, &c.duration);
    shm::ring_publish(h, c);
    return 0;
}

__attribute__((cold)) int SharedMem_RewindWrite(TShmSector *ptSector) {
    // The sector's semaphore, as the reservation's rewind: the entries given
    // up are marked, and a frame a live reader holds refuses it (or, for a
    // writer that steps over, is parked).  Unread frames are given up.
    if (ptSector == nullptr || ptSector->pHeader == nullptr) return -1;
    TStreamHeader *h = stream_of(ptSector);
    ptSector->iLastError = SHM_WERR_NONE;
    shm::SectorLock lock(ptSector->iSemID, ptSector->iSectorIndex);
    if (!lock.held()) return -1;
    if (check_rewind(ptSector, h, &ptSector->iLastError, &ptSector->iRefusedIndex, false) != 0) return -1;
    shm::ring_rewind(h);
    return 0;
}

__attribute__((cold)) int SharedMem_SetWriteMode(TShmSector *ptSector, uint32_t dwMode) {
    // Process-local: no lock.
    if (ptSector == nullptr || (dwMode & ~SHM_WRITE_STEP_OVER) != 0) return -1;
    ptSector->dwWriteMode = dwMode;
    return 0;
}

void SharedMem_UnlockEntries(TStreamHeader *ptHeader, int iStart) {
    // No semaphore: only the producer sets or clears SHM_FLAG_WRITING.
    if (ptHeader == nullptr) return;
    const int b = shm::ring_boundary(ptHeader);
    for (int i = iStart; i <= b; ++i) {
        TShmEntry *e = shm::stream_entry(ptHeader, i);
        if (e == nullptr || (shm::entry_flags(e) & SHM_FLAG_WRITING) == 0) return;
        shm::entry_clear_flags(e, SHM_FLAG_WRITING);
    }
}
