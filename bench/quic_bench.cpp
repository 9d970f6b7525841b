// Loopback figures of the peer endpoint, over five runs: dial-to-confirmed
// latency (the median of 50 dials per run), one-stream throughput for 256 MiB
// whose checksum is verified at the receiver, the same bytes over a plain TCP
// loopback socket in the same run, and the minor page faults per MiB of the
// QUIC transfer. The summary gives medians over the runs and the spread of
// each throughput, with the load average at every run (the machine may be
// shared).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <thread>
#include <vector>

#include "bench.h"
#include "stream_sum.h"
#include "crypto/secret.h"
#include "keys/identity.h"
#include "net/endpoint.h"
#include "net/pairing/clock.h"
#include "rt/rt.h"

namespace {

using kiv::bench::Clock;
using kiv::bench::median;
using kiv::bench::seconds_since;
using kiv::bench::StreamSum;
// 256 MiB sent as 256 pieces of 1 MiB; every loop runs while i * PIECE < BYTES, which stops at
// exactly BYTES because BYTES is a multiple of PIECE.
constexpr std::size_t BYTES = 256u << 20;
constexpr std::size_t PIECE = 1u << 20;
constexpr std::size_t PIECE_SHIFT = 4096;  // the source window moves by up to this much per piece
constexpr int DIALS = 50;
constexpr int RUNS = 5;

// Spread of a set of figures: (max - min) / median.
double spread(const std::vector<double>& v) {
    // Needs a non-empty set: for throughputs 90, 100 and 110 it gives (110 - 90) / 100 = 0.2,
    // printed as 20%.
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return (*hi - *lo) / median(v);
}

// The bytes every transfer sends: 1 MiB pieces cut from random bytes at a
// moving offset, so no two neighbouring pieces are alike.
struct Payload {
    std::vector<std::byte> source;
    std::uint64_t sum = 0;

    // The source holds PIECE + PIECE_SHIFT bytes so that a window starting at any offset below
    // PIECE_SHIFT still fits. The checksum is computed once here over the same piece sequence the
    // senders use, so each receiver's sum must equal it.
    Payload() : source(PIECE + PIECE_SHIFT) {
        kiv::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(source.data()), source.size()));
        StreamSum s;
        for (std::size_t i = 0; i * PIECE < BYTES; ++i) s.add(piece(i));
        sum = s.value();
    }
    std::span<const std::byte> piece(std::size_t i) const {
        // The offset is (i * 4181) % 4096, so it always lies in 0..4095: piece 0 starts at 0,
        // piece 1 at 85, piece 2 at 170.
        return std::span(source).subspan((i * 37 * 113) % PIECE_SHIFT, PIECE);
    }
};

// Counts faults of the whole process, the runtime's threads and the receiver included; callers use
// the difference of two readings.
long minor_faults() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_minflt;
}

// Serves the dial loop: each accepted connection goes into `keep`, which one_run clears after the
// dials. It returns when an accept fails and otherwise runs until aborted.
kiv::rt::Task<void> accept_forever(kiv::NetEndpoint ep, std::shared_ptr<std::vector<kiv::quic::Connection>> keep) {
    for (;;) {
        auto in = co_await kiv::endpoint_accept(ep);
        if (!in) co_return;
        auto c = co_await in->accept();
        if (c) keep->push_back(*c);
    }
}

// Each sample covers only the endpoint_dial call, and each connection is closed before the next
// dial. On the first failure it returns fewer than DIALS samples, which one_run treats as a failed
// run.
kiv::rt::Task<std::vector<double>> dial_many(kiv::NetEndpoint a, kiv::PeerAddr b) {
    std::vector<double> ms;
    for (int i = 0; i < DIALS; ++i) {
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

struct Transfer {
    double seconds = 0;
    long faults = 0;
};

kiv::rt::Task<std::optional<Transfer>> quic_bytes(kiv::NetEndpoint a, kiv::NetEndpoint b, const Payload* payload) {
    // The receiver is spawned before the dial so it is already waiting on b. On any accept failure
    // it returns an empty sum, which then fails the check below.
    auto acc = kiv::rt::spawn([](kiv::NetEndpoint b) -> kiv::rt::Task<StreamSum> {
        StreamSum sum;
        auto in = co_await kiv::endpoint_accept(b);
        if (!in) co_return sum;
        auto c = co_await in->accept();
        if (!c) co_return sum;
        auto st = co_await c->accept_bi();
        if (!st) co_return sum;
        std::vector<std::byte> buf(1 << 16);
        for (;;) {
            auto n = co_await st->recv.read_some(buf);
            // An error or a zero-length read (the end of the stream after finish) ends the loop.
            if (!n || *n == 0) break;
            sum.add(std::span(buf).first(*n));
        }
        co_return sum;
    }(b.clone()));
    auto c = co_await kiv::endpoint_dial(a, b.addr());
    if (!c) co_return std::nullopt;
    auto st = co_await c->open_bi();
    if (!st) co_return std::nullopt;
    // Faults and the clock start after the stream is open, so the handshake counts in neither.
    long f0 = minor_faults();
    auto t0 = Clock::now();
    for (std::size_t i = 0; i * PIECE < BYTES; ++i) {
        if (!co_await st->send.write_all(payload->piece(i))) co_return std::nullopt;
    }
    (void)co_await st->send.finish();
    // The clock stops only after the receiver has summed every byte, so the figure covers delivery
    // and not just queuing on the sender.
    auto got = co_await acc.join();
    Transfer t{seconds_since(t0), minor_faults() - f0};
    // A short or altered stream discards the run rather than reporting a throughput.
    if (!got || got->total() != BYTES || got->value() != payload->sum) {
        std::fprintf(stderr, "QUIC stream delivered %zu bytes, checksum %s\n", got ? got->total() : 0,
                     got && got->value() == payload->sum ? "right" : "wrong");
        co_return std::nullopt;
    }
    co_return t;
}

// The listener binds loopback with a zeroed port, so the kernel picks one and getsockname reads it
// back for the connect. A failed send leaves a short total, which the checksum check rejects.
std::optional<double> tcp_bytes(const Payload& payload) {
    int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(ls, 1);
    socklen_t len = sizeof sa;
    ::getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len);
    StreamSum sum;
    std::thread reader([&] {
        int s = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        std::vector<std::byte> buf(1 << 16);
        for (;;) {
            ssize_t n = ::read(s, buf.data(), buf.size());
            if (n <= 0) break;
            sum.add(std::span(buf).first(static_cast<std::size_t>(n)));
        }
        ::close(s);
    });
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    auto t0 = Clock::now();
    for (std::size_t i = 0; i * PIECE < BYTES; ++i) {
        auto p = payload.piece(i);
        for (std::size_t off = 0; off < p.size();) {
            ssize_t n = ::send(c, p.data() + off, p.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
    }
    ::shutdown(c, SHUT_WR);
    reader.join();
    double secs = seconds_since(t0);
    ::close(c);
    ::close(ls);
    if (sum.total() != BYTES || sum.value() != payload.sum) return std::nullopt;
    return secs;
}

struct Run {
    double load = 0;
    double dial_ms = 0;
    double dial_first_ms = 0;
    double quic_mbs = 0;
    double tcp_mbs = 0;
    double faults_per_mib = 0;
};

// Every run uses two fresh identities and loopback endpoints with no relay. The dials, the QUIC
// transfer and the TCP transfer run one after another, never concurrently.
std::optional<Run> one_run(const std::shared_ptr<kiv::rt::Runtime>& rt, const Payload& payload) {
    std::vector<std::string> alpns = {std::string(kiv::ALPN_NET)};
    kiv::Identity ia = kiv::generate_identity();
    kiv::Identity ib = kiv::generate_identity();
    auto a = kiv::NetEndpoint::bind_now(ia, kiv::RelayChoice::disabled(), true, alpns, kiv::BindMode::loopback());
    auto b = kiv::NetEndpoint::bind_now(ib, kiv::RelayChoice::disabled(), true, alpns, kiv::BindMode::loopback());
    if (!a || !b) {
        std::fprintf(stderr, "bind failed\n");
        return std::nullopt;
    }
    Run r;
    r.load = kiv::bench::load_now();
    auto keep = std::make_shared<std::vector<kiv::quic::Connection>>();
    auto acceptor = rt->spawn(accept_forever(b->clone(), keep));
    auto ms = rt->block_on(dial_many(a->clone(), b->addr()));
    // The acceptor is stopped before the transfer, so that from then on only quic_bytes' receiver
    // accepts on b.
    acceptor.abort();
    (void)acceptor.wait_blocking();
    keep->clear();
    if (!ms || ms->size() != DIALS) return std::nullopt;
    // The first dial is recorded on its own next to the median of all 50.
    r.dial_first_ms = ms->front();
    r.dial_ms = median(*ms);

    auto q = rt->block_on(quic_bytes(a->clone(), b->clone(), &payload));
    auto t = tcp_bytes(payload);
    // q holds the block_on result wrapping quic_bytes' optional, so both layers must hold a value.
    if (!q || !*q || !t) {
        std::fprintf(stderr, "transfer failed\n");
        return std::nullopt;
    }
    // Decimal megabytes: 256 MiB is 268.435456 MB. BYTES >> 20 is 256, the MiB count used for
    // faults.
    double mb = static_cast<double>(BYTES) / 1e6;
    r.quic_mbs = mb / (*q)->seconds;
    r.tcp_mbs = mb / *t;
    r.faults_per_mib = static_cast<double>((*q)->faults) / static_cast<double>(BYTES >> 20);
    return r;
}

}  // namespace

int main() {
    kiv::set_ntp_enabled(false);
    kiv::ensure_sodium();
    auto started = kiv::rt::Runtime::start("quic-bench", 2);
    if (!started) {
        std::fprintf(stderr, "runtime: %s\n", started.error().text.c_str());
        kiv::bench::finish(1);
    }
    auto rt = std::move(*started);
    // Built once and reused by every run and both transports, so every checksum is compared
    // against the same bytes.
    Payload payload;
    std::vector<Run> runs;
    std::printf("run  load   dial median  first dial  QUIC MB/s  TCP MB/s  QUIC/TCP  faults/MiB\n");
    for (int i = 0; i < RUNS; ++i) {
        auto r = one_run(rt, payload);
        // Any failed run ends the program with status 1 and prints no summary.
        if (!r) kiv::bench::finish(1);
        runs.push_back(*r);
        std::printf("%3d  %5.2f  %8.3f ms  %7.3f ms  %9.1f  %8.1f  %8.3f  %10.1f\n", i + 1, r->load, r->dial_ms,
                    r->dial_first_ms, r->quic_mbs, r->tcp_mbs, r->quic_mbs / r->tcp_mbs, r->faults_per_mib);
    }
    // Pulls one figure from every run into a vector for median and spread.
    auto col = [&](auto f) {
        std::vector<double> v;
        for (const auto& r : runs) v.push_back(f(r));
        return v;
    };
    auto dial = col([](const Run& r) { return r.dial_ms; });
    auto quic = col([](const Run& r) { return r.quic_mbs; });
    auto tcp = col([](const Run& r) { return r.tcp_mbs; });
    // This is the median of the per-run ratios, so it can differ from dividing the two medians.
    auto ratio = col([](const Run& r) { return r.quic_mbs / r.tcp_mbs; });
    auto faults = col([](const Run& r) { return r.faults_per_mib; });
    auto load = col([](const Run& r) { return r.load; });
    std::printf("medians of %d runs (load %.2f to %.2f):\n", RUNS, *std::min_element(load.begin(), load.end()),
                *std::max_element(load.begin(), load.end()));
    std::printf("  dial to confirmed: %.3f ms (%d dials per run, spread %.0f%%)\n", median(dial), DIALS,
                100 * spread(dial));
    std::printf("  one QUIC stream, 256 MiB, checksum verified: %.1f MB/s (spread %.0f%%)\n", median(quic),
                100 * spread(quic));
    std::printf("  plain TCP loopback, same bytes: %.1f MB/s (spread %.0f%%)\n", median(tcp), 100 * spread(tcp));
    std::printf("  QUIC/TCP throughput ratio: %.3f\n", median(ratio));
    std::printf("  minor page faults per MiB sent over QUIC: %.1f\n", median(faults));
    kiv::bench::finish(0);
}
