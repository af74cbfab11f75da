// All library output goes through here: grade-gated "[shmem] : " lines, their
// syslog twins (errors at LOG_ERR, the two warnings at LOG_WARNING),
// trace-bit gates and the notices without prefix.  Every line goes to the
// sink (SharedMem_SetLogSink; standard error by default, never standard
// output, which belongs to the program).  No other file prints, calls
// syslog, or reads gShm_DebugLevel by hand.  (SharedMem_DumpBlock writes
// the block's bytes to the caller's file: data, not a message.)  Every line
// is gated by the level except the monitor output of
// SharedMem_PrintStatistics (report); the syslog twins are sent whatever the
// level says.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "shmem.h"

namespace shm {

// kReport is the grade the sink sees for output that no level gates.
enum Grade { kReport = 0, kError = 3, kWarning = 4, kNotice5 = 5, kInfo = 6, kDebug = 7 };

// The seam through which every syslog line goes; tests replace it to
// capture what would be sent.  The default calls syslog(prio, "%s", text).
using SyslogSink = void (*)(int priority, const char *text);
extern SyslogSink g_syslog_sink;
void default_syslog_sink(int priority, const char *text);

inline bool grade_on(int grade) { return (gShm_DebugLevel & SHM_DEBUG_GRADE_MASK) >= grade; }
inline bool trace_on(int bit) { return (gShm_DebugLevel & bit) != 0; }

// "[shmem] : " + text + "\n" when the grade is on (a fixed line without
// arguments, written the way puts writes it).
void line(int grade, const char *text);
// "[shmem] : " + formatted text (which carries its own "\n") when on.
void msg(int grade, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Error: line / formatted message at grade 3 and, whatever the level, the
// same words without the prefix to syslog at LOG_ERR (a fixed line gets "\n").
void err_line(const char *text);
void err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Warning: grade 4 to the sink and LOG_WARNING to syslog.
void warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Trace line, "[shmem] : " prefixed, printed when the trace bit is set (the
// sink sees grade 7).
void trace(int bit, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Trace line printed as a fixed line (newline added) when the bit is set.
void trace_line(int bit, const char *text);
// Notice at grade 5 (shown at the default level 6), printed as given (no
// prefix).
void notice(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Fixed notice line at grade 5, newline added (as puts writes it).
void notice_line(const char *text);
// Notice at grade 7 (debug), printed as given: lines that only a developer
// wants, such as each semaphore's initial value or a client's address.
void debug_notice(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Ungated output that a call was made for (the monitor line), grade 0.
void report(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Error at grade 3: perror-style "<what>: <strerror(errno)>"; errno is kept.
void sys_error(const char *what);

}  // namespace shm
