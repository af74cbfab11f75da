// The link of an element to a block and its waiter thread (see link.h).
#include "link.h"

#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>
#include <cstdlib>

namespace gstshmem {

namespace {

// The longest single library wait of the waiter: after it the waiter looks
// whether it should end (the element closed the link or asked for another
// wait), so a closed link is let go within this time even when no reader
// releases anything.  The library's own wait without a timeout looks at the
// block just as often.
constexpr gint64 kSliceUs = 1000 * 1000;

// One slice of the writer's wait: at most kSliceUs, and never past the
// deadline.
int run_wait(TShmSector *sector, gint64 deadline) {
    gint64 slice = kSliceUs;
    if (deadline >= 0) {
        const gint64 left = deadline - g_get_monotonic_time();
        if (left <= 0) return SHM_WAIT_TIMEOUT;
        if (left < slice) slice = left;
    }
    return SharedMem_WaitWritable(sector, static_cast<int>((slice + 999) / 1000));
}

gpointer waiter_main(gpointer data) {
    Link *l = static_cast<Link *>(data);
    g_mutex_lock(&l->lock);
    for (;;) {
        while (!l->closing && l->asked == l->answered) g_cond_wait(&l->cond, &l->lock);
        if (l->closing) break;
        const uint64_t job = l->asked;
        TShmSector sector = l->job_sector;
        const gint64 deadline = l->job_deadline;
        int r;
        for (;;) {
            g_mutex_unlock(&l->lock);
            r = run_wait(&sector, deadline);
            g_mutex_lock(&l->lock);
            // A slice ended with nothing new: go on unless the element no
            // longer wants this wait.
            if (r != SHM_WAIT_TIMEOUT || l->closing || l->asked != job) break;
            if (deadline >= 0 && g_get_monotonic_time() >= deadline) break;
        }
        if (l->asked == job) {
            l->answered = job;
            l->result = r;
        }
        g_cond_broadcast(&l->cond);
    }
    g_mutex_unlock(&l->lock);
    link_unref(l);
    return nullptr;
}

// Posts the job set up in l and sleeps until its answer, flushing or closing.
int wait_for_answer(Link *l) {
    if (l->flushing || l->closing) return kWaitFlushing;
    const uint64_t job = ++l->asked;
    g_cond_broadcast(&l->cond);
    while (l->answered != job && !l->flushing && !l->closing) g_cond_wait(&l->cond, &l->lock);
    return l->answered == job ? l->result : kWaitFlushing;
}

}  // namespace

Link *link_open(int key, const char *tag, int attach_id, int want_mode, bool writer, OpenError *error,
                int *other_writer) {
    *error = OpenError::kNone;
    if (other_writer != nullptr) *other_writer = 0;
    Link *l = static_cast<Link *>(calloc(1, sizeof(Link)));
    if (l == nullptr) {
        *error = OpenError::kNoMemory;
        return nullptr;
    }
    l->refs = 1;
    g_mutex_init(&l->lock);
    g_cond_init(&l->cond);
    if (SharedMem_Attach(&l->block, 0, key, 1) != 0) {
        *error = OpenError::kNoBlock;
    } else if (tag == nullptr || SharedMem_InitSectorByTag(l->block, &l->sector, tag, attach_id) != 0) {
        *error = OpenError::kNoTag;
    } else {
        int mode = 0, kind = 0;
        SharedMem_GetSectorType(l->sector, &mode, &kind);
        if (mode != want_mode) *error = OpenError::kWrongMode;
        // One writer per frame queue: a second one fails to start.
        else if (writer && SharedMem_ClaimWriter(l->sector) != 0)
            *error = OpenError::kOtherWriter;
        if (*error == OpenError::kOtherWriter && other_writer != nullptr)
            *other_writer = SharedMem_GetWriterPid(l->sector);
    }
    if (*error != OpenError::kNone) {
        link_unref(l);
        return nullptr;
    }
    if (!writer) return l;
    // A held frame never keeps the writer out: it is stepped over (a stuck
    // reader costs itself frames, nobody else anything).
    SharedMem_SetWriteMode(l->sector, SHM_WRITE_STEP_OVER);
    l->refs++;  // the waiter's
    l->waiter = g_thread_try_new("shmem-waiter", waiter_main, l, nullptr);
    if (l->waiter == nullptr) {
        l->refs--;
        *error = OpenError::kNoMemory;
        link_unref(l);
        return nullptr;
    }
    return l;
}

OpenError link_open_snapshot(Link *l, const char *tag) {
    if (SharedMem_InitSectorByTag(l->block, &l->snapshot, tag, kWriterAttachId) != 0) return OpenError::kNoTag;
    int mode = 0, kind = 0;
    SharedMem_GetSectorType(l->snapshot, &mode, &kind);
    return mode == SHM_MODE_CACHE ? OpenError::kNone : OpenError::kWrongMode;
}

Link *link_ref(Link *l) {
    g_atomic_int_inc(&l->refs);
    return l;
}

void link_unref(Link *l) {
    if (l == nullptr || !g_atomic_int_dec_and_test(&l->refs)) return;
    // Nobody else can reach the link now: no lock needed.
    // The client buffers are the source's own callocs (shmemsrc.cpp): give
    // back what they hold and free them, without the notice that
    // SharedMem_FreeBufClient prints on standard output.
    for (int i = 0; i <= kMaxInFlight; i++) {
        if (l->clients[i] == nullptr) continue;
        SharedMem_ReleaseBufClient(l->clients[i]);
        free(l->clients[i]);
        l->clients[i] = nullptr;
    }
    if (l->snapshot != nullptr) SharedMem_DeinitSector(&l->snapshot);
    if (l->sector != nullptr) SharedMem_DeinitSector(&l->sector);
    if (l->block != nullptr) SharedMem_Detach(&l->block);
    g_mutex_clear(&l->lock);
    g_cond_clear(&l->cond);
    free(l);
}

namespace {

// With the lock held: ends a reader's SharedMem_WaitFrame.  A wake-up that
// comes between the reader's look at the flags and its sleep would be lost,
// so it is sent again every millisecond until the reader is out.
void wake_reader(Link *l) {
    while (l->reader_waits) {
        g_mutex_unlock(&l->lock);
        SharedMem_WakeReaders(l->sector);
        g_mutex_lock(&l->lock);
        if (l->reader_waits) g_cond_wait_until(&l->cond, &l->lock, g_get_monotonic_time() + 1000);
    }
}

}  // namespace

void link_close(Link *l) {
    if (l == nullptr) return;
    g_mutex_lock(&l->lock);
    l->closing = true;
    g_cond_broadcast(&l->cond);
    wake_reader(l);
    GThread *waiter = l->waiter;
    l->waiter = nullptr;
    g_mutex_unlock(&l->lock);
    // Not joined: the waiter may still sleep out its slice; it drops its own
    // reference when it ends.
    if (waiter != nullptr) g_thread_unref(waiter);
    link_unref(l);
}

void link_set_flushing(Link *l, bool flushing) {
    g_mutex_lock(&l->lock);
    l->flushing = flushing;
    g_cond_broadcast(&l->cond);
    if (flushing) wake_reader(l);
    g_mutex_unlock(&l->lock);
}

void link_flush_element(GMutex *object_lock, Link *const *slot, bool flushing) {
    g_mutex_lock(object_lock);
    Link *l = *slot != nullptr ? link_ref(*slot) : nullptr;
    g_mutex_unlock(object_lock);
    if (l == nullptr) return;
    link_set_flushing(l, flushing);
    link_unref(l);
}

int link_wait_frame(Link *l, const TBufClient *client, gint64 deadline) {
    if (l->flushing || l->closing) return kWaitFlushing;
    int ms = -1;
    if (deadline >= 0) {
        const gint64 left = deadline - g_get_monotonic_time();
        ms = left <= 0 ? 0 : static_cast<int>(MIN((left + 999) / 1000, G_MAXINT));
    }
    l->reader_waits = true;
    g_mutex_unlock(&l->lock);
    const int r = SharedMem_WaitFrame(l->sector, client, ms);
    g_mutex_lock(&l->lock);
    l->reader_waits = false;
    g_cond_broadcast(&l->cond);
    return l->flushing || l->closing ? kWaitFlushing : r;
}

int link_wait_writable(Link *l, gint64 deadline) {
    l->job_sector = *l->sector;  // with the refusal's iLastError and iRefusedIndex
    l->job_deadline = deadline;
    return wait_for_answer(l);
}

int link_sleep(Link *l, gint64 deadline) {
    while (!l->flushing && !l->closing) {
        if (g_get_monotonic_time() >= deadline) return 0;
        g_cond_wait_until(&l->cond, &l->lock, deadline);
    }
    return kWaitFlushing;
}

bool block_removed(const Link *l) {
    if (semctl(l->sector->iSemID, l->sector->iSectorIndex, GETVAL) >= 0) return false;
    return errno == EINVAL || errno == EIDRM;
}

}  // namespace gstshmem
