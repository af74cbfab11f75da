/*
 * Redirects process-wide state for the life of a scope object and puts it back in the destructor.
 * Output goes through descriptors 1 and 2 into temp files, read back when the capture ends. Syslog
 * lines pass through a replaced function pointer into one list shared by all SyslogCapture
 * objects, so captures of that kind must not overlap.
 */
#include "capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "log.h"
#include "shmem.h"

namespace shmtest {

namespace {

int temp_fd() {
    char name[] = "/tmp/shmem-capture-XXXXXX";
    int fd = mkstemp(name);
    // With the name gone, the file lives only as long as its descriptors, so nothing stays in /tmp
    // even after a crash.
    unlink(name);
    return fd;
}

std::string slurp(int fd) {
    std::string text;
    // The dup2 copies share this offset, which the captured writes left at the end.
    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

std::vector<std::pair<int, std::string>> g_lines;

void record(int priority, const char *text) { g_lines.emplace_back(priority, text); }

}  // namespace

std::string format(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char buf[1024];
    // Longer results are cut to 1023 characters.
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

OutputCapture::OutputCapture() {
    // Text buffered earlier must reach the real streams, not the capture.
    fflush(stdout);
    fflush(stderr);
    file_out_ = temp_fd();
    file_err_ = temp_fd();
    saved_out_ = dup(STDOUT_FILENO);
    saved_err_ = dup(STDERR_FILENO);
    dup2(file_out_, STDOUT_FILENO);
    dup2(file_err_, STDERR_FILENO);
}

void OutputCapture::finish() {
    if (done_) return;
    done_ = true;
    // Flushed while the temp files are still in place, or buffered text would miss the capture.
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out_, STDOUT_FILENO);
    dup2(saved_err_, STDERR_FILENO);
    close(saved_out_);
    close(saved_err_);
    out_ = slurp(file_out_);
    err_ = slurp(file_err_);
}

OutputCapture::~OutputCapture() { finish(); }

std::string OutputCapture::out() {
    finish();
    return out_;
}

std::string OutputCapture::err() {
    finish();
    return err_;
}

SyslogCapture::SyslogCapture() {
    g_lines.clear();
    shm::g_syslog_sink = record;
}

SyslogCapture::~SyslogCapture() {
    // Restores the default sink, not whichever was set before.
    shm::g_syslog_sink = shm::default_syslog_sink;
    g_lines.clear();
}

const std::vector<std::pair<int, std::string>> &SyslogCapture::lines() const { return g_lines; }

std::vector<std::string> SyslogCapture::at(int priority) const {
    std::vector<std::string> v;
    for (const auto &l : g_lines)
        if (l.first == priority) v.push_back(l.second);
    return v;
}

DebugLevel::DebugLevel(int level) : saved_(gShm_DebugLevel) { gShm_DebugLevel = level; }
DebugLevel::~DebugLevel() { gShm_DebugLevel = saved_; }

ScopedEnv::ScopedEnv(const char *name, const char *value) : name_(name) {
    const char *old = getenv(name);
    had_ = old != nullptr;
    // Copied before the change below, which may invalidate the pointer from getenv.
    if (had_) saved_ = old;
    if (value != nullptr)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (had_)
        setenv(name_.c_str(), saved_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

}  // namespace shmtest
