#pragma once
// The system clock as whole Unix seconds, the form every stored stamp uses.
#include <chrono>
#include <cstdint>

namespace kiv {

// The system clock in whole seconds since 1970-01-01 UTC; a clock set before
// 1970 gives 0.
inline std::uint64_t unix_now_secs() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

}  // namespace kiv
