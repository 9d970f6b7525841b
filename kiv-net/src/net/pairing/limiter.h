#pragma once
// CeremonyLimiter: per-subnet admission of pairing ceremonies on a seed
// holder. At most one ceremony runs per subnet; each failure shuts the subnet
// for a while, twice as long as after the previous failure in a row and at
// most an hour, which caps the rate at which codes can be guessed.
// Times are whole seconds of the ceremony clock, passed in by the caller.
// Not synchronized: its owner serializes every call.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace kiv {

// An admitted ceremony that has not reported after this long counts as
// abandoned and failed.
inline constexpr std::uint64_t CEREMONY_ABANDON_SECS = 60;
inline constexpr std::uint64_t CEREMONY_BACKOFF_CAP_SECS = 3600;

// The lock after `failures` consecutive failures: 0, then 1, 2, 4, ... 2048,
// and 3600 from the 13th failure on.
std::uint64_t backoff_secs(std::uint32_t failures);

// LimiterVerdict: the answer to a request to begin a ceremony.
class LimiterVerdict {
public:
    enum class Kind : std::uint8_t { Busy = 0, RateLimited = 1, Began = 2 };

    static LimiterVerdict busy() { return LimiterVerdict(Kind::Busy, 0); }
    // `secs_left` is at least 1.
    static LimiterVerdict rate_limited(std::uint64_t secs_left) { return LimiterVerdict(Kind::RateLimited, secs_left); }
    static LimiterVerdict began() { return LimiterVerdict(Kind::Began, 0); }

    Kind kind() const { return kind_; }
    // Seconds until the subnet unlocks; 0 unless RateLimited.
    std::uint64_t secs_left() const { return secs_left_; }

    // "a pairing ceremony is already active for this subnet" or
    // "pairing rate-limited — retry in {}s"; Began has no display text and
    // shows as an empty string.
    std::string fmt() const;

    bool operator==(const LimiterVerdict&) const = default;

private:
    LimiterVerdict(Kind kind, std::uint64_t secs) : kind_(kind), secs_left_(secs) {}
    Kind kind_;
    std::uint64_t secs_left_;
};

// LimiterEntry: one subnet's record; all zero when created.
struct LimiterEntry {
    bool active = false;             // admitted and not reported yet
    std::uint64_t started_at = 0;    // meaningful only while active
    std::uint64_t locked_until = 0;  // nothing is admitted before this time
    std::uint32_t failures = 0;      // consecutive failures since the last success

    // One more failure (saturating) and a lock of its back-off from `now` (saturating).
    void record_failure(std::uint64_t now);

    bool operator==(const LimiterEntry&) const = default;
};

class CeremonyLimiter {
public:
    // An empty limiter.
    static CeremonyLimiter make() { return CeremonyLimiter(); }

    // Admits a ceremony for `subnet` at `now` or says why not; creates the
    // subnet's entry on first use. A ceremony active for 60 s or more is
    // ended as a failure first, so that request is always RateLimited.
    LimiterVerdict try_begin(std::string_view subnet, std::uint64_t now);

    // Records a failed ceremony; ignored for a subnet without an entry.
    void failure(std::string_view subnet, std::uint64_t now);

    // Clears the subnet's record; ignored for a subnet without an entry.
    void success(std::string_view subnet);

    // The subnet's entry, or null when it has none.
    const LimiterEntry* entry(std::string_view subnet) const;

private:
    std::map<std::string, LimiterEntry, std::less<>> entries_;
};

}  // namespace kiv
