/* test_pattern.c - see test_pattern.h. */
#include "test_pattern.h"

#include <stdio.h>
#include <string.h>

/* Builds and verifies test frames that carry their own proof of integrity. tp_make writes a
   five-word header, fills the body from the caller's generator state and seals it with a checksum;
   tp_check reads the header back, then tests length, checksum and padding in that order. Both go
   through put32/get32, so header and checksum bytes don't depend on the host's byte order. */
static uint32_t crc_table[256];
static int crc_ready;

uint32_t tp_crc32(const uint8_t *data, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    size_t k;
    if (!crc_ready) {
        uint32_t i;
        for (i = 0; i < 256; i++) {
            uint32_t v = i;
            int b;
            for (b = 0; b < 8; b++) v = (v & 1) ? 0xEDB88320u ^ (v >> 1) : v >> 1;
            crc_table[i] = v;
        }
        crc_ready = 1;
    }
    for (k = 0; k < n; k++) c = crc_table[(c ^ data[k]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

uint64_t tp_random(uint64_t *state) {
    /* xorshift64* */
    uint64_t x = *state;
    /* A zero state would stay zero through all three shifts, so every output would be zero. */
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    *state = x;
    return x * 0x2545F4914F6CDD1Dull;
}

static void put32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

static uint32_t get32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void tp_make(uint8_t *out, uint32_t length, uint32_t run, uint32_t sequence, int key,
             uint64_t *random_state) {
    uint32_t k;
    put32(out, TP_MAGIC);
    put32(out + 4, run);
    put32(out + 8, sequence);
    put32(out + 12, length);
    put32(out + 16, key ? TP_FLAG_KEY : 0);
    /* Stops short of the CRC word: with length 70 the limit is 66, so five blocks fill bytes 20 to
       59 and the next loop fills 60 to 65. */
    for (k = 20; k + 8 <= length - 4; k += 8) {
        uint64_t r = tp_random(random_state);
        memcpy(out + k, &r, 8);
    }
    for (; k < length - 4; k++) out[k] = (uint8_t)tp_random(random_state);
    /* Must come last, since the sum covers the header and the fill. */
    put32(out + length - 4, tp_crc32(out, length - 4));
}

int tp_check(const uint8_t *data, size_t size, tp_info *info, char *why, size_t why_size) {
    size_t k;
    if (size < TP_MIN_SIZE) {
        snprintf(why, why_size, "%zu bytes: shorter than a test frame", size);
        return -1;
    }
    if (get32(data) != TP_MAGIC) {
        snprintf(why, why_size, "no test frame magic (%08x)", (unsigned)get32(data));
        return -1;
    }
    /* Filled before the length and CRC tests, so a -1 return can leave unverified values here. */
    info->run = get32(data + 4);
    info->sequence = get32(data + 8);
    info->length = get32(data + 12);
    info->flags = get32(data + 16);
    /* Testing length > size first keeps the unsigned subtraction from wrapping; 72 bytes accept
       lengths 69 to 72. */
    if (info->length < TP_MIN_SIZE || info->length > size || size - info->length > 3) {
        snprintf(why, why_size, "run %u frame %u: length %u does not fit the %zu bytes handed out",
                 (unsigned)info->run, (unsigned)info->sequence, (unsigned)info->length, size);
        return -1;
    }
    if (tp_crc32(data, info->length - 4) != get32(data + info->length - 4)) {
        snprintf(why, why_size, "run %u frame %u (%u bytes): CRC mismatch", (unsigned)info->run,
                 (unsigned)info->sequence, (unsigned)info->length);
        return -1;
    }
    for (k = info->length; k < size; k++)
        if (data[k] != 0) {
            snprintf(why, why_size, "run %u frame %u: padding byte %zu is not zero", (unsigned)info->run,
                     (unsigned)info->sequence, k);
            return -1;
        }
    return 0;
}
