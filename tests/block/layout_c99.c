/* The public header compiled as strict C99: its records must have the
 * shared layout in C too.  C99 has no static_assert: a negative array size
 * fails the build. */
#include <stddef.h>

#include "shmem.h"

#define C99_ASSERT(name, cond) typedef char name[(cond) ? 1 : -1]

C99_ASSERT(entry_size, sizeof(TShmEntry) == 32);
C99_ASSERT(stream_size, sizeof(TStreamHeader) == SHM_SECTOR_HEADER_SIZE);
C99_ASSERT(cache_size, sizeof(TCacheHeader) == SHM_CACHE_HEADER_SIZE);

/* Offsets as C sees them, compared with the table by the C++ test. */
size_t shm_c_offsets(size_t *out, size_t max) {
    const size_t v[] = {
        offsetof(TStreamHeader, dwMode), offsetof(TStreamHeader, dwMemKind),
        offsetof(TStreamHeader, dwTotalSize), offsetof(TStreamHeader, dwPhysBase),
        offsetof(TStreamHeader, dwEndOffset), offsetof(TStreamHeader, dwStartOffset),
        offsetof(TStreamHeader, dwWriteOffset), offsetof(TStreamHeader, dwDuration),
        offsetof(TStreamHeader, iOldestIndex), offsetof(TStreamHeader, iLatestIndex),
        offsetof(TStreamHeader, iWriteIndex), offsetof(TStreamHeader, iBoundaryIndex),
        offsetof(TStreamHeader, iMaxIndex), offsetof(TStreamHeader, szTag),
        offsetof(TStreamHeader, szAasPath), offsetof(TStreamHeader, byTimeshift),
        offsetof(TStreamHeader, byHasNext), offsetof(TStreamHeader, atEntry),
        offsetof(TCacheHeader, dwOverwriteFlag), offsetof(TCacheHeader, dwCacheUnit),
        offsetof(TCacheHeader, dwCacheParam), offsetof(TCacheHeader, dwLeftSize),
        offsetof(TCacheHeader, iOldestIndex), offsetof(TCacheHeader, iLatestIndex),
        offsetof(TCacheHeader, iWriteIndex), offsetof(TCacheHeader, iPrimaryLast),
        offsetof(TCacheHeader, iSecondaryFirst), offsetof(TCacheHeader, iSecondaryLast),
        offsetof(TCacheHeader, szTag), offsetof(TCacheHeader, byHasNext),
        offsetof(TCacheHeader, atEntry), sizeof(TShmEntry), sizeof(TStreamHeader),
        sizeof(TCacheHeader), sizeof(TQueryParam), sizeof(TShmMemConfig),
    };
    size_t n = sizeof v / sizeof v[0];
    size_t i;
    for (i = 0; i < n && i < max; ++i) out[i] = v[i];
    return n;
}
