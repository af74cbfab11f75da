// Forced into every library object ahead of its own includes (see
// library/CMakeLists.txt).  The objects are built with hidden visibility, so
// the declarations of the public header, and only they, are given default
// visibility here: libshmem.so.1 then exports exactly what shmem.h declares
// and nothing of shm::, whose test seams stay reachable through libshmem.a.
#pragma once

#pragma GCC visibility push(default)
#include "shmem.h"
#pragma GCC visibility pop
