/*
 * example_util.h - small helpers the example programs share and that have
 * nothing to do with the library: strict number parsing for options and the
 * line for a bad one, a millisecond clock, sleeping, the stop signals, and
 * the test whether a block still exists.
 */
#ifndef SHMEM_EXAMPLE_UTIL_H
#define SHMEM_EXAMPLE_UTIL_H

#include <signal.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Whole decimal number, or hexadecimal with 0x, within [min, max];
 * nothing else in the text.  0, or -1 when the text is not such a number. */
int util_parse_u64(const char *text, uint64_t min, uint64_t max, uint64_t *value);
/* A block key: decimal or 0x hexadecimal, 1..0x7FFFFFFF. */
int util_parse_key(const char *text, int *key);
/* Decimal number with an optional fraction ("25", "29.97"), > 0 and <= max. */
int util_parse_positive(const char *text, double max, double *value);

/* Milliseconds of the monotonic clock. */
uint64_t util_now_ms(void);
/* Sleeps; returns early when a signal arrives. */
void util_sleep_ms(unsigned ms);

/* The number of the SIGINT or SIGTERM that asked the program to stop; 0
 * until then.  util_catch_stop_signals sets the handlers, without
 * SA_RESTART, so that the signal also cuts a sleep or a wait short. */
extern volatile sig_atomic_t util_stop;
void util_catch_stop_signals(void);

/* "PROG: bad value for OPTION: 'VALUE' (see --help)" on standard error;
 * returns 1, the examples' exit status for a bad command line. */
int util_bad_value(const char *prog, const char *option, const char *value);

/* 1 while the segment attached as shm_id is still the one under key;
 * 0 once the block has been deleted (or replaced by a new one). */
int util_block_exists(int key, int shm_id);

#ifdef __cplusplus
}
#endif

#endif
