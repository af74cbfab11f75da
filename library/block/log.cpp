// Library output: gated "[shmem] : " lines, syslog twins, traces, notices,
// all formatted whole and handed to one sink (standard error unless the
// program installed its own).  Process-local; no lock (a handle is used by
// one thread at a time, and the sink is installed before the library is).
#include "log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

// Formats the library's messages and sends them to standard output, standard error or syslog.
// Graded and traced lines are printed only when gShm_DebugLevel lets them through, while the
// notices and sys_error skip that test. Errors and warnings also go through g_syslog_sink,
// whatever the level.
int32_t gShm_DebugLevel = 6;

namespace shm {

namespace {

constexpr const char kPrefix[] = "[shmem] : ";

void to_stderr(int, const char *text) { fputs(text, stderr); }

TShmLogSink g_log_sink = nullptr;

// One line, prefix and text formatted into one buffer so that the sink gets
// it whole (and standard error writes it at once); a line longer than the
// stack buffer (a cache dump) is formatted again into the heap.
void vemit(int grade, const char *prefix, const char *fmt, va_list ap) {
    char small[512];
    const size_t p = strlen(prefix);
    memcpy(small, prefix, p);
    va_list again;
    va_copy(again, ap);
    const int n = vsnprintf(small + p, sizeof small - p, fmt, ap);
    char *text = small;
    if (n > 0 && static_cast<size_t>(n) >= sizeof small - p) {
        char *big = static_cast<char *>(malloc(p + static_cast<size_t>(n) + 1));
        if (big != nullptr) {
            memcpy(big, prefix, p);
            vsnprintf(big + p, static_cast<size_t>(n) + 1, fmt, again);
            text = big;
        }
    }
    va_end(again);
    (g_log_sink != nullptr ? g_log_sink : to_stderr)(grade, text);
    if (text != small) free(text);
}

void emit(int grade, const char *prefix, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void emit(int grade, const char *prefix, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vemit(grade, prefix, fmt, ap);
    va_end(ap);
}

void vsend(int priority, const char *fmt, va_list ap) {
    // Text past 511 bytes is cut, its final newline included; the copy on standard output is not.
    char text[512];
    vsnprintf(text, sizeof text, fmt, ap);
    g_syslog_sink(priority, text);
}

void send_line(int priority, const char *text) {
    char buf[512];
    snprintf(buf, sizeof buf, "%s\n", text);
    g_syslog_sink(priority, buf);
}

// A line at grade when that grade is on, and its syslog twin always.
void vreport(int grade, int priority, const char *fmt, va_list ap) {
    va_list again;
    va_copy(again, ap);
    if (grade_on(grade)) vemit(grade, kPrefix, fmt, ap);
    vsend(priority, fmt, again);
    va_end(again);
}

// A formatted line at grade with the prefix (or without: ""), when on.
#define SHM_EMIT(on, grade, prefix)              \
    do {                                         \
        if (!(on)) return;                       \
        va_list ap;                              \
        va_start(ap, fmt);                       \
        vemit(grade, prefix, fmt, ap);           \
        va_end(ap);                              \
    } while (0)

}  // namespace

// Passing the text as an argument keeps a percent sign in a formatted message from being read as a
// conversion.
void default_syslog_sink(int priority, const char *text) { syslog(priority, "%s", text); }

SyslogSink g_syslog_sink = default_syslog_sink;

void line(int grade, const char *text) {
    if (grade_on(grade)) emit(grade, kPrefix, "%s\n", text);
}

void msg(int grade, const char *fmt, ...) { SHM_EMIT(grade_on(grade), grade, kPrefix); }

void err_line(const char *text) {
    line(kError, text);
    send_line(LOG_ERR, text);
}

void err(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vreport(kError, LOG_ERR, fmt, ap);
    va_end(ap);
}

void warn(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vreport(kWarning, LOG_WARNING, fmt, ap);
    va_end(ap);
}

void trace(int bit, const char *fmt, ...) { SHM_EMIT(trace_on(bit), kDebug, kPrefix); }

void trace_line(int bit, const char *text) {
    if (trace_on(bit)) emit(kDebug, kPrefix, "%s\n", text);
}

void notice(const char *fmt, ...) { SHM_EMIT(grade_on(kNotice5), kNotice5, ""); }

void notice_line(const char *text) {
    if (grade_on(kNotice5)) emit(kNotice5, "", "%s\n", text);
}

void debug_notice(const char *fmt, ...) { SHM_EMIT(grade_on(kDebug), kDebug, ""); }

void report(const char *fmt, ...) { SHM_EMIT(true, kReport, ""); }

void sys_error(const char *what) {
    const int saved = errno;
    if (grade_on(kError)) emit(kError, "", "%s: %s\n", what, strerror(saved));
    errno = saved;
}

}  // namespace shm

TShmLogSink SharedMem_SetLogSink(TShmLogSink pfnSink) {
    const TShmLogSink old = shm::g_log_sink;
    shm::g_log_sink = pfnSink;
    return old;
}
