// The parse map under each role, its freeing, and the count of configured
// sector slots, also with the keys read from a real XML file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config.h"
#include "helpers.h"
#include "run_utility.h"

namespace {

using utiltest::doc;
using utiltest::el;
using utiltest::sector;

// Counts the filled entries up to the first null path, which is how the map marks its end. The
// bound on n stops the count at the array's last slot if no null path comes first.
int map_length() {
    int n = 0;
    while (n < CFG_MAP_ENTRIES && g_CfgParseMap[n].pszPath != nullptr) ++n;
    return n;
}

class ParseMap : public ::testing::Test {
protected:
    // The map is zeroed here, not freed, so each test relies on the TearDown before it having
    // released its paths. Zeroed parameters matter as well: a key that the file lacks must read as
    // empty text, not as a leftover.
    void SetUp() override {
        memset(&g_tShmAllocateParam, 0, sizeof g_tShmAllocateParam);
        memset(g_CfgParseMap, 0, sizeof g_CfgParseMap);
    }
    // Frees whatever map a test left built, so a test may end, or stop at a failed ASSERT, without
    // calling FreeParseMap itself.
    void TearDown() override {
        FreeParseMap();
        g_eApplicationName = 0;
    }
    // Builds the map for a role and reads a file through it.
    int Read(int role, const std::string &xml, int block = 0, int preset = 0) {
        // The role goes in first because BuildParseMap takes it from this global, not as an
        // argument. The map stays built on return, so a caller that reads again must call
        // FreeParseMap in between.
        g_eApplicationName = role;
        BuildParseMap(block, preset);
        shmtest::TempFile file(xml);
        return Tagwalk_ReadAll(file.path().c_str(), g_CfgParseMap);
    }
    // Checks one entry in full. The destination is compared as an address, so an entry that points
    // at the right kind of field in the wrong slot fails too. The ASSERT leaves only this helper;
    // the calling test goes on with its next entry.
    void ExpectEntry(int n, const std::string &path, const void *dest, uint32_t max) {
        SCOPED_TRACE("entry " + std::to_string(n));
        const TCfgParseEntry &e = g_CfgParseMap[n];
        ASSERT_NE(e.pszPath, nullptr);
        EXPECT_EQ(std::string(e.pszPath), path);
        EXPECT_EQ(e.pDest, dest);
        EXPECT_EQ(e.dwMaxLen, max);
        EXPECT_EQ(e.dwType, CFG_TYPE_TEXT);
        EXPECT_EQ(e.dwReserved, 0u);
    }
    // The block's own keys fill entries 0 to 5 under every role, so sector keys start at entry 6.
    // The limits count the terminating zero: 16 leaves room for 15 characters.
    void ExpectBlockEntries(int b) {
        const std::string pre = "/root/shmem/block" + std::to_string(b) + "/";
        TShmAllocateParam &p = g_tShmAllocateParam;
        ExpectEntry(0, pre + "type", p.szType, 16);
        ExpectEntry(1, pre + "totalsize", p.szTotalSize, 16);
        ExpectEntry(2, pre + "shmkey", p.szShmKey, 16);
        ExpectEntry(3, pre + "cacheunit", p.szCacheUnit, 16);
        ExpectEntry(4, pre + "busnum", p.szBusNum, 16);
        ExpectEntry(5, pre + "aaspath", p.szAasPath, 36);
    }
};

// The counts follow from eight sector slots: allocate has 6 + 8 * 6 = 54 entries, reconfig 6 + 8 *
// 2 = 22, and the other roles just the six block keys.
TEST_F(ParseMap, EachRoleMapsItsKeysAndEndsWithAZeroEntry) {
    const struct {
        int role;
        int entries;
    } cases[] = {{APP_ALLOCATE, 54}, {APP_RECONFIG, 22}, {APP_DELETE, 6}, {APP_READ, 6}, {APP_PEEK, 6}};
    for (const auto &c : cases) {
        SCOPED_TRACE("role " + std::to_string(c.role));
        g_eApplicationName = c.role;
        BuildParseMap(3, 1);
        EXPECT_EQ(map_length(), c.entries);
        // Goes through the whole rest of the array, not just the entry after the last, so nothing
        // stale can follow the end mark.
        for (int n = c.entries; n < CFG_MAP_ENTRIES; ++n) {
            const TCfgParseEntry &e = g_CfgParseMap[n];
            EXPECT_TRUE(e.pszPath == nullptr && e.pDest == nullptr && e.dwMaxLen == 0 && e.dwType == 0) << n;
        }
        ExpectBlockEntries(3);
        FreeParseMap();
        EXPECT_EQ(map_length(), 0);
    }
}

TEST_F(ParseMap, AllocateMapsSixKeysPerSlotInOrder) {
    g_eApplicationName = APP_ALLOCATE;
    // Preset 9 must leave no trace: the paths expected below have no preconfig part under this
    // role.
    BuildParseMap(2, 9);
    for (int i = 0; i < CFG_MAX_SECTORS; ++i) {
        const std::string pre = "/root/shmem/block2/sector" + std::to_string(i) + "/";
        TShmSectorParam &s = g_tShmAllocateParam.atSector[i];
        // Six block entries come first, then six for each slot: slot 3 takes entries 24 to 29.
        const int n = 6 + 6 * i;
        ExpectEntry(n + 0, pre + "mode", s.szMode, 16);
        ExpectEntry(n + 1, pre + "tag", s.szTag, 36);
        ExpectEntry(n + 2, pre + "size", s.szSize, 16);
        ExpectEntry(n + 3, pre + "allow", s.szAllow, 4);
        ExpectEntry(n + 4, pre + "cacheunit", s.szCacheUnit, 16);
        ExpectEntry(n + 5, pre + "aaspath", s.szAasPath, 36);
    }
}

TEST_F(ParseMap, ReconfigMapsThePresetSizeAndAllowOnly) {
    g_eApplicationName = APP_RECONFIG;
    BuildParseMap(1, 4);
    for (int i = 0; i < CFG_MAX_SECTORS; ++i) {
        const std::string pre = "/root/shmem/block1/preconfig4/sector" + std::to_string(i) + "/";
        TShmSectorParam &s = g_tShmAllocateParam.atSector[i];
        // Two entries for each slot after the six block keys: slot 3 has its size at 12 and its
        // allow at 13.
        ExpectEntry(6 + 2 * i, pre + "size", s.szSize, 16);
        ExpectEntry(7 + 2 * i, pre + "allow", s.szAllow, 4);
    }
}

TEST_F(ParseMap, FreeingAnEmptyMapDoesNothing) {
    FreeParseMap();
    EXPECT_EQ(map_length(), 0);
    g_eApplicationName = APP_DELETE;
    BuildParseMap(0, 0);
    // The second call in a row must find nothing left to release, which holds only if the first
    // one cleared the entries as well.
    FreeParseMap();
    FreeParseMap();
    EXPECT_EQ(map_length(), 0);
}

// The count is of leading slots, not of filled ones: with slots 0, 1 and 3 filled it stops at the
// blank slot 2 and gives 2. A mode alone is enough to keep it going.
TEST_F(ParseMap, SectorCountEndsAtTheFirstSlotWithNeitherSizeNorMode) {
    const struct {
        const char *name;
        const char *slots[CFG_MAX_SECTORS][2];  // size, mode
        int count;
    } cases[] = {
        {"none", {}, 0},
        {"slots 0, 1 and 3", {{"4M", ""}, {"4M", ""}, {"", ""}, {"4M", ""}}, 2},
        {"mode without size", {{"4M", ""}, {"", "stream"}}, 2},
        {"size without mode", {{"4M", ""}}, 1},
        {"all eight", {{"1", ""}, {"1", ""}, {"1", ""}, {"1", ""}, {"", "c"}, {"1", ""}, {"1", ""}, {"1", ""}}, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        memset(&g_tShmAllocateParam, 0, sizeof g_tShmAllocateParam);
        for (int i = 0; i < CFG_MAX_SECTORS; ++i) {
            TShmSectorParam &s = g_tShmAllocateParam.atSector[i];
            // Cells that a case doesn't list are null pointers, which strcpy must not get; their
            // fields stay empty from the memset.
            if (c.slots[i][0] != nullptr) strcpy(s.szSize, c.slots[i][0]);
            if (c.slots[i][1] != nullptr) strcpy(s.szMode, c.slots[i][1]);
        }
        EXPECT_EQ(GetSectorNum(), c.count);
    }
}

// One block whose own sectors and preset 1 differ, read under every role.
const std::string kBlockWithPreset =
    doc(utiltest::block(0, el("type", "sysv") + el("shmkey", "7") + sector(0, "stream", "4M") +
                                sector(1, "stream", "4M") + sector(2, "", "1M") + sector(3, "cache", "1M") +
                                el("preconfig1", sector(0, "", "2M", "", "1") + sector(1, "", "2M") +
                                                     sector(2, "", "1M")) +
                                el("preconfig2", sector(1, "", "9M"))));

// Preset 2 sizes only slot 1, so the count ends at the blank slot 0 and is 0. Delete, read and
// peek map no sector keys and so count none, although the file has four sectors.
TEST_F(ParseMap, EachRoleCountsTheSlotsItReads) {
    const struct {
        int role;
        int preset;
        int count;
    } cases[] = {{APP_ALLOCATE, 0, 4}, {APP_RECONFIG, 1, 3}, {APP_RECONFIG, 2, 0},
                 {APP_DELETE, 0, 0},   {APP_READ, 0, 0},    {APP_PEEK, 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE("role " + std::to_string(c.role) + " preset " + std::to_string(c.preset));
        // Without this, a role that maps no sector keys would still count the slots that the role
        // before it had read.
        memset(&g_tShmAllocateParam, 0, sizeof g_tShmAllocateParam);
        ASSERT_EQ(Read(c.role, kBlockWithPreset, 0, c.preset), 0);
        EXPECT_STREQ(g_tShmAllocateParam.szShmKey, "7");
        EXPECT_EQ(GetSectorNum(), c.count);
        FreeParseMap();
    }
    // The loop ended with peek on cleared parameters, so the sector values checked below can come
    // only from this read.
    ASSERT_EQ(Read(APP_RECONFIG, kBlockWithPreset, 0, 1), 0);
    EXPECT_STREQ(g_tShmAllocateParam.atSector[0].szSize, "2M");
    EXPECT_STREQ(g_tShmAllocateParam.atSector[0].szAllow, "1");
    EXPECT_STREQ(g_tShmAllocateParam.atSector[0].szMode, "");  // the block's own mode is not read
}

TEST_F(ParseMap, TheBundledExampleReadsAsItDescribesItself) {
    const std::string path = std::string(SHMEM_SOURCE_DIR) + "/examples/config_shmem.xml";
    // A reference to the global, so it shows the new values after each memset and read below.
    const TShmAllocateParam &p = g_tShmAllocateParam;
    g_eApplicationName = APP_ALLOCATE;
    BuildParseMap(0, 0);
    ASSERT_EQ(Tagwalk_ReadAll(path.c_str(), g_CfgParseMap), 0);
    EXPECT_STREQ(p.szType, "sysv");
    EXPECT_STREQ(p.szShmKey, "21320");
    EXPECT_EQ(GetSectorNum(), 4);
    EXPECT_STREQ(p.atSector[2].szTag, "streaming");
    EXPECT_STREQ(p.atSector[3].szTag, "recorder");
    FreeParseMap();

    // FreeParseMap empties the map, not the values read through it; the four sectors from the
    // first read would otherwise still be counted here.
    memset(&g_tShmAllocateParam, 0, sizeof g_tShmAllocateParam);
    g_eApplicationName = APP_RECONFIG;
    BuildParseMap(0, 1);
    ASSERT_EQ(Tagwalk_ReadAll(path.c_str(), g_CfgParseMap), 0);
    EXPECT_EQ(GetSectorNum(), 2);
    FreeParseMap();

    memset(&g_tShmAllocateParam, 0, sizeof g_tShmAllocateParam);
    g_eApplicationName = APP_ALLOCATE;
    BuildParseMap(1, 0);
    ASSERT_EQ(Tagwalk_ReadAll(path.c_str(), g_CfgParseMap), 0);
    EXPECT_STREQ(p.szShmKey, "21321");
    EXPECT_EQ(GetSectorNum(), 1);
    FreeParseMap();

    memset(&g_tShmAllocateParam, 0, sizeof g_tShmAllocateParam);
    BuildParseMap(2, 0);
    // The read returns 0 even though it finds no type for this block, so the empty type, not the
    // return value, tells that there is no further block.
    ASSERT_EQ(Tagwalk_ReadAll(path.c_str(), g_CfgParseMap), 0);
    EXPECT_STREQ(p.szType, "");  // the walk ends here
}

TEST_F(ParseMap, EveryFieldIsCutToItsSize) {
    const std::string forty = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
    // The text must be longer than the largest field, 36 bytes, or the tag and path checks would
    // show no cut.
    ASSERT_EQ(forty.size(), 40u);
    ASSERT_EQ(Read(APP_ALLOCATE,
                   doc(utiltest::block(0, el("type", "sysv-with-a-long-name") + el("aaspath", "/" + forty) +
                                              sector(0, "stream", "12345678901234567890", forty, "1234")))),
              0);
    const TShmAllocateParam &p = g_tShmAllocateParam;
    EXPECT_EQ(std::string(p.szType), "sysv-with-a-lon");
    // The slash takes one of the 35 characters that fit, which leaves 34 of the text.
    EXPECT_EQ(std::string(p.szAasPath), "/" + forty.substr(0, 34));
    EXPECT_EQ(std::string(p.atSector[0].szSize), "123456789012345");
    EXPECT_EQ(std::string(p.atSector[0].szTag), forty.substr(0, 35));
    EXPECT_EQ(std::string(p.atSector[0].szAllow), "123");
    EXPECT_EQ(p.atSector[0].szMode[6], '\0');
    EXPECT_EQ(p.atSector[1].szMode[0], '\0');  // nothing spilled into the next slot
}

}  // namespace
