// Raw video (video/x-raw) through a frame queue: every frame is a key frame
// and is stored in the default layout of its caps (GstVideoInfo: planes one
// after the other, strides rounded up to 4), so the caps alone tell a reader
// where each plane is.  The sink takes buffers of any layout that upstream
// describes with a GstVideoMeta and copies them plane by plane into that
// layout (its write into the queue is a copy anyway, so a padded source
// costs nothing extra); the source hands frames out in place and adds a
// GstVideoMeta when downstream accepts one.  No locks: each element calls
// these on its streaming thread alone.
#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>

namespace gstshmem {

// The formats both elements take (any frame size and rate).
#define SHMEM_RAW_VIDEO_CAPS                                                                                         \
    "video/x-raw, format=(string){ I420, YV12, NV12, NV21, Y42B, Y444, YUY2, UYVY, RGB, BGR, RGBx, BGRx, xRGB, "     \
    "xBGR, RGBA, BGRA, ARGB, ABGR, GRAY8, GRAY16_LE, GRAY16_BE }, width=(int)[1, 32767], height=(int)[1, 32767], " \
    "framerate=(fraction)[0/1, 2147483647/1]"

struct RawVideo {
    bool active;              // the negotiated caps are video/x-raw
    GstVideoInfo info;        // their default layout; info.size bytes a frame
    bool downstream_meta;     // source: downstream accepts a GstVideoMeta
};

// Takes the negotiated caps: raw ones fill raw->info, others make raw
// inactive.  False for video/x-raw caps that do not describe a frame.
bool raw_configure(RawVideo *raw, GstCaps *caps);

// Sink: whether buf holds one whole frame of raw's caps (through its
// GstVideoMeta when it has one, else as the default layout).
bool raw_fits(const RawVideo *raw, GstBuffer *buf);
// Sink: copies the frame in buf into room (raw->info.size bytes) in the
// default layout; false (room unchanged) when buf does not hold one.
bool raw_write(const RawVideo *raw, GstBuffer *buf, void *room);
// Sink: tells upstream that buffers may come with a GstVideoMeta (any
// strides and plane offsets).
gboolean raw_propose_allocation(GstBaseSink *sink, GstQuery *query);

// Source: whether the allocation query downstream answered takes a
// GstVideoMeta.
bool raw_accepts_meta(GstQuery *query);
// Source: makes buf, whose memory holds all frame_bytes of a frame of the
// queue, a raw frame: exactly a frame of the caps long, a key frame, with a
// GstVideoMeta of the default layout when downstream takes one.  True
// without a change when the caps are not raw; false when the frame is
// shorter than the caps say.
bool raw_frame(const RawVideo *raw, GstBuffer *buf, gsize frame_bytes);

}  // namespace gstshmem
