// The liveness lines of "read" (see monitor.h).  A snapshot read without
// any lock: the writer may move on while it is taken, so every index is
// checked before it addresses an entry.
#include "monitor.h"

#include <cstdio>
#include <cstring>

namespace {

// The entry the writer cannot pass, or -1: the one a waiting producer
// announced itself on, else entry W when it lies in the previous lap (W <= B)
// and is held or unread.
int entry_in_the_way(const TStreamHeader *h) {
    for (int k = 0; k < SHM_STREAM_ENTRY_COUNT; ++k)
        if (h->atEntry[k].dwFlags & SHM_FLAG_WRITER_WAITS) return k;
    const int w = h->iWriteIndex, b = h->iBoundaryIndex;
    if (w < 0 || w >= SHM_STREAM_ENTRY_COUNT || w > b || h->iLatestIndex < 0) return -1;
    const TShmEntry &e = h->atEntry[w];
    const bool held = std::memcmp(e.abyRefCount, g_abyNULLArray, SHM_REF_SLOTS) != 0;
    return held || (e.dwFlags & SHM_FLAG_UNREAD) ? w : -1;
}

}  // namespace

void PrintLiveness(TShmBlock *ptBlock, TShmSector *ptSector) {
    if (ptBlock == nullptr || ptSector == nullptr) return;
    const TStreamHeader *h = static_cast<const TStreamHeader *>(ptSector->pHeader);
    if (h == nullptr || h->dwMode != SHM_MODE_STREAM) return;
    uint32_t mask = 0;
    int counts[SHM_REF_SLOTS];
    char line[256];
    int n = snprintf(line, sizeof line, "%.35s: live attach IDs", h->szTag);
    if (SharedMem_GetLiveAttachIDs(ptBlock, &mask, counts) != 0) {
        n += snprintf(line + n, sizeof line - static_cast<size_t>(n), " unknown");
    } else if (mask == 0) {
        n += snprintf(line + n, sizeof line - static_cast<size_t>(n), " none");
    } else {
        for (int id = 0; id < SHM_REF_SLOTS; ++id)
            if (mask & (1u << id)) n += snprintf(line + n, sizeof line - static_cast<size_t>(n), " %d(%d)", id, counts[id]);
    }
    printf("%s\n", line);
    const int k = entry_in_the_way(h);
    if (k < 0) return;
    const TShmEntry &e = h->atEntry[k];
    for (int id = 0; id < SHM_REF_SLOTS; ++id) {
        if (e.abyRefCount[id] != 0) {
            printf("%.35s: the writer waits on frame %d, held by attach ID %d\n", h->szTag, k, id);
            return;
        }
    }
    if (e.dwFlags & SHM_FLAG_UNREAD) printf("%.35s: the writer waits on frame %d, unread\n", h->szTag, k);
}
