// Loopback figures of the peer endpoint: dial-to-confirmed latency (median
// of 50 dials) and one-stream throughput for 256 MiB, next to the same bytes
// over a plain TCP loopback socket in the same run.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench.h"
#include "identity.h"
#include "net/endpoint.h"
#include "net/pairing/clock.h"
#include "rt/rt.h"

namespace {

using kiv::bench::Clock;
using kiv::bench::seconds_since;
constexpr std::size_t kBytes = 256u << 20;
constexpr int kDials = 50;

kiv::rt::Task<void> accept_forever(kiv::NetEndpoint ep, std::shared_ptr<std::vector<kiv::quic::Connection>> keep) {
    for (;;) {
        auto in = co_await kiv::endpoint_accept(ep);
        if (!in) co_return;
        auto c = co_await in->accept();
        if (c) keep->push_back(*c);
    }
}

kiv::rt::Task<std::vector<double>> dial_many(kiv::NetEndpoint a, kiv::PeerAddr b) {
    std::vector<double> ms;
    for (int i = 0; i < kDials; ++i) {
        auto t0 = Clock::now();
        auto c = co_await kiv::endpoint_dial(a, b);
        double t = seconds_since(t0) * 1000.0;
        if (!c) {
            std::fprintf(stderr, "dial failed: %s\n", c.error().fmt().c_str());
            co_return ms;
        }
        ms.push_back(t);
        c->close(0, "bench");
    }
    co_return ms;
}

kiv::rt::Task<double> stream_bytes(kiv::NetEndpoint a, kiv::NetEndpoint b) {
    auto acc = kiv::rt::spawn([](kiv::NetEndpoint b) -> kiv::rt::Task<std::size_t> {
        auto in = co_await kiv::endpoint_accept(b);
        if (!in) co_return 0;
        auto c = co_await in->accept();
        if (!c) co_return 0;
        auto st = co_await c->accept_bi();
        if (!st) co_return 0;
        std::vector<std::byte> buf(1 << 16);
        std::size_t total = 0;
        for (;;) {
            auto n = co_await st->recv.read_some(buf);
            if (!n || *n == 0) break;
            total += *n;
        }
        co_return total;
    }(b.clone()));
    auto c = co_await kiv::endpoint_dial(a, b.addr());
    if (!c) co_return 0.0;
    auto st = co_await c->open_bi();
    if (!st) co_return 0.0;
    std::vector<std::byte> piece(1u << 20, std::byte{0x5a});
    auto t0 = Clock::now();
    for (std::size_t sent = 0; sent < kBytes; sent += piece.size()) {
        if (!co_await st->send.write_all(piece)) co_return 0.0;
    }
    (void)co_await st->send.finish();
    auto got = co_await acc.join();
    double secs = seconds_since(t0);
    if (!got || *got != kBytes) {
        std::fprintf(stderr, "stream delivered %zu bytes\n", got ? *got : 0);
        co_return 0.0;
    }
    co_return secs;
}

double tcp_bytes() {
    int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(ls, 1);
    socklen_t len = sizeof sa;
    ::getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len);
    std::size_t received = 0;
    std::thread reader([&] {
        int s = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        std::vector<char> buf(1 << 16);
        for (;;) {
            ssize_t n = ::read(s, buf.data(), buf.size());
            if (n <= 0) break;
            received += static_cast<std::size_t>(n);
        }
        ::close(s);
    });
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    std::vector<char> piece(1u << 20, 0x5a);
    auto t0 = Clock::now();
    for (std::size_t sent = 0; sent < kBytes;) {
        ssize_t n = ::send(c, piece.data(), piece.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(c, SHUT_WR);
    reader.join();
    double secs = seconds_since(t0);
    ::close(c);
    ::close(ls);
    return received == kBytes ? secs : 0.0;
}

}  // namespace

int main() {
    kiv::set_ntp_enabled(false);
    auto rt = kiv::rt::Runtime::start("quic-bench", 2);
    std::vector<std::string> alpns = {std::string(kiv::ALPN_NET)};
    kiv::Identity ia = kiv::generate_identity();
    kiv::Identity ib = kiv::generate_identity();
    auto a = kiv::NetEndpoint::bind_now(ia, kiv::RelayChoice::disabled(), true, alpns, kiv::BindMode::loopback());
    auto b = kiv::NetEndpoint::bind_now(ib, kiv::RelayChoice::disabled(), true, alpns, kiv::BindMode::loopback());
    if (!a || !b) {
        std::fprintf(stderr, "bind failed\n");
        kiv::bench::finish(1);
    }

    auto keep = std::make_shared<std::vector<kiv::quic::Connection>>();
    auto acceptor = rt->spawn(accept_forever(b->clone(), keep));
    auto ms = rt->block_on(dial_many(a->clone(), b->addr()));
    acceptor.abort();
    (void)acceptor.wait_blocking();
    keep->clear();
    if (!ms || ms->size() != kDials) kiv::bench::finish(1);
    std::printf("dial to confirmed: median %.3f ms, min %.3f ms, max %.3f ms (%d dials)\n",
                kiv::bench::median(*ms), *std::min_element(ms->begin(), ms->end()),
                *std::max_element(ms->begin(), ms->end()), kDials);

    auto qs = rt->block_on(stream_bytes(a->clone(), b->clone()));
    double ts = tcp_bytes();
    if (!qs || *qs <= 0 || ts <= 0) kiv::bench::finish(1);
    double mb = static_cast<double>(kBytes) / 1e6;
    std::printf("one QUIC stream, 256 MiB: %.3f s, %.1f MB/s\n", *qs, mb / *qs);
    std::printf("plain TCP loopback, 256 MiB: %.3f s, %.1f MB/s\n", ts, mb / ts);
    std::printf("QUIC/TCP throughput ratio: %.3f\n", ts / *qs);
    std::printf("load average: %s\n", kiv::bench::load_average().c_str());
    kiv::bench::finish(0);
}
