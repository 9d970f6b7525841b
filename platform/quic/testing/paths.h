#pragma once
// Test support: paths to an endpoint on loopback that tests can shape: a
// UDP relay on 127.0.0.1 that delays every datagram (a path of a long round
// trip), and a socket that never answers (a silent path). Tests only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quic/addr.h"

namespace kiv::testing {

inline sockaddr_in sockaddr_v4(const quic::SocketAddr& a) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(a.port);
    std::memcpy(&s.sin_addr, a.ip.data(), 4);
    return s;
}

// A UDP socket bound to an IPv4 loopback address at a port of the
// system's choice; sets `addr` to where it is bound, or leaves it empty
// when that failed (the descriptor, if any, is still the caller's).
inline int loopback_udp(const char* ip, std::optional<quic::SocketAddr>& addr) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    socklen_t len = sizeof a;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        addr = quic::SocketAddr::parse(std::string(ip) + ":" + std::to_string(ntohs(a.sin_port)));
    return fd;
}

// DelayRelay: a UDP relay on 127.0.0.1 to one IPv4 endpoint address that
// holds every datagram `delay` in each direction: another path to that
// endpoint, of a round trip of twice the delay.
class DelayRelay {
public:
    DelayRelay(const quic::SocketAddr& to, std::chrono::milliseconds delay) : to_(sockaddr_v4(to)), delay_(delay) {
        fd_ = loopback_udp("127.0.0.1", addr_);
        if (addr_) thread_ = std::thread([this] { run(); });
    }
    ~DelayRelay() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    DelayRelay(const DelayRelay&) = delete;
    DelayRelay& operator=(const DelayRelay&) = delete;

    const std::optional<quic::SocketAddr>& addr() const { return addr_; }
    // From now on, datagrams wait `delay` (a test that needs its paths in
    // the order of their addresses sets the delays once both exist).
    void set_delay(std::chrono::milliseconds delay) { delay_ = delay; }
    // Datagrams from the dialing side: received, and passed on to the
    // endpoint once their delay was over.
    int dialed() const { return dialed_.load(); }
    int delivered() const { return delivered_.load(); }
    // Datagrams from the endpoint passed on to the dialing side.
    int returned() const { return returned_.load(); }

private:
    struct Held {
        std::chrono::steady_clock::time_point due;
        sockaddr_in to;
        std::vector<char> data;
    };

    void run() {
        std::deque<Held> held;  // in due order: every datagram waits as long
        sockaddr_in dialer{};
        std::vector<char> buf(65536);
        while (!stop_) {
            const auto now = std::chrono::steady_clock::now();
            while (!held.empty() && held.front().due <= now) {
                const Held& h = held.front();
                ::sendto(fd_, h.data.data(), h.data.size(), 0, reinterpret_cast<const sockaddr*>(&h.to), sizeof h.to);
                if (h.to.sin_port == to_.sin_port && h.to.sin_addr.s_addr == to_.sin_addr.s_addr) ++delivered_;
                else ++returned_;
                held.pop_front();
            }
            int wait_ms = 20;
            if (!held.empty())
                wait_ms = std::min<int>(
                    wait_ms,
                    static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(held.front().due - now).count()));
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, wait_ms) <= 0) continue;
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (n <= 0) continue;
            const bool from_peer = from.sin_port == to_.sin_port && from.sin_addr.s_addr == to_.sin_addr.s_addr;
            if (!from_peer) {
                dialer = from;
                ++dialed_;
            } else if (dialer.sin_port == 0) {
                continue;
            }
            held.push_back({std::chrono::steady_clock::now() + delay_.load(), from_peer ? dialer : to_,
                            std::vector<char>(buf.begin(), buf.begin() + n)});
        }
    }

    int fd_ = -1;
    sockaddr_in to_;
    std::atomic<std::chrono::milliseconds> delay_;
    std::optional<quic::SocketAddr> addr_;
    std::atomic<bool> stop_{false};
    std::atomic<int> dialed_{0};
    std::atomic<int> delivered_{0};
    std::atomic<int> returned_{0};
    std::thread thread_;
};

// SilentUdp: a UDP socket on a loopback address that takes datagrams and
// never answers, as a path to nowhere does.
class SilentUdp {
public:
    explicit SilentUdp(const char* ip) {
        fd_ = loopback_udp(ip, addr_);
    }
    ~SilentUdp() {
        if (fd_ >= 0) ::close(fd_);
    }
    SilentUdp(const SilentUdp&) = delete;
    SilentUdp& operator=(const SilentUdp&) = delete;
    const std::optional<quic::SocketAddr>& addr() const { return addr_; }

private:
    int fd_ = -1;
    std::optional<quic::SocketAddr> addr_;
};

}  // namespace kiv::testing
