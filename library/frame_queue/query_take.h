// The take step of the frame query, exposed so that tests can run it on a
// chosen entry with the tick that the choice saw, and the one seam inside an
// add-on copy.  The take holds no lock beside a claimed writer and the
// frame queue's semaphore otherwise; the seam runs while the query holds no
// semaphore at all.
#pragma once

#include <cstdint>

#include "shmem.h"

namespace shm {

// A ring frame the client holds and gives back inside the take of its next
// frame (SHM_QUERY_HAND_OVER).
struct HeldFrame {
    int index;
    uint32_t tick;
};

struct TakenFrame {
    uint32_t offset;  // data offset and size as they were under the lock
    uint32_t size;
    const HeldFrame *give_back = nullptr;  // in: given back once x is taken
};

// Takes the reader's hold on frame x (without a lock, or under the frame
// queue's semaphore: PROTOCOL: the reader) when the entry still holds the
// frame whose tick the choice saw.  0, or -1
// with iResult SHM_QRES_UNAVAILABLE and nothing held.
int take_frame(TShmSector *s, TBufClient *c, TQueryParam *q, int x, uint32_t seen_tick, TakenFrame *out);

// Called between the copy of a frame's bytes into the add-on cache and the
// record of that copy, where another process may reset or damage the cache
// sector.  Null except in tests.
using AddonCopyHook = void (*)(TShmSector *s);
extern AddonCopyHook g_addon_copy_hook;

}  // namespace shm
