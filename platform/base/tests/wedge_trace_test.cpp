/*
 * Checks that whole_micros cuts durations down and clamps negatives to zero. Also checks that
 * wedge_trace_enabled keeps its first reading of KIV_WEDGE_TRACE. The switch case runs in a forked
 * child whose captured standard error is compared.
 */
#include "base/wedge_trace.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "base/diag.h"
#include "base/testing/child.h"

namespace kiv {
namespace {

TEST(WedgeTrace, WholeMicros) {
    EXPECT_EQ(whole_micros(std::chrono::nanoseconds(1999)), 1u);
    EXPECT_EQ(whole_micros(std::chrono::milliseconds(3)), 3000u);
    EXPECT_EQ(whole_micros(std::chrono::microseconds(-5)), 0u);
}

// The switch keeps what it read first, whatever the variable says later.
TEST(WedgeTrace, TheSwitchKeepsWhatItReadFirst) {
    auto run = [](bool on) {
        return testing::capture_child(STDERR_FILENO, [on] {
                   if (on) {
                       ::setenv("KIV_WEDGE_TRACE", "", 1);
                   } else {
                       ::unsetenv("KIV_WEDGE_TRACE");
                   }
                   // This first call fixes the switch; the variable is flipped right after it, so
                   // the test can show that later calls ignore it.
                   const bool first = wedge_trace_enabled();
                   if (on) {
                       ::unsetenv("KIV_WEDGE_TRACE");
                   } else {
                       ::setenv("KIV_WEDGE_TRACE", "1", 1);
                   }
                   // The expected text ends in a newline that this format lacks, so
                   // write_diag_line adds it.
                   write_diag_line("{} {}", first ? "on" : "off", wedge_trace_enabled() ? "on" : "off");
               })
            .out;
    };
    // Set to empty is on, and it stays on after the variable is removed.
    EXPECT_EQ(run(true), "on on\n");
    // Unset is off, and it stays off after the variable is set to 1.
    EXPECT_EQ(run(false), "off off\n");
}

}  // namespace
}  // namespace kiv
