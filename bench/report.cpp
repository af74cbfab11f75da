// results.md, the one rendering of a run: its tables and its targets, as
// text.  Every ratio is taken between figures measured in the same
// invocation.
#include "report.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace bench {

// Formats into a stack buffer and returns a copy as a string. Text beyond 1023 characters is cut,
// so whole tables are joined on with + and never passed through here. A std::string argument must
// be given as c_str(), since the values travel as C varargs.
std::string format(const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// Picks the largest unit that divides the size exactly, so a label never rounds: 262144 gives "256
// KiB", while 1536 leaves 512 over a KiB and stays "1536 B". MiB has to be tested first, because a
// multiple of a MiB is also a multiple of a KiB.
std::string size_label(uint32_t size) {
    if (size % (1024u * 1024u) == 0) return format("%u MiB", size / (1024u * 1024u));
    if (size % 1024u == 0) return format("%u KiB", size / 1024u);
    return format("%u B", size);
}

// Takes nanoseconds and returns the bare number without a unit, which the column headings supply:
// 1234 gives "1.2".
std::string us(uint64_t ns) { return format("%.1f", static_cast<double>(ns) / 1e3); }

// The thresholds keep about three digits: 153200 gives "153k", 15320 gives "15.3k", 420 gives
// "420". They are tested before rounding, so 99960 still takes the one-decimal branch and prints
// "100.0k".
std::string fps_text(double fps) {
    if (fps >= 100000) return format("%.0fk", fps / 1e3);
    if (fps >= 1000) return format("%.1fk", fps / 1e3);
    return format("%.0f", fps);
}

namespace {

// What each transport copies per frame and reader, besides the producer's
// one write of the frame.
std::string copies_text(const CellResult &c) {
    // For the library's transports the figure comes from the run's own counters: 409600 bytes
    // copied over 100 frames taken gives "4096 B (measured)". A cell that took nothing shows 0
    // instead of dividing by zero.
    if (c.transport == kRing || c.transport == kRingWait || c.transport == kCache) {
        const double per = c.taken ? static_cast<double>(c.copied_bytes) / static_cast<double>(c.taken) : 0;
        return format("%.0f B (measured)", per);
    }
    // This text and the one below follow from the transport's name, not from counters. A new
    // transport that copies needs its own branch, or it would be reported as in place.
    if (c.transport == kSock) return format("%s x2 (kernel)", size_label(c.size).c_str());
    return "0 (in place)";
}

}  // namespace

// The first cell that matches on all five keys wins. The result points into r.cells, so it holds
// only while that vector is left unchanged. Callers that leave out wide get the cell of the first
// CPU set.
const CellResult *find_cell(const Report &r, const std::string &transport, uint32_t size, int readers,
                            const std::string &mode, bool wide) {
    for (const CellResult &c : r.cells)
        if (c.transport == transport && c.size == size && c.readers == readers && c.mode == mode && c.wide == wide)
            return &c;
    return nullptr;
}

// bare chooses between the two measurements kept for one sleeper count: the plain futex baseline
// when true, the library's wait when false.
const WakeResult *find_wake(const Report &r, int sleepers, bool bare) {
    for (const WakeResult &w : r.wake)
        if (w.sleepers == sleepers && w.bare == bare) return &w;
    return nullptr;
}

const MicroResult *find_micro(const Report &r, const std::string &name) {
    for (const MicroResult &m : r.micro)
        if (m.name == name) return &m;
    return nullptr;
}

// Pairs a benchmark with the earlier run by its exact name, so a renamed benchmark finds no
// partner and its baseline columns stay empty.
const MicroResult *find_baseline(const Report &r, const std::string &name) {
    for (const MicroResult &m : r.baseline_micro)
        if (m.name == name) return &m;
    return nullptr;
}

std::string cpus_label(const Report &r, bool wide) { return format("%d CPUs", wide ? r.wide_cpus : r.cpus); }

namespace {

// Callers use an empty string, not num(0, ...), where a ratio cannot be formed, so that a printed
// 0.00 ratio is a real result.
std::string num(double x, int decimals) { return format("%.*f", decimals, x); }

// A Markdown table: the header and its rule, then one row per call; the
// cells a row leaves out at its end stay empty.
class Table {
public:
    // The number of header cells fixes the table's width, which row() pads to. Two columns a and b
    // give "| a | b |" and then "|---|---|".
    Table(std::initializer_list<std::string> columns) : columns_(columns.size()) {
        for (const std::string &c : columns) text_ += "| " + c + " ";
        text_ += "|\n";
        for (size_t i = 0; i < columns_; ++i) text_ += "|---";
        text_ += "|\n";
    }
    // Lets a caller stop early, as the "n/a" rows do: 4 cells in a table of 14 columns are
    // followed by 10 empty ones. Cells go in as they are, so they must not contain a vertical bar
    // or a line break, and a row must not have more cells than the header.
    void row(std::initializer_list<std::string> cells) {
        for (const std::string &c : cells) text_ += "| " + c + " ";
        for (size_t i = cells.size(); i < columns_; ++i) text_ += "| ";
        text_ += "|\n";
    }
    const std::string &text() const { return text_; }

private:
    size_t columns_;
    std::string text_;
};

// Prints the measured costs of locking, copying and the clock tick first, then the frame rates
// that the floor functions derive from them. The other tables set their cells against the same
// r.floor.
std::string floor_table(const Report &r) {
    const Options &o = *r.o;
    const Floor &f = r.floor;
    Table t{"what", "figure"};
    t.row({"semop P+V pair, SEM_UNDO, uncontended", format("%.0f ns (median of 7; best %.0f ns)", f.pv_ns, f.pv_ns_min)});
    for (const Floor::Copy &c : f.copies)
        t.row({format("memcpy %s into a %u MiB segment", size_label(c.size).c_str(), o.ring_bytes >> 20),
               format("%.2f us per frame, %.1f GB/s", c.ns / 1e3, c.gbps)});
    // The comparison is added only when both microbenchmarks ran and the divisor is above zero;
    // otherwise the plain figure stands alone. A ratio below 1 means the present tick is cheaper:
    // 20 ns against 50 ns gives 0.40 x.
    std::string tick = format("%.0f ns", f.tick_ns);
    const MicroResult *now = find_micro(r, kMicroTickNow);
    const MicroResult *before = find_micro(r, kMicroTickBefore);
    if (now != nullptr && before != nullptr && before->ns > 0)
        tick += format("; microbenchmarks: %.0f ns against %.0f ns for times() with a buffer, the tick before "
                       "(%.2f x)",
                       now->ns, before->ns, now->ns / before->ns);
    t.row({"SharedMem_CurrentTick (times(NULL)), read by every commit and query", tick});
    // The reader count is not an input of this floor, hence one row per size marked "any R".
    for (uint32_t size : o.sizes)
        t.row({"floor 1/(P+V + copy), " + size_label(size) + ", any R", fps_text(floor_fps(f, size)) + " frames/s"});
    // The figure in brackets is the bound of the older scheme with two lock sections per reader.
    // By the formulas in the label, R=4 and a pair of 500 ns give 1/(5 x 500 ns) = 400k and 1/(9 x
    // 500 ns) = 222k.
    for (int readers : o.readers)
        t.row({format("floor of the locked take 1/((1+R) x P+V), R=%d (before that: 1/((1+2R) x P+V))", readers),
               fps_text(floor_fps_locked_take(f, readers)) + " frames/s (" +
                   fps_text(floor_fps_two_sections(f, readers)) + ")"});
    // The first pass covers the usual CPU set and the second the wide one; an empty list adds no
    // rows. The label counts processes as readers + 1 for the producer, so R=4 is shown as 5
    // processes.
    for (bool wide : {false, true})
        for (const Floor::Contended &c : wide ? f.contended_wide : f.contended)
            t.row({format("P+V pairs by %d processes at once on one semaphore, %s", c.readers + 1,
                          cpus_label(r, wide).c_str()),
                   format("SemaphoreP/V: %.0f ns per pair, %.2f context switches per pair (contended floor R=%d: %s "
                          "frames/s); the wait of before (16 tries with sched_yield, then sleep): %.0f ns, %.2f "
                          "switches; bare semop: %.0f ns, %.2f switches",
                          c.library_ns, c.library_switches_per_pair, c.readers,
                          fps_text(floor_fps_contended(f, c.readers, wide)).c_str(), c.before_ns,
                          c.before_switches_per_pair, c.ns, c.switches_per_pair)});
    return t.text();
}

// Calls row(transport, size, readers) for every cell of the tables, in
// their order: each size and reader count, then the add-on cache per size.
template <typename F>
void each_cell(const Options &o, F row) {
    // Size and reader count are the outer loops so that the transports of one setting stand in
    // adjacent rows. The callback is called whether or not a cell was run, and must itself skip
    // what it cannot find. The default options make 3 x 3 x 4 calls here and 3 below.
    for (uint32_t size : o.sizes)
        for (int readers : o.readers)
            for (const char *transport : {kRing, kRingWait, kIox, kSock}) row(transport, size, readers);
    // The cache is visited with one reader only; a cache cell with another reader count would not
    // appear in the tables.
    for (uint32_t size : o.sizes) row(kCache, size, 1);
}

// Takes nanoseconds and prints microseconds, in the order that the column headings promise.
std::string latency_text(uint64_t p50, uint64_t p99, uint64_t max) {
    return us(p50) + " / " + us(p99) + " / " + us(max);
}

// Each transport at each size and reader count, at full rate and paced.
std::string throughput_table(const Report &r) {
    const Options &o = *r.o;
    Table t{"transport", "frame", "R", "frames/s", "x floor", "x locked floor", "x contended floor",
            "syscalls producer / reader", "producer CPU us", "reader CPU us", "latency full p50/p99/max",
            "latency paced p50/p99/max", "lost/corrupt", "copied per frame and reader"};
    auto row = [&](const char *transport, uint32_t size, int readers) {
        // A setting may have been run at full rate, paced or both. The row is dropped only when
        // neither exists.
        const CellResult *full = find_cell(r, transport, size, readers, "full");
        const CellResult *paced = find_cell(r, transport, size, readers, "paced");
        if (full == nullptr && paced == nullptr) return;
        // The full-rate cell speaks for the row when there is one, the paced cell otherwise. It
        // decides whether the transport counts as available and supplies the copy figure.
        const CellResult &c = full != nullptr ? *full : *paced;
        if (!c.available) {
            t.row({transport, size_label(size), std::to_string(readers), "n/a: " + c.note});
            return;
        }
        // The cache has a floor of its own, and the two lock floors describe the frame queue, so
        // they are set to 0 here, which against() turns into empty cells.
        const bool cache = c.transport == kCache;
        const bool ring = c.transport == kRing || c.transport == kRingWait;
        const double floor = cache ? floor_fps_cache(r.floor, readers, size) : floor_fps(r.floor, size);
        const double locked = cache ? 0 : floor_fps_locked_take(r.floor, readers);
        const double contended = cache ? 0 : floor_fps_contended(r.floor, readers);
        // Ratios use the full-rate figure alone, since a paced rate is set by its schedule. 120k
        // frames/s against a floor of 150k gives 0.80; a missing cell or a bound of 0 gives an
        // empty string.
        auto against = [&](double bound) { return full && bound > 0 ? num(full->fps / bound, 2) : std::string(); };
        std::string status = format("%" PRIu64 "/%" PRIu64, c.skipped + (paced ? paced->skipped : 0),
                                    c.corrupt + (paced ? paced->corrupt : 0));
        if (!c.ok) status += " FAILED: " + c.note;
        if (paced != nullptr && !paced->ok) status += " (paced FAILED: " + paced->note + ")";
        // The cells must follow the order of the header above. System calls appear for the two
        // ring transports only, and a negative reader_syscalls leaves the cell empty. Without a
        // full-rate cell the CPU columns read 0.00, which is then no measurement.
        t.row({transport, size_label(size), std::to_string(readers), full ? fps_text(full->fps) : "", against(floor),
               against(locked), against(contended),
               ring && full != nullptr && full->reader_syscalls >= 0
                   ? format("%.3f / %.4f", full->producer_syscalls, full->reader_syscalls)
                   : "",
               num(full ? full->producer_cpu_us : 0.0, 2), num(full ? full->reader_cpu_us : 0.0, 2),
               full ? latency_text(full->lat_p50, full->lat_p99, full->lat_max) : "",
               paced ? latency_text(paced->lat_p50, paced->lat_p99, paced->lat_max) : "", status, copies_text(c)});
    };
    each_cell(o, row);
    return t.text();
}

// The full-rate cells on the wide CPU set beside the same on the first.
std::string wide_table(const Report &r) {
    const Options &o = *r.o;
    Table t{"transport", "frame", "R", format("frames/s on %d", r.cpus), format("on %d", r.wide_cpus), "ratio", "producer CPU us", "reader CPU us",
            "latency full p50/p99/max", "lost/corrupt"};
    auto row = [&](const char *transport, uint32_t size, int readers) {
        // Both cells are needed, since the row exists for their ratio. The second call relies on
        // wide being false by default.
        const CellResult *w = find_cell(r, transport, size, readers, "full", true);
        const CellResult *n = find_cell(r, transport, size, readers, "full");
        if (w == nullptr || n == nullptr) return;
        if (!w->available || !n->available) {
            // When neither cell is available, the note of the wide one is shown.
            t.row({transport, size_label(size), std::to_string(readers), "n/a: " + (w->available ? n->note : w->note)});
            return;
        }
        // Status, CPU time and latency in this table belong to the wide cell; those of the first
        // CPU set are in the throughput table. The ratio is wide over first, so 150k against 100k
        // gives 1.50.
        std::string status = format("%" PRIu64 "/%" PRIu64, w->skipped, w->corrupt);
        if (!w->ok) status += " FAILED: " + w->note;
        t.row({transport, size_label(size), std::to_string(readers), fps_text(n->fps), fps_text(w->fps),
               n->fps > 0 ? num(w->fps / n->fps, 2) : "", num(w->producer_cpu_us, 2), num(w->reader_cpu_us, 2),
               latency_text(w->lat_p50, w->lat_p99, w->lat_max), status});
    };
    each_cell(o, row);
    return t.text();
}

// The blocking readers beside the polling ring and the peers.
std::string blocking_table(const Report &r) {
    const Options &o = *r.o;
    Table t{"frame", "R", "ring wait frames/s", "polling ring", "iceoryx WaitSet", "unix seqpacket", "wait / iceoryx",
            "wait / polling", "producer CPU us wait / polling", "reader CPU us wait / polling"};
    // Keeps two cases apart: a cell that was not run leaves the column empty, one whose transport
    // could not be used says "n/a".
    auto fps = [](const CellResult *c) {
        return c == nullptr ? std::string("") : !c->available ? std::string("n/a") : fps_text(c->fps);
    };
    for (uint32_t size : o.sizes)
        for (int readers : o.readers) {
            // The waiting ring decides whether there is a row. The other three transports are
            // optional and only leave their columns empty.
            const CellResult *w = find_cell(r, kRingWait, size, readers, "full");
            if (w == nullptr) continue;
            const CellResult *p = find_cell(r, kRing, size, readers, "full");
            const CellResult *i = find_cell(r, kIox, size, readers, "full");
            const CellResult *u = find_cell(r, kSock, size, readers, "full");
            // The waiting ring is the numerator, so a value above 1 means it was faster than the
            // other: 60k against 50k gives 1.20.
            auto ratio = [&](const CellResult *b) {
                return b != nullptr && b->available && b->fps > 0 ? num(w->fps / b->fps, 2) : std::string();
            };
            // Without a polling cell the second CPU figure prints as 0.00, while the rate and
            // ratio columns for it stay empty.
            t.row({size_label(size), std::to_string(readers), fps(w), fps(p), fps(i), fps(u), ratio(i), ratio(p),
                   format("%.2f / %.2f", w->producer_cpu_us, p ? p->producer_cpu_us : 0.0),
                   format("%.2f / %.2f", w->reader_cpu_us, p ? p->reader_cpu_us : 0.0)});
        }
    return t.text();
}

std::string wake_table(const Report &r) {
    Table t{"sleepers", "SharedMem_WaitFrame p50 / p99 / max", "bare futex wake p50 / p99 / max", "p50 ratio",
            "p99 ratio", "samples (frame already there)"};
    // The reader counts of the options serve as sleeper counts, so wake results for other counts
    // are not shown. A row needs both the library's result and the baseline; one that failed still
    // gets its row, with the note in place of the figures.
    for (int readers : r.o->readers) {
        const WakeResult *lib = find_wake(r, readers, false);
        const WakeResult *bare = find_wake(r, readers, true);
        if (lib == nullptr || bare == nullptr) continue;
        auto cell = [](const WakeResult *w) {
            return w->ok ? latency_text(w->p50, w->p99, w->max) : "FAILED: " + w->note;
        };
        // One condition guards both ratios, so they appear together or not at all. The cast
        // matters if the percentiles are integers: 9000 over 6000 must give 1.50, not 1.
        const bool both = lib->ok && bare->ok && bare->p50 > 0 && bare->p99 > 0;
        t.row({std::to_string(readers), cell(lib), cell(bare),
               both ? num(static_cast<double>(lib->p50) / bare->p50, 2) : "",
               both ? num(static_cast<double>(lib->p99) / bare->p99, 2) : "",
               format("%" PRIu64 " (%" PRIu64 ") / %" PRIu64 " (%" PRIu64 ")", lib->wakes, lib->not_asleep,
                      bare->wakes, bare->not_asleep)});
    }
    return t.text();
}

// A benchmark that reports items also gets a cost per entry: 1200 ns over 64 items gives 18.75.
// The ratio is this run over the baseline, so 80 ns against 100 ns gives 0.80, an improvement.
// Benchmarks without a baseline keep their row.
std::string micro_table(const Report &r) {
    Table t{"benchmark", "ns", "ns per entry", "baseline ns", "ratio"};
    for (const MicroResult &m : r.micro) {
        const MicroResult *b = find_baseline(r, m.name);
        t.row({m.name, num(m.ns, 1), m.items_per_iteration > 0 ? num(m.ns / m.items_per_iteration, 2) : "",
               b ? num(b->ns, 1) : "", b && b->ns > 0 ? num(m.ns / b->ns, 2) : ""});
    }
    return t.text();
}

// Each section depends on its own results, so a run without the wait workloads returns an empty
// string and markdown() can append the result unconditionally.
std::string waits_markdown(const Report &r) {
    const Options &o = *r.o;
    std::string md;
    bool blocking = false;
    // The flag stays true once a waiting-ring cell has been seen, whatever its mode, though the
    // table itself shows full-rate cells only.
    for (const CellResult &c : r.cells) blocking = blocking || c.transport == kRingWait;
    if (blocking) md += "\n### Blocking readers (full rate)\n\n" + blocking_table(r);
    if (!r.wake.empty())
        md += format("\n### Wake latency (%" PRIu64 " commits at %u Hz, 4 KiB frames)\n\n"
                     "From the CLOCK_MONOTONIC stamp taken just before the commit (the baseline: before its store "
                     "and FUTEX_WAKE) to the sleeper's clock when its wait returns, in microseconds; only commits "
                     "the sleeper was already waiting for count.\n\n",
                     o.paced_frames, o.paced_rate) +
              wake_table(r);
    // Both kinds of idle result share one heading, so it is printed when either list has entries.
    if (!r.idle.empty() || !r.streams.empty()) {
        md += "\n### Idle cost (voluntary context switches of the reader process, getrusage)\n\n";
        // The window and the whole wait are reported separately because the whole wait also
        // includes the commit that ends it. A failed measurement prints its note instead of
        // figures.
        for (const IdleResult &i : r.idle)
            md += i.ok ? format("- Waiting on a sector without frames (one SharedMem_WaitFrame, timeout %d ms): "
                                "%" PRId64 " in a %.2f s window while it sleeps; the whole wait %" PRId64
                                " over %.2f s, ended by one commit.\n",
                                i.wait_timeout_ms, i.window_switches, i.window_s, i.wait_switches, i.wait_s)
                       : "- Waiting on a sector without frames: FAILED: " + i.note + "\n";
        // Involuntary switches are turned into a rate here, 300 over 10 s giving 30.0, with 0 for
        // a stream that lasted no time.
        for (const StreamIdleResult &st : r.streams)
            md += st.ok ? format("- Reader of a %u fps stream, %s: %.1f voluntary switches per s (%" PRId64
                                 " over %.2f s, %" PRIu64 " frames), %.1f involuntary per s.\n",
                                 st.rate, st.waits ? "SharedMem_WaitFrame" : "polling (spin, yield, sleeps)",
                                 st.per_second(), st.nvcsw, st.seconds, st.frames,
                                 st.seconds > 0 ? static_cast<double>(st.nivcsw) / st.seconds : 0)
                        : format("- Reader of a %u fps stream, %s: FAILED: %s\n", st.rate,
                                 st.waits ? "waiting" : "polling", st.note.c_str());
    }
    return md;
}

}  // namespace

// Only renders: the targets arrive already evaluated, and their verdicts are not worked out again
// here.
std::string markdown(const Report &r, const std::vector<TargetLine> &targets) {
    // The Report must point to options that are still alive, because this function and the tables
    // it calls read sizes, reader counts and rates through r.o.
    const Options &o = *r.o;
    std::string md;
    char host[64] = "?";
    gethostname(host, sizeof host);
    md += format("## shmem-bench %s\n\n", o.quick ? "(quick)" : "");
    md += format("Started %s on %s, %d CPU(s) used", r.started.c_str(), host, r.cpus);
    if (r.wide_cpus > 0) md += format(" (the full-rate cells again on %d)", r.wide_cpus);
    md += format("; full-rate cells: %" PRIu64 " frames or %.1f s, whichever first; latency cells: %" PRIu64
                 " frames at %u Hz.\n\n",
                 o.frames, o.seconds, o.paced_frames, o.paced_rate);
    md += "### Floor (same run)\n\n" + floor_table(r);
    // A table ends with a single newline, so each later heading begins with another one to leave
    // the blank line that separates it from the rows.
    md += "\n### Throughput and latency\n\n";
    // The fixed paragraphs are appended as plain literals, so neither the length limit of format()
    // nor its percent signs apply to them.
    md += "Latency is commit to hand-out, from a CLOCK_MONOTONIC stamp in the frame, in microseconds: at full rate "
          "(includes the time a frame waits in the ring or queue) and paced. CPU is per frame (reader: per frame per "
          "reader).\n\n";
    // These formulas explain the ratio columns of throughput_table, which takes its bounds from
    // the floor functions. If a bound changes, this text and the labels in floor_table have to
    // change with it.
    md += "The floor is 1/(P+V + copy), the producer's one lock section and its copy of the frame: readers take "
          "without a lock. \"x locked floor\" is against the floor of the locked take, 1/((1+R) x P+V), and \"x "
          "contended floor\" against the same with the library's P+V under contention. System calls are the "
          "library's per frame (reader: per frame per reader; the polling back-off between frames is not "
          "counted).\n\n";
    md += throughput_table(r);
    md += "\nThe add-on cache rows compare with their own floor: 1 + 5R P/V sections and two copies per frame. "
          "\"shmem ring\" polls (spin, yield, sleeps); \"shmem ring wait\" sleeps in SharedMem_WaitFrame and "
          "SharedMem_WaitWritable.\n";
    // Only the heading goes through format(); the table is joined on afterwards, so its rows
    // cannot be cut.
    if (r.wide_cpus > 0)
        md += format("\n### The full-rate cells on %d CPUs beside %d\n\n", r.wide_cpus, r.cpus) + wide_table(r);
    md += waits_markdown(r);
    md += "\n### Targets\n\n";
    // tracked_only is tested first, so the held flag of a tracked target does not show in the
    // report.
    for (const TargetLine &t : targets)
        md += std::string("- ") + (t.tracked_only ? "[tracked]" : t.held ? "[held]" : "[MISSED]") + " " + t.name +
              ": " + t.text + "\n";
    if (!r.micro.empty()) {
        md += "\n### Microbenchmarks (in process, Google Benchmark)\n\n";
        // Depends on loaded entries, not on the option: a baseline path that yielded no benchmarks
        // is not named, and the table then has empty baseline columns.
        if (!r.baseline_micro.empty()) md += "Baseline: " + o.baseline + ".\n\n";
        md += micro_table(r);
    }
    return md;
}

}  // namespace bench
