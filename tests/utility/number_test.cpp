// The utility's own number reading against the library's: both read the
// keys, units and sizes of one configuration, so they must agree on every
// text, including signs, white space and values past 32 bits.
#include <gtest/gtest.h>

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

}  // namespace
