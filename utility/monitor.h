// The lines "read" prints after the monitor line of a frame queue: which
// attach IDs are alive, and what keeps the writer out when something does.
#pragma once

#include "shmem.h"

// Prints "<tag>: live attach IDs 0(1) 3(2)" ("none"; "unknown" for a block
// without liveness semaphores) and, when an entry is in the writer's way
// (the one a waiting producer sleeps on, else the entry at the write index
// while the ring has wrapped), "<tag>: the writer waits on frame K, held by
// attach ID I" or "..., unread".  Nothing for a cache sector.
void PrintLiveness(TShmBlock *ptBlock, TShmSector *ptSector);
