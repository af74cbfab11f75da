// Millisecond ticks shared by every process of a block, and their
// wrap-aware comparison.  Pure functions; no lock.
#include "tick.h"

#include <sys/times.h>
#include <time.h>

#include <cerrno>

#include "shmem.h"

uint32_t gShm_Clktck = 0;

namespace shm {

uint32_t ticks_from_counter(uint32_t counter, uint32_t rate) {
    // Only 32-bit products: 1000 * 0xFFFF still fits.
    uint32_t tick = 0;
    if (rate != 0) {
        const uint32_t hi = counter >> 16;
        const uint32_t lo = counter & 0xFFFFu;
        tick = (((hi * 1000u) / rate) << 16) + (lo * 1000u) / rate;
    }
    return tick == 0 ? 1u : tick;
}

int64_t monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace shm

uint32_t SharedMem_CurrentTick(void) {
    // Without a buffer the kernel returns the same counter but skips working
    // out the process's CPU times, most of the call's cost.
    clock_t counter = times(nullptr);
    uint32_t value = counter == static_cast<clock_t>(-1) ? ~static_cast<uint32_t>(errno)
                                                          : static_cast<uint32_t>(counter);
    return shm::ticks_from_counter(value, gShm_Clktck);
}

int SharedMem_CompareTick(uint32_t a, uint32_t b, uint32_t *pdwDistance) {
    if (pdwDistance != nullptr) *pdwDistance = 0;
    if (a == b) return 0;
    bool later = a > b;
    uint32_t d = later ? a - b : b - a;
    if (d > ~d) {  // d >= 2^31: the shorter way is round the other side
        d = 0u - d;
        later = !later;
    }
    if (pdwDistance != nullptr) *pdwDistance = d;
    return later ? 1 : -1;
}
