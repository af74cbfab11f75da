// Capture of standard output and standard error around a call (fflush,
// dup2 to a temp file), and of the syslog lines the library would send.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace shmtest {

// printf into a std::string, for expected output lines with numbers and %p.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

class OutputCapture {
public:
    OutputCapture();
    ~OutputCapture();
    OutputCapture(const OutputCapture &) = delete;
    OutputCapture &operator=(const OutputCapture &) = delete;
    // Ends the capture (once) and returns what was written.
    std::string out();
    std::string err();

private:
    void finish();
    int saved_out_ = -1, saved_err_ = -1;
    int file_out_ = -1, file_err_ = -1;
    bool done_ = false;
    std::string out_, err_;
};

// While alive, every syslog line of the library is recorded here instead.
class SyslogCapture {
public:
    SyslogCapture();
    ~SyslogCapture();
    const std::vector<std::pair<int, std::string>> &lines() const;
    // The texts sent at one priority, in order.
    std::vector<std::string> at(int priority) const;
};

// Sets gShm_DebugLevel for a scope and restores it afterwards.
class DebugLevel {
public:
    explicit DebugLevel(int level);
    ~DebugLevel();

private:
    int saved_;
};

// Sets (or, with null, unsets) an environment variable such as SHM_DEBUG for
// a scope and restores its earlier state afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string name_, saved_;
    bool had_ = false;
};

}  // namespace shmtest
