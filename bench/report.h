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
    std::string started;  // local time of the start
    Floor floor;
    std::vector<CellResult> cells;
    std::vector<MicroResult> micro;
};

// The cell of a transport, size, reader count and mode, or null.
const CellResult *find_cell(const Report &r, const std::string &transport, uint32_t size, int readers,
                            const std::string &mode);

struct TargetLine {
    std::string name;
    bool tracked_only;  // reported, not pass/fail
    bool held;
    std::string text;
};
std::vector<TargetLine> evaluate_targets(const Report &r);

std::string markdown(const Report &r, const std::vector<TargetLine> &targets);
std::string json(const Report &r, const std::vector<TargetLine> &targets);

}  // namespace bench
