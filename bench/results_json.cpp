// results.json, written and read: the figures of a run for bench/plot.py
// and for a later run's --baseline.  Keys keep their insertion order, and
// each figure keeps the decimals it is measured to.
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "report.h"

namespace bench {

namespace {

using Json = nlohmann::ordered_json;

// Rounds half away from zero by scaling: fixed(23.456, 2) goes through 2345.6 and 2346 to 23.46.
// The result stays a double even when whole, which is what keeps the figure a float in the file.
// Infinity and NaN pass through and end up as null in the text.
double fixed(double x, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(x * scale) / scale;
}

// wide is handed to floor_fps_contended for each row and has to match the set passed in: false
// with f.contended, true with f.contended_wide.
Json contended(const Floor &f, const std::vector<Floor::Contended> &set, bool wide) {
    // Starting from an explicit array makes an empty set come out as [] instead of null.
    Json a = Json::array();
    for (const Floor::Contended &c : set)
        a.push_back({{"readers", c.readers},
                     {"ns", fixed(c.ns, 1)},
                     {"switches_per_pair", fixed(c.switches_per_pair, 3)},
                     {"fps", fixed(floor_fps_contended(f, c.readers, wide), 1)},
                     {"library_ns", fixed(c.library_ns, 1)},
                     {"library_switches_per_pair", fixed(c.library_switches_per_pair, 3)},
                     {"before_ns", fixed(c.before_ns, 1)},
                     {"before_switches_per_pair", fixed(c.before_switches_per_pair, 3)}});
    return a;
}

// Needs r.o set, since the fps objects are keyed by the sizes and reader counts of the options,
// not by the rows that were measured.
Json floor_json(const Report &r) {
    const Floor &f = r.floor;
    Json copies = Json::array();
    for (const Floor::Copy &c : f.copies)
        copies.push_back({{"size", c.size}, {"ns", fixed(c.ns, 1)}, {"gbps", fixed(c.gbps, 2)}});
    Json writer = Json::object(), locked = Json::object(), two = Json::object();
    // A size given twice leaves one key, as the second assignment replaces the first.
    for (uint32_t size : r.o->sizes) writer[std::to_string(size)] = fixed(floor_fps(f, size), 1);
    for (int readers : r.o->readers) {
        locked[std::to_string(readers)] = fixed(floor_fps_locked_take(f, readers), 1);
        two[std::to_string(readers)] = fixed(floor_fps_two_sections(f, readers), 1);
    }
    // The library turns a braced list into an object only if each element is a pair that starts
    // with a string; a single element of another shape would make the whole list an array. The
    // order of the lines is the key order in the file.
    return {{"pv_ns", fixed(f.pv_ns, 2)},
            {"pv_ns_min", fixed(f.pv_ns_min, 2)},
            {"memcpy", copies},
            {"tick_ns", fixed(f.tick_ns, 1)},
            {"contended", contended(f, f.contended, false)},
            {"wide_cpus", r.wide_cpus},
            {"contended_wide", contended(f, f.contended_wide, true)},
            {"fps_writer", writer},
            {"fps", locked},
            {"fps_two_sections", two}};
}

// Rates, times and per-frame costs are rounded; counts and latencies go out as they are stored.
// The test compares the full key list in order, so a key added or moved here has to change there
// too.
Json cell_json(const CellResult &c) {
    return {{"transport", c.transport},
            {"mode", c.mode},
            {"wide", c.wide},
            {"size", c.size},
            {"readers", c.readers},
            {"available", c.available},
            {"ok", c.ok},
            {"note", c.note},
            {"frames", c.frames},
            {"seconds", fixed(c.seconds, 4)},
            {"fps", fixed(c.fps, 1)},
            {"producer_cpu_us", fixed(c.producer_cpu_us, 3)},
            {"reader_cpu_us", fixed(c.reader_cpu_us, 3)},
            {"lat_p50_ns", c.lat_p50},
            {"lat_p99_ns", c.lat_p99},
            {"lat_max_ns", c.lat_max},
            {"skipped", c.skipped},
            {"corrupt", c.corrupt},
            {"outside", c.outside},
            {"copied_bytes", c.copied_bytes},
            {"odd_results", c.odd},
            {"refused", c.refused},
            {"taken", c.taken},
            {"producer_syscalls", fixed(c.producer_syscalls, 4)},
            {"reader_syscalls", fixed(c.reader_syscalls, 5)}};
}

// One array of the records of a run, each turned into an object by f.
template <typename T, typename F>
Json array_of(const std::vector<T> &items, F f) {
    // With no items the loop adds nothing, and the explicit array still gives [], so a reader can
    // iterate over a part that was not run.
    Json a = Json::array();
    for (const T &item : items) a.push_back(f(item));
    return a;
}

}  // namespace

// Dereferences r.o, so the options must outlive the report up to this call. The targets are passed
// in already evaluated and are only copied into the text.
std::string json(const Report &r, const std::vector<TargetLine> &targets) {
    const Options &o = *r.o;
    Json j = {{"started", r.started},
              {"quick", o.quick},
              {"cpus", r.cpus},
              {"wide_cpus", r.wide_cpus},
              {"frames", o.frames},
              {"seconds", fixed(o.seconds, 3)},
              {"paced_frames", o.paced_frames},
              {"paced_rate", o.paced_rate},
              {"ring_bytes", o.ring_bytes},
              {"floor", floor_json(r)}};
    // Assigning to a new key appends it, so the order of these statements, from cells to micro, is
    // the order in the file.
    j["cells"] = array_of(r.cells, cell_json);
    j["targets"] = array_of(targets, [](const TargetLine &t) {
        return Json{{"name", t.name}, {"tracked_only", t.tracked_only}, {"held", t.held}, {"text", t.text}};
    });
    j["wake"] = array_of(r.wake, [](const WakeResult &w) {
        return Json{{"bare", w.bare}, {"sleepers", w.sleepers}, {"ok", w.ok}, {"note", w.note},
                    {"frames", w.frames}, {"wakes", w.wakes}, {"not_asleep", w.not_asleep},
                    {"p50_ns", w.p50}, {"p99_ns", w.p99}, {"max_ns", w.max}};
    });
    j["idle"] = array_of(r.idle, [](const IdleResult &d) {
        return Json{{"ok", d.ok},
                    {"note", d.note},
                    {"timeout_ms", d.wait_timeout_ms},
                    {"window_s", fixed(d.window_s, 3)},
                    {"window_switches", d.window_switches},
                    {"wait_switches", d.wait_switches},
                    {"wait_s", fixed(d.wait_s, 3)},
                    {"wait_result", d.wait_result}};
    });
    // per_second is computed by the record when it is written, not read from a field.
    j["streams"] = array_of(r.streams, [](const StreamIdleResult &st) {
        return Json{{"waits", st.waits}, {"ok", st.ok}, {"note", st.note}, {"rate", st.rate},
                    {"frames", st.frames}, {"seconds", fixed(st.seconds, 3)}, {"nvcsw", st.nvcsw},
                    {"nivcsw", st.nivcsw}, {"per_second", fixed(st.per_second(), 2)}};
    });
    // Entries visited are a whole count.
    j["micro"] = array_of(r.micro, [](const MicroResult &m) {
        return Json{{"name", m.name}, {"ns", fixed(m.ns, 2)}, {"entries", std::llround(m.items_per_iteration)}};
    });
    // Two spaces of indent, with non-ASCII text left as it is. The replace handler puts a
    // replacement character where a string holds invalid UTF-8; the default handler would throw
    // there and the whole run's results would be lost.
    return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Returns the usable records in file order, and an empty list for a file that cannot be opened,
// does not parse or has no micro array. The caller cannot tell these cases apart.
std::vector<MicroResult> load_baseline(const std::string &path) {
    std::vector<MicroResult> out;
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) return out;
    // The false turns exceptions off: malformed text gives a discarded value, which fails the
    // is_object() test below, and fclose is reached either way.
    const Json j = Json::parse(f, nullptr, false);
    fclose(f);
    // The order matters: j is const, so contains() has to come before j["micro"], which must not
    // be asked for a missing key.
    if (!j.is_object() || !j.contains("micro") || !j["micro"].is_array()) return out;
    for (const Json &m : j["micro"]) {
        // A bad record is skipped and the rest still count. A whole number such as 900 is accepted
        // for ns, while a null, as written for a figure that was not finite, is not.
        if (!m.is_object() || !m.contains("name") || !m["name"].is_string() || !m.contains("ns") ||
            !m["ns"].is_number())
            continue;
        // The entries count is not read back: "search: 1280 entries" returns with its ns of 900
        // and a 0 here, whatever the file says.
        out.push_back(MicroResult{m["name"].get<std::string>(), m["ns"].get<double>(), 0});
    }
    return out;
}

}  // namespace bench
