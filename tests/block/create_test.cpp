// Block creation and removal on real segments and semaphore sets: the
// sector areas each spec list gives, the exact progress and failure lines,
// that a failure leaves nothing in the system, and the kernel limit check.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "create.h"
#include "ipc_fixture.h"
#include "pipes.h"
#include "second_user.h"
#include "spec.h"

namespace {

using shmtest::OutputCapture;
using shmtest::ShmMaxFile;
using shmtest::format;

// Runs creation and removal against the kernel and compares headers, text and leftovers. Layout
// checks take an attached handle from MakeBlock; text checks call create() and remove_key(), which
// capture the output and return no handle, so what exists is looked up by key. Creation works in a
// fixed order that the failure cases stop at different points: the arguments, the kernel limit,
// the segment, the sectors one by one, then the semaphore set. Spec strings are cut in place on
// the way, so a list used once no longer holds its paths.
constexpr uint32_t KiB = 1024u;
constexpr uint32_t MiB = 1048576u;
constexpr uint32_t H = SHM_SECTOR_HEADER_SIZE;
// Printed even by creations that are refused before the segment. The sizes are spelled out instead
// of built from the constants, so a changed header layout fails here.
const char kHeaderLine[] = "Header Size 41088/per Sector, 1256/per Cache\n";

std::string sem_lines(int sem_id, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += format(">>>>>>>>Set semaphore id %d-%d value 1<<<<<<<<\n", sem_id, i);
    return s;
}

// Writable copies of spec strings, as creation cuts them at ':'.
class SpecList {
public:
    // A vector built from a string's characters has no terminator, so the NUL is added by hand.
    // The pointers are collected in a second pass, once the storage is complete, and a null
    // pointer ends the list.
    explicit SpecList(const std::vector<std::string> &specs) {
        for (const auto &s : specs) store_.emplace_back(s.begin(), s.end()), store_.back().push_back('\0');
        for (auto &s : store_) ptrs_.push_back(s.data());
        ptrs_.push_back(nullptr);
    }
    char **list() { return ptrs_.data(); }
    // Reads up to the first NUL, so it shows what creation left of the string:
    // "4M+live:/var/run/ts0" comes back as "4M+live".
    std::string at(size_t i) const { return store_[i].data(); }

private:
    std::vector<std::vector<char>> store_;
    // Points into store_. A copied SpecList would still point into the original's strings, so pass
    // it by reference or through list().
    std::vector<char *> ptrs_;
};

struct Result {
    int rc;
    std::string out, err;
};

// cache_unit is the buffer size for a cache spec that names none, as "1M~c" does; "2M~256~c"
// brings its own 256 KiB. cache_param is a least size for a cache sector's area, and 0 asks for
// none. The fields are filled by position, so their order matters.
TShmMemConfig sysv(uint32_t cache_unit = 64 * KiB, uint32_t cache_param = 0) {
    return TShmMemConfig{SHM_KIND_SYSV, 0, 7, cache_unit, cache_param};
}

Result create(int key, const char *total, int n, char **specs, const TShmMemConfig &cfg) {
    ShmMaxFile limit(shmtest::kHugeShmMax);
    OutputCapture cap;
    int rc = SharedMem_Create(key, total, n, &cfg, specs);
    return Result{rc, cap.out(), cap.err()};
}

Result remove_key(int key) {
    OutputCapture cap;
    int rc = SharedMem_Remove(key);
    return Result{rc, cap.out(), cap.err()};
}

// Size 0 and no flags make this a pure lookup: it returns the id of an existing segment and
// creates nothing when there is none, giving -1. The semaphore lookup below works the same way.
int shm_id_of(int key) { return shmget(static_cast<key_t>(key), 0, 0); }
int sem_id_of(int key) { return semget(static_cast<key_t>(key), 0, 0); }

class Create : public shmtest::IpcTest {};

// ---------------------------------------------------------------- layouts

struct SectorWant {
    // Offsets count from the start of the block, not from the sector's header slot. Mode 1 is a
    // frame queue, mode 2 a cache.
    uint32_t mode, start, end;
    uint8_t has_next;
    const char *tag;
    uint32_t cache_unit;  // cache sectors only
};

struct LayoutCase {
    const char *name;
    const char *total;
    std::vector<std::string> specs;
    std::vector<SectorWant> sectors;
};

// All header slots come first and eat into the first sector: with three sectors "4M-a" runs from 3
// * 41088 = 123264 to 4194304, and the next one starts there. A sector is cut at Total, so "10M-b"
// after "10M-a" in 16 MiB gets 6 MiB, and one that starts at Total has equal start and end. If the
// first size ends inside the slots, as 64 KiB = 65536 does, the second sector starts at 123264
// instead. A lone sector ignores its size.
const LayoutCase kLayouts[] = {
    {"three sectors in 16 MiB, last 6 MiB unused",
     "16M",
     {"4M-a", "4M+b", "2M~256~c"},
     {{1, 3 * H, 4 * MiB, 1, "a", 0}, {1, 4 * MiB, 8 * MiB, 1, "b", 0}, {2, 8 * MiB, 10 * MiB, 0, "c", 256 * KiB}}},
    {"second sector cut at Total",
     "16M",
     {"10M-a", "10M-b"},
     {{1, 2 * H, 10 * MiB, 1, "a", 0}, {1, 10 * MiB, 16 * MiB, 0, "b", 0}}},
    {"one sector takes the whole block whatever its size",
     "4M",
     {"1M-solo"},
     {{1, H, 4 * MiB, 0, "solo", 0}}},
    {"one cache sector takes the whole block",
     "4M",
     {"1M~64~c"},
     {{2, H, 4 * MiB, 0, "c", 64 * KiB}}},
    {"a later sector after Total is used up gets nothing",
     "16M",
     {"10M-a", "6M-b", "2M-c"},
     {{1, 3 * H, 10 * MiB, 1, "a", 0}, {1, 10 * MiB, 16 * MiB, 1, "b", 0}, {1, 16 * MiB, 16 * MiB, 0, "c", 0}}},
    {"a first sector smaller than the header area: later areas stay after the slots",
     "16M",
     {"64-a", "1M-b", "1M~c"},
     {{1, 3 * H, 64 * KiB, 1, "a", 0}, {1, 3 * H, 3 * H + MiB, 1, "b", 0}, {2, 3 * H + MiB, 3 * H + 2 * MiB, 0, "c", 64 * KiB}}},
    {"Total exactly 8 x 41088",
     "321",
     {"1-s0", "1-s1", "1-s2", "1-s3", "1-s4", "1-s5", "1-s6", "1-s7"},
     {{1, 8 * H, KiB, 1, "s0", 0},
      {1, 8 * H, 8 * H, 1, "s1", 0},
      {1, 8 * H, 8 * H, 1, "s2", 0},
      {1, 8 * H, 8 * H, 1, "s3", 0},
      {1, 8 * H, 8 * H, 1, "s4", 0},
      {1, 8 * H, 8 * H, 1, "s5", 0},
      {1, 8 * H, 8 * H, 1, "s6", 0},
      {1, 8 * H, 8 * H, 0, "s7", 0}}},
};

TEST_F(Create, SectorAreasFollowTheSpecList) {
    for (const LayoutCase &c : kLayouts) {
        SCOPED_TRACE(c.name);
        TShmBlock *b = MakeBlock(c.total, c.specs);
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(b->iSectorNum, static_cast<int>(c.sectors.size()));
        // Uses the library's own parser, so a wrong unit would pass here;
        // BlockSizeTextIsInKiBUnlessItHoldsM pins the unit against fixed byte counts.
        const uint32_t total = shm::size_with_unit(c.total);
        EXPECT_EQ(b->dwSegSize, total);
        for (size_t i = 0; i < c.sectors.size(); ++i) {
            SCOPED_TRACE("sector " + std::to_string(i));
            const SectorWant &w = c.sectors[i];
            uint8_t *slot = static_cast<uint8_t *>(b->pHeader) + i * H;
            // Branches on the expected mode, not the stored one: a header of the wrong kind then
            // fails the dwMode check instead of being read as what it claims to be.
            if (w.mode == SHM_MODE_STREAM) {
                const TStreamHeader *h = reinterpret_cast<const TStreamHeader *>(slot);
                EXPECT_EQ(h->dwMode, 1u);
                EXPECT_EQ(h->dwMemKind, 1u);
                EXPECT_EQ(h->dwTotalSize, total);
                EXPECT_EQ(h->dwStartOffset, w.start);
                EXPECT_EQ(h->dwEndOffset, w.end);
                // In a new queue writing begins at the start of the area, after the header slots.
                EXPECT_EQ(h->dwWriteOffset, w.start);
                EXPECT_EQ(h->byHasNext, w.has_next);
                EXPECT_STREQ(h->szTag, w.tag);
            } else {
                // Shorter than its slot. A new segment is zero-filled, so any other value in the
                // rest of the slot would mean creation wrote past the cache header.
                const TCacheHeader *h = reinterpret_cast<const TCacheHeader *>(slot);
                EXPECT_EQ(h->dwMode, 2u);
                EXPECT_EQ(h->dwTotalSize, total);
                EXPECT_EQ(h->dwStartOffset, w.start);
                EXPECT_EQ(h->dwEndOffset, w.end);
                // Nothing is stored yet, so the whole area counts as left. For "2M~256~c" that is
                // 2097152 bytes.
                EXPECT_EQ(h->dwLeftSize, w.end - w.start);
                EXPECT_EQ(h->dwCacheUnit, w.cache_unit);
                EXPECT_EQ(h->iSecondaryLast, 35);
                EXPECT_EQ(h->byHasNext, w.has_next);
                EXPECT_STREQ(h->szTag, w.tag);
                // Nothing of the slot after the cache header is written.
                for (size_t k = SHM_CACHE_HEADER_SIZE; k < H; ++k) ASSERT_EQ(slot[k], 0) << "slot byte " << k;
            }
        }
    }
}

TEST_F(Create, BlockSizeTextIsInKiBUnlessItHoldsM) {
    // A plain number and one with K both count KiB: 4096 * 1024 = 4194304, the same as 4M in
    // either case of the letter.
    for (const char *total : {"4096", "4096K", "4M", "4m"}) {
        SCOPED_TRACE(total);
        TShmBlock *b = MakeBlock(total, {"1M-x"});
        ASSERT_NE(b, nullptr);
        struct shmid_ds info;
        ASSERT_EQ(shmctl(b->iShmID, IPC_STAT, &info), 0);
        EXPECT_EQ(info.shm_segsz, 4u * MiB);
        EXPECT_EQ(static_cast<TStreamHeader *>(b->pHeader)->dwTotalSize, 4u * MiB);
    }
}

TEST_F(Create, SegmentAndSemaphoreSetAreOwnerOnly) {
    TShmBlock *b = MakeBlock("4M", {"4M-a"});
    ASSERT_NE(b, nullptr);
    struct shmid_ds shm_info;
    ASSERT_EQ(shmctl(b->iShmID, IPC_STAT, &shm_info), 0);
    // The mask drops the status bits the kernel keeps in the same field, leaving the permissions.
    EXPECT_EQ(shm_info.shm_perm.mode & 0777, 0600u);
    struct semid_ds sem_info;
    // On Linux the caller has to define this union for semctl; the system headers leave it out.
    union {
        int val;
        struct semid_ds *buf;
    } arg;
    arg.buf = &sem_info;
    ASSERT_EQ(semctl(b->iSemID, 0, IPC_STAT, arg), 0);
    EXPECT_EQ(sem_info.sem_perm.mode & 0777, 0600u);
    // the sector semaphore, 16 liveness semaphores, the writer's claim
    EXPECT_EQ(sem_info.sem_nsems, 1u + SHM_REF_SLOTS + 1u);
}

// ------------------------------------------------------- progress lines

TEST_F(Create, ProgressLinesOfASuccessfulCreationAndRemoval) {
    const int key = NewKey();
    // One spec of each form: "+" with a path after the colon, "-" for a plain queue, and a cache
    // with a buffer size between the two "~".
    SpecList specs({"4M+live:/var/run/ts0", "4M-b", "2M~256~c"});
    Result r = create(key, "16M", 3, specs.list(), sysv());
    ASSERT_EQ(r.rc, 0) << r.err;
    const int shm_id = shm_id_of(key), sem_id = sem_id_of(key);
    ASSERT_GE(shm_id, 0);
    ASSERT_GE(sem_id, 0);
    // All on standard error; each semaphore's value only at the debug grade.
    EXPECT_EQ(r.out, "");
    // The sizes are those of the specs, 4194304 for 4M, although the first area loses the header
    // slots. The id has to be looked up after the creation, as the kernel chooses it.
    EXPECT_EQ(r.err, std::string(kHeaderLine) +
                         format("Shared Memory %d Segment ID: %d Size: %u SectNum: 3\n", key, shm_id, 16 * MiB) +
                         "Sector[0] timeshift = 4194304, live /var/run/ts0\n"
                         "Sector[1] = 4194304, b \n"
                         "Cache[2] = 2097152, c\n");
    {
        // The higher level lasts for this scope only; the removal checked further down has to run
        // without the extra lines.
        shmtest::DebugLevel debug(7);
        const int key2 = NewKey();
        // Reuses strings that the first creation has already cut, so sector 0 has lost its path.
        // The comparison therefore starts at the cache line, which is unaffected.
        Result again = create(key2, "16M", 3, specs.list(), sysv());
        ASSERT_EQ(again.rc, 0) << again.err;
        // The search also fixes the order: the semaphore lines for 0 to 2 follow the last sector
        // line directly. Further text after them is accepted.
        EXPECT_NE(again.err.find("Cache[2] = 2097152, c\n" + sem_lines(sem_id_of(key2), 3)), std::string::npos)
            << again.err;
        remove_key(key2);
    }
    EXPECT_EQ(specs.at(0), "4M+live");  // cut at ':'
    EXPECT_EQ(specs.at(2), "2M~256~c");

    // The segment goes first, then the semaphore set, with one line for each.
    Result rm = remove_key(key);
    EXPECT_EQ(rm.rc, 0);
    EXPECT_EQ(rm.out, "");
    EXPECT_EQ(rm.err, format("Shared Memory %d Segment ID: %d removed\n", key, shm_id) +
                          format("Semaphore %d ID %d removed\n", key, sem_id));
    EXPECT_LT(shm_id_of(key), 0);
    EXPECT_LT(sem_id_of(key), 0);
}

TEST_F(Create, NoSpecListMakesOneUntaggedFrameQueueOverTheBlock) {
    const int key = NewKey();
    // A null list is accepted for one sector only; with two it is refused, as
    // RefusalsBeforeTheSegmentLeaveNothing shows.
    Result r = create(key, "2M", 1, nullptr, sysv());
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err, std::string(kHeaderLine) +
                         format("Shared Memory %d Segment ID: %d Size: %u SectNum: 1\n", key, shm_id_of(key), 2 * MiB) +
                         "Sector[0] = 2097152,  \n");
    TShmBlock *b = nullptr;
    {
        // Creation gives no handle, so the header is reached through an attach of the test's own,
        // which it also has to detach.
        OutputCapture quiet;
        ASSERT_EQ(SharedMem_Attach(&b, 0, key, 1), 0);
    }
    const TStreamHeader *h = static_cast<TStreamHeader *>(b->pHeader);
    EXPECT_EQ(b->iSectorNum, 1);
    EXPECT_EQ(h->dwStartOffset, H);
    EXPECT_EQ(h->dwEndOffset, 2 * MiB);
    EXPECT_EQ(h->byTimeshift, 0);
    EXPECT_EQ(h->byHasNext, 0);
    EXPECT_STREQ(h->szTag, "");
    EXPECT_STREQ(h->szAasPath, "");
    OutputCapture quiet;
    SharedMem_Detach(&b);
}

// -------------------------------------------------------------- failures

TEST_F(Create, RefusalsBeforeTheSegmentLeaveNothing) {
    // The two size cases sit just below the header area: 80 KiB is 81920 against 2 * 41088 =
    // 82176, and 320 KiB is 327680 against 328704. With 321 KiB the eight-sector layout above
    // succeeds.
    struct {
        const char *name;
        uint32_t kind;
        const char *total;
        int n;
        bool with_list;
        bool key_zero;
        const char *line;
    } const cases[] = {
        {"kind 0", 0, "4M", 1, true, false, "Invalid memory type!!\n"},
        {"kind memmgr", SHM_KIND_MEMMGR, "4M", 1, true, false, "Invalid memory type!!\n"},
        {"kind cmem", SHM_KIND_CMEM, "4M", 1, true, false, "Invalid memory type!!\n"},
        {"Total below 2 x 41088", SHM_KIND_SYSV, "80", 2, true, false, "Allocate memory small than header size?\n"},
        {"Total below 8 x 41088", SHM_KIND_SYSV, "320", 8, true, false, "Allocate memory small than header size?\n"},
        {"no spec list for 2 sectors", SHM_KIND_SYSV, "4M", 2, false, false, "No sector spec for a block of 2 sectors!\n"},
        {"key 0 (IPC_PRIVATE)", SHM_KIND_SYSV, "4M", 1, true, true, "Invalid shared memory key 0!\n"},
        {"no sector at all", SHM_KIND_SYSV, "4M", 0, true, false, "No sector to create!\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int key = c.key_zero ? 0 : NewKey();
        // Eight strings cover the largest n in the table, so the refusal cannot come from a list
        // that is too short.
        SpecList specs({"1M-a", "1M-b", "1M-c", "1M-d", "1M-e", "1M-f", "1M-g", "1M-h"});
        TShmMemConfig cfg = sysv();
        cfg.dwMemKind = c.kind;
        ShmMaxFile limit("1");  // a limit that creation would have raised
        OutputCapture cap;
        int rc = SharedMem_Create(key, c.total, c.n, &cfg, c.with_list ? specs.list() : nullptr);
        std::string out = cap.out(), err = cap.err();
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, std::string(kHeaderLine) + c.line);
        EXPECT_EQ(out, "");
        // Still "1", so the refusal came before the step that raises the limit.
        EXPECT_EQ(limit.text(), "1");
        // Key 0 is IPC_PRIVATE, which asks the kernel for a new object instead of finding one, so
        // a lookup under it would prove nothing.
        if (!c.key_zero) {
            EXPECT_LT(shm_id_of(key), 0);
            EXPECT_LT(sem_id_of(key), 0);
        }
    }
}

TEST_F(Create, KeyInUseFailsWithTheSystemText) {
    int key = 0;
    ASSERT_NE(MakeBlock("4M", {"1M-first"}, &key), nullptr);
    SpecList specs({"1M-second"});
    Result r = create(key, "4M", 1, specs.list(), sysv());
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, std::string(kHeaderLine) + "shmget fail: " + strerror(EEXIST) + "\n");
    EXPECT_EQ(r.out, "");
    TShmBlock *b = nullptr;
    OutputCapture quiet;
    // The failed creation must not run its clean-up on a segment it did not make. The tag "first"
    // shows that the older block is still there with its header untouched.
    ASSERT_EQ(SharedMem_Attach(&b, 0, key, 1), 0);
    EXPECT_STREQ(static_cast<TStreamHeader *>(b->pHeader)->szTag, "first");
    SharedMem_Detach(&b);
}

// A creation that fails after its segment exists takes the segment back:
// the key is free again at once, and no reader attaches half a block.
TEST_F(Create, CacheBufferLargerThanItsAreaLeavesNothing) {
    // A cache needs an area at least as large as both its buffer size and cache_param. 2 MiB in a
    // 1 MiB area fails on the first, 64 KiB with a cache_param of 2 MiB on the second. "64~8~c"
    // has no room at all: two slots take 82176 bytes, more than its 65536. After "16M-a" nothing
    // is left for the cache either.
    struct {
        const char *name;
        std::vector<std::string> specs;
        uint32_t cache_param;
        const char *lines;
    } const cases[] = {
        {"buffer size above the area", {"4M-a", "1M~2M~c"}, 0,
         "Sector[0] = 4194304, a \nCache Buffer size 2097152 or 0 is larger than left size 1048576!!\n"},
        {"area below dwCacheParam", {"4M-a", "1M~64~c"}, 2 * MiB,
         "Sector[0] = 4194304, a \nCache Buffer size 65536 or 2097152 is larger than left size 1048576!!\n"},
        {"cache sector 0 smaller than the header area has no room", {"64~8~c", "1M-a"}, 0,
         "Cache Buffer size 8192 or 0 is larger than left size 0!!\n"},
        {"a later cache sector cut to nothing", {"16M-a", "1M~c"}, 0,
         "Sector[0] = 16777216, a \nCache Buffer size 65536 or 0 is larger than left size 0!!\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int key = NewKey();
        SpecList specs(c.specs);
        Result r = create(key, "16M", 2, specs.list(), sysv(64 * KiB, c.cache_param));
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.out, "");
        int shm_id = -1;
        // The segment is gone by now, so its id can only come from the printed line. %*d skips the
        // key, and the offset skips the header line.
        ASSERT_EQ(sscanf(r.err.c_str() + strlen(kHeaderLine), "Shared Memory %*d Segment ID: %d", &shm_id), 1) << r.err;
        EXPECT_EQ(r.err, std::string(kHeaderLine) +
                             format("Shared Memory %d Segment ID: %d Size: %u SectNum: 2\n", key, shm_id, 16 * MiB) +
                             c.lines +
                             format("Shared Memory %d Segment ID: %d removed: the block was not completed\n", key,
                                    shm_id));
        EXPECT_LT(shm_id_of(key), 0) << "the segment was left behind";
        // The set is made after the sectors, so there is none to take back here.
        EXPECT_LT(sem_id_of(key), 0) << "no semaphore set is made";
        // The key is free: the right spec list makes the block at once.
        SpecList fixed({"4M-a", "1M~64~c"});
        EXPECT_EQ(create(key, "16M", 2, fixed.list(), sysv()).rc, 0);
        remove_key(key);
    }
}

// No semaphore set can be made (the system's sets are used up): the segment
// made before goes again.  Provoked in an IPC namespace of a child's own,
// whose limit of sets is 0, so no other process on the machine sees it.
TEST_F(Create, NoSemaphoreSetLeftInTheSystemLeavesNothing) {
    // A new IPC namespace needs privileges an ordinary user normally lacks.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for an IPC namespace of its own";
    const int key = NewKey();
    int pipe_fd[2];
    ASSERT_EQ(pipe(pipe_fd), 0);
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipe_fd[0]);
        // Leaves with _exit so that the child does not run the parent's test framework clean-up.
        // Code 77 means the setting could not be made and turns into a skip; 99 means the pipe
        // failed.
        auto report = [&](int code, const std::string &text) {
            if (write(pipe_fd[1], text.data(), text.size()) < 0) _exit(99);
            _exit(code);
        };
        if (unshare(CLONE_NEWIPC) != 0) report(77, std::string("unshare: ") + strerror(errno));
        FILE *f = fopen("/proc/sys/kernel/sem", "w");  // SEMMSL SEMMNS SEMOPM SEMMNI
        // The fourth number is the limit of sets, here 0. The result of fclose counts too, because
        // buffered text reaches the kernel only then and a refusal shows up there.
        if (f == nullptr || fputs("250 32000 32 0", f) < 0 || fclose(f) != 0)
            report(77, std::string("/proc/sys/kernel/sem: ") + strerror(errno));
        SpecList specs({"1M-a", "1M-b"});
        Result r = create(key, "4M", 2, specs.list(), sysv());
        // Has to be asked inside the child: objects of its namespace cannot be seen by the parent
        // and vanish with the namespace.
        const bool left = shm_id_of(key) >= 0 || sem_id_of(key) >= 0;
        report(r.rc == -1 && !left ? 0 : 1, r.out + "|" + r.err);
    }
    // While the parent holds a write end, reading the pipe to its end would not finish. Reading
    // comes before waitpid, as a child blocked on a full pipe would not exit.
    close(pipe_fd[1]);
    const std::string text = shmtest::ReadToEnd(pipe_fd[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << text;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a part of the block was left behind: " << text;
    // ENOSPC is what semget reports when the limit of sets is reached, so this proves the creation
    // failed at the intended step and not earlier.
    EXPECT_NE(text.find(std::string("fail to get semaphore.: ") + strerror(ENOSPC)), std::string::npos) << text;
    EXPECT_NE(text.find("removed: the block was not completed"), std::string::npos) << text;
}

TEST_F(Create, RemovingNothingReportsOnStandardError) {
    const int key = NewKey();
    Result r = remove_key(key);
    // Finding nothing counts as success, unlike a removal the system refuses, which gives -1.
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("Oops~: ") + strerror(ENOENT) + "\n");
}

// Another user removes neither object of our block, whether it may map it
// (mode 0666) or not even look at it (0600): the kernel refuses the removal
// (EPERM), the call says so for each object and returns -1, and both stay.
TEST_F(Create, ARemovalTheSystemRefusesIsAFailure) {
    SKIP_WITHOUT_SECOND_USER();
    union semun_arg {
        int val;
        struct semid_ds *buf;
        unsigned short *array;
    };
    for (const unsigned mode : {0600u, 0666u}) {
        SCOPED_TRACE(mode);
        const int key = NewKey();
        ASSERT_EQ(shmtest::create_block(key, "1M", {"64-q"}), 0);
        const int shm = shm_id_of(key), sem = sem_id_of(key);
        struct shmid_ds seg;
        // Reads the current record first because IPC_SET also stores the owner and group from it;
        // only the mode is to change. The semaphore set below is treated alike.
        ASSERT_EQ(shmctl(shm, IPC_STAT, &seg), 0);
        seg.shm_perm.mode = mode;
        ASSERT_EQ(shmctl(shm, IPC_SET, &seg), 0);
        struct semid_ds set;
        semun_arg arg;
        arg.buf = &set;
        ASSERT_EQ(semctl(sem, 0, IPC_STAT, arg), 0);
        set.sem_perm.mode = mode;
        ASSERT_EQ(semctl(sem, 0, IPC_SET, arg), 0);
        const std::string why = strerror(EPERM);
        // The result travels as an exit code: bit 1 for a return other than -1, bit 2 for a
        // missing reason, so 3 means both. Both lines are required, which shows that a refusal for
        // the segment does not keep the call from trying the semaphore set.
        const int code = shmtest::run_as_nobody([key, why] {
            OutputCapture cap;
            const int rc = SharedMem_Remove(key);
            const std::string err = cap.err();
            const bool said = err.find("Shared Memory remove: " + why + "\n") != std::string::npos &&
                              err.find("Oops~: " + why + "\n") != std::string::npos;
            return (rc == -1 ? 0 : 1) | (said ? 0 : 2);
        });
        EXPECT_EQ(code, 0) << "1: not -1, 2: the reason missing";
        // The same ids as before, not merely some object under the key.
        EXPECT_EQ(shm_id_of(key), shm);
        EXPECT_EQ(sem_id_of(key), sem);
    }
}

// ------------------------------------------------------ the kernel limit

class ShmMax : public ::testing::Test {};

TEST_F(ShmMax, ALimitAtOrAboveTheSizeIsNeverWritten) {
    // 64-bit limits must not be read as 32 bits (which would lower them).
    for (const char *limit : {"18446744073692774399", "18446744073692774399\n", "4294967296", "16777216"}) {
        SCOPED_TRACE(limit);
        ShmMaxFile file(limit);
        shmtest::SyslogCapture log;
        OutputCapture cap;
        // 4294967296 is 2^32, whose low 32 bits are 0; cut to 32 bits it would look smaller than
        // 16 MiB and be lowered. The limit 16777216 equals the size, so equality is enough.
        EXPECT_EQ(SharedMem_CheckShmMax(16 * MiB), 0);
        EXPECT_EQ(cap.err(), "");
        // Compared with its newline where there is one, so even rewriting the same number would
        // show.
        EXPECT_EQ(file.text(), limit);
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST_F(ShmMax, ASmallLimitIsRaisedWithAWarning) {
    struct {
        const char *limit;
        int level;
        const char *out;
        const char *syslog;
    } const cases[] = {
        {"1048576\n", 6, "[shmem] : dwShmSize 16777216 > dwShmMax 1048576\n", "dwShmSize 16777216 > dwShmMax 1048576\n"},
        {"16777215", 4, "[shmem] : dwShmSize 16777216 > dwShmMax 16777215\n", "dwShmSize 16777216 > dwShmMax 16777215\n"},
        {"1048576", 3, "", "dwShmSize 16777216 > dwShmMax 1048576\n"},
        {"", 6, "[shmem] : dwShmSize 16777216 > dwShmMax 0\n", "dwShmSize 16777216 > dwShmMax 0\n"},
    };
    // The warning is printed from level 4 up and is silent at 3, while syslog gets it at both.
    // 16777215 is one byte short and still counts as too small; an empty file reads as 0.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.limit) + " at level " + std::to_string(c.level));
        ShmMaxFile file(c.limit);
        shmtest::DebugLevel level(c.level);
        shmtest::SyslogCapture log;
        OutputCapture cap;
        EXPECT_EQ(SharedMem_CheckShmMax(16 * MiB), 0);
        EXPECT_EQ(cap.err(), c.out);
        // Raised to exactly the size asked for, without a newline.
        EXPECT_EQ(file.text(), "16777216");
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].first, LOG_WARNING);
        EXPECT_EQ(log.lines()[0].second, c.syslog);
    }
}

TEST_F(ShmMax, AnUnreadableLimitFileIsAnError) {
    for (int lvl : {6, 0}) {
        SCOPED_TRACE(lvl);
        const char *saved = shm::g_shmmax_path;
        // The path is global, so it is put back before the checks: a failed ASSERT leaves the test
        // at once and would hand the wrong path to later tests.
        shm::g_shmmax_path = "/nonexistent-shmem-test/shmmax";
        shmtest::DebugLevel level(lvl);
        shmtest::SyslogCapture log;
        OutputCapture cap;
        int rc = SharedMem_CheckShmMax(16 * MiB);
        std::string out = cap.err();
        shm::g_shmmax_path = saved;
        EXPECT_EQ(rc, -1);
        // An error is printed from level 3 up, one level lower than the warning above. The text
        // names the usual file even though another path was tried.
        EXPECT_EQ(out, lvl >= 3 ? "[shmem] : can't open /proc/sys/kernel/shmmax\n" : "");
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].first, LOG_ERR);
        EXPECT_EQ(log.lines()[0].second, "can't open /proc/sys/kernel/shmmax\n");
    }
}

TEST_F(Create, CreationRaisesASmallLimitBeforeMakingTheSegment) {
    const int key = NewKey();
    ShmMaxFile file("1048576");
    SpecList specs({"1M-a"});
    const TShmMemConfig cfg = sysv();
    OutputCapture cap;
    // Called directly, because create() would put its own large limit in place of this one.
    int rc = SharedMem_Create(key, "16M", 1, &cfg, specs.list());
    std::string out = cap.err();
    ASSERT_EQ(rc, 0);
    // The place of the warning proves the order: after the header line, before the segment line.
    // Sector 0 shows 16777216 although its spec says 1M, since a lone sector takes the whole
    // block.
    EXPECT_EQ(out, std::string(kHeaderLine) + "[shmem] : dwShmSize 16777216 > dwShmMax 1048576\n" +
                       format("Shared Memory %d Segment ID: %d Size: %u SectNum: 1\n", key, shm_id_of(key), 16 * MiB) +
                       "Sector[0] = 16777216, a \n");
    EXPECT_EQ(file.text(), "16777216");
}

}  // namespace
