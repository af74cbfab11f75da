// A frame queue for the frame query's tests: a producer handle and a reader
// handle on a real block, frames committed with explicit sizes, flags and
// ticks and a byte pattern of their own, and one query call whose printed
// output is kept.  The reader's client buffer is freed before the handles.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "capture.h"
#include "frames.h"
#include "ipc_fixture.h"
#include "shmem.h"

namespace querytest {

using shmtest::Stream;

constexpr int kWriterId = 3;
constexpr int kReaderId = 4;
constexpr uint32_t kUnit = 65536;  // buffer size of the add-on cache

// Default ticks: frame n of a test at 10000 + 40 n (25 frames a second).
inline uint32_t Tick(int n) { return 10000 + 40 * static_cast<uint32_t>(n); }

// The byte at position i of the frame committed with tick t.
inline uint8_t PatternByte(uint32_t t, uint32_t i) { return static_cast<uint8_t>(t * 7 + i * 13 + (i >> 8)); }

struct Handed {
    int rc;
    void *data;
    uint32_t size;
    std::string out;
};

class QueryTest : public shmtest::IpcTest {
protected:
    // A block with one frame queue of the given spec string ("1M-main": data area of
    // 1007488 bytes at 41088) or, with an add-on, that spec string and
    // "1M~64~streaming" (frame-queue data area of 966400 bytes at 82176).
    void MakeRing(const std::string &spec = "1M-main", bool addon = false, int reader_id = kReaderId) {
        FreeClient();
        block_ = addon ? MakeBlock("2M", {spec, "1M~64~streaming"}, &key_, kUnit) : MakeBlock("1M", {spec}, &key_);
        ASSERT_NE(block_, nullptr);
        writer_ = OpenSector(block_, 0, kWriterId);
        reader_ = OpenSector(block_, 0, reader_id);
        ASSERT_NE(writer_, nullptr);
        ASSERT_NE(reader_, nullptr);
        h_ = Stream(writer_);
    }

    void TearDown() override {
        FreeClient();
        shmtest::IpcTest::TearDown();
    }

    void FreeClient() {
        shmtest::OutputCapture quiet;
        SharedMem_FreeBufClient(&client_);
    }

    // Reserves, fills with the tick's pattern and commits; the entry or -1.
    int Commit(uint32_t size, uint32_t flags, uint32_t tick) {
        void *p = nullptr;
        shmtest::OutputCapture quiet;
        if (SharedMem_RequestWriteBuffer(writer_, &p, size) != 0) return -1;
        for (uint32_t i = 0; i < size; ++i) static_cast<uint8_t *>(p)[i] = PatternByte(tick, i);
        TWriteParam w{p, flags, size, tick};
        if (SharedMem_UpdateWrite(writer_, &w) != 0) return -1;
        return h_->iLatestIndex;
    }

    // Frames 0..count-1 of one size, ticks Tick(first + n).
    void CommitRun(int count, uint32_t size, uint32_t flags = 0, int first = 0) {
        for (int n = 0; n < count; ++n) ASSERT_NE(Commit(size, flags, Tick(first + n)), -1) << n;
    }

    // True when the bytes at p are the pattern of the frame with tick t.
    static bool HasPattern(const void *p, uint32_t size, uint32_t t) {
        const uint8_t *b = static_cast<const uint8_t *>(p);
        for (uint32_t i = 0; i < size; ++i)
            if (b[i] != PatternByte(t, i)) return false;
        return true;
    }

    // The reader's client buffer, made quietly for the record, with its
    // position on entry `index` (or none for -1) as a query leaves it.
    TBufClient *Client(const TQueryParam &q, int index = -1, TShmSector *s = nullptr) {
        FreeClient();
        shmtest::OutputCapture quiet;
        client_ = SharedMem_CallocBufClient(s != nullptr ? s : reader_, &q);
        if (client_ != nullptr && index >= 0) {
            client_->iIndex = client_->iLastIndex = index;
            client_->dwTimeTick = client_->dwLastTick = h_->atEntry[index].dwTimeTick;
        }
        return client_;
    }

    // One query of the reader (or of s) with the fixture's client buffer.
    Handed Query(TQueryParam &q, TShmSector *s = nullptr, TBufClient **c = nullptr) {
        Handed r{-1, nullptr, 0, {}};
        shmtest::OutputCapture capture;
        r.rc = SharedMem_QueryReadBuffer(s != nullptr ? s : reader_, c != nullptr ? c : &client_, &r.data, &r.size,
                                         &q);
        r.out = capture.err();
        return r;
    }

    int Release() {
        shmtest::OutputCapture quiet;
        return SharedMem_ReleaseBufClient(client_);
    }

    uint8_t Ref(int entry, int id = kReaderId) const { return h_->atEntry[entry].abyRefCount[id]; }
    bool Unheld(int entry) const {
        return std::memcmp(h_->atEntry[entry].abyRefCount, g_abyNULLArray, SHM_REF_SLOTS) == 0;
    }
    uint8_t *Data(int entry) const { return block_->pBase + h_->atEntry[entry].dwOffset; }

    TShmBlock *block_ = nullptr;
    TShmSector *writer_ = nullptr, *reader_ = nullptr;
    TStreamHeader *h_ = nullptr;
    TBufClient *client_ = nullptr;
    int key_ = 0;
};

inline TQueryParam Record(uint32_t flags, uint32_t ref, uint32_t delay = 0) {
    TQueryParam q{};
    q.dwFlags = flags;
    q.dwRefTimeTick = ref;
    q.dwDelay = delay;
    return q;
}

}  // namespace querytest
