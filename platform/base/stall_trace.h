#pragma once
// What every stall-trace point of the process shares, whichever component
// prints it: the process-wide switch, the one-write line printer, the whole
// microseconds of a wait, and the drain-append count. The broker core counts
// drained output chunks (kiv-daemon's broker_trace.h holds its trace lines); the
// network host reports the count in its own lines.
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

// The process-wide drain-append count: output chunks appended by the drains
// of all sessions, counted only while the switch is on (0 while it is off).
std::uint64_t drain_appends();
// Counts one more drained chunk and gives the new count; does nothing and
// gives 0 while the switch is off.
std::uint64_t count_drain_append();

}  // namespace kiv
