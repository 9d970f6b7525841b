#pragma once
// What every wedge-trace point of the process shares, whichever component
// prints it: the process-wide switch and the whole microseconds of a wait.
// Its lines go out through write_diag_line (base/diag.h). The broker's own
// lines and counters are in kiv-daemon's wedge_trace.h.
#include <chrono>
#include <cstdint>

namespace kiv {

// The switch: true when KIV_WEDGE_TRACE was present (any value, even empty) at
// the first call in this process; it never changes afterwards.
bool wedge_trace_enabled();

// Whole microseconds of a duration (its integer part; 0 when negative).
std::uint64_t whole_micros(std::chrono::steady_clock::duration d);

}  // namespace kiv
