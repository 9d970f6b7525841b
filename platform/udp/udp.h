#pragma once
// UDP datagram sockets over IPv4 and the resolution of "host:port" texts, for
// small blocking request-and-answer exchanges such as a time-server query.
// Every call blocks the calling thread, bounded by the socket's timeouts or
// its own bound.
// Descriptors are close-on-exec.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/io_error.h"

namespace kiv::udp {

// Addr4: an IPv4 address and a port.
struct Addr4 {
    std::array<std::uint8_t, 4> ip{};
    std::uint16_t port = 0;

    static Addr4 any(std::uint16_t port = 0) { return {{0, 0, 0, 0}, port}; }
    static Addr4 loopback(std::uint16_t port = 0) { return {{127, 0, 0, 1}, port}; }

    // "127.0.0.1:123".
    std::string to_string() const;

    bool operator==(const Addr4&) const = default;
};

// The first IPv4 address of `host_port`: a host name or dotted address, a
// colon (the last one in the text) and a decimal port from 1 to 65535. The
// lookup runs on a thread of its own, and the caller waits for it at most
// `bound`; a lookup that takes longer finishes unseen.
// Errors: InvalidInput "bad host:port {text}" when the text is not of that
// form (nothing is looked up then); NotFound "cannot resolve {host}: {reason}"
// when the lookup fails or yields no IPv4 address; TimedOut "cannot resolve
// {host}: timed out" when the bound passes first.
IoResult<Addr4> resolve_v4(std::string_view host_port, std::chrono::milliseconds bound);

// Socket: one bound UDP socket; owns its descriptor.
class Socket {
public:
    // A socket bound to `local` (port 0: the system picks one).
    // Errors: the OS error.
    static IoResult<Socket> bind(const Addr4& local);

    Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Socket& operator=(Socket&& o) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    // Bounds every later send and receive by `timeout` (rounded up to whole
    // microseconds; zero or less is taken as one microsecond, never as
    // "wait forever"). Errors: the OS error.
    IoResult<void> set_timeouts(std::chrono::microseconds timeout);

    // Ties the socket to one peer: send goes there, and datagrams from any
    // other address are dropped before recv sees them. Errors: the OS error.
    IoResult<void> connect(const Addr4& peer);

    // Sends one datagram to the connected peer; the bytes sent.
    // Errors: TimedOut "timed out"; the OS error.
    IoResult<std::size_t> send(std::span<const std::uint8_t> datagram);
    // Receives one datagram from the connected peer; a longer one is cut to
    // `buf`. The bytes kept. Errors: TimedOut "timed out"; the OS error (a
    // peer port known to be closed: connection refused).
    IoResult<std::size_t> recv(std::span<std::uint8_t> buf);

    // Sends one datagram to `to`. Errors as send.
    IoResult<std::size_t> send_to(std::span<const std::uint8_t> datagram, const Addr4& to);
    // Receives one datagram from anyone, cut to `buf`: the bytes kept and the
    // sender. Errors as recv.
    IoResult<std::pair<std::size_t, Addr4>> recv_from(std::span<std::uint8_t> buf);

    // The bound address with its actual port. Errors: the OS error.
    IoResult<Addr4> local_addr() const;

private:
    explicit Socket(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace kiv::udp
