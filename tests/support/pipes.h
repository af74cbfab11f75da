// Forked children that report to the test through pipes: the fork that
// keeps a child's own pipe ends only, its end (killed and reaped, or its exit
// status), a pipe that closes both ends with it, whole writes and reads of a
// report (retried over signals and short transfers), and the monotonic clock
// in seconds for a child's own stall bounds (never for an assertion on time).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <string>

namespace shmtest {

struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        if (pipe(fds) == 0) r = fds[0], w = fds[1];
    }
    ~Pipe() {
        Close(&r);
        Close(&w);
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    static void Close(int *fd) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
};

inline bool WriteAll(int fd, const void *p, size_t n) {
    const char *c = static_cast<const char *>(p);
    while (n > 0) {
        const ssize_t k = write(fd, c, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        c += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

inline bool ReadAll(int fd, void *p, size_t n) {
    char *c = static_cast<char *>(p);
    while (n > 0) {
        const ssize_t k = read(fd, c, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        c += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// fork(); the child closes every fd of `all` that is not in `keep`, so that
// an end of file reaches the other side when the last writer is gone.
inline pid_t ForkKeeping(std::initializer_list<int> all, std::initializer_list<int> keep) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    for (int fd : all) {
        bool kept = false;
        for (int k : keep) kept = kept || k == fd;
        if (!kept) close(fd);
    }
    return 0;
}

// A child still running (a test that failed half way) is killed and reaped.
inline void KillChild(pid_t *pid) {
    if (*pid > 0) {
        kill(*pid, SIGKILL);
        waitpid(*pid, nullptr, 0);
    }
    *pid = -1;
}

// Exit status of a child, -1 when it did not end by itself.
inline int WaitChild(pid_t *pid) {
    int status = 0;
    const pid_t r = waitpid(*pid, &status, 0);
    *pid = -1;
    return r > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Everything the other end writes until it closes; the descriptor is
// closed.
inline std::string ReadToEnd(int fd) {
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

inline double Now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace shmtest
