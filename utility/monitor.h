// What "read" and "peek" print for one sector: the library's monitor line
// (which the utility's log sink sends to standard output), the lines of
// which attach IDs are alive and what keeps the writer out, and the same
// figures as one JSON object per line for --json.
#pragma once

#include "shmem.h"

// The utility's sink for library lines: the monitor output (grade 0) goes
// to standard output, where "read" has always printed it, every other line
// to standard error.  Installed by main.
void UtilityLogSink(int iGrade, const char *szText);

// Prints "<tag>: live attach IDs 0(1) 3(2)" ("none"; "unknown" for a block
// without liveness semaphores) and, when an entry is in the writer's way
// (the one a waiting producer sleeps on, else the entry at the write index
// while the ring has wrapped), "<tag>: the writer waits on frame K, held by
// attach ID I" or "..., unread".  Nothing for a cache sector.
void PrintLiveness(TShmBlock *ptBlock, TShmSector *ptSector);

// One second of "read": the monitor line and the liveness lines, or with
// json one JSON object with the same figures:
//   {"sector":0,"tag":"main","mode":"stream","start":164352,"end":12582912,
//    "duration_ms":2000,"bitrate":341,"bitrate_avg":360,"oldest":0,
//    "latest":50,"boundary":50,"fps_x1000":25000,
//    "live":[{"id":3,"holds":1}],"writer_waits":{"frame":0,"held_by":3}}
// ("live" null when unknown; "writer_waits" null, or {"frame":K,"unread":true}).
// A cache sector: {"sector":2,"tag":"snap","mode":"cache","size":N}.
void PrintMonitor(TShmBlock *ptBlock, TShmSector *ptSector, int iSector, bool json);

// The figures of one sector at one moment, as the monitor line and the
// liveness lines give them (the JSON form and shmem-top show these).
struct SectorFigures {
    bool stream;          // a frame queue; else a cache sector (only tag and size)
    char tag[SHM_TAG_MAXLEN + 1];
    uint32_t size;        // the sector's area in bytes
    uint32_t bytes;       // frame queue: bytes in the ring
    unsigned start, end;  // the area's offsets
    unsigned duration, rate, average;  // ms; bit/ms over the window and over the ring
    int oldest, latest, boundary, fps;  // ring indices; frames per 1000 s
    bool live_known;      // the block has liveness semaphores
    uint32_t live_mask;   // attach IDs alive
    int holds[SHM_REF_SLOTS];
    int waits_on;         // the entry in the writer's way, -1 none
    int held_by;          // the first attach ID holding it, -1 when it is unread
};
// False for a damaged header (no monitor line).
bool ReadFigures(TShmBlock *ptBlock, TShmSector *ptSector, SectorFigures *ptFigures);

// shmem-top: every sector of every block under keys (count of them), once
// a second, until 'q' on standard input or SIGINT/SIGTERM.  UTIL_DONE.
int RunTop(const int *piKeys, int iCount);

// "peek": the duration in whole seconds, or {"sector":0,"tag":"main",
// "duration_ms":12500,"duration_s":12}.
void PrintDuration(TShmSector *ptSector, int iSector, bool json);
