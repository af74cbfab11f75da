// The shared layout, pinned byte for byte, and the only accessors that turn
// an index or offset read from a header into an address.  Every header field
// may have been damaged by another process, so an index outside its table or
// an area outside the segment yields null / false here, never an address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "shmem.h"

// The segment is an inter-process format: a layout change must not compile.
static_assert(sizeof(TShmEntry) == SHM_ENTRY_SIZE, "entry is 32 bytes");
static_assert(offsetof(TShmEntry, dwFlags) == 0, "entry layout");
static_assert(offsetof(TShmEntry, dwTimeTick) == 4, "entry layout");
static_assert(offsetof(TShmEntry, dwOffset) == 8, "entry layout");
static_assert(offsetof(TShmEntry, dwSize) == 12, "entry layout");
static_assert(offsetof(TShmEntry, abyRefCount) == 16, "entry layout");

static_assert(offsetof(TStreamHeader, dwMode) == 0, "stream header layout");
static_assert(offsetof(TStreamHeader, dwMemKind) == 4, "stream header layout");
static_assert(offsetof(TStreamHeader, dwTotalSize) == 8, "stream header layout");
static_assert(offsetof(TStreamHeader, dwPhysBase) == 12, "stream header layout");
static_assert(offsetof(TStreamHeader, dwEndOffset) == 16, "stream header layout");
static_assert(offsetof(TStreamHeader, dwStartOffset) == 20, "stream header layout");
static_assert(offsetof(TStreamHeader, dwWriteOffset) == 24, "stream header layout");
static_assert(offsetof(TStreamHeader, dwDuration) == 28, "stream header layout");
static_assert(offsetof(TStreamHeader, iOldestIndex) == 32, "stream header layout");
static_assert(offsetof(TStreamHeader, iLatestIndex) == 36, "stream header layout");
static_assert(offsetof(TStreamHeader, iWriteIndex) == 40, "stream header layout");
static_assert(offsetof(TStreamHeader, iBoundaryIndex) == 44, "stream header layout");
static_assert(offsetof(TStreamHeader, iMaxIndex) == 48, "stream header layout");
static_assert(offsetof(TStreamHeader, szTag) == 52, "stream header layout");
static_assert(offsetof(TStreamHeader, szAasPath) == 88, "stream header layout");
static_assert(offsetof(TStreamHeader, abyReserved) == 124, "stream header layout");
static_assert(offsetof(TStreamHeader, byTimeshift) == 126, "stream header layout");
static_assert(offsetof(TStreamHeader, byHasNext) == 127, "byHasNext of mode 1 at +127");
static_assert(offsetof(TStreamHeader, atEntry) == SHM_STREAM_HEADER_SIZE, "entries after 128 bytes");
static_assert(sizeof(TStreamHeader) == SHM_SECTOR_HEADER_SIZE, "a frame-queue header fills its slot");

static_assert(offsetof(TCacheHeader, dwMode) == 0, "cache header layout");
static_assert(offsetof(TCacheHeader, dwMemKind) == 4, "cache header layout");
static_assert(offsetof(TCacheHeader, dwTotalSize) == 8, "cache header layout");
static_assert(offsetof(TCacheHeader, dwPhysBase) == 12, "cache header layout");
static_assert(offsetof(TCacheHeader, dwEndOffset) == 16, "cache header layout");
static_assert(offsetof(TCacheHeader, dwStartOffset) == 20, "cache header layout");
static_assert(offsetof(TCacheHeader, dwOverwriteFlag) == 24, "cache header layout");
static_assert(offsetof(TCacheHeader, dwCacheUnit) == 28, "cache header layout");
static_assert(offsetof(TCacheHeader, dwCacheParam) == 32, "cache header layout");
static_assert(offsetof(TCacheHeader, dwLeftSize) == 36, "cache header layout");
static_assert(offsetof(TCacheHeader, iOldestIndex) == 40, "cache header layout");
static_assert(offsetof(TCacheHeader, iLatestIndex) == 44, "cache header layout");
static_assert(offsetof(TCacheHeader, iWriteIndex) == 48, "cache header layout");
static_assert(offsetof(TCacheHeader, iPrimaryLast) == 52, "cache header layout");
static_assert(offsetof(TCacheHeader, iSecondaryFirst) == 56, "cache header layout");
static_assert(offsetof(TCacheHeader, iSecondaryLast) == 60, "cache header layout");
static_assert(offsetof(TCacheHeader, szTag) == 64, "cache tag at +64, where mode 1 keeps indices");
static_assert(offsetof(TCacheHeader, abyReserved) == 100, "cache header layout");
static_assert(offsetof(TCacheHeader, byHasNext) == 103, "byHasNext of mode 2 at +103");
static_assert(offsetof(TCacheHeader, atEntry) == SHM_CACHE_FIXED_SIZE, "entries after 104 bytes");
static_assert(sizeof(TCacheHeader) == SHM_CACHE_HEADER_SIZE, "cache header is 1256 bytes");
static_assert(sizeof(TCacheHeader) <= SHM_SECTOR_HEADER_SIZE, "cache header fits its slot");

// Process-local records whose documented sizes assume 32-bit pointers.
static_assert(sizeof(TWriteParam) == 12 + sizeof(void *) + (sizeof(void *) == 8 ? 4 : 0),
              "TWriteParam is 16 bytes on the 32-bit target");
static_assert(sizeof(TQueryParam) == 32, "TQueryParam is 8 words");
static_assert(sizeof(TShmMemConfig) == 20, "TShmMemConfig is 5 words");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(TBufClient) == 44, "TBufClient is 11 words on the 32-bit target");
static_assert(sizeof(TWriteParam) == 16, "TWriteParam is 16 bytes on the 32-bit target");
#endif

namespace shm {

constexpr int kStreamMaxIndex = SHM_STREAM_ENTRY_COUNT - 1;
constexpr int kCacheMaxIndex = SHM_CACHE_ENTRY_COUNT - 1;

inline uint32_t align4(uint32_t n) { return (n + 3u) & ~3u; }

// Entry k of a frame-queue header, or null when k lies outside 0..1279.
inline TShmEntry *stream_entry(TStreamHeader *h, int k) {
    if (h == nullptr || k < 0 || k > kStreamMaxIndex) return nullptr;
    return &h->atEntry[k];
}

// Entry k of a cache header, or null when k lies outside 0..35.
inline TShmEntry *cache_entry(TCacheHeader *h, int k) {
    if (h == nullptr || k < 0 || k > kCacheMaxIndex) return nullptr;
    return &h->atEntry[k];
}

// Header slot i of a block, or null outside 0 .. iSectorNum - 1.
inline void *sector_header(const TShmBlock *b, int i) {
    if (b == nullptr || i < 0 || i >= b->iSectorNum) return nullptr;
    return static_cast<uint8_t *>(b->pHeader) + static_cast<size_t>(i) * SHM_SECTOR_HEADER_SIZE;
}

inline uint32_t header_mode(const void *h) { return *static_cast<const uint32_t *>(h); }

// The tag field sits at +64 in a cache header and at +52 otherwise.
inline char *header_tag(void *h) {
    return header_mode(h) == SHM_MODE_CACHE ? static_cast<TCacheHeader *>(h)->szTag
                                            : static_cast<TStreamHeader *>(h)->szTag;
}

inline uint8_t header_has_next(const void *h) {
    return header_mode(h) == SHM_MODE_CACHE ? static_cast<const TCacheHeader *>(h)->byHasNext
                                            : static_cast<const TStreamHeader *>(h)->byHasNext;
}

inline bool entry_held(const TShmEntry *e) {
    return std::memcmp(e->abyRefCount, g_abyNULLArray, SHM_REF_SLOTS) != 0;
}

inline bool holds_refs(int attach_id) { return attach_id >= 0 && attach_id < SHM_REF_SLOTS; }

// True when [offset, offset + size) lies inside a segment of seg_size bytes.
inline bool range_in_segment(uint32_t seg_size, uint32_t offset, uint32_t size) {
    return offset <= seg_size && size <= seg_size - offset;
}

// What is wrong with a data area [start, end) of a block whose header slots
// end at data_start, in a segment of seg_size bytes, or null when it lies
// after the slots and inside the segment.  An area that reaches into the
// slots would have a writer's bytes overwrite the headers themselves.
inline const char *area_damage(uint32_t seg_size, uint32_t data_start, uint32_t start, uint32_t end) {
    if (start < data_start) return "data area over the header slots";
    if (start > end || end > seg_size) return "data area outside the segment";
    return nullptr;
}
inline bool area_sane(uint32_t seg_size, uint32_t data_start, uint32_t start, uint32_t end) {
    return area_damage(seg_size, data_start, start, end) == nullptr;
}

// Copies at most 35 characters and always ends the field with a zero byte.
inline void copy_tag(char *dst, const char *src) {
    size_t n = 0;
    if (src != nullptr)
        while (n < SHM_TAG_MAXLEN && src[n] != '\0') ++n;
    if (n != 0) std::memcpy(dst, src, n);  // memcpy from null is undefined even for 0 bytes
    std::memset(dst + n, 0, SHM_TAG_SIZE - n);
}

}  // namespace shm
