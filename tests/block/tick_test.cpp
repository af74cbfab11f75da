// Millisecond ticks: the 32-bit conversion on chosen counters and rates, the
// clock itself, and the wrap-aware comparison.
#include <gtest/gtest.h>
#include <sys/times.h>
#include <unistd.h>

#include <ctime>

#include "shmem.h"
#include "tick.h"

namespace {

struct Conversion {
    uint32_t counter, rate, tick;
};

TEST(Tick, ConvertsTheCounterIn32BitArithmetic) {
    const Conversion cases[] = {
        {123456789u, 100, 1234567890u},
        {123456789u, 60, 2057591304u},  // the high half's remainder is dropped
        {0, 100, 1},                    // 0 means "no tick": the clock gives 1
        {123456789u, 0, 1},             // no rate known yet
        {0xFFFFFFFFu, 100, 4294967286u},  // ten times the counter, modulo 2^32
        {0x80000000u, 100, 1},          // wraps to exactly 0
        {5, 1000, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.counter << " at " << c.rate << " Hz");
        EXPECT_EQ(shm::ticks_from_counter(c.counter, c.rate), c.tick);
    }
}

// Restores the process's clock rate.
class ClockRate {
public:
    explicit ClockRate(uint32_t rate) : saved_(gShm_Clktck) { gShm_Clktck = rate; }
    ~ClockRate() { gShm_Clktck = saved_; }

private:
    uint32_t saved_;
};

TEST(Tick, CurrentTickReadsTheSystemCounter) {
    {
        ClockRate none(0);
        EXPECT_EQ(SharedMem_CurrentTick(), 1u);
    }
    ClockRate rate(100);
    struct tms unused;
    usleep(1500);  // past the millisecond for which this thread keeps its reading
    const uint32_t before = shm::ticks_from_counter(static_cast<uint32_t>(times(&unused)), 100);
    const uint32_t now = SharedMem_CurrentTick();
    const uint32_t after = shm::ticks_from_counter(static_cast<uint32_t>(times(&unused)), 100);
    EXPECT_NE(now, 0u);
    // Ordered the wrap-aware way, so that a counter crossing 2^32 passes too.
    EXPECT_GE(SharedMem_CompareTick(now, before, nullptr), 0);
    EXPECT_GE(SharedMem_CompareTick(after, now, nullptr), 0);
}

// The tick reads times() without a buffer; the counter is the one times()
// with a buffer returns, so a block's processes get the identical tick
// whichever way each reads it.  Sampled for two seconds, bracketed: every
// value without a buffer lies between the two with one around it, and the
// clock moves meanwhile (so the comparison is not of a frozen counter).
TEST(Tick, TimesWithoutABufferIsTheSameCounter) {
    struct tms unused;
    const clock_t first = times(&unused);
    const time_t end = time(nullptr) + 2;
    long samples = 0, out_of_bracket = 0;
    clock_t last = first;
    while (time(nullptr) <= end) {
        const clock_t before = times(&unused);
        const clock_t plain = times(nullptr);
        const clock_t after = times(&unused);
        // Differences, so a counter that wraps during the run passes too.
        if (static_cast<unsigned long>(plain - before) > static_cast<unsigned long>(after - before)) ++out_of_bracket;
        last = after;
        ++samples;
    }
    EXPECT_EQ(out_of_bracket, 0) << "of " << samples << " samples";
    EXPECT_GT(samples, 1000);
    EXPECT_NE(last, first) << "the counter did not move in two seconds";
}

// The tick keeps the counter it read for a millisecond: bracketed by two
// fresh readings, it is never ahead of the later one, never more than one
// counter step behind the earlier one, never goes back, and a reading more
// than a millisecond old is never returned.
TEST(Tick, TheKeptReadingIsAtMostOneStepBehindAndNeverGoesBack) {
    ClockRate rate(100);
    struct tms unused;
    const time_t end = time(nullptr) + 2;
    uint32_t previous = SharedMem_CurrentTick();
    int ahead = 0, too_far_behind = 0, back = 0, stale_after_a_millisecond = 0, samples = 0;
    while (time(nullptr) < end) {
        const uint32_t before = shm::ticks_from_counter(static_cast<uint32_t>(times(&unused)), 100);
        const uint32_t now = SharedMem_CurrentTick();
        const uint32_t after = shm::ticks_from_counter(static_cast<uint32_t>(times(&unused)), 100);
        if (SharedMem_CompareTick(now, after, nullptr) > 0) ++ahead;
        uint32_t lag = 0;
        if (SharedMem_CompareTick(now, before, &lag) < 0 && lag > 10) ++too_far_behind;
        if (SharedMem_CompareTick(now, previous, nullptr) < 0) ++back;
        previous = now;
        if (++samples % 1000 == 0) {
            usleep(1100);
            const uint32_t fresh = shm::ticks_from_counter(static_cast<uint32_t>(times(&unused)), 100);
            const uint32_t kept = SharedMem_CurrentTick();
            if (SharedMem_CompareTick(kept, fresh, nullptr) < 0) ++stale_after_a_millisecond;
            previous = kept;
        }
    }
    EXPECT_EQ(ahead, 0);
    EXPECT_EQ(too_far_behind, 0);
    EXPECT_EQ(back, 0);
    EXPECT_EQ(stale_after_a_millisecond, 0);
    EXPECT_GT(samples, 1000);
}

struct Comparison {
    uint32_t a, b;
    int result;
    uint32_t distance;
};

TEST(Tick, ComparesTheShorterWayRoundTheCircle) {
    const Comparison cases[] = {
        {5, 5, 0, 0},
        {100, 40, 1, 60},
        {40, 100, -1, 60},
        {10, 0xFFFFFFF0u, 1, 26},  // 26 ms after the wrap
        {0xFFFFFFF0u, 10, -1, 26},
        {0x80000000u, 0, -1, 0x80000000u},  // exactly half way counts as wrapped
        {0, 0x80000000u, 1, 0x80000000u},
        {0x7FFFFFFFu, 0, 1, 0x7FFFFFFFu},
        {0, 0x7FFFFFFFu, -1, 0x7FFFFFFFu},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        uint32_t distance = 12345;
        EXPECT_EQ(SharedMem_CompareTick(c.a, c.b, &distance), c.result);
        EXPECT_EQ(distance, c.distance);
        EXPECT_EQ(SharedMem_CompareTick(c.a, c.b, nullptr), c.result);
    }
}

}  // namespace
