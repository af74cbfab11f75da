// Entry of the utility: the role from the invoked name, the arguments
// "[BlockID] [ConfigID]", the block loop (parse map, XML read, value checks,
// command per block), the optional pause, the final step of "read"/"peek",
// and the end with the status of the first block that was not handled.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "config.h"
#include "number.h"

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
    return 0;
}

int usage(const char *name) {
    printf("usage: %s [BlockID] [ConfigID]\n", name);
    return UTIL_USAGE;
}

int run_command(bool *pause_after) {
    switch (g_eApplicationName) {
    case APP_DELETE: return DeleteBlock();
    case APP_RECONFIG: return ReconfigBlock();
    case APP_ALLOCATE: return AllocateBlock(pause_after);
    default: return UTIL_DONE;  // "read" and "peek" act in the final step
    }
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

}  // namespace

int main(int argc, char **argv) {
    // Line by line, like a terminal, also into a pipe or a file: the lines of
    // the utility and of the library then appear in the order they happen,
    // and "pause" is out before the wait.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGINT, sig_exit);
    signal(SIGTERM, sig_exit);

    const char *name = invoked_name(argc > 0 ? argv[0] : nullptr);
    int block = 0;
    int config = 0;
    bool single = false;
    if (argc >= 3) config = static_cast<int>(cfg::leading_decimal(argv[2]));
    if (argc >= 2) {
        if (argv[1][0] < '0' || argv[1][0] > '9') return usage(name);
        block = static_cast<int>(cfg::leading_decimal(argv[1]));
        single = true;
    }
    g_eApplicationName = choose_role(name, argc);
    if (g_eApplicationName == 0) return usage(name);
    bool final_step = g_eApplicationName == APP_READ || g_eApplicationName == APP_PEEK;
    bool pause_after = false;
    int status = UTIL_DONE;
    const char *path = ConfigPath();

    while (g_Exit == 0) {
        memset(&g_tShmAllocateParam, 0, sizeof g_tShmAllocateParam);
        BuildParseMap(block, config);
        if (Tagwalk_ReadAll(path, g_CfgParseMap) != 0) {
            FreeParseMap();
            fputs("config file parse failed!!\n", stderr);
            return UTIL_UNREADABLE;
        }
        fputs("config file parse OK!!\n", stderr);
        // "read" and "peek" watch the block's key whether or not the block
        // is configured; for the others a block without type ends the walk.
        if (g_tShmAllocateParam.szType[0] == '\0' && !final_step) {
            FreeParseMap();
            break;
        }
        // The values are checked while the map still names their key paths.
        int result = CheckBlockValues();
        if (result == UTIL_DONE)
            result = run_command(&pause_after);
        else
            final_step = false;  // never watch a key that the reading would wrap
        if (status == UTIL_DONE) status = result;
        FreeParseMap();
        if (single) break;
        block = static_cast<int>(static_cast<unsigned>(block) + 1u);
    }

    if (pause_after) wait_for_signal();
    if (final_step) {
        const int result = ReadSector(config);
        if (status == UTIL_DONE) status = result;
    }
    fputs("end\n", stderr);
    return status;
}
