// Sector spec strings and sizes with units, read the way block creation
// reads them: first separator picks the unit, '~' anywhere makes a cache,
// '+' anywhere a timeshift queue, and the ':' that ends a tag is cut.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "spec.h"

namespace {

constexpr uint32_t KiB = 1024u;
constexpr uint32_t MiB = 1048576u;
constexpr uint32_t kDefaultUnit = 48 * KiB;  // the block's cache unit

struct SpecCase {
    const char *text;
    uint32_t mode;
    uint32_t size;
    uint32_t cache_unit;  // 0 for frame queues
    uint8_t timeshift;
    const char *tag;
    const char *path;
    const char *text_after;  // the caller's text once parsed
};

const std::string k40 = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
const std::string k35 = k40.substr(0, 35);

const SpecCase kCases[] = {
    // The forms the configuration composes.
    {"4096-main", 1, 4096 * KiB, 0, 0, "main", "", "4096-main"},
    {"8M+live:/var/run/ts0", 1, 8 * MiB, 0, 1, "live", "/var/run/ts0", "8M+live"},
    {"2m~512~snap", 2, 2 * MiB, 512 * KiB, 0, "snap", "", "2m~512~snap"},
    {"2M~64K~snap", 2, 2 * MiB, 64 * KiB, 0, "snap", "", "2M~64K~snap"},
    {"2M~1M~snap", 2, 2 * MiB, 1 * MiB, 0, "snap", "", "2M~1M~snap"},
    {"2M~snap", 2, 2 * MiB, kDefaultUnit, 0, "snap", "", "2M~snap"},
    {"1024", 1, 1024 * KiB, 0, 0, "", "", "1024"},
    // A '+' anywhere wins over the '-' before it.
    {"8M-cam+1", 1, 8 * MiB, 0, 1, "1", "", "8M-cam+1"},
    // A '~' in the path makes a cache; its text is not cut.
    {"8M-cam:/tmp/a~b", 2, 8 * MiB, kDefaultUnit, 0, "b", "", "8M-cam:/tmp/a~b"},
    {"4M-:/tmp/x", 1, 4 * MiB, 0, 0, "", "/tmp/x", "4M-"},
    // Units: the character before the first separator, else M anywhere.
    {"4M-a", 1, 4 * MiB, 0, 0, "a", "", "4M-a"},
    {"4m+a", 1, 4 * MiB, 0, 1, "a", "", "4m+a"},
    {"4096K-a", 1, 4096 * KiB, 0, 0, "a", "", "4096K-a"},
    {"4-Main", 1, 4 * KiB, 0, 0, "Main", "", "4-Main"},
    {"4m", 1, 4 * MiB, 0, 0, "", "", "4m"},
    {"2M~512m~snap", 2, 2 * MiB, 512 * MiB, 0, "snap", "", "2M~512m~snap"},
    // A text that begins with a separator has no size.
    {"-main", 1, 0, 0, 0, "main", "", "-main"},
    {"~snap", 2, 0, kDefaultUnit, 0, "snap", "", "~snap"},
    // Only the first ':' after the tag cuts; the path keeps the rest.
    {"1M-t:/a:b", 1, 1 * MiB, 0, 0, "t", "/a:b", "1M-t"},
};

TEST(SectorSpec, WorkedExamples) {
    for (const SpecCase &c : kCases) {
        SCOPED_TRACE(c.text);
        char text[128];
        std::strcpy(text, c.text);
        shm::SectorSpec s;
        shm::parse_sector_spec(text, kDefaultUnit, &s);
        EXPECT_EQ(s.mode, c.mode);
        EXPECT_EQ(s.size, c.size);
        if (c.mode == SHM_MODE_CACHE) {
            EXPECT_EQ(s.cache_unit, c.cache_unit);
        }
        EXPECT_EQ(s.timeshift, c.timeshift);
        EXPECT_STREQ(s.tag, c.tag);
        EXPECT_STREQ(s.path, c.path);
        EXPECT_STREQ(text, c.text_after);
    }
}

TEST(SectorSpec, TagsAndPathsAreCutTo35Characters) {
    const std::string long_path = "/" + k40;
    const std::string texts[] = {"1M-" + k40, "1M+" + k40, "1M~" + k40, "1M~8~" + k40, "1M-x:" + long_path};
    for (const std::string &t : texts) {
        SCOPED_TRACE(t);
        std::string text = t;
        shm::SectorSpec s;
        shm::parse_sector_spec(&text[0], kDefaultUnit, &s);
        if (s.path[0] != '\0') {
            EXPECT_EQ(std::string(s.path), long_path.substr(0, 35));
            EXPECT_STREQ(s.tag, "x");
        } else {
            EXPECT_EQ(std::string(s.tag), k35);
        }
        EXPECT_EQ(s.tag[35], '\0');
        EXPECT_EQ(s.path[35], '\0');
    }
}

TEST(SectorSpec, NoTextIsAnUntaggedFrameQueueOfSizeZero) {
    shm::SectorSpec s;
    std::memset(&s, 0x5A, sizeof s);
    shm::parse_sector_spec(nullptr, kDefaultUnit, &s);
    EXPECT_EQ(s.mode, 1u);
    EXPECT_EQ(s.size, 0u);
    EXPECT_EQ(s.timeshift, 0);
    EXPECT_STREQ(s.tag, "");
    EXPECT_STREQ(s.path, "");
}

TEST(SizeText, LeadingDigitsAndUnits) {
    struct {
        const char *text;
        uint32_t decimal;
        uint32_t with_unit;
    } const cases[] = {
        {"4096", 4096, 4096 * KiB}, {"4096K", 4096, 4096 * KiB}, {"4096k", 4096, 4096 * KiB},
        {"4M", 4, 4 * MiB},         {"4m", 4, 4 * MiB},          {"2Mk", 2, 2 * MiB},
        {"  12abc", 12, 12 * KiB},  {"abc", 0, 0},               {"", 0, 0},
        {"+7", 7, 7 * KiB},         {"4294967297", 1, 1 * KiB},  // wraps, never undefined
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(shm::leading_decimal(c.text), c.decimal);
        EXPECT_EQ(shm::size_with_unit(c.text), c.with_unit);
    }
    EXPECT_EQ(shm::leading_decimal(nullptr), 0u);
    EXPECT_EQ(shm::size_with_unit(nullptr), 0u);
}

}  // namespace
