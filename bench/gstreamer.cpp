// shmem-gst-bench: the GStreamer elements against GStreamer's own shared
// memory elements (shmsink/shmsrc, plugins-bad) on the same pipeline: an
// H.264 1080p30 file paced at its frame rate into one writer pipeline and
// four reader pipelines, each a process of its own.  Measured per process:
// CPU time (user + system, getrusage) per frame, and per frame the latency
// from the writer's sink chain to the reader's source push: the writer
// prepends an SEI NAL unit with CLOCK_MONOTONIC to every access unit just
// before the sink, each reader reads it right after the source.  The readers
// do not decode: what is measured is the transport and its elements.
// Then raw video: videotestsrc's 1080p I420 at 30 fps into the sink and two
// readers "source ! videoconvert ! fakesink", CPU time per frame of each
// process, both kinds of elements in the same run.
//
// Usage: shmem-gst-bench run [--frames N] [--readers R] [--cpus A,B] [--out DIR]
//        (the roles writer, reader and encode are what run starts itself)
#include <gst/gst.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shmem.h"

// Compares two sets of GStreamer elements by starting copies of its own program, each running one
// pipeline as encoder, writer or reader. A buffer probe in the writer puts its clock in front of
// the frame, the probe in a reader subtracts that from its own clock, and run_pipeline prints the
// totals as one line. The driver reads that line through a pipe, parses it and writes a Markdown
// table with the ratios of the two sets. run_pipeline and parse share the line's format, and the
// frame count reaches the children through the environment, so it must be set before they start.
extern char **environ;

namespace {

// The SEI: user data unregistered (payload type 5), a 16-byte UUID and the
// writer's clock as 16 hex digits, which never need emulation prevention.
const uint8_t kUuid[16] = {0x73, 0x68, 0x6d, 0x65, 0x6d, 0x2d, 0x67, 0x73,
                           0x74, 0x2d, 0x62, 0x65, 0x6e, 0x63, 0x68, 0x21};
// Start code 4, NAL header 1, payload type 1, payload size 1, UUID 16, digits 16 and trailing bits
// 1 make 40 bytes. sei_with_clock allocates this much and must write exactly as much.
constexpr size_t kSeiSize = 4 + 1 + 1 + 1 + 16 + 16 + 1;

// The monotonic clock is the same for all processes of the machine, so a reader can subtract a
// writer's stamp from its own time.
gint64 now_us() { return g_get_monotonic_time(); }

GstMemory *sei_with_clock() {
    uint8_t *s = static_cast<uint8_t *>(g_malloc(kSeiSize));
    size_t n = 0;
    // The pipelines carry byte-stream H.264, where a start code separates the NAL units; with it a
    // parser sees the SEI as a unit of its own in front of the frame.
    s[n++] = 0, s[n++] = 0, s[n++] = 0, s[n++] = 1;
    s[n++] = 0x06;  // SEI
    s[n++] = 5;     // user data unregistered
    s[n++] = 32;    // payload size
    memcpy(s + n, kUuid, 16);
    n += 16;
    // The 17th byte is for the zero that snprintf adds; only the 16 digits are copied. A clock of
    // 1000000 us becomes 00000000000f4240.
    char hex[17];
    snprintf(hex, sizeof hex, "%016" PRIx64, static_cast<uint64_t>(now_us()));
    memcpy(s + n, hex, 16);
    n += 16;
    s[n++] = 0x80;  // rbsp trailing bits
    // The memory object owns s from here on and frees it with g_free when its last reference goes.
    return gst_memory_new_wrapped(static_cast<GstMemoryFlags>(0), s, kSeiSize, 0, kSeiSize, s, g_free);
}

double cpu_us();

// The CPU time is taken at the first and at the last frame, so that start-up
// (GStreamer's registry, the pipeline) and the end (a reader's timeout, a
// socket's error) count in neither column.
struct Probe {
    uint64_t frames = 0;
    double cpu_first = 0, cpu_last = 0;
    std::vector<int64_t> latency_us;
    // The first call sets both times, later calls move only cpu_last. With a single frame the
    // difference is 0, and run_pipeline prints 0 for the CPU time.
    void count() {
        const double now = cpu_us();
        if (frames++ == 0) cpu_first = now;
        cpu_last = now;
    }
};

// Swaps the passing buffer for a new one that starts with the SEI. The clock is read inside
// sei_with_clock, so the latency includes the rest of this probe.
GstPadProbeReturn stamp(GstPad *, GstPadProbeInfo *info, gpointer data) {
    Probe *p = static_cast<Probe *>(data);
    GstBuffer *in = GST_PAD_PROBE_INFO_BUFFER(info);
    GstBuffer *out = gst_buffer_new();
    gst_buffer_append_memory(out, sei_with_clock());
    // Appends the frame's memory behind the SEI and takes over its timestamps and flags; offset 0
    // with size -1 means the whole buffer. Memory that can be shared is referenced and not copied,
    // which keeps the probe's own cost small.
    gst_buffer_copy_into(out, in, static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_METADATA | GST_BUFFER_COPY_MEMORY), 0,
                         static_cast<gsize>(-1));
    // The probe info held the reference to the old buffer. It is dropped here, and the info takes
    // over the one to the new buffer, so neither leaks nor is released twice.
    gst_buffer_unref(in);
    GST_PAD_PROBE_INFO_DATA(info) = out;
    p->count();
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn tally(GstPad *, GstPadProbeInfo *, gpointer data) {
    static_cast<Probe *>(data)->count();
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn measure(GstPad *, GstPadProbeInfo *info, gpointer data) {
    // Read first, so that mapping the buffer and searching it do not count as transport time.
    const gint64 now = now_us();
    Probe *p = static_cast<Probe *>(data);
    GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo map;
    if (!gst_buffer_map(b, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
    p->count();
    // In a buffer from stamp the UUID starts at byte 7. The search accepts it up to byte 32, since
    // the UUID and the digits need 32 of the 64 bytes. A buffer under 32 bytes skips the loop. One
    // without the mark counts as a frame but adds no latency, so lat_n can be below frames.
    const size_t look = std::min<size_t>(map.size, 64);
    for (size_t i = 0; i + 16 + 16 <= look; i++) {
        if (memcmp(map.data + i, kUuid, 16) != 0) continue;
        char hex[17];
        // The digits have no terminator in the stream, and strtoull would read on into the bytes
        // behind them.
        memcpy(hex, map.data + i + 16, 16);
        hex[16] = '\0';
        p->latency_us.push_back(now - static_cast<gint64>(strtoull(hex, nullptr, 16)));
        break;
    }
    gst_buffer_unmap(b, &map);
    return GST_PAD_PROBE_OK;
}

// User plus system time of all threads in microseconds: 1.25 s of user and 0.05 s of system time
// give 1300000.
double cpu_us() {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

// Takes the vector by value because it sorts it. The rank is rounded to the nearest entry: with
// 300 values, q = 0.99 gives 0.99 * 299 + 0.5 = 296.51 and so index 296, and q = 1 gives the last
// one. An empty vector gives -1, which the report shows as it is.
int64_t percentile(std::vector<int64_t> v, double q) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Runs a pipeline to EOS or an error (a peer reader ends with the error of
// its closed socket); the probe goes on the named element's pad.  A raw
// video writer's probe only counts: its frames carry no clock.
int run_pipeline(const std::string &description, const char *element, const char *pad, bool writer,
                 bool raw = false) {
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
    if (pipeline == nullptr) {
        fprintf(stderr, "shmem-gst-bench: %s: %s\n", description.c_str(), error ? error->message : "?");
        return 2;
    }
    Probe probe;
    GstElement *e = gst_bin_get_by_name(GST_BIN(pipeline), element);
    GstPad *p = gst_element_get_static_pad(e, pad);
    gst_pad_add_probe(p, GST_PAD_PROBE_TYPE_BUFFER, writer ? (raw ? tally : stamp) : measure, &probe, nullptr);
    gst_object_unref(p);
    gst_object_unref(e);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        fprintf(stderr, "shmem-gst-bench: cannot start %s\n", description.c_str());
        return 2;
    }
    GstBus *bus = gst_element_get_bus(pipeline);
    GstMessage *m = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE,
                                               static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (m != nullptr && GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR && writer) {
        GError *err = nullptr;
        gst_message_parse_error(m, &err, nullptr);
        fprintf(stderr, "shmem-gst-bench: writer: %s\n", err ? err->message : "?");
        g_clear_error(&err);
    }
    if (m != nullptr) gst_message_unref(m);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    // Per frame: the time between the first and the last frame over the
    // frames in between.
    const double cpu = probe.frames > 1 ? (probe.cpu_last - probe.cpu_first) * static_cast<double>(probe.frames) /
                                              static_cast<double>(probe.frames - 1)
                                        : 0;
    gst_object_unref(bus);
    gst_object_unref(pipeline);
    printf("frames %" PRIu64 " cpu_us %.0f lat_n %zu lat_p50 %" PRId64 " lat_p99 %" PRId64 " lat_max %" PRId64 "\n",
           probe.frames, cpu, probe.latency_us.size(), percentile(probe.latency_us, 0.5),
           percentile(probe.latency_us, 0.99), percentile(probe.latency_us, 1.0));
    fflush(stdout);
    return 0;
}

// ---- the driver -------------------------------------------------------

struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string text;
};

std::string g_self;
std::vector<int> g_cpus;

Child spawn(const std::vector<std::string> &args) {
    int fds[2];
    Child c;
    if (pipe(fds) != 0) return c;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Only standard output goes into the pipe; standard error stays shared, so messages of the
    // children appear at once and cannot disturb parse.
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(g_self.c_str()));
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&c.pid, g_self.c_str(), &fa, nullptr, argv.data(), environ) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent must give up its copy of the write end, or finish would wait for an end of file
    // that does not come.
    close(fds[1]);
    c.out = fds[0];
    return c;
}

bool finish(Child *c) {
    // Reads to the end of the output before waiting: a child blocked on a full pipe could not
    // exit, and waiting for it first would hang both.
    char buf[512];
    ssize_t n;
    while ((n = read(c->out, buf, sizeof buf)) > 0) c->text.append(buf, static_cast<size_t>(n));
    close(c->out);
    int st = 0;
    waitpid(c->pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

struct Figures {
    double frames = 0, cpu_us = 0;
    // -1 stands for no measurement, as in percentile.
    int64_t p50 = -1, p99 = -1, max = -1;
    bool ok = false;
};

Figures parse(const Child &c) {
    Figures f;
    unsigned long long frames = 0;
    double cpu = 0;
    long long n = 0, p50 = 0, p99 = 0, mx = 0;
    // sscanf starts at the first byte, so the figures must be the first thing a role prints on
    // standard output. With fewer than six values f keeps its defaults and ok stays false; a line
    // with 0 frames is not ok either.
    if (sscanf(c.text.c_str(), "frames %llu cpu_us %lf lat_n %lld lat_p50 %lld lat_p99 %lld lat_max %lld", &frames,
               &cpu, &n, &p50, &p99, &mx) == 6) {
        f.frames = static_cast<double>(frames);
        f.cpu_us = cpu;
        f.p50 = p50, f.p99 = p99, f.max = mx;
        f.ok = frames > 0;
    }
    return f;
}

struct KindResult {
    std::string name;
    Figures writer;
    std::vector<Figures> readers;
};

bool readers_attached(int key, uint32_t mask) {
    TShmBlock *b = nullptr;
    if (SharedMem_Attach(&b, 0, key, 1) != 0) return false;
    bool ready = false;
    // Up to 1000 tries 10 ms apart, so about 10 s. Bits of live outside mask are ignored, and the
    // detach below runs whether or not the readers came.
    for (int i = 0; i < 1000 && !ready; i++) {
        uint32_t live = 0;
        ready = SharedMem_GetLiveAttachIDs(b, &live, nullptr) == 0 && (live & mask) == mask;
        if (!ready) usleep(10000);
    }
    SharedMem_Detach(&b);
    return ready;
}

// input: the H.264 file, or "raw" for raw video from videotestsrc.
KindResult run_kind(bool ours, const std::string &input, int readers, int key, const std::string &socket) {
    KindResult r;
    r.name = ours ? "shmemsink/shmemsrc" : "shmsink/shmsrc";
    const std::string reader = input == "raw" ? "rawreader" : "reader";
    std::vector<Child> rs;
    Child w;
    const std::string k = std::to_string(key);
    if (ours) {
        for (int i = 0; i < readers; i++) rs.push_back(spawn({reader, "shmem", k, std::to_string(3 + i)}));
        uint32_t mask = 0;
        for (int i = 0; i < readers; i++) mask |= 1u << (3 + i);
        if (!readers_attached(key, mask)) fprintf(stderr, "shmem-gst-bench: the readers did not attach\n");
        w = spawn({"writer", "shmem", k, input});
    } else {
        unlink(socket.c_str());
        w = spawn({"writer", "shm", socket, input});
        for (int i = 0; i < 200 && access(socket.c_str(), F_OK) != 0; i++) usleep(10000);
        for (int i = 0; i < readers; i++) rs.push_back(spawn({reader, "shm", socket, "0"}));
    }
    const bool wok = finish(&w);
    r.writer = parse(w);
    r.writer.ok = r.writer.ok && wok;
    for (auto &c : rs) {
        finish(&c);
        r.readers.push_back(parse(c));
    }
    unlink(socket.c_str());
    return r;
}

// cpu_us was scaled by frames / (frames - 1), so this gives the cost of one gap between frames.
// 29900 us measured over the 299 gaps of 300 frames are printed as 30000 and give 100 us here.
double per_frame(const Figures &f) { return f.frames > 0 ? f.cpu_us / f.frames : 0; }

// The readers' mean CPU per frame; false when a pipeline failed.
bool mean_reader_cpu(const KindResult &r, double *mean) {
    bool ok = r.writer.ok;
    int n = 0;
    *mean = 0;
    for (const Figures &f : r.readers) {
        ok = ok && f.ok;
        if (f.ok) *mean += per_frame(f), n++;
    }
    if (n) *mean /= n;
    return ok;
}

// The raw video section of the report: both kinds in the same run.
std::string raw_section(const KindResult *kinds[2], int frames, bool *ok) {
    std::string md = "\n## Raw video: 1080p I420 at 30 fps\n\n";
    char line[512];
    snprintf(line, sizeof line,
             "videotestsrc is-live=true, %d frames of 1920x1080 I420 (3 110 400 bytes) ! the sink; %zu readers "
             "\"source ! videoconvert ! fakesink\" (processes). CPU: as above, per frame and in %% of one core at 30 "
             "fps.\n\n| elements | process | frames | CPU us/frame | %% of a core |\n|---|---|---|---|---|\n",
             frames, kinds[0]->readers.size());
    md += line;
    double mean[2] = {0, 0};
    for (int k = 0; k < 2; k++) {
        const KindResult &r = *kinds[k];
        *ok = mean_reader_cpu(r, &mean[k]) && *ok;
        snprintf(line, sizeof line, "| %s | writer | %.0f | %.1f | %.2f |\n", r.name.c_str(), r.writer.frames,
                 per_frame(r.writer), per_frame(r.writer) * 30 / 1e4);
        md += line;
        for (size_t i = 0; i < r.readers.size(); i++) {
            const Figures &f = r.readers[i];
            snprintf(line, sizeof line, "| %s | reader %zu | %.0f | %.1f | %.2f |\n", r.name.c_str(), i + 1, f.frames,
                     per_frame(f), per_frame(f) * 30 / 1e4);
            md += line;
        }
    }
    const double writer_ratio =
        per_frame(kinds[1]->writer) > 0 ? per_frame(kinds[0]->writer) / per_frame(kinds[1]->writer) : 0;
    const double reader_ratio = mean[1] > 0 ? mean[0] / mean[1] : 0;
    snprintf(line, sizeof line,
             "\nReader CPU per frame, mean: %.1f us against %.1f us, ratio %.2f (target <= 1: %s); writer ratio "
             "%.2f.\n",
             mean[0], mean[1], reader_ratio, reader_ratio <= 1.0 ? "holds" : "MISSED", writer_ratio);
    md += line;
    return md;
}

int driver(int argc, char **argv) {
    int frames = 300, readers = 4;
    std::string out = "bench/results";
    for (int i = 2; i < argc; i++) {
        const std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--frames" && v) frames = atoi(v), i++;
        else if (a == "--readers" && v) readers = atoi(v), i++;
        else if (a == "--out" && v) out = v, i++;
        else if (a == "--cpus" && v) {
            for (const char *p = v; *p;) {
                g_cpus.push_back(atoi(p));
                while (*p && *p != ',') p++;
                if (*p == ',') p++;
            }
            i++;
        } else {
            fprintf(stderr, "usage: shmem-gst-bench run [--frames N] [--readers R] [--cpus A,B] [--out DIR]\n");
            return 2;
        }
    }
    if (readers < 1 || readers > 12 || frames < 30) return 2;
    if (!g_cpus.empty()) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c : g_cpus) CPU_SET(c, &set);
        sched_setaffinity(0, sizeof set, &set);  // inherited by every child
    }
    const std::string input = out + "/gst_input_1080p30.h264";
    if (access(input.c_str(), R_OK) != 0) {
        fprintf(stderr, "shmem-gst-bench: encoding %s (1080p30, 20 s)\n", input.c_str());
        Child e = spawn({"encode", input});
        if (!finish(&e)) return 1;
    }
    // A block of this run: a 48 MiB frame queue holds far more than the
    // readers ever lag behind.
    const int key = 0x5E000000 | ((getpid() & 0xFFFF) << 4);
    char spec[] = "48M-main";
    char *specs[] = {spec, nullptr};
    TShmMemConfig cfg = {SHM_KIND_SYSV, 0, 7, 65536, 0};
    if (SharedMem_Create(key, "64M", 1, &cfg, specs) != 0) {
        fprintf(stderr, "shmem-gst-bench: cannot create the block\n");
        return 1;
    }
    const std::string socket = "/tmp/shmem-gst-bench-" + std::to_string(getpid());
    setenv("SHMEM_GST_BENCH_FRAMES", std::to_string(frames).c_str(), 1);
    KindResult ours = run_kind(true, input, readers, key, socket);
    KindResult peer = run_kind(false, input, readers, key, socket);
    SharedMem_Remove(key);
    // Raw video on a block of its own (a reader that starts at the latest
    // frame must not find an access unit of the run before).
    const int raw_key = key + 1;
    KindResult raw_ours, raw_peer;
    bool raw_ok = SharedMem_Create(raw_key, "64M", 1, &cfg, specs) == 0;
    if (!raw_ok) {
        fprintf(stderr, "shmem-gst-bench: cannot create the block for raw video\n");
    } else {
        raw_ours = run_kind(true, "raw", 2, raw_key, socket);
        raw_peer = run_kind(false, "raw", 2, raw_key, socket);
        SharedMem_Remove(raw_key);
    }

    std::string md = "# GStreamer elements against shmsink/shmsrc\n\n";
    char line[512];
    snprintf(line, sizeof line,
             "1080p30 H.264 from a file, %d frames paced at 30 fps, 1 writer and %d reader pipelines (processes)%s.\n"
             "CPU: user + system time of the process (all its threads) from its first to its last frame, per frame; latency: the sink's chain to the "
             "source's push, CLOCK_MONOTONIC.\n\n",
             frames, readers, g_cpus.empty() ? "" : ", pinned to the CPUs given");
    md += line;
    md += "| elements | process | frames | CPU us/frame | latency p50 us | p99 us | max us |\n|---|---|---|---|---|---|---|\n";
    double reader_cpu[2] = {0, 0};
    double reader_p50[2] = {0, 0};
    bool ok = true;
    const KindResult *kinds[2] = {&ours, &peer};
    for (int k = 0; k < 2; k++) {
        const KindResult &r = *kinds[k];
        ok = ok && r.writer.ok;
        snprintf(line, sizeof line, "| %s | writer | %.0f | %.1f | | | |\n", r.name.c_str(), r.writer.frames,
                 per_frame(r.writer));
        md += line;
        int n = 0;
        for (size_t i = 0; i < r.readers.size(); i++) {
            const Figures &f = r.readers[i];
            ok = ok && f.ok;
            snprintf(line, sizeof line, "| %s | reader %zu | %.0f | %.1f | %" PRId64 " | %" PRId64 " | %" PRId64 " |\n",
                     r.name.c_str(), i + 1, f.frames, per_frame(f), f.p50, f.p99, f.max);
            md += line;
            if (f.ok) {
                reader_cpu[k] += per_frame(f);
                reader_p50[k] += static_cast<double>(f.p50);
                n++;
            }
        }
        if (n) reader_cpu[k] /= n, reader_p50[k] /= n;
    }
    const double cpu_ratio = reader_cpu[1] > 0 ? reader_cpu[0] / reader_cpu[1] : 0;
    const double lat_ratio = reader_p50[1] > 0 ? reader_p50[0] / reader_p50[1] : 0;
    snprintf(line, sizeof line,
             "\nReader CPU per frame, mean: %.1f us against %.1f us, ratio %.2f (target <= 1: %s).\n"
             "Latency p50, mean of the readers: %.0f us against %.0f us, ratio %.2f (target <= 1: %s).\n",
             reader_cpu[0], reader_cpu[1], cpu_ratio, cpu_ratio <= 1.0 ? "holds" : "MISSED", reader_p50[0],
             reader_p50[1], lat_ratio, lat_ratio <= 1.0 ? "holds" : "MISSED");
    md += line;
    if (raw_ok) {
        const KindResult *raw_kinds[2] = {&raw_ours, &raw_peer};
        md += raw_section(raw_kinds, frames, &ok);
    } else {
        ok = false;
    }
    fputs(md.c_str(), stdout);
    const std::string path = out + "/gstreamer.md";
    FILE *f = fopen(path.c_str(), "w");
    if (f) {
        fputs(md.c_str(), f);
        fclose(f);
    }
    if (!ok) fprintf(stderr, "shmem-gst-bench: a pipeline failed (see above)\n");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    gst_init(&argc, &argv);
    if (!getenv("SHM_DEBUG")) gShm_DebugLevel = 3;
    g_self = "/proc/self/exe";
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) path[n] = '\0', g_self = path;
    const std::string role = argc > 1 ? argv[1] : "";
    const char *frames = getenv("SHMEM_GST_BENCH_FRAMES");
    const std::string count = frames ? frames : "300";
    // Paced at the file's rate by identity sync=true, so that the sinks
    // themselves do not wait in their chain, where the latency starts.
    const auto feed = [&count](const std::string &file) {
        return "filesrc location=" + file + " ! h264parse ! video/x-h264,stream-format=byte-stream,alignment=au ! "
               "identity sync=true eos-after=" + count + " ! ";
    };
    if (role == "encode" && argc == 3)
        return run_pipeline(std::string("videotestsrc num-buffers=600 pattern=snow ! video/x-raw,width=1920,height=1080,"
                                        "framerate=30/1 ! x264enc key-int-max=30 tune=zerolatency bitrate=6000 "
                                        "speed-preset=superfast option-string=scenecut=0 name=enc ! h264parse ! "
                                        "video/x-h264,stream-format=byte-stream,alignment=au ! filesink location=") +
                                argv[2],
                            "enc", "src", false);
    if (role == "writer" && argc == 5 && std::string(argv[4]) != "raw") {
        const std::string sink = std::string(argv[2]) == "shmem"
                                     ? "shmemsink name=out key=" + std::string(argv[3]) + " tag=main sync=false"
                                     : "shmsink name=out socket-path=" + std::string(argv[3]) +
                                           " wait-for-connection=true shm-size=67108864 sync=false";
        return run_pipeline(feed(argv[4]) + sink, "out", "sink", true);
    }
    const std::string raw_caps = "video/x-raw,format=I420,width=1920,height=1080,framerate=30/1";
    if (role == "writer" && argc == 5 && std::string(argv[4]) == "raw") {
        const std::string sink = std::string(argv[2]) == "shmem"
                                     ? "shmemsink name=out key=" + std::string(argv[3]) + " tag=main sync=false"
                                     : "shmsink name=out socket-path=" + std::string(argv[3]) +
                                           " wait-for-connection=true shm-size=67108864 sync=false";
        return run_pipeline("videotestsrc is-live=true num-buffers=" + count + " ! " + raw_caps + " ! " + sink, "out",
                            "sink", true, true);
    }
    if (role == "rawreader" && argc == 5) {
        const std::string src = std::string(argv[2]) == "shmem"
                                    ? "shmemsrc name=in key=" + std::string(argv[3]) + " tag=main attach-id=" +
                                          std::string(argv[4]) + " timeout-ms=3000 caps=" + raw_caps
                                    : "shmsrc name=in socket-path=" + std::string(argv[3]) + " is-live=true ! " +
                                          raw_caps;
        return run_pipeline(src + " ! videoconvert ! fakesink sync=false enable-last-sample=false", "in", "src", false);
    }
    if (role == "reader" && argc == 5) {
        const std::string src = std::string(argv[2]) == "shmem"
                                    ? "shmemsrc name=in key=" + std::string(argv[3]) + " tag=main attach-id=" +
                                          std::string(argv[4]) + " timeout-ms=3000"
                                    : "shmsrc name=in socket-path=" + std::string(argv[3]) + " is-live=true";
        // No last sample: a sink that keeps the last buffer keeps shmsink from
        // ending (it waits at EOS until every buffer came back).
        return run_pipeline(src + " ! fakesink sync=false enable-last-sample=false", "in", "src", false);
    }
    if (role == "run") return driver(argc, argv);
    fprintf(stderr, "usage: shmem-gst-bench run [--frames N] [--readers R] [--cpus A,B] [--out DIR]\n");
    return 2;
}
