// A second, unprivileged user for the tests of what the library trusts: code
// run in a forked child that has become uid and gid 65534 (nobody, nogroup)
// with no supplementary groups, as a local attacker or another service
// would be.  Only root can switch users; tests that need it skip otherwise
// (SKIP_WITHOUT_SECOND_USER).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>

namespace shmtest {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Why code cannot run as the second user here, or "" when it can (the
// answer of one real try, kept for the process).
std::string second_user_unavailable();

// Exit status of a child that could not become the second user.
constexpr int kCannotSwitch = 125;

// Runs fn in a forked child as kNobody, with standard output and error
// going to /dev/null; returns fn's result as the child's exit status
// (0..255), or kCannotSwitch.
int run_as_nobody(const std::function<int()> &fn);

}  // namespace shmtest

#define SKIP_WITHOUT_SECOND_USER()                                      \
    do {                                                                \
        const std::string why_ = shmtest::second_user_unavailable();    \
        if (!why_.empty()) GTEST_SKIP() << why_;                        \
    } while (0)
