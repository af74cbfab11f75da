// The take step of the frame query, exposed so that tests can run it on a
// chosen entry with the tick that the choice saw.
#pragma once

#include <cstdint>

#include "shmem.h"

namespace shm {

struct TakenFrame {
    uint32_t offset;  // data offset and size as they were under the lock
    uint32_t size;
};

// Takes the reader's hold on frame x, under the frame queue's semaphore,
// when the entry still holds the frame whose tick the choice saw.  0, or -1
// with iResult SHM_QRES_UNAVAILABLE and nothing held.
int take_frame(TShmSector *s, TBufClient *c, TQueryParam *q, int x, uint32_t seen_tick, TakenFrame *out);

}  // namespace shm
