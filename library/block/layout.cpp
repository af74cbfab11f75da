// The process-global zero reference bytes that every "is it held?" test
// compares with.
#include "layout.h"

extern "C" const uint8_t g_abyNULLArray[SHM_REF_SLOTS] = {0};
