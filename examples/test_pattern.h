/*
 * test_pattern.h - self-checking test frames for trying a device's frame
 * queues without video: the producer's --pattern writes them, the
 * consumer's --verify checks every frame it is handed.
 *
 * A test frame of L bytes (64 <= L), all words little-endian:
 *   0  u32 magic "SHMT" (0x544D4853)
 *   4  u32 run       producer run; a restarted producer takes a higher one
 *   8  u32 sequence  0, 1, 2 ... within a run
 *  12  u32 length    L
 *  16  u32 flags     bit 0: key frame
 *  20  ...           pseudo-random bytes
 *  L-4 u32 CRC-32 (IEEE 802.3, as zlib) of bytes 0 .. L-5
 * The frame queue hands out sizes rounded up to 4; the producer fills the
 * rounding with zero bytes, and the check requires them to be zero.
 */
#ifndef SHMEM_EXAMPLE_TEST_PATTERN_H
#define SHMEM_EXAMPLE_TEST_PATTERN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TP_MAGIC 0x544D4853u
#define TP_MIN_SIZE 64u
#define TP_FLAG_KEY 1u

typedef struct tp_info {
    uint32_t run, sequence, length, flags;
} tp_info;

uint32_t tp_crc32(const uint8_t *data, size_t n);
/* A reproducible generator: state must not be 0. */
uint64_t tp_random(uint64_t *state);
/* Writes one frame of length bytes (>= TP_MIN_SIZE) into out. */
void tp_make(uint8_t *out, uint32_t length, uint32_t run, uint32_t sequence, int key,
             uint64_t *random_state);
/* Checks size handed-out bytes; 0 with *info filled, or -1 with why. */
int tp_check(const uint8_t *data, size_t size, tp_info *info, char *why, size_t why_size);

#ifdef __cplusplus
}
#endif

#endif
