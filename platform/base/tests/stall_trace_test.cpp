/*
 * Checks the stall-trace helpers in two ways. First, whole_micros cuts a duration down to whole
 * microseconds and turns negatives into zero. Second, the drain-append counter moves only when the
 * trace switch was on at its first read. The switch case runs in a forked child whose standard
 * error is captured.
 */
#include "base/stall_trace.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "base/testing/child.h"

namespace kiv {
namespace {

TEST(StallTrace, WholeMicros) {
    // 1999 ns rounds down to 1 µs, not up to 2.
    EXPECT_EQ(whole_micros(std::chrono::nanoseconds(1999)), 1u);
    EXPECT_EQ(whole_micros(std::chrono::milliseconds(3)), 3000u);
    // A negative duration gives 0 rather than wrapping round in the unsigned result.
    EXPECT_EQ(whole_micros(std::chrono::microseconds(-5)), 0u);
}

// The drain-append count moves only while the switch is on, and the switch
// keeps the value it read first.
TEST(StallTrace, TheDrainCountMovesOnlyWhileTheSwitchIsOn) {
    auto run = [](bool on) {
        return testing::capture_child(STDERR_FILENO, [on] {
                   // The value set is empty, so the variable only has to be present to turn the
                   // switch on.
                   if (on) {
                       ::setenv("KIV_WEDGE_TRACE", "", 1);
                   } else {
                       ::unsetenv("KIV_WEDGE_TRACE");
                   }
                   std::uint64_t first = count_drain_append();
                   ::setenv("KIV_WEDGE_TRACE", "1", 1);
                   std::uint64_t second = count_drain_append();
                   write_stderr_line(std::to_string(first) + " " + std::to_string(second) + " " +
                                     std::to_string(drain_appends()) + " " + (wedge_trace_enabled() ? "on" : "off") +
                                     "\n");
               })
            .out;
    };
    // On: each call returns the new count, 1 then 2, and drain_appends reports 2.
    EXPECT_EQ(run(true), "1 2 2 on\n");
    // Off: the counter stays at 0, though the variable is set to 1 before the second call.
    EXPECT_EQ(run(false), "0 0 0 off\n");
}

}  // namespace
}  // namespace kiv
