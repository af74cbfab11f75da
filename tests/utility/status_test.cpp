// The utility's exit status as a boot script sees it: what each role returns
// for each way a block can fail to be handled, which status a walk over
// several blocks ends with, and what a second, unprivileged user gets on
// blocks that root made.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "helpers.h"
#include "ipc_fixture.h"
#include "run_utility.h"

namespace {

using shmtest::run_utility;
using shmtest::TempFile;
using utiltest::block;
using utiltest::wrapped_above;
using utiltest::wrapped_below;
using utiltest::doc;
using utiltest::el;
using utiltest::sector;
using utiltest::sysv;

// The statuses as the README documents them.
constexpr int kDone = 0, kFailed = 2, kDenied = 3, kExists = 4, kBadValue = 5, kNoBlock = 6;


class ExitStatus : public shmtest::IpcTest {
protected:
    // One frame queue of 1 MiB, a preset 1 that halves it and a preset 2
    // of more sectors than the block has.
    static std::string Block(int n, int key, const std::string &type = "sysv") {
        return KeyedBlock(n, std::to_string(key), type);
    }
    static std::string KeyedBlock(int n, const std::string &key, const std::string &type = "sysv") {
        return block(n, el("type", type) + el("totalsize", "2M") + el("shmkey", key) +
                            sector(0, "stream", "1M", "q") + el("preconfig0", sector(0, "", "512K")) +
                            el("preconfig1", sector(0, "", "512K")) +
                            el("preconfig2", sector(0, "", "512K") + sector(1, "", "512K")));
    }
};

// Each case runs one role on block 0 of its own key; `made` says whether the
// block exists before the run, `line` is a line the run must print.
TEST_F(ExitStatus, EachRolesFailureKindHasItsStatus) {
    const struct {
        const char *name;
        const char *role;
        std::vector<std::string> args;
        bool made;
        std::function<std::string(int key)> xml;
        int status;
        std::string line;
        bool exists_after;
    } cases[] = {
        {"allocate makes the block", "allocate", {}, false, [](int k) { return doc(Block(0, k)); }, kDone,
         "Sector[0] = 2097152, q \n", true},
        {"allocate of a key in use", "allocate", {}, true, [](int k) { return doc(Block(0, k)); }, kExists,
         "shmget fail: File exists\n", true},
        {"allocate that creation refuses", "allocate", {}, false,
         [](int k) { return doc(block(0, sysv(k, "1M"))); }, kFailed, "No sector to create!\n", false},
        {"allocate of an unknown type", "allocate", {}, false, [](int k) { return doc(Block(0, k, "SYSV")); },
         kBadValue, "SYSV is not a type (sysv, memmgr, cmem)\n", false},
        {"allocate of a key out of range", "allocate", {}, false,
         [](int k) { return doc(KeyedBlock(0, wrapped_below(k))); }, kBadValue,
         "/root/shmem/block0/shmkey: -", false},
        {"delete removes the block", "delete", {}, true, [](int k) { return doc(Block(0, k)); }, kDone, "", false},
        {"delete of nothing says so", "delete", {}, false, [](int k) { return doc(Block(0, k)); }, kNoBlock,
         ": no such block\n", false},
        {"reconfig re-sizes", "reconfig", {"0", "1"}, true, [](int k) { return doc(Block(0, k)); }, kDone,
         "Sector[0] = 524288\n", true},
        {"reconfig skips memmgr", "reconfig", {"0", "1"}, false,
         [](int k) { return doc(Block(0, k, "memmgr")); }, kDone, "skiped!\n", false},
        {"reconfig without a block", "reconfig", {"0", "1"}, false, [](int k) { return doc(Block(0, k)); },
         kNoBlock, "Attach SharedMemBlock failed!\n", false},
        {"reconfig of a preset the file lacks", "reconfig", {"0", "5"}, true, [](int k) { return doc(Block(0, k)); },
         kBadValue, "/root/shmem/block0/preconfig5: no such preset\n", true},
        {"reconfig that the block refuses", "reconfig", {"0", "2"}, true, [](int k) { return doc(Block(0, k)); },
         kFailed, "Reconfig failed!\n", true},
        {"delete of a key out of range", "delete", {}, true,
         [](int k) { return doc(KeyedBlock(0, wrapped_above(k))); }, kBadValue, " is not a key (1 .. 2147483647)\n",
         true},
        {"peek of a sector", "peek", {"0", "0"}, true, [](int k) { return doc(Block(0, k)); }, kDone, "0\n",
         true},
        {"peek without a block", "peek", {"0", "0"}, false, [](int k) { return doc(Block(0, k)); }, kNoBlock,
         "Attach SharedMemBlock failed!\n", false},
        {"peek of a sector that is not there", "peek", {"0", "3"}, true, [](int k) { return doc(Block(0, k)); },
         kFailed, "", true},
        {"read without a block", "read", {"0", "0"}, false, [](int k) { return doc(Block(0, k)); }, kNoBlock,
         "Attach SharedMemBlock failed!\n", false},
        {"read of a key out of range", "read", {"0", "0"}, true,
         [](int k) { return doc(KeyedBlock(0, wrapped_above(k))); }, kBadValue,
         "/root/shmem/block0/shmkey: ", true},
        {"read of key 0", "read", {"0", "0"}, false, [](int) { return doc(Block(0, 0)); }, kBadValue,
         "/root/shmem/block0/shmkey: 0 is not a key (1 .. 2147483647)\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int key = NewKey();
        if (c.made) {
            ASSERT_EQ(shmtest::create_block(key, "2M", {"1M-q"}), 0);
        }
        const int shm_before = utiltest::shm_id(key);
        TempFile xml(c.xml(key));
        auto r = run_utility(c.role, xml.path(), c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.line), std::string::npos) << r.out << r.err;
        EXPECT_EQ(utiltest::shm_id(key) >= 0, c.exists_after);
        // A block that was there and stays is the same segment.
        if (c.made && c.exists_after) {
            EXPECT_EQ(utiltest::shm_id(key), shm_before);
        }
    }
}

// A boot script runs the same command again: the first run tells it that the
// block was made, the second that it was there already; a second delete
// says that there was no block (6), which a script that wants the key free
// either way takes as done.
TEST_F(ExitStatus, RunningAgainTellsMadeFromAlreadyThere) {
    const int key = NewKey();
    TempFile xml(doc(Block(0, key)));
    EXPECT_EQ(run_utility("allocate", xml.path()).status, kDone);
    const int shm = utiltest::shm_id(key);
    ASSERT_GE(shm, 0);
    EXPECT_EQ(run_utility("allocate", xml.path()).status, kExists);
    EXPECT_EQ(utiltest::shm_id(key), shm);
    EXPECT_EQ(run_utility("delete", xml.path()).status, kDone);
    EXPECT_LT(utiltest::shm_id(key), 0);
    EXPECT_EQ(run_utility("delete", xml.path()).status, kNoBlock);
}

// A value refused anywhere in the file stops every role before any block is
// touched.  A block that fails while it is handled does not stop the walk:
// the status is that of the first block that was not handled.
TEST_F(ExitStatus, AWalkGoesOnAfterAFailureAndEndsWithTheFirstOnesStatus) {
    const int k0 = NewKey(), k1 = NewKey(), k2 = NewKey(), k3 = NewKey();
    ASSERT_EQ(shmtest::create_block(k2, "2M", {"1M-q"}), 0);
    const int shm2 = utiltest::shm_id(k2);
    TempFile bad(doc(Block(0, k0) + block(1, sysv(k1, "5000M", sector(0, "stream", "1M", "q"))) +  // refused
                     Block(2, k2) + Block(3, k3)));
    auto refused = run_utility("allocate", bad.path());
    EXPECT_EQ(refused.status, kBadValue);
    for (int k : {k0, k1, k3}) EXPECT_LT(utiltest::shm_id(k), 0);
    EXPECT_EQ(utiltest::shm_id(k2), shm2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, bad.path() + ":2: /root/shmem/block1/totalsize: 5000M is not a size (at most 4095M)\n");

    TempFile xml(doc(Block(0, k0) + Block(1, k1) + Block(2, k2) /* in use */ + Block(3, k3)));
    auto r = run_utility("allocate", xml.path());
    EXPECT_EQ(r.status, kExists);
    for (int k : {k0, k1, k3}) EXPECT_GE(utiltest::shm_id(k), 0);
    EXPECT_EQ(utiltest::shm_id(k2), shm2);
    EXPECT_EQ(r.err.substr(r.err.size() - 4), "end\n");

    // Without block 1, reconfig (preset 0 of every block) and delete say so
    // there first and handle the others.
    ASSERT_EQ(run_utility("delete", xml.path(), {"1"}).status, kDone);
    EXPECT_EQ(run_utility("reconfig", xml.path(), {}).status, kNoBlock);
    auto d = run_utility("delete", xml.path());
    EXPECT_EQ(d.status, kNoBlock);
    for (int k : {k0, k1, k2, k3}) EXPECT_LT(utiltest::shm_id(k), 0);
}

// A block of root's (mode 0600) is not the business of another user: the
// system refuses every role, the status says so (3), and the block stays as
// it was.  Allocating its key is refused as a key in use (4).
TEST_F(ExitStatus, ASecondUserIsRefusedRootsBlockWithStatus3) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the utility as a second user";
    const struct {
        const char *role;
        std::vector<std::string> args;
        int status;
        std::string line;
    } cases[] = {
        {"delete", {}, kDenied, "Remove SharedMemBlock failed: Operation not permitted\n"},
        {"reconfig", {"0", "1"}, kDenied, "Attach SharedMemBlock failed!\n"},
        {"read", {"0", "0"}, kDenied, "Attach SharedMemBlock failed!\n"},
        {"peek", {"0", "0"}, kDenied, "Attach SharedMemBlock failed!\n"},
        {"allocate", {}, kExists, "shared memory allocation failed!!\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.role);
        const int key = NewKey();
        ASSERT_EQ(shmtest::create_block(key, "2M", {"1M-q"}), 0);
        const int shm = utiltest::shm_id(key), sem = utiltest::sem_id(key);
        TempFile xml(doc(Block(0, key)));
        ASSERT_EQ(chmod(xml.path().c_str(), 0644), 0);  // the other user reads it
        auto r = utiltest::run_utility_as(utiltest::kOtherUid, utiltest::kOtherGid, c.role, xml.path(), c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.line), std::string::npos) << r.out << r.err;
        EXPECT_EQ(utiltest::shm_id(key), shm);
        EXPECT_EQ(utiltest::sem_id(key), sem);
    }
}

}  // namespace
