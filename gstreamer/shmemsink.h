// shmemsink: writes H.264/H.265 access units into a frame queue (see
// shmemsink.cpp).
#pragma once

#include <gst/base/gstbasesink.h>

G_BEGIN_DECLS

#define GST_TYPE_SHMEM_SINK (gst_shmem_sink_get_type())
G_DECLARE_FINAL_TYPE(GstShmemSink, gst_shmem_sink, GST, SHMEM_SINK, GstBaseSink)

#define GST_TYPE_SHMEM_SINK_ON_REFUSED (gst_shmem_sink_on_refused_get_type())
GType gst_shmem_sink_on_refused_get_type(void);

G_END_DECLS
