/*
 * Tests the UDP layer on loopback: how resolve_v4 parses "host:port" texts, and how datagrams pass
 * between sockets bound to ports the system picks. loopback_socket and addr_of record a failure
 * through gtest but still return a value, so a test can carry on. Each socket waits at most 5 s,
 * so a lost datagram fails a test rather than hanging it.
 */
#include "udp/udp.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace kiv::udp {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Port 0 lets the system pick a free port, which is why the tests ask addr_of for the real
// address.
Socket loopback_socket() {
    auto s = Socket::bind(Addr4::loopback());
    EXPECT_TRUE(s.has_value()) << s.error().fmt();
    EXPECT_TRUE(s->set_timeouts(5s).has_value());
    return std::move(*s);
}

Addr4 addr_of(const Socket& s) {
    auto a = s.local_addr();
    EXPECT_TRUE(a.has_value());
    // A default Addr4 lets the caller go on; the EXPECT failure is already recorded.
    return a ? *a : Addr4{};
}

TEST(UdpResolve, DottedAddressesAndMalformedTexts) {
    struct Case {
        std::string_view text;
        std::optional<Addr4> expected;  // none: InvalidInput
    };
    // "0123" is read as 123. "+12" and " 12" are refused because from_chars accepts neither a sign
    // nor a space. The last case has a NUL inside the host, which resolve_v4 refuses before any
    // lookup.
    const Case cases[] = {
        {"127.0.0.1:123", Addr4::loopback(123)},
        {"127.1.2.3:65535", Addr4{{127, 1, 2, 3}, 65535}},
        {"127.0.0.1:0123", Addr4::loopback(123)},
        {"", std::nullopt},
        {"127.0.0.1", std::nullopt},
        {":123", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1:0", std::nullopt},
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.1:12a", std::nullopt},
        {"127.0.0.1:+12", std::nullopt},
        {"127.0.0.1: 12", std::nullopt},
        {std::string_view("127.0.0.1\0x:12", 13), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        auto r = resolve_v4(c.text, 30s);
        if (c.expected) {
            ASSERT_TRUE(r.has_value()) << r.error().fmt();
            EXPECT_EQ(*r, *c.expected);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, IoKind::InvalidInput);
            EXPECT_EQ(r.error().text, "bad host:port " + std::string(c.text));
        }
    }
}

TEST(UdpSocket, DatagramsCrossWithTheirSenderAndALongOneIsCut) {
    Socket a = loopback_socket(), b = loopback_socket();
    const Bytes hello = {1, 2, 3, 4, 5};
    ASSERT_EQ(a.send_to(hello, addr_of(b)).value(), 5u);
    // A 3-byte buffer for a 5-byte datagram checks the cut: recv_from reports the 3 bytes kept,
    // not 5.
    Bytes buf(3);
    auto got = b.recv_from(buf);
    ASSERT_TRUE(got.has_value()) << got.error().fmt();
    EXPECT_EQ(got->first, 3u);
    EXPECT_EQ(got->second, addr_of(a));
    EXPECT_EQ(buf, (Bytes{1, 2, 3}));
}

TEST(UdpSocket, AConnectedSocketHearsOnlyItsPeer) {
    Socket client = loopback_socket(), peer = loopback_socket(), stranger = loopback_socket();
    ASSERT_TRUE(client.connect(addr_of(peer)).has_value());
    // The stranger's datagram is sent first, so a connect that did not filter would let
    // client.recv read 9 instead of 8.
    ASSERT_EQ(stranger.send_to(Bytes{9}, addr_of(client)).value(), 1u);
    ASSERT_EQ(client.send(Bytes{7}).value(), 1u);
    Bytes buf(4);
    auto request = peer.recv_from(buf);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->second, addr_of(client));
    ASSERT_EQ(peer.send_to(Bytes{8}, addr_of(client)).value(), 1u);
    auto answer = client.recv(buf);
    ASSERT_TRUE(answer.has_value()) << answer.error().fmt();
    EXPECT_EQ(*answer, 1u);
    EXPECT_EQ(buf[0], 8);  // the stranger's 9 never arrives
}

TEST(UdpSocket, AReceiveWithNothingComingTimesOut) {
    Socket s = loopback_socket();
    // 20 ms replaces the 5 s set by loopback_socket; os_fail maps the EAGAIN from the expired wait
    // to TimedOut "timed out".
    ASSERT_TRUE(s.set_timeouts(20ms).has_value());
    Bytes buf(4);
    auto r = s.recv_from(buf);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoKind::TimedOut);
    EXPECT_EQ(r.error().text, "timed out");
}

TEST(UdpSocket, BindingATakenPortFails) {
    Socket s = loopback_socket();
    // The same address and port are still held by s, so the second bind is expected to fail with
    // the kind AddrInUse.
    auto again = Socket::bind(addr_of(s));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, IoKind::AddrInUse);
}

}  // namespace
}  // namespace kiv::udp
