/*
 * Implements the UDP socket and resolve_v4 on POSIX sockets and getaddrinfo. Addr4 keeps the
 * address bytes in wire order and the port in host order; to_sockaddr and from_sockaddr convert
 * between Addr4 and sockaddr_in. Every send and receive passes through retrying, which repeats
 * calls cut short by EINTR, and then through os_fail, which turns the EAGAIN of an expired socket
 * timeout into TimedOut. resolve_v4 checks the text itself and runs the blocking lookup through
 * call_bounded.
 */
#include "udp/udp.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/thread.h"

namespace kiv::udp {

namespace {

// Only the port needs htons; the ip bytes are already in wire order, so loopback(123) gives the
// bytes 7F 00 00 01 and the port bytes 00 7B.
sockaddr_in to_sockaddr(const Addr4& a) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(a.port);
    std::memcpy(&s.sin_addr, a.ip.data(), 4);
    return s;
}

Addr4 from_sockaddr(const sockaddr_in& s) {
    Addr4 a;
    std::memcpy(a.ip.data(), &s.sin_addr, 4);
    a.port = ntohs(s.sin_port);
    return a;
}

// A receive or send timeout shows as EAGAIN on a blocking socket.
std::unexpected<IoError> os_fail(int err, std::string_view what) {
    // Both names are checked because a platform may give them different values.
    if (err == EAGAIN || err == EWOULDBLOCK) return io_fail(IoKind::TimedOut, "timed out");
    return io_errno(err, what);
}

// Retries a call interrupted by a signal; the result, or the failure's errno.
template <class F>
std::expected<ssize_t, int> retrying(F call) {
    for (;;) {
        const ssize_t n = call();
        // Zero counts as success, since an empty datagram is a valid result. errno is read
        // straight after the call, before anything else can change it.
        if (n >= 0) return n;
        if (errno != EINTR) return std::unexpected(errno);
    }
}

// The first IPv4 address of `host`, port `port`; blocks for as long as the
// system's lookup takes.
IoResult<Addr4> lookup_v4(const std::string& host, unsigned port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    // AI_NUMERICSERV fits because the service is always the decimal text made by to_string.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        // With EAI_SYSTEM the reason is in errno rather than in gai_strerror.
        const std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
        return io_fail(IoKind::NotFound, fmt::format("cannot resolve {}: {}", host, reason));
    }
    // This is the result when the list holds no usable IPv4 entry.
    IoResult<Addr4> result = io_fail(IoKind::NotFound, fmt::format("cannot resolve {}: no IPv4 address", host));
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        // The length check comes before copying sizeof(sockaddr_in) bytes out of ai_addr.
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in s{};
            std::memcpy(&s, ai->ai_addr, sizeof s);
            result = from_sockaddr(s);
            break;
        }
    }
    ::freeaddrinfo(found);
    // The address was copied out of the list before freeaddrinfo released it.
    return result;
}

}  // namespace

std::string Addr4::to_string() const { return fmt::format("{}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], port); }

IoResult<Addr4> resolve_v4(std::string_view host_port, std::chrono::milliseconds bound) {
    const auto bad = [&] { return io_fail(IoKind::InvalidInput, fmt::format("bad host:port {}", host_port)); };
    // Splitting at the last colon keeps any earlier colons in the host. A colon at position 0
    // means the host is empty.
    const std::size_t colon = host_port.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return bad();
    const std::string host(host_port.substr(0, colon));
    const std::string_view port_text = host_port.substr(colon + 1);
    unsigned port = 0;
    // from_chars skips no spaces and accepts no sign. "65536" parses but fails the range check,
    // and a value too large for unsigned sets ec. A NUL in the host is refused because c_str would
    // cut the name there.
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0 ||
        port > 65535 || host.find('\0') != std::string::npos)
        return bad();

    // The lookup has no timeout of its own: on a thread of its own it costs
    // only that thread when it hangs.
    auto found = call_bounded<IoResult<Addr4>>("name lookup", bound, [host, port] { return lookup_v4(host, port); });
    // An error from call_bounded is passed on as it is. An empty inner value is treated as the
    // bound passing first.
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return io_fail(IoKind::TimedOut, fmt::format("cannot resolve {}: timed out", host));
    return std::move(**found);
}

IoResult<Socket> Socket::bind(const Addr4& local) {
    // SOCK_CLOEXEC keeps the descriptor from passing into programs started by exec.
    OwnedFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return io_errno(errno, "udp socket");
    Socket sock(std::move(fd));
    const sockaddr_in s = to_sockaddr(local);
    if (::bind(sock.fd_.get(), reinterpret_cast<const sockaddr*>(&s), sizeof s) != 0)
        return io_errno(errno, fmt::format("bind {}", local.to_string()));
    return sock;
}

IoResult<void> Socket::set_timeouts(std::chrono::microseconds timeout) {
    // A zero timeval would mean no timeout at all.
    const auto us = timeout.count() > 0 ? timeout.count() : 1;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(us / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        return io_errno(errno, "receive timeout");
    // The send timeout uses the same value as the receive timeout.
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return io_errno(errno, "send timeout");
    return {};
}

IoResult<void> Socket::connect(const Addr4& peer) {
    const sockaddr_in s = to_sockaddr(peer);
    // connect returns int; the cast lets it share retrying with the calls that return ssize_t.
    auto r = retrying([&] { return ssize_t(::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&s), sizeof s)); });
    if (!r) return io_errno(r.error(), fmt::format("connect {}", peer.to_string()));
    return {};
}

IoResult<std::size_t> Socket::send(std::span<const std::uint8_t> datagram) {
    // MSG_NOSIGNAL stops send from raising SIGPIPE.
    auto r = retrying([&] { return ::send(fd_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL); });
    if (!r) return os_fail(r.error(), "send");
    return static_cast<std::size_t>(*r);
}

IoResult<std::size_t> Socket::recv(std::span<std::uint8_t> buf) {
    // On a datagram socket the count is the number of bytes kept in buf, never more than
    // buf.size().
    auto r = retrying([&] { return ::recv(fd_.get(), buf.data(), buf.size(), 0); });
    if (!r) return os_fail(r.error(), "receive");
    return static_cast<std::size_t>(*r);
}

IoResult<std::size_t> Socket::send_to(std::span<const std::uint8_t> datagram, const Addr4& to) {
    const sockaddr_in s = to_sockaddr(to);
    auto r = retrying([&] {
        return ::sendto(fd_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&s), sizeof s);
    });
    if (!r) return os_fail(r.error(), fmt::format("send to {}", to.to_string()));
    return static_cast<std::size_t>(*r);
}

IoResult<std::pair<std::size_t, Addr4>> Socket::recv_from(std::span<std::uint8_t> buf) {
    sockaddr_in s{};
    socklen_t len = sizeof s;
    auto r = retrying(
        [&] { return ::recvfrom(fd_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&s), &len); });
    if (!r) return os_fail(r.error(), "receive");
    return std::pair{static_cast<std::size_t>(*r), from_sockaddr(s)};
}

// After binding to port 0, this reports the port the system picked.
IoResult<Addr4> Socket::local_addr() const {
    sockaddr_in s{};
    socklen_t len = sizeof s;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&s), &len) != 0) return io_errno(errno, "local address");
    return from_sockaddr(s);
}

}  // namespace kiv::udp
