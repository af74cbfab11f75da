// The stream beside the frames: the description a writer publishes, each
// frame's exact time, and the end of the stream.  The description and the
// times travel in a suffix after a frame's bytes (stream.h); the end is a
// bit of the header's capability word.  All of it is read without a lock:
// a held frame's suffix cannot change, and a frame that is not held is
// copied and kept only when its entry did not change meanwhile.
#include "stream.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "claim.h"
#include "layout.h"
#include "ring.h"

namespace {

constexpr uint32_t kMagic = 0x31584D53u;  // "SMX1"

// The fixed part, at the first byte after the frame's (4-aligned) dwSize.
struct Suffix {
    uint32_t magic;
    uint32_t tick;     // the frame's: a suffix left by another frame never matches
    uint32_t bytes;    // the whole suffix, description included
    uint32_t version;  // of the description the frame belongs to; 0 none
    uint64_t pts, duration;
};
// What follows it at a key frame: the description's width, height, rate
// and codec name (32 bytes, as TStreamInfo holds them after dwVersion), then
// its caps string with the zero byte, padded to 4.
constexpr uint32_t kInfoPart = 32;
static_assert(sizeof(Suffix) == 32 && offsetof(TStreamInfo, szCaps) - offsetof(TStreamInfo, dwWidth) == kInfoPart,
              "the suffix is an inter-process format");
constexpr uint32_t kSuffixMost = sizeof(Suffix) + kInfoPart + SHM_CAPS_SIZE;

uint32_t info_bytes(const TStreamInfo *info) {
    return static_cast<uint32_t>(kInfoPart + shm::align4(strlen(info->szCaps) + 1));
}

TStreamHeader *frame_queue(const TShmSector *s) {
    if (s == nullptr || s->pHeader == nullptr || shm::header_mode(s->pHeader) != SHM_MODE_STREAM) return nullptr;
    return static_cast<TStreamHeader *>(s->pHeader);
}

// Reads the suffix of the frame that entry e named as (tick, offset, size);
// true when one is there, whole and inside the data area.  info, when not
// null, gets the description if the suffix carries one (*has_info).
bool read_suffix(const TShmSector *s, const TStreamHeader *h, uint32_t tick, uint32_t offset, uint32_t size,
                 Suffix *out, TStreamInfo *info, bool *has_info) {
    *has_info = false;
    const uint32_t start = h->dwStartOffset, end = h->dwEndOffset;
    if ((shm::caps_load(h) & SHM_CAP_FRAME_META) == 0 || end > s->dwSegSize || offset < start || offset > end ||
        size > end - offset || end - offset - size < sizeof(Suffix))
        return false;
    const uint8_t *at = s->pBase + offset + size;
    memcpy(out, at, sizeof *out);
    if (out->magic != kMagic || out->tick != tick || out->bytes < sizeof(Suffix) || out->bytes > kSuffixMost ||
        out->bytes > end - offset - size)
        return false;
    if (info == nullptr || out->bytes < sizeof(Suffix) + kInfoPart + 4) return true;
    info->dwVersion = out->version;
    memcpy(&info->dwWidth, at + sizeof(Suffix), out->bytes - sizeof(Suffix));  // <= kInfoPart + SHM_CAPS_SIZE
    info->szCodec[SHM_CODEC_SIZE - 1] = '\0';
    info->szCaps[out->bytes - sizeof(Suffix) - kInfoPart - 1] = '\0';
    *has_info = true;
    return true;
}

}  // namespace

namespace shm {

uint32_t suffix_need(const TShmSector *s, const TFrameMeta *meta) {
    const bool key = (meta->dwFlags & SHM_FLAG_PFRAME) == 0;
    return sizeof(Suffix) + (key && s->pStreamInfo != nullptr ? info_bytes(s->pStreamInfo) : 0);
}

void suffix_write(const TShmSector *s, uint8_t *at, uint32_t bytes, uint32_t tick) {
    const TStreamInfo *info = s->pStreamInfo;
    Suffix x = {kMagic, tick, bytes, info != nullptr ? info->dwVersion : 0, s->tNextMeta.qwPts,
                s->tNextMeta.qwDuration};
    memcpy(at, &x, sizeof x);
    if (bytes <= sizeof x || info == nullptr) return;
    // The caps string's zero byte and padding come from the handle's copy,
    // which is zero after it (SharedMem_SetStreamInfo).
    memcpy(at + sizeof x, &info->dwWidth, bytes - sizeof x);
}

}  // namespace shm

int SharedMem_SetStreamInfo(TShmSector *ptSector, TStreamInfo *ptInfo) {
    // Process-local: no lock.
    if (frame_queue(ptSector) == nullptr) return -1;
    if (ptInfo == nullptr) {
        free(ptSector->pStreamInfo);
        ptSector->pStreamInfo = nullptr;
        return 0;
    }
    if (memchr(ptInfo->szCaps, 0, SHM_CAPS_SIZE) == nullptr || memchr(ptInfo->szCodec, 0, SHM_CODEC_SIZE) == nullptr)
        return -1;
    TStreamInfo *mine = ptSector->pStreamInfo;
    if (mine == nullptr && (mine = static_cast<TStreamInfo *>(malloc(sizeof *mine))) == nullptr) return -1;
    // A version no earlier description of this queue is likely to have had:
    // the clock's tick, moved on when that is the version it replaces.
    const uint32_t before = ptSector->pStreamInfo != nullptr ? ptSector->pStreamInfo->dwVersion : 0;
    uint32_t version = SharedMem_CurrentTick();
    if (version == before || version == 0) version = before + 1 != 0 ? before + 1 : 1;
    *mine = *ptInfo;
    const size_t caps = strlen(mine->szCaps);
    memset(mine->szCaps + caps, 0, SHM_CAPS_SIZE - caps);
    mine->dwVersion = ptInfo->dwVersion = version;
    ptSector->pStreamInfo = mine;
    return 0;
}

int SharedMem_EndStream(TShmSector *ptSector) {
    // The claim's semop; no sector semaphore.
    TStreamHeader *h = frame_queue(ptSector);
    if (h == nullptr || SharedMem_ClaimWriter(ptSector) != 0) return -1;
    shm::caps_set(h, SHM_CAP_ENDED);
    return SharedMem_WakeReaders(ptSector);
}

int SharedMem_GetFrameMeta(TShmSector *ptSector, const TBufClient *ptClient, TFrameMeta *ptMeta,
                           TStreamInfo *ptInfo) {
    // No lock: the client's hold keeps the frame and its suffix.
    const TStreamHeader *h = frame_queue(ptSector);
    if (h == nullptr || ptClient == nullptr || ptMeta == nullptr || ptClient->pSector != ptSector ||
        !ptClient->bHolding || ptClient->iHoldKind != SHM_HOLD_RING)
        return -1;
    const TShmEntry *e = shm::stream_entry(const_cast<TStreamHeader *>(h), ptClient->iIndex);
    if (e == nullptr) return -1;
    ptMeta->qwPts = ptMeta->qwDuration = SHM_TIME_NONE;
    ptMeta->dwFlags = shm::entry_flags(e);
    ptMeta->dwInfoVersion = 0;
    Suffix x;
    bool has_info = false;
    if (!read_suffix(ptSector, h, ptClient->dwTimeTick, shm::entry_offset(e), shm::entry_size(e), &x, ptInfo,
                     &has_info))
        return 0;
    ptMeta->qwPts = x.pts;
    ptMeta->qwDuration = x.duration;
    ptMeta->dwInfoVersion = x.version;
    return SHM_META_TIME | (has_info ? SHM_META_INFO : 0);
}

int SharedMem_GetStreamInfo(TShmSector *ptSector, TStreamInfo *ptInfo) {
    // No lock and no hold: each key frame's copy is kept only when its entry
    // still names the same frame, unmarked, after the copy (the writer marks
    // an entry before it writes over its bytes).
    TStreamHeader *h = frame_queue(ptSector);
    if (h == nullptr || ptInfo == nullptr) return -1;
    if ((shm::caps_load(h) & SHM_CAP_FRAME_META) == 0) return 0;
    const shm::RingView v = shm::ring_view(h);
    if (shm::ring_empty(v)) return 0;
    int i = v.latest;
    for (int seen = 0; seen <= shm::kStreamMaxIndex && shm::ring_live(v, i); ++seen) {
        const TShmEntry *e = shm::stream_entry(h, i);
        const uint32_t flags = shm::entry_flags_acquire(e), tick = shm::entry_tick_acquire(e);
        if ((flags & (SHM_FLAG_WRITING | SHM_FLAG_PFRAME)) == 0 && tick != 0) {
            Suffix x;
            bool has_info = false;
            const bool found =
                read_suffix(ptSector, h, tick, shm::entry_offset(e), shm::entry_size(e), &x, ptInfo, &has_info);
            __atomic_thread_fence(__ATOMIC_ACQUIRE);
            if (shm::entry_flags(e) == flags && shm::entry_tick(e) == tick && found) {
                if (has_info) return 1;
                if (x.version == 0) return 0;  // the writer publishes no description
            }
        }
        if (i == v.oldest) break;
        i = i > 0 ? i - 1 : v.boundary;
    }
    return 0;
}

int SharedMem_StreamEnded(TShmSector *ptSector, const TBufClient *ptClient) {
    // No sector semaphore; a semctl at most every 100 ms, and when the writer
    // seems gone.
    TStreamHeader *h = frame_queue(ptSector);
    if (h == nullptr || (ptClient != nullptr && ptClient->pSector != ptSector)) return -1;
    const shm::RingView v = shm::ring_view(h);
    if (ptClient != nullptr && !shm::ring_empty(v)) {
        const TShmEntry *latest = shm::stream_entry(h, v.latest);
        if (latest == nullptr) return -1;
        if (ptClient->iLastIndex != v.latest || ptClient->dwLastTick != shm::entry_tick(latest)) return SHM_END_NONE;
    }
    const uint32_t caps = shm::caps_load(h);
    if (caps & SHM_CAP_ENDED) return SHM_END_MARKED;
    // A claiming writer's bit outlives it only when it died: a writer that
    // lets its claim go clears the bit first.
    // The reader's view of the claim, asked at most every 100 ms, says "held"
    // without a system call; "gone" is asked afresh, as a new writer may have
    // claimed the queue since, and a set that cannot be asked (removed with
    // its block) tells nothing.
    if ((caps & SHM_CAP_MARKS_FIRST) != 0 && !shm::lock_free_reads(ptSector) && shm::claim_holder(ptSector) == 0)
        return SHM_END_WRITER_GONE;
    return SHM_END_NONE;
}
