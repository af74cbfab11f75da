// The gstshmem plugin: registers shmemsink and shmemsrc, and routes the
// library's lines to GStreamer's debug log under the category "shmem", so
// that they never mix with a pipeline's output (fdsink fd=1) and GST_DEBUG
// shows them beside the elements' own.  The library gates them first: at the
// grade SHM_DEBUG sets, else at the one the category's threshold asks for
// when the plugin loads (errors when GST_DEBUG names none).
#include <gst/gst.h>

#include <cstdlib>
#include <cstring>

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

GST_DEBUG_CATEGORY_STATIC(shmem_library_debug);

namespace {

// Library grades (3 error .. 7 debug; 0 for the monitor output that a call
// asks for) and GStreamer's levels, one for the other.
GstDebugLevel level_of(int grade) {
    switch (grade) {
    case 3: return GST_LEVEL_ERROR;
    case 4: return GST_LEVEL_WARNING;
    case 5: return GST_LEVEL_INFO;
    case 6: return GST_LEVEL_DEBUG;
    case 7: return GST_LEVEL_LOG;
    default: return GST_LEVEL_INFO;
    }
}

int grade_of(GstDebugLevel level) {
    if (level >= GST_LEVEL_LOG) return 7;
    if (level >= GST_LEVEL_DEBUG) return 6;
    if (level >= GST_LEVEL_INFO) return 5;
    if (level >= GST_LEVEL_WARNING) return 4;
    return 3;
}

// The line without its newline: the debug log adds its own.
void to_debug_log(int grade, const char *text) {
    size_t n = strlen(text);
    while (n > 0 && text[n - 1] == '\n') --n;
    GST_CAT_LEVEL_LOG(shmem_library_debug, level_of(grade), nullptr, "%.*s", static_cast<int>(n), text);
}

gboolean plugin_init(GstPlugin *plugin) {
    GST_DEBUG_CATEGORY_INIT(shmem_library_debug, "shmem", 0, "libshmem messages");
    SharedMem_SetLogSink(to_debug_log);
    if (getenv("SHM_DEBUG") == nullptr)
        gShm_DebugLevel = grade_of(gst_debug_category_get_threshold(shmem_library_debug));
    return gst_element_register(plugin, "shmemsink", GST_RANK_NONE, GST_TYPE_SHMEM_SINK) &&
           gst_element_register(plugin, "shmemsrc", GST_RANK_NONE, GST_TYPE_SHMEM_SRC);
}

}  // namespace

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, shmem,
                  "Compressed video frames between processes through shmem frame queues", plugin_init,
                  SHMEM_PLUGIN_VERSION, SHMEM_PLUGIN_LICENSE, "shmem", SHMEM_PLUGIN_ORIGIN)
