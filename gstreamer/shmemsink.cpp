// shmemsink: a GstBaseSink that writes every buffer, one H.264 or H.265
// access unit, as one frame into a frame queue: reserve, copy, commit (the
// three steps of the writer), key frames plain and the others with
// SHM_FLAG_PFRAME, with SHM_FLAG_UNREAD when lossless.  Frame sizes are
// rounded up to 4 with zero bytes, which readers drop again (an access unit
// never ends in a zero byte).  Raw video (video/x-raw) goes the same way,
// every frame a key frame in the default layout of its caps (raw_video.h).
// Key frames may also go to a cache sector (snapshot-tag).
//
// The stream beside the frames: the negotiated caps (and the codec, size and
// rate read from them) are the queue's description, published again when
// they change and carried by the next key frame; every frame carries its
// running time and duration; EOS marks the end of the stream for readers.
//
// A frame that a reader holds never keeps the writer out: the sink writes
// as a writer that steps over held frames, so a stuck reader (a paused
// pipeline, a slow network sink, a stopped process) loses frames itself and
// costs nobody else anything.  When readers keep the writer out all the
// same (unread frames when lossless, or more held frames than can be
// stepped over) the sink either waits in the writer wait -- back-pressure on
// the pipeline -- or drops the frame and every frame up to the next key
// frame, so that readers never get a frame whose reference is missing.  When
// the same frame has kept it out for stall-ms, the sink resets the sector,
// but only when no live reader holds frames there (the reset would change
// bytes it is reading): on a block that knows which readers are alive, a
// live holder makes the sink wait on instead, with a warning.
//
// Locks: the object lock for the properties and the counters; the render
// thread alone calls the library's writer; the link's lock only around the
// waits, which unlock() cuts short.
#include "shmemsink.h"

#include <cstring>

#include "link.h"
#include "queue_view.h"
#include "raw_video.h"

GST_DEBUG_CATEGORY_STATIC(gst_shmem_sink_debug);
#define GST_CAT_DEFAULT gst_shmem_sink_debug

using gstshmem::Link;

namespace {

// Serves both the property's declared default and the value gst_shmem_sink_init stores. GObject
// does not copy a declared default into the instance, so the two places have to agree.
constexpr guint kDefaultStallMs = 2000;
// A reservation that fails without a refusal (no semaphore) is tried again
// this often, and given up after kSemaphoreGiveUpUs.
constexpr gint64 kSemaphoreRetryUs = 1000;
// Counted from the first such failure for one frame. With a retry about every millisecond this is
// some 2000 attempts before the stream ends with an error.
constexpr gint64 kSemaphoreGiveUpUs = 2000 * 1000;

enum OnRefused { ON_REFUSED_WAIT, ON_REFUSED_DROP };

// GObject property IDs start at 1, so PROP_0 only fills the reserved zero.
enum {
    PROP_0,
    PROP_KEY,
    PROP_TAG,
    PROP_LOSSLESS,
    PROP_SNAPSHOT_TAG,
    PROP_ON_REFUSED,
    PROP_STALL_MS,
    PROP_FRAMES,
    PROP_DROPPED,
    PROP_RESETS,
};

GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-h264, stream-format=(string)byte-stream, alignment=(string)au; "
                    "video/x-h265, stream-format=(string)byte-stream, alignment=(string)au; " SHMEM_RAW_VIDEO_CAPS));

}  // namespace

struct _GstShmemSink {
    GstBaseSink parent;

    // Properties and counters, under the object lock.
    gint key;
    gchar *tag;
    gboolean lossless;
    gchar *snapshot_tag;
    gint on_refused;
    guint stall_ms;
    // Zeroed by start and not by stop, so the totals of a finished run can still be read
    // afterwards.
    guint64 frames, dropped, resets;

    // Set by start and cleared by stop under the object lock; the render
    // thread's otherwise.
    Link *link;
    int run_key;
    bool run_lossless, run_drop;
    guint run_stall_ms;
    bool drop_to_key;    // a frame was dropped: drop up to the next key frame
    bool warned_drop;
    bool warned_live_holder;  // a live reader's hold stopped a reset
    // The description of the caps, the streaming thread's: set_caps fills
    // it, the next reservation publishes it (the library keeps a copy).
    TStreamInfo info;
    bool have_info, info_pending;
    gstshmem::RawVideo raw;   // the caps' frame layout, when they are raw video
};

// The macro declares static gst_shmem_sink_init and gst_shmem_sink_class_init and defines
// gst_shmem_sink_parent_class. That is why those two functions stand outside the unnamed
// namespace: inside it they would be different functions.
G_DEFINE_TYPE(GstShmemSink, gst_shmem_sink, GST_TYPE_BASE_SINK)

GType gst_shmem_sink_on_refused_get_type(void) {
    // Zero means not registered yet. g_once_init_enter lets one thread register the type while
    // others wait for the result. GLib keeps the pointer to the values table, so the table has to
    // be static and end with the null entry.
    static gsize type = 0;
    static const GEnumValue values[] = {
        {ON_REFUSED_WAIT, "Wait until the readers let the writer in (back-pressure)", "wait"},
        {ON_REFUSED_DROP, "Drop the frame, and the frames up to the next key frame", "drop"},
        {0, nullptr, nullptr},
    };
    if (g_once_init_enter(&type)) g_once_init_leave(&type, g_enum_register_static("GstShmemSinkOnRefused", values));
    return type;
}

namespace {

// The frame of buf into room (size bytes): an access unit as it is, a raw
// frame in the default layout of the caps.
void copy_frame(const GstShmemSink *self, GstBuffer *buf, void *room, gsize size) {
    if (self->raw.active) gstshmem::raw_write(&self->raw, buf, room);
    else gst_buffer_extract(buf, 0, room, size);
}

// Takes the object lock because get_property may read the counter from another thread. The lock is
// not recursive, so a caller must not hold it already.
void count(GstShmemSink *self, guint64 *counter) {
    GST_OBJECT_LOCK(self);
    (*counter)++;
    GST_OBJECT_UNLOCK(self);
}

// A copy of a key frame in the snapshot cache sector; skipped when it does
// not fit a buffer or every buffer is in use (readers of snapshots hold them).
void store_snapshot(GstShmemSink *self, TShmSector *snapshot, GstBuffer *buf, uint32_t size) {
    const TCacheHeader *c = static_cast<const TCacheHeader *>(snapshot->pHeader);
    void *room = nullptr;
    if (size > c->dwCacheUnit || SharedMem_RequestWriteCache(snapshot, &room, size) != 0) {
        GST_DEBUG_OBJECT(self, "no snapshot of a key frame of %u bytes", size);
        return;
    }
    copy_frame(self, buf, room, size);
    TWriteParam w;
    w.pData = room;
    w.dwFlags = 0;
    w.dwSize = size;
    w.dwTimeTick = 0;
    if (SharedMem_UpdateWriteCache(snapshot, &w) != 0) GST_DEBUG_OBJECT(self, "the snapshot commit failed");
}

// Returns GST_FLOW_OK so that the pipeline keeps running. Setting drop_to_key makes one refusal
// cost the rest of the group: with frames K P1 P2 P3 K and P1 refused, P1, P2 and P3 are all
// counted as dropped, and the second K is tried again. A refused key frame starts the same
// skipping.
GstFlowReturn drop(GstShmemSink *self, const char *why) {
    count(self, &self->dropped);
    self->drop_to_key = true;
    if (!self->warned_drop) {
        self->warned_drop = true;
        GST_ELEMENT_WARNING(self, RESOURCE, WRITE, ("Dropping frames: %s.", why),
                            ("counted in the 'dropped' property; this warning comes once"));
    }
    return GST_FLOW_OK;
}

// The attach IDs that hold frames of the queue and have a process alive, 0
// when none does or the block cannot tell (made by a build without
// liveness: a reset is then the only way past a dead reader's hold).  The
// first time a live holder stops a reset it says so.
uint32_t live_holders(GstShmemSink *self, Link *l) {
    uint32_t live = 0;
    if (SharedMem_GetLiveAttachIDs(l->block, &live, nullptr) != 0) return 0;
    const uint32_t both = live & gstshmem::queue_holders(l->sector);
    if (both != 0 && !self->warned_live_holder) {
        self->warned_live_holder = true;
        GST_ELEMENT_WARNING(self, RESOURCE, WRITE,
                            ("Live readers (attach IDs 0x%x) hold frames of the queue; it is not reset.", both),
                            ("block %d", self->run_key));
    }
    return both;
}

// The description of caps: the caps string (none when it does not fit), the
// codec from the media type ("video/x-h264" is "h264"), the size and the
// frame rate (0/0 when unknown or variable).
void describe_caps(GstShmemSink *self, GstCaps *caps, TStreamInfo *info) {
    memset(info, 0, sizeof *info);
    gchar *text = gst_caps_to_string(caps);
    if (strlen(text) < sizeof info->szCaps)
        memcpy(info->szCaps, text, strlen(text) + 1);
    else
        GST_WARNING_OBJECT(self, "caps of %" G_GSIZE_FORMAT " characters: published without the caps string", strlen(text));
    g_free(text);
    const GstStructure *st = gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
    if (st == nullptr) return;
    const char *name = gst_structure_get_name(st);
    if (g_str_has_prefix(name, "video/x-")) name += strlen("video/x-");
    g_strlcpy(info->szCodec, name, sizeof info->szCodec);
    gint width = 0, height = 0, num = 0, den = 0;
    if (gst_structure_get_int(st, "width", &width) && width > 0) info->dwWidth = static_cast<uint32_t>(width);
    if (gst_structure_get_int(st, "height", &height) && height > 0) info->dwHeight = static_cast<uint32_t>(height);
    if (gst_structure_get_fraction(st, "framerate", &num, &den) && num > 0 && den > 0) {
        info->dwRateNum = static_cast<uint32_t>(num);
        info->dwRateDen = static_cast<uint32_t>(den);
    }
}

gboolean gst_shmem_sink_set_caps(GstBaseSink *base, GstCaps *caps) {
    GstShmemSink *self = GST_SHMEM_SINK(base);
    if (!gstshmem::raw_configure(&self->raw, caps)) {
        GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("Raw video caps that describe no frame."),
                          ("%" GST_PTR_FORMAT, caps));
        return FALSE;
    }
    TStreamInfo next;
    describe_caps(self, caps, &next);
    next.dwVersion = self->info.dwVersion;
    if (self->have_info && memcmp(&next, &self->info, sizeof next) == 0) return TRUE;  // nothing new for readers
    self->info = next;
    self->have_info = self->info_pending = true;
    GST_INFO_OBJECT(self, "the queue's description: %s", next.szCaps);
    return TRUE;
}

// With the first key frame after caps came: the description that key frames
// carry from now on.
void publish_description(GstShmemSink *self, Link *l) {
    if (!self->info_pending) return;
    self->info_pending = false;
    if (SharedMem_SetStreamInfo(l->sector, &self->info) != 0)
        GST_WARNING_OBJECT(self, "the description of the stream was refused");
}

// The frame's running time and duration in ns (SHM_TIME_NONE when the buffer
// has none), and whether it is a delta unit.
TFrameMeta frame_meta(GstBaseSink *base, GstBuffer *buf, bool key) {
    TFrameMeta m;
    memset(&m, 0, sizeof m);
    GstClockTime pts = GST_BUFFER_PTS_IS_VALID(buf) ? GST_BUFFER_PTS(buf) : GST_BUFFER_DTS(buf);
    if (GST_CLOCK_TIME_IS_VALID(pts)) pts = gst_segment_to_running_time(&base->segment, GST_FORMAT_TIME, pts);
    m.qwPts = GST_CLOCK_TIME_IS_VALID(pts) ? pts : SHM_TIME_NONE;
    m.qwDuration = GST_BUFFER_DURATION_IS_VALID(buf) ? GST_BUFFER_DURATION(buf) : SHM_TIME_NONE;
    m.dwFlags = key ? 0u : SHM_FLAG_PFRAME;
    return m;
}

GstFlowReturn gst_shmem_sink_render(GstBaseSink *base, GstBuffer *buf) {
    GstShmemSink *self = GST_SHMEM_SINK(base);
    Link *l = self->link;  // set before the first buffer, cleared after the last
    if (l == nullptr) return GST_FLOW_FLUSHING;
    if (self->raw.active && !gstshmem::raw_fits(&self->raw, buf)) {
        GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("A buffer does not hold a whole frame of the negotiated raw video caps."),
                          ("%" G_GSIZE_FORMAT " bytes, a frame is %" G_GSIZE_FORMAT, gst_buffer_get_size(buf),
                           self->raw.info.size));
        return GST_FLOW_ERROR;
    }
    const gsize size = self->raw.active ? self->raw.info.size : gst_buffer_get_size(buf);
    if (size == 0) return GST_FLOW_OK;
    const bool key = self->raw.active || !GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
    const uint32_t area = gstshmem::queue_area(l->sector);
    if (size > area || size > G_MAXUINT32 - 3) {
        GST_ELEMENT_ERROR(self, RESOURCE, WRITE,
                          ("A frame of %" G_GSIZE_FORMAT " bytes is larger than the data area of the frame queue (%u bytes).",
                           size, area),
                          ("block %d", self->run_key));
        return GST_FLOW_ERROR;
    }
    if (self->drop_to_key) {
        if (!key) return drop(self, "the frames after a dropped one cannot be decoded");
        self->drop_to_key = false;
    }
    const uint32_t need = (static_cast<uint32_t>(size) + 3u) & ~3u;
    if (key) publish_description(self, l);  // the frames up to the next key frame belong to the one before
    const TFrameMeta meta = frame_meta(base, buf, key);
    gint64 since = 0, failing_since = 0;
    int last_index = -1;
    uint32_t last_tick = 0;
    for (;;) {
        void *room = nullptr;
        if (SharedMem_RequestWriteFrame(l->sector, &room, need, &meta) == 0) {
            copy_frame(self, buf, room, size);
            memset(static_cast<uint8_t *>(room) + size, 0, need - size);
            TWriteParam w;
            w.pData = room;
            w.dwFlags = (key ? 0u : SHM_FLAG_PFRAME) | (self->run_lossless ? SHM_FLAG_UNREAD : 0u);
            w.dwSize = need;
            w.dwTimeTick = 0;  // the commit stamps the clock's tick
            if (SharedMem_UpdateWrite(l->sector, &w) != 0) {
                GST_ELEMENT_ERROR(self, RESOURCE, WRITE, ("The commit of a frame failed."),
                                  ("was the sector reconfigured? block %d", self->run_key));
                return GST_FLOW_ERROR;
            }
            count(self, &self->frames);
            if (key && l->snapshot != nullptr) store_snapshot(self, l->snapshot, buf, static_cast<uint32_t>(size));
            return GST_FLOW_OK;
        }
        int error = SHM_WERR_NONE;
        SharedMem_GetLastError(l->sector, &error);
        const gint64 now = g_get_monotonic_time();
        if (error == SHM_WERR_TOO_LARGE) {  // the area was made smaller meanwhile
            GST_ELEMENT_ERROR(self, RESOURCE, WRITE,
                              ("A frame of %" G_GSIZE_FORMAT " bytes is larger than the data area of the frame queue "
                               "(now %u bytes).",
                               size, gstshmem::queue_area(l->sector)),
                              ("block %d", self->run_key));
            return GST_FLOW_ERROR;
        }
        if (error != SHM_WERR_OCCUPIED && error != SHM_WERR_UNREAD) {
            // No refusal: the semaphore could not be taken.
            if (gstshmem::block_removed(l)) {
                GST_ELEMENT_ERROR(self, RESOURCE, WRITE, ("The block under key %d was removed.", self->run_key),
                                  (nullptr));
                return GST_FLOW_ERROR;
            }
            if (failing_since == 0) failing_since = now;
            if (now - failing_since > kSemaphoreGiveUpUs) {
                GST_ELEMENT_ERROR(self, RESOURCE, WRITE, ("The reservation of a frame keeps failing."),
                                  ("block %d", self->run_key));
                return GST_FLOW_ERROR;
            }
            g_mutex_lock(&l->lock);
            const int r = gstshmem::link_sleep(l, now + kSemaphoreRetryUs);
            g_mutex_unlock(&l->lock);
            if (r != 0) return GST_FLOW_FLUSHING;
            continue;
        }
        if (self->run_drop)
            return drop(self, error == SHM_WERR_UNREAD ? "readers have not read the queue's frames yet"
                                                       : "readers hold the queue's frames");
        // The same frame in the way keeps its clock; another one starts anew.
        uint32_t flags = 0, tick = 0;
        const int refused = l->sector->iRefusedIndex;
        gstshmem::queue_entry(l->sector, refused, &flags, &tick);
        if (since == 0 || refused != last_index || tick != last_tick) {
            since = now;
            last_index = refused;
            last_tick = tick;
        } else if (self->run_stall_ms != 0 && now - since >= static_cast<gint64>(self->run_stall_ms) * 1000 &&
                   live_holders(self, l) != 0) {
            since = now;  // a live reader's hold: a reset would change bytes it reads; wait on
        } else if (self->run_stall_ms != 0 && now - since >= static_cast<gint64>(self->run_stall_ms) * 1000) {
            GST_ELEMENT_WARNING(self, RESOURCE, WRITE,
                                ("Entry %d, %s, has kept the writer out for %" G_GINT64_FORMAT " ms; resetting the "
                                 "sector.",
                                 refused, error == SHM_WERR_UNREAD ? "not read by anybody yet" : "held by a reader",
                                 (now - since) / 1000),
                                ("block %d", self->run_key));
            if (SharedMem_ResetSector(l->sector) != 0) {
                GST_ELEMENT_ERROR(self, RESOURCE, WRITE, ("The reset of the frame queue failed."),
                                  ("block %d", self->run_key));
                return GST_FLOW_ERROR;
            }
            count(self, &self->resets);
            since = 0;
            continue;
        }
        const gint64 deadline = self->run_stall_ms != 0 ? since + static_cast<gint64>(self->run_stall_ms) * 1000 : -1;
        g_mutex_lock(&l->lock);
        const int r = gstshmem::link_wait_writable(l, deadline);
        g_mutex_unlock(&l->lock);
        if (r == gstshmem::kWaitFlushing) return GST_FLOW_FLUSHING;
        if (r == SHM_WAIT_REMOVED) {
            GST_ELEMENT_ERROR(self, RESOURCE, WRITE, ("The block under key %d was removed.", self->run_key), (nullptr));
            return GST_FLOW_ERROR;
        }
    }
}

gboolean gst_shmem_sink_start(GstBaseSink *base) {
    GstShmemSink *self = GST_SHMEM_SINK(base);
    GST_OBJECT_LOCK(self);
    const int key = self->key;
    gchar *tag = g_strdup(self->tag);
    gchar *snapshot_tag = g_strdup(self->snapshot_tag);
    self->run_key = key;
    self->run_lossless = self->lossless;
    self->run_drop = self->on_refused == ON_REFUSED_DROP;
    self->run_stall_ms = self->stall_ms;
    self->frames = self->dropped = self->resets = 0;
    GST_OBJECT_UNLOCK(self);
    self->drop_to_key = false;
    self->warned_drop = false;
    self->warned_live_holder = false;
    self->info_pending = self->have_info;  // a restarted sink describes its stream again

    Link *l = nullptr;
    if (key == 0 || tag == nullptr || *tag == '\0') {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("Set the key and the tag of the frame queue."), (nullptr));
    } else {
        gstshmem::OpenError why = gstshmem::OpenError::kNone;
        const char *failed = tag;  // the sector the error names
        const char *wanted = "a frame queue";
        int other = 0;
        l = gstshmem::link_open(key, tag, gstshmem::kWriterAttachId, SHM_MODE_STREAM, true, &why, &other);
        if (l != nullptr && snapshot_tag != nullptr && *snapshot_tag != '\0') {
            why = gstshmem::link_open_snapshot(l, snapshot_tag);
            failed = snapshot_tag;
            wanted = "a cache sector";
            if (why != gstshmem::OpenError::kNone) {
                gstshmem::link_close(l);
                l = nullptr;
            }
        }
        switch (why) {
            case gstshmem::OpenError::kNone: break;
            case gstshmem::OpenError::kNoBlock:
                GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("No block under key %d.", key),
                                  ("allocate it first (shmem-allocate)"));
                break;
            case gstshmem::OpenError::kNoTag:
                GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("Block %d has no sector tagged '%s'.", key, failed),
                                  (nullptr));
                break;
            case gstshmem::OpenError::kWrongMode:
                GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("Sector '%s' of block %d is not %s.", failed, key, wanted),
                                  (nullptr));
                break;
            case gstshmem::OpenError::kNoMemory:
                GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("Out of memory."), (nullptr));
                break;
            case gstshmem::OpenError::kOtherWriter:
                if (other > 0)
                    GST_ELEMENT_ERROR(self, RESOURCE, BUSY,
                                      ("Frame queue '%s' of block %d is written by process %d.", tag, key, other),
                                      ("a frame queue has one writer; stop the other one first"));
                else
                    GST_ELEMENT_ERROR(self, RESOURCE, BUSY, ("Frame queue '%s' of block %d has another writer.", tag, key),
                                      ("a frame queue has one writer; stop the other one first"));
                break;
        }
    }
    g_free(tag);
    g_free(snapshot_tag);
    if (l == nullptr) return FALSE;
    GST_OBJECT_LOCK(self);
    self->link = l;
    GST_OBJECT_UNLOCK(self);
    GST_INFO_OBJECT(self, "writing the frame queue of block %d (data area %u bytes)", key,
                    gstshmem::queue_area(l->sector));
    return TRUE;
}

// The slot is emptied before the link is closed, so a later unlock() finds nothing. One already
// under way holds its own reference, which keeps the link alive until it is finished.
gboolean gst_shmem_sink_stop(GstBaseSink *base) {
    GstShmemSink *self = GST_SHMEM_SINK(base);
    GST_OBJECT_LOCK(self);
    Link *l = self->link;
    self->link = nullptr;
    GST_OBJECT_UNLOCK(self);
    // Does not wait for the waiter thread, so the block can stay attached for up to about a second
    // after stop returns, until the current slice of the wait ends. A null link is accepted.
    gstshmem::link_close(l);  // the writer holds nothing: closing is all there is
    return TRUE;
}

// EOS: readers that reach the last frame end their streams too.
gboolean gst_shmem_sink_event(GstBaseSink *base, GstEvent *event) {
    GstShmemSink *self = GST_SHMEM_SINK(base);
    Link *l = self->link;  // EOS comes on the streaming thread, as the buffers do
    if (GST_EVENT_TYPE(event) == GST_EVENT_EOS && l != nullptr && SharedMem_EndStream(l->sector) != 0)
        GST_WARNING_OBJECT(self, "the end of the stream could not be marked");
    return GST_BASE_SINK_CLASS(gst_shmem_sink_parent_class)->event(base, event);
}

// Called from another thread to get render out of link_sleep or link_wait_writable, which then
// makes it return GST_FLOW_FLUSHING. The flag stays set, so later waits return at once, but a
// reservation that needs no wait still goes through.
gboolean gst_shmem_sink_unlock(GstBaseSink *base) {
    gstshmem::link_flush_element(GST_OBJECT_GET_LOCK(base), &GST_SHMEM_SINK(base)->link, true);
    return TRUE;
}

// Clears the flag on the link so that render may wait again. A newly opened link starts with it
// clear.
gboolean gst_shmem_sink_unlock_stop(GstBaseSink *base) {
    gstshmem::link_flush_element(GST_OBJECT_GET_LOCK(base), &GST_SHMEM_SINK(base)->link, false);
    return TRUE;
}

// The old string is freed under the same lock under which start duplicates it, so start never
// copies from freed memory. The counters have no case here because they are read-only.
void gst_shmem_sink_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
    GstShmemSink *self = GST_SHMEM_SINK(object);
    GST_OBJECT_LOCK(self);
    switch (id) {
        case PROP_KEY: self->key = g_value_get_int(value); break;
        case PROP_TAG:
            g_free(self->tag);
            self->tag = g_value_dup_string(value);
            break;
        case PROP_LOSSLESS: self->lossless = g_value_get_boolean(value); break;
        case PROP_SNAPSHOT_TAG:
            g_free(self->snapshot_tag);
            self->snapshot_tag = g_value_dup_string(value);
            break;
        case PROP_ON_REFUSED: self->on_refused = g_value_get_enum(value); break;
        case PROP_STALL_MS: self->stall_ms = g_value_get_uint(value); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
    }
    GST_OBJECT_UNLOCK(self);
}

void gst_shmem_sink_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
    GstShmemSink *self = GST_SHMEM_SINK(object);
    GST_OBJECT_LOCK(self);
    switch (id) {
        case PROP_KEY: g_value_set_int(value, self->key); break;
        // g_value_set_string makes a copy, so the caller's value stays valid when the property is
        // replaced after the unlock.
        case PROP_TAG: g_value_set_string(value, self->tag); break;
        case PROP_LOSSLESS: g_value_set_boolean(value, self->lossless); break;
        case PROP_SNAPSHOT_TAG: g_value_set_string(value, self->snapshot_tag); break;
        case PROP_ON_REFUSED: g_value_set_enum(value, self->on_refused); break;
        case PROP_STALL_MS: g_value_set_uint(value, self->stall_ms); break;
        case PROP_FRAMES: g_value_set_uint64(value, self->frames); break;
        case PROP_DROPPED: g_value_set_uint64(value, self->dropped); break;
        case PROP_RESETS: g_value_set_uint64(value, self->resets); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
    }
    GST_OBJECT_UNLOCK(self);
}

// Frees only the property strings; the link belongs to a run and is released by stop. The parent's
// finalize comes last, because it tears down the rest of the object.
void gst_shmem_sink_finalize(GObject *object) {
    GstShmemSink *self = GST_SHMEM_SINK(object);
    g_free(self->tag);
    g_free(self->snapshot_tag);
    G_OBJECT_CLASS(gst_shmem_sink_parent_class)->finalize(object);
}

}  // namespace

static void gst_shmem_sink_class_init(GstShmemSinkClass *klass) {
    GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
    GstBaseSinkClass *base_class = GST_BASE_SINK_CLASS(klass);

    gobject_class->set_property = gst_shmem_sink_set_property;
    gobject_class->get_property = gst_shmem_sink_get_property;
    gobject_class->finalize = gst_shmem_sink_finalize;

    const GParamFlags rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                    GST_PARAM_MUTABLE_READY);
    const GParamFlags ro = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(
        gobject_class, PROP_KEY,
        g_param_spec_int("key", "Key", "Key of the shared memory block (the shmkey of config_shmem.xml; 0x for hex)",
                         G_MININT, G_MAXINT, 0, rw));
    g_object_class_install_property(
        gobject_class, PROP_TAG, g_param_spec_string("tag", "Tag", "Tag of the frame queue to write", nullptr, rw));
    g_object_class_install_property(
        gobject_class, PROP_LOSSLESS,
        g_param_spec_boolean("lossless", "Lossless",
                             "Commit frames unread (SHM_FLAG_UNREAD): the writer never overwrites a frame before a "
                             "reader took it",
                             FALSE, rw));
    g_object_class_install_property(
        gobject_class, PROP_SNAPSHOT_TAG,
        g_param_spec_string("snapshot-tag", "Snapshot tag",
                            "Also store every key frame in the cache sector with this tag (none when unset)", nullptr,
                            rw));
    g_object_class_install_property(
        gobject_class, PROP_ON_REFUSED,
        g_param_spec_enum("on-refused", "On refused",
                          "What to do while readers keep the writer out: wait (back-pressure on the pipeline) or drop "
                          "frames and count them",
                          GST_TYPE_SHMEM_SINK_ON_REFUSED, ON_REFUSED_WAIT, rw));
    g_object_class_install_property(
        gobject_class, PROP_STALL_MS,
        g_param_spec_uint("stall-ms", "Stall",
                          "Reset the frame queue when the same frame has kept the writer out for this many ms and no "
                          "live reader holds frames there; 0 waits for ever",
                          0, 86400000, kDefaultStallMs, rw));
    g_object_class_install_property(
        gobject_class, PROP_FRAMES,
        g_param_spec_uint64("frames", "Frames", "Frames written since the start", 0, G_MAXUINT64, 0, ro));
    g_object_class_install_property(
        gobject_class, PROP_DROPPED,
        g_param_spec_uint64("dropped", "Dropped", "Frames dropped since the start (on-refused=drop)", 0, G_MAXUINT64,
                            0, ro));
    g_object_class_install_property(
        gobject_class, PROP_RESETS,
        g_param_spec_uint64("resets", "Resets", "Resets of the frame queue after a stall since the start", 0,
                            G_MAXUINT64, 0, ro));

    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_set_static_metadata(
        element_class, "Shared memory frame queue sink", "Sink/Video",
        "Writes H.264/H.265 access units or raw video frames into a frame queue of a shmem block, one frame per "
        "buffer, for any number of readers",
        "shmem developers");

    base_class->start = gst_shmem_sink_start;
    base_class->stop = gst_shmem_sink_stop;
    base_class->unlock = gst_shmem_sink_unlock;
    base_class->unlock_stop = gst_shmem_sink_unlock_stop;
    base_class->render = gst_shmem_sink_render;
    base_class->set_caps = gst_shmem_sink_set_caps;
    base_class->event = gst_shmem_sink_event;
    base_class->propose_allocation = gstshmem::raw_propose_allocation;

    gst_type_mark_as_plugin_api(GST_TYPE_SHMEM_SINK_ON_REFUSED, static_cast<GstPluginAPIFlags>(0));
    GST_DEBUG_CATEGORY_INIT(gst_shmem_sink_debug, "shmemsink", 0, "shmem frame queue sink");
}

// Sets only the fields that must not be left to chance or differ from zero; key, tags, lossless
// and counters rely on the zero-filled instance, which matches their declared defaults.
static void gst_shmem_sink_init(GstShmemSink *self) {
    self->on_refused = ON_REFUSED_WAIT;
    self->stall_ms = kDefaultStallMs;
}
