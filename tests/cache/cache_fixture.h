// A real block with a small frame queue (sector 0) and a cache sector of a
// chosen number of 1 KiB buffers (sector 1), a producer handle on the cache
// sector, and helpers to commit caches with explicit ticks.  Syslog lines
// are captured for the whole test, never sent.
#pragma once

#include <syslog.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capture.h"
#include "ipc_fixture.h"
#include "shmem.h"

namespace cachetest {

constexpr uint32_t kUnit = 1024;
constexpr int kCacheSector = 1;
constexpr int kWriterId = 0;
constexpr int kReaderId = 3;

class CacheTest : public shmtest::IpcTest {
protected:
    void SetUp() override { syslog_ = std::make_unique<shmtest::SyslogCapture>(); }
    void TearDown() override {
        shmtest::IpcTest::TearDown();
        syslog_.reset();
    }

    // Cache sector of `units` buffers of 1 KiB; fills block_, key_, writer_, h_.
    void MakeCache(int units) {
        block_ = MakeBlock("1M", {"100-q", std::to_string(units) + "~1~c"}, &key_);
        ASSERT_NE(block_, nullptr);
        writer_ = OpenSector(block_, kCacheSector, kWriterId);
        ASSERT_NE(writer_, nullptr);
        h_ = static_cast<TCacheHeader *>(writer_->pHeader);
        ASSERT_EQ(h_->dwMode, 2u);
        ASSERT_EQ(h_->dwLeftSize, static_cast<uint32_t>(units) * kUnit);
    }
    TShmSector *Reader(int attach_id = kReaderId) { return OpenSector(block_, kCacheSector, attach_id); }

    // Request, a pattern of `size` bytes, commit; the index committed or -1.
    int Put(uint32_t tick, uint32_t flags = 0, uint32_t size = 16) {
        shmtest::OutputCapture quiet;
        void *p = nullptr;
        if (SharedMem_RequestWriteCache(writer_, &p, size) != 0) return -1;
        memset(p, static_cast<int>(tick & 0xFF), size);
        TWriteParam wp{p, flags, size, tick};
        if (SharedMem_UpdateWriteCache(writer_, &wp) != 0) return -1;
        return h_->iLatestIndex;
    }
    // Requested, never committed: the buffer's index or -1.  Loud: what it
    // prints reaches the caller's capture.
    int ReserveLoud(uint32_t size = 16) {
        void *p = nullptr;
        return SharedMem_RequestWriteCache(writer_, &p, size) == 0 ? h_->iWriteIndex : -1;
    }
    int Reserve(uint32_t size = 16) {
        shmtest::OutputCapture quiet;
        return ReserveLoud(size);
    }
    uint8_t *Data(int k) { return block_->pBase + h_->atEntry[k].dwOffset; }

    // The LOG_ERR lines since the last call.
    std::vector<std::string> TakeSyslog() {
        std::vector<std::string> v = syslog_->at(LOG_ERR);
        syslog_.reset();
        syslog_ = std::make_unique<shmtest::SyslogCapture>();
        return v;
    }

    TShmBlock *block_ = nullptr;
    TShmSector *writer_ = nullptr;
    TCacheHeader *h_ = nullptr;
    int key_ = 0;

private:
    std::unique_ptr<shmtest::SyslogCapture> syslog_;
};

}  // namespace cachetest
