// Test fixture: IPC keys of each test's own, removed in teardown whatever
// the outcome, and small helpers to make blocks.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_utility.h"
#include "shmem.h"

namespace shmtest {

// A key no other test (or test process) uses: pid and a counter.
int unique_key();
// Removes segment and semaphore set of a key, silently.
void remove_ipc(int key);

// Points the kernel limit seam (shm::g_shmmax_path) at a temp file holding
// text for a scope, so that no test reads or writes the machine's limit.
class ShmMaxFile {
public:
    explicit ShmMaxFile(const std::string &text);
    ~ShmMaxFile();
    ShmMaxFile(const ShmMaxFile &) = delete;
    ShmMaxFile &operator=(const ShmMaxFile &) = delete;
    const std::string &path() const { return file_.path(); }
    // What the file holds now.
    std::string text() const;

private:
    TempFile file_;
    const char *saved_;
};

// The limit of a 64-bit kernel, far above every block size.
constexpr const char kHugeShmMax[] = "18446744073692774399";

// Whether the test process counts every attach ID 0..15 as alive on a new
// block.  Most tests write reference bytes by hand for IDs that no process
// has open; with every ID alive the writers treat those bytes as the holds
// of living readers, as they did before liveness.  Tests of liveness itself
// make blocks on which only real handles count.
enum class Liveness { kAllAlive, kRealHandles };

// Creates a block quietly (with a ShmMaxFile holding kHugeShmMax) (its progress lines are swallowed); 0 or -1.
int create_block(int key, const std::string &total, const std::vector<std::string> &specs,
                 uint32_t cache_unit = 65536, Liveness liveness = Liveness::kAllAlive);
// Raises every attach ID's liveness semaphore of the block once for this
// process (undone when it ends).
void keep_ids_alive(int key, int sectors);

class IpcTest : public ::testing::Test {
protected:
    // A fresh key, removed again in TearDown.
    int NewKey();
    // Creates a block under a new key and attaches it; fails the test when
    // either step fails.
    TShmBlock *MakeBlock(const std::string &total, const std::vector<std::string> &specs,
                         int *key_out = nullptr, uint32_t cache_unit = 65536);
    // A sector handle closed in TearDown.
    TShmSector *OpenSector(TShmBlock *block, int index, int attach_id);
    void TearDown() override;

    Liveness liveness_ = Liveness::kAllAlive;  // for the blocks MakeBlock makes

private:
    std::vector<int> keys_;
    std::vector<TShmBlock *> blocks_;
    std::vector<TShmSector *> sectors_;
};

}  // namespace shmtest
