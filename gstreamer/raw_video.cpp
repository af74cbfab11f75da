// Raw video frames in the frame queue's default layout (see raw_video.h).
#include "raw_video.h"

#include <cstring>

namespace gstshmem {

bool raw_configure(RawVideo *raw, GstCaps *caps) {
    raw->active = false;
    const GstStructure *s = caps != nullptr && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
    if (s == nullptr || !gst_structure_has_name(s, "video/x-raw")) return true;
    if (!gst_video_info_from_caps(&raw->info, caps) || raw->info.size == 0 || raw->info.size > G_MAXUINT32 - 3)
        return false;
    raw->active = true;
    return true;
}

namespace {

// A frame of buf as upstream laid it out (its GstVideoMeta, else the
// default layout); false when buf is too small or its meta does not match.
bool map_source(const RawVideo *raw, GstBuffer *buf, GstVideoFrame *frame) {
    GstVideoInfo info = raw->info;
    return gst_video_frame_map(frame, &info, buf, GST_MAP_READ) != FALSE;
}

bool default_layout(const RawVideo *raw, const GstVideoMeta *meta) {
    if (meta->n_planes != GST_VIDEO_INFO_N_PLANES(&raw->info)) return false;
    for (guint p = 0; p < meta->n_planes; p++)
        if (meta->offset[p] != GST_VIDEO_INFO_PLANE_OFFSET(&raw->info, p) ||
            meta->stride[p] != GST_VIDEO_INFO_PLANE_STRIDE(&raw->info, p))
            return false;
    return true;
}

}  // namespace

bool raw_fits(const RawVideo *raw, GstBuffer *buf) {
    const GstVideoMeta *meta = gst_buffer_get_video_meta(buf);
    if (meta == nullptr || default_layout(raw, meta)) return gst_buffer_get_size(buf) >= raw->info.size;
    GstVideoFrame frame;
    if (!map_source(raw, buf, &frame)) return false;
    gst_video_frame_unmap(&frame);
    return true;
}

bool raw_write(const RawVideo *raw, GstBuffer *buf, void *room) {
    const gsize size = raw->info.size;
    const GstVideoMeta *meta = gst_buffer_get_video_meta(buf);
    if (meta == nullptr || default_layout(raw, meta))  // the common case: one copy of the whole frame
        return gst_buffer_extract(buf, 0, room, size) == size;
    GstVideoFrame from, to;
    if (!map_source(raw, buf, &from)) return false;
    // The plane copy leaves the padding of the lines alone: zeros there, not
    // the bytes of an older frame.
    memset(room, 0, size);
    // The room as a buffer of the default layout, for the plane copy.
    GstBuffer *dest = gst_buffer_new_wrapped_full(static_cast<GstMemoryFlags>(0), room, size, 0, size, nullptr, nullptr);
    GstVideoInfo info = raw->info;
    bool ok = false;
    if (gst_video_frame_map(&to, &info, dest, GST_MAP_WRITE)) {
        ok = gst_video_frame_copy(&to, &from) != FALSE;
        gst_video_frame_unmap(&to);
    }
    gst_buffer_unref(dest);
    gst_video_frame_unmap(&from);
    return ok;
}

gboolean raw_propose_allocation(GstBaseSink *, GstQuery *query) {
    gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
    return TRUE;
}

bool raw_accepts_meta(GstQuery *query) {
    return gst_query_find_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr) != FALSE;
}

bool raw_frame(const RawVideo *raw, GstBuffer *buf, gsize frame_bytes) {
    if (!raw->active) return true;
    const GstVideoInfo *i = &raw->info;
    if (frame_bytes < i->size) return false;
    gst_buffer_set_size(buf, i->size);
    GST_BUFFER_FLAG_UNSET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
    if (raw->downstream_meta)
        gst_buffer_add_video_meta_full(buf, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_INFO_FORMAT(i),
                                       GST_VIDEO_INFO_WIDTH(i), GST_VIDEO_INFO_HEIGHT(i), GST_VIDEO_INFO_N_PLANES(i),
                                       const_cast<gsize *>(i->offset), const_cast<gint *>(i->stride));
    return true;
}

}  // namespace gstshmem
