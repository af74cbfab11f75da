// The _shmem extension module: blocks, readers, frames, writers and errors
// over libshmem.  The package shmem (shmem/__init__.py) re-exports it.
#include <cstdlib>

#include "state.h"

namespace py = pybind11;

PYBIND11_MODULE(_shmem, m) {
    m.doc() = "Frame queues in System V shared memory, read and written without a copy.";
    // The library's informational lines would flood a script's output:
    // without SHM_DEBUG only its errors are printed, as the example
    // consumer does.
    if (std::getenv("SHM_DEBUG") == nullptr) gShm_DebugLevel = 3;
    pyshm::make_errors(m);
    pyshm::bind_block(m);
    pyshm::bind_reader(m);
    pyshm::bind_writer(m);
    m.attr("FLAG_PFRAME") = SHM_FLAG_PFRAME;
    m.attr("FLAG_UNREAD") = SHM_FLAG_UNREAD;
    m.attr("FLAG_LAYER_MASK") = SHM_FLAG_LAYER_MASK;
    m.def(
        "debug_level", []() { return gShm_DebugLevel; },
        "The library's debug word of this process (SHM_DEBUG).");
    m.def(
        "set_debug_level", [](int level) { gShm_DebugLevel = level; }, py::arg("level"),
        "Sets the library's debug word: grade 0..7 in bits 0..2, trace bits 0x10..0x80.");
}
