// An element's connection to a block: the block and sector handles, the
// client buffers of the frames in flight, and the waiter, a thread that
// sleeps in the library's waits on the element's behalf.
//
// Why a thread: the library's waits end only on a commit, a release, a
// removal or their timeout, so an element's streaming thread sleeping in one
// could not be called back by unlock() for a flush or a state change.  The
// streaming thread sleeps on the link's condition instead, which unlock()
// signals at once; the waiter sleeps in the library wait (no polling) and
// signals the condition when the wait ends.  It works on copies of the
// sector handle and of the client buffer, taken under the lock, so it shares
// no mutable record with the streaming thread, and it holds a reference on
// the link: the mapping stays until its last wait is over, also after the
// element stopped.  Buffers in flight hold references the same way.
//
// Lock rule: link->lock guards every field below and every library call on
// the handles and client buffers (the library has no lock inside a process,
// and buffers come back on other threads).  The waiter takes no lock while
// it sleeps in the library.
#pragma once

#include <glib.h>

#include <cstdint>

#include "shmem.h"

namespace gstshmem {

constexpr int kMaxInFlight = 8;
// A wait cut short by unlock() or by closing the link.
constexpr int kWaitFlushing = -2;

enum class OpenError { kNone, kNoBlock, kNoTag, kWrongMode, kNoMemory };

struct Link {
    gint refs;
    int key;
    TShmBlock *block;
    TShmSector *sector;    // the frame queue
    TShmSector *snapshot;  // sink: the cache sector of key frames, or null
    TBufClient *clients[kMaxInFlight + 1];  // the last in use: the spare for copies
    bool in_flight[kMaxInFlight];
    int slots;

    GMutex lock;
    GCond cond;       // a client came back, a wait ended, flushing, closing
    bool flushing;    // unlock() until unlock_stop()
    bool closing;     // the element stopped: the waiter ends
    GThread *waiter;

    // The wait the waiter runs: asked counts requests, answered the request
    // whose result is in result.
    uint64_t asked, answered;
    int result;
    bool job_frame;        // WaitFrame, else WaitWritable
    bool job_has_client;
    TShmSector job_sector; // copies, see the head of this file
    TBufClient job_client;
    gint64 job_deadline;   // g_get_monotonic_time() microseconds, -1 none
};

// Attaches the block of key and opens the sector tagged tag with attach_id,
// which must have mode want_mode; the waiter is running.  Null with *error.
Link *link_open(int key, const char *tag, int attach_id, int want_mode, OpenError *error);
// Opens the cache sector tagged tag as link->snapshot (the lock is not
// needed before the element starts streaming).
OpenError link_open_snapshot(Link *link, const char *tag);
Link *link_ref(Link *link);
// The last reference gives back every hold, closes the handles, detaches.
void link_unref(Link *link);
// The element is done with it: the waiter ends after its current wait,
// waits of the element return kWaitFlushing, and the element's reference is
// dropped.
void link_close(Link *link);
void link_set_flushing(Link *link, bool flushing);

// With the lock held.  Sleeps until the frame queue holds a frame that client
// (null: any) has not reached, until deadline, or until flushing.
// SHM_WAIT_READY, SHM_WAIT_TIMEOUT, SHM_WAIT_REMOVED, -1 or kWaitFlushing.
int link_wait_frame(Link *link, const TBufClient *client, gint64 deadline);
// With the lock held, after a refused reservation on link->sector: sleeps
// until the entry in the way is neither held nor unread, or as above.
int link_wait_writable(Link *link, gint64 deadline);
// With the lock held: sleeps until deadline (no library wait), or until
// flushing (kWaitFlushing); 0 otherwise.
int link_sleep(Link *link, gint64 deadline);

// Whether the block's semaphore set is gone (the block was removed).
bool block_removed(const Link *link);

}  // namespace gstshmem
