/*
 * Tests the wedge-trace diagnostics by running each case in a child process and comparing the
 * child's whole standard error with exact expected lines. The KIV_WEDGE_TRACE switch is read once
 * per process and the counters grow within it, so every case starts with an unread switch and
 * counters at zero. With the switch on, the handlers print structured lines and the counters print
 * summary lines at set points. With it off, only component lines appear and the counters stay at
 * zero.
 */
#include "broker/wedge_trace.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "base/diag.h"
#include "base/testing/child.h"

namespace kiv {
namespace {

// Runs `body` in a child process whose environment has KIV_WEDGE_TRACE set
// (or unset) before the switch is first read; returns its standard error.
std::string stderr_of_child(bool trace_on, const std::function<void()>& body) {
    // A child process is needed because the switch keeps its first reading and drain_appends
    // accumulates over calls; in this process, one case would change what the next one sees.
    return testing::capture_child(STDERR_FILENO, [&] {
               if (trace_on) {
                   ::setenv("KIV_WEDGE_TRACE", "", 1);
               } else {
                   ::unsetenv("KIV_WEDGE_TRACE");
               }
               body();
           })
        .out;
}

void connection_and_handler_lines() {
    wedge_conn_open();
    wedge_conn_hello();
    // Only the subscribe read shows up in the expected output, so a net-status read produces no
    // conn_read line.
    wedge_conn_read("net-status");
    wedge_conn_read("subscribe");
    wedge_subscribe_sessions_locked(4, 12);
    wedge_subscribe_attached(4, 3, 9);
    wedge_subscribe_replied(4, 77);
    wedge_inject_enter("ep-psyche");
    wedge_inject_lock("ep-psyche", 5, 2, false);
    wedge_inject_unresolved("ep-psyche");
    wedge_net_stream_subscribe(8, 0, 0, 31, true);
    // This component line is printed whether or not the switch is on.
    print_component_trace("input_writer: write_input 5 bytes to PTY");
}

TEST(WedgeTrace, StructuredLinesWithTheSwitchOnEvenWhenEmpty) {
    std::string err = stderr_of_child(true, connection_and_handler_lines);
    EXPECT_EQ(err,
              "WEDGE_TRACE conn_open drain_appends=0\n"
              "WEDGE_TRACE conn_hello drain_appends=0\n"
              "WEDGE_TRACE conn_read kind=subscribe drain_appends_at_read=0\n"
              "WEDGE_TRACE subscribe sid=4 sessions_lock_wait_us=12\n"
              "WEDGE_TRACE subscribe sid=4 log_lock_wait_us=3 resolve_us=9 drain_appends_so_far=0\n"
              "WEDGE_TRACE subscribe sid=4 reply_send_us=77\n"
              "WEDGE_TRACE inject ENTER endpoint=ep-psyche drain_appends=0\n"
              "WEDGE_TRACE inject LOCK endpoint=ep-psyche sessions_lock_wait_us=5 sessions_n=2 endpoint_present=false\n"
              "WEDGE_TRACE inject ACK delivered=false endpoint=ep-psyche (None-branch: endpoint NOT resolved \xe2\x86\x92 "
              "registration/visibility race or reaped)\n"
              "WEDGE_TRACE net_stream_subscribe stream=8 enter_appends=0 exit_appends=0 subscribe_stream_us=31 ok=true\n"
              "WEDGE_TRACE: input_writer: write_input 5 bytes to PTY\n");
}

TEST(WedgeTrace, SwitchOffLeavesOnlyComponentLinesAndCountersAtZero) {
    std::string err = stderr_of_child(false, [] {
        connection_and_handler_lines();
        // With the switch off, 2000 drain notes and a controller drop print nothing; the
        // diagnostic line below would appear only if drain_appends had moved from zero.
        for (int i = 0; i < 2000; ++i) wedge_note_drain(1);
        wedge_note_controller_drop();
        if (drain_appends() != 0) write_diag_line("counted while off");
    });
    EXPECT_EQ(err, "WEDGE_TRACE: input_writer: write_input 5 bytes to PTY\n");
}

TEST(WedgeTrace, SwitchIsReadOnce) {
    std::string err = stderr_of_child(true, [] {
        wedge_conn_open();
        ::unsetenv("KIV_WEDGE_TRACE");
        wedge_conn_hello();
    });
    EXPECT_EQ(err, "WEDGE_TRACE conn_open drain_appends=0\nWEDGE_TRACE conn_hello drain_appends=0\n");
}

TEST(WedgeTrace, CounterLinesAtTheirThresholds) {
    std::string err = stderr_of_child(true, [] {
        // The one 40 µs wait among 1999 waits of 1 µs gives total 1999 + 40 = 2039 and max 40; the
        // summary line is printed when the count reaches 2000.
        for (int i = 1; i <= 2000; ++i) wedge_note_drain(i == 7 ? 40 : 1);
        // The first drop prints a ctrl-DROP line with drop=1 and the second prints nothing. After
        // 2000 ok notes, a summary line reports ok=2000 drop=2.
        wedge_note_controller_drop();
        wedge_note_controller_drop();
        for (int i = 0; i < 2000; ++i) wedge_note_controller_ok();
        // Each eviction prints its own line with the running total, 2 and then 3, and the final
        // conn_open shows that the drain count is still 2000.
        wedge_note_evicted(2, 17);
        wedge_note_evicted(1, 18);
        wedge_conn_open();
    });
    EXPECT_EQ(err,
              "WEDGE_TRACE drain appends=2000 acquire_wait_total_us=2039 acquire_wait_max_us=40\n"
              "WEDGE_TRACE v5 ctrl-DROP: drop=1 (controller behind ring; drain NOT blocked; drain_appends=2000)\n"
              "WEDGE_TRACE v5 ctrl: ok=2000 drop=2 (drain_appends=2000)\n"
              "WEDGE_TRACE c1-EVICT: dropped 2 viewer(s) at seq 17; total_evicted=2 (drain_appends=2000)\n"
              "WEDGE_TRACE c1-EVICT: dropped 1 viewer(s) at seq 18; total_evicted=3 (drain_appends=2000)\n"
              "WEDGE_TRACE conn_open drain_appends=2000\n");
}

// The drain-append count moves only while the switch is on, and the switch
// keeps the value it read first.
TEST(WedgeTrace, TheDrainCountMovesOnlyWhileTheSwitchIsOn) {
    auto body = [] {
        // count_drain_append returns the count after its own append: 1 then 2 with the switch on.
        // With it off, the count stays at 0, and setting the variable to "1" midway changes
        // nothing.
        std::uint64_t first = count_drain_append();
        ::setenv("KIV_WEDGE_TRACE", "1", 1);
        std::uint64_t second = count_drain_append();
        write_diag_line("{} {} {} {}", first, second, drain_appends(), wedge_trace_enabled() ? "on" : "off");
    };
    EXPECT_EQ(stderr_of_child(true, body), "1 2 2 on\n");
    EXPECT_EQ(stderr_of_child(false, body), "0 0 0 off\n");
}

}  // namespace
}  // namespace kiv
