// "allocate" run as a user runs it: the spec strings it composes from the
// XML texts, the block it makes from them, and the pause of memmgr/cmem.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "capture.h"
#include "helpers.h"
#include "ipc_fixture.h"
#include "run_utility.h"
#include "shmem.h"

namespace {

using shmtest::run_utility;
using shmtest::TempFile;
using utiltest::block;
using utiltest::doc;
using utiltest::el;
using utiltest::sector;
using utiltest::sysv;

// Expected on standard error once for each block whose creation is tried, refused ones included,
// so a run over two blocks carries it twice.
const std::string kHeaderLine = "Header Size 41088/per Sector, 1256/per Cache\n";

// A block attached for a look at its headers; detached again.
class Attached {
public:
    // The attach status is dropped and success is read from block_, so a test has to assert ok()
    // before it calls sectors(), stream() or cache(), which dereference the pointer unchecked.
    explicit Attached(int key) {
        shmtest::OutputCapture quiet;
        SharedMem_Attach(&block_, 0, key, 1);
    }
    // An Attached local to a test body is gone before TearDown runs, so the detach comes before
    // the fixture removes the key.
    ~Attached() {
        shmtest::OutputCapture quiet;
        if (block_ != nullptr) SharedMem_Detach(&block_);
    }
    bool ok() const { return block_ != nullptr; }
    int sectors() const { return block_->iSectorNum; }
    // Sector headers lie back to back from pBase, one SHM_SECTOR_HEADER_SIZE apart. Neither the
    // index nor the kind of sector is checked: the caller picks stream() or cache() to match the
    // spec it wrote.
    const TStreamHeader *stream(int i) const {
        return reinterpret_cast<const TStreamHeader *>(block_->pBase + i * SHM_SECTOR_HEADER_SIZE);
    }
    const TCacheHeader *cache(int i) const {
        return reinterpret_cast<const TCacheHeader *>(block_->pBase + i * SHM_SECTOR_HEADER_SIZE);
    }

private:
    // Starts null because the destructor and ok() both take a non-null pointer to mean attached.
    TShmBlock *block_ = nullptr;
};

class Allocate : public shmtest::IpcTest {};

// Covers the three separators of a spec: + for a stream with the allow text "1", - for one
// without, ~ for a cache. Sector 1 brings its own path, while sector 0 falls back to the block's
// aaspath.
TEST_F(Allocate, ComposesTheSpecsOfTheWorkedExample) {
    const int key = NewKey();
    TempFile xml(doc(block(0, sysv(key, "16M", el("cacheunit", "128K") + el("aaspath", "/var/run/ts") +
                                                   sector(0, "stream", "6M", "main", "1") +
                                                   sector(1, "stream", "4M", "sub", "0", "", "/tmp/sub") +
                                                   sector(2, "cache", "2M", "snap")))));
    auto r = run_utility("allocate", xml.path());
    // The two streams are compared separately, so their order relative to each other is not
    // checked.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Type:sysv\n"
                     "cmd[0]: 6M+main:/var/run/ts\n"
                     "cmd[1]: 4M-sub:/tmp/sub\n"
                     "cmd[2]: 2M~snap\n");
    // The library's lines go to standard error.
    EXPECT_EQ(r.err, kHeaderLine + utiltest::created_line(key, "16777216", 3) +
                         "Sector[0] timeshift = 6291456, main /var/run/ts\n"
                         "Sector[1] = 4194304, sub /tmp/sub\n"
                         "Cache[2] = 2097152, snap\n"
                         "end\n");

    Attached b(key);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b.sectors(), 3);
    // The header of sector 0 carries the size of the whole block, 16 << 20 = 16777216, and not the
    // sector's own 6M.
    EXPECT_EQ(b.stream(0)->dwTotalSize, 16u << 20);
    EXPECT_EQ(b.stream(0)->byTimeshift, 1);
    EXPECT_STREQ(b.stream(1)->szAasPath, "/tmp/sub");
    EXPECT_EQ(b.cache(2)->dwMode, 2u);
    // Sector 2 names no unit, so the block's 128K applies: 128 << 10 = 131072 bytes.
    EXPECT_EQ(b.cache(2)->dwCacheUnit, 128u << 10);
}

// Sectors 0 and 7 get the + because their allow text is "1" once outer blanks are dropped; "yes",
// "2", "1 x" and "11" all give -. A cache ignores the text, and an empty type (sector 7) is
// handled as a stream.
TEST_F(Allocate, ModesAllowTextsAndMarkerPathsShapeEachSpec) {
    const int key = NewKey();
    TempFile xml(doc(block(0, sysv(key, "4M", el("cacheunit", "32K") + el("aaspath", "/run/blk") +
                                                  sector(0, "stream", "1M", "a", "1") +
                                                  sector(1, "stream", "256", "b", "yes") +
                                                  sector(2, "stream", "256", "c", "2") +
                                                  sector(3, "cache", "256", "d", "1", "64") +
                                                  sector(4, "cache", "256", "e") +
                                                  sector(5, "stream", "256", "f", "1 x", "", "/run/own") +
                                                  sector(6, "stream", "", "g", "11") +
                                                  sector(7, "", "256", "h", " 1 ")))));
    auto r = run_utility("allocate", xml.path(), {"0"});
    EXPECT_EQ(r.status, 0);
    // A sector's unit goes between two ~ signs (cmd[3]) and is left out when the XML gives none
    // (cmd[4]). An empty size leaves nothing before the separator (cmd[6]).
    EXPECT_EQ(r.out, "Type:sysv\n"
                     "cmd[0]: 1M+a:/run/blk\n"
                     "cmd[1]: 256-b:/run/blk\n"
                     "cmd[2]: 256-c:/run/blk\n"
                     "cmd[3]: 256~64~d\n"
                     "cmd[4]: 256~e\n"
                     "cmd[5]: 256-f:/run/own\n"
                     "cmd[6]: -g:/run/blk\n"
                     "cmd[7]: 256+h:/run/blk\n");
    // Sizes without a letter are KiB: 256 becomes 256 * 1024 = 262144. The sectors add up to 2.5M
    // and so fit in the 4M block.
    EXPECT_EQ(r.err, kHeaderLine + utiltest::created_line(key, "4194304", 8) +
                         "Sector[0] timeshift = 1048576, a /run/blk\n"
                         "Sector[1] = 262144, b /run/blk\n"
                         "Sector[2] = 262144, c /run/blk\n"
                         "Cache[3] = 262144, d\n"
                         "Cache[4] = 262144, e\n"
                         "Sector[5] = 262144, f /run/own\n"
                         "Sector[6] = 0, g /run/blk\n"
                         "Sector[7] timeshift = 262144, h /run/blk\n"
                         "end\n");

    Attached b(key);
    ASSERT_TRUE(b.ok());
    // The allow text "2" must not end up as the mode: a stream reads 1 here, where a cache reads
    // 2.
    EXPECT_EQ(b.stream(2)->dwMode, 1u);
    EXPECT_EQ(b.cache(3)->dwCacheUnit, 64u << 10);  // a sector's unit without letter is KiB
    EXPECT_EQ(b.cache(4)->dwCacheUnit, 32u << 10);  // the block's unit
    // A sector of size 0 is still made, as an empty range whose start and end offsets are equal.
    EXPECT_EQ(b.stream(6)->dwStartOffset, b.stream(6)->dwEndOffset);
}

TEST_F(Allocate, TheBlockCacheUnitIsInBytesUnlessItNamesAUnit) {
    // The last row sets both units to "64": the block's would mean 64 bytes, but the sector's wins
    // and is KiB, hence 65536.
    const struct {
        const char *block_unit;
        const char *sector_unit;
        uint32_t bytes;
    } cases[] = {{"64", "", 64},          {"64k", "", 65536},      {"64K", "", 65536}, {"1m", "", 1048576},
                 {"1M", "", 1048576},     {"2MB", "", 2097152},    {"64", "64", 65536}};
    std::string blocks;
    std::vector<int> keys;
    int n = 0;
    for (const auto &c : cases) {
        // The key is pushed first because sysv() below reads it back with keys.back(). This also
        // keeps keys[i] in step with cases[i] for the checks after the run.
        keys.push_back(NewKey());
        blocks += block(n++, sysv(keys.back(), "4M", el("cacheunit", c.block_unit) +
                                                         sector(0, "cache", "4M", "c", "", c.sector_unit)));
    }
    TempFile xml(doc(blocks));
    // Run without arguments, the utility works through every block of the document, so one run
    // serves all the cases.
    auto r = run_utility("allocate", xml.path());
    EXPECT_EQ(r.status, 0);
    for (size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(std::string(cases[i].block_unit) + "/" + cases[i].sector_unit);
        Attached b(keys[i]);
        ASSERT_TRUE(b.ok());
        EXPECT_EQ(b.cache(0)->dwMode, 2u);
        EXPECT_EQ(b.cache(0)->dwCacheUnit, cases[i].bytes);
    }
}

// Any other type word is refused before anything is made, with the line
// that names it.
TEST_F(Allocate, OnlyTheExactLowerCaseTypeWordsAreKnown) {
    // The words differ from a known type by case, by a trailing character or altogether, so
    // neither a case-blind nor a prefix match would pass.
    for (const char *type : {"SYSV", "Sysv", "sysv2", "shm"}) {
        SCOPED_TRACE(type);
        const int key = NewKey();
        TempFile xml(doc(block(0, el("type", type) + el("totalsize", "1M") + el("shmkey", std::to_string(key)) +
                                      sector(0, "stream", "64", "q"))));
        auto r = run_utility("allocate", xml.path(), {"0"});
        EXPECT_EQ(r.status, 5);  // a value refused
        // Not even the "Type:" line appears, which shows that the refusal comes before the block
        // is processed.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, xml.path() + ":1: /root/shmem/block0/type: " + type + " is not a type (sysv, memmgr, cmem)\n");
        // A negative ID means that no segment exists under the key.
        EXPECT_LT(utiltest::shm_id(key), 0);
    }
}

// Creation refuses a block of no sectors before it makes anything: the
// semaphore set of such a block cannot exist, and the segment would be left.
TEST_F(Allocate, ABlockWithoutSectorsIsRefusedAndNothingIsMade) {
    const int key = NewKey();
    TempFile xml(doc(block(0, sysv(key, "1M"))));
    auto r = run_utility("allocate", xml.path(), {"0"});
    EXPECT_EQ(r.status, 2);  // creation failed
    // With no sectors there are no cmd lines, but the type is still printed before creation fails.
    EXPECT_EQ(r.out, "Type:sysv\nshared memory allocation failed!!\n");
    EXPECT_EQ(r.err, kHeaderLine + "No sector to create!\nend\n");
    EXPECT_EQ(r.out.find("cmd["), std::string::npos);
    EXPECT_LT(utiltest::shm_id(key), 0);
    EXPECT_EQ(r.err.substr(r.err.size() - 4), "end\n");
}

// The key in use is reported in the status (4), which the block made after
// it does not overwrite.
TEST_F(Allocate, AFailedCreationDoesNotStopTheNextBlock) {
    const int k0 = NewKey(), k1 = NewKey();
    // The test process takes k0 first, so the utility's own creation under that key fails with
    // "File exists".
    ASSERT_EQ(shmtest::create_block(k0, "1M", {"64-q"}), 0);
    TempFile xml(doc(block(0, sysv(k0, "1M", sector(0, "stream", "64", "q"))) +
                     block(1, sysv(k1, "1M", sector(0, "stream", "64", "q")))));
    auto r = run_utility("allocate", xml.path());
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "Type:sysv\ncmd[0]: 64-q\nshared memory allocation failed!!\nType:sysv\ncmd[0]: 64-q\n");
    // "end" is printed once, after the last block, while the header line comes with each. The only
    // sector asks for 64 but is reported as 1048576, the whole 1M block. With no marker path, a
    // blank is left before the line break.
    EXPECT_EQ(r.err, kHeaderLine + "shmget fail: File exists\n" + kHeaderLine +
                         utiltest::created_line(k1, "1048576", 1) + "Sector[0] = 1048576, q \nend\n");
}

// memmgr and cmem are printed but refused; the utility then waits for a
// signal after the whole block loop, and ends on it with the status of the
// refused creation.
TEST_F(Allocate, MemmgrAndCmemPauseUntilASignal) {
    const struct {
        const char *type;
        int signo;
    } cases[] = {{"memmgr", SIGINT}, {"cmem", SIGTERM}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        const int k0 = NewKey(), k1 = NewKey();
        TempFile xml(doc(block(0, el("type", c.type) + el("totalsize", "1M") + el("shmkey", std::to_string(k0)) +
                                      sector(0, "stream", "64", "q", "1")) +
                         block(1, sysv(k1, "1M", sector(0, "stream", "64", "q")))));
        // The run is started in the background because the utility does not end until it is
        // signalled.
        utiltest::Started run(shmtest::utility_path("shmem-allocate"), {}, {"SHMEM_CONFIG=" + xml.path()});
        // The signal has to wait for this line: sent earlier, it could arrive while the blocks are
        // still being worked on.
        ASSERT_TRUE(run.wait_out("pause\n"));
        run.signal(c.signo);
        auto r = run.finish();
        // Under RunResult's convention, death by the signal would read 130 for SIGINT or 143 for
        // SIGTERM; 2 is the utility's own exit status.
        EXPECT_EQ(r.status, 2);
        // The spec 64+q is composed and printed before the type is refused, and "pause" follows
        // the second block's lines.
        EXPECT_EQ(r.out, std::string("Type:") + c.type +
                             "\ncmd[0]: 64+q\nshared memory allocation failed!!\nType:sysv\ncmd[0]: 64-q\npause\n");
        EXPECT_EQ(r.err, kHeaderLine + "Invalid memory type!!\n" + kHeaderLine +
                             utiltest::created_line(k1, "1048576", 1) + "Sector[0] = 1048576, q \nend\n");
        EXPECT_LT(utiltest::shm_id(k0), 0);
    }
}

}  // namespace
