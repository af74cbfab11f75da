// The utility's own number reading against the library's: both read the
// keys, units and sizes of one configuration, so they must agree on every
// text, including signs, white space and values past 32 bits.
#include <gtest/gtest.h>

#include <string>

#include "number.h"
#include "spec.h"

namespace {

TEST(UtilityNumber, ReadsEveryTextAsTheLibraryDoes) {
    struct {
        const char *text;
        uint32_t value;
    } const cases[] = {
        {"4660", 4660},        {"  12abc", 12},         {"\t\n\v\f\r7", 7},  {"+7", 7},
        {"-1", 0xFFFFFFFFu},   {"-", 0},                {"+-3", 0},          {"abc", 0},
        {"", 0},               {"0x10", 0},             {"4294967295", 0xFFFFFFFFu},
        {"4294967297", 1},     {"99999999999999999999", 1661992959u},       {"4M", 4},
        {" - 5", 0},           {"007", 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cfg::leading_decimal(c.text), c.value);
        EXPECT_EQ(cfg::leading_decimal(c.text), shm::leading_decimal(c.text));
    }
    EXPECT_EQ(cfg::leading_decimal(nullptr), 0u);
    EXPECT_EQ(cfg::kKiB, shm::kKiB);
    EXPECT_EQ(cfg::kMiB, shm::kMiB);
}

// The checked reading keeps what leading_decimal reads when that survives
// unchanged, and refuses what it would wrap: a sign before digits, a number
// above the bound, digits past 64 bits.
TEST(UtilityNumber, TheCheckedReadingRefusesWhatTheReadingWouldWrap) {
    struct {
        const char *text;
        uint32_t max;
        bool ok;
        uint32_t value;
    } const cases[] = {
        {"4660", 0xFFFFFFFFu, true, 4660},
        {"  12abc", 0xFFFFFFFFu, true, 12},
        {"+7", 0xFFFFFFFFu, true, 7},
        {"", 0xFFFFFFFFu, true, 0},
        {"abc", 5, true, 0},
        {"-", 5, true, 0},
        {"-0", 5, true, 0},
        {"- 5", 5, true, 0},  // no digits after the sign: leading_decimal reads 0 too
        {"4294967295", 0xFFFFFFFFu, true, 0xFFFFFFFFu},
        {"4294967296", 0xFFFFFFFFu, false, 0},
        {"99999999999999999999999", 0xFFFFFFFFu, false, 0},
        {"-1", 0xFFFFFFFFu, false, 0},
        {"-4M", 0xFFFFFFFFu, false, 0},
        {"2147483647", 0x7FFFFFFFu, true, 0x7FFFFFFFu},
        {"2147483648", 0x7FFFFFFFu, false, 0},
        {"4095M", 4095, true, 4095},
        {"4096M", 4095, false, 0},
        {"007", 7, true, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " max " + std::to_string(c.max));
        uint32_t value = 12345;
        EXPECT_EQ(cfg::bounded_decimal(c.text, c.max, &value), c.ok);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(value, cfg::leading_decimal(c.text));
        }
    }
    uint32_t value = 1;
    EXPECT_TRUE(cfg::bounded_decimal(nullptr, 0, &value));
    EXPECT_EQ(value, 0u);
}

// Sizes take the library's unit; the block cache unit alone counts bytes
// without a letter.
TEST(UtilityNumber, UnitsAreTheLibrarysAndTheBlockCacheUnitsBytes) {
    struct {
        const char *text;
        uint32_t size_unit, bytes_unit;
    } const cases[] = {
        {"4", cfg::kKiB, 1u},        {"4K", cfg::kKiB, cfg::kKiB}, {"4k", cfg::kKiB, cfg::kKiB},
        {"4M", cfg::kMiB, cfg::kMiB}, {"4m", cfg::kMiB, cfg::kMiB}, {"2Mk", cfg::kMiB, cfg::kMiB},
        {"", cfg::kKiB, 1u},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cfg::size_unit(c.text), c.size_unit);
        EXPECT_EQ(cfg::leading_decimal(c.text) * cfg::size_unit(c.text), shm::size_with_unit(c.text));
        EXPECT_EQ(cfg::bytes_unit(c.text), c.bytes_unit);
    }
}

}  // namespace
