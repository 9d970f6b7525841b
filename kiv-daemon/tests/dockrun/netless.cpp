/*
 * Checks that a broker bound without a network host reports itself disabled in net-status and
 * rejects dials with an error that names the cause.
 */
#include "scenarios.h"

#include "helpers.h"

namespace kiv::dockrun {

void netless_broker_probes_gracefully() {
    TempDir dir = expect(TempDir::create(), "tempdir");
    std::string name = unique_socket_name();
    std::shared_ptr<Broker> broker = expect(Broker::bind_netless(name, dir.path() / "effects.log"), "bind");
    serve_in_background(broker);

    BrainClient client = connect_brain(name);
    NetStatusReply status = expect(client.net_status(), "net-status");
    // enabled is false and no node id is reported, the opposite of the hosted-broker test.
    testrun::check(!status.enabled, "no endpoint hosted");
    testrun::check(!status.node_id_hex.has_value(), "assertion failed: status.node_id_hex.is_none()");
    assert_equal(status.conn_count, 0u);

    // Any address value will do here, since the check expects the error text to name the disabled
    // network.
    IoError dial_error = expect_failure(client.net_dial(json::Value::object(), std::nullopt),
                                        "dial on a net-less broker errors", [](const NetDialed& d) { return d.debug(); });
    testrun::check(dial_error.text.find("net disabled") != std::string::npos,
                   fmt::format("typed, operator-facing: {}", dial_error.text));
}

}  // namespace kiv::dockrun
