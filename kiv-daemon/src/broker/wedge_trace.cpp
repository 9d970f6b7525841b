/*
 * Keeps the process-wide wedge-trace counters and writes the trace lines that the header declares.
 * The structured trace points go through trace(), which checks the switch before it formats
 * anything. The counter updates check the switch themselves, add to relaxed atomics and print a
 * summary line only on sampled counts, such as every 2000th. The drain-append count shown in most
 * lines moves only through count_drain_append, which wedge_note_drain calls once per drained
 * chunk.
 */
#include "broker/wedge_trace.h"

#include <atomic>
#include <string>

#include "base/diag.h"
#include "proto/msg.h"

namespace kiv {
namespace {

// Totals and maxima are in microseconds. They live in a function-local static, so they are built
// on first use, which C++ makes thread-safe.
struct Counters {
    std::atomic<std::uint64_t> drain_wait_total_us{0};
    std::atomic<std::uint64_t> drain_wait_max_us{0};
    std::atomic<std::uint64_t> evicted_total{0};
    std::atomic<std::uint64_t> controller_ok{0};
    std::atomic<std::uint64_t> controller_drop{0};
};

Counters& counters() {
    static Counters c;
    return c;
}

// This sits outside Counters so that drain_appends() reads it without going through counters().
std::atomic<std::uint64_t> g_drain_appends{0};

// Relaxed ordering is enough because the counters are only statistics and publish no other data.
// Two values printed in one line may come from slightly different moments.
constexpr auto relaxed = std::memory_order_relaxed;

// Returning before write_diag_line means a disabled trace point costs one switch check and formats
// nothing.
template <class... Args>
void trace(DiagFormat<Args...> format, const Args&... args) {
    if (!wedge_trace_enabled()) return;
    write_diag_line(format, args...);
}

}  // namespace

std::uint64_t drain_appends() { return g_drain_appends.load(std::memory_order_relaxed); }

std::uint64_t count_drain_append() {
    if (!wedge_trace_enabled()) return 0;
    // fetch_add returns the old value, so adding 1 gives this call's own number: the first chunk
    // counted while the switch is on returns 1.
    return g_drain_appends.fetch_add(1, std::memory_order_relaxed) + 1;
}

// This has no switch check, unlike every other line writer here.
void print_component_trace(std::string_view message) { write_diag_line("WEDGE_TRACE: {}", message); }

void wedge_conn_open() { trace("WEDGE_TRACE conn_open drain_appends={}", drain_appends()); }

void wedge_conn_hello() { trace("WEDGE_TRACE conn_hello drain_appends={}", drain_appends()); }

void wedge_conn_read(std::string_view kind) {
    // Any other request kind returns without printing, so busy request kinds do not flood the
    // trace.
    if (kind != SubscribeReq::wire_kind && kind != NetStreamSubscribeReq::wire_kind &&
        kind != EndpointInputReq::wire_kind)
        return;
    trace("WEDGE_TRACE conn_read kind={} drain_appends_at_read={}", kind, drain_appends());
}

void wedge_subscribe_sessions_locked(std::uint64_t sid, std::uint64_t wait_us) {
    trace("WEDGE_TRACE subscribe sid={} sessions_lock_wait_us={}", sid, wait_us);
}

void wedge_subscribe_attached(std::uint64_t sid, std::uint64_t log_lock_wait_us, std::uint64_t resolve_us) {
    trace("WEDGE_TRACE subscribe sid={} log_lock_wait_us={} resolve_us={} drain_appends_so_far={}", sid,
          log_lock_wait_us, resolve_us, drain_appends());
}

void wedge_subscribe_replied(std::uint64_t sid, std::uint64_t reply_send_us) {
    trace("WEDGE_TRACE subscribe sid={} reply_send_us={}", sid, reply_send_us);
}

void wedge_inject_enter(std::string_view endpoint) {
    trace("WEDGE_TRACE inject ENTER endpoint={} drain_appends={}", endpoint, drain_appends());
}

void wedge_inject_lock(std::string_view endpoint, std::uint64_t wait_us, std::uint64_t sessions_n, bool present) {
    trace("WEDGE_TRACE inject LOCK endpoint={} sessions_lock_wait_us={} sessions_n={} endpoint_present={}", endpoint,
          wait_us, sessions_n, present);
}

void wedge_inject_unresolved(std::string_view endpoint) {
    trace(
        "WEDGE_TRACE inject ACK delivered=false endpoint={} (None-branch: endpoint NOT resolved \u2192 "
        "registration/visibility race or reaped)",
        endpoint);
}

void wedge_net_stream_subscribe(std::uint64_t stream, std::uint64_t enter_appends, std::uint64_t exit_appends,
                                std::uint64_t subscribe_stream_us, bool ok) {
    trace("WEDGE_TRACE net_stream_subscribe stream={} enter_appends={} exit_appends={} subscribe_stream_us={} ok={}",
          stream, enter_appends, exit_appends, subscribe_stream_us, ok);
}

void wedge_note_drain(std::uint64_t wait_us) {
    if (!wedge_trace_enabled()) return;
    Counters& c = counters();
    // The total is built from fetch_add's old value plus wait_us, so it includes this call even
    // when other threads add at the same time.
    std::uint64_t total = c.drain_wait_total_us.fetch_add(wait_us, relaxed) + wait_us;
    std::uint64_t max = c.drain_wait_max_us.load(relaxed);
    // On failure compare_exchange_weak reloads max, and the loop ends once this wait is stored or
    // a larger one is seen. For example, with max at 40 and a wait of 70, it stores 70; if another
    // thread had stored 90 first, max becomes 90 and the loop stops.
    while (wait_us > max && !c.drain_wait_max_us.compare_exchange_weak(max, wait_us, relaxed)) {
    }
    // A successful exchange leaves max holding the old value (40 in the example), so this line
    // makes the printout show 70.
    if (wait_us > max) max = wait_us;
    std::uint64_t appends = count_drain_append();
    // The line prints at appends 2000, 4000 and so on, not on every chunk.
    if (appends % 2000 == 0) {
        write_diag_line("WEDGE_TRACE drain appends={} acquire_wait_total_us={} acquire_wait_max_us={}", appends, total,
                        max);
    }
}

void wedge_note_evicted(std::uint64_t count, std::uint64_t seq) {
    if (!wedge_trace_enabled()) return;
    std::uint64_t total = counters().evicted_total.fetch_add(count, relaxed) + count;
    write_diag_line("WEDGE_TRACE c1-EVICT: dropped {} viewer(s) at seq {}; total_evicted={} (drain_appends={})", count,
                    seq, total, drain_appends());
}

void wedge_note_controller_ok() {
    if (!wedge_trace_enabled()) return;
    Counters& c = counters();
    std::uint64_t ok = c.controller_ok.fetch_add(1, relaxed) + 1;
    // controller_drop is read separately, so ok and drop in one line are not a single snapshot.
    if (ok % 2000 == 0) {
        write_diag_line("WEDGE_TRACE v5 ctrl: ok={} drop={} (drain_appends={})", ok, c.controller_drop.load(relaxed),
                        drain_appends());
    }
}

void wedge_note_controller_drop() {
    if (!wedge_trace_enabled()) return;
    std::uint64_t drop = counters().controller_drop.fetch_add(1, relaxed) + 1;
    // The first drop is printed at once, then only drops 2000, 4000 and so on.
    if (drop == 1 || drop % 2000 == 0) {
        write_diag_line(
            "WEDGE_TRACE v5 ctrl-DROP: drop={} (controller behind ring; drain NOT blocked; drain_appends={})", drop,
            drain_appends());
    }
}

}  // namespace kiv
