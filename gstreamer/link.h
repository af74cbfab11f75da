// An element's connection to a block: the block and sector handles, the
// client buffers of the frames in flight, and how an element's thread waits
// so that unlock() can end the wait at once, for a flush or a state change.
//
// A reader sleeps in SharedMem_WaitFrame itself; unlock() ends that sleep
// with SharedMem_WakeReaders, again every millisecond until the reader is
// out (a wake-up just before the reader went to sleep would be missed).
//
// The writer's wait, SharedMem_WaitWritable, ends only when the entry in the
// way is released or read, the block goes, or its timeout passes; nothing
// ends it early.  So the sink's thread sleeps on the link's condition, which
// unlock() signals, while the link's waiter thread sleeps in
// SharedMem_WaitWritable on its behalf and signals the condition when the
// wait ends.  The waiter works on a copy of the sector handle taken under the
// lock, so it shares no mutable record with the sink's thread, and it holds a
// reference on the link: the mapping stays until its last wait is over, also
// after the element stopped.  Buffers in flight hold references the same way.
//
// Lock rule: link->lock guards every field below and every library call on
// the handles and client buffers (the library has no lock inside a process,
// and buffers come back on other threads); nobody holds it while sleeping in
// a library wait.
#pragma once

#include <glib.h>

#include <cstdint>

#include "shmem.h"

namespace gstshmem {

constexpr int kMaxInFlight = 8;
// The attach ID of a writer: outside 0..15 it holds nothing, and outside
// 0..2 it binds no add-on cache (the example producers use the same).
constexpr int kWriterAttachId = 100;
// A wait cut short by unlock() or by closing the link.
constexpr int kWaitFlushing = -2;

enum class OpenError { kNone, kNoBlock, kNoTag, kWrongMode, kNoMemory, kOtherWriter };

struct Link {
    gint refs;
    TShmBlock *block;
    TShmSector *sector;    // the frame queue
    TShmSector *snapshot;  // sink: the cache sector of key frames, or null
    TBufClient *clients[kMaxInFlight + 1];  // the last in use: the spare for copies
    bool in_flight[kMaxInFlight];
    int slots;

    GMutex lock;
    GCond cond;       // a client came back, a wait ended, flushing, closing
    bool flushing;      // unlock() until unlock_stop()
    bool closing;       // the element stopped: the waiter ends
    bool reader_waits;  // a thread sleeps in SharedMem_WaitFrame
    GThread *waiter;    // the writer's, or null

    // The writer wait the waiter runs: asked counts requests, answered the
    // request whose result is in result.
    uint64_t asked, answered;
    int result;
    TShmSector job_sector;  // a copy, see the head of this file
    gint64 job_deadline;    // g_get_monotonic_time() microseconds, -1 none
};

// Attaches the block of key and opens the sector tagged tag with attach_id,
// which must have mode want_mode; with writer, the waiter is running.  Null
// with *error.
Link *link_open(int key, const char *tag, int attach_id, int want_mode, bool writer, OpenError *error,
                int *other_writer = nullptr);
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
// An element's unlock (flushing) and unlock_stop: its link, *slot under the
// element's object lock, set flushing or not; nothing before start or after
// stop.  The link is referenced meanwhile, so a stop cannot free it.
void link_flush_element(GMutex *object_lock, Link *const *slot, bool flushing);

// With the lock held (given up while it sleeps).  Sleeps until the frame
// queue holds a frame that client (a client of link->sector; null: any) has
// not reached, until deadline, or until flushing.  SHM_WAIT_READY,
// SHM_WAIT_TIMEOUT, SHM_WAIT_REMOVED, -1 or kWaitFlushing.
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
