// shmem-bench: runs the floor, the frame queue (ring and add-on cache
// paths), Unix SOCK_SEQPACKET sockets, iceoryx and the microbenchmarks in
// one invocation, and writes results.md, results.json and micro.json.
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
    fprintf(stderr, "  %-15s %4u KiB R=%-2d %-5s %10.0f frames/s  lat p50 %7.1f us  %s%s\n", c.transport.c_str(),
            c.size / 1024, c.readers, c.mode.c_str(), c.fps, static_cast<double>(c.lat_p50) / 1e3,
            c.available ? (c.ok ? "ok" : "FAILED ") : "n/a ", c.ok ? "" : c.note.c_str());
}

void run_cells(const Options &o, Report *rep, bool ring, bool sockets, bool iceoryx, bool cache) {
    for (uint32_t size : o.sizes)
        for (int readers : o.readers)
            for (int paced = 0; paced < 2; ++paced) {
                CellSpec c{size, readers, paced == 1, false};
                if (ring) rep->cells.push_back(run_ring_cell(o, c)), progress(rep->cells.back());
                if (iceoryx) rep->cells.push_back(run_iceoryx_cell(o, c)), progress(rep->cells.back());
                if (sockets) rep->cells.push_back(run_socket_cell(o, c)), progress(rep->cells.back());
            }
    if (cache)
        for (uint32_t size : o.sizes)
            for (int paced = 0; paced < 2; ++paced) {
                CellSpec c{size, 1, paced == 1, true};
                rep->cells.push_back(run_ring_cell(o, c));
                progress(rep->cells.back());
            }
}

bool write_file(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

// A tiny run for CTest: a small ring that wraps many times, two readers,
// then the add-on cache path; every frame must arrive whole, from inside
// the ring on the ring path.
int smoke(Options o) {
    o.frames = 3000;
    o.seconds = 5;
    o.ring_bytes = 1u << 20;
    CellResult ring = run_ring_cell(o, CellSpec{4096, 2, false, false});
    progress(ring);
    CellResult cache = run_ring_cell(o, CellSpec{4096, 1, false, true});
    progress(cache);
    const bool ok = ring.ok && ring.outside == 0 && ring.taken == 2 * ring.frames && cache.ok &&
                    cache.outside == cache.taken && cache.taken == cache.frames;
    for (const CellResult *c : {&ring, &cache})
        if (!c->ok) fprintf(stderr, "smoke: %s: %s\n", c->transport.c_str(), c->note.c_str());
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
        cmd != "cache") {
        fprintf(stderr, "shmem-bench: unknown command %s\n", cmd.c_str());
        return 2;
    }
    mkdir(o.out_dir.c_str(), 0755);
    fprintf(stderr, "shmem-bench: %s%s, %d CPU(s)\n", cmd.c_str(), o.quick ? " (quick)" : "", rep.cpus);
    rep.floor = measure_floor(o);
    fprintf(stderr, "  floor: semop P+V %.0f ns\n", rep.floor.pv_ns);
    run_cells(o, &rep, all || cmd == "ring", all || cmd == "sockets", all || cmd == "iceoryx",
              all || cmd == "cache");
    if (all || cmd == "micro") rep.micro = run_micro(o, o.out_dir + "/micro.json");

    const std::vector<TargetLine> targets = evaluate_targets(rep);
    const std::string md = markdown(rep, targets);
    const bool written =
        write_file(o.out_dir + "/results.md", md) && write_file(o.out_dir + "/results.json", json(rep, targets));
    fputs(md.c_str(), stdout);
    if (!written) fprintf(stderr, "shmem-bench: could not write the results into %s\n", o.out_dir.c_str());
    release_keys();
    return written ? 0 : 1;
}
