// Waiting without polling: a reader sleeps until its frame queue holds a
// frame it has not reached, a refused producer until the entry in its way is
// released or read.  Both sleep on futexes in words of the segment (see
// ring.h for the pairs that make a wake-up never lost) and take no
// semaphore.  Every sleep is bounded: a peer that never wakes anybody costs
// latency up to the caller's timeout, never a hang; a block that such a peer
// removed is noticed at the timeout, or after kRemovalCheck without one.
#include <sched.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>
#include <cstdint>

#include "futex.h"
#include "layout.h"
#include "ring.h"
#include "tick.h"

namespace {

// How long one sleep of a wait without a timeout lasts before the wait looks
// whether the block was removed by a process that did not wake it.
constexpr uint32_t kRemovalCheck = 1000;

// A reader that sleeps between frames costs the producer a wake-up per
// commit (a system call that sends an interrupt to every sleeper's CPU) and
// itself the way back from sleep: at tens of thousands of frames a second
// that made readers with a CPU of their own slower than readers sharing two.
// So a wait looks again for up to kSpinNs before it sleeps, with the pause
// hint and a yield between looks (the yield runs the producer when the two
// share a CPU).  It does so only when the handle's last wait ended within
// kSpinWhenUnderUs: a reader of a 30 fps stream sleeps at once, as before,
// and wastes no CPU on a frame that is 33 ms away.  A wait with no time to
// wait (timeout 0) only looks.
constexpr uint64_t kSpinNs = 100000;
constexpr uint32_t kSpinWhenUnderUs = 200;
constexpr int kPausesPerLook = 32;

uint64_t now_ns() { return static_cast<uint64_t>(shm::monotonic_ns()); }
uint64_t now_ms() { return now_ns() / 1000000u; }

// The block's semaphore set goes with it: once it is gone, nobody will ever
// commit into or release anything of this block.
bool block_removed(const TShmSector *s) {
    if (semctl(s->iSemID, s->iSectorIndex, GETVAL) >= 0) return false;
    return errno == EINVAL || errno == EIDRM;
}

// The time left of a wait, or 0 when it is over.  A wait with a timeout
// sleeps all of it at once (an idle reader wakes for nothing else); one
// without sleeps kRemovalCheck at a time.
struct Deadline {
    bool forever;
    uint64_t end;

    explicit Deadline(int timeout_ms)
        : forever(timeout_ms < 0), end(now_ms() + static_cast<uint64_t>(timeout_ms < 0 ? 0 : timeout_ms)) {}
    uint32_t left() const {
        if (forever) return kRemovalCheck;
        const uint64_t now = now_ms();
        if (now >= end) return 0;
        const uint64_t rest = end - now;
        return rest < UINT32_MAX ? static_cast<uint32_t>(rest) : UINT32_MAX;
    }
    bool over() const { return !forever && now_ms() >= end; }
};

// What the query compares: a frame the client has not reached is there when
// the latest index or its tick differs from the client's position, or, for a
// client without a position, when the ring holds any frame.
bool has_new_frame(const TStreamHeader *h, const TBufClient *c) {
    const shm::RingView v = shm::ring_view(h);
    if (shm::ring_empty(v)) return false;
    if (c == nullptr || c->iIndex < 0) return true;
    if (v.latest != c->iIndex) return true;
    const TShmEntry *e = shm::stream_entry(const_cast<TStreamHeader *>(h), v.latest);
    return e != nullptr && shm::entry_tick(e) != c->dwTimeTick;
}

constexpr uint32_t kSignalCount = 0xFFFEu;

TStreamHeader *stream_header(TShmSector *s) {
    if (s == nullptr || s->pHeader == nullptr) return nullptr;
    TStreamHeader *h = static_cast<TStreamHeader *>(s->pHeader);
    if (shm::ring_damage(h, s->dwSegSize, s->dwDataStart) != nullptr) return nullptr;
    return h;
}

}  // namespace

namespace {

// The frame wait itself; SharedMem_WaitFrame records how long it took.
int wait_frame(TShmSector *s, TStreamHeader *h, const TBufClient *c, int timeout_ms, uint64_t start,
               bool spin) {
    const uint32_t seen = shm::signal_load(h) & kSignalCount;
    if (spin) {
        // Pure loads of the positions and the signal: a commit shows in the
        // one, a reset or a removal in the other (the loop below tells which).
        const uint64_t end = start + kSpinNs;
        while (!has_new_frame(h, c)) {
            if ((shm::signal_load(h) & kSignalCount) != seen || now_ns() >= end) break;
            for (int i = 0; i < kPausesPerLook; ++i) shm::cpu_pause();
            sched_yield();
        }
    }
    const Deadline deadline(timeout_ms);
    for (;;) {
        // A commit brings a new frame; only a signal without one (a reset,
        // a reconfiguration, the removal) costs the look at the semaphores.
        if (has_new_frame(h, c)) return SHM_WAIT_READY;
        if (block_removed(s)) return SHM_WAIT_REMOVED;
        if ((shm::signal_load(h) & kSignalCount) != seen) return SHM_WAIT_READY;
        const uint32_t left = deadline.left();
        if (left == 0) return SHM_WAIT_TIMEOUT;
        const uint32_t word = shm::signal_announce(h);
        if ((word & kSignalCount) != seen) continue;
        if (has_new_frame(h, c)) return SHM_WAIT_READY;
        if (shm::futex_sleep(shm::signal_word(h), word, left) == shm::Sleep::kFailed) return -1;
    }
}

}  // namespace

int SharedMem_WaitFrame(TShmSector *ptSector, const TBufClient *ptClient, int iTimeoutMs) {
    // No semaphore: the signal word and the positions are read as ring.h says.
    TStreamHeader *h = stream_header(ptSector);
    if (h == nullptr || (ptClient != nullptr && ptClient->pSector != ptSector)) return -1;
    // Threads may share a handle: the record is a relaxed word, a hint.
    const uint64_t start = now_ns();
    const bool spin =
        iTimeoutMs != 0 && __atomic_load_n(&ptSector->dwLastWaitUs, __ATOMIC_RELAXED) < kSpinWhenUnderUs;
    const int r = wait_frame(ptSector, h, ptClient, iTimeoutMs, start, spin);
    const uint64_t took_us = (now_ns() - start) / 1000u;
    __atomic_store_n(&ptSector->dwLastWaitUs, took_us < UINT32_MAX ? static_cast<uint32_t>(took_us) : UINT32_MAX,
                     __ATOMIC_RELAXED);
    return r;
}

int SharedMem_WaitWritable(TShmSector *ptSector, int iTimeoutMs) {
    // No semaphore: the reference bytes and the flags are read without it,
    // and the reservation that follows checks them again under it.
    TStreamHeader *h = stream_header(ptSector);
    if (h == nullptr) return -1;
    const int error = ptSector->iLastError;
    if (error != SHM_WERR_OCCUPIED && error != SHM_WERR_UNREAD) return SHM_WAIT_READY;
    TShmEntry *e = shm::stream_entry(h, ptSector->iRefusedIndex);
    if (e == nullptr) return SHM_WAIT_READY;  // nothing recorded to wait for: try again
    auto in_the_way = [e]() { return shm::entry_held_now(e) || (shm::entry_flags(e) & SHM_FLAG_UNREAD) != 0; };
    const Deadline deadline(iTimeoutMs);
    for (;;) {
        if (!in_the_way()) return SHM_WAIT_READY;
        if (block_removed(ptSector)) return SHM_WAIT_REMOVED;
        const uint32_t left = deadline.left();
        if (left == 0) return SHM_WAIT_TIMEOUT;
        const uint32_t flags = shm::entry_announce_writer(e);
        if (!in_the_way()) return SHM_WAIT_READY;
        if (shm::futex_sleep(&e->dwFlags, flags, left) == shm::Sleep::kFailed) return -1;
    }
}

int SharedMem_WakeReaders(TShmSector *ptSector) {
    // No semaphore: the signal word changes by compare-and-swap only (ring.h).
    TStreamHeader *h = stream_header(ptSector);
    if (h == nullptr) return -1;
    shm::signal_commit(h);
    return 0;
}
