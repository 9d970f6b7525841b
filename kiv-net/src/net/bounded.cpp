/*
 * Formats a duration in the largest unit that keeps it at least one and builds the error a bounded
 * operation reports. bounded runs a void operation under rt::timeout. An expired timer becomes
 * bound_error, whose text includes the formatted bound, while the operation's own result passes
 * through unchanged.
 */
#include "net/bounded.h"

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace kiv {

namespace {

// `integer` and `frac` (frac < 10^digits) as a decimal without trailing zeros.
std::string decimal(std::uint64_t integer, std::uint64_t frac, int digits, std::string_view unit) {
    std::string s = std::to_string(integer);
    if (frac != 0) {
        std::string f = std::to_string(frac);
        // Left-padding to `digits` keeps leading zeros before trimming. For example, 1.05 s gives
        // secs 1 and frac 50000000; the padded "050000000" trims to "05", so the result is
        // "1.05s".
        f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
        while (!f.empty() && f.back() == '0') f.pop_back();
        s += '.';
        s += f;
    }
    s += unit;
    return s;
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds d) {
    // Negative durations are clamped to zero and print as "0ns".
    std::uint64_t total = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
    std::uint64_t secs = total / 1'000'000'000;
    std::uint64_t nanos = total % 1'000'000'000;
    // The unit is chosen by the first non-zero level. For example, 812500000 ns has no whole
    // seconds, so it prints as 812 with remainder 500000 over 6 digits, which is "812.5ms".
    if (secs > 0) return decimal(secs, nanos, 9, "s");
    if (nanos >= 1'000'000) return decimal(nanos / 1'000'000, nanos % 1'000'000, 6, "ms");
    if (nanos >= 1'000) return decimal(nanos / 1'000, nanos % 1'000, 3, "µs");
    return decimal(nanos, 0, 0, "ns");
}

IoError bound_error(std::chrono::nanoseconds bound) {
    return IoError::make(IoKind::Other,
                         fmt::format("broker QUIC op exceeded the {} bound (peer unresponsive) — failing as an "
                                     "ordinary per-peer error",
                                     duration_text(bound)));
}

rt::Task<IoResult<void>> bounded(std::chrono::nanoseconds bound, rt::Task<IoResult<void>> op) {
    // An empty r means the timer fired first. Otherwise the operation's own result, success or
    // error, is returned as it is.
    auto r = co_await rt::timeout(bound, std::move(op));
    if (!r) co_return std::unexpected(bound_error(bound));
    co_return std::move(*r);
}

}  // namespace kiv
