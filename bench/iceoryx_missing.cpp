// Built when iceoryx's development files are not installed: the peer's
// cells are reported as not available, with the reason.
#include "workloads.h"

namespace bench {

bool iceoryx_built() { return false; }

CellResult run_iceoryx_cell(const Options &o, const CellSpec &c) {
    CellResult r;
    r.transport = "iceoryx";
    r.mode = c.paced ? "paced" : "full";
    r.size = c.size;
    r.readers = c.readers;
    r.available = false;
    r.note = o.iceoryx_note.empty() ? "iceoryx not installed (libiceoryx-posh-dev)" : o.iceoryx_note;
    return r;
}

}  // namespace bench
