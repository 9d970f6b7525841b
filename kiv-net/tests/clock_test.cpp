#include "net/pairing/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kiv {
namespace {

// One test: the initial value is only observable before anything sets it.
TEST(NtpSwitch, StartsOnAndKeepsTheLastValueSetFromAnyThread) {
    EXPECT_TRUE(ntp_enabled());
    set_ntp_enabled(false);
    EXPECT_FALSE(ntp_enabled());
    std::thread([] { set_ntp_enabled(true); }).join();
    EXPECT_TRUE(ntp_enabled());
    set_ntp_enabled(false);
    set_ntp_enabled(false);
    EXPECT_FALSE(ntp_enabled());
}

TEST(UnixNowSecs, FollowsTheSystemClock) {
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::uint64_t now = unix_now_secs();
    EXPECT_GE(now, static_cast<std::uint64_t>(before));
    EXPECT_GT(now, 1'600'000'000u);  // after September 2020
}

}  // namespace
}  // namespace kiv
