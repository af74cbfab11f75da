// shmem.Reader and shmem.Frame: frames taken in the ring and exported as
// read-only buffers over the segment, without a copy.
//
// The hold rule: a frame is held from its take until it is released (the
// end of its with block, release(), or the object's end) and no buffer view
// of it is left.  After release() no new view can be made; a view made
// before keeps the hold until it is dropped, as a GStreamer buffer keeps its
// memory.  So no byte is ever read through a view once the writer may cover
// it.  A reader's client buffer holds one frame at a time: a frame still
// held when the next one is taken moves to a client buffer of its own.
// Locks: each query and release takes the frame queue's semaphore (inside
// the library); the handle's mutex guards the client buffers.
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "state.h"

namespace pyshm {

namespace {

constexpr int kWaitSliceMs = 50;    // how late a signal (Ctrl-C) may be noticed
constexpr int kTimeshiftNapMs = 10; // a tick step: a held-back frame grows older

void nap_ms(int ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

// Client buffers are made and freed here rather than by
// SharedMem_CallocBufClient and SharedMem_FreeBufClient, which print their
// address on standard output whatever the debug level: a Python program's
// standard output is its own.  The record is the one the library makes (no
// position; counted as having taken a frame 100 ms ago), zero-filled by
// calloc and freed with free, as the interface promises.
TBufClient *new_client(TShmSector *sector) {
    TBufClient *c = static_cast<TBufClient *>(calloc(1, sizeof(TBufClient)));
    if (c == nullptr) throw std::bad_alloc();
    c->iIndex = -1;
    c->iLastIndex = -1;
    c->dwLastTick = SharedMem_CurrentTick() - 100u;
    c->pSector = sector;
    return c;
}

// Gives back what the client holds (a hold the release cannot give back
// stays taken) and frees it.
void free_client(TBufClient **c) {
    if (*c == nullptr) return;
    SharedMem_ReleaseBufClient(*c);
    free(*c);
    *c = nullptr;
}

class Frame;

struct ReaderCore {
    std::shared_ptr<SectorState> s;
    TBufClient *client = nullptr;  // the reader's position
    Frame *on_client = nullptr;    // the frame whose hold sits on client (s->lock)
    Frame *iter_frame = nullptr;   // the frame iteration handed out last (GIL)
    uint32_t flags = SHM_QUERY_RING;
    uint32_t delay_ms = 0;
    bool closed = false;

    bool hands_over() const { return (flags & SHM_QUERY_HAND_OVER) != 0; }
    ~ReaderCore() { free_client(&client); }
    // The frame on the client buffer keeps its hold on a client buffer of
    // its own; the position goes on in a copy that holds nothing.
    void detach_frame();
};

class Frame {
public:
    Frame(std::shared_ptr<ReaderCore> r, const uint8_t *data, uint32_t size, const TBufClient *c,
          uint32_t delay)
        : r_(std::move(r)), s_(r_->s), data_(data), size_(size), index_(c->iIndex), tick_(c->dwTimeTick),
          delay_(delay) {
        const TStreamHeader *h = s_->stream();
        if (index_ >= 0 && index_ < SHM_STREAM_ENTRY_COUNT)
            flags_ = __atomic_load_n(&h->atEntry[index_].dwFlags, __ATOMIC_RELAXED);
        // What came with the frame, read at once: the hold keeps it.
        TFrameMeta meta;
        const int got = SharedMem_GetFrameMeta(s_->sector, c, &meta, &info_);
        if (got > 0) {
            pts_ = meta.qwPts;
            duration_ = meta.qwDuration;
        }
        has_info_ = got > 0 && (got & SHM_META_INFO) != 0;
    }
    Frame(const Frame &) = delete;
    Frame &operator=(const Frame &) = delete;
    ~Frame() {
        if (r_->iter_frame == this) r_->iter_frame = nullptr;
        if (!held_) return;
        try {
            auto lk = lock_without_gil(s_->lock);
            give_back();
        } catch (...) {
            // A destructor cannot report; the hold stays until the handle closes.
        }
    }

    // Ends the frame's use; the hold goes back once no view is left.
    void release() {
        released_ = true;
        if (exports_ == 0 && held_) {
            auto lk = lock_without_gil(s_->lock);
            give_back();
        }
    }

    // With s_->lock held.
    void give_back() {
        if (!held_) return;
        held_ = false;
        if (own_ != nullptr) {
            free_client(&own_);
        } else if (r_->on_client == this) {
            r_->on_client = nullptr;
            // A lossless reader keeps the frame until the next take hands it
            // over: the writer cannot pass the reader meanwhile.
            if (!r_->hands_over() || r_->closed) SharedMem_ReleaseBufClient(r_->client);
        }
    }
    void adopt_client(TBufClient *c) { own_ = c; }

    static int get_buffer(Frame &f, PyObject *obj, Py_buffer *view, int flags) {
        if (!f.held_ || f.released_) {
            PyErr_SetString(PyExc_BufferError, "the frame was released: its bytes may be written over");
            return -1;
        }
        if (PyBuffer_FillInfo(view, obj, const_cast<uint8_t *>(f.data_), static_cast<Py_ssize_t>(f.size_), 1,
                              flags) != 0)
            return -1;
        ++f.exports_;
        return 0;
    }
    static void release_buffer(Frame &f) {
        if (--f.exports_ == 0 && f.released_ && f.held_) {
            auto lk = lock_without_gil(f.s_->lock);
            f.give_back();
        }
    }

    uint32_t tick() const { return tick_; }
    uint32_t flags() const { return flags_; }
    bool is_key() const { return (flags_ & SHM_FLAG_PFRAME) == 0; }
    int layer() const { return static_cast<int>((flags_ & SHM_FLAG_LAYER_MASK) >> SHM_FLAG_LAYER_SHIFT); }
    uint32_t size() const { return size_; }
    int index() const { return index_; }
    uint32_t delay() const { return delay_; }
    bool held() const { return held_; }
    bool released() const { return released_; }
    int exports() const { return exports_; }
    const uint8_t *data() const { return data_; }
    py::object pts() const { return pts_ == SHM_TIME_NONE ? py::none() : py::cast(pts_); }
    py::object duration() const { return duration_ == SHM_TIME_NONE ? py::none() : py::cast(duration_); }
    py::object stream() const { return has_info_ ? py::object(stream_dict(info_)) : py::none(); }

private:
    std::shared_ptr<ReaderCore> r_;
    std::shared_ptr<SectorState> s_;  // keeps the sector handle and the block mapped
    TBufClient *own_ = nullptr;      // a client buffer of the frame's own, once detached
    const uint8_t *data_;
    uint32_t size_;
    int index_;
    uint32_t tick_;
    uint32_t delay_;
    uint32_t flags_ = 0;
    uint64_t pts_ = SHM_TIME_NONE;
    uint64_t duration_ = SHM_TIME_NONE;
    TStreamInfo info_;
    bool has_info_ = false;
    bool held_ = true;
    bool released_ = false;
    int exports_ = 0;
};

void ReaderCore::detach_frame() {
    if (on_client == nullptr) return;
    TBufClient *copy = new_client(client->pSector);
    *copy = *client;
    copy->bHolding = 0;
    copy->iHoldKind = 0;
    copy->iCacheIndex = -1;
    on_client->adopt_client(client);
    client = copy;
    on_client = nullptr;
}

// What one round of a take came to.
enum class Step { kGot, kAgain, kWaited, kRemoved, kMisuse, kEnded };

// The position a wait should measure news against: the reader's own, or,
// when the take refused the frame it chose (being written) or found no
// start, the latest frame, which only a commit moves; NULL for an empty
// queue (any frame ends the wait).  Read without the lock: a commit made
// meanwhile ends the wait at once.
const TBufClient *wait_position(const ReaderCore &r, const TQueryParam &q, TBufClient *record) {
    if (q.iResult == -1) return nullptr;  // the query left it alone: empty queue
    if (q.iResult != SHM_QRES_UNAVAILABLE) return r.client;
    const TStreamHeader *h = r.s->stream();
    const int latest = __atomic_load_n(&h->iLatestIndex, __ATOMIC_ACQUIRE);
    if (latest < 0 || latest >= SHM_STREAM_ENTRY_COUNT) return nullptr;
    memset(record, 0, sizeof *record);
    record->iIndex = latest;
    record->iLastIndex = record->iCacheIndex = -1;
    record->dwTimeTick = __atomic_load_n(&h->atEntry[latest].dwTimeTick, __ATOMIC_RELAXED);
    record->pSector = r.s->sector;
    return record;
}

// One query and, when it gives nothing, one bounded wait.  With the
// handle's mutex held and the GIL released.
Step query_once(ReaderCore &r, int wait_ms, void **data, uint32_t *size, uint32_t *delay) {
    TQueryParam q;
    memset(&q, 0, sizeof q);
    q.dwFlags = r.flags;
    q.dwDelay = r.delay_ms;
    q.iResult = -1;  // left alone when the queue is empty
    if (SharedMem_QueryReadBuffer(r.s->sector, &r.client, data, size, &q) == 0) {
        *delay = q.dwDelay;
        return Step::kGot;
    }
    switch (q.iResult) {
    case SHM_QRES_NOT_KEY:
    case SHM_QRES_NOT_YET:
    case SHM_QRES_LAYER:
    case SHM_QRES_OLDER:
        return Step::kAgain;  // a frame skipped: the next one at once
    case SHM_QRES_NO_MEMORY:
    case SHM_QRES_MISUSE:
        return Step::kMisuse;
    case SHM_QRES_WAIT:  // held back until it is old enough
        if (wait_ms > 0) nap_ms(wait_ms < kTimeshiftNapMs ? wait_ms : kTimeshiftNapMs);
        return Step::kWaited;
    default:
        break;
    }
    if (SharedMem_StreamEnded(r.s->sector, r.client) > 0) return Step::kEnded;
    if (wait_ms <= 0) return Step::kWaited;
    TBufClient record;
    switch (SharedMem_WaitFrame(r.s->sector, wait_position(r, q, &record), wait_ms)) {
    case SHM_WAIT_REMOVED: return Step::kRemoved;
    case -1: nap_ms(1); return Step::kWaited;  // a header it cannot read: the query says what is wrong
    default: return Step::kWaited;
    }
}

class Reader {
public:
    Reader(std::shared_ptr<SectorState> s, uint32_t flags, uint32_t delay_ms)
        : r_(std::make_shared<ReaderCore>()), tag_(s->tag), attach_id_(s->sector->iAttachID) {
        r_->client = new_client(s->sector);
        r_->s = std::move(s);
        r_->flags = flags;
        r_->delay_ms = delay_ms;
    }

    // timeout: seconds, None waits as long as it takes.
    py::object take(py::object timeout) {
        using clock = std::chrono::steady_clock;
        const bool forever = timeout.is_none();
        double seconds = forever ? 0.0 : timeout.cast<double>();
        if (!forever && !(seconds >= 0.0)) raise(PyExc_ValueError, "timeout must be None or >= 0 seconds");
        const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                                 std::chrono::duration<double>(forever ? 0.0 : seconds));
        for (;;) {
            if (r_->closed) raise(PyExc_ValueError, "the reader is closed");
            const std::shared_ptr<SectorState> s = r_->s;  // close() may drop the reader's
            int wait_ms = kWaitSliceMs;
            if (!forever) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
                if (left.count() < wait_ms) wait_ms = left.count() > 0 ? static_cast<int>(left.count()) + 1 : 0;
            }
            void *data = nullptr;
            uint32_t size = 0, delay = 0;
            Step step;
            std::unique_ptr<Frame> frame;
            {
                auto lk = lock_without_gil(s->lock);
                if (r_->closed) raise(PyExc_ValueError, "the reader is closed");
                r_->detach_frame();
                {
                    py::gil_scoped_release nogil;
                    step = query_once(*r_, wait_ms, &data, &size, &delay);
                }
                if (step == Step::kGot) {
                    frame.reset(new Frame(r_, static_cast<const uint8_t *>(data), size, r_->client, delay));
                    r_->on_client = frame.get();
                }
            }
            switch (step) {
            case Step::kGot: return py::cast(std::move(frame));
            case Step::kAgain: continue;
            case Step::kRemoved:
                raise(errors().no_such_block, "block 0x" + hex(s->block->key) + " was removed");
            case Step::kMisuse:
                raise(errors().refused, "the frame query refused the reader's client buffer");
            case Step::kEnded: {
                const int how = SharedMem_StreamEnded(s->sector, nullptr);
                raise(errors().end_of_stream, how == SHM_END_WRITER_GONE
                                                  ? "the writer of '" + s->tag + "' died without ending its stream"
                                                  : "the writer of '" + s->tag + "' ended its stream");
            }
            case Step::kWaited: break;
            }
            check_signals();
            if (!forever && clock::now() >= deadline) {
                if (!s->block->exists())
                    raise(errors().no_such_block, "block 0x" + hex(s->block->key) + " was removed");
                raise(errors().timeout, "no frame in '" + s->tag + "' within the timeout");
            }
        }
    }

    py::object next() {
        if (r_->closed) raise(PyExc_ValueError, "the reader is closed");
        if (r_->iter_frame != nullptr) r_->iter_frame->release();
        try {
            py::object f = take(py::none());
            r_->iter_frame = &f.cast<Frame &>();
            return f;
        } catch (py::error_already_set &e) {
            if (e.matches(errors().no_such_block) || e.matches(errors().end_of_stream)) throw py::stop_iteration();
            throw;
        }
    }

    void close() {
        if (r_->closed) return;
        auto lk = lock_without_gil(r_->s->lock);
        r_->detach_frame();
        r_->closed = true;
        free_client(&r_->client);  // a handed-over frame goes back
        lk.unlock();
        // The handle closes now unless frames still hold through it.
        r_->s.reset();
    }

    const std::string &tag() const { return tag_; }
    int attach_id() const { return attach_id_; }
    bool closed() const { return r_->closed; }

    // The description of the newest key frame in the ring, or None.
    py::object stream_info() {
        if (r_->closed) raise(PyExc_ValueError, "the reader is closed");
        TStreamInfo info;
        auto lk = lock_without_gil(r_->s->lock);
        return SharedMem_GetStreamInfo(r_->s->sector, &info) == 1 ? py::object(stream_dict(info)) : py::none();
    }

private:
    static std::string hex(int key) {
        char t[16];
        snprintf(t, sizeof t, "%x", static_cast<unsigned>(key));
        return t;
    }
    std::shared_ptr<ReaderCore> r_;
    std::string tag_;
    int attach_id_;
};

}  // namespace

py::object make_reader(const std::shared_ptr<BlockState> &block, const std::string &tag, int attach_id,
                       uint32_t delay_ms, bool key_start, bool lossless) {
    if (attach_id < 0 || attach_id >= SHM_REF_SLOTS)
        raise(PyExc_ValueError, "attach_id must be 0..15: only those hold the frames they read");
    std::shared_ptr<SectorState> s = open_stream(block, tag, attach_id);
    if (delay_ms > 0 && s->stream()->byTimeshift == 0)
        raise(PyExc_ValueError, "sector '" + tag + "' has no timeshift: delay_ms must be 0");
    uint32_t flags = SHM_QUERY_RING;
    if (key_start) flags |= SHM_QUERY_KEY_START;
    if (delay_ms > 0) flags |= SHM_QUERY_HOLD_BACK;
    if (lossless) flags |= SHM_QUERY_HAND_OVER | SHM_QUERY_FROM_OLDEST;
    return py::cast(new Reader(std::move(s), flags, delay_ms), py::return_value_policy::take_ownership);
}

void bind_reader(py::module_ &m) {
    py::class_<Frame>(m, "Frame", buffer_slots<Frame>(),
                      "One frame held in the ring; memoryview(frame) and numpy.asarray(frame) read its bytes "
                      "in place.")
        .def_property_readonly("tick", &Frame::tick, "The frame's millisecond tick.")
        .def_property_readonly("flags", &Frame::flags, "The entry's flags word (SHM_FLAG_ bits).")
        .def_property_readonly("is_key", &Frame::is_key, "True for a key frame.")
        .def_property_readonly("layer", &Frame::layer, "Temporal layer 0..7.")
        .def_property_readonly("size", &Frame::size, "Bytes of the frame, rounded up to a multiple of 4.")
        .def_property_readonly("index", &Frame::index, "The frame's entry in the index, 0..1279.")
        .def_property_readonly("delay_ms", &Frame::delay, "How old the frame was when it was taken (timeshift).")
        .def_property_readonly("pts", &Frame::pts, "The writer's presentation time in ns, or None.")
        .def_property_readonly("duration", &Frame::duration, "The writer's duration in ns, or None.")
        .def_property_readonly("stream", &Frame::stream,
                               "At a key frame that carries it, the stream's description (a dict), else None.")
        .def_property_readonly("held", &Frame::held, "Whether the frame's hold is still taken.")
        .def_property_readonly("released", &Frame::released, "Whether release() was called (or the with ended).")
        .def_property_readonly("address", [](const Frame &f) { return reinterpret_cast<uintptr_t>(f.data()); },
                               "Address of the frame's first byte in this process's mapping.")
        .def("release", &Frame::release,
             "Ends the frame's use: no new view can be made, and the hold goes back once no view is left.")
        .def("__len__", &Frame::size)
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Frame &f, py::args) { f.release(); return false; })
        .def("__repr__", [](const Frame &f) {
            return "<shmem.Frame index=" + std::to_string(f.index()) + " tick=" + std::to_string(f.tick()) +
                   " size=" + std::to_string(f.size()) + (f.is_key() ? " key" : "") +
                   (f.held() ? "" : " released") + ">";
        });

    py::class_<Reader>(m, "Reader", "A reader of one frame queue, with an attach ID of its own.")
        .def("take", &Reader::take, py::arg("timeout") = py::none(),
             "The next frame, held until released.  Waits with the GIL released; a signal (Ctrl-C) ends the "
             "wait with its exception.  Raises TimeoutError when timeout seconds pass, NoSuchBlockError when "
             "the block is removed.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &Reader::next)
        .def("close", &Reader::close)
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Reader &r, py::args) { r.close(); })
        .def("__repr__",
             [](const Reader &r) {
                 return "<shmem.Reader '" + r.tag() + "' attach_id=" + std::to_string(r.attach_id()) +
                        (r.closed() ? " closed>" : ">");
             })
        .def_property_readonly("tag", &Reader::tag)
        .def_property_readonly("attach_id", &Reader::attach_id)
        .def_property_readonly("closed", &Reader::closed)
        .def("stream_info", &Reader::stream_info,
             "The stream's description from the newest key frame (codec, width, height, rate, caps, version), "
             "or None when the queue does not tell.");
}

}  // namespace pyshm
