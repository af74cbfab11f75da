// Mapping of the adaptive marker file.  The path comes from the shared
// header, so it is opened without following a symlink and must name a
// regular file; a file shorter than the word is extended first, because
// touching a mapping past the end of its file kills the reader (SIGBUS).
// No lock: other programs write the word and any reader may clear it,
// without any semaphore.
#include "marker.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "layout.h"
#include "log.h"

namespace shm {

namespace {

int open_marker(const char *path) {
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    sys_error("open");
    fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        sys_error("create");
        return -1;
    }
    // A file that another reader created meanwhile may hold a window's tick
    // already: only an empty one gets the zero word.  A short write is made
    // good by the extension in adaptive_marker.
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size == 0) {
        const uint32_t zero = 0;
        if (write(fd, &zero, sizeof zero) != static_cast<ssize_t>(sizeof zero)) sys_error("write");
    }
    return fd;
}

}  // namespace

uint32_t *adaptive_marker(TShmSector *s) {
    if (s->pAdaptive != nullptr) return s->pAdaptive;
    const TStreamHeader *h = static_cast<const TStreamHeader *>(s->pHeader);
    char path[SHM_TAG_SIZE];
    std::memcpy(path, h->szAasPath, SHM_TAG_SIZE);
    path[SHM_TAG_SIZE - 1] = '\0';  // the field may be damaged
    const char *name = path[0] != '\0' ? path : SHM_DEFAULT_AAS_PATH;

    int fd = open_marker(name);
    if (fd < 0) return nullptr;
    void *map = nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        sys_error("mmap");
    } else if (!S_ISREG(st.st_mode)) {
        // A FIFO, socket or device is never mapped (a device's mapping
        // could be anything); reported as the refused mapping it is.
        errno = ENODEV;
        sys_error("mmap");
    } else if (st.st_size < static_cast<off_t>(sizeof(uint32_t)) && ftruncate(fd, sizeof(uint32_t)) != 0) {
        sys_error("ftruncate");
    } else {
        map = mmap(nullptr, sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) {
            sys_error("mmap");
            map = nullptr;
        }
    }
    notice("mmap %p\n", map);
    close(fd);
    s->pAdaptive = static_cast<uint32_t *>(map);
    return s->pAdaptive;
}

}  // namespace shm
