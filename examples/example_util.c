/* example_util.c - see example_util.h. */
#define _POSIX_C_SOURCE 200809L
#include "example_util.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

/* Strict option parsing, monotonic timing and stop-signal handling. The parsers return 0 or -1 and
   store a result only on success; the key parser narrows the 64-bit one. The signal handler just
   records the number, for callers to poll between waits. */
int util_parse_u64(const char *text, uint64_t min, uint64_t max, uint64_t *value) {
    char *end = NULL;
    unsigned long long v;
    /* Base 10 unless 0x follows, so "010" is ten, not octal eight. */
    int base = 10;
    /* The leading digit rules out blanks and signs; strtoull would wrap "-1" to a huge value. */
    if (!text || !isdigit((unsigned char)text[0])) return -1;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        if (!isxdigit((unsigned char)text[2])) return -1;
    }
    /* strtoull sets errno on overflow but never clears it. */
    errno = 0;
    v = strtoull(text, &end, base);
    if (errno || *end != '\0' || v < min || v > max) return -1;
    *value = v;
    return 0;
}

int util_parse_key(const char *text, int *key) {
    uint64_t v;
    if (util_parse_u64(text, 1, 0x7FFFFFFF, &v)) return -1;
    *key = (int)v;
    return 0;
}

int util_parse_positive(const char *text, double max, double *value) {
    char *end = NULL;
    double v;
    if (!text || !isdigit((unsigned char)text[0])) return -1;
    errno = 0;
    v = strtod(text, &end);
    if (errno || *end != '\0' || !(v > 0.0) || v > max) return -1;
    *value = v;
    return 0;
}

uint64_t util_now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

void util_sleep_ms(unsigned ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000u;
    /* 1500 ms becomes 1 s plus 500000000 ns; nanosleep rejects a full second here. */
    ts.tv_nsec = (long)(ms % 1000u) * 1000000L;
    nanosleep(&ts, NULL);
}

int util_block_exists(int key, int shm_id) {
    /* Without IPC_CREAT this only looks the key up; a missing one gives -1. */
    return shmget((key_t)key, 0, 0) == shm_id;
}

volatile sig_atomic_t util_stop;

static void on_stop_signal(int sig) { util_stop = sig; }

void util_catch_stop_signals(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
}

int util_bad_value(const char *prog, const char *option, const char *value) {
    /* An option given last has a NULL value, which %s cannot take. */
    fprintf(stderr, "%s: bad value for %s: '%s' (see --help)\n", prog, option, value ? value : "");
    return 1;
}
