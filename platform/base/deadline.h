#pragma once
// Deadlines from limits in milliseconds that may be as large as an unsigned
// 64-bit number can say: a limit past the clock's end means "never".
#include <chrono>
#include <cstdint>

namespace kiv {

// Milliseconds, unsigned so that every value of such a setting is representable.
using DeadlineMs = std::chrono::duration<std::uint64_t, std::milli>;

// `now` plus `d`, saturating at the clock's end instead of overflowing.
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now, DeadlineMs d) {
    using Clock = std::chrono::steady_clock;
    const auto room = Clock::time_point::max() - now;
    const auto room_ms = std::chrono::duration_cast<std::chrono::milliseconds>(room).count();
    if (room_ms <= 0 || d.count() >= static_cast<std::uint64_t>(room_ms)) return Clock::time_point::max();
    return now + std::chrono::milliseconds(static_cast<std::int64_t>(d.count()));
}

}  // namespace kiv
