#include "quic/detail/udp.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>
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
        auto out = send_datagrams(tx->fd, rx->local_raw, slots.data(), STRIDE, lens, offload);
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
