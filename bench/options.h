// Command line of shmem-bench: what to run, how long, where the results go.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct Options {
    std::string command = "all";  // all | floor | ring | sockets | iceoryx | cache | waits | micro | smoke
    bool quick = false;
    int cpus = 2;                  // processes are pinned to the first N allowed CPUs (0 = no pinning)
    std::vector<int> cpu_list;     // or to these CPUs
    int wide_cpus = 0;             // the full-rate cells again on the first N allowed CPUs (0 = not)
    std::vector<int> wide_cpu_list;  // or on these CPUs
    std::string baseline;          // results.json of an earlier run whose microbenchmarks are the baseline
    int key_base = 0;              // first IPC key; 0 = derived from the pid
    std::string out_dir = "bench/results";
    std::string log_path;          // children's standard output; empty = /dev/null
    bool iceoryx = false;          // a RouDi is running and the peer may be used
    std::string iceoryx_note;      // why the peer is left out, for the report
    uint64_t frames = 200000;      // per full-rate cell
    double seconds = 10.0;         // per full-rate cell
    uint64_t paced_frames = 1000;  // per latency cell
    uint32_t paced_rate = 1000;    // frames per second in the latency cells
    std::vector<uint32_t> sizes = {4096, 65536, 262144};
    std::vector<int> readers = {1, 4, 8};
    uint32_t ring_bytes = 16u << 20;  // data area of the frame queue
    std::vector<std::string> micro_args;  // passed on to Google Benchmark
};

// Parses argv; prints usage and returns false on a bad argument.
bool parse_options(int argc, char **argv, Options *o);
void apply_quick(Options *o);

}  // namespace bench
