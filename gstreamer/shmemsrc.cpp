// shmemsrc: a live GstPushSrc that reads one frame queue of a block and
// pushes every frame as one buffer, in place: the buffer's memory wraps the
// frame's bytes in the segment, and its release gives the hold back through
// the frame's client buffer.  Each frame in flight has a client buffer of its
// own (frames-in-flight of them), so the source can hand out the next frame
// while downstream still holds the one before; the reader's position is the
// client buffer that took the latest frame, and the next query starts from a
// copy of it.  The writer never overwrites a held frame, so the source never
// holds more than frames-in-flight frames: while all of them are downstream
// (a sink keeps its last sample, a parser or a decoder keeps frames), the
// next frames are copied out and their holds given back at once, so a
// pipeline that keeps buffers neither stalls nor holds the writer back.  A
// frame held by a buffer that downstream keeps for long (a sleeping element,
// a paused pipeline, a stuck network sink) does not hold the writer either:
// a writer of this build steps over it and its bytes stay as they are.  What
// such a reader loses is its own frames: when the frame it takes is not the
// one after its last, the source counts the frames in between (from their
// ticks and the frame interval it has seen; "lost"), posts one warning with
// the count the first time, and marks the next buffer DISCONT.
//
// The stream beside the frames: without the caps property the caps are the
// queue's description (from the first frame taken; a queue whose writer
// publishes none gets the property's default), renegotiated when a key frame
// brings a new version; a frame with the writer's exact time gets it, its
// spacing kept exactly (see exact_pts); the writer's end of the stream, or
// its death, ends the stream here with EOS.
//
// Raw video (caps video/x-raw) comes the same way, each frame in the default
// layout of the caps, with a GstVideoMeta when downstream takes one
// (raw_video.h).
//
// Waiting: when nothing is new the streaming thread sleeps in
// SharedMem_WaitFrame until the next commit, and unlock() ends that sleep at
// once (link.h).  A removed block ends the stream with EOS and a warning.
//
// Locks: the object lock for the properties and the link pointer; the link's
// lock around every library call on the handle and the client buffers (the
// streaming thread's queries, the releases from whatever thread frees a
// buffer).  Never both at once.
#include "shmemsrc.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "link.h"
#include "queue_view.h"
#include "raw_video.h"
#include "stream_caps.h"

GST_DEBUG_CATEGORY_STATIC(gst_shmem_src_debug);
#define GST_CAT_DEFAULT gst_shmem_src_debug

using gstshmem::Link;

namespace {

constexpr int kDefaultAttachId = 3;
// Enough for a parser, a queue and a sink's last sample to keep frames
// without copies, and a small part of any queue's 1280 entries.
constexpr guint kDefaultInFlight = 4;
constexpr const char kDefaultCaps[] = "video/x-h264,stream-format=byte-stream,alignment=au";
// A waiting reader looks this often whether a writer that died (which wakes
// nobody) has left its stream unended.
constexpr gint64 kEndSliceUs = 200 * 1000;
// How far a frame's exact time may fall behind its tick before the mapping
// starts anew (the writer's pipeline was paused or restarted).
constexpr GstClockTime kExactSlack = GST_SECOND;
// A failed add-on copy (no cache buffer free): try again after one step of
// the tick.
constexpr gint64 kCopyRetryUs = 10 * 1000;

enum {
    PROP_0,
    PROP_KEY,
    PROP_TAG,
    PROP_ATTACH_ID,
    PROP_DELAY,
    PROP_KEY_START,
    PROP_FROM_OLDEST,
    PROP_COPY,
    PROP_CAPS,
    PROP_TIMEOUT_MS,
    PROP_FRAMES_IN_FLIGHT,
    PROP_LOST,
};

GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

// The settings of one run, read from the properties at start.
struct Run {
    int key;
    uint32_t flags;  // SHM_QUERY_
    uint32_t delay;  // ms, 0 unless the sector is a timeshift sector
    gint64 timeout_us;
    bool caps_from_queue;  // no caps property
};

// What a buffer in flight carries to its release.
struct Hold {
    Link *link;
    int slot;
};

}  // namespace

struct _GstShmemSrc {
    GstPushSrc parent;

    // Properties, under the object lock.
    gint key;
    gchar *tag;
    gint attach_id;
    guint delay;
    gboolean key_start;
    gboolean from_oldest;
    gboolean copy;
    GstCaps *caps;
    bool caps_set;        // the caps property was set: the queue's description is not used
    GstCaps *queue_caps;  // the caps negotiated from the queue's description, or null
    guint timeout_ms;
    guint frames_in_flight;
    guint64 lost;  // frames this reader lost since the start (about: from their ticks)

    // The link, set by start and cleared by stop under the object lock.
    Link *link;
    // Streaming state, the streaming thread's alone.
    Run run;
    int nav;              // the client buffer that holds the reader's position
    gint64 idle_since;    // monotonic us since when nothing was new, 0 while frames come
    bool discont;
    bool warned_lost;
    double interval_ms;   // the frame interval seen between frames taken one after the other
    int last_index;       // the frame handed out last, -1 before the first
    uint32_t last_tick;
    bool have_anchor;     // the tick that maps to running time anchor_running
    uint32_t anchor_tick;
    GstClockTime anchor_running, anchor_base, last_pts;
    bool have_exact;      // the writer's time exact_pts maps to running time exact_running
    guint64 exact_pts;
    GstClockTime exact_running;
    uint32_t info_version;  // the description the caps came from; 0 none (yet)
    bool caps_chosen;       // caps negotiated for the frames (from a description or the default)
    int writer_pid;         // the writer last seen alive, 0 unknown
    gint64 writer_asked;    // when it was asked (monotonic us)
    gstshmem::RawVideo raw;  // the negotiated caps' frame layout, when they are raw video
};

G_DEFINE_TYPE(GstShmemSrc, gst_shmem_src, GST_TYPE_PUSH_SRC)

namespace {

void release_hold(gpointer data) {
    Hold *hold = static_cast<Hold *>(data);
    Link *l = hold->link;
    g_mutex_lock(&l->lock);
    SharedMem_ReleaseBufClient(l->clients[hold->slot]);
    l->in_flight[hold->slot] = false;  // nobody waits for it: the source copies meanwhile
    g_mutex_unlock(&l->lock);
    gstshmem::link_unref(l);
    g_free(hold);
}

int free_slot(const Link *l) {
    for (int i = 0; i < l->slots; i++)
        if (!l->in_flight[i]) return i;
    return -1;
}

// A client buffer without a position, as SharedMem_CallocBufClient makes it
// (zero-filled by calloc; link_unref gives its hold back and frees it), but
// without the notice that call prints on standard output, which a pipeline
// may use for its data (fdsink).
TBufClient *new_client(TShmSector *sector) {
    TBufClient *c = static_cast<TBufClient *>(calloc(1, sizeof(TBufClient)));
    if (c == nullptr) return nullptr;
    c->pSector = sector;
    c->iIndex = -1;
    c->iLastIndex = -1;
    c->dwLastTick = SharedMem_CurrentTick() - 100;  // as if it had taken a frame 100 ms ago
    return c;
}

// Maps the data area into this process's page tables now, so that the
// first lap of frames does not cost a page fault per frame and page in the
// streaming thread.  Read-only; a kernel without MADV_POPULATE_READ (before
// Linux 5.14) touches nothing and the faults come as before.
void prefault_area(const TShmSector *sector) {
#ifdef MADV_POPULATE_READ
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uint32_t start = 0, end = 0;
    if (!gstshmem::queue_bounds(sector, &start, &end) || page == 0) return;
    const uintptr_t from = reinterpret_cast<uintptr_t>(sector->pBase + start) & ~(page - 1);
    const uintptr_t to = reinterpret_cast<uintptr_t>(sector->pBase + end);
    madvise(reinterpret_cast<void *>(from), to - from, MADV_POPULATE_READ);
#else
    (void)sector;
#endif
}

// The reader's position (and the filters' state) moves with it from one
// client buffer to the next; what a client holds stays with that client.
void carry_position(const TBufClient *from, TBufClient *to) {
    to->iIndex = from->iIndex;
    to->iLastIndex = from->iLastIndex;
    to->dwTimeTick = from->dwTimeTick;
    to->dwLastTick = from->dwLastTick;
    to->bAdaptive = from->bAdaptive;
    to->dwPaceAccum = from->dwPaceAccum;
    to->iLayerState = from->iLayerState;
}

// When the frame after the reader's will be old enough for its delay; a
// fresh reader has no "next" to look at and looks again after one tick step.
gint64 hold_back_deadline(const Link *l, const TBufClient *c, uint32_t delay) {
    const gint64 now = g_get_monotonic_time();
    uint32_t flags = 0, tick = 0;
    const int next = c->iIndex >= 0 ? gstshmem::queue_next(l->sector, c->iIndex) : -1;
    if (next < 0 || !gstshmem::queue_entry(l->sector, next, &flags, &tick) || tick == 0) return now + 10 * 1000;
    gint64 ms = static_cast<int32_t>(tick + delay - SharedMem_CurrentTick());
    if (ms < 2) ms = 2;  // the tick moves in steps: do not spin on the edge
    if (ms > delay) ms = delay;
    return now + ms * 1000;
}

// The first frame anchors the tick to the clock's running time; a new base
// time anchors anew.  True when it anchored anew.
bool ensure_anchor(GstShmemSrc *self) {
    const GstClockTime base = gst_element_get_base_time(GST_ELEMENT(self));
    if (!self->have_anchor || base != self->anchor_base) {
        GstClock *clock = gst_element_get_clock(GST_ELEMENT(self));
        GstClockTime now = 0;
        if (clock != nullptr) {
            const GstClockTime t = gst_clock_get_time(clock);
            now = t > base ? t - base : 0;
            gst_object_unref(clock);
        }
        self->have_anchor = true;
        self->anchor_base = base;
        self->anchor_running = now;
        self->anchor_tick = SharedMem_CurrentTick();
        self->last_pts = 0;
        self->have_exact = false;
        return true;
    }
    return false;
}

// The running time of a tick (plus the delay), never below 0.
GstClockTime tick_running(const GstShmemSrc *self, uint32_t tick) {
    const uint32_t due = tick + self->run.delay;
    const gint64 offset = static_cast<gint64>(static_cast<int32_t>(due - self->anchor_tick)) * GST_MSECOND;
    const gint64 t = static_cast<gint64>(self->anchor_running) + offset;
    return t > 0 ? static_cast<GstClockTime>(t) : 0;
}

// The frame's running time: its tick (plus the delay of a timeshift reader,
// when it is due) on the element's clock, never earlier than the buffer
// before.
GstClockTime frame_pts(GstShmemSrc *self, uint32_t tick) {
    ensure_anchor(self);
    self->last_pts = MAX(self->last_pts, tick_running(self, tick));
    return self->last_pts;
}

// The running time of a frame with the writer's exact time pts: the first
// such frame lands where its tick does, every later one exactly its
// distance in the writer's time after it, so downstream sees the writer's
// spacing and not the tick's steps.  A writer that runs faster than real
// time (a file, sync=false) stays ahead; one whose time falls behind its
// ticks by more than kExactSlack (a paused or restarted writer pipeline, or
// a time that went back) is anchored anew.
GstClockTime exact_pts(GstShmemSrc *self, uint32_t tick, guint64 pts) {
    const bool anew = ensure_anchor(self);
    const GstClockTime by_tick = tick_running(self, tick);
    const gint64 mapped = self->have_exact ? static_cast<gint64>(self->exact_running) +
                                                 static_cast<gint64>(pts - self->exact_pts)
                                           : 0;
    if (anew || !self->have_exact || mapped + static_cast<gint64>(kExactSlack) < static_cast<gint64>(by_tick)) {
        if (self->have_exact) GST_DEBUG_OBJECT(self, "the writer's time moved: mapped anew");
        self->have_exact = true;
        self->exact_pts = pts;
        self->exact_running = MAX(by_tick, self->last_pts);
        self->last_pts = self->exact_running;
        return self->exact_running;
    }
    const GstClockTime t = mapped > 0 ? static_cast<GstClockTime>(mapped) : 0;
    self->last_pts = MAX(self->last_pts, t);
    return t;
}

// Counts what this reader lost between its frame before (tick before_tick)
// and the one it took now (tick), n frames when known, else from the ticks
// and the interval seen; the first time with a warning.  The next buffer is
// DISCONT.
void note_lost(GstShmemSrc *self, uint32_t before_tick, uint32_t tick, guint64 n) {
    if (n == 0) {
        const double gap = static_cast<int32_t>(tick - before_tick);
        const double frames = self->interval_ms > 0 ? gap / self->interval_ms + 0.5 : 2;
        n = frames >= 2 ? static_cast<guint64>(frames) - 1 : 1;
    }
    self->discont = true;
    GST_OBJECT_LOCK(self);
    self->lost += n;
    const guint64 total = self->lost;
    GST_OBJECT_UNLOCK(self);
    GST_INFO_OBJECT(self, "lost about %" G_GUINT64_FORMAT " frames (%" G_GUINT64_FORMAT " in all)", n, total);
    if (self->warned_lost) return;
    self->warned_lost = true;
    GST_ELEMENT_WARNING(self, RESOURCE, READ,
                        ("This reader lost about %" G_GUINT64_FORMAT " frames of the frame queue: it fell behind "
                         "(downstream kept its buffers, or the pipeline was paused or stopped).",
                         n),
                        ("block %d; the count goes on in the property 'lost'", self->run.key));
}

// The frame that must come after the one handed out last, while its entry
// still holds it; -2 when it does not (then whatever comes is after a gap),
// -1 before the first frame.
int expected_next(const GstShmemSrc *self, const Link *l) {
    if (self->last_index < 0) return -1;
    uint32_t flags = 0, tick = 0;
    if (!gstshmem::queue_entry(l->sector, self->last_index, &flags, &tick) || tick != self->last_tick) return -2;
    return gstshmem::queue_next(l->sector, self->last_index);
}

// After a frame was taken: was it the one expected (expected_next before the
// query)?  If so the interval between the two counts towards the interval
// seen, else what lies between is lost.
void check_continuity(GstShmemSrc *self, const TBufClient *c, int expected) {
    if (expected != -1 && c->iIndex != expected) {
        note_lost(self, self->last_tick, c->dwTimeTick, 0);
    } else if (expected != -1) {
        const double dt = static_cast<int32_t>(c->dwTimeTick - self->last_tick);
        if (dt >= 0) self->interval_ms = self->interval_ms > 0 ? 0.9 * self->interval_ms + 0.1 * dt : dt;
    }
    self->last_index = c->iIndex;
    self->last_tick = c->dwTimeTick;
}

enum class Got { kFrame, kFlushing, kEos, kError };

// With the link's lock held, when nothing is new for c: whether the stream
// is over, because the writer ended it after the frame c took last, or
// because the writer died without ending it (one warning that names its
// process).  The writer's process is noted while it is alive, at most every
// 100 ms.
bool stream_over(GstShmemSrc *self, Link *l, const TBufClient *c) {
    const int end = SharedMem_StreamEnded(l->sector, c);
    if (end == SHM_END_MARKED) {
        GST_INFO_OBJECT(self, "the writer ended the stream");
        return true;
    }
    if (end == SHM_END_WRITER_GONE) {
        gchar *who = self->writer_pid > 0 ? g_strdup_printf(" (process %d)", self->writer_pid) : g_strdup("");
        GST_ELEMENT_WARNING(self, RESOURCE, READ,
                            ("The writer of the frame queue of block %d%s is gone without ending its stream.",
                             self->run.key, who),
                            ("ending the stream"));
        g_free(who);
        return true;
    }
    const gint64 now = g_get_monotonic_time();
    if (self->writer_asked == 0 || now - self->writer_asked >= 100 * 1000) {
        self->writer_asked = now;
        const int pid = SharedMem_GetWriterPid(l->sector);
        if (pid > 0) self->writer_pid = pid;
    }
    return false;
}

// With the link's lock held: takes the next frame into a client buffer.
Got next_frame(GstShmemSrc *self, Link *l, int *slot_out, void **data, uint32_t *size) {
    for (;;) {
        if (l->flushing || l->closing) return Got::kFlushing;
        // Every client buffer downstream (a sink keeping its last sample, a
        // parser or decoder that holds frames): the next frame is copied
        // with the spare client buffer, which gives its hold back at once.
        int slot = free_slot(l);
        if (slot < 0) slot = l->slots;
        if (slot != self->nav) carry_position(l->clients[self->nav], l->clients[slot]);
        self->nav = slot;
        const TBufClient *c = l->clients[slot];
        int latest = -1;
        uint32_t latest_tick = 0;
        const bool has_latest = gstshmem::queue_latest(l->sector, &latest, &latest_tick);
        // At the latest frame nothing can be handed out: straight to the wait,
        // without a query that would say so.
        if (!(c->iIndex >= 0 && has_latest && latest == c->iIndex && latest_tick == c->dwTimeTick)) {
            TQueryParam q;
            memset(&q, 0, sizeof q);
            q.dwFlags = self->run.flags;
            q.dwDelay = self->run.delay;
            // A live reader's "now" is the latest frame's tick: its searches
            // end there all the same, and the query saves a clock reading.
            // A timeshift reader needs the clock's.
            q.dwRefTimeTick = self->run.delay == 0 && has_latest ? latest_tick : 0;
            q.iResult = -1;  // left alone for an empty ring
            const int expected = expected_next(self, l);
            if (SharedMem_QueryReadBuffer(l->sector, &l->clients[slot], data, size, &q) == 0) {
                check_continuity(self, l->clients[slot], expected);
                if (slot < l->slots) l->in_flight[slot] = true;
                *slot_out = slot;
                self->idle_since = 0;
                return Got::kFrame;
            }
            c = l->clients[slot];
            switch (q.iResult) {
                case SHM_QRES_NOT_KEY:
                case SHM_QRES_NOT_YET:
                case SHM_QRES_LAYER:
                case SHM_QRES_OLDER:
                    continue;  // the position moved past a frame: ask again
                case SHM_QRES_NO_MEMORY:
                case SHM_QRES_MISUSE:
                    GST_ELEMENT_ERROR(self, RESOURCE, READ,
                                      ("The frame query refused the reader (result %d).", q.iResult), (nullptr));
                    return Got::kError;
                case SHM_QRES_WAIT:
                    // A frame is there but not old enough for the delay.
                    self->idle_since = 0;
                    if (gstshmem::link_sleep(l, hold_back_deadline(l, c, self->run.delay)) != 0)
                        return Got::kFlushing;
                    continue;
                case SHM_QRES_OK:
                case SHM_QRES_CALIBRATED:
                case SHM_QRES_JUMPED:
                case SHM_QRES_CROSSOVER:
                    // The add-on copy failed: that frame is lost to this reader.
                    GST_DEBUG_OBJECT(self, "no add-on copy of frame %d", c->iIndex);
                    note_lost(self, 0, 0, 1);
                    if (gstshmem::link_sleep(l, g_get_monotonic_time() + kCopyRetryUs) != 0) return Got::kFlushing;
                    continue;
                default:
                    break;
            }
        }
        // Nothing new (empty, at the latest frame, no key frame to start at
        // yet, the frame being overwritten): sleep until the next commit.
        if (stream_over(self, l, c)) return Got::kEos;
        if (self->idle_since == 0) self->idle_since = g_get_monotonic_time();
        const gint64 deadline = self->run.timeout_us > 0 ? self->idle_since + self->run.timeout_us : -1;
        const gint64 slice = g_get_monotonic_time() + kEndSliceUs;
        const TBufClient position = gstshmem::at_latest(l->sector, *c);
        const int r = gstshmem::link_wait_frame(l, &position, deadline >= 0 && deadline < slice ? deadline : slice);
        if (r == gstshmem::kWaitFlushing) return Got::kFlushing;
        if (r == SHM_WAIT_REMOVED) {
            GST_ELEMENT_WARNING(self, RESOURCE, READ, ("The block under key %d was removed.", self->run.key),
                                ("ending the stream"));
            return Got::kEos;
        }
        if (r < 0) {
            GST_ELEMENT_ERROR(self, RESOURCE, READ, ("The frame queue of block %d is damaged.", self->run.key),
                              (nullptr));
            return Got::kError;
        }
        int latest_now = -1;
        uint32_t latest_now_tick = 0;
        if (r == SHM_WAIT_TIMEOUT && gstshmem::queue_latest(l->sector, &latest_now, &latest_now_tick) &&
            (latest_now != position.iIndex || latest_now_tick != position.dwTimeTick)) {
            // Frames came while the process could not look (stopped, or not
            // scheduled): not idle.
            self->idle_since = 0;
            continue;
        }
        if (r == SHM_WAIT_TIMEOUT && deadline >= 0 && g_get_monotonic_time() >= deadline) {
            GST_INFO_OBJECT(self, "no new frame for %" G_GINT64_FORMAT " ms: end of stream",
                            self->run.timeout_us / 1000);
            return Got::kEos;
        }
    }
}

// What came with the frame a client took: its exact time, and the
// description to negotiate by, in *info: the frame's own, or the newest key
// frame's before the first caps and at a key frame that came without its
// suffix (an add-on copy).
struct Beside {
    TFrameMeta meta;
    bool timed;
    bool described;
};

// With the link's lock held, while the client of slot holds its frame.
Beside read_beside(const GstShmemSrc *self, Link *l, int slot, bool key, TStreamInfo *info) {
    Beside b;
    const int mask = SharedMem_GetFrameMeta(l->sector, l->clients[slot], &b.meta, info);
    b.timed = mask > 0 && (mask & SHM_META_TIME) != 0 && b.meta.qwPts != SHM_TIME_NONE;
    b.described = mask > 0 && (mask & SHM_META_INFO) != 0;
    if (!b.described && self->run.caps_from_queue && (!self->caps_chosen || (mask == 0 && key)))
        b.described = SharedMem_GetStreamInfo(l->sector, info) == 1;
    return b;
}

// Without the caps property: negotiates the caps of the description that
// came with a frame when its version is new, and the property's default when
// the first frame comes without any (a writer that publishes none).  False
// with an element error when downstream refuses them.
bool follow_description(GstShmemSrc *self, TStreamInfo *info) {
    if (!self->run.caps_from_queue) return true;
    if (info != nullptr ? info->dwVersion == self->info_version : self->caps_chosen) return true;
    GstCaps *caps = info != nullptr ? gstshmem::description_caps(*info) : nullptr;
    GST_OBJECT_LOCK(self);
    if (caps == nullptr) caps = self->caps != nullptr ? gst_caps_ref(self->caps) : gst_caps_new_any();
    gst_caps_replace(&self->queue_caps, caps);
    GST_OBJECT_UNLOCK(self);
    self->info_version = info != nullptr ? info->dwVersion : 0;
    self->caps_chosen = true;
    GST_INFO_OBJECT(self, "caps of description %u: %" GST_PTR_FORMAT, self->info_version, caps);
    const bool ok = gst_caps_is_any(caps) || gst_base_src_set_caps(GST_BASE_SRC(self), caps);
    if (!ok) {
        gchar *text = gst_caps_to_string(caps);
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("Downstream refuses the caps of the frame queue: %s.", text),
                          ("block %d, description %u", self->run.key, self->info_version));
        g_free(text);
    }
    gst_caps_unref(caps);
    return ok;
}

GstFlowReturn gst_shmem_src_create(GstPushSrc *psrc, GstBuffer **out) {
    GstShmemSrc *self = GST_SHMEM_SRC(psrc);
    Link *l = self->link;  // set before the streaming thread runs, cleared after it stopped
    if (l == nullptr) return GST_FLOW_FLUSHING;
    int slot = -1;
    void *data = nullptr;
    uint32_t size = 0;
    g_mutex_lock(&l->lock);
    const Got got = next_frame(self, l, &slot, &data, &size);
    uint32_t tick = 0, flags = SHM_FLAG_PFRAME;
    TStreamInfo info;
    Beside beside = {};
    if (got == Got::kFrame) {
        const TBufClient *c = l->clients[slot];
        uint32_t entry_flags = 0, entry_tick = 0;
        tick = c->dwTimeTick;
        // The entry is held (in the ring) or was when it was copied; a copy's
        // entry may be written anew meanwhile, which its tick tells.
        if (gstshmem::queue_entry(l->sector, c->iIndex, &entry_flags, &entry_tick) && entry_tick == tick)
            flags = entry_flags;
        beside = read_beside(self, l, slot, (flags & SHM_FLAG_PFRAME) == 0, &info);
    }
    // The queue rounds sizes up to 4 with zero bytes; an access unit never
    // ends in a zero byte, so the exact length comes back.  (A raw frame's
    // length comes from its caps: the buffer keeps all the frame's bytes.)
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    gsize length = size;
    while (length > 0 && size - length < 3 && bytes[length - 1] == 0) length--;
    GstBuffer *buf = nullptr;
    if (got == Got::kFrame && slot == l->slots) {
        buf = gst_buffer_new_memdup(data, size);
        gst_buffer_set_size(buf, length);
        SharedMem_ReleaseBufClient(l->clients[slot]);
    }
    g_mutex_unlock(&l->lock);
    switch (got) {
        case Got::kFlushing: return GST_FLOW_FLUSHING;
        case Got::kEos: return GST_FLOW_EOS;
        case Got::kError: return GST_FLOW_ERROR;
        case Got::kFrame: break;
    }
    if (buf == nullptr) {
        Hold *hold = g_new(Hold, 1);
        hold->link = gstshmem::link_ref(l);
        hold->slot = slot;
        GstMemory *mem = gst_memory_new_wrapped(GST_MEMORY_FLAG_READONLY, data, size, 0, length, hold, release_hold);
        buf = gst_buffer_new();
        gst_buffer_append_memory(buf, mem);
    }
    if (!follow_description(self, beside.described ? &info : nullptr)) {
        gst_buffer_unref(buf);
        return GST_FLOW_NOT_NEGOTIATED;
    }
    GST_BUFFER_PTS(buf) = GST_BUFFER_DTS(buf) =
        beside.timed ? exact_pts(self, tick, beside.meta.qwPts) : frame_pts(self, tick);
    if (beside.timed && beside.meta.qwDuration != SHM_TIME_NONE) GST_BUFFER_DURATION(buf) = beside.meta.qwDuration;
    if (flags & SHM_FLAG_PFRAME) GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
    // Once the caps are settled: a raw frame as long as they say.
    if (!gstshmem::raw_frame(&self->raw, buf, size)) {
        GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("A frame of %u bytes is smaller than a frame of the raw video caps.", size),
                          ("a frame of the caps is %" G_GSIZE_FORMAT " bytes", self->raw.info.size));
        gst_buffer_unref(buf);  // gives the hold back
        return GST_FLOW_ERROR;
    }
    if (self->discont) {
        GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DISCONT);
        self->discont = false;
    }
    *out = buf;
    return GST_FLOW_OK;
}

// Whether attach_id, open in l, is this reader's own: another live handle
// with the same ID that holds frames of this queue is another reader of it
// (the two would count their holds in one byte and give back each other's).
// One that holds nothing here passes: it may read another sector of the
// block (reference bytes are per frame queue, and readers of a block's
// queues have always shared the default ID), and liveness is per block.  A
// block without liveness tells nothing.
bool attach_id_free(GstShmemSrc *self, Link *l, int attach_id, int key, const char *tag) {
    uint32_t live = 0;
    int counts[SHM_REF_SLOTS] = {};
    if (SharedMem_GetLiveAttachIDs(l->block, &live, counts) != 0 || counts[attach_id] < 2 ||
        (gstshmem::queue_holders(l->sector) & (1u << attach_id)) == 0)
        return true;
    GST_ELEMENT_ERROR(self, RESOURCE, BUSY,
                      ("Attach ID %d is in use by another reader of frame queue '%s' of block %d.", attach_id, tag,
                       key),
                      ("readers that run at the same time need attach IDs of their own (0 to %d)", SHM_REF_SLOTS - 1));
    return false;
}

gboolean gst_shmem_src_start(GstBaseSrc *base) {
    GstShmemSrc *self = GST_SHMEM_SRC(base);
    GST_OBJECT_LOCK(self);
    const int key = self->key, attach_id = self->attach_id;
    gchar *tag = g_strdup(self->tag);
    const guint delay = self->delay, timeout_ms = self->timeout_ms;
    const bool key_start = self->key_start, from_oldest = self->from_oldest;
    bool copy = self->copy;
    const int slots = static_cast<int>(self->frames_in_flight);
    const bool caps_from_queue = !self->caps_set;
    gst_caps_replace(&self->queue_caps, nullptr);
    GST_OBJECT_UNLOCK(self);

    if (key == 0 || tag == nullptr || *tag == '\0') {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("Set the key and the tag of the frame queue."), (nullptr));
        g_free(tag);
        return FALSE;
    }
    if (attach_id < 0 || attach_id >= SHM_REF_SLOTS) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                          ("Attach ID %d is out of range: a reader's attach ID is 0 to %d.", attach_id,
                           SHM_REF_SLOTS - 1),
                          (nullptr));
        g_free(tag);
        return FALSE;
    }
    gstshmem::OpenError why;
    Link *l = gstshmem::link_open(key, tag, attach_id, SHM_MODE_STREAM, false, &why);
    switch (why) {
        case gstshmem::OpenError::kNone: break;
        case gstshmem::OpenError::kNoBlock:
            GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("No block under key %d.", key),
                              ("allocate it first (shmem-allocate)"));
            break;
        case gstshmem::OpenError::kNoTag:
            GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("Block %d has no sector tagged '%s'.", key, tag), (nullptr));
            break;
        case gstshmem::OpenError::kWrongMode:
            GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("Sector '%s' of block %d is a cache sector, not a frame queue.",
                                                         tag, key), (nullptr));
            break;
        case gstshmem::OpenError::kNoMemory:
            GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("Out of memory."), (nullptr));
            break;
        case gstshmem::OpenError::kOtherWriter:  // only a writer's link claims its frame queue
            GST_ELEMENT_ERROR(self, RESOURCE, BUSY, ("Frame queue '%s' of block %d has another writer.", tag, key),
                              (nullptr));
            break;
    }
    if (l != nullptr && !attach_id_free(self, l, attach_id, key, tag)) {
        gstshmem::link_close(l);
        l = nullptr;
    }
    if (l == nullptr) {
        g_free(tag);
        return FALSE;
    }
    if (copy && l->sector->pCacheHeader == nullptr) {
        GST_ELEMENT_WARNING(self, RESOURCE, SETTINGS,
                            ("Attach ID %d has no add-on cache in block %d; frames come in place.", attach_id, key),
                            ("IDs 0 and 1 use the 'streaming' cache sector, ID 2 'recorder' or 'streaming'"));
        copy = false;
    }
    const bool timeshift = gstshmem::queue_is_timeshift(l->sector);
    if (delay > 0 && !timeshift)
        GST_ELEMENT_WARNING(self, RESOURCE, SETTINGS, ("'%s' is not a timeshift sector: delay has no effect.", tag),
                            (nullptr));
    g_free(tag);

    Run run;
    run.key = key;
    run.flags = copy ? SHM_QUERY_CACHE : SHM_QUERY_RING;
    if (key_start) run.flags |= SHM_QUERY_KEY_START;
    if (from_oldest) run.flags |= SHM_QUERY_FROM_OLDEST;
    run.delay = timeshift ? delay : 0;
    if (run.delay > 0) run.flags |= SHM_QUERY_HOLD_BACK;
    run.timeout_us = static_cast<gint64>(timeout_ms) * 1000;
    run.caps_from_queue = caps_from_queue;

    l->slots = slots;
    for (int i = 0; i <= slots; i++) {  // one more: the spare for copies
        l->clients[i] = new_client(l->sector);
        if (l->clients[i] == nullptr) {
            GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("Out of memory."), (nullptr));
            gstshmem::link_close(l);
            return FALSE;
        }
    }
    self->run = run;
    self->nav = 0;
    self->idle_since = 0;
    self->discont = true;
    self->warned_lost = false;
    self->interval_ms = 0;
    self->last_index = -1;
    self->have_anchor = false;
    self->have_exact = false;
    self->info_version = 0;
    self->caps_chosen = false;
    self->writer_pid = 0;
    self->writer_asked = 0;
    GST_OBJECT_LOCK(self);
    self->lost = 0;
    self->link = l;
    GST_OBJECT_UNLOCK(self);
    prefault_area(l->sector);
    GST_INFO_OBJECT(self, "reading frame queue of block %d as attach ID %d, flags 0x%x, delay %u ms", key, attach_id,
                    run.flags, run.delay);
    return TRUE;
}

gboolean gst_shmem_src_stop(GstBaseSrc *base) {
    GstShmemSrc *self = GST_SHMEM_SRC(base);
    GST_OBJECT_LOCK(self);
    Link *l = self->link;
    self->link = nullptr;
    GST_OBJECT_UNLOCK(self);
    // Buffers still downstream keep the link until they are freed.
    gstshmem::link_close(l);
    return TRUE;
}

gboolean gst_shmem_src_unlock(GstBaseSrc *base) {
    gstshmem::link_flush_element(GST_OBJECT_GET_LOCK(base), &GST_SHMEM_SRC(base)->link, true);
    return TRUE;
}

gboolean gst_shmem_src_unlock_stop(GstBaseSrc *base) {
    GstShmemSrc *self = GST_SHMEM_SRC(base);
    gstshmem::link_flush_element(GST_OBJECT_GET_LOCK(base), &self->link, false);
    self->discont = true;
    return TRUE;
}

GstCaps *gst_shmem_src_get_caps(GstBaseSrc *base, GstCaps *filter) {
    GstShmemSrc *self = GST_SHMEM_SRC(base);
    GST_OBJECT_LOCK(self);
    // Without the property, nothing before the queue's description is known
    // (the first frame tells).
    GstCaps *own = self->caps_set ? self->caps : self->queue_caps;
    GstCaps *caps = own != nullptr ? gst_caps_ref(own) : gst_caps_new_any();
    GST_OBJECT_UNLOCK(self);
    if (filter != nullptr) {
        GstCaps *both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(caps);
        caps = both;
    }
    return caps;
}

gboolean gst_shmem_src_set_caps(GstBaseSrc *base, GstCaps *caps) {
    GstShmemSrc *self = GST_SHMEM_SRC(base);
    if (gstshmem::raw_configure(&self->raw, caps)) return TRUE;
    GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("Raw video caps that describe no frame."), ("%" GST_PTR_FORMAT, caps));
    return FALSE;
}

// Frames come in place (or as copies of the frame's bytes), never from a
// pool: all that matters of downstream's answer is whether it takes a
// GstVideoMeta.
gboolean gst_shmem_src_decide_allocation(GstBaseSrc *base, GstQuery *query) {
    GST_SHMEM_SRC(base)->raw.downstream_meta = gstshmem::raw_accepts_meta(query);
    return GST_BASE_SRC_CLASS(gst_shmem_src_parent_class)->decide_allocation(base, query);
}

gboolean gst_shmem_src_query(GstBaseSrc *base, GstQuery *query) {
    if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY) {
        // A frame's tick may lie one clock step before its commit, and the
        // commit, the wake-up and the push take time of their own.
        const guint step = gShm_Clktck != 0 ? 1000u / gShm_Clktck : 10u;
        gst_query_set_latency(query, TRUE, 2 * step * GST_MSECOND, GST_CLOCK_TIME_NONE);
        return TRUE;
    }
    return GST_BASE_SRC_CLASS(gst_shmem_src_parent_class)->query(base, query);
}

void gst_shmem_src_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
    GstShmemSrc *self = GST_SHMEM_SRC(object);
    GST_OBJECT_LOCK(self);
    switch (id) {
        case PROP_KEY: self->key = g_value_get_int(value); break;
        case PROP_TAG:
            g_free(self->tag);
            self->tag = g_value_dup_string(value);
            break;
        case PROP_ATTACH_ID: self->attach_id = g_value_get_int(value); break;
        case PROP_DELAY: self->delay = g_value_get_uint(value); break;
        case PROP_KEY_START: self->key_start = g_value_get_boolean(value); break;
        case PROP_FROM_OLDEST: self->from_oldest = g_value_get_boolean(value); break;
        case PROP_COPY: self->copy = g_value_get_boolean(value); break;
        case PROP_CAPS: {
            const GstCaps *caps = gst_value_get_caps(value);
            gst_caps_replace(&self->caps, caps != nullptr ? const_cast<GstCaps *>(caps) : nullptr);
            self->caps_set = true;
            break;
        }
        case PROP_TIMEOUT_MS: self->timeout_ms = g_value_get_uint(value); break;
        case PROP_FRAMES_IN_FLIGHT: self->frames_in_flight = g_value_get_uint(value); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
    }
    GST_OBJECT_UNLOCK(self);
}

void gst_shmem_src_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
    GstShmemSrc *self = GST_SHMEM_SRC(object);
    GST_OBJECT_LOCK(self);
    switch (id) {
        case PROP_KEY: g_value_set_int(value, self->key); break;
        case PROP_TAG: g_value_set_string(value, self->tag); break;
        case PROP_ATTACH_ID: g_value_set_int(value, self->attach_id); break;
        case PROP_DELAY: g_value_set_uint(value, self->delay); break;
        case PROP_KEY_START: g_value_set_boolean(value, self->key_start); break;
        case PROP_FROM_OLDEST: g_value_set_boolean(value, self->from_oldest); break;
        case PROP_COPY: g_value_set_boolean(value, self->copy); break;
        case PROP_CAPS: gst_value_set_caps(value, self->caps); break;
        case PROP_TIMEOUT_MS: g_value_set_uint(value, self->timeout_ms); break;
        case PROP_FRAMES_IN_FLIGHT: g_value_set_uint(value, self->frames_in_flight); break;
        case PROP_LOST: g_value_set_uint64(value, self->lost); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
    }
    GST_OBJECT_UNLOCK(self);
}

void gst_shmem_src_finalize(GObject *object) {
    GstShmemSrc *self = GST_SHMEM_SRC(object);
    g_free(self->tag);
    gst_caps_replace(&self->caps, nullptr);
    gst_caps_replace(&self->queue_caps, nullptr);
    G_OBJECT_CLASS(gst_shmem_src_parent_class)->finalize(object);
}

}  // namespace

static void gst_shmem_src_class_init(GstShmemSrcClass *klass) {
    GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
    GstBaseSrcClass *base_class = GST_BASE_SRC_CLASS(klass);
    GstPushSrcClass *push_class = GST_PUSH_SRC_CLASS(klass);

    gobject_class->set_property = gst_shmem_src_set_property;
    gobject_class->get_property = gst_shmem_src_get_property;
    gobject_class->finalize = gst_shmem_src_finalize;

    const GParamFlags rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                    GST_PARAM_MUTABLE_READY);
    g_object_class_install_property(
        gobject_class, PROP_KEY,
        g_param_spec_int("key", "Key", "Key of the shared memory block (the shmkey of config_shmem.xml; 0x for hex)",
                         G_MININT, G_MAXINT, 0, rw));
    g_object_class_install_property(
        gobject_class, PROP_TAG,
        g_param_spec_string("tag", "Tag", "Tag of the frame queue to read", nullptr, rw));
    g_object_class_install_property(
        gobject_class, PROP_ATTACH_ID,
        g_param_spec_int("attach-id", "Attach ID",
                         "Attach ID of the reader: its holds count in the frames' reference bytes, so readers that run "
                         "at the same time need IDs of their own (one in use by another reader of the queue fails "
                         "the start); 0 to 15 (others fail the start), 0 to 2 can take add-on copies",
                         G_MININT, G_MAXINT, kDefaultAttachId, rw));
    g_object_class_install_property(
        gobject_class, PROP_DELAY,
        g_param_spec_uint("delay", "Delay",
                          "Timeshift: hand out each frame once it is this many ms old (a timeshift sector only); 0 live",
                          0, 86400000, 0, rw));
    g_object_class_install_property(
        gobject_class, PROP_KEY_START,
        g_param_spec_boolean("key-start", "Key start",
                             "Begin at a key frame, also after frames were lost: a reader that joins mid-stream decodes "
                             "from its first buffer",
                             TRUE, rw));
    g_object_class_install_property(
        gobject_class, PROP_FROM_OLDEST,
        g_param_spec_boolean("from-oldest", "From oldest",
                             "Begin at the oldest frame in the queue instead of the latest (with a lossless writer no "
                             "frame is missed)",
                             FALSE, rw));
    g_object_class_install_property(
        gobject_class, PROP_COPY,
        g_param_spec_boolean("copy", "Copy",
                             "Take frames as copies in the add-on cache sector (attach IDs 0 and 1: 'streaming', 2: "
                             "'recorder'), so that a slow pipeline never holds the writer back",
                             FALSE, rw));
    g_object_class_install_property(
        gobject_class, PROP_CAPS,
        g_param_spec_boxed("caps", "Caps", "Caps of the frames; unset: the description the writer publishes in the queue (shmemsink "
                           "does), renegotiated when it changes, else video/x-h264,stream-format=byte-stream,"
                           "alignment=au", GST_TYPE_CAPS,
                           rw));
    g_object_class_install_property(
        gobject_class, PROP_TIMEOUT_MS,
        g_param_spec_uint("timeout-ms", "Timeout",
                          "End the stream (EOS) when no new frame has come for this many ms; 0 waits until the writer ends its "
                          "stream or dies", 0,
                          G_MAXUINT, 0, rw));
    g_object_class_install_property(
        gobject_class, PROP_FRAMES_IN_FLIGHT,
        g_param_spec_uint("frames-in-flight", "Frames in flight",
                          "Frames handed out in place (zero copy) and not yet given back, at most: each holds its "
                          "frame in the queue; while all are downstream, the next frames are copied",
                          1, gstshmem::kMaxInFlight, kDefaultInFlight, rw));
    g_object_class_install_property(
        gobject_class, PROP_LOST,
        g_param_spec_uint64("lost", "Lost",
                            "Frames this reader lost since the start because it fell behind (downstream kept "
                            "buffers, a paused or stopped pipeline), about: counted from the frames' ticks",
                            0, G_MAXUINT64, 0, static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));

    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(
        element_class, "Shared memory frame queue source", "Source/Video",
        "Reads video frames (H.264/H.265 access units or raw video) from a frame queue of a shmem block, in place, "
        "live or timeshifted",
        "shmem developers");

    base_class->start = gst_shmem_src_start;
    base_class->stop = gst_shmem_src_stop;
    base_class->unlock = gst_shmem_src_unlock;
    base_class->unlock_stop = gst_shmem_src_unlock_stop;
    base_class->get_caps = gst_shmem_src_get_caps;
    base_class->query = gst_shmem_src_query;
    base_class->set_caps = gst_shmem_src_set_caps;
    base_class->decide_allocation = gst_shmem_src_decide_allocation;
    push_class->create = gst_shmem_src_create;

    GST_DEBUG_CATEGORY_INIT(gst_shmem_src_debug, "shmemsrc", 0, "shmem frame queue source");
}

static void gst_shmem_src_init(GstShmemSrc *self) {
    self->attach_id = kDefaultAttachId;
    self->key_start = TRUE;
    self->frames_in_flight = kDefaultInFlight;
    self->caps = gst_caps_from_string(kDefaultCaps);
    gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
    gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
    gst_base_src_set_do_timestamp(GST_BASE_SRC(self), FALSE);
}
