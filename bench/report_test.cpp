// results.json as bench/plot.py and a later --baseline read it: the keys in
// their order, the value types (a measured figure stays a float when it
// happens to be whole), and the microbenchmarks read back from a file of
// this build or of one before it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "report.h"
#include "temp_dir.h"

namespace bench {
namespace {

using Json = nlohmann::ordered_json;

// ordered_json walks an object in the order its keys stand in the text, so comparing this list
// with an expected one checks order as well as presence: a key that moved fails just like a
// missing one.
std::vector<std::string> keys(const Json &o) {
    std::vector<std::string> k;
    for (const auto &item : o.items()) k.push_back(item.key());
    return k;
}

// r.o points at the o beside it, so a copy of this struct would still refer to the options of the
// object it was copied from. Keep one instance in place and call parsed() or json() on that.
struct MadeUpRun {
    Options o;
    Report r;
    MadeUpRun() {
        // floor_json takes the keys of fps_writer from sizes and those of fps from readers, so
        // these two values are what make the "4096" and "1" looked up in the test below exist.
        o.sizes = {4096};
        o.readers = {1};
        r.o = &o;
        r.cpus = 2;
        r.started = "2026-12-31 10:00:00";
        r.floor.pv_ns = 1800;
        r.floor.copies.push_back({4096, 100, 40});
        r.floor.contended.push_back({1, 6000, 1, 1800, 0, 2000, 0.05});
        CellResult c;
        c.transport = kRing;
        c.mode = "full";
        c.size = 4096;
        c.readers = 1;
        c.ok = true;
        // The quotes and the tab have to be escaped in the text; the test expects them back
        // unchanged after parsing.
        c.note = "a \"quoted\"\tnote";
        c.fps = 250000;  // whole, still a float
        c.frames = 20000;
        // Each array the test indexes needs at least one record: operator[] on a const Json with
        // an index or key that is not there is undefined, not a clean test failure.
        r.cells.push_back(c);
        WakeResult w;
        w.sleepers = 1;
        r.wake.push_back(w);
        r.idle.push_back(IdleResult{});
        r.streams.push_back(StreamIdleResult{});
        // Has more decimals than the writer keeps for ns, so the rounding shows: 23.456 is written
        // as 23.46.
        r.micro.push_back({kMicroCommitGiven, 23.456, 0});
        r.micro.push_back({"search: 1280 entries", 900, 1280});
    }
    // Goes through the text on purpose. A type check on the result then tells what a reader of the
    // file gets: 250000 held as a double is written 250000.0 and parses back as a float, while an
    // integer would come back as an integer.
    Json parsed() const { return Json::parse(json(r, evaluate_targets(r))); }
};

TEST(ResultsJson, KeepsTheKeysAndTypesThePlotAndTheBaselineRead) {
    const Json j = MadeUpRun().parsed();
    EXPECT_EQ(keys(j), (std::vector<std::string>{"started", "quick", "cpus", "wide_cpus", "frames", "seconds",
                                                 "paced_frames", "paced_rate", "ring_bytes", "floor", "cells",
                                                 "targets", "wake", "idle", "streams", "micro"}));
    EXPECT_EQ(keys(j["floor"]),
              (std::vector<std::string>{"pv_ns", "pv_ns_min", "memcpy", "tick_ns", "contended", "wide_cpus",
                                        "contended_wide", "fps_writer", "fps", "fps_two_sections"}));
    EXPECT_EQ(keys(j["floor"]["memcpy"][0]), (std::vector<std::string>{"size", "ns", "gbps"}));
    EXPECT_EQ(keys(j["floor"]["contended"][0]),
              (std::vector<std::string>{"readers", "ns", "switches_per_pair", "fps", "library_ns",
                                        "library_switches_per_pair", "before_ns", "before_switches_per_pair"}));
    // The keys are the reader count and the frame size as strings, as JSON objects allow no other
    // kind. A figure that is not finite would fail here too, because the library writes it as
    // null.
    EXPECT_TRUE(j["floor"]["fps"]["1"].is_number_float());
    EXPECT_TRUE(j["floor"]["fps_writer"]["4096"].is_number_float());
    const Json &c = j["cells"][0];
    EXPECT_EQ(keys(c), (std::vector<std::string>{
                           "transport", "mode", "wide", "size", "readers", "available", "ok", "note", "frames",
                           "seconds", "fps", "producer_cpu_us", "reader_cpu_us", "lat_p50_ns", "lat_p99_ns",
                           "lat_max_ns", "skipped", "corrupt", "outside", "copied_bytes", "odd_results", "refused",
                           "taken", "producer_syscalls", "reader_syscalls"}));
    EXPECT_EQ(c["note"], "a \"quoted\"\tnote");
    EXPECT_TRUE(c["fps"].is_number_float());
    EXPECT_TRUE(c["size"].is_number_integer());
    EXPECT_TRUE(c["frames"].is_number_integer());
    EXPECT_TRUE(c["wide"].is_boolean());
    EXPECT_EQ(keys(j["targets"][0]), (std::vector<std::string>{"name", "tracked_only", "held", "text"}));
    EXPECT_EQ(keys(j["wake"][0]), (std::vector<std::string>{"bare", "sleepers", "ok", "note", "frames", "wakes",
                                                            "not_asleep", "p50_ns", "p99_ns", "max_ns"}));
    EXPECT_EQ(keys(j["idle"][0]), (std::vector<std::string>{"ok", "note", "timeout_ms", "window_s",
                                                            "window_switches", "wait_switches", "wait_s",
                                                            "wait_result"}));
    EXPECT_EQ(keys(j["streams"][0]), (std::vector<std::string>{"waits", "ok", "note", "rate", "frames", "seconds",
                                                               "nvcsw", "nivcsw", "per_second"}));
    // The second record is the one with a whole ns (900) and entries other than 0, so it shows
    // both that ns stays a float and that entries is written as an integer.
    EXPECT_EQ(keys(j["micro"][1]), (std::vector<std::string>{"name", "ns", "entries"}));
    EXPECT_TRUE(j["micro"][1]["ns"].is_number_float());
    EXPECT_TRUE(j["micro"][1]["entries"].is_number_integer());
    EXPECT_DOUBLE_EQ(j["micro"][0]["ns"].get<double>(), 23.46);
}

// The baseline's microbenchmarks from a file: of this build, of a build
// whose writer put one object a line, and none from what is not such a
// file.
TEST(ResultsJson, BaselineReadsTheMicrobenchmarksOfAnEarlierRun) {
    shmtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const MadeUpRun run;
    // An empty micro list means load_baseline has to return nothing for that text; it reports no
    // reason, so the cases that fail differ only in what they feed it.
    struct Case {
        const char *what;
        std::string text;
        std::vector<std::pair<std::string, double>> micro;
    };
    // The second case has a comma and escaped quotes inside a name, which only real JSON parsing
    // gets right. The cut short case holds one complete record, yet expects none: a document that
    // does not parse as a whole yields nothing.
    const Case cases[] = {
        {"this build", json(run.r, evaluate_targets(run.r)),
         {{kMicroCommitGiven, 23.46}, {"search: 1280 entries", 900}}},
        {"one object a line",
         "{\n  \"started\": \"x\",\n  \"micro\": [\n    {\"name\": \"commit (tick given)\", \"ns\": 22.97, "
         "\"entries\": 0},\n    {\"name\": \"a, \\\"b\\\"\", \"ns\": 7.50, \"entries\": 0}\n  ]\n}\n",
         {{"commit (tick given)", 22.97}, {"a, \"b\"", 7.5}}},
        {"cut short", "{\"micro\": [{\"name\": \"commit (tick given)\", \"ns\": 22.97}", {}},
        {"no micro", "{\"cells\": []}", {}},
        {"not JSON", "micro: commit 22.97 ns\n", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.Path("results.json");
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before load_baseline opens the path. Opening it also truncates, so no text of the
        // previous case remains.
        std::ofstream(path) << c.text;
        const std::vector<MicroResult> got = load_baseline(path);
        // Has to be an ASSERT: the loop below indexes both lists with the same i and would run
        // past the shorter one.
        ASSERT_EQ(got.size(), c.micro.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, c.micro[i].first);
            EXPECT_DOUBLE_EQ(got[i].ns, c.micro[i].second);
        }
    }
    EXPECT_TRUE(load_baseline(dir.Path("missing.json")).empty());
}

}  // namespace
}  // namespace bench
