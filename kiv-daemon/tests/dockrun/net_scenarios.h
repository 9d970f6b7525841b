#pragma once
// The end-to-end tests of brokers that own a network host; each passes by returning.

namespace kiv::dockrun {

void broker_owns_endpoint_and_reports_status();
void brain_dials_second_broker_over_loopback();
void replayed_dial_op_is_deduped_across_brain_restart();
void unknown_net_frame_is_reported_not_fatal();
void dial_to_a_black_holing_peer_fails_with_a_bounded_ordinary_error();

}  // namespace kiv::dockrun
