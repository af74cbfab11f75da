// The module's exception classes, made once at import, and the helpers that
// raise them and the signals' exceptions.
#include "state.h"

namespace pyshm {

Errors &errors() {
    static Errors e;
    return e;
}

namespace {

// The class is named under shmem, not the _shmem module it is added to: "Error" becomes
// shmem.Error, and Python takes its __module__ from the part before the dot.
PyObject *new_error(py::module_ &m, const char *name, PyObject *bases, const char *doc) {
    std::string full = std::string("shmem.") + name;
    PyObject *type = PyErr_NewExceptionWithDoc(full.c_str(), doc, bases, nullptr);
    if (type == nullptr) throw py::error_already_set();
    // The module object keeps the reference for the whole process.
    m.add_object(name, py::handle(type));
    return type;
}

}  // namespace

// Bases come before the classes derived from them, since each tuple reads a pointer set just
// above.
void make_errors(py::module_ &m) {
    Errors &e = errors();
    e.error = new_error(m, "Error", PyExc_Exception, "Every error of the shmem module.");
    py::tuple one = py::make_tuple(py::handle(e.error));
    e.no_such_block = new_error(m, "NoSuchBlockError", one.ptr(),
                                "No block under the key, or the block was removed.");
    // As a subclass of NoSuchBlockError, this one is also caught wherever that is matched, as in
    // Reader::next.
    py::tuple sub = py::make_tuple(py::handle(e.no_such_block));
    e.no_such_sector = new_error(m, "NoSuchSectorError", sub.ptr(),
                                 "The block has no sector of that tag, or not of the kind asked for.");
    e.refused = new_error(m, "RefusedError", one.ptr(),
                          "The library refused: a block that is not ours, a reservation that readers keep "
                          "out, a reader that is misused.");
    e.damaged = new_error(m, "DamagedError", one.ptr(),
                          "A header of the segment holds values that cannot be right.");
    // With the builtin as second base, a plain "except TimeoutError" catches it too.
    py::tuple both = py::make_tuple(py::handle(e.error), py::handle(PyExc_TimeoutError));
    e.timeout = new_error(m, "TimeoutError", both.ptr(),
                          "Nothing came within the timeout, or a sector's lock stayed taken past its bound.");
    e.end_of_stream = new_error(m, "EndOfStream", one.ptr(),
                                "The writer ended its stream (or died without ending it) and every frame was "
                                "taken; iteration stops there.");
}

py::dict stream_dict(const TStreamInfo &info) {
    py::dict d;
    d["codec"] = std::string(info.szCodec);
    d["width"] = info.dwWidth;
    d["height"] = info.dwHeight;
    // A pair keeps a rate such as 30000/1001 exact.
    d["rate"] = py::make_tuple(info.dwRateNum, info.dwRateDen);
    d["caps"] = std::string(info.szCaps);
    d["version"] = info.dwVersion;
    return d;
}

// Needs the GIL; error_already_set picks up the error set just before.
void raise(PyObject *type, const std::string &text) {
    PyErr_SetString(type, text.c_str());
    throw py::error_already_set();
}

void check_signals() {
    // Python's handlers run here, in the main thread only; one that returns without raising lets
    // the wait go on.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// The GIL is retaken with m already owned, which cannot deadlock while other threads never block
// on m holding the GIL. Python code may run meanwhile, so callers recheck what they read before,
// as Reader::take does with closed.
std::unique_lock<std::mutex> lock_without_gil(std::mutex &m) {
    std::unique_lock<std::mutex> l(m, std::try_to_lock);
    if (!l.owns_lock()) {
        py::gil_scoped_release nogil;
        l.lock();
    }
    return l;
}

}  // namespace pyshm
