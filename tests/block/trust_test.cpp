// Whose segments and semaphore sets a process uses, with a real second user
// (uid 65534) making them first under a test's key, as a local attacker
// could: attach refuses a segment or set that another user owns or created,
// or that group or others may write, and one whose set lacks semaphores;
// creation refuses such a set and leaves nothing behind; SHM_TRUSTED_UIDS
// names further owners.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "capture.h"
#include "ipc_fixture.h"
#include "second_user.h"
#include "trust.h"

namespace {

using shmtest::format;
using shmtest::kNobody;
using shmtest::OutputCapture;
using shmtest::ScopedEnv;

union SemArg {
    int val;
    struct semid_ds *buf;
};

// Changes the mode, and the owner when give_to is not -1, of both objects
// under key that exist; the creator stays what it was.  true when all went.
bool set_perm(int key, unsigned mode, int give_to) {
    bool ok = true;
    const int shm_id = shmget(key, 0, 0);
    if (shm_id >= 0) {
        struct shmid_ds d;
        ok = ok && shmctl(shm_id, IPC_STAT, &d) == 0;
        d.shm_perm.mode = static_cast<unsigned short>(mode);
        if (give_to >= 0) d.shm_perm.uid = static_cast<uid_t>(give_to);
        ok = ok && shmctl(shm_id, IPC_SET, &d) == 0;
    }
    const int sem_id = semget(key, 0, 0);
    if (sem_id >= 0) {
        struct semid_ds d;
        SemArg arg;
        arg.buf = &d;
        ok = ok && semctl(sem_id, 0, IPC_STAT, arg) == 0;
        d.sem_perm.mode = static_cast<unsigned short>(mode);
        if (give_to >= 0) d.sem_perm.uid = static_cast<uid_t>(give_to);
        ok = ok && semctl(sem_id, 0, IPC_SET, arg) == 0;
    }
    return ok;
}

// A whole block of two sectors, made by the library in the second user's
// process and then given mode (and owner): headers that look right, which
// the second user may change at any time afterwards.
bool nobody_makes_block(int key, unsigned mode, int give_to = -1) {
    return shmtest::run_as_nobody([key, mode, give_to] {
               char a[] = "512-a", b[] = "256-b";
               char *specs[] = {a, b};
               const TShmMemConfig cfg{SHM_KIND_SYSV, 0, 7, 65536, 0};
               if (SharedMem_Create(key, "1M", 2, &cfg, specs) != 0) return 1;
               return set_perm(key, mode, give_to) ? 0 : 2;
           }) == 0;
}

// A semaphore set of n under key, made by the second user with mode, whose
// semaphore 0 it holds (no undo: the hold outlives the process), as a set in
// use would be.
bool nobody_makes_set(int key, int n, unsigned mode) {
    return shmtest::run_as_nobody([key, n, mode] {
               const int id = semget(key, n, IPC_CREAT | IPC_EXCL | static_cast<int>(mode));
               if (id < 0) return 1;
               struct sembuf up = {0, 1, 0}, down = {0, -1, 0};
               return semop(id, &up, 1) == 0 && semop(id, &down, 1) == 0 ? 0 : 2;
           }) == 0;
}

int attach_count(int key) {
    struct shmid_ds info;
    const int id = shmget(key, 0, 0);
    return id >= 0 && shmctl(id, IPC_STAT, &info) == 0 ? static_cast<int>(info.shm_nattch) : -1;
}

class Trust : public shmtest::IpcTest {
protected:
    ScopedEnv no_env_level_{"SHM_DEBUG", nullptr};
    ScopedEnv no_trusted_{"SHM_TRUSTED_UIDS", nullptr};
    shmtest::DebugLevel level_{6};

    struct Attached {
        int rc;
        TShmBlock *block;
        std::string out, err;
    };
    Attached Attach(int key) {
        Attached a{0, nullptr, "", ""};
        OutputCapture cap;
        a.rc = SharedMem_Attach(&a.block, 0, key, 1);
        a.out = cap.out();
        a.err = cap.err();
        if (a.block != nullptr) {
            OutputCapture quiet;
            SharedMem_Detach(&a.block);
        }
        return a;
    }
    // Root's own block of two sectors whose set is replaced by make_set.
    int BlockWithSet(const std::function<bool(int key)> &make_set) {
        int key = 0;
        TShmBlock *b = MakeBlock("1M", {"512-a", "256-b"}, &key);
        if (b == nullptr) return 0;
        semctl(b->iSemID, 0, IPC_RMID);
        return make_set(key) ? key : 0;
    }
};

TEST_F(Trust, AttachRefusesABlockThatIsNotOurs) {
    SKIP_WITHOUT_SECOND_USER();
    struct Case {
        const char *what;
        std::function<int()> make;  // the key, or 0
        const char *line;                  // %d: the key
    } const cases[] = {
        {"another user's, mode 0666",
         [this] {
             const int key = NewKey();
             return nobody_makes_block(key, 0666) ? key : 0;
         },
         "[shmem] : Shared Memory %d owned by uid 65534, mode 0666: not ours\n"},
        {"another user's, mode 0600",
         [this] {
             const int key = NewKey();
             return nobody_makes_block(key, 0600) ? key : 0;
         },
         "[shmem] : Shared Memory %d owned by uid 65534, mode 0600: not ours\n"},
        {"another user's, handed to root",
         [this] {
             const int key = NewKey();
             return nobody_makes_block(key, 0600, 0) ? key : 0;
         },
         "[shmem] : Shared Memory %d created by uid 65534, mode 0600: not ours\n"},
        {"root's, but anybody may write it",
         [this] {
             int key = 0;
             return MakeBlock("1M", {"512-a", "256-b"}, &key) != nullptr && set_perm(key, 0606, -1) ? key : 0;
         },
         "[shmem] : Shared Memory %d owned by uid 0, mode 0606: not ours\n"},
        {"root's segment, another user's set",
         [this] { return BlockWithSet([](int key) { return nobody_makes_set(key, 2, 0600); }); },
         "[shmem] : Semaphore %d owned by uid 65534, mode 0600: not ours\n"},
        {"root's segment, a set its group may write",
         [this] {
             return BlockWithSet([](int key) { return semget(key, 2, IPC_CREAT | IPC_EXCL | 0660) >= 0; });
         },
         "[shmem] : Semaphore %d owned by uid 0, mode 0660: not ours\n"},
        {"root's segment, a set of one semaphore for two sectors",
         [this] {
             return BlockWithSet([](int key) { return semget(key, 1, IPC_CREAT | IPC_EXCL | 0600) >= 0; });
         },
         "[shmem] : Semaphore %d has 1 semaphores, 2 needed\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int key = c.make();
        ASSERT_NE(key, 0) << "the block could not be made";
        const int before = attach_count(key);
        shmtest::SyslogCapture log;
        const Attached a = Attach(key);
        EXPECT_EQ(a.rc, -1);
        EXPECT_EQ(a.block, nullptr);
        EXPECT_EQ(a.err, format(c.line, key));
        EXPECT_EQ(a.out, "");
        EXPECT_EQ(log.lines().size(), 1u) << "the refusal goes to syslog too";
        EXPECT_EQ(attach_count(key), before) << "the refused segment was left mapped";
    }
}

// A device may run its blocks under a service account: naming it trusts its
// blocks, still not one that anybody may write.
TEST_F(Trust, TrustedUidsAdmitAnotherOwnersBlock) {
    SKIP_WITHOUT_SECOND_USER();
    const int own = NewKey(), handed = NewKey(), open_to_all = NewKey();
    ASSERT_TRUE(nobody_makes_block(own, 0600));
    ASSERT_TRUE(nobody_makes_block(handed, 0600, 0));
    ASSERT_TRUE(nobody_makes_block(open_to_all, 0666));
    ScopedEnv trusted("SHM_TRUSTED_UIDS", "1000,65534");
    EXPECT_EQ(Attach(own).rc, 0);
    EXPECT_EQ(Attach(handed).rc, 0);
    const Attached a = Attach(open_to_all);
    EXPECT_EQ(a.rc, -1);
    EXPECT_EQ(a.err, format("[shmem] : Shared Memory %d owned by uid 65534, mode 0666: not ours\n", open_to_all));
}

TEST(TrustedUids, AreReadAsAListOfDecimalNumbers) {
    struct {
        const char *list;
        bool trusted;  // uid 65534
    } const cases[] = {
        {nullptr, false},   {"", false},          {"65534", true},       {"1000,65534", true},
        {" 65534 ", true},  {"1000 65534,", true}, {"1000,,65534", true}, {"6553", false},
        {"165534", false},  {"65534x", false},    {"-65534", false},     {"0x10000", false},
        {"1000", false},    {"655340000000000000000000", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list != nullptr ? c.list : "(unset)");
        ScopedEnv env("SHM_TRUSTED_UIDS", c.list);
        EXPECT_EQ(shm::uid_trusted(65534), c.trusted);
        EXPECT_TRUE(shm::uid_trusted(0)) << "root is always trusted";
        EXPECT_TRUE(shm::uid_trusted(geteuid())) << "so is the caller";
    }
}

// The second user makes the set first and holds its semaphore 0: a producer
// that took the set over would wait for that semaphore for ever.
TEST_F(Trust, CreationRefusesASetThatIsNotOursAndLeavesNothing) {
    SKIP_WITHOUT_SECOND_USER();
    struct Case {
        const char *what;
        std::function<bool(int key)> make_set;
        const char *line;  // %d: the key
    } const cases[] = {
        {"another user's, mode 0666", [](int key) { return nobody_makes_set(key, 2, 0666); },
         "[shmem] : Semaphore %d owned by uid 65534, mode 0666: not ours\n"},
        {"another user's, mode 0600", [](int key) { return nobody_makes_set(key, 2, 0600); },
         "[shmem] : Semaphore %d owned by uid 65534, mode 0600: not ours\n"},
        {"root's, but others may write it",
         [](int key) { return semget(key, 2, IPC_CREAT | IPC_EXCL | 0602) >= 0; },
         "[shmem] : Semaphore %d owned by uid 0, mode 0602: not ours\n"},
        {"root's, with one semaphore for two sectors",
         [](int key) { return semget(key, 1, IPC_CREAT | IPC_EXCL | 0600) >= 0; },
         "[shmem] : Semaphore %d has 1 semaphores, 2 needed\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int key = NewKey();
        ASSERT_TRUE(c.make_set(key));
        const int set = semget(key, 0, 0);
        const int value0 = semctl(set, 0, GETVAL);
        const int pid0 = semctl(set, 0, GETPID);
        int rc;
        std::string out, err;
        {
            shmtest::ShmMaxFile limit(shmtest::kHugeShmMax);
            char a[] = "512-a", b[] = "256-b";
            char *specs[] = {a, b};
            const TShmMemConfig cfg{SHM_KIND_SYSV, 0, 7, 65536, 0};
            shmtest::DebugLevel debug(7);  // where setting lines would show
            OutputCapture cap;
            rc = SharedMem_Create(key, "1M", 2, &cfg, specs);
            out = cap.out();
            err = cap.err();
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(shmget(key, 0, 0), -1) << "the segment was left behind";
        EXPECT_EQ(out, "");
        const std::string line = format(c.line, key);
        EXPECT_NE(err.find(line), std::string::npos) << err;
        EXPECT_EQ(err.find(">>>>>>>>Set semaphore"), std::string::npos);
        int shm_id = -1;
        const size_t made = err.find("Shared Memory ");
        ASSERT_NE(made, std::string::npos) << err;
        ASSERT_EQ(sscanf(err.c_str() + made, "Shared Memory %*d Segment ID: %d", &shm_id), 1) << err;
        EXPECT_NE(err.find(format("Shared Memory %d Segment ID: %d Size: 1048576 SectNum: 2\n", key, shm_id)),
                  std::string::npos);
        const std::string removed =
            format("Shared Memory %d Segment ID: %d removed: the block was not completed\n", key, shm_id);
        EXPECT_EQ(err.substr(err.size() - removed.size()), removed);
        EXPECT_EQ(semget(key, 0, 0), set) << "a set that is not ours to remove stays";
        EXPECT_EQ(semctl(set, 0, GETVAL), value0);
        EXPECT_EQ(semctl(set, 0, GETPID), pid0);
    }
}

}  // namespace
