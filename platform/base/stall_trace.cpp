/*
 * Keeps the process-wide stall-trace switch, read once from the environment, and a relaxed counter
 * of drain appends that counts only while tracing is on.
 */
#include "base/stall_trace.h"

#include <atomic>

#include "base/env.h"
#include "base/file.h"

namespace kiv {
namespace {

std::atomic<std::uint64_t> g_drain_appends{0};

}  // namespace

bool wedge_trace_enabled() {
    static const bool enabled = env_present(EnvVar::KivWedgeTrace);
    return enabled;
}

void write_stderr_line(std::string_view line) { write_stderr(line); }

std::uint64_t whole_micros(std::chrono::steady_clock::duration d) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    // A negative duration is clamped to 0; casting -5 directly would wrap to nearly 2^64.
    return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

std::uint64_t drain_appends() { return g_drain_appends.load(std::memory_order_relaxed); }

std::uint64_t count_drain_append() {
    if (!wedge_trace_enabled()) return 0;
    // Gives the new count, so the first append is 1; 0 means tracing is off and nothing was
    // counted.
    return g_drain_appends.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace kiv
