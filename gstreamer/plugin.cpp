// The gstshmem plugin: registers shmemsink and shmemsrc.  The library's
// messages go to standard output at the grade SHM_DEBUG sets; without it the
// plugin lets through the library's errors only, as the example programs do,
// so that a pipeline's output is not mixed with the library's notices.
#include <gst/gst.h>

#include <cstdlib>

#include "shmem.h"
#include "shmemsink.h"
#include "shmemsrc.h"

// GST_PLUGIN_DEFINE names the package in the registry.
#define PACKAGE "shmem"

// The build passes the project's version, license (in GStreamer's words:
// MIT/X11 is the MIT license) and origin.
#ifndef SHMEM_PLUGIN_VERSION
#define SHMEM_PLUGIN_VERSION "1.0.0"
#endif
#ifndef SHMEM_PLUGIN_LICENSE
#define SHMEM_PLUGIN_LICENSE "MIT/X11"
#endif
#ifndef SHMEM_PLUGIN_ORIGIN
#define SHMEM_PLUGIN_ORIGIN "shmem"
#endif

namespace {

gboolean plugin_init(GstPlugin *plugin) {
    if (getenv("SHM_DEBUG") == nullptr) gShm_DebugLevel = 3;
    return gst_element_register(plugin, "shmemsink", GST_RANK_NONE, GST_TYPE_SHMEM_SINK) &&
           gst_element_register(plugin, "shmemsrc", GST_RANK_NONE, GST_TYPE_SHMEM_SRC);
}

}  // namespace

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, shmem,
                  "Compressed video frames between processes through shmem frame queues", plugin_init,
                  SHMEM_PLUGIN_VERSION, SHMEM_PLUGIN_LICENSE, "shmem", SHMEM_PLUGIN_ORIGIN)
