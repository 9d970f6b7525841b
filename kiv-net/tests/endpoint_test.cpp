/*
 * Tests NetEndpoint over loopback sockets. Two endpoints dial and accept each other, and each side
 * learns the other's key. Other tests cover connect and bind failures with their texts, the shared
 * transport settings, and the JSON form of a PeerAddr with its reading rules. Async steps run to
 * completion on the fixture's runtime through run; the JSON tests need no runtime.
 */
#include "net/endpoint.h"

#include <gtest/gtest.h>

#include "rt/rt.h"
#include "rt/testing/guarded.h"

namespace kiv {
namespace {

using quic::SocketAddr;

// Relays are disabled and only loopback addresses are bound, so each endpoint is reached through
// its PeerAddr alone.
std::expected<NetEndpoint, EndpointError> bind_loopback(const Identity& id, std::vector<std::string> alpns) {
    return NetEndpoint::bind_now(id, RelayChoice::disabled(), true, alpns, BindMode::loopback());
}

class EndpointTest : public ::testing::Test {
protected:
    template <class T>
    T run(rt::Task<T> task) {
        // Blocks until the task finishes on rt_. An error from block_on itself is reported as a
        // test failure with its text.
        auto r = testing::block_on(*rt_, std::move(task));
        if (!r) ADD_FAILURE() << r.error().fmt();
        return std::move(*r);
    }
    // gtest builds a new fixture for each test, so each test gets its own runtime. value() throws
    // if the runtime cannot start.
    std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::start("endpoint-test", 2).value();
};

TEST_F(EndpointTest, TwoLoopbackEndpointsReachEachOtherWithTheAddressAlone) {
    Identity ia = generate_identity();
    Identity ib = generate_identity();
    auto a = bind_loopback(ia, {std::string(ALPN_NET), std::string(ALPN_PAIR)});
    auto b = bind_loopback(ib, {std::string(ALPN_NET), std::string(ALPN_PAIR)});
    ASSERT_TRUE(a) << a.error().fmt();
    ASSERT_TRUE(b) << b.error().fmt();
    struct Seen {
        std::string dialer_sees, acceptor_sees, acceptor_alpn;
        std::size_t dialer_addr_count = 0;
    };
    // The endpoints come in as parameters, not captures. A coroutine frame holds copies of its
    // parameters, while a lambda's captures live in the closure object, which is gone once this
    // expression ends.
    auto seen = run([](NetEndpoint a, NetEndpoint b) -> rt::Task<std::optional<Seen>> {
        // Spawned before the dial so that an accept is already waiting when the connection
        // arrives. It takes its own clone of b.
        auto acc = rt::spawn([](NetEndpoint b) -> rt::Task<std::optional<quic::Connection>> {
            auto in = co_await endpoint_accept(b);
            if (!in) co_return std::nullopt;
            auto c = co_await in->accept();
            if (!c) co_return std::nullopt;
            co_return *c;
        }(b.clone()));
        // Only the address is given here. The acceptor later reports ALPN_NET, although both
        // endpoints also offer ALPN_PAIR.
        auto d = co_await endpoint_dial(a, b.addr());
        auto c = co_await acc.join();
        // c is the join result wrapping the acceptor's optional connection, so both layers must
        // hold a value.
        if (!d || !c || !*c) co_return std::nullopt;
        co_return Seen{public_key_hex(remote_public_key(*d)), public_key_hex(remote_public_key(**c)), (*c)->alpn(),
                       peer_addr(*d).addrs.size()};
    }(*a, *b));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->dialer_sees, b->id_hex());
    EXPECT_EQ(seen->acceptor_sees, a->id_hex());
    EXPECT_EQ(seen->acceptor_alpn, ALPN_NET);
    // The dialer's view of its peer holds exactly one address.
    EXPECT_EQ(seen->dialer_addr_count, 1u);
}

TEST_F(EndpointTest, IdHexIsTheIdentityKeyAndTheAddressId) {
    Identity id = generate_identity();
    auto ep = bind_loopback(id, {std::string(ALPN_NET)});
    ASSERT_TRUE(ep);
    // id_hex, public_key and the JSON id all derive from the identity's public key.
    EXPECT_EQ(ep->id_hex(), public_key_hex(public_key(id)));
    EXPECT_EQ(ep->public_key(), public_key(id));
    json::Value j = peer_addr_to_json(ep->addr());
    EXPECT_EQ(j["id"], ep->id_hex());
    // Loopback binds exactly one IPv4 and one IPv6 loopback address.
    auto ips = ep->addr().ip_addrs();
    ASSERT_EQ(ips.size(), 2u);
    // rfind with position 0 matches only at the start, so these lines check prefixes and leave the
    // port open.
    EXPECT_EQ(ips[0].to_string().rfind("127.0.0.1:", 0), 0u);
    EXPECT_EQ(ips[1].to_string().rfind("[::1]:", 0), 0u);
}

TEST_F(EndpointTest, FailedConnectsSayConnectFailed) {
    Identity ia = generate_identity();
    Identity ib = generate_identity();
    auto a = bind_loopback(ia, {std::string(ALPN_NET)});
    auto b = bind_loopback(ib, {std::string(ALPN_PAIR_MEET)});
    ASSERT_TRUE(a && b);
    // Keeps b's real addresses but swaps in a fresh key. The connection reaches b and can fail
    // only on the key check.
    PeerAddr wrong_id = b->addr();
    wrong_id.id = public_key(generate_identity());
    auto r = run([](NetEndpoint a, PeerAddr b_addr, PeerAddr wrong) -> rt::Task<std::pair<std::string, std::string>> {
        auto alpn = co_await endpoint_dial(a, b_addr);  // b accepts only the meet protocol
        // b accepts ALPN_PAIR_MEET, so this failure comes from the id mismatch alone.
        auto id = co_await connect(a, wrong, ALPN_PAIR_MEET);
        co_return std::pair(alpn ? std::string("connected") : alpn.error().fmt(),
                            id ? std::string("connected") : id.error().fmt());
    }(*a, b->addr(), wrong_id));
    // The detail after the prefix comes from the connection attempt, so only the prefix is
    // checked.
    EXPECT_EQ(r.first.rfind("connect failed: ", 0), 0u) << r.first;
    EXPECT_EQ(r.second, "connect failed: peer is not the dialed endpoint id");
}

TEST(EndpointErrorTest, Texts) {
    EXPECT_EQ(EndpointError::bind("x").fmt(), "endpoint bind failed: x");
    EXPECT_EQ(EndpointError::connect("y").fmt(), "connect failed: y");
}

TEST(EndpointErrorTest, BindOnATakenPortFails) {
    Identity i1 = generate_identity();
    Identity i2 = generate_identity();
    auto first = NetEndpoint::bind_now(i1, RelayChoice::disabled(), true, {std::string(ALPN_NET)},
                                       BindMode::loopback());
    ASSERT_TRUE(first);
    // Index 0 is the IPv4 loopback address, following the order checked in
    // IdHexIsTheIdentityKeyAndTheAddressId.
    std::uint16_t port = first->addr().ip_addrs()[0].port;
    auto second = NetEndpoint::bind_now(i2, RelayChoice::disabled(), true, {std::string(ALPN_NET)},
                                        BindMode::fixed_port(port));
    // 0.0.0.0:port collides with 127.0.0.1:port.
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().fmt().rfind("endpoint bind failed: bind 0.0.0.0:", 0), 0u) << second.error().fmt();
}

TEST(TransportConfigTest, KeepAliveFifteenIdleSixtyAndNewEachTime) {
    auto a = endpoint_transport_config();
    auto b = endpoint_transport_config();
    EXPECT_EQ(a->keep_alive_interval, std::chrono::seconds(15));
    EXPECT_EQ(a->max_idle_timeout, std::chrono::seconds(60));
    // Each call builds a new config object, so changing one leaves the others as they were.
    EXPECT_NE(a.get(), b.get());
}

PeerAddr sample_addr() {
    // A fixed secret gives the same key on every run.
    Identity id = identity_from_secret(std::array<std::uint8_t, 32>{1});
    PeerAddr a{public_key(id), {}};
    // Inserted in an order unlike the written one, so the JSON test shows the set's ordering, not
    // the insertion order.
    a.addrs.insert(TransportAddr::from_ip(*SocketAddr::parse("[::1]:7000")));
    a.addrs.insert(TransportAddr::from_ip(*SocketAddr::parse("127.0.0.1:9000")));
    a.addrs.insert(TransportAddr::from_ip(*SocketAddr::parse("127.0.0.1:80")));
    a.addrs.insert(TransportAddr::relay("https://relay.example/"));
    return a;
}

TEST(PeerAddrJsonTest, WritesIdThenAddrsInSetOrder) {
    PeerAddr a = sample_addr();
    auto text = json::to_compact(peer_addr_to_json(a));
    ASSERT_TRUE(text);
    // Written order is id, then addrs. The relay comes first, then IPv4 by port (80 before 9000),
    // then IPv6.
    EXPECT_EQ(*text, "{\"id\":\"" + public_key_hex(a.id) +
                         "\",\"addrs\":[{\"Relay\":\"https://relay.example/\"},{\"Ip\":\"127.0.0.1:80\"},"
                         "{\"Ip\":\"127.0.0.1:9000\"},{\"Ip\":\"[::1]:7000\"}]}");
    // Decoding the written JSON gives back an equal PeerAddr.
    auto back = peer_addr_from_json(peer_addr_to_json(a));
    ASSERT_TRUE(back) << back.error().fmt();
    EXPECT_EQ(*back, a);
}

// The cases show the following rules. Member order and unknown members are ignored. Both fields
// are required and may not repeat. The id must be hex of exactly 32 bytes. An Ip value must be a
// literal socket address, with IPv6 in brackets. A Custom value may hold any JSON except a
// repeated member name at any depth.
TEST(PeerAddrJsonTest, ReadingRules) {
    std::string id = public_key_hex(sample_addr().id);
    struct Case {
        std::string text;
        std::string error;  // empty: decodes
    } cases[] = {
        {"{\"id\":\"" + id + "\",\"addrs\":[]}", ""},
        {"{\"addrs\":[{\"Ip\":\"[::1]:5\"}],\"extra\":1,\"id\":\"" + id + "\"}", ""},
        {"{\"addrs\":[]}", "missing field `id`"},
        {"{\"id\":\"" + id + "\"}", "missing field `addrs`"},
        {"{\"id\":\"" + id + "\",\"id\":\"" + id + "\",\"addrs\":[]}", "duplicate field `id`"},
        {"{\"id\":\"" + id + "\",\"addrs\":[],\"addrs\":[]}", "duplicate field `addrs`"},
        {"\"" + id + "\"", "invalid type: string \"" + id + "\", expected struct PeerAddr"},
        {"{\"id\":\"zz\",\"addrs\":[]}", "invalid hex"},
        {"{\"id\":\"abcd\",\"addrs\":[]}", "bad length: expected 32 bytes, got 2"},
        {"{\"id\":5,\"addrs\":[]}", "invalid type: integer `5`, expected a string"},
        {"{\"id\":\"" + id + "\",\"addrs\":{}}", "invalid type: map, expected a sequence"},
        {"{\"id\":\"" + id + "\",\"addrs\":[{\"Dns\":\"x\"}]}",
         "unknown variant `Dns`, expected one of `Relay`, `Ip`, `Custom`"},
        {"{\"id\":\"" + id + "\",\"addrs\":[{\"Ip\":\"localhost:5\"}]}", "invalid socket address syntax"},
        {"{\"id\":\"" + id + "\",\"addrs\":[{\"Ip\":\"::1:5\"}]}", "invalid socket address syntax"},
        {"{\"id\":\"" + id + "\",\"addrs\":[\"Ip\"]}", "invalid type: string \"Ip\", expected enum TransportAddr"},
        {"{\"id\":\"" + id + "\",\"addrs\":[{\"Custom\":{\"a\":1,\"b\":[{\"a\":2}]}}]}", ""},
        {"{\"id\":\"" + id + "\",\"addrs\":[{\"Custom\":{\"a\":1,\"a\":2}}]}",
         "Custom address with a repeated member name"},
        {"{\"id\":\"" + id + "\",\"addrs\":[{\"Custom\":[{\"x\":{\"a\":1,\"a\":1}}]}]}",
         "Custom address with a repeated member name"},
    };
    for (const auto& c : cases) {
        auto r = peer_addr_from_json_text(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.text << ": " << (r ? "" : r.error().fmt());
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().fmt(), c.error) << c.text;
        }
    }
}

// A Custom address goes out as it came in, members in their order.
TEST(PeerAddrJsonTest, ACustomAddressIsWrittenBackAsItWasRead) {
    const std::string text = "{\"id\":\"" + public_key_hex(sample_addr().id) +
                             "\",\"addrs\":[{\"Custom\":{\"z\":1,\"a\":{\"k\":[true,null]}}}]}";
    auto r = peer_addr_from_json_text(text);
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ(json::to_compact(peer_addr_to_json(*r)), text);
}

TEST(PeerAddrJsonTest, IpMembersCarryThePortAfterTheLastColon) {
    auto r = peer_addr_from_json_text("{\"id\":\"" + public_key_hex(sample_addr().id) +
                                      "\",\"addrs\":[{\"Ip\":\"[2001:db8::1]:443\"},{\"Ip\":\"10.0.0.1:1\"}]}");
    ASSERT_TRUE(r);
    // ip_addrs lists IPv4 before IPv6, although the IPv6 member came first in the text.
    auto ips = r->ip_addrs();
    ASSERT_EQ(ips.size(), 2u);
    EXPECT_EQ(ips[0].to_string(), "10.0.0.1:1");
    // The port is read after the closing bracket, so the colons inside an IPv6 address do not
    // split it.
    EXPECT_EQ(ips[1].port, 443);
    EXPECT_EQ(ips[1].to_string(), "[2001:db8::1]:443");
}

}  // namespace
}  // namespace kiv
