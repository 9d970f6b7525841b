// The end-to-end program: hands its table of tests to the runner, which runs
// them several at a time in this one process and ends it with the verdict.
#include "base/diag.h"
#include "base/fd_limit.h"
#include "broker/record.h"
#include "broker/wedge_trace.h"
#include "net_scenarios.h"
#include "scenarios.h"
#include "testrun/runner.h"

namespace {

// Sorted by name.
constexpr kiv::testrun::Test TESTS[] = {
    {"brain_dials_second_broker_over_loopback", kiv::dockrun::brain_dials_second_broker_over_loopback},
    {"broker_owns_endpoint_and_reports_status", kiv::dockrun::broker_owns_endpoint_and_reports_status},
    {"dial_to_a_black_holing_peer_fails_with_a_bounded_ordinary_error",
     kiv::dockrun::dial_to_a_black_holing_peer_fails_with_a_bounded_ordinary_error},
    {"netless_broker_probes_gracefully", kiv::dockrun::netless_broker_probes_gracefully},
    {"replayed_dial_op_is_deduped_across_brain_restart", kiv::dockrun::replayed_dial_op_is_deduped_across_brain_restart},
    {"unknown_net_frame_is_reported_not_fatal", kiv::dockrun::unknown_net_frame_is_reported_not_fatal},
};

}  // namespace

int main(int argc, char** argv) {
    // Each broker connection holds two descriptors: the usual soft limit would
    // stop the brokers from accepting at about 500 clients.
    if (auto raised = kiv::raise_descriptor_limit(); !raised)
        kiv::write_diag_line("DESCRIPTOR_LIMIT: {}", raised.error().text);
    // The brokers are never stopped, but what they noted for session records
    // is written before the process ends.
    kiv::testrun::run_main(argc, argv, TESTS, [] { (void)kiv::flush_session_records(); });
}
