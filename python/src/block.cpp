// shmem.Block: one attached block, its sectors by tag, their statistics and
// the live attach IDs, and the readers and writers made from it; also
// making and removing blocks.  Attach and the statistics take no sector
// semaphore; opening a handle may take one (liveness).
#include <pybind11/stl.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "state.h"

namespace pyshm {

py::object make_reader(const std::shared_ptr<BlockState> &block, const std::string &tag, int attach_id,
                       uint32_t delay_ms, bool key_start, bool lossless);
// step_over comes before lossless here, while the Python method takes lossless first. Both are
// bool, so a swapped pair would compile without a word.
py::object make_writer(const std::shared_ptr<BlockState> &block, const std::string &tag, int attach_id, bool step_over,
                       bool lossless);

namespace {

constexpr int kMonitorAttachId = 1000;  // holds nothing: statistics only

// The cast prints a negative key by its bit pattern, so -1 gives 0xffffffff. The longest result is
// ten characters and a NUL, well inside the buffer.
std::string hex_key(int key) {
    char text[32];
    snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(key));
    return text;
}

// The tag of header slot i, copied out of the segment: at most 35
// characters, whatever the slot holds.
struct SlotInfo {
    // The raw dwMode of the slot. It may be neither stream nor cache, and sectors() then lists it
    // as "unknown".
    int mode;
    std::string tag;
    bool timeshift;
};

// Slots lie back to back from pBase, so slot i starts at i * SHM_SECTOR_HEADER_SIZE. The index is
// not checked here: callers pass one below iSectorNum. dwMode is read through the stream layout
// for both kinds, so it has to sit at the same offset in TCacheHeader.
SlotInfo slot_info(const TShmBlock *b, int i) {
    const uint8_t *slot = b->pBase + static_cast<size_t>(i) * SHM_SECTOR_HEADER_SIZE;
    const TStreamHeader *s = reinterpret_cast<const TStreamHeader *>(slot);
    const TCacheHeader *c = reinterpret_cast<const TCacheHeader *>(slot);
    SlotInfo info{static_cast<int>(s->dwMode), "", false};
    const char *tag = info.mode == SHM_MODE_CACHE ? c->szTag : s->szTag;
    // strnlen stops at SHM_TAG_MAXLEN, so a tag field without a terminator is cut there instead of
    // being read past its end.
    info.tag.assign(tag, strnlen(tag, SHM_TAG_MAXLEN));
    info.timeshift = info.mode == SHM_MODE_STREAM && s->byTimeshift != 0;
    return info;
}

// Python's view of an attached block. It holds one share of the BlockState, and each SectorState
// from open_stream holds another, so closing this object and detaching the segment are separate
// events.
class Block {
public:
    explicit Block(int key) {
        // Size 0 and no flags make this a pure lookup that creates nothing. It comes before the
        // attach so that a missing block (ENOENT) gets its own exception, apart from one that
        // exists but is refused.
        if (shmget(static_cast<key_t>(key), 0, 0) < 0) {
            if (errno == ENOENT) raise(errors().no_such_block, "no block under key " + hex_key(key));
            raise(errors().refused, "block " + hex_key(key) + ": " + strerror(errno));
        }
        auto state = std::make_shared<BlockState>();
        state->key = key;
        int rc;
        {
            // The inner scope ends before rc is tested, so the GIL is held again when raise builds
            // the Python exception.
            py::gil_scoped_release nogil;
            rc = SharedMem_Attach(&state->block, 0, key, 0);
        }
        if (rc != 0)
            raise(errors().refused, "block " + hex_key(key) +
                                        " refused by the library (not ours, no semaphore set, or damaged: "
                                        "its line on standard error says which)");
        // Stored only after a successful attach. A failed constructor drops the local state
        // instead, and its destructor skips the detach when block is null.
        state_ = std::move(state);
    }

    // The gate for every use of the block: key(), sectors(), stats() and the handle makers go
    // through it, so after close() they raise ValueError instead of following a null pointer.
    const std::shared_ptr<BlockState> &state() const {
        if (!state_) raise(PyExc_ValueError, "the block is closed");
        return state_;
    }
    int key() const { return state()->key; }
    bool closed() const { return !state_; }
    // The attach goes when the last reader, writer and frame made from it
    // are gone too.
    void close() { state_.reset(); }

    // Reads the slot headers directly, without opening a sector, so a slot of unknown mode is
    // still listed. Each tuple is (index, tag, mode, timeshift).
    std::vector<py::tuple> sectors() const {
        const TShmBlock *b = state()->block;
        std::vector<py::tuple> out;
        for (int i = 0; i < b->iSectorNum; ++i) {
            SlotInfo s = slot_info(b, i);
            const char *mode = s.mode == SHM_MODE_STREAM ? "stream" : s.mode == SHM_MODE_CACHE ? "cache" : "unknown";
            out.push_back(py::make_tuple(i, s.tag, mode, s.timeshift));
        }
        return out;
    }

    // None means the library cannot tell; an empty dict means that no ID is live. With mask 0b101,
    // counts[0] = 2 and counts[2] = 1 the result is {0: 2, 2: 1}. The mask has 32 bits, so
    // SHM_REF_SLOTS must not exceed 32.
    py::object live_attach_ids() const {
        uint32_t mask = 0;
        int counts[SHM_REF_SLOTS] = {};
        if (SharedMem_GetLiveAttachIDs(state()->block, &mask, counts) != 0) return py::none();
        py::dict live;
        for (int i = 0; i < SHM_REF_SLOTS; ++i)
            if (mask & (1u << i)) live[py::int_(i)] = counts[i];
        return std::move(live);
    }

    // Finds the tag, opens a short-lived handle under kMonitorAttachId, copies the figures into a
    // dict and closes the handle again.
    py::dict stats(const std::string &tag) const {
        const std::shared_ptr<BlockState> &st = state();
        TShmSector *s = nullptr;
        int index = -1;
        if (SharedMem_FindSectorByTag(st->block->pHeader, tag.c_str(), st->block->iSectorNum, &index) == nullptr)
            raise(errors().no_such_sector, "block " + hex_key(st->key) + " has no sector tagged '" + tag + "'");
        int rc_open;
        {
            auto lk = lock_without_gil(st->lock);
            rc_open = SharedMem_InitSector(st->block, &s, index, kMonitorAttachId);
        }
        if (rc_open != 0)
            raise(errors().damaged, "sector '" + tag + "' cannot be opened: its area overlaps another's");
        uint32_t stat[SHM_STAT_ELEMENTS] = {};
        // rc is kept and tested only after SharedMem_DeinitSector. s is a plain pointer, so
        // raising here would leave the handle open.
        const int rc = SharedMem_GetStatistics(s, stat, sizeof stat);
        py::dict d;
        d["tag"] = tag;
        d["index"] = index;
        d["mode"] = stat[0] == SHM_MODE_STREAM ? "stream" : "cache";
        d["kind"] = stat[1];
        d["area_size"] = stat[2];
        if (stat[0] == SHM_MODE_STREAM) {
            const TStreamHeader *h = static_cast<const TStreamHeader *>(s->pHeader);
            static const char *const states[] = {"empty", "linear", "wrapped"};
            // The bound check keeps an unexpected value from indexing past the array, which needs
            // one name for each value up to SHM_STAT_WRAPPED.
            d["state"] = stat[3] <= SHM_STAT_WRAPPED ? states[stat[3]] : "unknown";
            d["duration_ms"] = stat[4];
            d["intervals"] = stat[5];
            d["ring_bytes"] = stat[6];
            d["bitrate"] = stat[7];
            d["timeshift"] = h->byTimeshift != 0;
            d["start_offset"] = h->dwStartOffset;
            d["end_offset"] = h->dwEndOffset;
            // These four are loaded one by one from the live header. A writer may move on between
            // two loads, so they need not describe the same instant.
            d["write_offset"] = __atomic_load_n(&h->dwWriteOffset, __ATOMIC_RELAXED);
            d["oldest_index"] = __atomic_load_n(&h->iOldestIndex, __ATOMIC_ACQUIRE);
            d["latest_index"] = __atomic_load_n(&h->iLatestIndex, __ATOMIC_ACQUIRE);
            d["boundary_index"] = __atomic_load_n(&h->iBoundaryIndex, __ATOMIC_ACQUIRE);
        } else {
            const TCacheHeader *c = static_cast<const TCacheHeader *>(s->pHeader);
            d["cache_unit"] = c->dwCacheUnit;
            // iPrimaryLast is the index of the last buffer, hence the + 1: a last index of 7 means
            // 8 buffers.
            d["buffers"] = c->iPrimaryLast + 1;
            d["oldest_index"] = c->iOldestIndex;
            d["latest_index"] = c->iLatestIndex;
        }
        // h and c point to the header reached through s, so all reads of them have to come before
        // this call.
        SharedMem_DeinitSector(&s);
        if (rc != 0) raise(errors().damaged, "sector '" + tag + "': its ring indices lie outside the table");
        // Covers the whole block, not just this sector, and may be None.
        d["live_attach_ids"] = live_attach_ids();
        return d;
    }

private:
    // Empty only after close(), since a constructor that fails leaves no object behind.
    std::shared_ptr<BlockState> state_;
};

}  // namespace

// Runs when the last shared_ptr goes, be it the Block's or a SectorState's.
BlockState::~BlockState() {
    if (block != nullptr) SharedMem_Detach(&block);
}

// Comparing the ID, not just finding the key, tells a block that was removed and made again under
// the same key from the one attached here. A failed lookup gives -1, which does not match either.
bool BlockState::exists() const {
    return shmget(static_cast<key_t>(key), 0, 0) == block->iShmID;
}

// The body runs before the members are destroyed, so this object's share of the block still keeps
// the segment mapped while the handle closes.
SectorState::~SectorState() {
    if (sector != nullptr) SharedMem_DeinitSector(&sector);
}

// Opens a stream sector by tag for attach_id. The result owns the handle and a share of the block;
// cache sectors and unknown modes are turned away before anything is opened.
std::shared_ptr<SectorState> open_stream(const std::shared_ptr<BlockState> &block, const std::string &tag,
                                         int attach_id) {
    // size() counts bytes and pybind11 passes str as UTF-8, so 18 two-byte letters make 36 and are
    // refused.
    if (tag.empty() || tag.size() > SHM_TAG_MAXLEN) raise(PyExc_ValueError, "a tag has 1 to 35 characters");
    int index = -1;
    if (SharedMem_FindSectorByTag(block->block->pHeader, tag.c_str(), block->block->iSectorNum, &index) == nullptr)
        raise(errors().no_such_sector, "block " + hex_key(block->key) + " has no sector tagged '" + tag + "'");
    if (slot_info(block->block, index).mode != SHM_MODE_STREAM)
        raise(errors().no_such_sector, "sector '" + tag + "' is a cache sector, not a frame queue");
    auto s = std::make_shared<SectorState>();
    s->block = block;
    s->tag = tag;
    int rc;
    {
        // The GIL is released after the lock is taken and, by reverse destruction, taken back
        // before the lock is let go. A thread waiting for this lock must therefore not hold the
        // GIL, or the two would wait on each other.
        auto lk = lock_without_gil(block->lock);
        py::gil_scoped_release nogil;
        rc = SharedMem_InitSector(block->block, &s->sector, index, attach_id);
    }
    if (rc != 0) raise(errors().damaged, "sector '" + tag + "' cannot be opened: its area overlaps another's");
    return s;
}

void bind_block(py::module_ &m) {
    py::class_<Block>(m, "Block", "An attached block: System V segment and semaphore set under one key.")
        .def(py::init<int>(), py::arg("key"),
             "Attaches the block of key.  Raises NoSuchBlockError when there is none, RefusedError when the "
             "library refuses it (not ours, damaged).")
        .def_property_readonly("key", &Block::key, "The block's System V key.")
        .def_property_readonly("closed", &Block::closed)
        .def("close", &Block::close,
             "Ends this object's use of the block.  The mapping stays until the readers, writers and frames "
             "made from it are gone as well.")
        .def("__repr__",
             [](const Block &b) {
                 // closed() is tested first because key() raises on a closed block, and a repr
                 // should not.
                 return b.closed() ? std::string("<shmem.Block closed>")
                                   : "<shmem.Block key=" + hex_key(b.key()) + ">";
             })
        .def("__enter__", [](py::object self) { self.cast<Block &>().state(); return self; })
        .def("__exit__", [](Block &b, py::args) { b.close(); })
        .def("_sectors", &Block::sectors)
        .def("_stats", &Block::stats, py::arg("tag"))
        .def("live_attach_ids", &Block::live_attach_ids,
             "The attach IDs 0..15 that live processes have a handle open with, as {id: handles}; None on a "
             "block made without liveness semaphores (nothing is known then).")
        .def(
            "reader",
            [](const Block &b, const std::string &tag, int attach_id, uint32_t delay_ms, bool key_start,
               bool lossless) { return make_reader(b.state(), tag, attach_id, delay_ms, key_start, lossless); },
            py::arg("tag"), py::kw_only(), py::arg("attach_id"), py::arg("delay_ms") = 0,
            py::arg("key_start") = true, py::arg("lossless") = false,
            "A reader of the frame queue tagged tag, holding frames with attach_id (0..15).")
        .def(
            "writer",
            [](const Block &b, const std::string &tag, int attach_id, bool lossless, bool step_over) {
                // The arguments change order here to match make_writer: step_over, then lossless.
                return make_writer(b.state(), tag, attach_id, step_over, lossless);
            },
            py::arg("tag"), py::kw_only(), py::arg("attach_id") = 100, py::arg("lossless") = false,
            py::arg("step_over") = true,
            "The producer of the frame queue tagged tag, its one writer: a second one (in another process) "
            "raises RefusedError naming the process that writes.  With step_over (the default) a frame that a "
            "live reader holds is parked and written around, so a stuck reader costs only itself; without "
            "it such a frame refuses the write (RefusedError after the timeout).");

    m.def(
        "create",
        [](int key, const std::string &size, const std::vector<std::string> &sectors, uint32_t cache_unit) {
            // 0 is IPC_PRIVATE in System V IPC: shmget would make a new segment that no later
            // lookup by key could find.
            if (key == 0) raise(PyExc_ValueError, "key 0 is no key");
            if (sectors.empty()) raise(PyExc_ValueError, "a block has at least one sector");
            std::vector<std::vector<char>> texts;
            std::vector<char *> specs;
            // The library takes char pointers, so each spec gets a writable copy, with + 1 for its
            // NUL. texts owns these copies and must outlive the create call.
            for (const std::string &s : sectors) texts.emplace_back(s.c_str(), s.c_str() + s.size() + 1);
            for (auto &t : texts) specs.push_back(t.data());
            // A null pointer ends the list, as in argv; the count passed below leaves it out.
            specs.push_back(nullptr);
            TShmMemConfig cfg = {SHM_KIND_SYSV, 0, 7, cache_unit, 0};
            int rc;
            {
                // The call uses only C++ copies of the arguments, no Python objects, so it can run
                // without the GIL.
                py::gil_scoped_release nogil;
                rc = SharedMem_Create(key, size.c_str(), static_cast<int>(sectors.size()), &cfg, specs.data());
            }
            if (rc != 0)
                raise(errors().refused, "block " + hex_key(key) +
                                            " not created (key in use, bad size or spec, or no semaphore set: "
                                            "the library's line says which)");
        },
        py::arg("key"), py::arg("size"), py::arg("sectors"), py::arg("cache_unit") = 65536,
        "Creates the block of key with the sector spec strings given (\"4096-main\", \"2M~64K~snap\").");
    // Works by key alone and does not close a Block still attached to it; BlockState::exists() is
    // the check for that case.
    m.def(
        "remove",
        [](int key) {
            py::gil_scoped_release nogil;
            SharedMem_Remove(key);
        },
        py::arg("key"), "Removes the segment and semaphore set of key, waking every wait on it.");
}

}  // namespace pyshm
