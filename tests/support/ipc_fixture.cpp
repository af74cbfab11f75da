/*
 * Makes System V shared memory blocks for tests under keys of their own and takes them down again.
 * MakeBlock draws a key through NewKey, has create_block make the block and attaches it;
 * OpenSector then opens handles on it. Each step records what it obtained in the fixture's lists,
 * and TearDown works through them from sector handles to blocks to keys. During a creation the
 * process-wide path of the kernel limit points at a temp file, which ShmMaxFile swaps in and out
 * again.
 */
#include "ipc_fixture.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "capture.h"
#include "create.h"

namespace shmtest {

int unique_key() {
    static std::atomic<int> counter{0};
    int n = counter++;
    // The low byte is the counter and the 16 bits above it come from the pid: pid 0x1234 and
    // counter 2 give 0x51123402. The byte wraps, so one process gets 256 distinct keys.
    return 0x51000000 | ((static_cast<int>(getpid()) & 0xFFFF) << 8) | (n & 0xFF);
}

void remove_ipc(int key) {
    // Size 0 without IPC_CREAT only looks the key up; an absent segment gives -1 and is skipped.
    int shm_id = shmget(static_cast<key_t>(key), 0, 0);
    if (shm_id >= 0) shmctl(shm_id, IPC_RMID, nullptr);
    int sem_id = semget(static_cast<key_t>(key), 0, 0);
    if (sem_id >= 0) semctl(sem_id, 0, IPC_RMID);
}

// The global pointer borrows file_'s string, so the destructor puts saved_ back before file_ goes.
// Overlapping scopes must nest.
ShmMaxFile::ShmMaxFile(const std::string &text) : file_(text, ""), saved_(shm::g_shmmax_path) {
    shm::g_shmmax_path = file_.path().c_str();
}

ShmMaxFile::~ShmMaxFile() { shm::g_shmmax_path = saved_; }

std::string ShmMaxFile::text() const {
    std::string t;
    FILE *f = fopen(path().c_str(), "r");
    if (f == nullptr) return t;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) t.append(buf, n);
    fclose(f);
    return t;
}

int create_block(int key, const std::string &total, const std::vector<std::string> &specs, uint32_t cache_unit,
                 Liveness liveness) {
    std::vector<std::vector<char>> storage;
    std::vector<char *> list;
    for (const auto &s : specs) {
        storage.emplace_back(s.begin(), s.end());
        storage.back().push_back('\0');
    }
    for (auto &s : storage) list.push_back(s.data());
    list.push_back(nullptr);
    TShmMemConfig cfg{SHM_KIND_SYSV, 0, 7, cache_unit, 0};
    ShmMaxFile limit(kHugeShmMax);
    OutputCapture quiet;
    const int sectors = specs.empty() ? 1 : static_cast<int>(specs.size());
    const int rc = SharedMem_Create(key, total.c_str(), static_cast<int>(specs.size()), &cfg,
                                    specs.empty() ? nullptr : list.data());
    if (rc == 0 && liveness == Liveness::kAllAlive) keep_ids_alive(key, sectors);
    return rc;
}

void keep_ids_alive(int key, int sectors) {
    const int id = semget(static_cast<key_t>(key), 0, 0);
    if (id < 0) return;
    for (int i = 0; i < SHM_REF_SLOTS; ++i) {
        // The attach IDs' semaphores follow those of the sectors: with 3 sectors, ID 0 is
        // semaphore 3.
        struct sembuf up = {static_cast<unsigned short>(sectors + i), 1, SEM_UNDO};
        semop(id, &up, 1);
    }
}

int IpcTest::NewKey() {
    int key = unique_key();
    remove_ipc(key);  // left over by a crashed run with the same pid
    // Recorded before anything is created, so a creation that fails half way is cleaned up too.
    keys_.push_back(key);
    return key;
}

TShmBlock *IpcTest::MakeBlock(const std::string &total, const std::vector<std::string> &specs, int *key_out,
                              uint32_t cache_unit) {
    int key = NewKey();
    if (key_out != nullptr) *key_out = key;
    if (create_block(key, total, specs, cache_unit, liveness_) != 0) {
        ADD_FAILURE() << "block creation failed for key " << key;
        return nullptr;
    }
    TShmBlock *b = nullptr;
    OutputCapture quiet;
    if (SharedMem_Attach(&b, 0, key, 1) != 0) {
        ADD_FAILURE() << "attach failed for key " << key;
        return nullptr;
    }
    blocks_.push_back(b);
    return b;
}

TShmSector *IpcTest::OpenSector(TShmBlock *block, int index, int attach_id) {
    TShmSector *s = nullptr;
    OutputCapture quiet;
    if (SharedMem_InitSector(block, &s, index, attach_id) != 0) {
        ADD_FAILURE() << "sector " << index << " could not be opened";
        return nullptr;
    }
    sectors_.push_back(s);
    return s;
}

void IpcTest::TearDown() {
    for (auto *&s : sectors_) SharedMem_DeinitSector(&s);
    {
        OutputCapture quiet;
        for (auto *&b : blocks_) SharedMem_Detach(&b);
    }
    for (int key : keys_) remove_ipc(key);
    sectors_.clear();
    blocks_.clear();
    keys_.clear();
}

}  // namespace shmtest
