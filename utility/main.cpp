// Entry of the utility: the role from the invoked name, the options and the
// arguments "[BlockID] [ConfigID]", the check of the whole configuration
// before anything is touched (its elements, then every block's values), the
// block loop (parse map, XML read, command per block), the optional pause,
// the final step of "read"/"peek", and the end with the status of the first
// block that was not handled.
#include <getopt.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "config.h"
#include "help.h"
#include "monitor.h"
#include "number.h"
#include "shmem.h"
#include "xml_pass.h"

namespace {

const char *invoked_name(const char *argv0) {
    if (argv0 == nullptr) return "";  // started with an empty argument vector
    const char *slash = strrchr(argv0, '/');
    return slash != nullptr ? slash + 1 : argv0;
}

// First match wins; "read" and "peek" need a sector to look at.
int choose_role(const char *name, int argc) {
    if (strstr(name, "allocate") != nullptr) return APP_ALLOCATE;
    if (strstr(name, "delete") != nullptr) return APP_DELETE;
    if (strstr(name, "reconfig") != nullptr) return APP_RECONFIG;
    if (strstr(name, "read") != nullptr && argc >= 2) return APP_READ;
    if (strstr(name, "peek") != nullptr && argc >= 2) return APP_PEEK;
    if (strstr(name, "top") != nullptr) return APP_TOP;
    return 0;
}

int usage(const char *name) {
    printf("usage: %s [BlockID] [ConfigID]\n", name);
    return UTIL_USAGE;
}

// A BlockID or ConfigID: decimal digits only, at most INT_MAX, so that
// "0x10" never names block 0 and 4294967296 never wraps to sector 0.
bool read_id(const char *name, const char *what, const char *text, int *value) {
    uint32_t n = 0;
    if (text[0] >= '0' && text[0] <= '9' && cfg::plain_number(text, false) &&
        cfg::bounded_decimal(text, INT_MAX, &n)) {
        *value = static_cast<int>(n);
        return true;
    }
    fprintf(stderr, "%s: %s %s is not a number (0 .. %d)\n", name, what, text, INT_MAX);
    return false;
}

// The argument that getopt took for options: the first "-" and a digit.
const char *negative_arg(int argc, char **argv) {
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] == '-' && argv[i][1] >= '0' && argv[i][1] <= '9') return argv[i];
    return "";
}

// The utility's own notice of a good read, at the library's debug grade.
void parse_ok() {
    if ((gShm_DebugLevel & SHM_DEBUG_GRADE_MASK) >= 7) fputs("config file parse OK!!\n", stderr);
}

int run_command(bool *pause_after) {
    switch (g_eApplicationName) {
    case APP_DELETE: return DeleteBlock();
    case APP_RECONFIG: return ReconfigBlock();
    case APP_ALLOCATE: return AllocateBlock(pause_after);
    default: return UTIL_DONE;  // "read" and "peek" act in the final step
    }
}

// Under "reconfig" the preset must be in the file: a block without it would
// otherwise be reset with no sizes at all, which empties every frame queue.
int check_preset(const char *path, int block, int config) {
    if (strcmp(g_tShmAllocateParam.szType, "memmgr") == 0) return UTIL_DONE;  // skipped, never reset
    char element[CFG_PATH_LIMIT];
    snprintf(element, sizeof element, "/root/shmem/block%d/preconfig%d", block, config);
    char text[1];
    TCfgParseEntry map[2] = {{element, CFG_TYPE_TEXT, sizeof text, text, 0}, {}};
    if (Tagwalk_ReadAll(path, map) == 0 && map[0].dwReserved != 0) return UTIL_DONE;
    fprintf(stderr, "%s: %s: no such preset\n", path, element);
    return UTIL_BAD_VALUE;
}

struct Walk {
    const char *path;
    int first;    // the block to start at
    int config;   // ConfigID
    bool single;  // only block `first`
};

// The keys "top" watches, gathered by the walk.
constexpr int kTopBlocks = 64;
int g_top_keys[kTopBlocks];
int g_top_count = 0;

// One walk over the blocks.  The check walk reads every block and refuses
// what is wrong without touching anything, whatever signal comes (it only
// reads); the run walk does the commands and stops at an exit request
// before the next block.  Returns the status of the first block that was
// not handled.
int walk(const Walk &wk, bool run, bool *pause_after) {
    int status = UTIL_DONE;
    int block = wk.first;
    while (!run || g_Exit == 0) {
        memset(&g_tShmAllocateParam, 0, sizeof g_tShmAllocateParam);
        BuildParseMap(block, wk.config);
        if (Tagwalk_ReadAll(wk.path, g_CfgParseMap) != 0) {
            FreeParseMap();
            fprintf(stderr, "config file parse failed!! %s\n", xmlpass::reason());
            return UTIL_UNREADABLE;
        }
        if (run) parse_ok();
        // A block without type ends the walk; one named by BlockID must be there.
        if (g_tShmAllocateParam.szType[0] == '\0') {
            FreeParseMap();
            if (wk.single && !run) {
                fprintf(stderr, "%s: /root/shmem/block%d/type: no such block\n", wk.path, block);
                return UTIL_BAD_VALUE;
            }
            break;
        }
        int result;
        if (run && g_eApplicationName == APP_TOP) {
            if (g_top_count < kTopBlocks)
                g_top_keys[g_top_count++] = static_cast<int>(cfg::leading_decimal(g_tShmAllocateParam.szShmKey));
            result = UTIL_DONE;
        } else if (run) {
            result = run_command(pause_after);
        } else {
            // The values are checked while the map still names their key paths.
            result = CheckBlockValues();
            if (result == UTIL_DONE && g_eApplicationName == APP_RECONFIG)
                result = check_preset(wk.path, block, wk.config);
        }
        if (status == UTIL_DONE) status = result;
        FreeParseMap();
        if (wk.single) break;
        block = static_cast<int>(static_cast<unsigned>(block) + 1u);
    }
    return status;
}

// Waits for SIGINT or SIGTERM.  The two are blocked from before "pause" is
// printed until the wait begins, so a signal sent by someone who has seen
// the line cannot slip in between and leave the process waiting for another.
void wait_for_signal() {
    sigset_t stop, old;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop, &old);
    puts("pause");
    sigsuspend(&old);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

// Without SA_RESTART: a signal ends a blocking call (the read's sleep, a
// read of the file) at once instead of resuming it.  A parent that had the
// two blocked hands its mask down through exec; they are unblocked, so that
// SIGTERM always ends "read" (one already pending is taken here).
void install_signals() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = sig_exit;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);
}

constexpr struct option kOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"json", no_argument, nullptr, 'j'},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

int main(int argc, char **argv) {
    // Line by line, like a terminal, also into a pipe or a file: the lines of
    // the utility appear in the order they happen, and "pause" is out before
    // the wait.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    install_signals();
    SharedMem_SetLogSink(UtilityLogSink);
    SharedMem_UpdateDebugLevel();

    const char *name = invoked_name(argc > 0 ? argv[0] : nullptr);
    opterr = 0;  // the refusal below says it once
    for (int c; argc > 0 && (c = getopt_long(argc, argv, "hVj", kOptions, nullptr)) != -1;) {
        if (c == 'h') return PrintHelp(name);
        if (c == 'V') return PrintVersion(name);
        if (c == 'j') {
            g_Json = true;
            continue;
        }
        // "-1" is no option but a negative number, which no ID may be.
        if (optopt >= '0' && optopt <= '9')
            fprintf(stderr, "%s: %s is not a number (0 .. %d)\n", name, negative_arg(argc, argv), INT_MAX);
        else if (optopt != 0)
            fprintf(stderr, "%s: unknown option -%c\n", name, optopt);
        else
            fprintf(stderr, "%s: unknown option %s\n", name, argv[optind - 1]);
        return usage(name);
    }
    char **pos = argv + (argc > 0 ? optind : 0);
    const int npos = argc > 0 ? argc - optind : 0;

    Walk wk = {ConfigPath(), 0, 0, false};
    if (npos >= 1) {
        if (pos[0][0] < '0' || pos[0][0] > '9') return usage(name);
        if (!read_id(name, "BlockID", pos[0], &wk.first)) return UTIL_USAGE;
        wk.single = true;
    }
    if (npos >= 2 && !read_id(name, "ConfigID", pos[1], &wk.config)) return UTIL_USAGE;
    g_eApplicationName = choose_role(name, npos + 1);
    if (g_eApplicationName == 0) return usage(name);
    const bool final_step = g_eApplicationName == APP_READ || g_eApplicationName == APP_PEEK;
    if (g_Json && !final_step) {
        fprintf(stderr, "%s: --json is for read and peek\n", name);
        return UTIL_USAGE;
    }

    if (CheckConfigFile(wk.path) != 0) {
        fprintf(stderr, "config file parse failed!! %s\n", xmlpass::reason());
        return UTIL_UNREADABLE;
    }
    bool pause_after = false;
    int status = walk(wk, false, &pause_after);
    if (status != UTIL_DONE) return status;  // refused before anything was touched
    status = walk(wk, true, &pause_after);
    if (status == UTIL_UNREADABLE) return status;  // the file changed under the walk

    if (pause_after) wait_for_signal();
    if (g_eApplicationName == APP_TOP) status = RunTop(g_top_keys, g_top_count);
    if (final_step) {
        const int result = ReadSector(wk.config);
        if (status == UTIL_DONE) status = result;
    }
    fputs("end\n", stderr);
    return status;
}
