// Entry of the utility: the role from the invoked name, the arguments
// "[BlockID] [ConfigID]", the block loop (parse map, XML read, command per
// block), the optional pause, the final step of "read"/"peek", and the end.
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
    return 1;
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
    const bool final_step = g_eApplicationName == APP_READ || g_eApplicationName == APP_PEEK;
    bool pause_after = false;
    const char *path = ConfigPath();

    while (g_Exit == 0) {
        memset(&g_tShmAllocateParam, 0, sizeof g_tShmAllocateParam);
        BuildParseMap(block, config);
        if (Tagwalk_ReadAll(path, g_CfgParseMap) != 0) {
            FreeParseMap();
            fputs("config file parse failed!!\n", stderr);
            return -1;
        }
        fputs("config file parse OK!!\n", stderr);
        if (g_tShmAllocateParam.szType[0] == '\0') {
            FreeParseMap();
            break;
        }
        switch (g_eApplicationName) {
        case APP_DELETE: DeleteBlock(); break;
        case APP_RECONFIG: ReconfigBlock(); break;
        case APP_ALLOCATE:
            if (AllocateBlock() == 0) pause_after = true;
            break;
        default: break;
        }
        FreeParseMap();
        if (single) break;
        block = static_cast<int>(static_cast<unsigned>(block) + 1u);
    }

    if (pause_after) wait_for_signal();
    if (final_step) ReadSector(config);
    fputs("end\n", stderr);
    return 0;
}
