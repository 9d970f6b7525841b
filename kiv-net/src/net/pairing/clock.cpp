#include "net/pairing/clock.h"

#include <atomic>
#include <chrono>

namespace kiv {

namespace {
// Relaxed: the switch guards no other data; a reader only needs some recent value.
std::atomic<bool> g_ntp_enabled{true};
}  // namespace

void set_ntp_enabled(bool on) { g_ntp_enabled.store(on, std::memory_order_relaxed); }

bool ntp_enabled() { return g_ntp_enabled.load(std::memory_order_relaxed); }

std::uint64_t unix_now_secs() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

}  // namespace kiv
