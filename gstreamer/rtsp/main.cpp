// shmem-rtsp: serves every tagged frame queue of one configured block as
// rtsp://HOST:PORT/TAG with GStreamer's RTSP server.  The block's key and
// its sectors come from the configuration file as the utility reads it
// (SHMEM_CONFIG, the same checks); queue k of the block (in the file's
// order) is read with attach ID --attach-id + k by one shmemsrc that all its
// clients share.  Runs until SIGINT or SIGTERM.
#include <getopt.h>
#include <glib-unix.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config.h"
#include "media.h"
#include "number.h"
#include "shmem.h"
#include "xml_pass.h"

#ifndef SHMEM_VERSION
// Fallback for a build that passes no version; only --version prints it.
#define SHMEM_VERSION "unknown"
#endif

namespace {

// The help text below spells out both defaults as plain digits, so a change here needs the same
// change there.
constexpr int kDefaultPort = 8554;
// IDs 8 .. 15 by default: the eight sectors a block may have fit, and the
// lower IDs stay for the device's own readers (0 .. 2 bind add-on caches).
constexpr int kDefaultAttachId = 8;

// Kept in step with gstreamer/rtsp/shmem-rtsp.1.
constexpr char kHelp[] =
    "Serve the frame queues of a shared-memory block over RTSP.\n"
    "\n"
    "usage: shmem-rtsp [--port N] [--attach-id N] BlockID\n"
    "\n"
    "Every frame queue of block BlockID of the configuration file that has a\n"
    "tag is served as rtsp://HOST:PORT/TAG, from its newest key frame, with\n"
    "the caps of its stream description (H.264 byte-stream when it has none).\n"
    "All clients of a queue share one reader; the first frame queue is read\n"
    "with attach ID N, the next with N + 1, and so on. The URLs are printed on\n"
    "standard output, one a line, once the server listens.\n"
    "\n"
    "Options:\n"
    "  -p, --port N       the RTSP port (default 8554; 0: any free port)\n"
    "  -a, --attach-id N  the attach ID of the first frame queue (0 .. 15,\n"
    "                     default 8)\n"
    "  -h, --help         this text\n"
    "  -V, --version      the version\n"
    "\n"
    "Environment:\n"
    "  SHMEM_CONFIG   the configuration file (default " CFG_DEFAULT_PATH ")\n"
    "  SHM_DEBUG      library message grade (bits 0-2) and trace bits\n"
    "  GST_PLUGIN_PATH  where GStreamer finds shmemsrc, when not installed\n"
    "\n"
    "Exit status:\n"
    "  0    ended by SIGINT or SIGTERM\n"
    "  1    usage error: bad option or BlockID, attach IDs past 15\n"
    "  2    the server could not start (the port is taken, shmemsrc missing)\n"
    "  5    the block is not configured, or has no key or no tagged frame queue\n"
    "  255  the configuration file cannot be read, is not well-formed XML, or\n"
    "       holds an unknown or repeated element\n"
    "\n"
    "See shmem-rtsp(1) and config_shmem.xml(5).\n";

// One served queue. The tag is both the last part of the URL and what the factory is given to find
// the sector; attach_id is different for each queue of a run.
struct Queue {
    std::string tag;
    int attach_id;
};

// Returns the exit status so that main can print the line and end in one statement.
int usage(const char *name) {
    fprintf(stderr, "usage: %s [--port N] [--attach-id N] BlockID\n", name);
    return UTIL_USAGE;
}

// Decimal digits only, at most max.
bool read_number(const char *name, const char *what, const char *text, uint32_t max, int *value) {
    // The first character is tested here, so an empty text or a sign is refused before the cfg
    // helpers see it. On refusal *value keeps what it had. The callers' limits do not pass
    // INT_MAX, so the cast to int keeps the number.
    uint32_t n = 0;
    if (text[0] >= '0' && text[0] <= '9' && cfg::plain_number(text, false) && cfg::bounded_decimal(text, max, &n)) {
        *value = static_cast<int>(n);
        return true;
    }
    fprintf(stderr, "%s: %s %s is not a number (0 .. %u)\n", name, what, text, max);
    return false;
}

// The block's key and its tagged frame queues from the configuration file,
// checked as the utility checks it.  UTIL_DONE or the status to end with.
int read_block(const char *name, int block, int *key, std::vector<std::string> *tags) {
    const char *path = ConfigPath();
    g_eApplicationName = APP_ALLOCATE;  // the role that reads the sectors' modes and tags
    // This check comes before the parse map is built, so a refusal here can return at once with
    // nothing to free.
    if (CheckConfigFile(path) != 0) {
        fprintf(stderr, "config file parse failed!! %s\n", xmlpass::reason());
        return UTIL_UNREADABLE;
    }
    // Zeroed so that an szType still empty after the walk means that the file has no such block.
    memset(&g_tShmAllocateParam, 0, sizeof g_tShmAllocateParam);
    // From here to FreeParseMap a failure only sets status: an early return would leave the map
    // allocated.
    BuildParseMap(block, 0);
    int status = UTIL_DONE;
    if (Tagwalk_ReadAll(path, g_CfgParseMap) != 0) {
        fprintf(stderr, "config file parse failed!! %s\n", xmlpass::reason());
        status = UTIL_UNREADABLE;
    } else if (g_tShmAllocateParam.szType[0] == '\0') {
        fprintf(stderr, "%s: /root/shmem/block%d/type: no such block\n", path, block);
        status = UTIL_BAD_VALUE;
    } else {
        status = CheckBlockValues();  // while the map names the key paths of its lines
    }
    FreeParseMap();
    if (status != UTIL_DONE) return status;
    const TShmAllocateParam &p = g_tShmAllocateParam;
    *key = static_cast<int>(cfg::leading_decimal(p.szShmKey));
    // Zero stands for a missing key, so a key written as 0 is refused as well.
    if (*key == 0) {
        fprintf(stderr, "%s: /root/shmem/block%d/shmkey: no key\n", path, block);
        return UTIL_BAD_VALUE;
    }
    // The order of tags decides the attach IDs, and skipped sectors use none up. With sectors "a",
    // a cache, an untagged queue and "b", tags becomes {a, b}, and the default first ID gives a 8
    // and b 9.
    const int sectors = GetSectorNum();
    for (int i = 0; i < sectors; ++i) {
        const TShmSectorParam &s = p.atSector[i];
        if (strcmp(s.szMode, "cache") == 0) continue;
        if (s.szTag[0] == '\0') {
            fprintf(stderr, "%s: /root/shmem/block%d/sector%d: a frame queue without <tag>: not served\n", name,
                    block, i);
            continue;
        }
        // The tag is the mount path, so two queues with the same tag would claim one URL. The
        // first in the file's order keeps it.
        bool seen = false;
        for (const std::string &t : *tags) seen = seen || t == s.szTag;
        if (seen) {
            fprintf(stderr, "%s: /root/shmem/block%d/sector%d: tag %s again: served once\n", name, block, i, s.szTag);
            continue;
        }
        tags->push_back(s.szTag);
    }
    // Refusing an empty list here also lets main count on at least one tag when it works out the
    // last attach ID.
    if (tags->empty()) {
        fprintf(stderr, "%s: /root/shmem/block%d: no frame queue with a tag\n", path, block);
        return UTIL_BAD_VALUE;
    }
    return UTIL_DONE;
}

// G_SOURCE_CONTINUE keeps the source installed, so the g_source_remove calls at the end of serve
// still find it; a second signal merely asks the loop to quit again.
gboolean on_stop_signal(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop *>(loop));
    return G_SOURCE_CONTINUE;
}

// Answering REMOVE for each entry makes the server's filter call close all its clients;
// drop_session does the same for the sessions of the pool.
GstRTSPFilterResult drop_client(GstRTSPServer *, GstRTSPClient *, gpointer) { return GST_RTSP_FILTER_REMOVE; }
GstRTSPFilterResult drop_session(GstRTSPSessionPool *, GstRTSPSession *, gpointer) { return GST_RTSP_FILTER_REMOVE; }

int serve(const char *name, int block, int key, int port, const std::vector<Queue> &queues) {
    // Looked up at the start because the server builds a media only when a client asks for it: a
    // missing element would otherwise show only then. The lookup returns a reference, which is
    // dropped at once.
    GstElementFactory *src = gst_element_factory_find("shmemsrc");
    if (src == nullptr) {
        fprintf(stderr, "%s: GStreamer has no element shmemsrc (package gstreamer1.0-shmem, or GST_PLUGIN_PATH)\n",
                name);
        return UTIL_FAILED;
    }
    gst_object_unref(src);

    GstRTSPServer *server = gst_rtsp_server_new();
    const std::string service = std::to_string(port);
    gst_rtsp_server_set_service(server, service.c_str());
    GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points(server);
    for (const Queue &q : queues)
        gst_rtsp_mount_points_add_factory(mounts, ("/" + q.tag).c_str(),
                                          shmrtsp::queue_factory_new(key, q.tag.c_str(), q.attach_id));
    g_object_unref(mounts);

    GError *error = nullptr;
    // The socket is bound here, so a port already taken is reported now and not in the main loop.
    GSource *listening = gst_rtsp_server_create_source(server, nullptr, &error);
    if (listening == nullptr) {
        fprintf(stderr, "%s: port %d: %s\n", name, port, error != nullptr ? error->message : "cannot listen");
        g_clear_error(&error);
        g_object_unref(server);
        return UTIL_FAILED;
    }
    // The default main context, the same one the loop runs and the drain at the end iterates. The
    // context takes its own reference; ours is dropped after the loop.
    g_source_attach(listening, nullptr);
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    // GLib calls on_stop_signal from the main loop and not inside the signal handler, so it may
    // use GLib freely. A signal that comes before g_main_loop_run is kept pending and ends the
    // loop as soon as it runs.
    const guint on_int = g_unix_signal_add(SIGINT, on_stop_signal, loop);
    const guint on_term = g_unix_signal_add(SIGTERM, on_stop_signal, loop);

    // Asked from the server, not taken from port: with --port 0 the system picks the number, and
    // the URLs must show that one.
    const int bound = gst_rtsp_server_get_bound_port(server);
    for (const Queue &q : queues)
        fprintf(stderr, "%s: %s: frame queue of block %d (key %d), read with attach ID %d\n", name, q.tag.c_str(),
                block, key, q.attach_id);
    // Only the URLs go to standard output, the notes above to standard error, so a script can read
    // the addresses line by line.
    for (const Queue &q : queues) printf("rtsp://%s:%d/%s\n", g_get_host_name(), bound, q.tag.c_str());

    g_main_loop_run(loop);

    // Every client and session goes, so every media ends and its reader
    // gives its frames back and closes its handle before the process ends.
    g_source_remove(on_int);
    g_source_remove(on_term);
    // The listening source goes before the clients are dropped, so that no new one is accepted
    // behind the filter.
    g_source_destroy(listening);
    g_source_unref(listening);
    // The returned list holds only entries answered with GST_RTSP_FILTER_REF, so here there is
    // none to free.
    gst_rtsp_server_client_filter(server, drop_client, nullptr);
    GstRTSPSessionPool *pool = gst_rtsp_server_get_session_pool(server);
    gst_rtsp_session_pool_filter(pool, drop_session, nullptr);
    g_object_unref(pool);
    // Runs what the removals left ready on the main context, without blocking, and stops at the
    // first pass that finds nothing to do. The server must outlive this, so its reference is
    // dropped afterwards.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_object_unref(server);
    g_main_loop_unref(loop);
    return UTIL_DONE;
}

// With null flags getopt_long returns the letter in the last column, so long and short forms share
// one case in main. The letters must match its short option string.
constexpr struct option kOptions[] = {
    {"port", required_argument, nullptr, 'p'},
    {"attach-id", required_argument, nullptr, 'a'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

// Options, configuration and attach IDs are checked before GStreamer is initialised, so usage and
// configuration errors end the process without it.
int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);  // each URL out as soon as it is known
    const char *name = "shmem-rtsp";
    g_set_prgname(name);
    int port = kDefaultPort, first_id = kDefaultAttachId;
    opterr = 0;  // the refusal below says it once
    for (int c; (c = getopt_long(argc, argv, "p:a:hV", kOptions, nullptr)) != -1;) {
        switch (c) {
        case 'p':
            if (!read_number(name, "port", optarg, 65535, &port)) return UTIL_USAGE;
            break;
        case 'a':
            if (!read_number(name, "attach ID", optarg, SHM_REF_SLOTS - 1, &first_id)) return UTIL_USAGE;
            break;
        case 'h': fputs(kHelp, stdout); return UTIL_DONE;
        case 'V': printf("%s (shmem) %s\n", name, SHMEM_VERSION); return UTIL_DONE;
        default:
            // optopt tells the refusals apart: the option's letter when its number is missing, the
            // letter typed when it is unknown, and 0 for an unknown long option, whose text is the
            // argument getopt has just stepped past.
            if (optopt == 'p' || optopt == 'a')
                fprintf(stderr, "%s: option -%c needs a number\n", name, optopt);
            else if (optopt != 0)
                fprintf(stderr, "%s: unknown option -%c\n", name, optopt);
            else
                fprintf(stderr, "%s: unknown option %s\n", name, argv[optind - 1]);
            return usage(name);
        }
    }
    // GNU getopt_long moves operands behind the options, so BlockID may also stand before them.
    if (argc - optind != 1) return usage(name);
    int block = 0;
    if (!read_number(name, "BlockID", argv[optind], INT_MAX, &block)) return UTIL_USAGE;

    int key = 0;
    std::vector<std::string> tags;
    const int status = read_block(name, block, &key, &tags);
    if (status != UTIL_DONE) return status;
    // With three queues and --attach-id 14 the last would need ID 16, which is refused; eight
    // queues from the default 8 end at 15 and just fit.
    const int last_id = first_id + static_cast<int>(tags.size()) - 1;
    if (last_id >= SHM_REF_SLOTS) {
        fprintf(stderr,
                "%s: attach ID %d: the %zu frame queues of block %d need attach IDs %d .. %d; %d is the highest\n",
                name, first_id, tags.size(), block, first_id, last_id, SHM_REF_SLOTS - 1);
        return UTIL_USAGE;
    }
    std::vector<Queue> queues;
    for (size_t k = 0; k < tags.size(); ++k) queues.push_back({tags[k], first_id + static_cast<int>(k)});

    // No arguments are handed over, so GStreamer's own command-line options are not accepted; its
    // environment variables still work.
    gst_init(nullptr, nullptr);
    return serve(name, block, key, port, queues);
}
