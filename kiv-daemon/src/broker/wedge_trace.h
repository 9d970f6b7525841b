#pragma once
// Wedge traces: diagnostic lines on standard error for finding where a
// session's output or a request stalls. Structured lines ("WEDGE_TRACE " + a
// trace point + key=value pairs) print only while the process-wide switch is
// on; component lines ("WEDGE_TRACE: " + message) print on every call. Every
// line is written with one system call so lines of different threads never
// mix. The process-wide counters change only while the switch is on.
#include <cstdint>
#include <string_view>

#include "base/wedge_trace.h"

namespace kiv {

// The switch (wedge_trace_enabled) and whole_micros are shared with the
// network host (base/wedge_trace.h), and every line goes out through
// write_diag_line (base/diag.h); the host shows the drain-append count in its own
// lines once a broker has handed it drain_appends (NetHost::set_drain_count).

// The process-wide drain-append count: output chunks appended by the drains
// of all sessions, counted only while the switch is on (0 while it is off).
std::uint64_t drain_appends();
// Counts one more drained chunk and gives the new count; does nothing and
// gives 0 while the switch is off.
std::uint64_t count_drain_append();

// Writes "WEDGE_TRACE: {message}\n" to standard error, whatever the switch says.
void print_component_trace(std::string_view message);

// Structured lines of the connection loop and the request handlers; each
// prints only while the switch is on.
void wedge_conn_open();
void wedge_conn_hello();
// Prints only for the kinds "subscribe", "net-stream-subscribe" and "endpoint-input".
void wedge_conn_read(std::string_view kind);
void wedge_subscribe_sessions_locked(std::uint64_t sid, std::uint64_t wait_us);
void wedge_subscribe_attached(std::uint64_t sid, std::uint64_t log_lock_wait_us, std::uint64_t resolve_us);
void wedge_subscribe_replied(std::uint64_t sid, std::uint64_t reply_send_us);
void wedge_inject_enter(std::string_view endpoint);
void wedge_inject_lock(std::string_view endpoint, std::uint64_t wait_us, std::uint64_t sessions_n, bool present);
void wedge_inject_unresolved(std::string_view endpoint);
void wedge_net_stream_subscribe(std::uint64_t stream, std::uint64_t enter_appends, std::uint64_t exit_appends,
                                std::uint64_t subscribe_stream_us, bool ok);

// Counter updates of the output path, with their lines; each does nothing
// while the switch is off.
// One chunk drained after waiting `wait_us` for the log lock; every 2000th
// chunk prints the "drain" line.
void wedge_note_drain(std::uint64_t wait_us);
// An append evicted `count` viewers at `seq` (prints the "c1-EVICT" line).
void wedge_note_evicted(std::uint64_t count, std::uint64_t seq);
// A controller queue accepted an output event; every 2000th prints "v5 ctrl".
void wedge_note_controller_ok();
// A full controller queue lost an event without a detach; the first and
// every 2000th print "ctrl-DROP".
void wedge_note_controller_drop();

}  // namespace kiv
