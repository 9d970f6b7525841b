#pragma once
// SocketAddr: an IPv4 or IPv6 address with a port, the transport address of a
// QUIC endpoint. Ordered IPv4 before IPv6, then by address bytes, then port,
// so a set of them has one stable order.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::quic {

struct SocketAddr {
    bool v6 = false;
    // IPv4 uses the first 4 bytes; the rest stay zero.
    std::array<std::uint8_t, 16> ip{};
    std::uint16_t port = 0;

    static SocketAddr v4_addr(std::array<std::uint8_t, 4> a, std::uint16_t port);
    static SocketAddr v6_addr(std::array<std::uint8_t, 16> a, std::uint16_t port);
    static SocketAddr loopback_v4(std::uint16_t port) { return v4_addr({127, 0, 0, 1}, port); }
    static SocketAddr loopback_v6(std::uint16_t port);

    // "127.0.0.1:5000" or "[::1]:5000"; none for any other text (no host
    // names, no scope ids, the port required).
    static std::optional<SocketAddr> parse(std::string_view text);
    // The same notation parse reads.
    std::string to_string() const;

    bool is_unspecified() const;
    bool is_loopback() const;

    auto operator<=>(const SocketAddr&) const = default;
    bool operator==(const SocketAddr&) const = default;
};

// The addresses of this machine's network interfaces of one family, each
// with `port`, in the system's order. IPv6 addresses that need a scope (link
// local) are left out: the text form cannot carry one. Empty when the system
// cannot list its interfaces.
std::vector<SocketAddr> interface_addrs(bool v6, std::uint16_t port);

}  // namespace kiv::quic
