#pragma once
// The end-to-end test bodies; each passes by returning.

namespace kiv::dockrun {

void netless_broker_probes_gracefully();

}  // namespace kiv::dockrun
