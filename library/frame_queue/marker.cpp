// Mapping of the adaptive marker file.  The path comes from the shared
// header, and a reader is often root, so the path is walked one component at
// a time from a directory already open (openat with O_PATH | O_NOFOLLOW, so
// that a link is looked at itself and a device is never opened): a symbolic
// link is followed by hand, and only when root or the caller owns it (so the
// system's own links, such as Debian's /var/run -> /run, keep working while
// another user's link leads nowhere); what is mapped is an existing regular
// file of exactly one word, owned by root or the caller, with no second name;
// a missing one is created only in a directory of root's or the caller's
// that nobody else may write.  Any other case is one line, and the filter
// goes on as with a marker of 0.  No lock: other programs write the word and
// any reader may clear it, without any semaphore.
#include "marker.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "layout.h"
#include "log.h"
#include "trust.h"

namespace shm {

namespace {

// As many links as the kernel itself follows in one path.
constexpr int kMaxLinks = 40;

bool owner_ok(uid_t uid) { return uid == 0 || uid == geteuid(); }

// An open descriptor that closes itself.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// The path still to walk, rewritten in place when a link is followed.
struct Walk {
    const char *marker;  // the marker path, for the lines
    char rest[PATH_MAX];
    size_t pos = 0;
    int links = 0;
};

// One line on standard error, as the system errors of the marker are.
void refuse(const Walk &w, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void refuse(const Walk &w, const char *fmt, ...) {
    char why[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(why, sizeof why, fmt, ap);
    va_end(ap);
    notice("marker %s: %s\n", w.marker, why);
}

// Puts the link's target in front of what follows the link (in place: the
// rest moves up behind the target).
bool splice(Walk *w, const char *target, size_t n) {
    const char *tail = w->rest + w->pos;
    const size_t tail_len = strlen(tail);
    if (n + 1 + tail_len + 1 > sizeof w->rest) return false;
    if (tail_len > 0) {
        memmove(w->rest + n + 1, tail, tail_len + 1);
        w->rest[n] = '/';
    } else {
        w->rest[n] = '\0';
    }
    memcpy(w->rest, target, n);
    w->pos = 0;
    return true;
}

// The directory the walk stands in: an open descriptor, or the root
// directory, which is never opened itself.  Its entries are named from it
// ("/var"), so that nothing but the kernel's own root stands behind a path
// (a process run with a prefix for absolute paths, as an emulator's sysroot
// is, would otherwise take that prefix for "/" and miss everything in it).
class Dir {
public:
    Dir() = default;
    Dir(const Dir &) = delete;
    Dir &operator=(const Dir &) = delete;
    bool at_root() const { return fd_.get() < 0; }
    void to_root() { fd_.reset(); }
    void enter(int fd) { fd_.reset(fd); }
    // Relative paths start in the working directory.
    bool start(const char *path) {
        if (path[0] == '/') {
            to_root();
            return true;
        }
        fd_.reset(openat(AT_FDCWD, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        return fd_.get() >= 0;
    }
    int open(const char *name, int flags, mode_t mode = 0) const {
        Name n(*this, name);
        return openat(n.dir, n.name, flags, mode);
    }
    int stat(struct stat *st) const { return at_root() ? ::stat("/", st) : fstat(fd_.get(), st); }
    int unlink(const char *name) const {
        Name n(*this, name);
        return unlinkat(n.dir, n.name, 0);
    }

private:
    // An entry as the *at calls take it: from the descriptor, or "/name"
    // from the root directory.
    struct Name {
        int dir;
        const char *name;
        char abs[NAME_MAX + 2];
        Name(const Dir &d, const char *entry) : dir(d.fd_.get()), name(entry) {
            if (!d.at_root()) return;
            snprintf(abs, sizeof abs, "/%s", entry);
            dir = AT_FDCWD;
            name = abs;
        }
    };
    Fd fd_;
};

// The marker itself, found as `name` in `dir`: the one file that is mapped.
// Opened for writing only after the O_PATH look showed a regular file, so a
// device or FIFO is never opened at all; the second look makes sure it is
// still the same file.
int open_file(const Walk &w, const Dir &dir, const char *name, const struct stat &seen) {
    if (!S_ISREG(seen.st_mode)) {
        refuse(w, "not a regular file");
        return -1;
    }
    if (!owner_ok(seen.st_uid)) {
        refuse(w, "owned by uid %u: not ours", static_cast<unsigned>(seen.st_uid));
        return -1;
    }
    // A second name could be anybody's way to a file of root's (a hard link
    // needs no right on the file itself where the system allows it).
    if (seen.st_nlink != 1) {
        refuse(w, "%lu names: not mapped", static_cast<unsigned long>(seen.st_nlink));
        return -1;
    }
    // Touching a mapping past the end of its file kills the reader (SIGBUS),
    // and a file of another size is no marker.
    if (seen.st_size != static_cast<off_t>(sizeof(uint32_t))) {
        refuse(w, "%lld bytes, not 4", static_cast<long long>(seen.st_size));
        return -1;
    }
    Fd fd(dir.open(name, O_RDWR | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0) {
        sys_error("open");
        return -1;
    }
    if (fstat(fd.get(), &st) != 0 || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
        refuse(w, "replaced while opened");
        return -1;
    }
    return fd.release();
}

// A missing marker: made with the zero word, in a directory that only root
// or the caller can change (in one that others may write, such as /tmp
// itself, somebody else could have chosen what the name becomes).
int create_file(const Walk &w, const Dir &dir, const char *name, bool *raced) {
    errno = ENOENT;
    sys_error("open");
    struct stat st;
    if (dir.stat(&st) != 0 || !owner_ok(st.st_uid) || (st.st_mode & kForeignWrite) != 0) {
        refuse(w, "directory owned by uid %u, mode 0%o: nothing created", static_cast<unsigned>(st.st_uid),
               static_cast<unsigned>(st.st_mode & 07777));
        return -1;
    }
    Fd fd(dir.open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        *raced = errno == EEXIST;  // another reader made it meanwhile: look again
        if (!*raced) sys_error("create");
        return -1;
    }
    const uint32_t zero = 0;
    if (write(fd.get(), &zero, sizeof zero) != static_cast<ssize_t>(sizeof zero)) {
        sys_error("write");
        dir.unlink(name);  // a file without its word would be refused for good
        return -1;
    }
    return fd.release();
}

// Walks the path and opens the marker for reading and writing; -1 after one
// line that says why not.
int open_marker(const char *path) {
    Walk w;
    w.marker = path;
    if (strlen(path) >= sizeof w.rest) return -1;
    strcpy(w.rest, path);
    Dir dir;
    if (!dir.start(path)) {
        sys_error("open");
        return -1;
    }
    bool retried = false;
    for (;;) {
        while (w.rest[w.pos] == '/') ++w.pos;
        const char *begin = w.rest + w.pos;
        const char *slash = strchr(begin, '/');
        const size_t len = slash != nullptr ? static_cast<size_t>(slash - begin) : strlen(begin);
        if (len == 0) {  // the path ends in a directory
            refuse(w, "not a regular file");
            return -1;
        }
        char name[NAME_MAX + 1];
        if (len > NAME_MAX) {
            errno = ENAMETOOLONG;
            sys_error("open");
            return -1;
        }
        memcpy(name, begin, len);
        name[len] = '\0';
        const size_t next = w.pos + len;
        const bool last = slash == nullptr;
        // "/.." is "/" itself.
        if (dir.at_root() && !last && (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)) {
            w.pos = next;
            continue;
        }

        Fd fd(dir.open(name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) {
            if (errno != ENOENT || !last) {
                sys_error("open");
                return -1;
            }
            bool raced = false;
            const int made = create_file(w, dir, name, &raced);
            if (made >= 0 || !raced || retried) return made;
            retried = true;
            continue;
        }
        struct stat st;
        if (fstat(fd.get(), &st) != 0) {
            sys_error("open");
            return -1;
        }
        if (S_ISLNK(st.st_mode)) {
            if (!owner_ok(st.st_uid)) {
                refuse(w, "link %s owned by uid %u: not followed", name, static_cast<unsigned>(st.st_uid));
                return -1;
            }
            char target[PATH_MAX];
            const ssize_t n = readlinkat(fd.get(), "", target, sizeof target);
            w.pos = next;
            if (++w.links > kMaxLinks || n <= 0 || static_cast<size_t>(n) >= sizeof target ||
                !splice(&w, target, static_cast<size_t>(n))) {
                errno = ELOOP;
                sys_error("open");
                return -1;
            }
            if (target[0] == '/') dir.to_root();
            continue;
        }
        if (last) return open_file(w, dir, name, st);
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            sys_error("open");
            return -1;
        }
        dir.enter(fd.release());
        w.pos = next;
    }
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
    void *map = mmap(nullptr, sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        sys_error("mmap");
        map = nullptr;
    }
    notice("mmap %p\n", map);
    close(fd);
    s->pAdaptive = static_cast<uint32_t *>(map);
    return s->pAdaptive;
}

}  // namespace shm
