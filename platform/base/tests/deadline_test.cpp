/*
 * Checks deadline_after, which adds a millisecond count to a steady-clock time: it gives the sum,
 * and where the sum would pass the clock's end, it gives the clock's last time point instead.
 */
#include "base/deadline.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(Deadline, AddsAndSaturatesAtTheClocksEnd) {
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(deadline_after(now, DeadlineMs(UINT64_MAX)), std::chrono::steady_clock::time_point::max());
    EXPECT_EQ(deadline_after(now, DeadlineMs(0)), now);
    EXPECT_EQ(deadline_after(now, DeadlineMs(1500)), now + std::chrono::milliseconds(1500));
    EXPECT_EQ(deadline_after(std::chrono::steady_clock::time_point::max(), DeadlineMs(1)),
              std::chrono::steady_clock::time_point::max());
}

}  // namespace
}  // namespace kiv
