// shmem-bench: runs the floor, the frame queue (ring, polling and waiting,
// and add-on cache paths), Unix SOCK_SEQPACKET sockets, iceoryx, the waits'
// own workloads (wake latency, idle cost) and the microbenchmarks in one
// invocation, and writes results.md, results.json and micro.json.
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "report.h"
#include "workloads.h"

using namespace bench;

namespace {

void progress(const CellResult &c) {
    fprintf(stderr, "  %-15s %4u KiB R=%-2d %-5s %-6s %10.0f frames/s  lat p50 %7.1f us  %s%s\n",
            c.transport.c_str(), c.size / 1024, c.readers, c.mode.c_str(), c.wide ? "wide" : "", c.fps,
            static_cast<double>(c.lat_p50) / 1e3, c.available ? (c.ok ? "ok" : "FAILED ") : "n/a ",
            c.ok ? "" : c.note.c_str());
}

// Every transport's cells.  With a wide CPU set each full-rate cell runs
// there too, right after or before the same cell on the first set (the two
// take turns going first), so that both see the shared machine in the same
// state; the latency cells are paced and run on the first set only.
void run_cells(const Options &o, Report *rep, bool ring, bool sockets, bool iceoryx, bool cache) {
    const bool wide = rep->wide_cpus > 0;
    int turn = 0;
    auto run = [&](CellResult (*cell)(const Options &, const CellSpec &), const CellSpec &c) {
        const int sets = wide && !c.paced ? 2 : 1;
        const int first = turn++ & 1;
        for (int k = 0; k < sets; ++k) {
            const bool on_wide = sets == 2 && k != first;
            if (on_wide) pin_cpus(o.wide_cpus, o.wide_cpu_list);
            CellResult r = cell(o, c);
            if (on_wide) pin_cpus(o.cpus, o.cpu_list);
            r.wide = on_wide;
            rep->cells.push_back(r);
            progress(rep->cells.back());
        }
    };
    for (uint32_t size : o.sizes)
        for (int readers : o.readers)
            for (int paced = 0; paced < 2; ++paced) {
                CellSpec c{size, readers, paced == 1, false};
                if (ring) run(run_ring_cell, c);
                if (ring) {
                    CellSpec w = c;
                    w.waits = true;
                    run(run_ring_cell, w);
                }
                if (iceoryx) run(run_iceoryx_cell, c);
                if (sockets) run(run_socket_cell, c);
            }
    if (cache)
        for (uint32_t size : o.sizes)
            for (int paced = 0; paced < 2; ++paced) run(run_ring_cell, CellSpec{size, 1, paced == 1, true});
}

void progress_wake(const WakeResult &w) {
    fprintf(stderr, "  wake %-17s R=%-2d p50 %7.1f us  p99 %7.1f us  %llu samples  %s%s\n",
            w.bare ? "bare futex" : "SharedMem_WaitFrame", w.sleepers, static_cast<double>(w.p50) / 1e3,
            static_cast<double>(w.p99) / 1e3, static_cast<unsigned long long>(w.wakes), w.ok ? "ok" : "FAILED ",
            w.ok ? "" : w.note.c_str());
}

// The wake cells: at each sleeper count the baseline and the frame queue
// take turns in rounds, each round a quarter of the commits, so that both
// see the shared machine in the same states.  Then the idle reader and the
// readers of a 30 fps stream.
void run_waits(const Options &o, Report *rep) {
    constexpr uint64_t kRounds = 4;
    const uint64_t per_round = o.paced_frames / kRounds > 0 ? o.paced_frames / kRounds : 1;
    for (int readers : o.readers) {
        WakeResult total[2];
        for (int k = 0; k < 2; ++k) {
            total[k].bare = k == 0;
            total[k].sleepers = readers;
            total[k].ok = true;
        }
        for (uint64_t round = 0; round < kRounds; ++round)
            for (int k = 0; k < 2; ++k) add_wake(&total[k], run_wake_cell(o, readers, k == 0, per_round, o.paced_rate));
        for (WakeResult &w : total) {
            w.ok = w.ok && w.wakes > 0;
            rep->wake.push_back(w);
            progress_wake(w);
        }
    }
    const double window = o.quick ? 1.0 : 3.0;
    rep->idle.push_back(run_idle_cell(o, window, 10000));
    const IdleResult &i = rep->idle.back();
    fprintf(stderr, "  idle reader: %lld voluntary switches in %.2f s; its wait %lld over %.2f s  %s%s\n",
            static_cast<long long>(i.window_switches), i.window_s, static_cast<long long>(i.wait_switches), i.wait_s,
            i.ok ? "ok" : "FAILED ", i.note.c_str());
    const uint32_t fps = 30;
    const uint64_t frames = static_cast<uint64_t>(o.quick ? 2 : 3) * fps + 1;  // whole seconds between first and last
    for (bool waits : {true, false}) {
        rep->streams.push_back(run_stream_idle_cell(o, waits, frames, fps));
        const StreamIdleResult &st = rep->streams.back();
        fprintf(stderr, "  %u fps reader (%s): %.1f voluntary switches/s  %s%s\n", st.rate,
                waits ? "waits" : "polling", st.per_second(), st.ok ? "ok" : "FAILED ", st.note.c_str());
    }
}

bool write_file(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

// A tiny run for CTest: a small ring that wraps many times, two readers,
// polling and then sleeping in the waits, then the add-on cache path; every
// frame must arrive whole, from inside the ring on the ring path.  Then the
// waits' workloads, briefly: every sleeper sees every commit, the idle
// reader's wait ends at the commit, the stream reader takes every frame.
// Nothing is timed.
int smoke(Options o) {
    o.frames = 3000;
    o.seconds = 5;
    o.ring_bytes = 1u << 20;
    CellResult ring = run_ring_cell(o, CellSpec{4096, 2, false, false});
    progress(ring);
    CellResult wait = run_ring_cell(o, CellSpec{4096, 2, false, false, true});
    progress(wait);
    CellResult cache = run_ring_cell(o, CellSpec{4096, 1, false, true});
    progress(cache);
    bool ok = ring.ok && ring.outside == 0 && ring.taken == 2 * ring.frames && wait.ok && wait.outside == 0 &&
              wait.taken == 2 * wait.frames && cache.ok && cache.outside == cache.taken && cache.taken == cache.frames;
    for (const CellResult *c : {&ring, &wait, &cache})
        if (!c->ok) fprintf(stderr, "smoke: %s: %s\n", c->transport.c_str(), c->note.c_str());
    for (bool bare : {true, false}) {
        const WakeResult w = run_wake_cell(o, 2, bare, 20, 1000);
        progress_wake(w);
        ok = ok && w.ok;
    }
    const IdleResult idle = run_idle_cell(o, 0.1, 10000);
    if (!idle.ok) fprintf(stderr, "smoke: idle reader: %s\n", idle.note.c_str());
    const StreamIdleResult stream = run_stream_idle_cell(o, true, 10, 100);
    if (!stream.ok) fprintf(stderr, "smoke: stream reader: %s\n", stream.note.c_str());
    ok = ok && idle.ok && stream.ok;
    fprintf(stderr, "smoke: %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse_options(argc, argv, &o)) return 2;
    init_keys(o.key_base);
    install_cleanup();
    Report rep;
    rep.o = &o;
    rep.cpus = pin_cpus(o.cpus, o.cpu_list);
    {
        char when[64];
        const time_t t = time(nullptr);
        strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", localtime(&t));
        rep.started = when;
    }
    if (o.command == "smoke") return smoke(o);
    if (o.command == "has-iceoryx") return iceoryx_built() ? 0 : 1;

    const std::string &cmd = o.command;
    const bool all = cmd == "all";
    if (!all && cmd != "floor" && cmd != "ring" && cmd != "sockets" && cmd != "iceoryx" && cmd != "micro" &&
        cmd != "cache" && cmd != "waits") {
        fprintf(stderr, "shmem-bench: unknown command %s\n", cmd.c_str());
        return 2;
    }
    mkdir(o.out_dir.c_str(), 0755);
    fprintf(stderr, "shmem-bench: %s%s, %d CPU(s)\n", cmd.c_str(), o.quick ? " (quick)" : "", rep.cpus);
    rep.floor = measure_floor(o);
    fprintf(stderr, "  floor: semop P+V %.0f ns\n", rep.floor.pv_ns);
    const bool ring = all || cmd == "ring", sockets = all || cmd == "sockets", iceoryx = all || cmd == "iceoryx",
               cache = all || cmd == "cache";
    if (o.wide_cpus > 0 && (ring || sockets || iceoryx || cache || cmd == "floor")) {
        // The contended pairs with a CPU for every process at R = 4 and 8;
        // the cells follow, each on both sets.
        rep.wide_cpus = pin_cpus(o.wide_cpus, o.wide_cpu_list);
        rep.floor.wide_cpus = rep.wide_cpus;
        rep.floor.contended_wide = measure_contended(o);
        pin_cpus(o.cpus, o.cpu_list);
        fprintf(stderr, "  contended P+V on %d CPU(s) measured; the full-rate cells run on both sets\n",
                rep.wide_cpus);
    }
    run_cells(o, &rep, ring, sockets, iceoryx, cache);
    if (all || cmd == "waits") run_waits(o, &rep);
    if (all || cmd == "micro") rep.micro = run_micro(o, o.out_dir + "/micro.json");

    if (!o.baseline.empty()) {
        rep.baseline_micro = load_baseline(o.baseline);
        if (rep.baseline_micro.empty())
            fprintf(stderr, "shmem-bench: no microbenchmarks in the baseline %s\n", o.baseline.c_str());
    }
    const std::vector<TargetLine> targets = evaluate_targets(rep);
    const std::string md = markdown(rep, targets);
    const bool written =
        write_file(o.out_dir + "/results.md", md) && write_file(o.out_dir + "/results.json", json(rep, targets));
    fputs(md.c_str(), stdout);
    if (!written) fprintf(stderr, "shmem-bench: could not write the results into %s\n", o.out_dir.c_str());
    release_keys();
    return written ? 0 : 1;
}
