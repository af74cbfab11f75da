/*
 * shmem.h - compressed video frames between processes through System V
 * shared memory.  The one public header of libshmem: the shared layout,
 * the process-local handles and every operation.  C99 and C++.
 *
 * A block is one segment (key K) plus one semaphore set (key K, one
 * semaphore per sector).  Everything in the segment is addressed by byte
 * offsets from the segment base; a process adds its handle's pBase.
 *
 * Results: 0 success, -1 failure; look-ups return a pointer or NULL;
 * searches return an index or -1.  NULL arguments are refused first.
 * Data read from the segment is treated as untrusted: an index or offset
 * outside its table or area makes the operation fail, never crash.
 *
 * Crashed readers: every semaphore operation uses SEM_UNDO, so a process
 * that dies inside a lock section does not block the sector.  A reader
 * that dies while it holds a frame leaves its reference byte set; the
 * writer then refuses that entry (iLastError SHM_WERR_OCCUPIED) until the
 * sector is reset (SharedMem_ResetSector) or a reader with the same attach
 * ID re-opens an add-on binding (attach IDs 0 and 1 clear their bytes).
 */
#ifndef SHMEM_H
#define SHMEM_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Layout constants                                                    */
/* ------------------------------------------------------------------ */

#define SHM_SECTOR_HEADER_SIZE 41088 /* one header slot (0xA080) */
#define SHM_STREAM_HEADER_SIZE 128   /* fixed part of a frame-queue header */
#define SHM_STREAM_ENTRY_COUNT 1280  /* frame entries 0..1279 */
#define SHM_CACHE_HEADER_SIZE 1256   /* whole cache header: 104 + 36 entries */
#define SHM_CACHE_FIXED_SIZE 104     /* fixed part of a cache header */
#define SHM_CACHE_ENTRY_COUNT 36     /* cache buffers 0..35 */
#define SHM_ENTRY_SIZE 32
#define SHM_REF_SLOTS 16             /* one reference byte per attach ID 0..15 */
#define SHM_TAG_SIZE 36              /* 35 characters and a zero byte */
#define SHM_TAG_MAXLEN 35

#define SHM_MODE_STREAM 1
#define SHM_MODE_CACHE 2

#define SHM_KIND_SYSV 1
#define SHM_KIND_MEMMGR 2
#define SHM_KIND_CMEM 3

#define SHM_DEFAULT_AAS_PATH "/var/run/timeshift_adaptive.active"

#define SHM_ADDON_TAG_STREAMING "streaming"
#define SHM_ADDON_TAG_RECORDER "recorder"

/* Entry flag bits (dwFlags of TShmEntry). */
#define SHM_FLAG_PFRAME 0x1u       /* non-key frame */
#define SHM_FLAG_WRITING 0x2u      /* being overwritten / written */
#define SHM_FLAG_ERROR 0x4u        /* cache: last write failed */
#define SHM_FLAG_LAYER_MASK 0x38u  /* frame: temporal layer 0..7 */
#define SHM_FLAG_LAYER_SHIFT 3
#define SHM_FLAG_UNREAD 0x1000u    /* nobody has taken it yet */
#define SHM_FLAG_WITHHELD 0x2000u  /* cache: not offered to the forward walk */
#define SHM_FLAG_WRITER_WAITS 0x8000u /* frame: the producer sleeps until it is released or taken */
#define SHM_FLAG_TYPE_MASK 0xFFFF0000u
#define SHM_FLAG_TYPE_SHIFT 16

/* Debug word gates (gShm_DebugLevel). */
#define SHM_DEBUG_GRADE_MASK 0x7
#define SHM_TRACE_REFCOUNT 0x10
#define SHM_TRACE_OVERTAKE 0x20
#define SHM_TRACE_CACHE_SEARCH 0x40
#define SHM_TRACE_CACHE_FAIL 0x80

/* Frame writer error codes (TShmSector.iLastError). */
#define SHM_WERR_NONE 0
#define SHM_WERR_OCCUPIED 2
#define SHM_WERR_UNREAD 3
#define SHM_WERR_TOO_LARGE 4

/* Hold kinds (TBufClient.iHoldKind). */
#define SHM_HOLD_RING 1
#define SHM_HOLD_CACHE 2

/* Query flags (TQueryParam.dwFlags). */
#define SHM_QUERY_RING 0x1u
#define SHM_QUERY_CACHE 0x2u
#define SHM_QUERY_KEY_START 0x8u
#define SHM_QUERY_KEY_ONLY 0x10u
#define SHM_QUERY_CALIBRATE 0x20u
#define SHM_QUERY_JUMP 0x40u
#define SHM_QUERY_FRESH 0x80u
#define SHM_QUERY_HOLD_BACK 0x100u
#define SHM_QUERY_REFERENCE 0x200u
#define SHM_QUERY_PACE 0x400u
#define SHM_QUERY_ADAPTIVE_BY_ID 0x800u
#define SHM_QUERY_ADAPTIVE_KEY_ONLY 0x1000u
#define SHM_QUERY_ADAPTIVE_PACE 0x2000u
#define SHM_QUERY_LAYER_MASK 0x1C000u
#define SHM_QUERY_LAYER_SHIFT 14
#define SHM_QUERY_NEWER_ONLY 0x20000u
#define SHM_QUERY_BYTE_BUDGET 0x40000u
#define SHM_QUERY_FROM_OLDEST 0x80000u

/* Search directions of SharedMem_SearchFrame. */
#define SHM_SEARCH_FORWARD 1
#define SHM_SEARCH_BACKWARD 2

/* Frame query result codes (TQueryParam.iResult). */
#define SHM_QRES_OK 0
#define SHM_QRES_CALIBRATED 1
#define SHM_QRES_JUMPED 2
#define SHM_QRES_CROSSOVER 3
#define SHM_QRES_UNAVAILABLE 4
#define SHM_QRES_NO_MEMORY 5
#define SHM_QRES_MISUSE 6
#define SHM_QRES_REQUESTED 7
#define SHM_QRES_LATEST 8
#define SHM_QRES_WAIT 9
#define SHM_QRES_NOT_YET 10
#define SHM_QRES_NOT_KEY 11
#define SHM_QRES_LAYER 12
#define SHM_QRES_OLDER 13

/* Answers of SharedMem_FilterFrame. */
#define SHM_FILTER_TAKE 0
#define SHM_FILTER_SKIP 1
#define SHM_FILTER_FAIL (-1)

/* Statistics array (SharedMem_GetStatistics). */
#define SHM_STAT_EMPTY 0
#define SHM_STAT_LINEAR 1
#define SHM_STAT_WRAPPED 2
#define SHM_STAT_WINDOW_MAGIC 0xABCDu
#define SHM_STAT_WINDOW_DEFAULT 30
#define SHM_STAT_ELEMENTS 8

/* Cache ranges, caching search flags, candidate tests, preferences. */
#define SHM_CACHE_PRIMARY 0
#define SHM_CACHE_SECONDARY 1
#define SHM_SEARCH_SKIP_OCCUPIED 1u
#define SHM_SEARCH_SKIP_WRITING 2u
#define SHM_SEARCH_NEWER_THAN_LATEST 4u
#define SHM_SEARCH_SPARE_UNREAD 8u
#define SHM_CANDIDATE_UNHELD 1
#define SHM_CANDIDATE_INTACT 2
#define SHM_PREFER_EARLIER 1
#define SHM_PREFER_LATER 2

/* ------------------------------------------------------------------ */
/* Shared layout.  Little-endian, 4-byte aligned words, no packing.    */
/* The byte positions are pinned by static_assert in the library.      */
/* ------------------------------------------------------------------ */

/* One frame (mode 1) or one cache buffer (mode 2), 32 bytes. */
typedef struct TShmEntry {
    uint32_t dwFlags;    /* SHM_FLAG_... */
    uint32_t dwTimeTick; /* millisecond tick; 0 = no frame */
    uint32_t dwOffset;   /* data offset from the segment base */
    uint32_t dwSize;     /* frame: payload rounded up to 4; cache: bytes written */
    uint8_t abyRefCount[SHM_REF_SLOTS]; /* holds per attach ID 0..15 */
} TShmEntry;

/* Frame-queue header (mode 1): fills its whole 41088-byte slot.
 * Positions are written by the single producer without the lock; readers
 * read them without it.  A commit writes the entry before the indices move.
 * Reference bytes and SHM_FLAG_WRITING/UNREAD change under the sector's
 * semaphore. */
typedef struct TStreamHeader {
    uint32_t dwMode;        /* 1 */
    uint32_t dwMemKind;     /* SHM_KIND_... */
    uint32_t dwTotalSize;   /* whole segment */
    uint32_t dwPhysBase;    /* kinds 2 and 3 only */
    uint32_t dwEndOffset;   /* one past the data area */
    uint32_t dwStartOffset; /* first data byte */
    uint32_t dwWriteOffset; /* where the next frame goes */
    uint32_t dwDuration;    /* ms between oldest and latest frame */
    int32_t iOldestIndex;   /* -1 when empty */
    int32_t iLatestIndex;   /* -1 when empty */
    int32_t iWriteIndex;    /* entry the next commit fills */
    int32_t iBoundaryIndex; /* last entry of the previous lap; -1 when empty */
    int32_t iMaxIndex;      /* 1279 */
    char szTag[SHM_TAG_SIZE];
    char szAasPath[SHM_TAG_SIZE]; /* empty = SHM_DEFAULT_AAS_PATH */
    uint8_t abyReserved[2];
    uint8_t byTimeshift;
    uint8_t byHasNext;      /* 1 when another header follows */
    TShmEntry atEntry[SHM_STREAM_ENTRY_COUNT];
} TStreamHeader;

/* Cache-sector header (mode 2): 1256 bytes; the rest of the slot is zero.
 * Everything here changes under the cache sector's semaphore. */
typedef struct TCacheHeader {
    uint32_t dwMode;          /* 2 */
    uint32_t dwMemKind;
    uint32_t dwTotalSize;
    uint32_t dwPhysBase;
    uint32_t dwEndOffset;
    uint32_t dwStartOffset;   /* buffer k at dwStartOffset + k * dwCacheUnit */
    uint32_t dwOverwriteFlag; /* flags of the last unread cache overwritten */
    uint32_t dwCacheUnit;     /* size of every buffer */
    uint32_t dwCacheParam;
    uint32_t dwLeftSize;      /* area not yet carved into buffers */
    int32_t iOldestIndex;
    int32_t iLatestIndex;
    int32_t iWriteIndex;
    int32_t iPrimaryLast;     /* buffers 0..iPrimaryLast exist; -1 none */
    int32_t iSecondaryFirst;  /* -1: no secondary range */
    int32_t iSecondaryLast;   /* 35 */
    char szTag[SHM_TAG_SIZE];
    uint8_t abyReserved[3];
    uint8_t byHasNext;
    TShmEntry atEntry[SHM_CACHE_ENTRY_COUNT];
} TCacheHeader;

/* Process-global 16 zero bytes: an entry is free when its reference
 * bytes equal these. */
extern const uint8_t g_abyNULLArray[SHM_REF_SLOTS];

/* ------------------------------------------------------------------ */
/* Process-local records                                               */
/* ------------------------------------------------------------------ */

/* Memory configuration passed to SharedMem_Create. */
typedef struct TShmMemConfig {
    uint32_t dwMemKind;    /* only SHM_KIND_SYSV is created */
    int32_t dwBusNum;      /* carried, not read */
    uint32_t dwReserved;   /* 7 from the utility */
    uint32_t dwCacheUnit;  /* buffer size of a cache spec that names none */
    uint32_t dwCacheParam; /* copied into every cache header */
} TShmMemConfig;

/* Block handle: made by SharedMem_Attach, freed by SharedMem_Detach. */
typedef struct TShmBlock {
    uint8_t *pBase;   /* segment address; data = pBase + offset */
    void *pHeader;    /* header of sector 0 (= segment address) */
    int iShmID;
    int iSemID;
    int iSectorNum;   /* counted by the byHasNext chain */
    uint32_t dwSegSize; /* real segment size; bounds every offset */
} TShmBlock;

/* Sector handle: made by SharedMem_InitSector, freed by DeinitSector. */
typedef struct TShmSector {
    TCacheHeader *pCacheHeader; /* bound add-on cache sector, or NULL */
    uint8_t *pBase;
    void *pHeader;              /* TStreamHeader or TCacheHeader */
    int iAttachID;              /* 0..15 hold references; others do not */
    int iSemID;
    int iSectorIndex;           /* also its semaphore number */
    int iCacheSectorIndex;      /* semaphore number of the add-on cache */
    uint32_t *pAdaptive;        /* mapped adaptive marker word, or NULL */
    uint32_t dwLastTimeTick;    /* cache writer: last clock tick used */
    int iLastError;             /* SHM_WERR_... of the last reservation */
    uint32_t dwSegSize;         /* real segment size; bounds every offset */
    int iRefusedIndex;          /* entry that refused the last reservation, or -1 */
} TShmSector;

/* Frame and cache commit record. */
typedef struct TWriteParam {
    void *pData;         /* address handed out by the reservation */
    uint32_t dwFlags;    /* stored in the entry */
    uint32_t dwSize;     /* bytes written */
    uint32_t dwTimeTick; /* 0 = stamp the current tick */
} TWriteParam;

/* A reader's place in a frame queue (or a cache sector). */
typedef struct TBufClient {
    int32_t iIndex;      /* frame at the reader's position; -1 none */
    int32_t iLastIndex;  /* last frame taken; -1 none */
    int32_t iCacheIndex; /* cache entry of the held copy; -1 none */
    int32_t bHolding;
    uint32_t dwTimeTick; /* tick of iIndex when the reader got there */
    uint32_t dwLastTick; /* tick of the last frame taken */
    TShmSector *pSector; /* owner handle */
    int32_t iHoldKind;   /* SHM_HOLD_RING or SHM_HOLD_CACHE */
    int32_t bAdaptive;
    uint32_t dwPaceAccum;
    int32_t iLayerState;
} TBufClient;

/* Per-query parameters and result. */
typedef struct TQueryParam {
    uint32_t dwFlags;          /* SHM_QUERY_... */
    uint32_t dwDelay;          /* in: wanted delay ms; out: delay handed out */
    uint32_t dwRefTimeTick;    /* 0 = now (stored back) */
    uint32_t dwAdaptiveOffset; /* adaptive window length; 0 = 10000 */
    int32_t iResult;           /* SHM_QRES_... */
    uint32_t dwInterval;       /* pacing interval; 0 = 1000 */
    uint32_t dwCacheType;      /* cache queries: type filter; 0 = any */
    uint32_t dwMaxBytes;       /* byte budget search */
} TQueryParam;

/* ------------------------------------------------------------------ */
/* Globals                                                             */
/* ------------------------------------------------------------------ */

/* Bits 0..2: grade threshold (default 6); bits 0x10..0x80: traces.
 * Set from SHM_DEBUG at every attach. */
extern int32_t gShm_DebugLevel;
/* Clock ticks per second; set by every successful attach. */
extern uint32_t gShm_Clktck;

/* ------------------------------------------------------------------ */
/* Semaphores and debug level                                          */
/* ------------------------------------------------------------------ */

/* Gets or creates the set of a key; a new set (or an unused one) gets
 * every semaphore set to 1.  Returns the set id or -1. */
int SharedMem_InitSemaphore(int iKey, int iCount);
/* Takes / gives back semaphore iSemNum (SEM_UNDO).  0 or -1. */
int SemaphoreP(int iSemID, int iSemNum);
int SemaphoreV(int iSemID, int iSemNum);
/* Applies SHM_DEBUG to gShm_DebugLevel when it is set. */
void SharedMem_UpdateDebugLevel(void);

/* ------------------------------------------------------------------ */
/* Block creation and removal                                          */
/* ------------------------------------------------------------------ */

/* Raises /proc/sys/kernel/shmmax to dwSize when it is lower.  Never
 * lowers it.  -1 when the file cannot be read. */
int SharedMem_CheckShmMax(uint32_t dwSize);
/* Creates segment and semaphore set of iKey (IPC_EXCL, mode 0600) and
 * writes every sector header from the spec strings ("4M-main",
 * "8M+live:/path", "2M~64~snap", ...).  The strings are cut at ':'.
 * ppszSpec may be NULL only for a block of one sector.  0 or -1. */
int SharedMem_Create(int iKey, const char *szTotalSize, int iSectorNum,
                     const TShmMemConfig *ptConfig, char **ppszSpec);
/* Removes segment and semaphore set of iKey.  Always 0. */
int SharedMem_Remove(int iKey);

/* ------------------------------------------------------------------ */
/* Attach, detach and sector handles                                   */
/* ------------------------------------------------------------------ */

/* *pptBlock must be NULL.  The two ignored ints are kept for callers. */
int SharedMem_Attach(TShmBlock **pptBlock, int iIgnored, int iKey, int iIgnored2);
int SharedMem_Detach(TShmBlock **pptBlock);
/* Header whose tag equals szTag (35 characters compared), or NULL. */
void *SharedMem_FindSectorByTag(void *pFirstHeader, const char *szTag,
                                int iCount, int *piIndex);
/* Frame-queue handles for attach IDs 0, 1 ("streaming") and 2
 * ("recorder", else "streaming") are bound to their add-on cache. */
int SharedMem_InitSector(TShmBlock *ptBlock, TShmSector **pptSector,
                         int iIndex, int iAttachID);
int SharedMem_InitSectorByTag(TShmBlock *ptBlock, TShmSector **pptSector,
                              const char *szTag, int iAttachID);
int SharedMem_DeinitSector(TShmSector **pptSector);
int SharedMem_AddonCaching(TShmBlock *ptBlock, TShmSector *ptSector,
                           const char *szTag);
int SharedMem_ClearAddonRefs(TShmBlock *ptBlock, int iAttachID);
int SharedMem_UpdateTag(TShmBlock *ptBlock, int iIndex, const char *szSpec);
uint32_t SharedMem_GetPhysAddr(TShmSector *ptSector, void *pData);
int SharedMem_GetSectorType(TShmSector *ptSector, int *piMode, int *piKind);

/* ------------------------------------------------------------------ */
/* Header reset and reconfiguration                                    */
/* ------------------------------------------------------------------ */

int SharedMem_ResetHeader(void *pHeader, int iSemID, int iSemNum);
int SharedMem_ResetSector(TShmSector *ptSector);
int SharedMem_Reconfig(TShmBlock *ptBlock, int iCount, char **ppszSpec);

/* ------------------------------------------------------------------ */
/* Statistics and monitor output                                       */
/* ------------------------------------------------------------------ */

int SharedMem_GetDuration(TShmSector *ptSector, uint32_t *pdwDuration);
int SharedMem_GetStatistics(TShmSector *ptSector, uint32_t *pdwStat, uint32_t dwSize);
int SharedMem_PrintStatistics(TShmSector *ptSector);
int SharedMem_GetLastError(TShmSector *ptSector, int *piError);
int SharedMem_DumpBlock(TShmSector *ptSector, FILE *pFile);

/* ------------------------------------------------------------------ */
/* Time ticks                                                          */
/* ------------------------------------------------------------------ */

/* Millisecond tick of the system clock; never 0. */
uint32_t SharedMem_CurrentTick(void);
/* 1 when a is later than b, -1 earlier, 0 equal; *pdwDistance (may be
 * NULL) gets the distance the shorter way round the 32-bit circle. */
int SharedMem_CompareTick(uint32_t a, uint32_t b, uint32_t *pdwDistance);

/* ------------------------------------------------------------------ */
/* Frame writer (one producer per frame queue)                         */
/* ------------------------------------------------------------------ */

/* Reserves room for dwSize bytes; -1 with iLastError SHM_WERR_... when
 * an entry in the way is held or unread.  One P and one V. */
int SharedMem_RequestWriteBuffer(TShmSector *ptSector, void **ppData, uint32_t dwSize);
int SharedMem_RequestWriteNoWrap(TShmSector *ptSector, void **ppData, uint32_t *pdwSize);
/* Commits the frame written at ptParam->pData.  No lock, no system call. */
int SharedMem_UpdateWrite(TShmSector *ptSector, const TWriteParam *ptParam);
int SharedMem_RewindWrite(TShmSector *ptSector);
void SharedMem_UnlockEntries(TStreamHeader *ptHeader, int iStart);
int SharedMem_CheckRewind(TStreamHeader *ptHeader, int *piError);
int SharedMem_CheckOverwrite(TStreamHeader *ptHeader, uint32_t dwEndOffset, int *piError);

/* ------------------------------------------------------------------ */
/* Buffer clients and release                                          */
/* ------------------------------------------------------------------ */

TBufClient *SharedMem_CallocBufClient(TShmSector *ptSector, const TQueryParam *ptQuery);
int SharedMem_CheckValidity(TStreamHeader *ptHeader, TBufClient *ptClient, const char *szName);
/* Gives back what the client holds; keeps its position. */
int SharedMem_ReleaseBufClient(TBufClient *ptClient);
int SharedMem_FreeBufClient(TBufClient **pptClient);
int SharedMem_GetBufClientIndex(TBufClient *ptClient);
int SharedMem_PrintRefCounts(TShmEntry *ptEntry, uint32_t *pdwSum);

/* ------------------------------------------------------------------ */
/* Frame search                                                        */
/* ------------------------------------------------------------------ */

int SharedMem_SearchFrame(TStreamHeader *ptHeader, int iStart, int iDirection,
                          const TQueryParam *ptQuery);
int SharedMem_SearchForward(TStreamHeader *ptHeader, int iStart, int *piKey,
                            const TQueryParam *ptQuery);
int SharedMem_SearchBackward(TStreamHeader *ptHeader, int iStart, int *piKey,
                             const TQueryParam *ptQuery);
int SharedMem_SearchBackwardBudget(TStreamHeader *ptHeader, int iStart, int *piKey,
                                   const TQueryParam *ptQuery);
int SharedMem_AdaptiveNextIndex(TStreamHeader *ptHeader, int iIndex, uint32_t dwTick,
                                int *piNext);
int SharedMem_IsTooDeep(TStreamHeader *ptHeader, int iIndex);
int SharedMem_IsShortOfSpace(TStreamHeader *ptHeader, int iIndex);

/* ------------------------------------------------------------------ */
/* Frame query and filters                                             */
/* ------------------------------------------------------------------ */

/* Hands out one frame, held until SharedMem_ReleaseBufClient.  ppClient
 * should point to a client pointer (NULL at first); ptQuery may be NULL.
 * -1 with ptQuery->iResult telling why.  A reader whose frame was
 * overwritten starts again at the latest frame, unless the frame after it
 * still carries SHM_FLAG_UNREAD: then it goes on there, so a lossless
 * producer (every frame unread) loses nothing to a slow reader.  Such a
 * reader should take its first frame before the producer gets ahead: the
 * first query lands on the latest frame and leaves older ones unread. */
int SharedMem_QueryReadBuffer(TShmSector *ptSector, TBufClient **ppClient,
                              void **ppData, uint32_t *pdwSize, TQueryParam *ptQuery);
int SharedMem_QueryFrame(TShmSector *ptSector, TBufClient *ptClient,
                         TQueryParam *ptQuery, uint32_t *pdwDelay);
/* SHM_FILTER_TAKE, SHM_FILTER_SKIP or SHM_FILTER_FAIL. */
int SharedMem_FilterFrame(TShmSector *ptSector, TBufClient *ptClient,
                          TQueryParam *ptQuery, int *piIndex);

/* ------------------------------------------------------------------ */
/* Waiting without polling                                             */
/* ------------------------------------------------------------------ */

/* Results of the waits. */
#define SHM_WAIT_READY 0   /* look again: something may be there */
#define SHM_WAIT_TIMEOUT 1 /* the timeout passed and nothing changed */
#define SHM_WAIT_REMOVED 2 /* the block was removed: end */

/* Sleeps until the frame queue holds a frame that ptClient has not reached
 * (the latest index or its tick differs from its position; a NULL client or
 * one without a position waits for any frame), a commit or a reset changes
 * the sector, or iTimeoutMs passes (negative: no timeout).  Returns at once
 * when such a frame is there.  SHM_WAIT_READY, SHM_WAIT_TIMEOUT,
 * SHM_WAIT_REMOVED, or -1 for a NULL, foreign (ptClient of another handle)
 * or damaged handle.  Takes no semaphore and changes nothing a peer relies
 * on (see the waits in PROTOCOL).  A producer of a build without waits never
 * wakes it: then it sleeps until its timeout, and a block removed by such a
 * build is noticed within a second or at the timeout.  A timeshift reader
 * whose next frame is not old enough gets SHM_WAIT_READY at once: it sleeps
 * for the rest of its delay instead. */
int SharedMem_WaitFrame(TShmSector *ptSector, const TBufClient *ptClient, int iTimeoutMs);
/* After a reservation refused with iLastError SHM_WERR_OCCUPIED or
 * SHM_WERR_UNREAD, sleeps until the entry that refused it (iRefusedIndex) is
 * neither held nor unread, or iTimeoutMs passes (negative: no timeout).
 * SHM_WAIT_READY (also at once when the last reservation was not refused),
 * SHM_WAIT_TIMEOUT, SHM_WAIT_REMOVED, or -1 for a NULL or damaged handle.
 * Takes no semaphore; sets SHM_FLAG_WRITER_WAITS in that entry, which the
 * reader that releases or takes it clears when it wakes the producer.  A
 * reader of a build without waits never wakes it: then it sleeps until its
 * timeout. */
int SharedMem_WaitWritable(TShmSector *ptSector, int iTimeoutMs);

/* ------------------------------------------------------------------ */
/* Cache writer (one producer per cache sector)                        */
/* ------------------------------------------------------------------ */

int SharedMem_RequestWriteCache(TShmSector *ptSector, void **ppData, uint32_t dwSize);
/* Commits the buffer at iWriteIndex; a 0 tick is stamped and written
 * back into ptParam->dwTimeTick. */
int SharedMem_UpdateWriteCache(TShmSector *ptSector, TWriteParam *ptParam);
int SharedMem_AssignWriteCache(TCacheHeader *ptHeader, uint32_t dwSize);
int SharedMem_AssignNewCache(TCacheHeader *ptHeader, int iRange);
int SharedMem_SelectOverwriteCache(TCacheHeader *ptHeader, int iRange);
int SharedMem_CachingSearch(TCacheHeader *ptHeader, int iSkip, uint32_t dwFlags);

/* ------------------------------------------------------------------ */
/* Cache reader                                                        */
/* ------------------------------------------------------------------ */

int SharedMem_QueryReadCache(TShmSector *ptSector, TBufClient **ppClient,
                             void **ppData, uint32_t *pdwSize, TQueryParam *ptQuery);
int SharedMem_QueryNextReadCache(TShmSector *ptSector, TBufClient *ptClient,
                                 const TQueryParam *ptQuery);
int SharedMem_FindNextCache(TCacheHeader *ptHeader, uint32_t dwRefTimeTick,
                            const TQueryParam *ptQuery);
int SharedMem_IsTickInCacheRange(TCacheHeader *ptHeader, const TBufClient *ptClient);
int SharedMem_QueryReadCacheByPointer(TShmSector *ptSector, TBufClient **ppClient,
                                      void *pData);
int SharedMem_MarkCacheUnread(TShmSector *ptSector, void *pData);
int SharedMem_ReleaseReadCache(TShmSector *ptSector, TBufClient *ptClient);
int SharedMem_ReleaseCacheByIndex(TShmSector *ptSector, int iIndex);

/* ------------------------------------------------------------------ */
/* Cache search by time tick (caller holds the cache semaphore)        */
/* ------------------------------------------------------------------ */

int SharedMem_SearchCacheByTick(TCacheHeader *ptHeader, uint32_t dwRefTimeTick,
                                int iRange, int iCandidate);
int SharedMem_TestCacheCandidate(TCacheHeader *ptHeader, const TShmEntry *ptEntry,
                                 int iCandidate, uint32_t *pdwRequestTimeTick,
                                 int *pbFound, int iPrefer);

/* ------------------------------------------------------------------ */
/* Frame caching into the add-on cache (caller holds its semaphore)    */
/* ------------------------------------------------------------------ */

int SharedMem_CacheFrame(TShmSector *ptSector, TBufClient *ptClient, int *pbFound,
                         uint32_t *pdwOffset, uint32_t dwKey);
int SharedMem_FindCachedFrame(TCacheHeader *ptHeader, uint32_t dwKey,
                              const TShmEntry *ptFrame);
int SharedMem_MatchCacheEntry(const TShmEntry *ptCache, uint32_t dwKey,
                              const TShmEntry *ptFrame);
int SharedMem_UpdateCacheEntry(TCacheHeader *ptHeader, TBufClient *ptClient,
                               uint32_t dwKey, uint32_t dwTick, uint32_t dwSize);

#ifdef __cplusplus
}
#endif

#endif /* SHMEM_H */
