/*
 * End-to-end tests of brokers that own a network host, run against real brokers on local sockets
 * in a temporary folder. Each test starts one or two brokers, connects brain clients with
 * connect_brain, and checks the replies to net-status and net-dial. Failures go through expect,
 * expect_failure and assert_equal, which end the test with a text; a test passes by returning.
 * Brokers are never stopped, and their serve threads outlive the test.
 */
#include "net_scenarios.h"

#include <chrono>
#include <optional>

#include "base/testing/wait.h"
#include "helpers.h"
#include "net/bounded.h"
#include "net_helpers.h"
#include "proto/codec.h"
#include "proto/transport.h"

namespace kiv::dockrun {
namespace {

// Adapts NetDialed::debug to the callable that expect_failure takes, so an unexpected success
// prints the reply.
std::string dialed_debug(const NetDialed& d) { return d.debug(); }

// "assert equal" of an optional text against a text: present and equal.
void assert_some_equal(const std::optional<std::string>& left, const std::string& right) {
    // An absent value fails with the left side shown as None, in the same layout that assert_equal
    // prints.
    if (!left) testrun::fail(fmt::format("assertion `left == right` failed\n  left: None\n right: Some({})", right));
    assert_equal(*left, right);
}

}  // namespace

void broker_owns_endpoint_and_reports_status() {
    Identity key = generate_identity();
    // The hex is taken before the identity is moved into the broker, so it can be compared with
    // the node id the broker reports.
    std::string hex = public_key_hex(public_key(key));
    TempDir dir = expect(TempDir::create(), "tempdir");
    std::string name = unique_socket_name();
    std::shared_ptr<Broker> broker = start_net_broker(name, std::move(key), dir.path());
    BrainClient client = connect_brain(name);

    NetStatusReply status = expect(client.net_status(), "net-status");
    testrun::check(status.enabled, "broker hosts an endpoint");
    assert_some_equal(status.node_id_hex, hex);
    testrun::check(!status.addr.is_null(), "dialable address rides the reply");
    assert_equal(status.conn_count, 0u);
}

void brain_dials_second_broker_over_loopback() {
    TempDir dir = expect(TempDir::create(), "tempdir");
    std::string name_a = unique_socket_name();
    std::string name_b = unique_socket_name();
    // B's key is kept as hex before the move, because the dial's remote id must match it.
    Identity key_b = generate_identity();
    std::string hex_b = public_key_hex(public_key(key_b));
    Identity key_a = generate_identity();
    std::shared_ptr<Broker> broker_a = start_net_broker(name_a, std::move(key_a), dir.path() / "a");
    std::shared_ptr<Broker> broker_b = start_net_broker(name_b, std::move(key_b), dir.path() / "b");
    BrainClient client_a = connect_brain(name_a);
    BrainClient client_b = connect_brain(name_b);

    NetStatusReply status_b = expect(client_b.net_status(), "b status");
    // B's dialable address comes from B's own status reply, and A dials it over loopback.
    NetDialed dialed = expect(client_a.net_dial(status_b.addr, std::nullopt), "dial");
    assert_equal(dialed.remote_id_hex, hex_b, "QUIC handshake proves the peer");
    testrun::check(dialed.applied_now, "assertion failed: dialed.applied_now");

    NetStatusReply status_a = expect(client_a.net_status(), "a status");
    // The dialer counts its connection once the dial returns; only the acceptor side needs polling
    // below.
    assert_equal(status_a.conn_count, 1u);

    // The acceptor registers the connection on its own time, after the dial
    // returned: asked until it has, up to the test guard.
    std::uint64_t seen = 0;
    (void)testing::wait_until([&] { return (seen = expect(client_b.net_status(), "b status").conn_count) == 1; });
    // seen holds the last count read, so if wait_until gave up, the failure shows what B last
    // reported.
    assert_equal(seen, 1u, "acceptor broker registered the inbound conn");
}

void replayed_dial_op_is_deduped_across_brain_restart() {
    // A fixed op id lets the second brain repeat exactly the first delivery.
    constexpr std::uint64_t OP = 42;
    TempDir dir = expect(TempDir::create(), "tempdir");
    std::string name_a = unique_socket_name();
    std::string name_b = unique_socket_name();
    std::shared_ptr<Broker> broker_a = start_net_broker(name_a, generate_identity(), dir.path() / "a");
    std::shared_ptr<Broker> broker_b = start_net_broker(name_b, generate_identity(), dir.path() / "b");

    BrainClient client_b = connect_brain(name_b);
    NetStatusReply status_b = expect(client_b.net_status(), "b status");

    // Held in an optional so reset can destroy the first client before the second brain connects,
    // while broker A keeps running.
    std::optional<BrainClient> first_a(connect_brain(name_a));
    NetDialed first = expect(first_a->net_dial(status_b.addr, OP), "dial");
    testrun::check(first.applied_now, "first delivery runs the dial");
    first_a.reset();  // the first brain goes away

    BrainClient second_a = connect_brain(name_a);
    // The same op id from a new client: broker A's journal remembers the dial, so the reply
    // repeats the first connection's id without dialing again.
    NetDialed second = expect(second_a.net_dial(status_b.addr, OP), "replayed dial");
    testrun::check(!second.applied_now, "replay is deduped, not re-dialed");
    assert_equal(second.conn_id, first.conn_id, "answered with the original connection");
    assert_equal(second.remote_id_hex, first.remote_id_hex);

    NetStatusReply status_a = expect(second_a.net_status(), "a status");
    // Still one connection, where a second real dial would have made it two.
    assert_equal(status_a.conn_count, 1u);
    testrun::check(broker_a->journal()->is_applied({NET_EFFECT_SESSION, OP}),
                   "assertion failed: broker_a.journal().is_applied((NET_EFFECT_SESSION, OP))");
    assert_equal(broker_a->journal()->applied_count(), 1u);
}

void unknown_net_frame_is_reported_not_fatal() {
    TempDir dir = expect(TempDir::create(), "tempdir");
    std::string name = unique_socket_name();
    std::shared_ptr<Broker> broker = start_net_broker(name, generate_identity(), dir.path());
    BrainClient client = connect_brain(name);

    // A plain JSON string where an address is expected.
    json::Value not_an_addr = json::Value("not even an address");
    (void)expect_failure(client.net_dial(not_an_addr, std::nullopt), "malformed addr is a reported error, not a panic",
                         dialed_debug);
    NetStatusReply status = expect(client.net_status(), "net-status after error");
    testrun::check(status.enabled, "assertion failed: status.enabled");

    // A raw stream bypasses BrainClient, so a frame kind no client method sends can be written.
    LocalStream raw = expect(connect_local(name), "connect raw");
    expect(send_hello(raw, Role::Brain), "hello");
    expect(write_frame(raw, Envelope::make("net-frame-from-the-future", nullptr)), "send unknown kind");
    // Reading a reply frame proves the broker answered the unknown kind instead of closing the
    // stream.
    Envelope first = expect(read_frame(raw), "connection still serving");
    assert_equal(first.kind, std::string("error"), "unknown kind reported, not fatal");
    // A second request on the same stream shows the broker still answers after reporting the
    // error.
    expect(write_frame(raw, Envelope::make("net-status", nullptr)), "send status");
    Envelope second = expect(read_frame(raw), "still alive");
    assert_equal(second.kind, std::string("net-status-reply"));
}

void dial_to_a_black_holing_peer_fails_with_a_bounded_ordinary_error() {
    constexpr std::uint64_t OP = 7;
    TempDir dir = expect(TempDir::create(), "tempdir");
    std::string name_a = unique_socket_name();
    std::string name_b = unique_socket_name();

    std::shared_ptr<NetHost> host_a = expect(NetHost::start(black_hole_config(generate_identity())), "a host");
    // An 800 ms dial timeout keeps the test short, well inside the 8 s limit checked below.
    host_a->set_dial_timeout(std::chrono::milliseconds(800));
    std::shared_ptr<Broker> broker_a = expect(Broker::bind(name_a, dir.path() / "a-effects.log", host_a), "bind a");
    host_a.reset();
    serve_in_background(broker_a);
    std::shared_ptr<Broker> broker_b = start_net_broker(name_b, generate_identity(), dir.path() / "b");

    BrainClient client_a = connect_brain(name_a);
    BrainClient client_b = connect_brain(name_b);
    NetStatusReply status_b = expect(client_b.net_status(), "b status");

    auto started = std::chrono::steady_clock::now();
    IoError error = expect_failure(client_a.net_dial(status_b.addr, OP),
                                   "a black-holed dial must error, never block forever", dialed_debug);
    auto elapsed = std::chrono::steady_clock::now() - started;

    // Either word is accepted, so the test does not depend on one exact error text.
    bool bounded = error.text.find("bound") != std::string::npos || error.text.find("unresponsive") != std::string::npos;
    testrun::check(bounded, fmt::format("the broker-side bound's error reply surfaced: {}", error.text));
    testrun::check(elapsed < std::chrono::seconds(8),
                   fmt::format("the broker bound fired ({}), not an unbounded await", duration_text(elapsed)));
    // A failed effect leaves only a pending record, so the op must not count as applied.
    testrun::check(!broker_a->journal()->is_applied({NET_EFFECT_SESSION, OP}),
                   "a timed-out dial records NO applied effect (no phantom conn_id)");
    assert_equal(broker_a->journal()->applied_count(), 0u, "nothing journaled");

    NetStatusReply status_a = expect(client_a.net_status(), "a status");
    assert_equal(status_a.conn_count, 0u, "no half-open phantom connection survives the timeout");
    NetStatusReply again = expect(client_a.net_status(), "a still serves");
    testrun::check(again.enabled, "the broker replied and kept serving — it did not wedge");

    NetStatusReply status_b2 = expect(client_b.net_status(), "b status");
    // Reusing OP after the failure must dial again and fail again; an applied mark from the first
    // try would turn this into a dedup reply.
    IoError second = expect_failure(client_a.net_dial(status_b2.addr, OP),
                                    "the un-applied op re-dials (re-times-out), never a phantom dedup", dialed_debug);
    (void)second;
}

}  // namespace kiv::dockrun
