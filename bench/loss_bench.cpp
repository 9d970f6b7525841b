// Streams of the peer endpoint over a lossy link: one endpoint in each of two
// network namespaces that bench/loss_bench.sh sets up (a veth pair with
// random loss). The program forks the accepting side into the second
// namespace and enters the first itself, each before any thread starts.
// Each stream carries --bytes in 1 MiB pieces, each written under the
// network host's send bound, as a "net-stream-send" would be. The stream's
// send buffer takes a few MiB at once, so the acceptor also reports its
// progress every 256 KiB, and each report is awaited under the same bound: a
// stream fails when that much time passes without progress, which is what a
// send at the bound would meet on a longer stream. At the end the acceptor
// answers with the checksum and length it read, which the sender verifies.
// Streams run --parallel at a time on one connection. Printed: each stream's
// outcome and MB/s, then how many completed, with the load average.
//
// bench-loss_bench --ns-dial NS --ns-accept NS --accept-addr IP:PORT
//                  [--streams 20] [--bytes 4194304] [--parallel 5]
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bench.h"
#include "crypto/secret.h"
#include "keys/identity.h"
#include "net/bounded.h"
#include "net/endpoint.h"
#include "net/nethost.h"
#include "net/pairing/clock.h"
#include "rt/rt.h"
#include "stream_sum.h"

namespace {

using kiv::bench::Clock;
using kiv::bench::seconds_since;
using kiv::bench::StreamSum;
constexpr std::size_t PIECE = 1u << 20;
constexpr std::size_t PIECE_SHIFT = 4096;
constexpr std::size_t REPORT_EVERY = 256u << 10;
// What the acceptor sends back: progress (final 0) and at the end the
// checksum (final 1).
struct Report {
    std::uint64_t final = 0;
    std::uint64_t sum = 0;
    std::uint64_t total = 0;
};
// The bound of every send, the reply's wait included: the network host's.
constexpr auto SEND_BOUND = std::chrono::milliseconds(kiv::DEFAULT_DIAL_TIMEOUT_MS);

struct Options {
    std::string ns_dial, ns_accept;
    kiv::quic::SocketAddr accept_addr;
    int streams = 20;
    std::size_t bytes = 4u << 20;
    int parallel = 5;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "%s\nusage: bench-loss_bench --ns-dial NS --ns-accept NS --accept-addr IP:PORT [--streams N] "
                 "[--bytes N] [--parallel N]\n",
                 why);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    bool have_addr = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) usage(("missing value for " + a).c_str());
        std::string v = argv[++i];
        if (a == "--ns-dial") o.ns_dial = v;
        else if (a == "--ns-accept") o.ns_accept = v;
        else if (a == "--accept-addr") {
            auto p = kiv::quic::SocketAddr::parse(v);
            if (!p || p->port == 0) usage("bad --accept-addr");
            o.accept_addr = *p;
            have_addr = true;
        } else if (a == "--streams") o.streams = std::atoi(v.c_str());
        else if (a == "--bytes") o.bytes = std::strtoull(v.c_str(), nullptr, 10);
        else if (a == "--parallel") o.parallel = std::atoi(v.c_str());
        else usage(("unknown option " + a).c_str());
    }
    if (o.ns_dial.empty() || o.ns_accept.empty() || !have_addr) usage("--ns-dial, --ns-accept and --accept-addr are needed");
    if (o.streams < 1 || o.parallel < 1 || o.bytes == 0) usage("--streams, --parallel and --bytes must be positive");
    return o;
}

// Moves this (still single-threaded) process into the named namespace.
void enter_netns(const std::string& name) {
    std::string path = "/run/netns/" + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "enter %s: %s\n", path.c_str(), std::strerror(errno));
        std::exit(2);
    }
    ::close(fd);
}

struct Payload {
    std::vector<std::byte> source;
    std::size_t bytes;
    std::uint64_t sum = 0;

    explicit Payload(std::size_t n) : source(PIECE + PIECE_SHIFT), bytes(n) {
        kiv::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(source.data()), source.size()));
        StreamSum s;
        for (std::size_t off = 0; off < bytes; off += PIECE) s.add(piece(off));
        sum = s.value();
    }
    std::span<const std::byte> piece(std::size_t off) const {
        std::size_t i = off / PIECE;
        return std::span(source).subspan((i * 37 * 113) % PIECE_SHIFT, std::min(PIECE, bytes - off));
    }
};

// ---- the accepting side ----

kiv::rt::Task<void> answer_stream(kiv::quic::BiStream st) {
    StreamSum sum;
    std::vector<std::byte> buf(1 << 16);
    std::size_t next_report = REPORT_EVERY;
    for (;;) {
        auto n = co_await st.recv.read_some(buf);
        if (!n) co_return;  // reset: the sender reports it
        if (*n == 0) break;
        sum.add(std::span(buf).first(*n));
        if (sum.total() >= next_report) {
            next_report = sum.total() + REPORT_EVERY;
            Report rep{0, 0, sum.total()};
            if (!co_await st.send.write_all(std::as_bytes(std::span(&rep, 1)))) co_return;
        }
    }
    Report rep{1, sum.value(), sum.total()};
    if (co_await st.send.write_all(std::as_bytes(std::span(&rep, 1)))) (void)co_await st.send.finish();
}

kiv::rt::Task<void> serve_conn(kiv::quic::Connection c) {
    for (;;) {
        auto st = co_await c.accept_bi();
        if (!st) co_return;
        kiv::rt::spawn(answer_stream(std::move(*st)));
    }
}

kiv::rt::Task<void> serve(kiv::NetEndpoint ep) {
    for (;;) {
        auto in = co_await kiv::endpoint_accept(ep);
        if (!in) co_return;
        auto c = co_await in->accept();
        if (c) kiv::rt::spawn(serve_conn(*c));
    }
}

[[noreturn]] void run_acceptor(const Options& o, const kiv::Identity& id, int ready_fd) {
    enter_netns(o.ns_accept);
    auto rt = kiv::rt::Runtime::start("loss-accept", 2);
    if (!rt) kiv::bench::finish(1);
    auto ep = kiv::NetEndpoint::bind_now(id, kiv::RelayChoice::disabled(), true, {std::string(kiv::ALPN_NET)},
                                         kiv::BindMode::fixed_port(o.accept_addr.port));
    if (!ep) {
        std::fprintf(stderr, "accepting side: %s\n", ep.error().fmt().c_str());
        kiv::bench::finish(1);
    }
    char one = 1;
    (void)!::write(ready_fd, &one, 1);
    ::close(ready_fd);
    (void)(*rt)->block_on(serve(ep->clone()));
    kiv::bench::finish(0);
}

// ---- the dialing side ----

struct Outcome {
    bool ok = false;
    double seconds = 0;
    std::size_t sent = 0;
    std::string why;
};

// The acceptor's reports until its last; the checksum's error or none.
kiv::rt::Task<std::optional<std::string>> await_reports(kiv::quic::RecvStream recv, const Payload* payload) {
    for (;;) {
        Report rep;
        auto r = co_await kiv::bounded(SEND_BOUND, recv.read_exact(std::as_writable_bytes(std::span(&rep, 1))));
        if (!r) co_return "progress: " + r.error().fmt();
        if (rep.final == 0) continue;
        if (rep.total != payload->bytes || rep.sum != payload->sum)
            co_return "checksum wrong: " + std::to_string(rep.total) + " bytes arrived";
        co_return std::nullopt;
    }
}

kiv::rt::Task<Outcome> one_stream(kiv::quic::Connection c, const Payload* payload) {
    Outcome out;
    auto t0 = Clock::now();
    auto st = co_await c.open_bi();
    if (!st) {
        out.why = st.error().fmt();
        co_return out;
    }
    auto reports = kiv::rt::spawn(await_reports(std::move(st->recv), payload));
    for (std::size_t off = 0; off < payload->bytes; off += PIECE) {
        auto w = co_await kiv::bounded(SEND_BOUND, st->send.write_all(payload->piece(off)));
        if (!w) {
            out.why = "send: " + w.error().fmt();
            reports.abort();
            co_return out;
        }
        out.sent = off + payload->piece(off).size();
    }
    if (auto f = co_await kiv::bounded(SEND_BOUND, st->send.finish()); !f) {
        out.why = "finish: " + f.error().fmt();
        reports.abort();
        co_return out;
    }
    auto r = co_await reports.join();
    if (!r) {
        out.why = "reports: " + r.error().fmt();
        co_return out;
    }
    if (*r) {
        out.why = **r;
        co_return out;
    }
    out.seconds = seconds_since(t0);
    out.ok = true;
    co_return out;
}

kiv::rt::Task<int> dial_all(const Options& o, kiv::NetEndpoint ep, kiv::PeerAddr peer, const Payload* payload) {
    auto c = co_await kiv::endpoint_dial(ep, peer);
    if (!c) {
        std::fprintf(stderr, "dial: %s\n", c.error().fmt().c_str());
        co_return 0;
    }
    int done = 0, ok = 0;
    double ok_seconds = 0, ok_bytes = 0;
    auto t0 = Clock::now();
    while (done < o.streams) {
        std::vector<kiv::rt::JoinHandle<Outcome>> batch;
        for (int k = 0; k < o.parallel && done + k < o.streams; ++k) batch.push_back(kiv::rt::spawn(one_stream(*c, payload)));
        for (auto& h : batch) {
            auto r = co_await h.join();
            ++done;
            Outcome out = r ? *r : Outcome{false, 0, 0, "task: " + r.error().fmt()};
            if (out.ok) {
                ++ok;
                ok_seconds += out.seconds;
                ok_bytes += static_cast<double>(payload->bytes);
                std::printf("stream %2d  complete  %7.2f s  %7.3f MB/s\n", done, out.seconds,
                            static_cast<double>(payload->bytes) / 1e6 / out.seconds);
            } else {
                std::printf("stream %2d  FAILED after %zu bytes sent: %s\n", done, out.sent, out.why.c_str());
            }
            std::fflush(stdout);
        }
    }
    double wall = seconds_since(t0);
    std::printf("%d of %d streams of %zu bytes complete within the %llu ms send bound, checksum verified\n", ok,
                o.streams, payload->bytes, static_cast<unsigned long long>(SEND_BOUND.count()));
    if (ok > 0)
        std::printf("  per completed stream: %.3f MB/s mean (%d at a time); all streams: %.3f MB/s over %.1f s\n",
                    ok_bytes / 1e6 / ok_seconds, o.parallel, ok_bytes / 1e6 / wall, wall);
    std::printf("  load average: %s\n", kiv::bench::load_average().c_str());
    co_return ok;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    kiv::set_ntp_enabled(false);
    kiv::ensure_sodium();
    kiv::Identity accept_id = kiv::generate_identity();
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return 2;
    std::fflush(stdout);
    pid_t child = ::fork();
    if (child < 0) return 2;
    if (child == 0) {
        ::close(ready[0]);
        run_acceptor(o, accept_id, ready[1]);
    }
    ::close(ready[1]);
    char one = 0;
    if (::read(ready[0], &one, 1) != 1) {
        ::waitpid(child, nullptr, 0);
        return 1;
    }
    ::close(ready[0]);
    enter_netns(o.ns_dial);
    Payload payload(o.bytes);
    int ok = 0;
    {
        auto rt = kiv::rt::Runtime::start("loss-dial", 2);
        if (!rt) kiv::bench::finish(1);
        auto ep = kiv::NetEndpoint::bind_now(kiv::generate_identity(), kiv::RelayChoice::disabled(), true,
                                             {std::string(kiv::ALPN_NET)}, kiv::BindMode::default_mode());
        if (!ep) {
            std::fprintf(stderr, "dialing side: %s\n", ep.error().fmt().c_str());
        } else {
            kiv::PeerAddr peer{accept_id.public_key(), {kiv::TransportAddr::from_ip(o.accept_addr)}};
            auto r = (*rt)->block_on(dial_all(o, ep->clone(), peer, &payload));
            ok = r ? *r : 0;
        }
    }
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    kiv::bench::finish(ok == o.streams ? 0 : 1);
}
