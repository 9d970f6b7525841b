#include "quic/detail/udp.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kiv::quic::detail {
namespace {

TEST(UdpTest, BindChoosesAPortAndASecondBindThereFailsWithTheSystemsText) {
    auto a = bind_udp(SocketAddr::loopback_v4(0));
    ASSERT_TRUE(a) << a.error().text;
    EXPECT_NE(a->local.port, 0);
    EXPECT_TRUE(a->local.is_loopback());
    auto b = bind_udp(a->local);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().os_code, EADDRINUSE);
    EXPECT_EQ(b.error().text, "bind " + a->local.to_string() + ": Address already in use (os error 98)");
    close_udp(a->fd);
}

// Equal datagrams with a shorter last one (the shape offload takes), the
// same without offload (as on a path that is not loopback), and datagrams of
// mixed sizes (which go one by one) all arrive whole, in order, from the
// sender's address.
TEST(UdpTest, BatchesArriveAsSeparateDatagramsInOrder) {
    auto tx = bind_udp(SocketAddr::loopback_v4(0));
    auto rx = bind_udp(SocketAddr::loopback_v4(0));
    ASSERT_TRUE(tx && rx);
    constexpr std::size_t STRIDE = 2000;
    std::vector<std::uint8_t> slots(MAX_SEND_BATCH * STRIDE);
    for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = static_cast<std::uint8_t>(i / STRIDE + i % 251);
    RxBatch batch;
    struct Shape {
        std::vector<std::size_t> lens;
        bool offload;
    };
    const std::vector<Shape> shapes = {{{1200, 1200, 1200, 1200, 300}, true},
                                       {{1200, 1200, 1200, 1200, 300}, false},
                                       {{100, 1900, 5, 1200}, true}};
    for (const auto& [lens, offload] : shapes) {
        auto out = send_datagrams(tx->fd, rx->local_raw, tx->local_raw, slots.data(), STRIDE, lens, offload);
        EXPECT_EQ(out.done, lens.size());
        EXPECT_FALSE(out.would_block);
        std::size_t got = 0;
        while (got < lens.size()) {
            pollfd p{rx->fd, POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 5000), 1);
            std::size_t n = batch.receive(rx->fd);
            for (std::size_t k = 0; k < n; ++k, ++got) {
                ASSERT_LT(got, lens.size());
                auto d = batch.data(k);
                EXPECT_FALSE(batch.truncated(k));
                ASSERT_EQ(d.size(), lens[got]);
                EXPECT_EQ(std::memcmp(d.data(), slots.data() + got * STRIDE, d.size()), 0) << got;
                EXPECT_EQ(from_raw(batch.from(k)), tx->local);
            }
        }
    }
    close_udp(tx->fd);
    close_udp(rx->fd);
}

// A datagram the system refuses as too large (EMSGSIZE, as one past a
// path's MTU is) counts as sent and lost, and the ones after it still leave:
// the connection goes on as after any loss.
TEST(UdpTest, ADatagramTooLargeToSendIsLostAndTheRestLeave) {
    auto tx = bind_udp(SocketAddr::loopback_v4(0));
    auto rx = bind_udp(SocketAddr::loopback_v4(0));
    ASSERT_TRUE(tx && rx);
    constexpr std::size_t STRIDE = 66000;  // past the largest IPv4 datagram
    std::vector<std::uint8_t> slots(3 * STRIDE, 1);
    const std::vector<std::size_t> lens = {1200, STRIDE, 900};
    auto out = send_datagrams(tx->fd, rx->local_raw, tx->local_raw, slots.data(), STRIDE, lens, false);
    EXPECT_EQ(out.done, lens.size());
    EXPECT_FALSE(out.would_block);
    RxBatch batch;
    std::vector<std::size_t> got;
    while (got.size() < 2) {
        pollfd p{rx->fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        std::size_t n = batch.receive(rx->fd);
        for (std::size_t i = 0; i < n; ++i) got.push_back(batch.data(i).size());
    }
    EXPECT_EQ(got, (std::vector<std::size_t>{1200, 900}));
    close_udp(tx->fd);
    close_udp(rx->fd);
}

// A socket bound to the unspecified address learns which of the host's
// addresses each datagram was sent to, and a send leaves from the address it
// names, not from the one the system would choose (127.0.0.1 on loopback),
// with and without offload; an unspecified one lets the system choose.
TEST(UdpTest, ADatagramTellsWhereItArrivedAndLeavesFromTheAddressTheSendNames) {
    struct Case {
        const char* any;   // what both sockets are bound to
        const char* to;    // the address the datagrams are sent to (port added)
        const char* from;  // the source the send names, or the system's choice
        const char* seen;  // the source the receiver sees
        bool offload;
    };
    const Case cases[] = {
        {"0.0.0.0", "127.0.0.5", "127.0.0.7", "127.0.0.7", false},
        {"0.0.0.0", "127.0.0.5", "127.0.0.7", "127.0.0.7", true},
        {"0.0.0.0", "127.0.0.5", "0.0.0.0", "127.0.0.1", false},
        {"[::]", "[::1]", "[::1]", "[::1]", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.to) + " from " + k.from + (k.offload ? " offloaded" : ""));
        auto tx = bind_udp(*SocketAddr::parse(std::string(k.any) + ":0"));
        auto rx = bind_udp(*SocketAddr::parse(std::string(k.any) + ":0"));
        ASSERT_TRUE(tx && rx);
        const std::string rx_port = std::to_string(rx->local.port);
        const std::string tx_port = std::to_string(tx->local.port);
        const SocketAddr to = *SocketAddr::parse(std::string(k.to) + ":" + rx_port);
        const SocketAddr from = *SocketAddr::parse(std::string(k.from) + ":" + tx_port);
        const std::vector<std::size_t> lens = {1200, 1200, 700};
        std::vector<std::uint8_t> slots(lens.size() * 1200, 7);
        auto out = send_datagrams(tx->fd, to_raw(to), to_raw(from), slots.data(), 1200, lens, k.offload);
        EXPECT_EQ(out.done, lens.size());
        RxBatch batch;
        std::size_t got = 0;
        while (got < lens.size()) {
            pollfd p{rx->fd, POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 5000), 1);
            std::size_t n = batch.receive(rx->fd);
            for (std::size_t i = 0; i < n; ++i, ++got) {
                EXPECT_EQ(from_raw(batch.to(i, rx->local_raw).get()), to);
                EXPECT_EQ(from_raw(batch.from(i)), SocketAddr::parse(std::string(k.seen) + ":" + tx_port));
            }
        }
        close_udp(tx->fd);
        close_udp(rx->fd);
    }
}

// The route's source for a socket bound to the unspecified address is one
// of the host's own, with the socket's port; a socket bound to one address
// sends from it; an IPv4-mapped address has no route from an IPv6 socket.
TEST(UdpTest, TheRouteSourceIsTheAddressDatagramsLeaveFrom) {
    struct Case {
        const char* local;
        const char* remote;
        std::optional<std::string> source;  // none: no route
    };
    const Case cases[] = {
        {"0.0.0.0:4000", "127.0.0.5:9", "127.0.0.1:4000"},
        {"127.0.0.9:4000", "127.0.0.5:9", "127.0.0.9:4000"},
        {"[::]:4000", "[::1]:9", "[::1]:4000"},
        {"[::]:4000", "[::ffff:127.0.0.1]:9", std::nullopt},
        {"[::1]:4000", "[::ffff:127.0.0.1]:9", std::nullopt},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.local) + " to " + k.remote);
        auto got = route_source(to_raw(*SocketAddr::parse(k.local)), *SocketAddr::parse(k.remote));
        if (!k.source) {
            EXPECT_FALSE(got);
            continue;
        }
        ASSERT_TRUE(got);
        EXPECT_EQ(from_raw(got->get()), SocketAddr::parse(*k.source));
    }
}

TEST(UdpTest, RawAddressesRoundTripBothFamilies) {
    for (const char* text : {"127.0.0.1:9", "[::1]:65535", "10.1.2.3:0"}) {
        auto a = SocketAddr::parse(text);
        ASSERT_TRUE(a);
        RawAddr r = to_raw(*a);
        EXPECT_EQ(from_raw(r.get()), a) << text;
    }
}

}  // namespace
}  // namespace kiv::quic::detail
