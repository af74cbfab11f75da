// The media of one frame queue for GStreamer's RTSP server: which caps its
// frames have (the queue's stream description, or H.264 when it has none)
// and the element chain that reads and payloads them.  Every client of one
// queue shares one media, so one reader with one attach ID serves them all.
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include <string>

#include "shmem.h"

namespace shmrtsp {

// What frames of a queue without a stream description are taken to be.
constexpr char kFallbackCaps[] = "video/x-h264,stream-format=byte-stream,alignment=au";

// The caps of a description (found: what SharedMem_GetStreamInfo returned,
// 1 or 0): its caps string, else one made from its codec, width, height and
// rate, else (nothing known) kFallbackCaps.  Null when the description names
// a codec the server has no caps for; *why says so.
GstCaps *caps_of_description(int found, const TStreamInfo &info, std::string *why);

// The parser and payloader for caps: h264parse / rtph264pay, h265parse /
// rtph265pay.  False, with *why, for anything else (raw video among it).
bool payload_chain(const GstCaps *caps, const char **parser, const char **payloader, std::string *why);

// A shared media factory for the frame queue tagged tag of the block of
// key, read with attach_id.  Each new media reads the queue's description
// when a client asks for it; the query of the URL does not make another media.
GstRTSPMediaFactory *queue_factory_new(int key, const char *tag, int attach_id);

}  // namespace shmrtsp
