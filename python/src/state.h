// The process-local state behind the Python objects: one attached block,
// one sector handle, and the errors they raise.  The library has no lock
// inside a process, so every use of a sector handle (and of the client
// buffers made on it) takes that handle's mutex; waits run with the GIL
// released, and the mutex is never held while the GIL is being taken.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "shmem.h"

namespace pyshm {

namespace py = pybind11;

// The module's exception classes (shmem.Error and its subclasses).
struct Errors {
    PyObject *error = nullptr;
    PyObject *no_such_block = nullptr;
    PyObject *no_such_sector = nullptr;
    PyObject *refused = nullptr;
    PyObject *damaged = nullptr;
    PyObject *timeout = nullptr;
    PyObject *end_of_stream = nullptr;
};
Errors &errors();
void make_errors(py::module_ &m);
// Sets the Python error and throws it out of the binding.
[[noreturn]] void raise(PyObject *type, const std::string &text);

// One attach of a block.  Detached when the last reader, writer or frame
// made from it is gone, whatever close() was called before.
struct BlockState {
    TShmBlock *block = nullptr;
    int key = 0;
    std::mutex lock;  // one thread at a time opens handles on the block
    ~BlockState();
    // Whether the block's segment still exists under its key with our id.
    bool exists() const;
};

// One sector handle; closed when the last user is gone, after every client
// buffer made on it has given back what it held.
struct SectorState {
    std::shared_ptr<BlockState> block;
    TShmSector *sector = nullptr;
    std::string tag;
    std::mutex lock;  // one thread at a time in the library with this handle
    ~SectorState();
    TStreamHeader *stream() const { return static_cast<TStreamHeader *>(sector->pHeader); }
};

// Opens the sector tagged tag (a frame queue) for attach_id; raises
// NoSuchSectorError, RefusedError or DamagedError.
std::shared_ptr<SectorState> open_stream(const std::shared_ptr<BlockState> &block, const std::string &tag,
                                         int attach_id);

// Takes m without ever blocking while holding the GIL: when another thread
// has it (inside a wait), the GIL is given up until m is free.
std::unique_lock<std::mutex> lock_without_gil(std::mutex &m);

// A stream description as a dict (codec, width, height, rate, caps, version).
py::dict stream_dict(const TStreamInfo &info);

// Checks for a pending signal (Ctrl-C): raises its exception.
void check_signals();

// The buffer protocol of a class T with static get_buffer(T &, PyObject *,
// Py_buffer *, int) and release_buffer(T &): set up at the type's
// creation; what they throw becomes the Python error of the request.
template <class T>
py::custom_type_setup buffer_slots() {
    return py::custom_type_setup([](PyHeapTypeObject *heap) {
        heap->as_buffer.bf_getbuffer = [](PyObject *obj, Py_buffer *view, int flags) -> int {
            view->obj = nullptr;
            try {
                return T::get_buffer(py::handle(obj).cast<T &>(), obj, view, flags);
            } catch (py::error_already_set &e) {
                e.restore();
            } catch (std::exception &e) {
                PyErr_SetString(PyExc_BufferError, e.what());
            }
            return -1;
        };
        heap->as_buffer.bf_releasebuffer = [](PyObject *obj, Py_buffer *) {
            try {
                T::release_buffer(py::handle(obj).cast<T &>());
            } catch (...) {
                PyErr_Clear();  // a release cannot fail
            }
        };
        heap->ht_type.tp_as_buffer = &heap->as_buffer;
    });
}

void bind_block(py::module_ &m);
void bind_reader(py::module_ &m);
void bind_writer(py::module_ &m);

}  // namespace pyshm
