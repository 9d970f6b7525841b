#include "net/pairing/clock.h"

#include <atomic>

namespace kiv {

namespace {
// Relaxed: the switch guards no other data; a reader only needs some recent value.
std::atomic<bool> g_ntp_enabled{true};
}  // namespace

void set_ntp_enabled(bool on) { g_ntp_enabled.store(on, std::memory_order_relaxed); }

bool ntp_enabled() { return g_ntp_enabled.load(std::memory_order_relaxed); }

}  // namespace kiv
