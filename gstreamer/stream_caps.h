// The caps of a frame queue's stream description, for every reader of it in
// GStreamer (shmemsrc, shmem-rtsp).
#pragma once

#include <gst/gst.h>

#include "shmem.h"

namespace gstshmem {

// The description's caps string when it ends within its field and parses to
// fixed caps, else H.264 or H.265 byte-stream caps made from its codec name,
// width, height and rate; null when neither tells (another codec, or none).
GstCaps *description_caps(const TStreamInfo &info);

}  // namespace gstshmem
