// Library output: gated "[shmem] : " lines, syslog twins, traces, ungated
// notices.  Process-local; no lock (a handle is used by one thread at a time).
#include "log.h"

#include <cerrno>
#include <cstdio>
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

}  // namespace

// Passing the text as an argument keeps a percent sign in a formatted message from being read as a
// conversion.
void default_syslog_sink(int priority, const char *text) { syslog(priority, "%s", text); }

SyslogSink g_syslog_sink = default_syslog_sink;

void line(int grade, const char *text) {
    if (grade_on(grade)) printf("%s%s\n", kPrefix, text);
}

void msg(int grade, const char *fmt, ...) {
    if (!grade_on(grade)) return;
    fputs(kPrefix, stdout);
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

void err_line(const char *text) {
    line(kError, text);
    send_line(LOG_ERR, text);
}

void err(const char *fmt, ...) {
    va_list ap;
    if (grade_on(kError)) {
        fputs(kPrefix, stdout);
        va_start(ap, fmt);
        vprintf(fmt, ap);
        va_end(ap);
    }
    // vprintf may have used up the first va_list, so the arguments are started again for syslog.
    va_start(ap, fmt);
    vsend(LOG_ERR, fmt, ap);
    va_end(ap);
}

void warn(const char *fmt, ...) {
    va_list ap;
    if (grade_on(kWarning)) {
        fputs(kPrefix, stdout);
        va_start(ap, fmt);
        vprintf(fmt, ap);
        va_end(ap);
    }
    va_start(ap, fmt);
    vsend(LOG_WARNING, fmt, ap);
    va_end(ap);
}

void trace(int bit, const char *fmt, ...) {
    if (!trace_on(bit)) return;
    fputs(kPrefix, stdout);
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

void trace_line(int bit, const char *text) {
    if (trace_on(bit)) printf("%s%s\n", kPrefix, text);
}

void notice(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

void notice_line(const char *text) { puts(text); }

void notice_err(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

// perror reads errno, so call this before another call can change it.
void sys_error(const char *what) { perror(what); }

}  // namespace shm
