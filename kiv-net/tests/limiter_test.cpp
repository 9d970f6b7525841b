/*
 * These tests cover the per-subnet pairing limiter. backoff_secs turns a failure count into a lock
 * length. CeremonyLimiter keeps one entry per subnet name, recording whether a ceremony is active,
 * how many failures are counted and until when new attempts are locked. Each test calls try_begin,
 * failure and success with explicit timestamps, then checks the verdict and the stored entry.
 */
#include "net/pairing/limiter.h"

#include <gtest/gtest.h>

#include <limits>

namespace kiv {
namespace {

using V = LimiterVerdict;

TEST(BackoffSecs, DoublesFromOneAndIsCappedAtAnHour) {
    // A count of n gives 2^(n-1) seconds, so 12 gives 2048; 13 would give 4096 but is capped at
    // 3600, and counts up to the uint32 maximum stay at that cap.
    const std::vector<std::pair<std::uint32_t, std::uint64_t>> table = {
        {0, 0},     {1, 1},     {2, 2},     {3, 4},    {12, 2048}, {13, 3600},
        {14, 3600}, {63, 3600}, {64, 3600}, {65, 3600}, {std::numeric_limits<std::uint32_t>::max(), 3600},
    };
    for (auto [n, secs] : table) EXPECT_EQ(backoff_secs(n), secs) << n;
}

TEST(CeremonyLimiter, BusyWhileActiveThenLockedAfterAFailure) {
    CeremonyLimiter lim = CeremonyLimiter::make();
    EXPECT_EQ(lim.try_begin("home", 1000), V::began());
    EXPECT_EQ(lim.try_begin("home", 1030), V::busy());
    lim.failure("home", 1040);
    // One failure locks for 1s, from 1040 to 1041, so one second remains.
    EXPECT_EQ(lim.try_begin("home", 1040), V::rate_limited(1));
    EXPECT_EQ(lim.try_begin("home", 1041), V::began());
}

TEST(CeremonyLimiter, ConsecutiveFailuresDoubleTheLockUpToTheCap) {
    CeremonyLimiter lim;
    std::uint64_t now = 1000;
    for (std::uint32_t n = 1; n <= 15; ++n) {
        ASSERT_EQ(lim.try_begin("home", now), V::began()) << n;
        lim.failure("home", now);
        const std::uint64_t lock = n <= 12 ? (std::uint64_t{1} << (n - 1)) : 3600;
        EXPECT_EQ(lim.entry("home")->locked_until, now + lock) << n;
        // Checked one second before the lock ends, so the verdict carries the 1s still remaining.
        EXPECT_EQ(lim.try_begin("home", now + lock - 1), V::rate_limited(1)) << n;
        now += lock;
    }
    EXPECT_EQ(lim.entry("home")->failures, 15u);
}

TEST(CeremonyLimiter, AnAbandonedCeremonyCountsAsAFailure) {
    CeremonyLimiter lim;
    ASSERT_EQ(lim.try_begin("home", 1000), V::began());
    EXPECT_EQ(lim.try_begin("home", 1059), V::busy());
    // Begun at 1000, the ceremony counts as abandoned at 1060. That counts one failure, clears
    // active and locks until 1061.
    EXPECT_EQ(lim.try_begin("home", 1060), V::rate_limited(1));
    EXPECT_EQ(lim.entry("home")->failures, 1u);
    EXPECT_FALSE(lim.entry("home")->active);
    EXPECT_EQ(lim.try_begin("home", 1061), V::began());

    // With failures already counted, the abandoned one adds its own step.
    lim.failure("home", 1061);  // 2 failures: locked until 1063
    ASSERT_EQ(lim.try_begin("home", 1063), V::began());
    // The ceremony begun at 1063 is abandoned by 2000, making a third failure worth 4s. Four
    // seconds remain at 2000, so that lock is counted from this call.
    EXPECT_EQ(lim.try_begin("home", 2000), V::rate_limited(4));
}

TEST(CeremonyLimiter, AClockThatStepsBackKeepsTheCeremonyBusy) {
    CeremonyLimiter lim;
    ASSERT_EQ(lim.try_begin("home", 1000), V::began());
    // A time before the begin keeps the ceremony busy rather than expiring it.
    EXPECT_EQ(lim.try_begin("home", 900), V::busy());
}

TEST(CeremonyLimiter, SuccessClearsTheRecordAndRestartsTheBackoff) {
    CeremonyLimiter lim;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(lim.try_begin("home", 5000), V::began());
        // Reported at time 0, the locks end long before 5000, so each next begin succeeds.
        lim.failure("home", 0);
    }
    ASSERT_EQ(lim.try_begin("home", 5000), V::began());
    lim.success("home");
    EXPECT_EQ(*lim.entry("home"), LimiterEntry{});
    EXPECT_EQ(lim.try_begin("home", 5000), V::began());
    lim.failure("home", 5000);
    EXPECT_EQ(lim.try_begin("home", 5000), V::rate_limited(1));
}

TEST(CeremonyLimiter, SubnetsAreIndependentAndUnknownReportsAreIgnored) {
    CeremonyLimiter lim;
    ASSERT_EQ(lim.try_begin("a", 100), V::began());
    lim.failure("a", 100);
    EXPECT_EQ(lim.try_begin("a", 100), V::rate_limited(1));
    EXPECT_EQ(lim.try_begin("b", 100), V::began());

    lim.failure("ghost", 100);
    lim.success("ghost");
    EXPECT_EQ(lim.entry("ghost"), nullptr);
}

TEST(CeremonyLimiter, LockSaturatesAtTheEndOfTime) {
    CeremonyLimiter lim;
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    ASSERT_EQ(lim.try_begin("home", max - 1), V::began());
    lim.failure("home", max - 1);
    lim.try_begin("home", max - 1);
    // max - 1 + 2 would overflow, so locked_until saturates at max.
    lim.failure("home", max - 1);  // would be max - 1 + 2
    EXPECT_EQ(lim.entry("home")->locked_until, max);
}

TEST(LimiterVerdict, DisplayTexts) {
    EXPECT_EQ(V::rate_limited(5).fmt(), "pairing rate-limited \u2014 retry in 5s");
    EXPECT_EQ(V::busy().fmt(), "a pairing ceremony is already active for this subnet");
    // The numeric values of the kinds are pinned.
    EXPECT_EQ(static_cast<int>(V::Kind::Busy), 0);
    EXPECT_EQ(static_cast<int>(V::Kind::RateLimited), 1);
    EXPECT_EQ(static_cast<int>(V::Kind::Began), 2);
}

}  // namespace
}  // namespace kiv
