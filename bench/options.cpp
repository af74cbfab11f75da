// Command-line parsing of shmem-bench.
#include "options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

namespace {

// Each failing path of parse_options prints this to standard error before it returns false.
// Nothing ties the text to the branches of the parser, so an option added there needs its line
// here as well.
void usage() {
    fprintf(stderr,
            "usage: shmem-bench [all|floor|ring|sockets|iceoryx|cache|waits|micro|smoke] [options]\n"
            "  --quick              fewer frames and shorter cells\n"
            "  --cpus N|A,B,..      pin every process to the first N allowed CPUs, or to CPUs A,B,..\n"
            "                       (default 2, 0 = no pinning)\n"
            "  --wide-cpus N|A,B,.. run the full-rate cells once more on the first N allowed CPUs,\n"
            "                       or on CPUs A,B,.. (default 0: not)\n"
            "  --baseline FILE      results.json of an earlier run: its microbenchmarks are the\n"
            "                       baseline of the commit and query targets\n"
            "  --key-base K         first System V key of this run (default from the pid)\n"
            "  --out DIR            results directory (default bench/results)\n"
            "  --log FILE           standard output of the child processes (default /dev/null)\n"
            "  --iceoryx            a RouDi is running: include the iceoryx peer\n"
            "  --no-iceoryx WHY     leave the peer out and say why in the report\n"
            "  --frames N           frames per full-rate cell (default 200000)\n"
            "  --seconds S          time limit per full-rate cell (default 10)\n"
            "  --paced-frames N     frames per latency cell and wake cell (default 1000)\n"
            "  --paced-rate HZ      frame rate of the latency cells and wake cells (default 1000)\n"
            "  --sizes A,B,..       frame sizes in bytes (default 4096,65536,262144)\n"
            "  --readers A,B,..     reader counts (default 1,4,8; at most 13)\n"
            "  --ring-bytes N       data area of the frame queue (default 16 MiB)\n"
            "  --benchmark_...      passed on to Google Benchmark (micro)\n");
}

// Reads numbers separated by commas. Base 0 lets strtoull take 0x and leading-zero octal forms
// beside decimal. "1,4,8" gives three entries and a trailing comma is accepted, but "1,,4" fails,
// because no digits are read at the second comma. An empty text fails through the test at the end.
// The list is cleared first, so its default is gone even when the parse fails.
template <typename T>
bool parse_list(const char *text, std::vector<T> *out) {
    out->clear();
    const char *p = text;
    while (*p != '\0') {
        char *end = nullptr;
        const unsigned long long v = strtoull(p, &end, 0);
        if (end == p) return false;
        out->push_back(static_cast<T>(v));
        p = *end == ',' ? end + 1 : end;
        // strtoull stops at the first character it cannot use, so "4x" leaves end on the x and is
        // refused here instead of passing as 4.
        if (*end != ',' && *end != '\0') return false;
    }
    return !out->empty();
}

}  // namespace

void apply_quick(Options *o) {
    o->quick = true;
    o->frames = 20000;
    o->seconds = 1.5;
    o->paced_frames = 200;
}

bool parse_options(int argc, char **argv, Options *o) {
    int i = 1;
    // The command is accepted as the first argument only, and its name is not checked here. A
    // later bare word is treated as an option and ends in usage().
    if (i < argc && argv[i][0] != '-') o->command = argv[i++];
    // --quick shortens the defaults; counts given beside it still win.
    for (int k = i; k < argc; ++k)
        if (strcmp(argv[k], "--quick") == 0) apply_quick(o);
    for (; i < argc; ++i) {
        const char *a = argv[i];
        // Moves i past the value it hands out, so that the loop does not read that value as the
        // next option.
        auto value = [&](const char **v) {
            if (i + 1 >= argc) return false;
            *v = argv[++i];
            return true;
        };
        const char *v = nullptr;
        if (strcmp(a, "--quick") == 0) {
            // Already applied by the scan above. Applying it again here would overwrite counts
            // given before it: "--frames 5000 --quick" keeps 5000.
            continue;
        } else if (strncmp(a, "--benchmark_", 12) == 0) {
            // Kept whole, with its "=value" part. The test has to come before value(), which would
            // consume the argument after it.
            o->micro_args.push_back(a);
        } else if (strcmp(a, "--iceoryx") == 0) {
            o->iceoryx = true;
        } else if (!value(&v)) {
            usage();
            return false;
        } else if (strcmp(a, "--cpus") == 0) {
            // The comma decides the meaning: "4" is the first four allowed CPUs, "4,5" is CPUs 4
            // and 5 with a count of 2, and "4," names CPU 4 alone.
            if (strchr(v, ',') != nullptr) {
                if (!parse_list(v, &o->cpu_list)) return usage(), false;
                o->cpus = static_cast<int>(o->cpu_list.size());
            } else {
                o->cpus = atoi(v);
            }
        } else if (strcmp(a, "--wide-cpus") == 0) {
            if (strchr(v, ',') != nullptr) {
                if (!parse_list(v, &o->wide_cpu_list)) return usage(), false;
                o->wide_cpus = static_cast<int>(o->wide_cpu_list.size());
            } else {
                o->wide_cpus = atoi(v);
            }
        } else if (strcmp(a, "--baseline") == 0) {
            o->baseline = v;
        } else if (strcmp(a, "--key-base") == 0) {
            o->key_base = static_cast<int>(strtol(v, nullptr, 0));
        } else if (strcmp(a, "--out") == 0) {
            o->out_dir = v;
        } else if (strcmp(a, "--log") == 0) {
            o->log_path = v;
        } else if (strcmp(a, "--no-iceoryx") == 0) {
            o->iceoryx = false;
            o->iceoryx_note = v;
        } else if (strcmp(a, "--frames") == 0) {
            o->frames = strtoull(v, nullptr, 10);
        } else if (strcmp(a, "--seconds") == 0) {
            o->seconds = atof(v);
        } else if (strcmp(a, "--paced-frames") == 0) {
            o->paced_frames = strtoull(v, nullptr, 10);
        } else if (strcmp(a, "--paced-rate") == 0) {
            o->paced_rate = static_cast<uint32_t>(strtoul(v, nullptr, 10));
        } else if (strcmp(a, "--sizes") == 0) {
            if (!parse_list(v, &o->sizes)) return usage(), false;
        } else if (strcmp(a, "--readers") == 0) {
            if (!parse_list(v, &o->readers)) return usage(), false;
        } else if (strcmp(a, "--ring-bytes") == 0) {
            o->ring_bytes = static_cast<uint32_t>(strtoul(v, nullptr, 0));
        } else {
            usage();
            return false;
        }
    }
    // Checked once the loop is done, so the lists hold their final values whichever order the
    // options came in.
    for (int r : o->readers)
        if (r < 1 || r > 13) return usage(), false;
    for (uint32_t s : o->sizes)
        if (s < 64 || s % 4 != 0) return usage(), false;
    return true;
}

}  // namespace bench
