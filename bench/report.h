// The report of one run: the Markdown table, the targets with their ratios,
// and the JSON file that scripts/bench plots.
#pragma once

#include <string>
#include <vector>

#include "workloads.h"

namespace bench {

struct Report {
    const Options *o = nullptr;
    int cpus = 0;
    int wide_cpus = 0;    // CPUs of the wide cells, 0 when they did not run
    std::string started;  // local time of the start
    Floor floor;
    std::vector<CellResult> cells;
    std::vector<MicroResult> micro;
    std::vector<MicroResult> baseline_micro;  // of the --baseline run
    // The waits' own workloads, when run.
    std::vector<WakeResult> wake;           // per sleeper count: the baseline, then the frame queue
    std::vector<IdleResult> idle;           // the reader of a sector without frames
    std::vector<StreamIdleResult> streams;  // readers of the 30 fps stream: waiting, polling
};

const WakeResult *find_wake(const Report &r, int sleepers, bool bare);
const MicroResult *find_micro(const Report &r, const std::string &name);
// The microbenchmark of the --baseline run, or null.
const MicroResult *find_baseline(const Report &r, const std::string &name);

// The cell of a transport, size, reader count and mode (on the wide CPU
// set with wide), or null.
const CellResult *find_cell(const Report &r, const std::string &transport, uint32_t size, int readers,
                            const std::string &mode, bool wide = false);
// The microbenchmarks of the results.json given with --baseline (empty
// when it cannot be read or has none); results_json.cpp.
std::vector<MicroResult> load_baseline(const std::string &path);

// The transports as the cells name them.
constexpr const char *kRing = "shmem ring";
constexpr const char *kRingWait = "shmem ring wait";
constexpr const char *kCache = "shmem cache";
constexpr const char *kSock = "unix seqpacket";
constexpr const char *kIox = "iceoryx";

// The report's texts: printf into a string (one line of at most 1 KiB),
// "64 KiB", microseconds with one decimal, "153.2k" frames/s, "2 CPUs".
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string size_label(uint32_t size);
std::string us(uint64_t ns);
std::string fps_text(double fps);
std::string cpus_label(const Report &r, bool wide);

// targets.cpp
struct TargetLine {
    std::string name;
    bool tracked_only;  // reported, not pass/fail
    bool held;
    std::string text;
};
std::vector<TargetLine> evaluate_targets(const Report &r);

// results.md: the tables and the targets.
std::string markdown(const Report &r, const std::vector<TargetLine> &targets);
// results.json: every figure of the run and the targets (results_json.cpp).
std::string json(const Report &r, const std::vector<TargetLine> &targets);

}  // namespace bench
