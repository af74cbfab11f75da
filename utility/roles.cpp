// Process-wide state of the utility: its role, the exit request set by the
// signal handler, and where the configuration file lies.
#include <cstdlib>

#include "config.h"

int g_eApplicationName = 0;
volatile sig_atomic_t g_Exit = 0;
bool g_Json = false;

// Only stores the flag: nothing else is safe inside a signal handler.
extern "C" void sig_exit(int) { g_Exit = 1; }

const char *ConfigPath() {
    const char *path = getenv("SHMEM_CONFIG");
    return path != nullptr && path[0] != '\0' ? path : CFG_DEFAULT_PATH;
}
