// Linux futexes on words of the shared segment: the sleep and the wake that
// the frame queue's waits are built on, and the spin hint of the waiters.
// Shared futexes (no FUTEX_PRIVATE_FLAG), so a wake reaches waiters in
// processes that attached the segment at other addresses.  Every sleep has a
// bound.
#pragma once

#include <cstdint>

namespace shm {

enum class Sleep { kWoken, kChanged, kTimedOut, kFailed };

// Sleeps while *word still holds expected, for at most timeout_ms
// milliseconds (0 returns kTimedOut at once).  kWoken also covers a signal
// or a spurious return: callers check their condition again in every case.
Sleep futex_sleep(const uint32_t *word, uint32_t expected, uint32_t timeout_ms);

// Wakes every process sleeping on word.
void futex_wake_all(const uint32_t *word);

// The CPU's hint for a waiter that spins before it sleeps: it lets the other
// hardware thread of the core run and saves power while the waiter looks
// again and again at a word that another CPU will change.
inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
    __asm__ __volatile__("yield" ::: "memory");
#else
    __asm__ __volatile__("" ::: "memory");
#endif
}

}  // namespace shm
