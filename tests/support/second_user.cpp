/*
 * Runs a function in a forked child that has given up root for an unprivileged user, and passes
 * its result back as the exit status. second_user_unavailable makes one such run as a trial and
 * keeps the verdict for later calls.
 */
#include "second_user.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace shmtest {

int run_as_nobody(const std::function<int()> &fn) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return kCannotSwitch;
    if (pid == 0) {
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDOUT_FILENO);
        dup2(devnull, STDERR_FILENO);
        // Groups first: once the uid is gone, nothing can be dropped any more.
        if (setgroups(0, nullptr) != 0 || setgid(kNogroup) != 0 || setuid(kNobody) != 0 || geteuid() != kNobody)
            _exit(kCannotSwitch);
        const int r = fn();
        fflush(nullptr);
        // Only the low byte gets through: 256 arrives as 0, and a result of 125 reads as
        // kCannotSwitch.
        _exit(r & 0xFF);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return kCannotSwitch;
    return WEXITSTATUS(status);
}

std::string second_user_unavailable() {
    static int state = 0;  // 0 not tried, 1 works, 2 does not
    if (geteuid() != 0) return "needs root to run code as a second user";
    if (state == 0) state = run_as_nobody([] { return 0; }) == 0 ? 1 : 2;
    return state == 1 ? "" : "this system does not let root become uid 65534";
}

}  // namespace shmtest
