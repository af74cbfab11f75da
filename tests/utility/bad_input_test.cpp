// Bad input as an operator gives it: each case is refused before anything is
// touched, with the documented status and one line that says where (the
// file, the line and the element path, or the argument) and why.  A block
// with frames stands under the configured key throughout, and its segment,
// semaphore set and headers must be the same afterwards; the marker path of
// the configuration must not appear.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "frames.h"
#include "helpers.h"
#include "ipc_fixture.h"
#include "run_utility.h"
#include "temp_dir.h"

namespace {

using shmtest::run_utility;
using shmtest::TempFile;

// The configuration, one element a line, so that each case knows the line
// of what it changes: shmkey on line 6, mode on 8, size on 9, tag on 10.
struct Texts {
    std::string key, total = "2M", mode = "stream", size = "1M", tag = "main", marker;
    std::string in_sector;  // more elements of sector0, on line 12
    std::string in_block;   // more of block0, on line 15
    std::string blocks;     // more blocks, from line 17 on
};

std::string config(const Texts &t) {
    return "<root>\n<shmem>\n<block0>\n<type>sysv</type>\n<totalsize>" + t.total + "</totalsize>\n<shmkey>" + t.key +
           "</shmkey>\n<sector0>\n<mode>" + t.mode + "</mode>\n<size>" + t.size + "</size>\n<tag>" + t.tag +
           "</tag>\n<aaspath>" + t.marker + "</aaspath>\n" + t.in_sector + "\n</sector0>\n" +
           "<preconfig1><sector0><size>512K</size></sector0></preconfig1>\n" + t.in_block + "\n</block0>\n" +
           t.blocks + "\n</shmem>\n</root>\n";
}

std::string sectors(int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) text += utiltest::sector(i, "", "64", "s" + std::to_string(i));
    return text;
}

class BadInput : public shmtest::IpcTest {
protected:
    void SetUp() override {
        block_ = MakeBlock("2M", {"1M-main"}, &key_);
        ASSERT_NE(block_, nullptr);
        TShmSector *s = OpenSector(block_, 0, 3);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(shmtest::CommitFrame(s, 100, 0, 1000), 0);
        ASSERT_EQ(shmtest::CommitFrame(s, 100, 0, 1040), 1);
        marker_ = dir_.path() + "/marker";
    }
    // What a refusal must leave as it was.
    struct State {
        int shm, sem;
        std::vector<uint8_t> headers;
        bool marker;
        bool operator==(const State &o) const {
            return shm == o.shm && sem == o.sem && headers == o.headers && marker == o.marker;
        }
    };
    State Now() const {
        struct stat st;
        return State{utiltest::shm_id(key_), utiltest::sem_id(key_),
                     std::vector<uint8_t>(block_->pBase, block_->pBase + SHM_SECTOR_HEADER_SIZE),
                     stat(marker_.c_str(), &st) == 0};
    }

    int key_ = 0;
    TShmBlock *block_ = nullptr;
    shmtest::TempDir dir_;
    std::string marker_;
};

TEST_F(BadInput, EachIsRefusedWithItsStatusAndOneLineBeforeAnythingIsTouched) {
    using Change = void (*)(Texts &);
    const struct {
        const char *name;
        const char *role;
        std::vector<std::string> args;
        Change change;
        int status;
        std::string err;  // after "FILE" (and for 255 the words before it), or the whole line of an argument
        std::string out = "";
    } cases[] = {
        // Numbers with trailing garbage, words that mean nothing.
        {"key with garbage", "allocate", {}, [](Texts &t) { t.key += "abc"; }, 5,
         ":6: /root/shmem/block0/shmkey: KEYabc is not a key (1 .. 2147483647)"},
        {"key in hex", "delete", {}, [](Texts &t) { t.key = "0x10"; }, 5,
         ":6: /root/shmem/block0/shmkey: 0x10 is not a key (1 .. 2147483647)"},
        {"size with garbage", "allocate", {"0"}, [](Texts &t) { t.size = "1Mx"; }, 5,
         ":9: /root/shmem/block0/sector0/size: 1Mx is not a size (at most 4095M)"},
        {"block size with two units", "allocate", {}, [](Texts &t) { t.total = "2Mk"; }, 5,
         ":5: /root/shmem/block0/totalsize: 2Mk is not a size (at most 4095M)"},
        {"unknown mode", "allocate", {}, [](Texts &t) { t.mode = "bogus"; }, 5,
         ":8: /root/shmem/block0/sector0/mode: bogus is not a mode (stream, cache)"},
        // Elements: unknown, twice, more sectors than a block holds.
        {"misspelt element", "allocate", {}, [](Texts &t) { t.in_sector = "<sise>4M</sise>"; }, 255,
         ":12: /root/shmem/block0/sector0/sise: unknown element"},
        {"misspelt element, any role", "read", {"0"}, [](Texts &t) { t.in_block = "<typ>sysv</typ>"; }, 255,
         ":15: /root/shmem/block0/typ: unknown element"},
        {"misspelt block", "delete", {}, [](Texts &t) { t.blocks = "<blok1><type>sysv</type></blok1>"; }, 255,
         ":17: /root/shmem/blok1: unknown element"},
        {"block number with a leading zero", "allocate", {}, [](Texts &t) { t.blocks = "<block01></block01>"; },
         255, ":17: /root/shmem/block01: unknown element"},
        {"second size", "allocate", {}, [](Texts &t) { t.in_sector = "<size>4M</size>"; }, 255,
         ":12: /root/shmem/block0/sector0/size: the element stands twice"},
        {"second tag", "allocate", {}, [](Texts &t) { t.in_sector = "<tag>other</tag>"; }, 255,
         ":12: /root/shmem/block0/sector0/tag: the element stands twice"},
        {"second total size", "delete", {}, [](Texts &t) { t.in_block = "<totalsize>4M</totalsize>"; }, 255,
         ":15: /root/shmem/block0/totalsize: the element stands twice"},
        {"second sector0", "allocate", {}, [](Texts &t) { t.in_block = sectors(0, 1); }, 255,
         ":15: /root/shmem/block0/sector0: the element stands twice"},
        {"second block0", "allocate", {}, [](Texts &t) { t.blocks = "<block0><type>sysv</type></block0>"; }, 255,
         ":17: /root/shmem/block0: the element stands twice"},
        {"200 sectors", "allocate", {}, [](Texts &t) { t.in_block = sectors(1, 200); }, 255,
         ":15: /root/shmem/block0/sector8: a block holds at most 8 sectors (sector0 .. sector7)"},
        {"not well-formed", "delete", {}, [](Texts &t) { t.in_block = "<aaspath>/run/x</b>"; }, 255,
         ":15: /root/shmem/block0/aaspath: mismatched tag"},
        // A bad block later in the file stops the walk before block 0.
        {"bad later block", "delete", {},
         [](Texts &t) { t.blocks = "<block1><type>sysv</type><shmkey>-1</shmkey></block1>"; }, 5,
         ":17: /root/shmem/block1/shmkey: -1 is not a key (1 .. 2147483647)"},
        // Blocks, presets and IDs that are not there.
        {"allocate of a block not in the file", "allocate", {"5"}, nullptr, 5,
         ": /root/shmem/block5/type: no such block"},
        {"delete of a block not in the file", "delete", {"5"}, nullptr, 5, ": /root/shmem/block5/type: no such block"},
        {"read of a block not in the file", "read", {"5"}, nullptr, 5, ": /root/shmem/block5/type: no such block"},
        {"preset not in the file", "reconfig", {"0", "5"}, nullptr, 5,
         ": /root/shmem/block0/preconfig5: no such preset"},
        {"preset not in the file, every block", "reconfig", {}, nullptr, 5,
         ": /root/shmem/block0/preconfig0: no such preset"},
        {"preset past 32 bits", "reconfig", {"0", "99999999999"}, nullptr, 1,
         "shmem-reconfig: ConfigID 99999999999 is not a number (0 .. 2147483647)"},
        {"negative preset", "reconfig", {"0", "-1"}, nullptr, 1, "shmem-reconfig: -1 is not a number (0 .. 2147483647)",
         "usage: shmem-reconfig [BlockID] [ConfigID]\n"},
        {"block ID in hex", "peek", {"0x10"}, nullptr, 1, "shmem-peek: BlockID 0x10 is not a number (0 .. 2147483647)"},
        {"sector ID past 32 bits", "read", {"0", "4294967296"}, nullptr, 1,
         "shmem-read: ConfigID 4294967296 is not a number (0 .. 2147483647)"},
        {"unknown option", "delete", {"--force"}, nullptr, 1, "shmem-delete: unknown option --force",
         "usage: shmem-delete [BlockID] [ConfigID]\n"},
        {"--json where no role prints figures", "allocate", {"--json"}, nullptr, 1,
         "shmem-allocate: --json is for read and peek"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Texts t;
        t.key = std::to_string(key_);
        t.marker = marker_;
        if (c.change != nullptr) c.change(t);
        TempFile xml(config(t));
        const State before = Now();
        auto r = run_utility(c.role, xml.path(), c.args);
        EXPECT_EQ(r.status, c.status);
        std::string line = c.err;
        if (!line.empty() && line.rfind("shmem-", 0) != 0) line = xml.path() + line;
        if (c.status == 255) line = "config file parse failed!! " + line;
        const size_t at = line.find("KEY");
        if (at != std::string::npos) line.replace(at, 3, std::to_string(key_));
        EXPECT_EQ(r.err, line.empty() ? "" : line + "\n");
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(Now() == before) << "the block, its set or the marker changed";
    }
}

// The configuration named is no regular file, or is not there: refused
// without waiting on it, whatever the role.
TEST_F(BadInput, AConfigurationPathThatIsNoFileIsRefused) {
    const std::string fifo = dir_.path() + "/fifo.xml";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path, why;
    } cases[] = {{fifo, "not a regular file"}, {dir_.path(), "not a regular file"},
                 {dir_.path() + "/none.xml", "No such file or directory"}};
    for (const auto &c : cases) {
        for (const char *role : {"allocate", "delete", "reconfig", "read"}) {
            SCOPED_TRACE(c.path + " " + role);
            const State before = Now();
            auto r = run_utility(role, c.path, {"0"}, 20);
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "config file parse failed!! " + c.path + ": " + c.why + "\n");
            EXPECT_TRUE(Now() == before);
        }
    }
}

}  // namespace
