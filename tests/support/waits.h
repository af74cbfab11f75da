// Looks for the waits' marks from outside: a reader asleep in a frame wait
// (the waiter bit of a frame queue's commit signal) and a producer asleep in
// the wait for a writable entry (SHM_FLAG_WRITER_WAITS), and a poll until a
// condition holds.  Pure reads of the segment with acquire ordering.
#pragma once

#include <unistd.h>

#include "shmem.h"

namespace shmtest {

// Polls cond every millisecond until it holds; false when it still does not
// after about limit_ms.  A bound for a test that went wrong, not a timing.
template <typename Cond>
bool Eventually(Cond cond, int limit_ms = 10000) {
    for (int i = 0; i < limit_ms; ++i) {
        if (cond()) return true;
        usleep(1000);
    }
    return cond();
}

inline bool ReaderSleeps(const TStreamHeader *h) {
    return (__atomic_load_n(&h->abyReserved[0], __ATOMIC_ACQUIRE) & 1) != 0;
}

inline bool WriterSleeps(const TShmEntry *e) {
    return (__atomic_load_n(&e->dwFlags, __ATOMIC_ACQUIRE) & SHM_FLAG_WRITER_WAITS) != 0;
}

}  // namespace shmtest
