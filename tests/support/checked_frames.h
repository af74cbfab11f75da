// Frames that check themselves, for tests in which a producer laps a small
// ring at full speed while readers in other processes check every frame they
// are handed: the sequence number, the length and a checksum at both ends,
// so a frame handed out before it is complete, or covered while it is held,
// fails its check, and a stale one breaks the order of sequence numbers.
#pragma once

#include <cstdint>
#include <cstring>

namespace shmtest {
namespace checked {

constexpr uint32_t kPhase = 4096;  // frames of one size phase

// Sizes alternate by phase: a phase of small frames (4 to 256 bytes) fills the
// 1280 entries long before the data area, so the index laps; a phase of
// frames up to 4 KiB, with one in ten up to 32 KiB, laps the 216 KiB data area
// every hundred frames or so and covers several entries of the previous lap
// at once.  One frame in four is the smallest frame of all, 4 bytes.
constexpr uint32_t kTiny = 4;
constexpr uint32_t kHead = 12;  // seq, length, checksum
constexpr uint32_t kTail = 8;   // checksum, seq
constexpr uint32_t kFullMin = kHead + kTail;

inline uint32_t Mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    return x ^ (x >> 16);
}

inline uint32_t LengthOf(uint32_t seq) {
    const uint32_t r = Mix(seq);
    if (r % 4 == 0) return kTiny;
    if ((seq / kPhase) % 2 == 0) return kFullMin + (r >> 8) % (256 - kFullMin + 1);
    if ((r >> 8) % 10 == 0) return 4096 + (r >> 12) % (28 * 1024 + 1);
    return kFullMin + (r >> 8) % (4096 - kFullMin + 1);
}

inline uint32_t Align4(uint32_t n) { return (n + 3u) & ~3u; }

// A 4-byte frame: the sequence number and 8 bits of check.
inline uint32_t TinyWord(uint32_t seq) { return (seq << 8) | (Mix(seq) & 0xFFu); }

inline uint8_t BodyByte(uint32_t seq, uint32_t i) { return static_cast<uint8_t>(((seq * 0x9E3779B1u) >> 24) + i * 7u + (i >> 8)); }

// FNV-1a over the sequence number, the length and the body.
inline uint32_t Checksum(const uint8_t *p, uint32_t seq, uint32_t len) {
    uint32_t h = (2166136261u ^ seq) * 16777619u;
    h = (h ^ len) * 16777619u;
    for (uint32_t i = kHead; i < len - kTail; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

inline void Fill(uint8_t *p, uint32_t seq, uint32_t len) {
    if (len == kTiny) {
        const uint32_t w = TinyWord(seq);
        std::memcpy(p, &w, sizeof w);
        return;
    }
    for (uint32_t i = kHead; i < len - kTail; ++i) p[i] = BodyByte(seq, i);
    const uint32_t sum = Checksum(p, seq, len);
    const uint32_t head[3] = {seq, len, sum}, tail[2] = {sum, seq};
    std::memcpy(p, head, sizeof head);
    std::memcpy(p + len - kTail, tail, sizeof tail);  // unaligned when len is not a multiple of 4
}

// What the reader makes of a frame: its sequence number, or what is wrong.
struct Seen {
    int64_t seq;
    const char *fault;
};

inline Seen Inspect(const void *data, uint32_t size, const uint8_t *area_begin, const uint8_t *area_end) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    if (p < area_begin || p > area_end || size > static_cast<uint32_t>(area_end - p))
        return {-1, "the frame lies outside the data area"};
    if (size == kTiny) {
        uint32_t w;
        std::memcpy(&w, p, sizeof w);
        const uint32_t seq = w >> 8;
        if (w != TinyWord(seq)) return {-1, "a 4-byte frame fails its check"};
        if (LengthOf(seq) != kTiny) return {-1, "a 4-byte frame carries the number of a longer frame"};
        return {seq, nullptr};
    }
    if (size < kFullMin) return {-1, "no frame has this size"};
    uint32_t head[3];
    std::memcpy(head, p, sizeof head);
    const uint32_t seq = head[0], len = head[1];
    if (len < kFullMin || len > size || Align4(len) != size) return {-1, "the size does not match the frame's own length"};
    uint32_t tail[2];
    std::memcpy(tail, p + len - kTail, sizeof tail);
    if (tail[1] != seq || tail[0] != head[2]) return {-1, "head and tail disagree"};
    if (LengthOf(seq) != len) return {-1, "the length is not the one of its sequence number"};
    if (Checksum(p, seq, len) != head[2]) return {-1, "the checksum fails"};
    return {seq, nullptr};
}

}  // namespace checked
}  // namespace shmtest
