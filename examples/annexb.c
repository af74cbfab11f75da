/*
 * annexb.c - the access-unit splitter of annexb.h.  It keeps the input
 * from the start of the open access unit on, finds NAL units by their
 * start codes, and decides at the end of every NAL unit whether it opened
 * a new access unit.  No allocation but the one growing input buffer.
 */
#include "annexb.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define DEFAULT_MAX_UNIT ((size_t)64 << 20)

enum {
    NAL_SLICE = 1,
    NAL_IDR = 5,
    NAL_SEI = 6,
    NAL_SPS = 7,
    NAL_PPS = 8,
    NAL_AUD = 9,
    NAL_END_SEQ = 10,
    NAL_END_STREAM = 11,
    NAL_PREFIX = 14
};

static int fail(annexb_splitter *s, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(s->message, sizeof s->message, fmt, ap);
    va_end(ap);
    s->failed = 1;
    return ANNEXB_BAD;
}

void annexb_init(annexb_splitter *s, size_t max_unit) {
    memset(s, 0, sizeof *s);
    s->max_unit = max_unit ? max_unit : DEFAULT_MAX_UNIT;
}

void annexb_free(annexb_splitter *s) {
    free(s->buf);
    s->buf = NULL;
    s->len = s->cap = 0;
}

int annexb_feed(annexb_splitter *s, const void *data, size_t n) {
    if (s->len + n > s->cap) {
        size_t cap = s->cap ? s->cap : 65536;
        uint8_t *grown;
        while (cap < s->len + n) cap *= 2;
        grown = (uint8_t *)realloc(s->buf, cap);
        if (!grown) {
            fail(s, "out of memory for %zu bytes of input", s->len + n);
            return -1;
        }
        s->buf = grown;
        s->cap = cap;
    }
    memcpy(s->buf + s->len, data, n);
    s->len += n;
    return 0;
}

void annexb_finish(annexb_splitter *s) { s->eof = 1; }

/* Drops what lies before the open access unit; nothing handed out points
 * there any more when this runs. */
static void compact(annexb_splitter *s) {
    size_t drop = s->started ? s->au_begin : 0;
    if (drop == 0) return;
    memmove(s->buf, s->buf + drop, s->len - drop);
    s->len -= drop;
    s->base += drop;
    s->scan -= drop;
    s->nal_begin -= drop;
    s->nal_payload -= drop;
    s->pending_begin = s->pending ? s->pending_begin - drop : 0;
    s->final_end = s->final_end > drop ? s->final_end - drop : 0;
    s->au_begin = 0;
}

/* Position of the first start code 00 00 01 in buf[from, len). */
static int find_start_code(const annexb_splitter *s, size_t from, size_t *at) {
    size_t k = from;
    while (k + 2 < s->len) {
        const uint8_t *one = (const uint8_t *)memchr(s->buf + k + 2, 1, s->len - k - 2);
        size_t j;
        if (!one) return 0;
        j = (size_t)(one - s->buf);
        if (s->buf[j - 1] == 0 && s->buf[j - 2] == 0) {
            *at = j - 2;
            return 1;
        }
        k = j - 1;
    }
    return 0;
}

/* Exp-Golomb reading over the first bytes of a slice, emulation
 * prevention bytes (00 00 03) removed. */
typedef struct bits {
    uint8_t byte[16];
    size_t count, pos;
} bits;

static void bits_load(bits *b, const uint8_t *p, size_t n) {
    int zeros = 0;
    size_t k;
    b->count = b->pos = 0;
    for (k = 0; k < n && b->count < sizeof b->byte; k++) {
        if (zeros >= 2 && p[k] == 3) {
            zeros = 0;
            continue;
        }
        b->byte[b->count++] = p[k];
        zeros = p[k] == 0 ? zeros + 1 : 0;
    }
}

static int bits_ue(bits *b, uint32_t *value) {
    int zeros = 0, i;
    uint32_t v = 0;
    for (;;) {
        int bit;
        if (b->pos >= b->count * 8) return -1;
        bit = (b->byte[b->pos / 8] >> (7 - b->pos % 8)) & 1;
        b->pos++;
        if (bit) break;
        if (++zeros > 31) return -1;
    }
    for (i = 0; i < zeros; i++) {
        if (b->pos >= b->count * 8) return -1;
        v = (v << 1) | (uint32_t)((b->byte[b->pos / 8] >> (7 - b->pos % 8)) & 1);
        b->pos++;
    }
    *value = (uint32_t)((1ull << zeros) - 1 + v);
    return 0;
}

/* Ends the open access unit at split and starts the next one there.  A
 * unit with a picture is handed out; one without is left out (in the
 * middle) or means a truncated input (at the end). */
static int close_unit(annexb_splitter *s, size_t split, int at_end) {
    size_t size = split - s->au_begin;
    if (s->au_nals > 0) {
        if (s->au_vcl) {
            s->out.data = s->buf + s->au_begin;
            s->out.size = size;
            s->out.offset = s->base + s->au_begin;
            s->out.index = s->units++;
            s->out.key = s->au_key;
            s->ready = ANNEXB_UNIT;
        } else if (at_end) {
            return fail(s, "input ends inside the access unit at byte %llu (%zu bytes) before its "
                           "picture: truncated",
                        (unsigned long long)(s->base + s->au_begin), size);
        } else {
            s->out.data = s->buf + s->au_begin;
            s->out.size = size;
            s->out.offset = s->base + s->au_begin;
            s->out.key = 0;
            s->ready = ANNEXB_SKIPPED;
            snprintf(s->message, sizeof s->message,
                     "%zu bytes at byte %llu hold no picture; left out", size,
                     (unsigned long long)(s->base + s->au_begin));
        }
    }
    s->au_begin = split;
    s->au_nals = s->au_vcl = s->au_key = 0;
    s->pending = 0;
    return 0;
}

/* The open NAL unit ends at end (exclusive): check it, and decide whether
 * it opened a new access unit before it joins the current one. */
static int end_nal(annexb_splitter *s, size_t end, int at_end) {
    size_t p = s->nal_payload;
    unsigned long long at = (unsigned long long)(s->base + p);
    int type, vcl, opens = 0;
    size_t split = s->nal_begin;
    uint32_t first_mb = 1;

    if (end <= p)
        return at_end ? fail(s, "input ends right after the start code at byte %llu: truncated", at)
                      : fail(s, "empty NAL unit at byte %llu: not an H.264 stream", at);
    if (s->buf[p] & 0x80) return fail(s, "NAL unit at byte %llu has its forbidden bit set: not an H.264 stream", at);
    type = s->buf[p] & 0x1F;
    if (type == 0 || type >= 24)
        return fail(s, "NAL unit type %d at byte %llu does not exist in H.264: not an H.264 stream", type, at);
    if (end - p == 1 && type != NAL_END_SEQ && type != NAL_END_STREAM) {
        if (!at_end) return fail(s, "NAL unit at byte %llu (type %d) is empty: not an H.264 stream", at, type);
        /* Cut off at the end.  When it was a delimiter, a parameter set or
         * SEI, the picture before it is complete: hand that out first. */
        if (s->au_vcl && (type == NAL_AUD || type == NAL_SEI || type == NAL_SPS || type == NAL_PPS)) {
            if (close_unit(s, s->nal_begin, 0) < 0) return ANNEXB_BAD;
            s->fail_next = 1;
        }
        fail(s, "input ends inside the NAL unit at byte %llu (type %d): truncated", at, type);
        if (s->fail_next) s->failed = 0; /* after the unit in hand */
        return ANNEXB_BAD;
    }
    vcl = type == NAL_SLICE || type == NAL_IDR;
    if (vcl) {
        bits b;
        uint32_t slice_type = 0, pps = 0;
        bits_load(&b, s->buf + p + 1, end - p - 1);
        if (bits_ue(&b, &first_mb) || bits_ue(&b, &slice_type) || bits_ue(&b, &pps))
            return at_end ? fail(s, "input ends inside the slice at byte %llu: truncated", at)
                          : fail(s, "slice header at byte %llu cannot be read: not an H.264 stream", at);
        if (slice_type > 9 || pps > 255)
            return fail(s, "slice header at byte %llu is invalid (slice type %u, PPS %u): not an H.264 stream",
                        at, (unsigned)slice_type, (unsigned)pps);
        if (type == NAL_IDR && slice_type % 5 != 2 && slice_type % 5 != 4)
            return fail(s, "IDR slice at byte %llu is not intra coded: not an H.264 stream", at);
    }

    if (type == NAL_AUD) {
        opens = 1;
    } else if (type == NAL_SEI || type == NAL_SPS || type == NAL_PPS || (type >= 15 && type <= 18)) {
        opens = s->au_vcl;
    } else if (type == NAL_PREFIX) {
        if (s->au_vcl && !s->pending) {
            s->pending = 1;
            s->pending_begin = s->nal_begin;
        }
    } else if (vcl) {
        if (s->au_vcl && first_mb == 0)
            opens = 1;
        else
            s->pending = 0; /* the prefix went with a slice of this picture */
    }
    if (opens) {
        if (s->pending) split = s->pending_begin;
        if (close_unit(s, split, 0) < 0) return ANNEXB_BAD;
    }
    s->au_nals++;
    if (vcl) s->au_vcl = 1;
    if (type == NAL_IDR) s->au_key = 1;
    return 0;
}

static int only_zeros(const uint8_t *p, size_t n) {
    size_t k;
    for (k = 0; k < n; k++)
        if (p[k] != 0) return 0;
    return 1;
}

int annexb_next(annexb_splitter *s, annexb_unit *unit) {
    if (s->failed) return ANNEXB_BAD;
    compact(s);
    for (;;) {
        size_t at;
        if (s->ready) {
            int r = s->ready;
            *unit = s->out;
            s->ready = 0;
            return r;
        }
        if (s->fail_next) {
            s->failed = 1;
            return ANNEXB_BAD;
        }
        if (s->done) return ANNEXB_MORE;
        if (!s->started) {
            /* Only zero bytes may come before the first start code. */
            if (find_start_code(s, 0, &at)) {
                if (!only_zeros(s->buf, at))
                    return fail(s, "no start code at the beginning of the input: not an H.264 Annex-B stream");
                s->started = s->in_nal = 1;
                s->au_begin = s->nal_begin = 0;
                s->nal_payload = s->scan = at + 3;
                continue;
            }
            if (!only_zeros(s->buf, s->len))
                return fail(s, "no start code at the beginning of the input: not an H.264 Annex-B stream");
            if (s->eof)
                return fail(s, s->len ? "no start code in the input: not an H.264 Annex-B stream"
                                      : "the input is empty");
            if (s->len > s->max_unit)
                return fail(s, "no start code in the first %zu bytes: not an H.264 Annex-B stream", s->len);
            return ANNEXB_MORE;
        }
        if (s->in_nal) {
            size_t from = s->scan > s->nal_payload ? s->scan : s->nal_payload;
            if (find_start_code(s, from, &at)) {
                size_t begin = at;
                while (begin > s->nal_payload && s->buf[begin - 1] == 0) begin--;
                if (end_nal(s, begin, 0) < 0) return ANNEXB_BAD;
                s->nal_begin = begin;
                s->nal_payload = s->scan = at + 3;
                continue;
            }
            if (!s->eof) {
                if (s->len - s->au_begin > s->max_unit)
                    return fail(s, "the access unit at byte %llu is larger than %zu bytes",
                                (unsigned long long)(s->base + s->au_begin), s->max_unit);
                s->scan = s->len >= 2 ? s->len - 2 : 0;
                return ANNEXB_MORE;
            }
            /* End of input: the last NAL unit ends at its last non-zero byte. */
            s->final_end = s->len;
            while (s->final_end > s->nal_payload && s->buf[s->final_end - 1] == 0) s->final_end--;
            s->in_nal = 0;
            if (end_nal(s, s->final_end, 1) < 0 && !s->fail_next) return ANNEXB_BAD;
            continue;
        }
        s->done = 1;
        if (close_unit(s, s->final_end, 1) < 0) return ANNEXB_BAD;
    }
}
