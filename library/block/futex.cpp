// Futex system calls (see futex.h).  No lock.
#include "futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace shm {

Sleep futex_sleep(const uint32_t *word, uint32_t expected, uint32_t timeout_ms) {
    if (timeout_ms == 0) return Sleep::kTimedOut;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(timeout_ms / 1000u);
    ts.tv_nsec = static_cast<long>(timeout_ms % 1000u) * 1000000L;
    // The timeout of FUTEX_WAIT is relative and measured on CLOCK_MONOTONIC.
    const long r = syscall(SYS_futex, word, FUTEX_WAIT, expected, &ts, nullptr, 0);
    if (r == 0) return Sleep::kWoken;
    switch (errno) {
        case EAGAIN: return Sleep::kChanged;
        case ETIMEDOUT: return Sleep::kTimedOut;
        case EINTR: return Sleep::kWoken;
        default: return Sleep::kFailed;
    }
}

void futex_wake_all(const uint32_t *word) { syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

}  // namespace shm
