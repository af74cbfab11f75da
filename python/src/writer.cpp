// shmem.Writer and shmem.Reservation: the producer of one frame queue.
// write() copies a bytes-like object into a reservation and commits it;
// reserve() hands the reserved room out as a writable memoryview and
// commits it when the with block ends.  The reservation takes the frame
// queue's semaphore (inside the library); a refused one waits, with the GIL
// released, until the entry in the way is released or read.  The commit
// takes no lock.
#include <chrono>
#include <cstring>

#include "state.h"

namespace pyshm {

namespace {

constexpr int kWaitSliceMs = 50;    // how late a signal (Ctrl-C) may be noticed
constexpr int kBusyBoundMs = 2000;  // how long a reservation may fail without a writer error
constexpr uint32_t kLongCopy = 64 * 1024;  // copies from here on let other threads run

struct WriterCore {
    std::shared_ptr<SectorState> s;
    bool described = false;  // a stream description is set: every frame carries a suffix
    bool lossless = false;
    bool reserving = false;  // a Reservation is open (GIL)
    bool closed = false;
};

std::string refusal(const WriterCore &w, int error) {
    const TStreamHeader *h = w.s->stream();
    const int k = w.s->sector->iRefusedIndex;
    std::string who = "frame queue '" + w.s->tag + "': ";
    if (k < 0 || k >= SHM_STREAM_ENTRY_COUNT) return who + "an entry in the way is held or unread";
    std::string ids;
    for (int i = 0; i < SHM_REF_SLOTS; ++i)
        if (__atomic_load_n(&h->atEntry[k].abyRefCount[i], __ATOMIC_RELAXED) != 0)
            ids += (ids.empty() ? "" : ",") + std::to_string(i);
    if (error == SHM_WERR_OCCUPIED && !ids.empty())
        return who + "entry " + std::to_string(k) + " is held by attach ID " + ids;
    if (error == SHM_WERR_UNREAD) return who + "entry " + std::to_string(k) + " is not read by anybody yet";
    return who + "entry " + std::to_string(k) + " is held by a reader";
}

// Whether the header's positions can be those of a ring at all.
bool header_sane(const TShmSector *s) {
    const TStreamHeader *h = static_cast<const TStreamHeader *>(s->pHeader);
    const int w = h->iWriteIndex;
    return h->dwMode == SHM_MODE_STREAM && h->dwStartOffset < h->dwEndOffset && h->dwEndOffset <= s->dwSegSize &&
           w >= 0 && w <= SHM_STREAM_ENTRY_COUNT;
}

// Reserves size bytes: waits while readers keep the writer out, for at most
// timeout seconds (None: as long as it takes).  Returns the room and the
// entry the commit will fill.
void *reserve_room(WriterCore &w, uint32_t size, py::object timeout, int *start_index, const TFrameMeta *meta) {
    using clock = std::chrono::steady_clock;
    const bool forever = timeout.is_none();
    const double seconds = forever ? 0.0 : timeout.cast<double>();
    if (!forever && !(seconds >= 0.0)) raise(PyExc_ValueError, "timeout must be None or >= 0 seconds");
    if (size == 0) raise(PyExc_ValueError, "a frame has at least one byte");
    const auto start = clock::now();
    const auto deadline =
        start + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
        void *room = nullptr;
        int rc, error = SHM_WERR_NONE, waited = SHM_WAIT_READY;
        int wait_ms = kWaitSliceMs;
        if (!forever) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            if (left.count() < wait_ms) wait_ms = left.count() > 0 ? static_cast<int>(left.count()) + 1 : 0;
        }
        {
            auto lk = lock_without_gil(w.s->lock);
            py::gil_scoped_release nogil;
            rc = meta != nullptr ? SharedMem_RequestWriteFrame(w.s->sector, &room, size, meta)
                                 : SharedMem_RequestWriteBuffer(w.s->sector, &room, size);
            if (rc == 0) {
                *start_index = w.s->stream()->iWriteIndex;
            } else {
                SharedMem_GetLastError(w.s->sector, &error);
                if ((error == SHM_WERR_OCCUPIED || error == SHM_WERR_UNREAD) && wait_ms > 0)
                    waited = SharedMem_WaitWritable(w.s->sector, wait_ms);
            }
        }
        if (rc == 0) return room;
        if (error == SHM_WERR_TOO_LARGE)
            raise(PyExc_ValueError, "a frame of " + std::to_string(size) + " bytes is larger than the data area of '" +
                                        w.s->tag + "'");
        if (waited == SHM_WAIT_REMOVED || !w.s->block->exists())
            raise(errors().no_such_block, "the block of '" + w.s->tag + "' was removed");
        if (error == SHM_WERR_NONE) {
            if (!header_sane(w.s->sector)) raise(errors().damaged, "frame queue '" + w.s->tag + "' is damaged");
            if (clock::now() - start > std::chrono::milliseconds(kBusyBoundMs))
                raise(errors().timeout, "the semaphore of '" + w.s->tag + "' stays taken");
        }
        check_signals();
        if (!forever && clock::now() >= deadline) raise(errors().refused, refusal(w, error));
    }
}

uint32_t frame_flags(const WriterCore &w, bool key, int layer) {
    if (layer < 0 || layer > 7) raise(PyExc_ValueError, "layer must be 0..7");
    return (key ? 0u : SHM_FLAG_PFRAME) | (static_cast<uint32_t>(layer) << SHM_FLAG_LAYER_SHIFT) |
           (w.lossless ? SHM_FLAG_UNREAD : 0u);
}

// The time a frame carries, when it carries one: with a pts or duration
// given, or always once the stream is described (its key frames carry the
// description).  Nanoseconds, None for unknown.
bool frame_meta(const WriterCore &w, uint32_t flags, const py::object &pts, const py::object &duration,
                TFrameMeta *meta) {
    if (pts.is_none() && duration.is_none() && !w.described) return false;
    meta->qwPts = pts.is_none() ? SHM_TIME_NONE : pts.cast<uint64_t>();
    meta->qwDuration = duration.is_none() ? SHM_TIME_NONE : duration.cast<uint64_t>();
    meta->dwFlags = flags;
    meta->dwInfoVersion = 0;
    return true;
}

// Commits size bytes at room (padding zeroed) and returns the stored tick.
uint32_t commit(SectorState &s, void *room, uint32_t size, uint32_t flags, uint32_t tick) {
    const uint32_t padded = (size + 3u) & ~3u;
    memset(static_cast<uint8_t *>(room) + size, 0, padded - size);
    TWriteParam p = {room, flags, size, tick};
    auto lk = lock_without_gil(s.lock);
    if (SharedMem_UpdateWrite(s.sector, &p) != 0)
        raise(errors().damaged, "the commit into '" + s.tag + "' failed (the sector was reset or reconfigured)");
    const TStreamHeader *h = s.stream();
    const int latest = h->iLatestIndex;  // the producer's own store
    return latest >= 0 && latest < SHM_STREAM_ENTRY_COUNT ? h->atEntry[latest].dwTimeTick : 0;
}

class Reservation {
public:
    Reservation(std::shared_ptr<WriterCore> w, uint8_t *room, uint32_t size, uint32_t flags, uint32_t tick,
                int start)
        : w_(std::move(w)), s_(w_->s), room_(room), size_(size), flags_(flags), tick_(tick), start_(start) {
        w_->reserving = true;
    }
    Reservation(const Reservation &) = delete;
    Reservation &operator=(const Reservation &) = delete;
    ~Reservation() {
        // No view can be left: every view keeps this object alive.
        if (open_) give_up();
    }

    py::object enter(py::object self) {
        if (!open_) raise(PyExc_ValueError, "the reservation is closed");
        view_ = py::reinterpret_steal<py::object>(PyMemoryView_FromObject(self.ptr()));
        if (!view_) throw py::error_already_set();
        return view_;
    }
    bool exit(py::object type) {
        const bool failed = !type.is_none();
        if (view_) {
            py::object view = std::move(view_);
            if (PyObject_CallMethod(view.ptr(), "release", nullptr) == nullptr) {
                if (!PyErr_ExceptionMatches(PyExc_BufferError)) throw py::error_already_set();
                PyErr_Clear();
            }
        }
        if (!open_) return false;
        if (exports_ > 0) {
            if (failed) return false;  // stays open; dropped views let it go
            raise(PyExc_BufferError, "views of the reserved room are still alive: drop them, then commit()");
        }
        if (failed)
            abandon();
        else
            do_commit(py::none());
        return false;
    }

    uint32_t do_commit(py::object size) {
        check_open();
        uint32_t n = size.is_none() ? size_ : size.cast<uint32_t>();
        if (n == 0 || n > size_) raise(PyExc_ValueError, "commit 1 to " + std::to_string(size_) + " bytes");
        open_ = false;
        w_->reserving = false;
        return commit(*s_, room_, n, flags_, tick_);
    }
    void abandon() {
        check_open();
        give_up();
    }

    static int get_buffer(Reservation &r, PyObject *obj, Py_buffer *view, int flags) {
        if (!r.open_) {
            PyErr_SetString(PyExc_BufferError, "the reservation was committed or abandoned");
            return -1;
        }
        if (PyBuffer_FillInfo(view, obj, r.room_, static_cast<Py_ssize_t>(r.size_), 0, flags) != 0) return -1;
        ++r.exports_;
        return 0;
    }
    static void release_buffer(Reservation &r) { --r.exports_; }

    uint32_t size() const { return size_; }
    bool open() const { return open_; }

private:
    void check_open() const {
        if (!open_) raise(PyExc_ValueError, "the reservation was committed or abandoned");
        if (exports_ > 0) raise(PyExc_BufferError, "views of the reserved room are still alive");
    }
    // The marks of the reservation go; nothing was committed.
    void give_up() {
        open_ = false;
        w_->reserving = false;
        auto lk = lock_without_gil(s_->lock);
        SharedMem_UnlockEntries(s_->stream(), start_);
    }

    std::shared_ptr<WriterCore> w_;
    std::shared_ptr<SectorState> s_;  // kept when the writer closes first
    uint8_t *room_;
    uint32_t size_;
    uint32_t flags_;
    uint32_t tick_;
    int start_;
    bool open_ = true;
    int exports_ = 0;
    py::object view_;
};

class Writer {
public:
    Writer(std::shared_ptr<SectorState> s, bool lossless, bool step_over)
        : w_(std::make_shared<WriterCore>()), tag_(s->tag) {
        w_->s = std::move(s);
        w_->lossless = lossless;
        // One writer per frame queue: a second one is refused here, at
        // once, naming the process that writes.  A frame a stuck reader
        // holds is stepped over, so a slow reader costs only itself.
        TShmSector *sector = w_->s->sector;
        if (SharedMem_ClaimWriter(sector) != 0) {
            const int pid = SharedMem_GetWriterPid(sector);
            raise(errors().refused, "frame queue '" + tag_ + "' is written by " +
                                        (pid > 0 ? "process " + std::to_string(pid) : std::string("another process")));
        }
        if (step_over) SharedMem_SetWriteMode(sector, SHM_WRITE_STEP_OVER);
    }

    uint32_t write(py::buffer data, bool key, uint32_t tick, int layer, py::object timeout, py::object pts,
                   py::object duration) {
        check_usable();
        const uint32_t flags = frame_flags(*w_, key, layer);
        TFrameMeta meta;
        const bool timed = frame_meta(*w_, flags, pts, duration, &meta);
        py::buffer_info info = data.request();
        if (!PyBuffer_IsContiguous(info.view(), 'C')) raise(PyExc_ValueError, "the frame's bytes must be contiguous");
        const size_t bytes = static_cast<size_t>(info.size) * static_cast<size_t>(info.itemsize);
        if (bytes > 0xFFFFFFF0u) raise(PyExc_ValueError, "a frame is smaller than 4 GiB");
        const uint32_t size = static_cast<uint32_t>(bytes);
        int start = 0;
        void *room = reserve_room(*w_, size, std::move(timeout), &start, timed ? &meta : nullptr);
        if (size >= kLongCopy) {
            py::gil_scoped_release nogil;
            memcpy(room, info.ptr, size);
        } else {
            memcpy(room, info.ptr, size);
        }
        return commit(*w_->s, room, size, flags, tick);
    }

    py::object reserve(uint32_t size, bool key, uint32_t tick, int layer, py::object timeout, py::object pts,
                       py::object duration) {
        check_usable();
        const uint32_t flags = frame_flags(*w_, key, layer);
        TFrameMeta meta;
        const bool timed = frame_meta(*w_, flags, pts, duration, &meta);
        int start = 0;
        void *room = reserve_room(*w_, size, std::move(timeout), &start, timed ? &meta : nullptr);
        return py::cast(new Reservation(w_, static_cast<uint8_t *>(room), size, flags, tick, start),
                        py::return_value_policy::take_ownership);
    }

    // Describes the stream for readers; its key frames from now on carry it.
    // Returns the description's version.
    uint32_t set_stream_info(const std::string &codec, uint32_t width, uint32_t height, py::object rate,
                             const std::string &caps) {
        check_usable();
        TStreamInfo info;
        memset(&info, 0, sizeof info);
        if (codec.size() >= sizeof info.szCodec) raise(PyExc_ValueError, "codec is at most 15 characters");
        if (caps.size() >= sizeof info.szCaps) raise(PyExc_ValueError, "caps is at most 1023 characters");
        memcpy(info.szCodec, codec.data(), codec.size());
        memcpy(info.szCaps, caps.data(), caps.size());
        info.dwWidth = width;
        info.dwHeight = height;
        if (!rate.is_none()) {
            py::tuple r = rate.cast<py::tuple>();
            if (r.size() != 2) raise(PyExc_ValueError, "rate is a (numerator, denominator) pair");
            info.dwRateNum = r[0].cast<uint32_t>();
            info.dwRateDen = r[1].cast<uint32_t>();
        }
        auto lk = lock_without_gil(w_->s->lock);
        if (SharedMem_SetStreamInfo(w_->s->sector, &info) != 0) throw std::bad_alloc();
        w_->described = true;
        return info.dwVersion;
    }

    // Marks the end of the stream after the latest frame; readers that have
    // taken it get EndOfStream.  The next write starts a new stream.
    void end_stream() {
        check_usable();
        auto lk = lock_without_gil(w_->s->lock);
        if (SharedMem_EndStream(w_->s->sector) != 0)
            raise(errors().refused, "frame queue '" + tag_ + "' could not be ended");
    }

    // The handle closes now unless an open reservation still uses it.
    void close() {
        w_->closed = true;
        w_->s.reset();
    }
    bool closed() const { return w_->closed; }
    const std::string &tag() const { return tag_; }
    uint32_t area_size() const {
        if (w_->closed) raise(PyExc_ValueError, "the writer is closed");
        const TStreamHeader *h = w_->s->stream();
        return h->dwEndOffset > h->dwStartOffset ? h->dwEndOffset - h->dwStartOffset : 0;
    }

private:
    void check_usable() const {
        if (w_->closed) raise(PyExc_ValueError, "the writer is closed");
        if (w_->reserving) raise(PyExc_RuntimeError, "a reservation is still open: commit or abandon it first");
    }
    std::shared_ptr<WriterCore> w_;
    std::string tag_;
};

}  // namespace

py::object make_writer(const std::shared_ptr<BlockState> &block, const std::string &tag, int attach_id, bool step_over,
                       bool lossless) {
    return py::cast(new Writer(open_stream(block, tag, attach_id), lossless, step_over),
                    py::return_value_policy::take_ownership);
}

void bind_writer(py::module_ &m) {
    py::class_<Reservation>(m, "Reservation", buffer_slots<Reservation>(),
                            "Room reserved in the ring for the next frame; `with` gives a writable memoryview.")
        .def("__enter__", [](py::object self) { return self.cast<Reservation &>().enter(self); })
        .def("__exit__", [](Reservation &r, py::object type, py::object, py::object) { return r.exit(type); })
        .def("commit", &Reservation::do_commit, py::arg("size") = py::none(),
             "Commits the first size bytes (all by default); returns the frame's tick.")
        .def("abandon", &Reservation::abandon, "Gives the room up; nothing is committed.")
        .def_property_readonly("size", &Reservation::size)
        .def_property_readonly("open", &Reservation::open)
        .def("__len__", &Reservation::size);

    py::class_<Writer>(m, "Writer", "The one producer of a frame queue.")
        .def("write", &Writer::write, py::arg("data"), py::kw_only(), py::arg("key") = true, py::arg("tick") = 0,
             py::arg("layer") = 0, py::arg("timeout") = py::none(), py::arg("pts") = py::none(),
             py::arg("duration") = py::none(),
             "Writes one frame (a copy of data) and returns its tick; pts and duration (ns) travel with it.")
        .def("reserve", &Writer::reserve, py::arg("size"), py::kw_only(), py::arg("key") = true,
             py::arg("tick") = 0, py::arg("layer") = 0, py::arg("timeout") = py::none(), py::arg("pts") = py::none(),
             py::arg("duration") = py::none(),
             "Reserves room for a frame of size bytes, to be filled in place and committed.")
        .def("set_stream_info", &Writer::set_stream_info, py::kw_only(), py::arg("codec") = "",
             py::arg("width") = 0, py::arg("height") = 0, py::arg("rate") = py::none(), py::arg("caps") = "",
             "Describes the stream (codec name, size, frame rate as (num, den), GStreamer caps); every key "
             "frame written from now on carries it.  Returns its version.")
        .def("end_stream", &Writer::end_stream,
             "Marks the end of the stream after the latest frame; the next write starts a new one.")
        .def("close", &Writer::close)
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Writer &w, py::args) { w.close(); })
        .def("__repr__",
             [](const Writer &w) { return "<shmem.Writer '" + w.tag() + "'" + (w.closed() ? " closed>" : ">"); })
        .def_property_readonly("closed", &Writer::closed)
        .def_property_readonly("tag", &Writer::tag)
        .def_property_readonly("area_size", &Writer::area_size, "Bytes of the data area: the largest frame.");
}

}  // namespace pyshm
