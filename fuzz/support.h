// What every fuzz target shares: a quiet library (standard output to
// /dev/null, syslog and the kernel limit file replaced), a reader of the
// fuzzer's bytes, a block mapped between guard regions so that any access
// past the segment faults, and the explicit range check of handed-out data.
// Single-threaded, like every library user; no lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "shmem.h"

namespace fuzz {

// Reports a fault of the library that no sanitizer sees and aborts, which
// libFuzzer takes as a crash.  The text reaches the fuzzer's log also when
// the target's standard error is closed (-close_fd_mask=2).
[[noreturn]] void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// True when SHMEM_FUZZ_TRACE is set: the targets then name each step and
// the bytes it read (through trace()), to turn an input into a test.
bool tracing();
void trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Standard output goes to /dev/null (the library's lines are many and only
// cost time), syslog lines go nowhere, and the kernel's segment size limit
// is read from a private file that creation never needs to raise.
void quiet_library();

// An IPC key of this process: the prefix byte and the pid, so that parallel
// runs never share a block and scripts/fuzz can remove what a crashed run
// left behind (the pid is dead then).
int process_key(uint8_t prefix);
// Removes segment and semaphore set of a key, silently.
void remove_ipc(int key);

// Consumes the fuzzer's bytes from the front; 0 once they are used up.
class Bytes {
public:
    Bytes(const uint8_t *data, size_t size) : p_(data), left_(size) {}
    bool empty() const { return left_ == 0; }
    size_t left() const { return left_; }
    const uint8_t *at() const { return p_; }
    uint8_t u8() {
        if (left_ == 0) return 0;
        --left_;
        return *p_++;
    }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) | (static_cast<uint32_t>(u16()) << 16); }
    // Up to max bytes into dst; returns how many were copied.
    size_t take(void *dst, size_t max) {
        size_t n = max < left_ ? max : left_;
        memcpy(dst, p_, n);
        p_ += n;
        left_ -= n;
        return n;
    }
    // A zero-terminated text of at most cap - 1 bytes (length byte first).
    void text(char *dst, size_t cap) {
        size_t n = take(dst, u8() % cap);
        dst[n] = '\0';
    }

private:
    const uint8_t *p_;
    size_t left_;
};

// A block attached by the library and then mapped again, at the same
// offsets, between two PROT_NONE regions of 64 GiB each: every pBase plus
// a 32-bit offset, and every entry index up to 2^31 scaled by 32 bytes,
// lands in the segment or in a guard, so that a stray access faults instead
// of reaching other memory of the process.  The segment itself is outside
// AddressSanitizer's knowledge; the guards are what catch it there.
struct GuardedBlock {
    TShmBlock *block = nullptr;  // pBase/pHeader point into the guarded mapping
    uint8_t *base = nullptr;
    uint32_t size = 0;
};
// Attaches key with SharedMem_Attach and moves the mapping; false when the
// library refuses the attach.
bool attach_guarded(int key, GuardedBlock *out);
// Unmaps segment and guards and frees the block handle.
void detach_guarded(GuardedBlock *g);

// Aborts with a message when [p, p + size) is not inside the segment.  Used
// on every address and size the library hands out, before they are used.
void check_in_segment(const GuardedBlock &g, const void *p, uint64_t size, const char *what);

// Reads the range the library handed out (volatile, so the reads stay),
// densely enough that a range reaching into a guard faults.
uint32_t touch(const void *p, size_t size);

}  // namespace fuzz
