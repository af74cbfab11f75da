// shmemsrc: a live source that reads a frame queue (see shmemsrc.cpp).
#pragma once

#include <gst/base/gstpushsrc.h>

G_BEGIN_DECLS

#define GST_TYPE_SHMEM_SRC (gst_shmem_src_get_type())
G_DECLARE_FINAL_TYPE(GstShmemSrc, gst_shmem_src, GST, SHMEM_SRC, GstPushSrc)

G_END_DECLS
