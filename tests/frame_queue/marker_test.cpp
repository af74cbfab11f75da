// Whose files, links and directories the adaptive marker may go through,
// with a real second user (uid 65534) owning some of them: a root reader
// never follows another user's link (neither to a file nor to a directory on
// the way), never maps another user's file and never creates a marker in a
// directory somebody else may write; an unprivileged reader follows root's
// links, as Debian's /var/run -> /run.  Everything lies in a directory of
// the test's own; the default marker path is never used.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "capture.h"
#include "frames.h"
#include "ipc_fixture.h"
#include "marker.h"
#include "second_user.h"
#include "shmem.h"
#include "temp_dir.h"

namespace {

using shmtest::ReadWord;

using shmtest::kNobody;
using shmtest::kNogroup;

constexpr uint32_t kWindowStart = 300000;
// A frame two minutes past the window of kWindowStart: a reader that sees
// this marker clears it, so a marker word reached by mistake would be lost.
constexpr uint32_t kClearingTick = kWindowStart + 10000 + 120001;

bool WriteWord(const std::string &path, uint32_t word, mode_t mode = 0600) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd < 0) return false;
    const bool ok = write(fd, &word, sizeof word) == static_cast<ssize_t>(sizeof word);
    close(fd);
    return ok;
}

bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The handle's marker mapping for a path, as the filter makes it, on a
// handle of the process's own (no block needed): mapped or not.
bool MapMarker(const std::string &path) {
    std::vector<uint8_t> header(sizeof(TStreamHeader), 0);
    TStreamHeader *h = reinterpret_cast<TStreamHeader *>(header.data());
    if (path.size() >= sizeof h->szAasPath) return false;
    std::memcpy(h->szAasPath, path.data(), path.size());
    TShmSector s{};
    s.pHeader = h;
    const bool mapped = shm::adaptive_marker(&s) != nullptr;
    if (mapped) munmap(s.pAdaptive, sizeof(uint32_t));
    return mapped;
}

// The test's directory (root's, 0755, so that the second user can pass
// through it) with a directory n of the second user's, a directory r that
// only root may enter (holding root's marker w, the word kWindowStart), and
// a frame queue whose reader, with the adaptive filter, clears any marker it
// maps (its frame lies two minutes after the window).
class MarkerOwners : public shmtest::IpcTest {
protected:
    void SetUp() override {
        SKIP_WITHOUT_SECOND_USER();
        ASSERT_TRUE(dir_.ok());
        ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
        ASSERT_EQ(mkdir(Path("n").c_str(), 0755), 0);
        ASSERT_EQ(chown(Path("n").c_str(), kNobody, kNogroup), 0);
        ASSERT_EQ(mkdir(Path("r").c_str(), 0700), 0);
        ASSERT_TRUE(WriteWord(Path("r/w"), kWindowStart));
        block_ = MakeBlock("1M", {"512K-main"});
        ASSERT_NE(block_, nullptr);
        TShmSector *writer = OpenSector(block_, 0, 7);
        ASSERT_NE(writer, nullptr);
        ASSERT_EQ(shmtest::CommitFrame(writer, 1000, SHM_FLAG_PFRAME, kClearingTick), 0);
        h_ = shmtest::Stream(writer);
    }

    std::string Path(const char *name) const { return dir_.Path(name); }

    // What the second user does in its own directory, in a child process.
    void AsNobody(const std::function<bool()> &fn) {
        ASSERT_EQ(shmtest::run_as_nobody([&fn] { return fn() ? 0 : 1; }), 0);
    }

    struct Filtered {
        bool mapped;
        int answer;
        std::string out, err;
    };
    // A fresh root reader (attach ID 0, key frames only outside a window)
    // whose header names path as its marker.
    Filtered RootReader(const std::string &path) {
        std::memset(h_->szAasPath, 0, sizeof h_->szAasPath);
        std::memcpy(h_->szAasPath, path.data(), path.size());
        TShmSector *s = OpenSector(block_, 0, 0);
        TBufClient c{};
        c.iIndex = c.iLastIndex = c.iCacheIndex = -1;
        c.pSector = s;
        TQueryParam q{};
        q.dwFlags = SHM_QUERY_ADAPTIVE_BY_ID;
        int x = 0;
        Filtered f{};
        shmtest::OutputCapture cap;
        f.answer = SharedMem_FilterFrame(s, &c, &q, &x);
        f.out = cap.out();
        f.err = cap.err();
        f.mapped = s->pAdaptive != nullptr;
        return f;
    }

    shmtest::TempDir dir_;
    TShmBlock *block_ = nullptr;
    TStreamHeader *h_ = nullptr;
};

// The way a local user made a root reader zero a word of a root-only file,
// or create a file in a root-only directory, when links on the way were
// followed whoever owned them.
TEST_F(MarkerOwners, ARootReaderNeverFollowsAnotherUsersLink) {
    AsNobody([this] {
        return symlink((dir_.path() + "/r/w").c_str(), Path("n/f").c_str()) == 0 &&
               symlink("../r", Path("n/l").c_str()) == 0;
    });
    struct Case {
        const char *what;
        const char *path;
        const char *link;
    } const cases[] = {
        {"a link to root's file", "n/f", "f"},
        {"a link to root's directory on the way", "n/l/w", "l"},
        {"a link to root's directory, to a file not there yet", "n/l/x", "l"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const std::string path = Path(k.path);
        const Filtered f = RootReader(path);
        EXPECT_FALSE(f.mapped);
        EXPECT_EQ(f.answer, SHM_FILTER_SKIP);  // as with a marker of 0: key frames only
        EXPECT_EQ(f.out, "");
        EXPECT_EQ(f.err, "marker " + path + ": link " + k.link + " owned by uid 65534: not followed\n");
        EXPECT_EQ(ReadWord(Path("r/w")), kWindowStart) << "root's word was cleared";
        EXPECT_FALSE(Exists(Path("r/x"))) << "a file was made in root's directory";
    }
    // Root's own marker, named directly, is the one that is mapped (and cleared).
    const Filtered own = RootReader(Path("r/w"));
    EXPECT_TRUE(own.mapped);
    EXPECT_EQ(ReadWord(Path("r/w")), 0u);
}

TEST_F(MarkerOwners, ARootReaderMapsAndCreatesOnlyWhereNobodyElseWrites) {
    AsNobody([this] { return WriteWord(Path("n/w"), kWindowStart); });
    ASSERT_EQ(mkdir(Path("pub").c_str(), 0777), 0);
    ASSERT_EQ(chmod(Path("pub").c_str(), 01777), 0);  // as /tmp
    ASSERT_EQ(mkdir(Path("pub/own").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(Path("grp").c_str(), 0700), 0);
    ASSERT_EQ(chmod(Path("grp").c_str(), 0770), 0);
    const std::string missing = "open: No such file or directory\n";
    struct Case {
        const char *what;
        const char *path;
        std::string err;  // after "marker <path>: ", or "" when mapped
        bool made;        // mapped, and the file is there now
    } const cases[] = {
        {"a file of another user's", "n/w", "owned by uid 65534: not ours", false},
        {"missing, in another user's directory", "n/x", "directory owned by uid 65534, mode 0755: nothing created",
         false},
        {"missing, in a directory anybody may write", "pub/x", "directory owned by uid 0, mode 01777: nothing created",
         false},
        {"missing, in a directory its group may write", "grp/x", "directory owned by uid 0, mode 0770: nothing created",
         false},
        {"missing, in a directory of root's inside the public one", "pub/own/x", "", true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const std::string path = Path(k.path);
        const bool existed = Exists(path);
        const Filtered f = RootReader(path);
        EXPECT_EQ(f.mapped, k.made);
        EXPECT_EQ(f.answer, SHM_FILTER_SKIP);
        if (k.made) {
            EXPECT_EQ(f.err.compare(0, missing.size(), missing), 0) << f.err;  // then the mapping's line
            struct stat st;
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        } else {
            EXPECT_EQ(f.err, (existed ? "" : missing) + "marker " + path + ": " + k.err + "\n");
            EXPECT_EQ(Exists(path), existed);
        }
    }
    EXPECT_EQ(ReadWord(Path("n/w")), kWindowStart) << "the other user's word was cleared";
}

// An unprivileged reader (the second user) follows root's links, the way the
// default marker path runs through /var/run, and its own, but no third
// user's.
TEST_F(MarkerOwners, AnUnprivilegedReaderFollowsRootsLinks) {
    ASSERT_EQ(symlink("n", Path("L").c_str()), 0);  // root's, to the second user's directory
    ASSERT_EQ(symlink("n/w", Path("F").c_str()), 0);
    ASSERT_EQ(symlink("n", Path("T").c_str()), 0);
    ASSERT_EQ(lchown(Path("T").c_str(), 4242, 4242), 0);  // a third user's link
    AsNobody([this] { return WriteWord(Path("n/w"), 7) && symlink("w", Path("n/own").c_str()) == 0; });
    struct Case {
        const char *what;
        const char *path;
        bool mapped;
    } const cases[] = {
        {"root's link to its directory, file made there", "L/new", true},
        {"root's link to its file", "F", true},
        {"its own link", "n/own", true},
        {"a third user's link", "T/w", false},
        {"root's directory it may not enter", "r/w", false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const std::string path = Path(k.path);
        EXPECT_EQ(shmtest::run_as_nobody([&path] { return MapMarker(path) ? 0 : 1; }), k.mapped ? 0 : 1);
    }
    struct stat st;
    ASSERT_EQ(lstat(Path("n/new").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_size, 4);
}

}  // namespace
