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

namespace {

// The counter moves in steps of 10 ms (1000 / gShm_Clktck), so each thread
// reads it at most once a millisecond and keeps it in between: a tick is
// the counter as times() gave it within the last millisecond, at most one
// step behind a fresh reading and never going back in a thread.  The
// monotonic clock that decides is read in the vDSO, without a system call.
// Initial-exec: the library's few bytes of thread-local state come from the
// static TLS block, read without __tls_get_addr, so that libshmem.so.1 needs
// nothing of the dynamic loader but what libc does (also when a program
// dlopens it, as GStreamer its plugin: glibc keeps room for such small uses).
constexpr int64_t kRereadNs = 1000000;
__thread int64_t t_read_ns __attribute__((tls_model("initial-exec")));
__thread uint32_t t_counter __attribute__((tls_model("initial-exec")));
__thread bool t_read __attribute__((tls_model("initial-exec")));

uint32_t read_counter() {
    // Without a buffer the kernel returns the same counter but skips working
    // out the process's CPU times, most of the call's cost.
    clock_t counter = times(nullptr);
    return counter == static_cast<clock_t>(-1) ? ~static_cast<uint32_t>(errno) : static_cast<uint32_t>(counter);
}

}  // namespace

uint32_t SharedMem_CurrentTick(void) {
    const int64_t now = shm::monotonic_ns();
    if (!t_read || now - t_read_ns >= kRereadNs || now < t_read_ns) {
        t_counter = read_counter();
        t_read_ns = now;
        t_read = true;
    }
    return shm::ticks_from_counter(t_counter, gShm_Clktck);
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
