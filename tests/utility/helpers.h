// Helpers of the utility tests: XML configurations written the way a device
// file is, the identifiers behind a key, and a started utility that the
// test talks to while it runs (waits for a line, signals, feeds a FIFO).
#pragma once

#include <sys/types.h>

#include <cstdio>

#include <string>
#include <vector>

#include "run_utility.h"

namespace utiltest {

// "<root><shmem>" + blocks + "</shmem></root>".
std::string doc(const std::string &blocks);
// "<blockN>" + inner + "</blockN>".
std::string block(int n, const std::string &inner);
// "<name>" + value + "</name>".
std::string el(const std::string &name, const std::string &value);
// A sector slot: every non-empty value becomes its element.
std::string sector(int slot, const std::string &mode, const std::string &size, const std::string &tag = "",
                   const std::string &allow = "", const std::string &cacheunit = "",
                   const std::string &aaspath = "");
// The keys of a "sysv" block with the given extra content.
std::string sysv(int key, const std::string &total, const std::string &inner = "");

int shm_id(int key);  // -1 when there is none
int sem_id(int key);
// The line block creation prints for every semaphore it sets.
std::string sem_lines(int sem, int count);
// Standard error of a successful creation.
std::string created_line(int key, const std::string &size, int sectors);

// Key texts that name no key but that a reading modulo 2^32 turns into key
// (above 2^32, below zero): a utility that wrapped them would make or find
// the test's own block, never somebody else's.
std::string wrapped_above(int key);
std::string wrapped_below(int key);

// The utility started under a name, standard output and error on pipes.
class Started {
public:
    Started(const std::string &program, const std::vector<std::string> &args,
            const std::vector<std::string> &env);
    ~Started();
    Started(const Started &) = delete;
    Started &operator=(const Started &) = delete;
    // Reads the stream until its text so far holds `text` `count` times;
    // false when the stream ends first (or nothing arrives for a long while).
    bool wait_out(const std::string &text, int count = 1) { return wait_for(out_fd_, &out_, text, count); }
    bool wait_err(const std::string &text, int count = 1) { return wait_for(err_fd_, &err_, text, count); }
    void signal(int signo);
    // Waits for the end, reads what is left; status as run_program gives it.
    shmtest::RunResult finish();

private:
    bool wait_for(int fd, std::string *into, const std::string &text, int count);
    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    std::string out_, err_;
    bool done_ = false;
    shmtest::RunResult result_;
};

// Opens a FIFO for writing once a reader has it open (the utility reading
// its configuration); null when no reader comes for a long while, so a
// utility that never started fails the test instead of hanging it.
FILE *open_fifo_writer(const std::string &path);

// The user and group that tests run the utility as when it must not be
// root (nobody, nogroup).
constexpr int kOtherUid = 65534;
constexpr int kOtherGid = 65534;

// Runs the utility as shmtest::run_utility does, but as user uid and group
// gid without supplementary groups: the child drops root before the program
// starts.  Needs root; config_path must be readable by that user.
shmtest::RunResult run_utility_as(int uid, int gid, const std::string &role, const std::string &config_path,
                                  const std::vector<std::string> &args = {});

// Runs the utility as shmtest::run_utility does under /usr/bin/time, which
// gives the peak resident set (KiB) of a process that it forked itself: a
// child forked from the test would count the test's own pages.  -1 when
// /usr/bin/time is not there; *result gets status and output either way.
long run_utility_peak_rss(const std::string &role, const std::string &config_path,
                          const std::vector<std::string> &args, shmtest::RunResult *result);

// A temp directory with a link to the built utility under any name.
class LinkDir {
public:
    LinkDir();
    ~LinkDir();
    std::string link(const std::string &name);

private:
    std::string dir_;
    std::vector<std::string> links_;
};

}  // namespace utiltest
