#pragma once
// What every stall-trace point of the process shares, whichever component
// prints it: the process-wide switch, the one-write line printer and the
// whole microseconds of a wait. The broker's own lines and counters are in
// kiv-daemon's broker_trace.h.
#include <chrono>
#include <cstdint>
#include <string_view>

namespace kiv {

// The switch: true when KIV_WEDGE_TRACE was present (any value, even empty) at
// the first call in this process; it never changes afterwards.
bool wedge_trace_enabled();

// Writes one whole line (the text as given, newline included) to standard
// error with a single write, so lines of different threads never mix.
void write_stderr_line(std::string_view line);

// Whole microseconds of a duration (its integer part; 0 when negative).
std::uint64_t whole_micros(std::chrono::steady_clock::duration d);

}  // namespace kiv
