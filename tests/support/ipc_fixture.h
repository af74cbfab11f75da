// Test fixture: IPC keys of each test's own, removed in teardown whatever
// the outcome, and small helpers to make blocks.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shmem.h"

namespace shmtest {

// A key no other test (or test process) uses: pid and a counter.
int unique_key();
// Removes segment and semaphore set of a key, silently.
void remove_ipc(int key);

// Creates a block quietly (its progress lines are swallowed); 0 or -1.
int create_block(int key, const std::string &total, const std::vector<std::string> &specs,
                 uint32_t cache_unit = 65536);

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

private:
    std::vector<int> keys_;
    std::vector<TShmBlock *> blocks_;
    std::vector<TShmSector *> sectors_;
};

}  // namespace shmtest
