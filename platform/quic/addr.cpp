/*
 * Builds, parses, prints and classifies SocketAddr values, and lists the machine's interface
 * addresses. An address is kept as raw network-order bytes in a 16-byte array, with IPv4 in the
 * first four. parse and to_string therefore convert through inet_pton and inet_ntop, while
 * is_unspecified and is_loopback scan the bytes directly. interface_addrs walks the getifaddrs
 * list once and frees it before returning.
 */
#include "quic/addr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace kiv::quic {

SocketAddr SocketAddr::v4_addr(std::array<std::uint8_t, 4> a, std::uint16_t port) {
    SocketAddr s;
    // Only four bytes are written; the other twelve keep their zero, which the defaulted
    // comparison and is_unspecified depend on.
    std::memcpy(s.ip.data(), a.data(), 4);
    s.port = port;
    return s;
}

SocketAddr SocketAddr::v6_addr(std::array<std::uint8_t, 16> a, std::uint16_t port) {
    SocketAddr s;
    s.v6 = true;
    s.ip = a;
    s.port = port;
    return s;
}

SocketAddr SocketAddr::loopback_v6(std::uint16_t port) {
    std::array<std::uint8_t, 16> a{};
    // ::1 is fifteen zero bytes followed by a 1.
    a[15] = 1;
    return v6_addr(a, port);
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
    // rfind takes the last colon, so "[::1]:5000" splits before the port rather than inside the
    // brackets.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 >= text.size()) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    std::string_view port_text = text.substr(colon + 1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The digits must fill the whole port text and fit 16 bits, so "5000x" and "70000" both give
    // none.
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) return std::nullopt;
    SocketAddr s;
    s.port = static_cast<std::uint16_t>(port);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        // inet_pton reads a NUL-terminated string, which a string_view slice does not provide,
        // hence the copy.
        std::string h(host.substr(1, host.size() - 2));
        if (inet_pton(AF_INET6, h.c_str(), s.ip.data()) != 1) return std::nullopt;
        s.v6 = true;
        return s;
    }
    std::string h(host);
    // An unbracketed host containing a colon, such as "::1:5000", is refused outright.
    if (h.find(':') != std::string::npos) return std::nullopt;
    if (inet_pton(AF_INET, h.c_str(), s.ip.data()) != 1) return std::nullopt;
    return s;
}

std::string SocketAddr::to_string() const {
    // INET6_ADDRSTRLEN is large enough for the text of either family.
    char buf[INET6_ADDRSTRLEN] = {};
    if (v6) {
        inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
        return "[" + std::string(buf) + "]:" + std::to_string(port);
    }
    inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port);
}

bool SocketAddr::is_unspecified() const {
    std::size_t n = v6 ? 16 : 4;
    for (std::size_t i = 0; i < n; ++i)
        if (ip[i] != 0) return false;
    return true;
}

bool SocketAddr::is_loopback() const {
    // Any 127.x.x.x is IPv4 loopback; for IPv6 only exactly ::1 counts.
    if (!v6) return ip[0] == 127;
    for (std::size_t i = 0; i < 15; ++i)
        if (ip[i] != 0) return false;
    return ip[15] == 1;
}

std::vector<SocketAddr> interface_addrs(bool v6, std::uint16_t port) {
    std::vector<SocketAddr> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        if (!v6 && i->ifa_addr->sa_family == AF_INET) {
            std::array<std::uint8_t, 4> ip{};
            std::memcpy(ip.data(), &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
            out.push_back(SocketAddr::v4_addr(ip, port));
        } else if (v6 && i->ifa_addr->sa_family == AF_INET6) {
            auto* s6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
            // Scoped addresses are skipped because the text form cannot carry a scope id.
            if (s6->sin6_scope_id != 0) continue;
            std::array<std::uint8_t, 16> ip{};
            std::memcpy(ip.data(), &s6->sin6_addr, 16);
            out.push_back(SocketAddr::v6_addr(ip, port));
        }
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace kiv::quic
