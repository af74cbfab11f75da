// Shared pieces of the fuzz targets (see support.h).
#include "support.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "create.h"
#include "log.h"

namespace fuzz {

namespace {

void no_syslog(int, const char *) {}

// Standard error as it was before libFuzzer closed it for the target.
int g_report_fd = STDERR_FILENO;

}  // namespace

bool tracing() {
    static const bool on = getenv("SHMEM_FUZZ_TRACE") != nullptr;
    return on;
}

void trace(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vdprintf(g_report_fd, fmt, ap);
    va_end(ap);
}

void fail(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    dprintf(g_report_fd, "shmem fuzz: ");
    vdprintf(g_report_fd, fmt, ap);
    dprintf(g_report_fd, "\n");
    va_end(ap);
    abort();
}

void quiet_library() {
    static bool done = false;
    if (done) return;
    done = true;
    // SHMEM_FUZZ_VERBOSE keeps the library's lines, for a look at one input
    // (unbuffered, so the lines before a crash are not lost).
    if (getenv("SHMEM_FUZZ_VERBOSE") != nullptr) {
        setvbuf(stdout, nullptr, _IONBF, 0);
    } else {
        fflush(stdout);
        int fd = open("/dev/null", O_WRONLY);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            close(fd);
        }
    }
    shm::g_syslog_sink = no_syslog;
    // A limit above every 32-bit size: creation reads it and writes nothing,
    // so a fuzz run never changes the machine's /proc/sys/kernel/shmmax.
    static char path[64];
    int fd = memfd_create("shmmax", 0);
    if (fd < 0 || write(fd, "4294967295\n", 11) != 11) {
        fail("limit file: %s", strerror(errno));
    }
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    shm::g_shmmax_path = path;
}

int process_key(uint8_t prefix) {
    return static_cast<int>((static_cast<uint32_t>(prefix) << 24) | (static_cast<uint32_t>(getpid()) & 0xFFFFFFu));
}

void remove_ipc(int key) {
    int shm_id = shmget(static_cast<key_t>(key), 0, 0);
    if (shm_id >= 0) shmctl(shm_id, IPC_RMID, nullptr);
    int sem_id = semget(static_cast<key_t>(key), 0, 0);
    if (sem_id >= 0) semctl(sem_id, 0, IPC_RMID);
}

bool attach_guarded(int key, GuardedBlock *out) {
    TShmBlock *b = nullptr;
    if (SharedMem_Attach(&b, 0, key, 1) != 0) return false;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t mapped = (static_cast<size_t>(b->dwSegSize) + page - 1) / page * page;
    const size_t guard = static_cast<size_t>(64) << 30;
    void *region = mmap(nullptr, guard + mapped + guard, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED) {
        fail("guard region: %s", strerror(errno));
    }
    uint8_t *at = static_cast<uint8_t *>(region) + guard;
    if (shmat(b->iShmID, at, SHM_REMAP) != at) {
        fail("shmat into the guard region: %s", strerror(errno));
    }
    shmdt(b->pHeader);
    b->pHeader = at;
    b->pBase = at;
    out->block = b;
    out->base = at;
    out->size = b->dwSegSize;
    return true;
}

void detach_guarded(GuardedBlock *g) {
    if (g->block == nullptr) return;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t mapped = (static_cast<size_t>(g->size) + page - 1) / page * page;
    const size_t guard = static_cast<size_t>(64) << 30;
    shmdt(g->base);
    munmap(g->base - guard, guard + mapped + guard);
    free(g->block);  // handles are calloc'ed records
    *g = GuardedBlock{};
}

void check_in_segment(const GuardedBlock &g, const void *p, uint64_t size, const char *what) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    const uintptr_t base = reinterpret_cast<uintptr_t>(g.base);
    if (a >= base && size <= g.size && a - base <= g.size - size) return;
    fail("%s hands out [%p, +%llu) outside the segment [%p, +%u)", what, p, static_cast<unsigned long long>(size),
         static_cast<void *>(g.base), g.size);
}

uint32_t touch(const void *p, size_t size) {
    // One byte per page and the last one: a guard is whole pages, so this
    // faults wherever reading the whole range would.
    const volatile uint8_t *b = static_cast<const volatile uint8_t *>(p);
    uint32_t sum = 0;
    for (size_t i = 0; i < size; i += 4096) sum = sum * 31u + b[i];
    if (size > 0) sum = sum * 31u + b[size - 1];
    return sum;
}

}  // namespace fuzz

// Called by libFuzzer before it closes the target's standard error.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const int fd = dup(STDERR_FILENO);
    if (fd >= 0) fuzz::g_report_fd = fd;
    return 0;
}
