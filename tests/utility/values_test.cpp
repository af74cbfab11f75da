// Values that the system's 32-bit readings would wrap are refused before
// anything is made: the real utility on such files, and the check itself at
// the edges of every range.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "capture.h"
#include "config.h"
#include "helpers.h"
#include "ipc_fixture.h"
#include "run_utility.h"

namespace {

using shmtest::run_utility;
using shmtest::TempFile;
using utiltest::block;
using utiltest::doc;
using utiltest::el;
using utiltest::sector;
using utiltest::wrapped_above;
using utiltest::wrapped_below;


// Drives the refusal of bad values from two sides. Two tests write an XML file with one wrong
// text, run the utility on it in a process of its own, and judge the exit status, the single line
// on standard error, the empty standard output and the System V objects under the key. The third
// calls CheckBlockValues in this process on texts put straight into g_tShmAllocateParam, between
// BuildParseMap and FreeParseMap. That record and the role are globals, so the test clears the
// record for each case and resets both at its end.
class Values : public shmtest::IpcTest {};

// Each case changes one text of a block that is made as it stands; the
// refused value is named by its key path, and no segment or semaphore set
// appears under the key, not even a wrapped one.
TEST_F(Values, AllocateRefusesValuesThatWouldWrapAndMakesNothing) {
    // The defaults form a valid block, so a refusal can only come from the one text a case
    // changes. The key is empty here because each case gets a new one in the loop.
    struct Texts {
        std::string total = "4M", key, bus = "0", unit = "64K", size0 = "1M", size1 = "1M", unit1 = "";
    };
    // The lambdas capture nothing, as a plain function pointer requires, so the key reaches them
    // as an argument. The limit in a message follows the unit of the refused text: 4095M after M,
    // 4194303K after K or for a size without a letter, and plain bytes for a block cache unit
    // without one. 5000M is 5242880000 bytes, which 32 bits would turn into 904M.
    const struct {
        const char *name;
        void (*change)(Texts &, int key);
        std::string line;  // after the key path
    } cases[] = {
        {"a block past 4 GiB", [](Texts &t, int) { t.total = "5000M"; }, "totalsize: 5000M is not a size (at most 4095M)"},
        {"a negative block size", [](Texts &t, int) { t.total = "-4M"; }, "totalsize: -4M is not a size (at most 4095M)"},
        {"a block of 4 GiB in KiB", [](Texts &t, int) { t.total = "4194304"; },
         "totalsize: 4194304 is not a size (at most 4194303K)"},
        {"a key above 32 bits", [](Texts &t, int k) { t.key = wrapped_above(k); }, "shmkey: "},
        {"a negative key", [](Texts &t, int k) { t.key = wrapped_below(k); }, "shmkey: -"},
        {"a bus number past int32", [](Texts &t, int) { t.bus = "2147483648"; },
         "busnum: 2147483648 is not a bus number (0 .. 2147483647)"},
        {"a negative bus number", [](Texts &t, int) { t.bus = "-1"; }, "busnum: -1 is not a bus number (0 .. 2147483647)"},
        {"a block cache unit past 32 bits", [](Texts &t, int) { t.unit = "4294967296"; },
         "cacheunit: 4294967296 is not a size (at most 4294967295)"},
        {"a negative block cache unit", [](Texts &t, int) { t.unit = "-64K"; },
         "cacheunit: -64K is not a size (at most 4194303K)"},
        {"a sector past 4 GiB", [](Texts &t, int) { t.size0 = "4096M"; },
         "sector0/size: 4096M is not a size (at most 4095M)"},
        {"a negative sector", [](Texts &t, int) { t.size1 = "-1"; }, "sector1/size: -1 is not a size (at most 4194303K)"},
        {"a sector cache unit past 4 GiB", [](Texts &t, int) { t.unit1 = "4194304"; },
         "sector1/cacheunit: 4194304 is not a size (at most 4194303K)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int key = NewKey();
        Texts t;
        t.key = std::to_string(key);
        // Runs after the real key is filled in, since the key cases replace that text.
        c.change(t, key);
        TempFile xml(doc(block(0, el("type", "sysv") + el("totalsize", t.total) + el("shmkey", t.key) +
                                      el("busnum", t.bus) + el("cacheunit", t.unit) +
                                      sector(0, "stream", t.size0, "q") +
                                      sector(1, "cache", t.size1, "c", "", t.unit1))));
        auto r = run_utility("allocate", xml.path(), {"0"});
        EXPECT_EQ(r.status, 5);
        // rfind from position 0 matches only at the start, so the line may go on after c.line; the
        // key cases need that, as their number differs from run to run.
        EXPECT_EQ(r.err.rfind(xml.path() + ":1: /root/shmem/block0/" + c.line, 0), 0u) << r.err;
        // The only newline is the last character. An empty text would pass here too, npos being
        // equal to size() - 1, but the check above has failed it by then.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line";
        // AllocateBlock prints "Type:" before anything else, so empty output shows that it was not
        // entered.
        EXPECT_EQ(r.out, "");  // nothing composed
        EXPECT_LT(utiltest::shm_id(key), 0);
        EXPECT_LT(utiltest::sem_id(key), 0);
    }
}

// The other roles read only the key, reconfig also the preset's sizes: a
// refused value leaves the block under the test's key as it was.
TEST_F(Values, TheOtherRolesRefuseTheirValuesAndLeaveTheBlock) {
    // Here line is the end of the message, not its start: the refused key before it varies. Where
    // wrap_key is false the key is right, so only the preset's size can be the cause.
    const struct {
        const char *role;
        std::vector<std::string> args;
        bool wrap_key;
        std::string preset_size;
        std::string line;
    } cases[] = {
        {"delete", {"0"}, true, "512K", " is not a key (1 .. 2147483647)\n"},
        {"reconfig", {"0", "1"}, true, "512K", " is not a key (1 .. 2147483647)\n"},
        {"reconfig", {"0", "1"}, false, "4096M", "/root/shmem/block0/preconfig1/sector0/size: 4096M is not a size (at most 4095M)\n"},
        {"reconfig", {"0", "1"}, false, "-512K", "/root/shmem/block0/preconfig1/sector0/size: -512K is not a size (at most 4194303K)\n"},
        {"read", {"0", "0"}, true, "512K", " is not a key (1 .. 2147483647)\n"},
        {"peek", {"0", "0"}, true, "512K", " is not a key (1 .. 2147483647)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.role) + " " + c.preset_size);
        int key = 0;
        TShmBlock *b = MakeBlock("2M", {"1M-q"}, &key);
        ASSERT_NE(b, nullptr);
        // Taken before the run and compared after it, so a reconfiguration that moved the queue's
        // end would show.
        const uint32_t end = reinterpret_cast<const TStreamHeader *>(b->pBase)->dwEndOffset;
        const std::string key_text = c.wrap_key ? wrapped_below(key) : std::to_string(key);
        TempFile xml(doc(block(0, el("type", "sysv") + el("shmkey", key_text) +
                                      el("preconfig1", sector(0, "", c.preset_size)))));
        auto r = run_utility(c.role, xml.path(), c.args);
        EXPECT_EQ(r.status, 5);
        // The last occurrence of c.line must start exactly its own length before the end, so the
        // message ends with it.
        EXPECT_EQ(r.err.size() - c.line.size(), r.err.rfind(c.line)) << r.err;
        EXPECT_EQ(r.err.rfind(xml.path() + ":1: ", 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_EQ(r.out, "");  // nothing attached, nothing removed
        // Needed besides the header check: a removed System V segment stays readable through this
        // process's own attachment, so only a lookup by key notices a delete.
        EXPECT_GE(utiltest::shm_id(key), 0);
        EXPECT_EQ(reinterpret_cast<const TStreamHeader *>(b->pBase)->dwEndOffset, end);
    }
}

// The check called as the block loop calls it, on each edge of each range:
// the last value that fits passes, the first beyond it is refused.
TEST(ValueCheck, EveryRangeEndsWhereThe32BitReadingWouldWrap) {
    // The table points into this global record, so clearing it between cases leaves the pointers
    // valid. Sizes without a letter count KiB: 4194303 fits, while 4194304 is 2^32 bytes and would
    // wrap to 0. The block's cache unit counts bytes instead, so 4294967295 still passes there.
    TShmAllocateParam &p = g_tShmAllocateParam;
    const struct {
        char *field;
        const char *text;
        bool ok;
    } cases[] = {
        {p.szShmKey, "1", true},          {p.szShmKey, "2147483647", true}, {p.szShmKey, "2147483648", false},
        {p.szShmKey, "0", false},         {p.szShmKey, "", true},  // no key: creation and attach find none
        {p.szShmKey, "12abc", false},     {p.szShmKey, "-0", false},     {p.szShmKey, "0x10", false},
        {p.szShmKey, "12M", false},       {p.szShmKey, "+12", true},
        {p.szTotalSize, "16MB", true},    {p.szTotalSize, "16M+", false}, {p.szTotalSize, "16 M", false},
        {p.szTotalSize, "M", false},      {p.szCacheUnit, "2Mk", false},  {p.szBusNum, "1a", false},
        {p.szTotalSize, "4095M", true},   {p.szTotalSize, "4096M", false}, {p.szTotalSize, "4095m", true},
        {p.szTotalSize, "4194303", true}, {p.szTotalSize, "4194304K", false}, {p.szTotalSize, "+16M", true},
        {p.szTotalSize, "", true},
        {p.szBusNum, "2147483647", true}, {p.szBusNum, "2147483648", false}, {p.szBusNum, "", true},
        {p.szCacheUnit, "4294967295", true}, {p.szCacheUnit, "4294967296", false},
        {p.szCacheUnit, "4194303K", true},   {p.szCacheUnit, "4194304k", false}, {p.szCacheUnit, "4095M", true},
        {p.atSector[0].szSize, "4095M", true},        {p.atSector[0].szSize, "4096M", false},
        {p.atSector[0].szCacheUnit, "4194303", true}, {p.atSector[0].szCacheUnit, "4194304", false},
        {p.atSector[1].szSize, "4194304", false},
        {p.atSector[1].szMode, "stream", true},       {p.atSector[1].szMode, "bogus", false},
        {p.atSector[1].szMode, "Cache", false},       {p.szType, "memmgr", true},
        {p.szType, "SYSV", false},
    };
    // The role decides which values are checked; allocate covers the most, and BuildParseMap reads
    // it as well.
    g_eApplicationName = APP_ALLOCATE;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        memset(&p, 0, sizeof p);
        strcpy(p.szType, "sysv");
        // Cache mode makes the slot's cache unit count; without it the szCacheUnit cases of sector
        // 0 would not be looked at.
        strcpy(p.atSector[0].szMode, "cache");
        strcpy(p.atSector[0].szSize, "1M");
        strcpy(p.atSector[1].szSize, "1M");
        strcpy(p.szShmKey, "1");
        // The check needs the map to name the file, line and key path of a refused value.
        BuildParseMap(0, 0);
        // Comes after the valid texts because a case may overwrite one of them, even with an empty
        // text.
        strcpy(c.field, c.text);
        shmtest::OutputCapture out;
        const int result = CheckBlockValues();
        const std::string text = out.err();
        FreeParseMap();
        EXPECT_EQ(result, c.ok ? UTIL_DONE : UTIL_BAD_VALUE);
        // A refusal must print something and a pass must stay silent.
        EXPECT_EQ(text.empty(), c.ok) << text;
    }
    // A frame queue's cache unit is no part of its spec: it is not looked at.
    memset(&p, 0, sizeof p);
    // The mode stays empty, which ComposeSectorSpec treats as a frame queue: it leaves the cache
    // unit out of the spec, so even -1 passes.
    strcpy(p.szType, "sysv");
    strcpy(p.atSector[0].szSize, "1M");
    strcpy(p.atSector[0].szCacheUnit, "-1");
    BuildParseMap(0, 0);
    {
        shmtest::OutputCapture out;
        EXPECT_EQ(CheckBlockValues(), UTIL_DONE);
    }
    FreeParseMap();
    // Back to the value that stands for no role chosen, so later tests in this process do not
    // inherit allocate.
    g_eApplicationName = 0;
    memset(&p, 0, sizeof p);
}

}  // namespace
