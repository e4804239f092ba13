// Deadlines: where an idle servicing slice ends.
#include <gtest/gtest.h>

#include <chrono>

#include "net/Deadline.h"

namespace {

using eipScanner::net::Clock;
using eipScanner::net::nextMultipleOf;
using std::chrono::microseconds;

Clock::time_point at(microseconds us) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(us));
}

TEST(NextMultipleOf, EndsOnTheFirstMultipleAtOrAfterTheEarliestInstant) {
    struct Case {
        microseconds period;
        microseconds earliest;
        microseconds expected;
    };
    const Case cases[] = {
        {microseconds(1000), microseconds(0), microseconds(0)},
        {microseconds(1000), microseconds(1), microseconds(1000)},
        {microseconds(1000), microseconds(999), microseconds(1000)},
        {microseconds(1000), microseconds(1000), microseconds(1000)},
        {microseconds(1000), microseconds(123'456'789), microseconds(123'457'000)},
        {microseconds(250), microseconds(1001), microseconds(1250)},
        // No period: no alignment.
        {microseconds(0), microseconds(777), microseconds(777)},
        // Before the clock's epoch (a steady clock may start anywhere).
        {microseconds(1000), microseconds(-1500), microseconds(-1000)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nextMultipleOf(c.period, at(c.earliest)), at(c.expected))
            << "period " << c.period.count() << " us, earliest " << c.earliest.count() << " us";
    }
}

TEST(NextMultipleOf, TwoSlicesStartedApartEndTogether) {
    // Two bridges whose 1 ms slices started 300 us apart: both windows [start + 0.5 ms,
    // start + 1.5 ms] hold the same multiple of 1 ms, so both idle slices end on it.
    const microseconds period(1000);
    const Clock::time_point a = at(microseconds(5'000'100)) + microseconds(500);
    const Clock::time_point b = at(microseconds(5'000'400)) + microseconds(500);
    EXPECT_EQ(nextMultipleOf(period, a), nextMultipleOf(period, b));
    EXPECT_LE(nextMultipleOf(period, b) - b, period);
}

}  // namespace
