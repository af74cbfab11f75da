// Internal seams of block creation.
#pragma once

namespace shm {
// Path of the kernel's segment size limit; tests point it at a file.
extern const char *g_shmmax_path;
}  // namespace shm
