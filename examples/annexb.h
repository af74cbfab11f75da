/*
 * annexb.h - splits an H.264 Annex-B byte stream into access units (one
 * coded picture with the parameter sets and SEI in front of it), as the
 * example producer writes them into a frame queue.  Plain C99, no library.
 *
 * Use: annexb_init; then, for every chunk of input, annexb_feed and call
 * annexb_next until it answers ANNEXB_MORE; at the end of the input call
 * annexb_finish and drain annexb_next the same way; annexb_free.
 *
 * Framing rules:
 *  - A NAL unit starts after a start code 00 00 01.  A NAL unit never ends
 *    in a zero byte, so every zero byte between two NAL units (zero_byte,
 *    trailing_zero_8bits) goes with the NAL unit that follows.  An access
 *    unit is therefore one contiguous run of the input, from the zero bytes
 *    in front of its first start code to the last byte of its last NAL
 *    unit, and it never ends in a zero byte.  Put back together, the access
 *    units give the input again, less the zero bytes after the last NAL
 *    unit of the stream.
 *  - An access unit delimiter (type 9) always opens a new access unit.
 *    Without delimiters, SEI, SPS, PPS and types 15..18 that follow a
 *    picture open the next one, and so does a slice (type 1 or 5) whose
 *    first_mb_in_slice is 0; a prefix NAL unit (type 14) in front of such a
 *    slice goes with it.  Everything else stays with the current picture.
 *  - An access unit that holds an IDR slice (type 5) is a key frame.
 *
 * Bad input (ANNEXB_BAD, with a message that gives the byte position): no
 * start code at the beginning, a forbidden bit or a NAL unit type that
 * H.264 does not have (0, 24..31), an empty NAL unit, a slice header that
 * cannot be read, an access unit larger than the set limit, and at the end
 * of the input a last access unit without a picture or a last NAL unit
 * that was cut off (a truncated file).  A cut inside the coded data of the
 * last picture cannot be told from a complete picture without decoding
 * it.  An access unit without a picture in the middle of the stream is
 * not handed out as a frame: ANNEXB_SKIPPED reports its bytes.
 */
#ifndef SHMEM_EXAMPLE_ANNEXB_H
#define SHMEM_EXAMPLE_ANNEXB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ANNEXB_BAD = -1,    /* bad or truncated input; see message; final */
    ANNEXB_MORE = 0,    /* feed more input (or, after finish, the end) */
    ANNEXB_UNIT = 1,    /* an access unit is handed out */
    ANNEXB_SKIPPED = 2  /* bytes without a picture were left out; see message */
};

/* What annexb_next hands out; valid until the next annexb_feed/next. */
typedef struct annexb_unit {
    const uint8_t *data;
    size_t size;
    uint64_t offset;     /* input position of data[0] */
    unsigned long index; /* 0, 1, 2 ... for access units handed out */
    int key;             /* 1 when it holds an IDR picture */
} annexb_unit;

typedef struct annexb_splitter {
    uint8_t *buf;          /* input not yet handed out */
    size_t len, cap;
    uint64_t base;         /* input position of buf[0] */
    size_t scan;           /* first position a start code may begin at */
    int started;           /* the first start code has been seen */
    int in_nal;            /* a NAL unit is open (its end not yet seen) */
    size_t final_end;      /* end of the last NAL unit, at the end of input */
    size_t nal_begin;      /* its first zero byte in front of the start code */
    size_t nal_payload;    /* its header byte */
    size_t au_begin;       /* the open access unit */
    int au_nals, au_vcl, au_key;
    int pending;           /* a prefix NAL unit may open the next unit */
    size_t pending_begin;
    int ready;             /* ANNEXB_UNIT or ANNEXB_SKIPPED waiting */
    annexb_unit out;
    unsigned long units;
    size_t max_unit;       /* largest access unit accepted */
    int eof, done, failed, fail_next;
    char message[240];
} annexb_splitter;

/* max_unit 0 means 64 MiB. */
void annexb_init(annexb_splitter *s, size_t max_unit);
void annexb_free(annexb_splitter *s);
/* 0, or -1 when memory runs out (message set). */
int annexb_feed(annexb_splitter *s, const void *data, size_t n);
void annexb_finish(annexb_splitter *s);
/* ANNEXB_UNIT / ANNEXB_SKIPPED with *unit filled, ANNEXB_MORE, ANNEXB_BAD. */
int annexb_next(annexb_splitter *s, annexb_unit *unit);

#ifdef __cplusplus
}
#endif

#endif
