// Millisecond ticks: the conversion from the clock-tick counter, exposed so
// that it can be checked on chosen counters and rates.  In the base layer
// because the frame queue, the cache writer and the statistics all read it.
// Beside it the monotonic clock that bounds the waits.
#pragma once

#include <cstdint>

namespace shm {

// ((hi * 1000) / rate) << 16 + (lo * 1000) / rate in 32-bit arithmetic, with
// hi/lo the halves of the counter; 0 becomes 1 (0 means "no tick").
uint32_t ticks_from_counter(uint32_t counter, uint32_t rate);

// CLOCK_MONOTONIC in nanoseconds, for the bounds of the library's waits
// (the lock wait's tries and sleep, the frame wait's spin and deadline).
int64_t monotonic_ns();

}  // namespace shm
