/*
 * Keeps the wedge-trace switch, read from the environment once, and clamps a wait to whole
 * microseconds.
 */
#include "base/wedge_trace.h"

#include "base/env.h"

namespace kiv {

bool wedge_trace_enabled() {
    static const bool enabled = env_present(EnvVar::KivWedgeTrace);
    return enabled;
}

std::uint64_t whole_micros(std::chrono::steady_clock::duration d) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

}  // namespace kiv
