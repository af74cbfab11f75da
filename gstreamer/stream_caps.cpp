/*
 * Turns a frame queue's stream description into GStreamer caps, checking each text and number
 * before it is used and falling back from the caps text to the codec name.
 */
#include "stream_caps.h"

#include <cstring>

namespace gstshmem {

// A non-null result is a reference the caller owns and must unref.
GstCaps *description_caps(const TStreamInfo &info) {
    // The texts came out of the segment: only what ends within its field.
    if (info.szCaps[0] != '\0' && strnlen(info.szCaps, sizeof info.szCaps) < sizeof info.szCaps) {
        GstCaps *caps = gst_caps_from_string(info.szCaps);
        // Text with a range, such as width=[1,1920], parses but is not fixed, so it is released
        // and the codec name decides.
        if (caps != nullptr && gst_caps_is_fixed(caps)) return caps;
        if (caps != nullptr) gst_caps_unref(caps);
    }
    // Bounded because the field may lack its zero byte; requiring length 4 keeps "h264x" from
    // matching.
    const size_t length = strnlen(info.szCodec, sizeof info.szCodec);
    const char *media = length == 4 && memcmp(info.szCodec, "h264", 4) == 0   ? "video/x-h264"
                        : length == 4 && memcmp(info.szCodec, "h265", 4) == 0 ? "video/x-h265"
                                                                               : nullptr;
    if (media == nullptr) return nullptr;
    GstCaps *caps = gst_caps_new_simple(media, "stream-format", G_TYPE_STRING, "byte-stream", "alignment",
                                        G_TYPE_STRING, "au", nullptr);
    // Set only as a pair: 1920x0 leaves out both, and a value above G_MAXINT would not fit gint.
    if (info.dwWidth > 0 && info.dwHeight > 0 && info.dwWidth <= G_MAXINT && info.dwHeight <= G_MAXINT)
        gst_caps_set_simple(caps, "width", G_TYPE_INT, static_cast<gint>(info.dwWidth), "height", G_TYPE_INT,
                            static_cast<gint>(info.dwHeight), nullptr);
    if (info.dwRateNum > 0 && info.dwRateDen > 0 && info.dwRateNum <= G_MAXINT && info.dwRateDen <= G_MAXINT)
        gst_caps_set_simple(caps, "framerate", GST_TYPE_FRACTION, static_cast<gint>(info.dwRateNum),
                            static_cast<gint>(info.dwRateDen), nullptr);
    return caps;
}

}  // namespace gstshmem
