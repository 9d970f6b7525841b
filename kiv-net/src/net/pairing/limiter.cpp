/*
 * Admits pairing ceremonies one subnet at a time. try_begin creates or reads a subnet's entry and
 * refuses while a ceremony is active and under 60 s old. An older active ceremony is ended as a
 * failure first, and any request is then refused until locked_until passes. failure and
 * record_failure lengthen a doubling lock, and success resets the entry to all zero.
 */
#include "net/pairing/limiter.h"

#include <fmt/format.h>

#include <limits>

namespace kiv {

std::uint64_t backoff_secs(std::uint32_t failures) {
    if (failures == 0) return 0;
    // Keeps the shift below 64, where it would be undefined. The cap is reached long before, at 13
    // failures: 1 << 12 = 4096 > 3600.
    if (failures >= 64) return CEREMONY_BACKOFF_CAP_SECS;
    const std::uint64_t secs = std::uint64_t{1} << (failures - 1);
    return secs < CEREMONY_BACKOFF_CAP_SECS ? secs : CEREMONY_BACKOFF_CAP_SECS;
}

std::string LimiterVerdict::fmt() const {
    switch (kind_) {
        case Kind::Busy:
            return "a pairing ceremony is already active for this subnet";
        case Kind::RateLimited:
            return fmt::format("pairing rate-limited \u2014 retry in {}s", secs_left_);
        case Kind::Began:
            break;
    }
    return {};
}

void LimiterEntry::record_failure(std::uint64_t now) {
    if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
    const std::uint64_t backoff = backoff_secs(failures);
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // With now near the uint64 maximum, the lock stays at the maximum instead of wrapping round to
    // an early time.
    locked_until = now > max - backoff ? max : now + backoff;
}

LimiterVerdict CeremonyLimiter::try_begin(std::string_view subnet, std::uint64_t now) {
    auto it = entries_.find(subnet);
    if (it == entries_.end()) it = entries_.emplace(std::string(subnet), LimiterEntry{}).first;
    LimiterEntry& e = it->second;
    if (e.active) {
        // A clock that went backwards counts as no time elapsed, so the ceremony stays busy
        // instead of wrapping.
        const std::uint64_t elapsed = now > e.started_at ? now - e.started_at : 0;
        if (elapsed < CEREMONY_ABANDON_SECS) return LimiterVerdict::busy();
        e.active = false;
        e.record_failure(now);
    }
    // locked_until > now here, so secs_left is at least 1; locked_until 110 at now 100 gives 10.
    if (now < e.locked_until) return LimiterVerdict::rate_limited(e.locked_until - now);
    e.active = true;
    e.started_at = now;
    return LimiterVerdict::began();
}

void CeremonyLimiter::failure(std::string_view subnet, std::uint64_t now) {
    auto it = entries_.find(subnet);
    if (it == entries_.end()) return;
    it->second.active = false;
    it->second.record_failure(now);
}

void CeremonyLimiter::success(std::string_view subnet) {
    auto it = entries_.find(subnet);
    if (it == entries_.end()) return;
    // Zeroing failures makes the next failure lock for 1 s again.
    it->second = LimiterEntry{};
}

const LimiterEntry* CeremonyLimiter::entry(std::string_view subnet) const {
    auto it = entries_.find(subnet);
    return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace kiv
