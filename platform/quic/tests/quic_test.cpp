#include "quic/quic.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "base/testing/child.h"
#include "base/testing/freed_watch.h"
#include "base/testing/malloc_live.h"
#include "base/testing/wait.h"
#include "base/thread.h"
#include "quic/detail/core.h"
#include "quic/testing/paths.h"
#include "rt/rt.h"
#include "rt/testing/guarded.h"

namespace kiv::quic {
namespace {

using namespace std::chrono_literals;

constexpr const char* ALPN = "kiv-test/0";

EndpointConfig test_config(std::vector<std::string> alpns = {ALPN}) {
    EndpointConfig cfg;
    randombytes_buf(cfg.seed.data(), cfg.seed.size());
    cfg.alpns = std::move(alpns);
    cfg.bind_addrs = {SocketAddr::loopback_v4(0), SocketAddr::loopback_v6(0)};
    auto tc = std::make_shared<TransportConfig>();
    tc->keep_alive_interval = 15s;
    tc->max_idle_timeout = 60s;
    cfg.transport = tc;
    return cfg;
}

PeerId random_id() {
    EndpointConfig cfg = test_config();
    auto ep = Endpoint::bind(cfg);
    return ep->id();
}

std::vector<std::byte> pattern(std::size_t n, std::uint32_t seed) {
    std::vector<std::byte> v(n);
    std::uint32_t x = seed;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::byte>(x >> 24);
    }
    return v;
}

std::span<const std::byte> bytes_of(std::string_view s) {
    return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

std::vector<std::byte> got_text(std::string_view s) {
    auto b = bytes_of(s);
    return {b.begin(), b.end()};
}

class QuicTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        auto a = Endpoint::bind(test_config());
        auto b = Endpoint::bind(test_config());
        ASSERT_TRUE(a) << a.error().text;
        ASSERT_TRUE(b) << b.error().text;
        a_.emplace(*a);
        b_.emplace(*b);
    }

    template <class T>
    T run(rt::Task<T> task) {
        auto r = testing::block_on(*rt_, std::move(task));
        if (!r) ADD_FAILURE() << r.error().fmt();
        return std::move(*r);
    }

    // Dials B from A and accepts on B: both ends.
    std::pair<Connection, Connection> pair() {
        auto r = run([](Endpoint a, Endpoint b) -> rt::Task<std::optional<std::pair<Connection, Connection>>> {
            auto accept = rt::spawn([](Endpoint b) -> rt::Task<std::expected<Connection, Error>> {
                auto in = co_await b.accept();
                if (!in) co_return std::unexpected(Error{Error::Kind::Closed, "no attempt"});
                co_return co_await in->accept();
            }(b));
            auto dial = co_await a.connect(b.id(), b.local_addrs(), ALPN);
            auto acc = co_await accept.join();
            if (!dial || !acc || !*acc) co_return std::nullopt;
            co_return std::pair<Connection, Connection>(*dial, **acc);
        }(*a_, *b_));
        if (!r) throw std::runtime_error("pair failed");
        return *r;
    }

    std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::start("quic-test", 2).value();
    std::optional<Endpoint> a_;
    std::optional<Endpoint> b_;
};

TEST_F(QuicTest, DialWithAddressAloneSeesBothIdsAndAlpn) {
    auto [dialer, acceptor] = pair();
    EXPECT_EQ(dialer.remote_id(), b_->id());
    EXPECT_EQ(acceptor.remote_id(), a_->id());
    EXPECT_EQ(dialer.alpn(), ALPN);
    EXPECT_EQ(acceptor.alpn(), ALPN);
    ASSERT_EQ(dialer.remote_addrs().size(), 1u);
    EXPECT_TRUE(dialer.remote_addrs()[0].is_loopback());
}

TEST_F(QuicTest, BindsBothLoopbackFamiliesWithRealPorts) {
    auto addrs = a_->local_addrs();
    ASSERT_EQ(addrs.size(), 2u);
    EXPECT_EQ(addrs[0].to_string().substr(0, 10), "127.0.0.1:");
    EXPECT_EQ(addrs[1].to_string().substr(0, 6), "[::1]:");
    EXPECT_NE(addrs[0].port, 0);
    EXPECT_NE(addrs[1].port, 0);
}

TEST_F(QuicTest, DialOverIpv6Loopback) {
    auto r = run([](Endpoint a, Endpoint b) -> rt::Task<std::expected<std::vector<SocketAddr>, Error>> {
        auto accept = rt::spawn([](Endpoint b) -> rt::Task<std::optional<Connection>> {
            auto in = co_await b.accept();
            if (!in) co_return std::nullopt;
            auto c = co_await in->accept();
            if (!c) co_return std::nullopt;
            co_return *c;
        }(b));
        std::vector<SocketAddr> v6;
        for (auto& x : b.local_addrs())
            if (x.v6) v6.push_back(x);
        auto c = co_await a.connect(b.id(), v6, ALPN);
        if (!c) co_return std::unexpected(c.error());
        auto kept = co_await accept.join();
        co_return c->remote_addrs();
    }(*a_, *b_));
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_EQ(r->size(), 1u);
    EXPECT_TRUE(r->at(0).v6);
}

// A dial with the right address but another key's id fails, and the
// endpoint that was dialed goes on accepting.
TEST_F(QuicTest, WrongIdFailsAndNextDialStillWorks) {
    PeerId other = random_id();
    auto r = run([](Endpoint a, Endpoint b, PeerId other) -> rt::Task<std::pair<std::string, bool>> {
        auto first = co_await a.connect(other, b.local_addrs(), ALPN);
        std::string err = first ? std::string("connected") : first.error().text;
        auto accept = rt::spawn([](Endpoint b) -> rt::Task<std::optional<Connection>> {
            for (;;) {
                auto in = co_await b.accept();
                if (!in) co_return std::nullopt;
                if (auto c = co_await in->accept()) co_return *c;
            }
        }(b));
        auto second = co_await a.connect(b.id(), b.local_addrs(), ALPN);
        auto acc = co_await accept.join();
        co_return std::pair<std::string, bool>(err, second.has_value() && acc && acc->has_value());
    }(*a_, *b_, other));
    EXPECT_EQ(r.first, "peer is not the dialed endpoint id");
    EXPECT_TRUE(r.second);
}

TEST_F(QuicTest, WrongAlpnFailsAndEndpointAcceptsNextDial) {
    auto r = run([](Endpoint a, Endpoint b) -> rt::Task<std::tuple<std::string, std::string, bool>> {
        auto accept = rt::spawn(
            [](Endpoint b) -> rt::Task<std::pair<std::string, std::optional<Connection>>> {
                auto in1 = co_await b.accept();
                auto c1 = co_await in1->accept();
                std::string e1 = c1 ? std::string("accepted") : c1.error().text;
                // The refused dial tries B's other address as well.
                for (;;) {
                    auto in = co_await b.accept();
                    if (!in) co_return std::pair<std::string, std::optional<Connection>>(e1, std::nullopt);
                    if (auto c = co_await in->accept()) co_return std::pair<std::string, std::optional<Connection>>(e1, *c);
                }
            }(b));
        auto bad = co_await a.connect(b.id(), b.local_addrs(), "other/0");
        std::string err = bad ? std::string("connected") : bad.error().text;
        auto good = co_await a.connect(b.id(), b.local_addrs(), ALPN);
        auto acc = co_await accept.join();
        co_return std::tuple<std::string, std::string, bool>(err, acc->first,
                                                              good.has_value() && acc->second.has_value());
    }(*a_, *b_));
    EXPECT_EQ(std::get<0>(r), "peer refused the handshake: no application protocol");
    EXPECT_NE(std::get<1>(r), "accepted");
    EXPECT_TRUE(std::get<2>(r));
}

TEST_F(QuicTest, DialWithoutAddressesFindsEndpointOfThisProcess) {
    auto r = run([](Endpoint a, Endpoint b) -> rt::Task<bool> {
        auto accept = rt::spawn([](Endpoint b) -> rt::Task<std::optional<Connection>> {
            auto in = co_await b.accept();
            if (!in) co_return std::nullopt;
            auto c = co_await in->accept();
            if (!c) co_return std::nullopt;
            co_return *c;
        }(b));
        auto c = co_await a.connect(b.id(), {}, ALPN);
        auto acc = co_await accept.join();
        co_return c.has_value() && acc && acc->has_value();
    }(*a_, *b_));
    EXPECT_TRUE(r);
}

// An endpoint bound to the unspecified addresses is published at the
// loopback address of each family: a dial by id alone, from this process or
// through the machine-local directory, reaches it (and sends only to loopback).
TEST_F(QuicTest, DialWithoutAddressesReachesAnEndpointBoundToAllAddresses) {
    char tmpl[] = "/tmp/kiv-quic-dir-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    auto cfg = test_config();
    cfg.bind_addrs = {*SocketAddr::parse("0.0.0.0:0"), *SocketAddr::parse("[::]:0")};
    cfg.lookup_dir = dir;
    auto wide = Endpoint::bind(cfg);
    ASSERT_TRUE(wide) << wide.error().text;
    std::string entry;
    for (const auto& e : std::filesystem::directory_iterator(dir)) entry = e.path().string();
    ASSERT_FALSE(entry.empty());
    std::string text;
    {
        FILE* f = std::fopen(entry.c_str(), "r");
        ASSERT_NE(f, nullptr);
        char buf[256];
        while (std::fgets(buf, sizeof buf, f)) text += buf;
        std::fclose(f);
    }
    for (const auto& a : wide->local_addrs()) {
        auto published = a.v6 ? SocketAddr::loopback_v6(a.port) : SocketAddr::loopback_v4(a.port);
        EXPECT_NE(text.find(published.to_string() + "\n"), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("0.0.0.0"), std::string::npos) << text;
    auto r = run([](Endpoint a, Endpoint b) -> rt::Task<std::string> {
        auto accept = rt::spawn([](Endpoint b) -> rt::Task<std::expected<Connection, Error>> {
            auto in = co_await b.accept();
            if (!in) co_return std::unexpected(Error{Error::Kind::Closed, "no attempt"});
            co_return co_await in->accept();
        }(b));
        auto c = co_await a.connect(b.id(), {}, ALPN);
        accept.abort();
        co_return c ? std::string("connected") : c.error().text;
    }(*a_, *wide));
    EXPECT_EQ(r, "connected");
    std::filesystem::remove_all(dir);
}

TEST_F(QuicTest, DialWithoutAddressesToUnknownIdFails) {
    PeerId other = random_id();
    auto r = run([](Endpoint a, PeerId other) -> rt::Task<std::string> {
        auto c = co_await a.connect(other, {}, ALPN);
        co_return c ? std::string("connected") : c.error().text;
    }(*a_, other));
    EXPECT_EQ(r, "no address known for endpoint " + peer_id_hex(other));
}

// Each way a dial fails before or during the handshake carries its kind.
TEST_F(QuicTest, DialFailuresCarryTheirKind) {
    PeerId other = random_id();
    auto v4_only = test_config();
    v4_only.bind_addrs = {SocketAddr::loopback_v4(0)};
    auto c = Endpoint::bind(v4_only);
    ASSERT_TRUE(c) << c.error().text;
    struct Case {
        const char* what;
        PeerId peer;
        std::vector<SocketAddr> addrs;
        std::string alpn;
        Error::Kind kind;
    };
    std::vector<Case> cases = {
        {"wrong id", other, b_->local_addrs(), ALPN, Error::Kind::PeerAuth},
        {"no common ALPN", b_->id(), b_->local_addrs(), "other/0", Error::Kind::Refused},
        {"unknown id without addresses", other, {}, ALPN, Error::Kind::NoAddress},
        {"empty ALPN", b_->id(), b_->local_addrs(), "", Error::Kind::Config},
        {"no socket of the family", b_->id(), {SocketAddr::loopback_v6(b_->local_addrs()[1].port)}, ALPN,
         Error::Kind::NoAddress},
    };
    for (const auto& k : cases) {
        auto r = run([](Endpoint a, Case k) -> rt::Task<std::optional<Error>> {
            auto d = co_await a.connect(k.peer, k.addrs, k.alpn);
            if (d) co_return std::nullopt;
            co_return d.error();
        }(*c, k));
        ASSERT_TRUE(r) << k.what;
        EXPECT_EQ(r->kind, k.kind) << k.what << ": " << r->text;
    }
}

// A dial tries each address of the peer: one that leads to another key, to
// no socket of this endpoint or to no answer at all drops out, and the dial
// is the connection to the dialed key at another address. When every
// address fails, the failure that heard another endpoint is the one
// reported, and one that reached the dialer itself tells less than a path
// without a socket.
TEST_F(QuicTest, EveryAddressOfThePeerIsTriedUntilOneProvesItsKey) {
    auto v4_only = test_config();
    v4_only.bind_addrs = {SocketAddr::loopback_v4(0)};
    auto a4 = Endpoint::bind(v4_only);
    auto other = Endpoint::bind(test_config());
    ASSERT_TRUE(a4 && other);
    testing::SilentUdp silent("127.0.0.2");
    ASSERT_TRUE(silent.addr());
    const SocketAddr b4 = b_->local_addrs()[0];
    const SocketAddr b6 = b_->local_addrs()[1];
    const SocketAddr other4 = other->local_addrs()[0];
    struct Case {
        const char* what;
        Endpoint from;
        PeerId peer;
        std::vector<SocketAddr> addrs;
        std::optional<std::string> error;  // none: connected to B
    };
    const std::vector<Case> cases = {
        {"another key first", *a_, b_->id(), {other4, b4}, std::nullopt},
        {"no answer first", *a_, b_->id(), {*silent.addr(), b6}, std::nullopt},
        {"no local socket first", *a4, b_->id(), {b6, b4}, std::nullopt},
        {"the dialer itself first", *a_, b_->id(), {a_->local_addrs()[0], b4}, std::nullopt},
        {"another key over no socket", *a4, b_->id(), {b6, other4}, "peer is not the dialed endpoint id"},
        {"no socket over the dialer itself", *a4, b_->id(), {a4->local_addrs()[0], b6},
         "no local socket can reach " + b6.to_string()},
        {"no socket for any", *a4, b_->id(), {b6}, "no local socket can reach " + b6.to_string()},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        auto r = run([](Case k, Endpoint b) -> rt::Task<std::pair<std::string, bool>> {
            // B takes and holds every attempt that reaches it.
            auto accepted = rt::spawn([](Endpoint b) -> rt::Task<void> {
                std::vector<Connection> held;
                for (;;) {
                    auto in = co_await b.accept();
                    if (!in) co_return;
                    if (auto c = co_await in->accept()) held.push_back(*c);
                }
            }(b));
            auto d = co_await k.from.connect(k.peer, k.addrs, ALPN);
            accepted.abort();
            if (!d) co_return std::pair(d.error().text, false);
            co_return std::pair(std::string("connected"), d->remote_id() == b.id());
        }(k, *b_));
        if (k.error) {
            EXPECT_EQ(r.first, *k.error);
        } else {
            EXPECT_EQ(r.first, "connected");
            EXPECT_TRUE(r.second);
        }
    }
}

// What a dial under the test's guard gave: its error, or the addresses each
// end of the connection saw for the other while both held it.
struct Reached {
    std::string error;  // empty when connected
    std::vector<SocketAddr> dialer_saw;
    std::vector<SocketAddr> acceptor_saw;
};

// Dials `to` of `b` from `from`, with a guard of the test's own (a dial has
// no bound), and accepts on `b`.
rt::Task<Reached> dial_and_accept(Endpoint from, Endpoint b, std::vector<SocketAddr> to) {
    auto accepted = rt::spawn([](Endpoint b) -> rt::Task<std::optional<Connection>> {
        auto in = co_await b.accept();
        if (!in) co_return std::nullopt;
        auto c = co_await in->accept();
        if (!c) co_return std::nullopt;
        co_return *c;
    }(b));
    auto d = co_await rt::timeout(20s, from.connect(b.id(), std::move(to), ALPN));
    Reached r;
    if (!d || !*d) {
        accepted.abort();
        r.error = d ? (*d).error().text : d.error().fmt();
        co_return r;
    }
    auto acc = co_await accepted.join();
    r.dialer_saw = (*d)->remote_addrs();
    if (acc && *acc) r.acceptor_saw = (*acc)->remote_addrs();
    co_return r;
}

// An endpoint bound to every address answers from the one it was dialed
// at, not from the one the system would choose for the reply (127.0.0.1
// here), from a dialer bound to one address and from one bound to all.
TEST_F(QuicTest, AnEndpointBoundToEveryAddressAnswersFromTheOneItWasDialedAt) {
    auto all = test_config();
    all.bind_addrs = {*SocketAddr::parse("0.0.0.0:0")};
    auto b = Endpoint::bind(all);
    auto from_all = Endpoint::bind(all);
    ASSERT_TRUE(b && from_all);
    const std::string port = std::to_string(b->local_addrs()[0].port);
    struct Case {
        const char* what;
        Endpoint from;
        SocketAddr to;
    };
    const Case cases[] = {
        {"from one address", *a_, *SocketAddr::parse("127.0.0.2:" + port)},
        {"from every address", *from_all, *SocketAddr::parse("127.0.0.3:" + port)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const Reached r = run(dial_and_accept(k.from, *b, {k.to}));
        EXPECT_EQ(r.error, "");
        if (!r.error.empty()) continue;
        EXPECT_EQ(r.dialer_saw, std::vector<SocketAddr>{k.to});
        ASSERT_EQ(r.acceptor_saw.size(), 1u);
        EXPECT_TRUE(r.acceptor_saw[0].is_loopback());
        EXPECT_EQ(r.acceptor_saw[0].port, k.from.local_addrs()[0].port);
    }
}

// The IPv6 sockets take no IPv4 traffic, so a dial to an IPv4-mapped address
// goes out as IPv4: it connects as a dial to the IPv4 address does, from an
// endpoint bound to loopback and from one bound to every address of both
// families (instead of sending into nothing until its caller's bound).
TEST_F(QuicTest, ADialToAnIpv4MappedAddressIsADialToItsIpv4Address) {
    auto all = test_config();
    all.bind_addrs = {*SocketAddr::parse("0.0.0.0:0"), *SocketAddr::parse("[::]:0")};
    auto from_all = Endpoint::bind(all);
    ASSERT_TRUE(from_all) << from_all.error().text;
    const SocketAddr b4 = b_->local_addrs()[0];
    auto mapped = SocketAddr::parse("[::ffff:127.0.0.1]:" + std::to_string(b4.port));
    ASSERT_TRUE(mapped);
    for (const Endpoint& from : {*a_, *from_all}) {
        SCOPED_TRACE(from.local_addrs()[0].to_string());
        const Reached r = run(dial_and_accept(from, *b_, {*mapped}));
        EXPECT_EQ(r.error, "");
        if (!r.error.empty()) continue;
        EXPECT_EQ(r.dialer_saw, std::vector<SocketAddr>{b4});
        ASSERT_EQ(r.acceptor_saw.size(), 1u);
        EXPECT_TRUE(r.acceptor_saw[0].is_loopback());
        EXPECT_EQ(r.acceptor_saw[0].port, from.local_addrs()[0].port);
    }
}

// A dial that is never answered has no limit of its own: it fails by its
// caller's bound, which here lies past the handshake library's default
// limit of 10 s.
TEST_F(QuicTest, AnUnansweredDialEndsOnlyAtItsCallersBound) {
    testing::SilentUdp silent("127.0.0.2");
    ASSERT_TRUE(silent.addr());
    const PeerId b_id = b_->id();
    auto r = run([](Endpoint a, PeerId peer, std::vector<SocketAddr> to) -> rt::Task<std::string> {
        auto d = co_await rt::timeout(11s, a.connect(peer, std::move(to), ALPN));
        if (!d) co_return d.error().fmt();
        co_return *d ? std::string("connected") : d->error().text;
    }(*a_, b_id, std::vector<SocketAddr>{*silent.addr()}));
    EXPECT_EQ(r, "deadline has elapsed");
}

TEST(EndpointBindTest, BindFailuresCarryTheirKindAndText) {
    ASSERT_GE(sodium_init(), 0);
    auto held = Endpoint::bind(test_config());
    ASSERT_TRUE(held) << held.error().text;
    SocketAddr taken = held->local_addrs()[0];
    struct Case {
        const char* what;
        std::vector<std::string> alpns;
        std::vector<SocketAddr> addrs;
        Error::Kind kind;
        std::string text;
    };
    std::vector<Case> cases = {
        {"no ALPN", {}, {SocketAddr::loopback_v4(0)}, Error::Kind::Config, "no ALPN identifiers"},
        {"long ALPN", {std::string(32, 'a')}, {SocketAddr::loopback_v4(0)}, Error::Kind::Config,
         "bad ALPN identifier \"" + std::string(32, 'a') + "\""},
        {"no address", {ALPN}, {}, Error::Kind::Config, "no bind address"},
        {"port in use", {ALPN}, {taken}, Error::Kind::Socket,
         "bind " + taken.to_string() + ": Address already in use (os error 98)"},
    };
    for (const auto& k : cases) {
        auto cfg = test_config(k.alpns);
        cfg.bind_addrs = k.addrs;
        auto r = Endpoint::bind(cfg);
        ASSERT_FALSE(r) << k.what;
        EXPECT_EQ(r.error().kind, k.kind) << k.what;
        EXPECT_EQ(r.error().text, k.text) << k.what;
    }
}

// A copy of 16 MiB through one stream arrives byte for byte; the receive
// window is far smaller, so this only passes when credit comes back as the
// reader reads.
TEST_F(QuicTest, SixteenMebibytesThroughOneStreamByteExact) {
    auto [dialer, acceptor] = pair();
    const auto data = pattern(16u << 20, 7);
    auto got = run([](Connection d, Connection a, const std::vector<std::byte>* data)
                       -> rt::Task<IoResult<std::vector<std::byte>>> {
        auto st = co_await d.open_bi();
        if (!st) co_return std::unexpected(st.error());
        auto writer = rt::spawn([](SendStream s, const std::vector<std::byte>* data) -> rt::Task<IoResult<void>> {
            // Uneven pieces cross chunk and packet boundaries.
            std::size_t off = 0, piece = 1000;
            while (off < data->size()) {
                std::size_t n = std::min(piece, data->size() - off);
                auto w = co_await s.write_all(std::span(*data).subspan(off, n));
                if (!w) co_return w;
                off += n;
                piece = piece * 3 % 300007 + 1;
            }
            co_return co_await s.finish();
        }(std::move(st->send), data));
        auto in = co_await a.accept_bi();
        if (!in) co_return std::unexpected(in.error());
        auto all = co_await in->recv.read_to_end(32u << 20);
        auto w = co_await writer.join();
        if (!w || !*w) co_return io_fail(IoKind::Other, "writer failed");
        co_return all;
    }(dialer, acceptor, &data));
    ASSERT_TRUE(got) << got.error().text;
    ASSERT_EQ(got->size(), data.size());
    EXPECT_TRUE(*got == data);
}

// Four streams of 6 MiB at once exceed the 8 MiB connection window several
// times: each arrives whole, so credit returns per stream and per connection.
TEST_F(QuicTest, ConcurrentStreamsShareConnectionCredit) {
    auto [dialer, acceptor] = pair();
    constexpr int STREAMS = 4;
    auto ok = run([](Connection d, Connection a) -> rt::Task<int> {
        rt::TaskSet<bool> writers;
        for (int i = 0; i < STREAMS; ++i) {
            auto st = co_await d.open_bi();
            if (!st) co_return -1;
            writers.spawn([](SendStream s, int i) -> rt::Task<bool> {
                auto data = pattern(6u << 20, static_cast<std::uint32_t>(100 + i));
                // The first byte names the stream, so the reader knows which pattern to expect.
                std::array<std::byte, 1> tag{static_cast<std::byte>(i)};
                if (!co_await s.write_all(tag)) co_return false;
                if (!co_await s.write_all(data)) co_return false;
                co_return (co_await s.finish()).has_value();
            }(std::move(st->send), i));
        }
        rt::TaskSet<bool> readers;
        for (int i = 0; i < STREAMS; ++i) {
            auto in = co_await a.accept_bi();
            if (!in) co_return -2;
            readers.spawn([](RecvStream r) -> rt::Task<bool> {
                auto all = co_await r.read_to_end(7u << 20);
                if (!all || all->empty()) co_return false;
                int i = static_cast<int>((*all)[0]);
                auto want = pattern(6u << 20, static_cast<std::uint32_t>(100 + i));
                co_return all->size() == want.size() + 1 && std::equal(want.begin(), want.end(), all->begin() + 1);
            }(std::move(in->recv)));
        }
        int good = 0;
        for (int i = 0; i < STREAMS; ++i) {
            auto r = co_await readers.next();
            if (r && *r && **r) ++good;
        }
        for (int i = 0; i < STREAMS; ++i) {
            auto w = co_await writers.next();
            if (w && *w && **w) ++good;
        }
        co_return good;
    }(dialer, acceptor));
    EXPECT_EQ(ok, 2 * STREAMS);
}

TEST_F(QuicTest, BothDirectionsOfOneStreamAndReadExact) {
    auto [dialer, acceptor] = pair();
    auto r = run([](Connection d, Connection a) -> rt::Task<std::string> {
        auto st = co_await d.open_bi();
        (void)co_await st->send.write_all(bytes_of("ping"));
        auto in = co_await a.accept_bi();
        std::array<std::byte, 4> buf{};
        auto e = co_await in->recv.read_exact(buf);
        if (!e) co_return e.error().text;
        (void)co_await in->send.write_all(buf);
        (void)co_await in->send.finish();
        auto back = co_await st->recv.read_to_end(100);
        if (!back) co_return back.error().text;
        co_return std::string(reinterpret_cast<const char*>(back->data()), back->size());
    }(dialer, acceptor));
    EXPECT_EQ(r, "ping");
}

// Every packet in or out moves a connection's deadline: mostly later (an
// acknowledgement puts off the loss timer), or to at once (the pacing of the
// packet just sent). The timer is set again only for a sooner deadline, and
// one due at once is handled without it, so a ping-pong of one-byte messages
// arms it far less often than once a round on both ends together, instead
// of several times a round.
TEST_F(QuicTest, APingPongOfSmallMessagesSeldomArmsTheTimer) {
    auto [dialer, acceptor] = pair();
    constexpr int ROUNDS = 200;
    auto arms = run([](Connection d, Connection a) -> rt::Task<IoResult<std::uint64_t>> {
        auto st = co_await d.open_bi();
        if (!st) co_return std::unexpected(st.error());
        std::array<std::byte, 1> b{std::byte{1}};
        if (auto w = co_await st->send.write_all(b); !w) co_return std::unexpected(w.error());
        auto in = co_await a.accept_bi();
        if (!in) co_return std::unexpected(in.error());
        std::uint64_t before = 0;
        for (int i = 0; i <= ROUNDS; ++i) {
            if (i == 1) before = detail::timer_arms();  // once both ends have sent and acknowledged
            if (i > 0)
                if (auto w = co_await st->send.write_all(b); !w) co_return std::unexpected(w.error());
            if (auto r = co_await in->recv.read_exact(b); !r) co_return std::unexpected(r.error());
            if (auto w = co_await in->send.write_all(b); !w) co_return std::unexpected(w.error());
            if (auto r = co_await st->recv.read_exact(b); !r) co_return std::unexpected(r.error());
        }
        co_return detail::timer_arms() - before;
    }(dialer, acceptor));
    ASSERT_TRUE(arms) << arms.error().text;
    EXPECT_LT(*arms, static_cast<std::uint64_t>(ROUNDS));
}

// Stream bytes may be secrets: the layer's buffers are wiped when released,
// so no block it frees still holds them. The bytes are a repeated 16-byte
// block, so any buffer holding 31 of them holds the whole block; the test's
// own buffers are static, off the heap the watch looks at.
TEST_F(QuicTest, StreamBuffersLeaveNoBytesInReleasedMemory) {
    static std::array<std::uint8_t, 16> block;
    static std::array<std::byte, 3 * 65536 + 100> sent;
    static std::array<std::byte, sent.size()> got;
    randombytes_buf(block.data(), block.size());
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::byte>(block[i % block.size()]);
    auto [dialer, acceptor] = pair();
    testing::FreedWatch watch(block);
    auto r = run([](Connection d, Connection a) -> rt::Task<std::string> {
        auto st = co_await d.open_bi();
        if (!st) co_return st.error().text;
        if (auto w = co_await st->send.write_all(sent); !w) co_return w.error().text;
        auto in = co_await a.accept_bi();
        if (!in) co_return in.error().text;
        if (auto e = co_await in->recv.read_exact(got); !e) co_return e.error().text;
        co_return std::string("read");
    }(dialer, acceptor));
    EXPECT_EQ(r, "read");
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), got.begin()));
    EXPECT_EQ(watch.hits(), 0);
}

// A stream opened first but written second still reaches the acceptor with
// its own bytes.
TEST_F(QuicTest, StreamsWrittenOutOfOpeningOrderAreAllAccepted) {
    auto [dialer, acceptor] = pair();
    auto r = run([](Connection d, Connection a) -> rt::Task<std::vector<std::string>> {
        auto first = co_await d.open_bi();
        auto second = co_await d.open_bi();
        (void)co_await second->send.write_all(bytes_of("second"));
        (void)co_await second->send.finish();
        // Opening sends nothing, so the acceptor hears of a stream only once
        // the second one's bytes are there: only then is the first written.
        std::vector<BiStream> accepted;
        if (auto in = co_await a.accept_bi()) accepted.push_back(std::move(*in));
        (void)co_await first->send.write_all(bytes_of("first"));
        (void)co_await first->send.finish();
        if (auto in = co_await a.accept_bi()) accepted.push_back(std::move(*in));
        std::vector<std::string> got;
        for (BiStream& in : accepted) {
            auto all = co_await in.recv.read_to_end(100);
            if (!all) break;
            got.emplace_back(reinterpret_cast<const char*>(all->data()), all->size());
        }
        std::sort(got.begin(), got.end());
        co_return got;
    }(dialer, acceptor));
    EXPECT_EQ(r, (std::vector<std::string>{"first", "second"}));
}

// Dropping one's receive half leaves sending intact; the peer dropping its
// receive half makes a writer waiting for credit fail instead of hanging.
TEST_F(QuicTest, DroppedReceiveHalvesOnEitherSide) {
    auto [dialer, acceptor] = pair();
    auto r = run([](Connection d, Connection a) -> rt::Task<std::pair<std::string, std::string>> {
        auto st = co_await d.open_bi();
        { auto drop = std::move(st->recv); }
        (void)co_await st->send.write_all(bytes_of("still here"));
        (void)co_await st->send.finish();
        auto in = co_await a.accept_bi();
        auto all = co_await in->recv.read_to_end(100);
        std::string first = all ? std::string(reinterpret_cast<const char*>(all->data()), all->size())
                                : all.error().text;

        auto st2 = co_await d.open_bi();
        (void)co_await st2->send.write_all(bytes_of("x"));
        auto in2 = co_await a.accept_bi();
        { auto drop = std::move(in2->recv); }
        // Far more than the stream window: the second write waits for room
        // that never comes (a write joins the stream whole), and must learn
        // of the stop.
        auto big = pattern(16u << 20, 9);
        auto w = co_await st2->send.write_all(big);
        if (w) w = co_await st2->send.write_all(big);
        co_return std::pair(first, w ? std::string("written") : w.error().text);
    }(dialer, acceptor));
    EXPECT_EQ(r.first, "still here");
    EXPECT_EQ(r.second, "stream stopped by peer");
}

// Bytes nobody will read (a receive half dropped while they were buffered
// or still on the way) give their connection credit back: after streams
// carrying far more than the connection window were dropped that way, a
// further stream still goes through.
TEST_F(QuicTest, DataOfDroppedReceiveHalvesReturnsConnectionCredit) {
    auto [dialer, acceptor] = pair();
    auto r = run([](Connection d, Connection a) -> rt::Task<std::string> {
        const auto piece = pattern(2u << 20, 3);
        std::vector<SendStream> keep;  // unfinished but not reset: the data keeps coming
        for (int i = 0; i < 24; ++i) {
            auto st = co_await d.open_bi();
            if (!st) co_return st.error().text;
            if (auto w = co_await st->send.write_all(piece); !w) co_return w.error().text;
            keep.push_back(std::move(st->send));
            auto in = co_await a.accept_bi();
            if (!in) co_return in.error().text;
            std::array<std::byte, 1> one{};
            if (auto e = co_await in->recv.read_exact(one); !e) co_return e.error().text;
        }
        const auto last = pattern(4u << 20, 4);
        auto st = co_await d.open_bi();
        if (!st) co_return st.error().text;
        auto writer = rt::spawn([](SendStream s, const std::vector<std::byte>* data) -> rt::Task<IoResult<void>> {
            if (auto w = co_await s.write_all(*data); !w) co_return w;
            co_return co_await s.finish();
        }(std::move(st->send), &last));
        auto in = co_await a.accept_bi();
        if (!in) co_return in.error().text;
        auto all = co_await in->recv.read_to_end(8u << 20);
        if (!all) co_return all.error().text;
        auto w = co_await writer.join();
        if (!w || !*w) co_return std::string("writer failed");
        co_return *all == last ? std::string("whole") : std::string("corrupted");
    }(dialer, acceptor));
    EXPECT_EQ(r, "whole");
}

// A write joins the stream whole or not yet: one that does not fit beside
// the unacknowledged bytes of the 4 MiB send buffer waits with none of its
// bytes taken, so a write given up while it waits leaves the stream as if it
// had never been made. The first write is more than the peer's window, so
// at least 1 MiB of it stays unacknowledged while the peer reads nothing.
TEST_F(QuicTest, AWriteGivenUpWhileItWaitsPutsNothingOnTheStream) {
    auto [dialer, acceptor] = pair();
    const auto first = pattern(3u << 20, 21);
    const auto cut = pattern(7u << 19, 22);
    auto r = run([](Connection d, Connection a, const std::vector<std::byte>* first,
                    const std::vector<std::byte>* cut) -> rt::Task<std::string> {
        auto st = co_await d.open_bi();
        if (!st) co_return st.error().text;
        if (auto w = co_await st->send.write_all(*first); !w) co_return w.error().text;
        auto in = co_await a.accept_bi();
        if (!in) co_return in.error().text;
        // A zero bound cannot wait: the write is given up unless it joins at once.
        if (co_await rt::timeout(0ns, st->send.write_all(*cut))) co_return std::string("the write joined");
        if (auto w = co_await st->send.write_all(bytes_of("end")); !w) co_return w.error().text;
        if (auto f = co_await st->send.finish(); !f) co_return f.error().text;
        auto all = co_await in->recv.read_to_end(16u << 20);
        if (!all) co_return all.error().text;
        std::vector<std::byte> want = *first;
        const auto end = bytes_of("end");
        want.insert(want.end(), end.begin(), end.end());
        co_return *all == want ? std::string("the first write and the end")
                               : std::to_string(all->size()) + " bytes arrived";
    }(dialer, acceptor, &first, &cut));
    EXPECT_EQ(r, "the first write and the end");
}

// Streams nobody reads each hold their own receive window and no more,
// however many there are: the connection's credit goes back as bytes arrive,
// so a further stream still carries 16 MiB while eight hold their windows,
// and what they hold together is eight windows.
TEST_F(QuicTest, UnreadStreamsEachHoldTheirOwnWindowAndTheOthersGoOn) {
    constexpr std::size_t UNREAD = 8;
    const std::size_t window = TransportConfig{}.stream_receive_window;
    auto [dialer, acceptor] = pair();
    // More than the window, in one write that fits the send buffer at once.
    const auto more = pattern(window + (1u << 20), 31);
    struct Held {
        std::vector<BiStream> sent;
        std::vector<BiStream> got;
    };
    auto held = run([](Connection d, Connection a, const std::vector<std::byte>* more) -> rt::Task<Held> {
        Held h;
        for (std::size_t i = 0; i < UNREAD; ++i) {
            auto st = co_await d.open_bi();
            if (!st || !co_await st->send.write_all(*more)) co_return h;
            h.sent.push_back(std::move(*st));
        }
        for (std::size_t i = 0; i < UNREAD; ++i) {
            auto in = co_await a.accept_bi();
            if (!in) co_return h;
            h.got.push_back(std::move(*in));
        }
        co_return h;
    }(dialer, acceptor, &more));
    ASSERT_EQ(held.sent.size(), UNREAD);
    ASSERT_EQ(held.got.size(), UNREAD);
    auto holding = [&] {
        std::string out;
        for (const BiStream& s : held.got) out += std::to_string(s.recv.buffered()) + " ";
        return out;
    };
    ASSERT_TRUE(testing::wait_until([&] {
        return std::all_of(held.got.begin(), held.got.end(),
                           [&](const BiStream& s) { return s.recv.buffered() == window; });
    })) << "bytes held unread: " << holding();

    const auto data = pattern(16u << 20, 32);
    auto fast = run([](Connection d, Connection a, const std::vector<std::byte>* data) -> rt::Task<std::string> {
        auto st = co_await d.open_bi();
        if (!st) co_return st.error().text;
        auto writer = rt::spawn([](SendStream s, const std::vector<std::byte>* data) -> rt::Task<IoResult<void>> {
            for (std::size_t off = 0; off < data->size(); off += 1u << 20) {
                if (auto w = co_await s.write_all(std::span(*data).subspan(off, 1u << 20)); !w) co_return w;
            }
            co_return co_await s.finish();
        }(std::move(st->send), data));
        auto in = co_await a.accept_bi();
        if (!in) co_return in.error().text;
        auto all = co_await in->recv.read_to_end(32u << 20);
        if (!all) co_return all.error().text;
        auto w = co_await writer.join();
        if (!w || !*w) co_return std::string("writer failed");
        co_return *all == *data ? std::string("whole") : std::string("corrupted");
    }(dialer, acceptor, &data));
    EXPECT_EQ(fast, "whole");
    std::size_t total = 0;
    for (const BiStream& s : held.got) total += s.recv.buffered();
    EXPECT_EQ(total, UNREAD * window) << "bytes held unread: " << holding();
}

// A peer stream that has ended both ways while what it received is still
// unread keeps its place among the streams the peer may have open, so the
// peer's stream limit bounds how many unread streams it can leave; reading
// the bytes gives the place back. Round trips on a stream the other way
// carry the acknowledgements that end the stream, and the word of a freed
// place would come with them.
TEST_F(QuicTest, AStreamEndedUnreadKeepsItsPlaceUntilItIsRead) {
    auto one = test_config();
    auto tc = std::make_shared<TransportConfig>(*one.transport);
    tc->max_concurrent_bidi_streams = 1;
    one.transport = tc;
    auto b = Endpoint::bind(one);
    ASSERT_TRUE(b) << b.error().text;
    b_.emplace(*b);
    auto [dialer, acceptor] = pair();
    const std::string full = "the peer allows at most 1 open streams on this connection";
    struct Ended {
        std::optional<BiStream> unread;
        std::string over;
    };
    auto ended = run([](Connection d, Connection a) -> rt::Task<Ended> {
        Ended e;
        auto st = co_await d.open_bi();
        if (!st) co_return e;
        (void)co_await st->send.write_all(bytes_of("held"));
        (void)co_await st->send.finish();
        auto in = co_await a.accept_bi();
        if (!in) co_return e;
        (void)co_await in->send.finish();
        if (!co_await st->recv.read_to_end(10)) co_return e;
        auto back = co_await a.open_bi();
        if (!back) co_return e;
        std::optional<BiStream> there;
        std::array<std::byte, 1> one{};
        for (int round = 0; round < 4; ++round) {
            if (!co_await back->send.write_all(bytes_of("?"))) co_return e;
            if (!there) {
                auto got = co_await d.accept_bi();
                if (!got) co_return e;
                there.emplace(std::move(*got));
            }
            if (!co_await there->recv.read_exact(one) || !co_await there->send.write_all(bytes_of("!"))) co_return e;
            if (!co_await back->recv.read_exact(one)) co_return e;
        }
        auto over = co_await d.open_bi();
        e.over = over ? std::string("opened") : over.error().text;
        e.unread.emplace(std::move(*in));
        co_return e;
    }(dialer, acceptor));
    ASSERT_TRUE(ended.unread.has_value());
    EXPECT_EQ(ended.over, full);
    EXPECT_EQ(ended.unread->recv.buffered(), 4u);
    auto got = run(ended.unread->recv.read_to_end(10));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, got_text("held"));
    std::optional<BiStream> again;
    ASSERT_TRUE(testing::wait_until([&] {
        auto st = testing::block_on(*rt_, dialer.open_bi());
        if (st && *st) again.emplace(std::move(**st));
        return again.has_value();
    }));
}

TEST_F(QuicTest, SecondFinishAndWriteAfterFinishError) {
    auto [dialer, acceptor] = pair();
    auto r = run([](Connection d) -> rt::Task<std::tuple<bool, std::string, std::string>> {
        auto st = co_await d.open_bi();
        auto f1 = co_await st->send.finish();
        auto f2 = co_await st->send.finish();
        auto w = co_await st->send.write_all(bytes_of("x"));
        co_return std::tuple<bool, std::string, std::string>(f1.has_value(), f2 ? "" : f2.error().text,
                                                              w ? "" : w.error().text);
    }(dialer));
    EXPECT_TRUE(std::get<0>(r));
    EXPECT_EQ(std::get<1>(r), "stream already finished");
    EXPECT_EQ(std::get<2>(r), "stream already finished");
}

TEST_F(QuicTest, ReadToEndOverItsLimitErrorsAndAtItsLimitSucceeds) {
    auto [dialer, acceptor] = pair();
    auto r = run([](Connection d, Connection a) -> rt::Task<std::pair<IoResult<std::size_t>, IoResult<std::size_t>>> {
        auto s1 = co_await d.open_bi();
        (void)co_await s1->send.write_all(pattern(4097, 1));
        (void)co_await s1->send.finish();
        auto s2 = co_await d.open_bi();
        (void)co_await s2->send.write_all(pattern(4096, 2));
        (void)co_await s2->send.finish();
        auto i1 = co_await a.accept_bi();
        auto i2 = co_await a.accept_bi();
        auto over = co_await i1->recv.read_to_end(4096);
        auto at = co_await i2->recv.read_to_end(4096);
        auto size = [](const IoResult<std::vector<std::byte>>& x) -> IoResult<std::size_t> {
            if (!x) return std::unexpected(x.error());
            return x->size();
        };
        co_return std::pair(size(over), size(at));
    }(dialer, acceptor));
    ASSERT_FALSE(r.first);
    EXPECT_EQ(r.first.error().kind, IoKind::InvalidData);
    EXPECT_EQ(r.first.error().text, "stream longer than 4096 bytes");
    ASSERT_TRUE(r.second);
    EXPECT_EQ(*r.second, 4096u);
}

// The second stream's data arrives while the first has sent nothing: the
// first is still accepted first, and it carries data both ways once its own
// frames come (the reply is written before the peer's first byte on it).
TEST_F(QuicTest, AcceptBiGivesPeerStreamsInOpeningOrderWhateverArrivesFirst) {
    auto [dialer, acceptor] = pair();
    using Got = std::vector<std::vector<std::byte>>;
    auto r = run([](Connection d, Connection a) -> rt::Task<IoResult<Got>> {
        auto s1 = co_await d.open_bi();
        auto s2 = co_await d.open_bi();
        if (!s1 || !s2) co_return std::unexpected(!s1 ? s1.error() : s2.error());
        (void)co_await s2->send.write_all(bytes_of("second"));
        (void)co_await s2->send.finish();
        auto i1 = co_await a.accept_bi();
        if (!i1) co_return std::unexpected(i1.error());
        (void)co_await i1->send.write_all(bytes_of("reply"));
        (void)co_await i1->send.finish();
        (void)co_await s1->send.write_all(bytes_of("first"));
        (void)co_await s1->send.finish();
        auto i2 = co_await a.accept_bi();
        if (!i2) co_return std::unexpected(i2.error());
        Got got;
        for (auto* rs : {&i1->recv, &i2->recv, &s1->recv}) {
            // Out of order, the reply went the other way: stop before waiting for it.
            if (rs == &s1->recv && got[0] != got_text("first")) break;
            auto b = co_await rs->read_to_end(64);
            if (!b) co_return std::unexpected(b.error());
            got.push_back(std::move(*b));
        }
        co_return got;
    }(dialer, acceptor));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, (Got{got_text("first"), got_text("second"), got_text("reply")}));
}

TEST_F(QuicTest, ReadChunkGivesAtMostItsMaximumInChunksOfTheirOwnSizeThenNone) {
    auto [dialer, acceptor] = pair();
    const auto sent = pattern(200000, 3);
    struct Got {
        std::vector<std::size_t> sizes;
        std::vector<std::byte> bytes;
        bool own_size = true;  // no chunk was made larger than what it carries
    };
    auto got = run([](Connection d, Connection a, const std::vector<std::byte>* sent) -> rt::Task<Got> {
        auto st = co_await d.open_bi();
        (void)co_await st->send.write_all(*sent);
        (void)co_await st->send.finish();
        auto in = co_await a.accept_bi();
        Got g;
        for (;;) {
            auto c = co_await in->recv.read_chunk();
            if (!c || !*c) break;
            g.own_size = g.own_size && (*c)->capacity() == (*c)->size();
            g.sizes.push_back((*c)->size());
            for (auto b : **c) g.bytes.push_back(static_cast<std::byte>(b));
        }
        co_return g;
    }(dialer, acceptor, &sent));
    EXPECT_TRUE(got.bytes == sent);
    EXPECT_TRUE(got.own_size);
    EXPECT_GE(got.sizes.size(), 2u);
    for (std::size_t n : got.sizes) EXPECT_LE(n, MAX_CHUNK);
}

// A reason too long for one packet is cut to MAX_CLOSE_REASON bytes rather
// than leaving the close unsent (the peer would wait for its idle timeout).
TEST_F(QuicTest, CloseWithAnOverlongReasonStillReachesThePeer) {
    auto [dialer, acceptor] = pair();
    std::string reason(20000, 'r');
    reason.replace(0, 5, "start");
    auto info = run([](Connection d, Connection a, std::string reason) -> rt::Task<CloseInfo> {
        auto w = rt::spawn(a.closed());
        d.close(7, reason);
        co_return *co_await w.join();
    }(dialer, acceptor, reason));
    EXPECT_EQ(info.kind, CloseInfo::Kind::PeerApplication) << info.fmt();
    EXPECT_EQ(info.code, 7u);
    EXPECT_EQ(info.reason, reason.substr(0, MAX_CLOSE_REASON));
}

TEST_F(QuicTest, CloseWithCodeAndReasonReachesEveryClosedWaiter) {
    auto [dialer, acceptor] = pair();
    auto r = run([](Connection d, Connection a) -> rt::Task<std::pair<CloseInfo, CloseInfo>> {
        auto w1 = rt::spawn(a.closed());
        auto w2 = rt::spawn(a.closed());
        d.close(7, "bye");
        auto c1 = co_await w1.join();
        auto c2 = co_await w2.join();
        co_return std::pair(*c1, *c2);
    }(dialer, acceptor));
    for (const auto& info : {r.first, r.second}) {
        EXPECT_EQ(info.kind, CloseInfo::Kind::PeerApplication);
        EXPECT_EQ(info.code, 7u);
        EXPECT_EQ(info.reason, "bye");
    }
}

// A host that closes a connection the moment it has accepted it (turning it
// away with a reason) may have its close reach the dialer together with
// what completes the dialer's handshake. The dial still gives the
// connection, and the connection says why it ended. How often both come in
// one read varies, so the test dials many times, each time to one address
// only: the host takes one attempt a round, and a dial to two that a busy
// machine answers late would start a second.
TEST_F(QuicTest, AConnectionClosedAsSoonAsItIsAcceptedIsStillDialedAndSaysWhy) {
    constexpr int DIALS = 200;
    const auto round = [](Endpoint a, Endpoint b) -> rt::Task<std::string> {
        auto turn_away = rt::spawn([](Endpoint b) -> rt::Task<void> {
            auto in = co_await b.accept();
            if (!in) co_return;
            auto conn = co_await in->accept();
            if (conn) conn->close(5, "turned away");
        }(b));
        std::vector<SocketAddr> to{b.local_addrs()[0]};
        auto dial = co_await a.connect(b.id(), std::move(to), ALPN);
        (void)co_await turn_away.join();
        if (!dial) co_return "dial failed: " + dial.error().text;
        const CloseInfo why = co_await dial->closed();
        if (why.kind != CloseInfo::Kind::PeerApplication || why.code != 5 || why.reason != "turned away")
            co_return "closed as " + why.fmt();
        auto stream = co_await dial->open_bi();
        if (stream) {
            auto sent = co_await stream->send.write_all(bytes_of("hello"));
            if (sent) co_return "a write after the close went through";
            co_return sent.error().text;
        }
        co_return stream.error().text;
    };
    std::map<std::string, int> seen;
    for (int i = 0; i < DIALS; ++i) ++seen[run(round(*a_, *b_))];
    EXPECT_EQ(seen, (std::map<std::string, int>{{"connection lost: closed by peer with code 5 (turned away)", DIALS}}));
}

// A closed connection lets go of its transport and TLS state at once, though
// the halves of its streams are still held on both sides (a host may keep
// them for good); on those halves every send, finish and read goes on
// failing with the connection's cause.
TEST_F(QuicTest, AClosedConnectionsHeldStreamsDoNotKeepItsTransportState) {
    constexpr int CONNS = 8;
    // What both ends of one connection may keep: well below the 70 to 100
    // KiB of one end's transport and TLS state.
    constexpr std::int64_t MOST_KEPT_EACH = 32 * 1024;
    struct Ends {
        std::vector<BiStream> held;  // the dialer's end, then the acceptor's
    };
    // Connects, trades a message each way, closes and waits for both sides.
    auto run_one = [this] {
        auto [dialer, acceptor] = pair();
        return run([](Connection d, Connection a) -> rt::Task<std::optional<Ends>> {
            auto out = co_await d.open_bi();
            if (!out || !co_await out->send.write_all(bytes_of("ping"))) co_return std::nullopt;
            auto in = co_await a.accept_bi();
            std::array<std::byte, 4> buf{};
            if (!in || !co_await in->recv.read_exact(buf)) co_return std::nullopt;
            if (!co_await in->send.write_all(bytes_of("pong")) || !co_await out->recv.read_exact(buf))
                co_return std::nullopt;
            d.close(7, "done");
            (void)co_await a.closed();
            (void)co_await d.closed();
            Ends e;
            e.held.push_back(std::move(*out));
            e.held.push_back(std::move(*in));
            co_return e;
        }(std::move(dialer), std::move(acceptor)));
    };
    ASSERT_TRUE(run_one());  // what the first connection sets up for good stays out of the count
    const std::int64_t before = testing::malloc_bytes_live();
    std::vector<Ends> kept_ends;
    for (int i = 0; i < CONNS; ++i) {
        auto e = run_one();
        ASSERT_TRUE(e) << "connection " << i;
        kept_ends.push_back(std::move(*e));
    }
    std::int64_t kept = 0;
    EXPECT_TRUE(testing::wait_until(
        [&] { return (kept = testing::malloc_bytes_live() - before) <= CONNS * MOST_KEPT_EACH; }))
        << kept << " bytes kept by " << CONNS << " closed connections";
    RecordProperty("kept_after_close_bytes", std::to_string(kept));

    for (Ends& e : kept_ends) {
        for (std::size_t side = 0; side < e.held.size(); ++side) {
            const std::string cause = side == 0 ? "connection lost: closed locally with code 7 (done)"
                                                : "connection lost: closed by peer with code 7 (done)";
            BiStream& st = e.held[side];
            auto r = run([](BiStream& st) -> rt::Task<std::vector<std::string>> {
                auto text = [](const auto& r) { return r ? std::string("ok") : r.error().text; };
                std::vector<std::string> out;
                out.push_back(text(co_await st.send.write_all(bytes_of("late"))));
                out.push_back(text(co_await st.send.finish()));
                std::array<std::byte, 8> buf{};
                out.push_back(text(co_await st.recv.read_some(buf)));
                co_return out;
            }(st));
            for (const std::string& got : r) EXPECT_EQ(got, cause) << "side " << side;
        }
    }
}

// Releasing every handle of a connection closes it: the peer's closed()
// reports the application close rather than waiting for the idle timeout.
TEST_F(QuicTest, ReleasingLastHandleClosesConnectionForPeer) {
    auto [dialer, acceptor] = pair();
    auto watch = rt_->spawn(acceptor.closed());
    {
        auto gone = std::move(dialer);
    }
    dialer = acceptor;  // keep the variable valid; the dialer side's handles are gone
    auto info = testing::join(watch);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->kind, CloseInfo::Kind::PeerApplication);
    EXPECT_EQ(info->code, 0u);
}

// A stream open given up before it is done (its bound passed) holds no
// handle: releasing the others still closes the connection for the peer.
// Without keep-alives, a connection left open would end by the idle timeout
// instead, which the kind tells apart.
TEST_F(QuicTest, AnAbandonedStreamOpenDoesNotKeepTheConnectionOpen) {
    auto no_streams = test_config();
    auto tc = std::make_shared<TransportConfig>(*no_streams.transport);
    tc->max_concurrent_bidi_streams = 0;  // the peer grants no stream at all
    no_streams.transport = tc;
    auto quiet = test_config();
    auto qc = std::make_shared<TransportConfig>(*quiet.transport);
    qc->keep_alive_interval = 0s;
    qc->max_idle_timeout = 10s;
    quiet.transport = qc;
    auto b = Endpoint::bind(no_streams);
    auto a = Endpoint::bind(quiet);
    ASSERT_TRUE(a && b);
    auto info = run([](Endpoint a, Endpoint b) -> rt::Task<std::optional<CloseInfo>> {
        auto accept = rt::spawn([](Endpoint b) -> rt::Task<std::expected<Connection, Error>> {
            auto in = co_await b.accept();
            if (!in) co_return std::unexpected(Error{Error::Kind::Closed, "no attempt"});
            co_return co_await in->accept();
        }(b));
        std::optional<rt::JoinHandle<CloseInfo>> watch;
        {
            auto d = co_await a.connect(b.id(), b.local_addrs(), ALPN);
            auto acc = co_await accept.join();
            if (!d || !acc || !*acc) co_return std::nullopt;
            watch = rt::spawn((*acc)->closed());
            auto open = co_await rt::timeout(0ns, d->open_bi());
            if (open && *open) co_return std::nullopt;  // the peer granted no stream
        }
        auto closed = co_await watch->join();
        if (!closed) co_return std::nullopt;
        co_return *closed;
    }(*a, *b));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->kind, CloseInfo::Kind::PeerApplication) << info->fmt();
}

// With as many streams open as the peer allows, one more open fails at once
// and says why; a stream ended in both directions gives its place back, and
// only its own.
TEST_F(QuicTest, AnOpenBeyondThePeersAllowanceFailsAtOnceUntilAStreamEndsBothWays) {
    auto two = test_config();
    auto tc = std::make_shared<TransportConfig>(*two.transport);
    tc->max_concurrent_bidi_streams = 2;
    two.transport = tc;
    auto b = Endpoint::bind(two);
    ASSERT_TRUE(b) << b.error().text;
    b_.emplace(*b);
    auto [dialer, acceptor] = pair();
    const std::string full = "the peer allows at most 2 open streams on this connection";
    struct Held {
        std::vector<BiStream> open;
        std::string over;
        std::string ended;
    };
    auto held = run([](Connection d, Connection a) -> rt::Task<Held> {
        Held h;
        for (int i = 0; i < 2; ++i) {
            auto st = co_await d.open_bi();
            if (!st) co_return h;
            h.open.push_back(std::move(*st));
        }
        // (The guard only keeps a fault from hanging the test.)
        auto over = co_await rt::timeout(10s, d.open_bi());
        h.over = !over ? "still waiting" : *over ? "opened" : over->error().text;
        BiStream& first = h.open.front();
        (void)co_await first.send.write_all(bytes_of("one"));
        (void)co_await first.send.finish();
        auto in = co_await a.accept_bi();
        if (!in) co_return h;
        auto there = co_await in->recv.read_to_end(10);
        (void)co_await in->send.finish();
        auto back = co_await first.recv.read_to_end(10);
        h.ended = there && back ? "ended" : "not ended";
        co_return h;
    }(dialer, acceptor));
    ASSERT_EQ(held.open.size(), 2u);
    EXPECT_EQ(held.over, full);
    EXPECT_EQ(held.ended, "ended");
    // The peer's word of the freed place comes with its next packets.
    std::optional<BiStream> again;
    ASSERT_TRUE(testing::wait_until([&] {
        auto st = testing::block_on(*rt_, dialer.open_bi());
        if (st && *st) again.emplace(std::move(**st));
        return again.has_value();
    }));
    auto next = testing::block_on(*rt_, dialer.open_bi());
    ASSERT_TRUE(next && !*next);
    EXPECT_EQ(next->error().text, full);
}

// An aborted pending read gives up at once and takes no data with it.
TEST_F(QuicTest, AbortedPendingReadLosesNothing) {
    auto [dialer, acceptor] = pair();
    auto r = run([](Connection d, Connection a) -> rt::Task<std::string> {
        auto st = co_await d.open_bi();
        (void)co_await st->send.write_all(bytes_of("a"));
        auto in = co_await a.accept_bi();
        std::array<std::byte, 1> one{};
        (void)co_await in->recv.read_exact(one);
        auto recv = std::make_shared<RecvStream>(std::move(in->recv));
        rt::Completion<bool> reading;
        auto reader = rt::spawn([](std::shared_ptr<RecvStream> r, rt::Completion<bool> reading)
                                    -> rt::Task<IoResult<std::size_t>> {
            std::array<std::byte, 16> buf{};
            reading.set(true);
            co_return co_await r->read_some(buf);
        }(recv, reading));
        // An abort lands where the task next suspends: nothing suspends it
        // between the flag and the read, which suspends only once it found
        // nothing to take, so the abort meets a read that is waiting.
        co_await reading.wait();
        reader.abort();
        auto j = co_await reader.join();
        if (j) co_return "reader was not cancelled";
        (void)co_await st->send.write_all(bytes_of("bc"));
        (void)co_await st->send.finish();
        auto rest = co_await recv->read_to_end(10);
        if (!rest) co_return rest.error().text;
        co_return std::string(reinterpret_cast<const char*>(rest->data()), rest->size());
    }(dialer, acceptor));
    EXPECT_EQ(r, "bc");
}

TEST_F(QuicTest, WaitingOperationsFailWhenConnectionEnds) {
    auto [dialer, acceptor] = pair();
    // On a single worker a task that flags its start runs on until it
    // suspends, before the flag's waiter resumes: both operations are waiting
    // when the connection is closed.
    auto one_worker = rt::Runtime::start("quic-test-1", 1).value();
    using Texts = std::pair<std::string, std::string>;
    auto ran = testing::block_on(*one_worker, [](Connection d, Connection a) -> rt::Task<Texts> {
        auto st = co_await d.open_bi();
        (void)co_await st->send.write_all(bytes_of("x"));
        auto in = co_await a.accept_bi();
        std::array<std::byte, 1> one{};
        (void)co_await in->recv.read_exact(one);
        rt::Completion<bool> reading, accepting;
        auto pending_read = rt::spawn([](RecvStream r, rt::Completion<bool> reading) -> rt::Task<IoResult<std::size_t>> {
            std::array<std::byte, 8> buf{};
            reading.set(true);
            co_return co_await r.read_some(buf);
        }(std::move(in->recv), reading));
        auto pending_accept = rt::spawn([](Connection a, rt::Completion<bool> accepting) -> rt::Task<IoResult<BiStream>> {
            accepting.set(true);
            co_return co_await a.accept_bi();
        }(a, accepting));
        co_await reading.wait();
        co_await accepting.wait();
        d.close(3, "done");
        auto pr = co_await pending_read.join();
        auto pa = co_await pending_accept.join();
        co_return std::pair(*pr ? std::string("read ok") : pr->error().text,
                            *pa ? std::string("accept ok") : pa->error().text);
    }(dialer, acceptor));
    ASSERT_TRUE(ran) << ran.error().fmt();
    const auto& r = *ran;
    EXPECT_EQ(r.first, "connection lost: closed by peer with code 3 (done)");
    EXPECT_EQ(r.second, "connection lost: closed by peer with code 3 (done)");
}

// Without keep-alives a quiet connection ends by its idle timeout on both
// sides, and every waiting operation learns why.
TEST_F(QuicTest, IdleTimeoutEndsTheConnectionAndWakesEveryWaiter) {
    auto quiet = [] {
        auto cfg = test_config();
        auto tc = std::make_shared<TransportConfig>(*cfg.transport);
        tc->keep_alive_interval = 0s;
        // The set-up below must come within it: far beyond what that takes
        // on a busy machine (about a second seen on a loaded sanitizer build).
        tc->max_idle_timeout = 5s;
        cfg.transport = tc;
        return cfg;
    };
    auto a = Endpoint::bind(quiet());
    auto b = Endpoint::bind(quiet());
    ASSERT_TRUE(a && b);
    auto r = run([](Endpoint a, Endpoint b) -> rt::Task<std::vector<std::string>> {
        auto accept = rt::spawn([](Endpoint b) -> rt::Task<std::expected<Connection, Error>> {
            auto in = co_await b.accept();
            if (!in) co_return std::unexpected(Error{Error::Kind::Closed, "no attempt"});
            co_return co_await in->accept();
        }(b));
        auto d = co_await a.connect(b.id(), b.local_addrs(), ALPN);
        auto acc = co_await accept.join();
        if (!d || !acc || !*acc) co_return {"no connection"};
        Connection c = **acc;
        auto st = co_await d->open_bi();
        if (!st) co_return {st.error().text};
        (void)co_await st->send.write_all(bytes_of("x"));
        auto in = co_await c.accept_bi();
        if (!in) co_return {in.error().text};
        std::array<std::byte, 1> one{};
        if (auto e = co_await in->recv.read_exact(one); !e) co_return {e.error().text};
        auto pending_read = rt::spawn([](RecvStream r) -> rt::Task<IoResult<std::size_t>> {
            std::array<std::byte, 8> buf{};
            co_return co_await r.read_some(buf);
        }(std::move(in->recv)));
        auto pending_accept = rt::spawn(c.accept_bi());
        auto dialer_closed = co_await d->closed();
        auto acceptor_closed = co_await c.closed();
        auto pr = co_await pending_read.join();
        auto pa = co_await pending_accept.join();
        co_return {dialer_closed.fmt(), acceptor_closed.fmt(), *pr ? "read ok" : pr->error().text,
                   *pa ? "accept ok" : pa->error().text,
                   std::string(d->remote_addrs().empty() ? "no addrs" : "addrs")};
    }(*a, *b));
    EXPECT_EQ(r, (std::vector<std::string>{"timed out", "timed out", "connection lost: timed out",
                                           "connection lost: timed out", "no addrs"}));
}

// A peer that sends one Initial and then goes silent holds only its own
// attempt: another dial is accepted and completes meanwhile.
TEST_F(QuicTest, StalledHandshakeDoesNotBlockOtherAccepts) {
    // A one-way relay: forwards datagrams from C to B, never back.
    int relay = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(relay, 0);
    sockaddr_in ra{};
    ra.sin_family = AF_INET;
    ra.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(relay, reinterpret_cast<sockaddr*>(&ra), sizeof ra), 0);
    socklen_t rl = sizeof ra;
    ::getsockname(relay, reinterpret_cast<sockaddr*>(&ra), &rl);
    SocketAddr b4 = b_->local_addrs()[0];
    // Bound before the relay thread starts, so a failed check cannot leave it joinable.
    auto c = Endpoint::bind(test_config());
    ASSERT_TRUE(c);
    std::atomic<bool> stop{false};
    std::thread fwd([&] {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(b4.port);
        timeval tv{0, 50000};
        ::setsockopt(relay, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::vector<char> buf(65536);
        while (!stop) {
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t n = ::recvfrom(relay, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (n > 0 && ntohs(from.sin_port) != b4.port) ::sendto(relay, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
    });
    SocketAddr relay_addr = SocketAddr::loopback_v4(ntohs(ra.sin_port));
    auto r = run([](Endpoint a, Endpoint b, Endpoint c, SocketAddr relay_addr) -> rt::Task<bool> {
        auto stalled_dial = rt::spawn(c.connect(b.id(), {relay_addr}, ALPN));
        auto first = co_await b.accept();  // the stalled attempt
        if (!first) co_return false;
        auto stalled_accept = rt::spawn(first->accept());
        auto dial = rt::spawn(a.connect(b.id(), b.local_addrs(), ALPN));
        auto second = co_await b.accept();
        if (!second) co_return false;
        auto conn = co_await second->accept();
        auto d = co_await dial.join();
        bool ok = conn.has_value() && d && d->has_value() && !stalled_accept.is_finished();
        if (!ok)
            fprintf(stderr, "conn=%d(%s) d=%d stalled_finished=%d\n", (int)conn.has_value(),
                    conn ? "" : conn.error().text.c_str(), (int)(d && d->has_value()), (int)stalled_accept.is_finished());
        stalled_accept.abort();
        stalled_dial.abort();
        co_return ok;
    }(*a_, *b_, *c, relay_addr));
    EXPECT_TRUE(r);
    stop = true;
    fwd.join();
    ::close(relay);
}

// Each way an accepted handshake ends gives its place among those in
// progress back at once, while the application still holds the attempt:
// completed, refused by TLS (no common ALPN), given up by a dialer that
// found another key; and an attempt the application turns away.
TEST_F(QuicTest, EveryWayAnAcceptedHandshakeEndsGivesItsPlaceBack) {
    const PeerId other = random_id();
    struct Case {
        const char* what;
        PeerId peer;
        std::string alpn;
        bool accept;  // the application accepts, else drops the attempt
        std::optional<bool> connects;
    };
    const std::vector<Case> cases = {
        {"completed", b_->id(), ALPN, true, true},
        {"no common ALPN", b_->id(), "other/0", true, false},
        {"dialer wanted another key", other, ALPN, true, false},
        {"turned away", b_->id(), ALPN, false, std::nullopt},
    };
    // What the application holds of the attempt, and what the dial gave.
    struct Held {
        std::optional<Incoming> attempt;
        std::optional<Connection> conn;
        std::string dial;
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Held h = run([](Case k, Endpoint a, Endpoint b) -> rt::Task<Held> {
            auto accepted = rt::spawn([](Endpoint b, bool accept) -> rt::Task<Held> {
                Held h;
                auto in = co_await b.accept();
                if (!in || !accept) co_return h;
                h.attempt = *in;
                if (auto c = co_await in->accept()) h.conn = *c;
                co_return h;
            }(b, k.accept));
            std::vector<SocketAddr> to(1, b.local_addrs()[0]);
            auto d = co_await rt::timeout(20s, a.connect(k.peer, std::move(to), k.alpn));
            auto acc = co_await accepted.join();
            Held h = acc ? std::move(*acc) : Held{};
            h.dial = !d ? d.error().fmt() : *d ? std::string("connected") : d->error().text;
            co_return h;
        }(k, *a_, *b_));
        if (k.connects) {
            EXPECT_EQ(h.dial == "connected", *k.connects) << h.dial;
        }
        EXPECT_TRUE(testing::wait_until([&] { return b_->handshakes_in_progress() == 0; }))
            << b_->handshakes_in_progress() << " still in progress";
    }
}

// FirstDatagramRelay: a path that carries the first datagram of each dial
// attempt to `to` and nothing else (no later datagram of the attempt, nothing
// back), as a dialer that sends one Initial and goes silent. An attempt is
// known by the connection id its first Initial names; attempt i reaches `to`
// from the i-th of `sources` (loopback addresses), in turn.
class FirstDatagramRelay {
public:
    FirstDatagramRelay(SocketAddr to, const std::vector<std::string>& sources) : to_(to) {
        in_ = bound_v4("127.0.0.1");
        // The flood must not be lost on its way in.
        const int big = 16 << 20;
        ::setsockopt(in_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        for (const auto& ip : sources) out_.push_back(bound_v4(ip.c_str()));
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (in_ >= 0 && ::getsockname(in_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            addr_ = SocketAddr::loopback_v4(ntohs(a.sin_port));
        ok_ = addr_.has_value() && std::ranges::all_of(out_, [](int fd) { return fd >= 0; });
        if (ok_) fwd_ = std::thread([this] { forward(); });
    }
    ~FirstDatagramRelay() {
        stop_ = true;
        if (fwd_.joinable()) fwd_.join();
        for (int fd : out_)
            if (fd >= 0) ::close(fd);
        if (in_ >= 0) ::close(in_);
    }
    FirstDatagramRelay(const FirstDatagramRelay&) = delete;
    FirstDatagramRelay& operator=(const FirstDatagramRelay&) = delete;

    bool ok() const { return ok_; }
    SocketAddr addr() const { return *addr_; }
    // The attempts whose first datagram went on.
    std::size_t passed() const { return passed_.load(); }

private:
    static int bound_v4(const char* ip) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, ip, &a.sin_addr);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    void forward() {
        timeval tv{0, 50000};
        ::setsockopt(in_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(to_.port);
        std::set<std::string> seen;
        std::vector<std::uint8_t> buf(65536);
        while (!stop_) {
            ssize_t n = ::recv(in_, buf.data(), buf.size(), 0);
            // A long header: flags, version (4), connection id length, id.
            if (n < 7 || !(buf[0] & 0x80) || 6 + buf[5] > n) continue;
            if (!seen.insert(std::string(buf.begin() + 6, buf.begin() + 6 + buf[5])).second) continue;
            int out = out_[seen.size() % out_.size()];
            ::sendto(out, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            passed_.fetch_add(1);
        }
    }

    SocketAddr to_;
    int in_ = -1;
    std::vector<int> out_;
    std::optional<SocketAddr> addr_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> passed_{0};
    std::thread fwd_;
};

// A flood of 1,000 attempts that each send their first Initial and go
// silent, from one source address and from sixteen: the accepting endpoint
// never has more handshakes in progress than its caps (one address's cap,
// the overall cap), a dial from another address meanwhile connects, and
// every flooded handshake ends by the accepting side's own bound, after
// which the heap is back near where it started.
TEST_F(QuicTest, AFloodOfSilentAttemptsIsCappedAndEndsByTheAcceptingSidesBound) {
    constexpr std::size_t ATTEMPTS = 1000;
    constexpr std::size_t AT_ONCE = 8;  // dials started together, so the flood is not held up by each one
    // What the heap may keep after the flood: the routing table's room and
    // allocator slack; far below what the flood held.
    constexpr std::int64_t HEAP_SLACK = 2 << 20;
    SocketAddr b4 = b_->local_addrs()[0];
    auto c = Endpoint::bind(test_config());
    auto from_elsewhere_cfg = test_config();
    from_elsewhere_cfg.bind_addrs = {*SocketAddr::parse("127.0.0.2:0")};
    auto elsewhere = Endpoint::bind(from_elsewhere_cfg);
    ASSERT_TRUE(c && elsewhere);

    // A first connection, so that what the endpoints set up once is not
    // counted as the flood's.
    { auto warm = pair(); }
    // B holds every attempt until its handshake ends, as a host does.
    struct Outcomes {
        std::atomic<std::size_t> incoming{0};
        std::atomic<std::size_t> connected{0};
        std::atomic<std::size_t> timed_out{0};
    };
    auto outcomes = std::make_shared<Outcomes>();
    auto acceptor = rt_->spawn([](Endpoint b, std::shared_ptr<Outcomes> out) -> rt::Task<void> {
        for (;;) {
            auto in = co_await b.accept();
            if (!in) co_return;
            ++out->incoming;
            (void)rt::spawn([](Incoming in, std::shared_ptr<Outcomes> out) -> rt::Task<void> {
                auto conn = co_await in.accept();
                if (!conn) {
                    if (conn.error().text == "handshake timed out") ++out->timed_out;
                    co_return;
                }
                ++out->connected;
                (void)co_await conn->closed();
            }(std::move(*in), out));
        }
    }(*b_, outcomes));

    struct Case {
        const char* what;
        std::vector<std::string> sources;
        std::size_t cap;
    };
    std::vector<std::string> many;
    for (int i = 0; i < 16; ++i) many.push_back("127.0.0." + std::to_string(10 + i));
    const std::vector<Case> cases = {
        {"one source", {"127.0.0.10"}, MAX_HANDSHAKES_PER_SOURCE},
        {"sixteen sources", many, MAX_HANDSHAKES_IN_PROGRESS},
    };
    static_assert(16 * MAX_HANDSHAKES_PER_SOURCE > MAX_HANDSHAKES_IN_PROGRESS);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::size_t connected_before = outcomes->connected.load();
        const std::size_t incoming_before = outcomes->incoming.load();
        const std::size_t timed_out_before = outcomes->timed_out.load();
        FirstDatagramRelay relay(b4, k.sources);
        ASSERT_TRUE(relay.ok());
        const std::int64_t heap_start = testing::malloc_bytes_live();

        std::atomic<bool> flooding{true};
        std::atomic<std::size_t> most{0};
        std::atomic<std::int64_t> heap_most{0};
        std::thread sampler([&] {
            while (flooding) {
                std::size_t n = b_->handshakes_in_progress();
                if (n > most) most = n;
                heap_most = std::max(heap_most.load(), testing::malloc_bytes_live());
                std::this_thread::sleep_for(100us);
            }
        });
        for (std::size_t i = 0; i < ATTEMPTS; i += AT_ONCE) {
            std::vector<rt::JoinHandle<std::expected<Connection, Error>>> dials;
            for (std::size_t j = i; j < std::min(i + AT_ONCE, ATTEMPTS); ++j)
                dials.push_back(rt_->spawn(c->connect(b_->id(), {relay.addr()}, ALPN)));
            // Each attempt is given up once its first datagram is on.
            (void)testing::wait_until([&] { return relay.passed() >= i + dials.size(); });
            for (auto& d : dials) d.abort();
        }
        EXPECT_EQ(relay.passed(), ATTEMPTS);
        // While the flood's handshakes are held, a dial from another address
        // connects (the test's guard is far beyond what that takes), and not
        // only once they have ended.
        std::string elsewhere_dial = "not tried";
        std::size_t flood_held_at_dial = 0;
        if (k.sources.size() == 1) {
            elsewhere_dial = run([](Endpoint from, PeerId peer, std::vector<SocketAddr> to) -> rt::Task<std::string> {
                auto d = co_await rt::timeout(20s, from.connect(peer, std::move(to), ALPN));
                if (!d) co_return d.error().fmt();
                co_return *d ? std::string("connected") : d->error().text;
            }(*elsewhere, b_->id(), std::vector<SocketAddr>{b4}));
            flood_held_at_dial = b_->handshakes_in_progress();
        }
        // Every flooded handshake ends by the bound, and what it held goes:
        // both are waited for well past the bound, but not until the idle
        // timeout (60 s here) would end them instead.
        const auto deadline = std::chrono::steady_clock::now() + ACCEPT_HANDSHAKE_TIMEOUT + 20s;
        const bool ended = testing::wait_until([&] { return b_->handshakes_in_progress() == 0; }, deadline);
        flooding = false;
        sampler.join();
        EXPECT_TRUE(ended) << b_->handshakes_in_progress() << " still in progress";
        EXPECT_TRUE(testing::wait_until(
            [&] { return testing::malloc_bytes_live() <= heap_start + HEAP_SLACK; }, deadline + 5s))
            << "heap " << (testing::malloc_bytes_live() - heap_start) << " bytes above its start";
        // The dial from elsewhere has a handshake of its own meanwhile.
        EXPECT_GE(most.load(), k.cap);
        EXPECT_LE(most.load(), k.cap + (k.sources.size() == 1 ? 1 : 0));
        if (k.sources.size() == 1) {
            EXPECT_EQ(elsewhere_dial, "connected");
            EXPECT_GE(flood_held_at_dial, k.cap);
        }
        const std::size_t flooded =
            outcomes->incoming.load() - incoming_before - (outcomes->connected.load() - connected_before);
        EXPECT_GE(flooded, k.cap);
        EXPECT_TRUE(testing::wait_until([&] { return outcomes->timed_out.load() - timed_out_before == flooded; },
                                        std::chrono::steady_clock::now() + 10s));
        const double held_kib = static_cast<double>(heap_most.load() - heap_start) / 1024.0;
        std::printf("[ figures  ] %s: %zu half-open handshakes at most held %.0f KiB of heap, %.1f KiB each\n",
                    k.what, most.load(), held_kib, held_kib / static_cast<double>(std::max<std::size_t>(most, 1)));
    }
    acceptor.abort();
}

// A dial dropped by its deadline is abandoned: the attempt it started on the
// peer fails instead of completing into a connection nobody holds.
TEST_F(QuicTest, DialAbortedByDeadlineIsAbandonedOnBothSides) {
    int aborted = 0;
    for (int round = 0; round < 5; ++round) {
        auto r = run([](Endpoint a, Endpoint b) -> rt::Task<std::pair<bool, std::string>> {
            bool dialed = false;
            {
                // On a stalled machine the handshake can finish before the
                // bound is looked at, a tie the operation wins: the connection
                // is then released here, and the peer must see that as well.
                auto dial = co_await rt::timeout(0ns, a.connect(b.id(), b.local_addrs(), ALPN));
                dialed = dial.has_value();
            }
            auto in = co_await b.accept();
            if (!in) co_return std::pair(dialed, std::string("no attempt"));
            auto c = co_await in->accept();
            if (!c) co_return std::pair(dialed, c.error().text);
            // The peer may finish its side of the handshake before the dial is
            // given up: then the connection must be closed by the dialer
            // rather than left open.
            auto info = co_await c->closed();
            co_return std::pair(dialed, "accepted, then " + info.fmt());
        }(*a_, *b_));
        if (!r.first) ++aborted;
        EXPECT_NE(r.second, "no attempt");
        if (r.second.starts_with("accepted")) {
            EXPECT_TRUE(r.second.starts_with("accepted, then closed by peer with ")) << r.second;
        }
    }
    EXPECT_GT(aborted, 0);
}

TEST_F(QuicTest, EndpointWithoutHandlesStopsAccepting) {
    auto bound = Endpoint::bind(test_config());
    ASSERT_TRUE(bound);
    std::optional<Endpoint> e(*bound);
    bound = std::unexpected(Error{Error::Kind::Closed, "moved"});
    auto pending = rt_->spawn(e->accept());
    e.reset();
    auto got = testing::join(pending);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value());
}

// The machine-local directory: an entry of a live process is used for a dial
// by id alone, a stale one is ignored and removed, and an endpoint's own
// entry goes when the endpoint goes.
TEST_F(QuicTest, MachineLocalDirectoryEntriesAreReadAndKept) {
    char tmpl[] = "/tmp/kiv-quic-dir-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    PeerId x = random_id();
    PeerId y = random_id();
    auto write_entry = [&](const PeerId& id, long pid, const std::vector<SocketAddr>& addrs) {
        std::string path = dir + "/" + peer_id_hex(id) + "-" + std::to_string(pid) + "-1";
        FILE* f = std::fopen(path.c_str(), "w");
        for (const auto& a : addrs) std::fprintf(f, "%s\n", a.to_string().c_str());
        std::fclose(f);
        return path;
    };
    // x is "bound" in this (live) process at B's addresses; y's process is gone.
    write_entry(x, ::getpid(), b_->local_addrs());
    std::string stale = write_entry(y, 999999999, b_->local_addrs());
    auto cfg = test_config();
    cfg.lookup_dir = dir;
    auto c = Endpoint::bind(cfg);
    ASSERT_TRUE(c);
    auto r = run([](Endpoint c, PeerId x, PeerId y) -> rt::Task<std::pair<std::string, std::string>> {
        auto rx = co_await c.connect(x, {}, ALPN);
        auto ry = co_await c.connect(y, {}, ALPN);
        co_return std::pair(rx ? std::string("connected") : rx.error().text, ry ? std::string("connected") : ry.error().text);
    }(*c, x, y));
    // B answered the dial for x (and is not x); nothing was known for y.
    EXPECT_EQ(r.first, "peer is not the dialed endpoint id");
    EXPECT_EQ(r.second, "no address known for endpoint " + peer_id_hex(y));
    EXPECT_NE(::access(stale.c_str(), F_OK), 0);
    std::string own_prefix = peer_id_hex(c->id()) + "-";
    auto count_own = [&] {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            if (e.path().filename().string().starts_with(own_prefix)) ++n;
        return n;
    };
    EXPECT_EQ(count_own(), 1);
    c = std::unexpected(Error{Error::Kind::Closed, "released"});
    EXPECT_EQ(count_own(), 0);
    std::filesystem::remove_all(dir);
}

// Runs only as the child of EntriesOfAFinishedProcessGoWhenAnEndpointRegisters:
// binds endpoints that publish themselves and ends without releasing them.
TEST(LookupDirTest, ChildLeavesItsEntriesBehind) {
    const char* dir = std::getenv("KIV_QUIC_TEST_LOOKUP_DIR");
    if (dir == nullptr) GTEST_SKIP() << "runs as a child only";
    ASSERT_GE(sodium_init(), 0);
    std::vector<Endpoint> held;
    for (int i = 0; i < 3; ++i) {
        auto cfg = test_config();
        cfg.lookup_dir = dir;
        auto ep = Endpoint::bind(cfg);
        ASSERT_TRUE(ep) << ep.error().text;
        held.push_back(*ep);
    }
    ::_exit(0);
}

std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

TEST(LookupDirTest, EntriesOfAFinishedProcessGoWhenAnEndpointRegisters) {
    ASSERT_GE(sodium_init(), 0);
    char tmpl[] = "/tmp/kiv-quic-dir-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    auto child = testing::rerun_self_test("LookupDirTest.ChildLeavesItsEntriesBehind",
                                          {{"KIV_QUIC_TEST_LOOKUP_DIR", dir.c_str()}});
    ASSERT_EQ(child.exit_code(), 0) << child.out;
    const std::set<std::string> left = names_in(dir);
    ASSERT_EQ(left.size(), 3u);
    // <id hex>-<pid>-<token>: the finished child's process id.
    const std::string& first = *left.begin();
    const std::string child_pid = first.substr(65, first.find('-', 65) - 65);
    ASSERT_NE(child_pid, std::to_string(::getpid()));

    auto put = [&](const std::string& name) { std::fclose(std::fopen((dir + "/" + name).c_str(), "w")); };
    const std::string hex(64, 'a');
    put(hex + "-" + child_pid + "-9.tmp");  // a write the child never finished
    const std::string live = hex + "-1-4";   // process 1 runs as long as the machine
    put(live);
    put("notes");  // not an entry at all

    auto cfg = test_config();
    cfg.lookup_dir = dir;
    auto ep = Endpoint::bind(cfg);
    ASSERT_TRUE(ep) << ep.error().text;
    const std::string own = peer_id_hex(ep->id()) + "-" + std::to_string(::getpid()) + "-";
    std::set<std::string> kept = names_in(dir);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_TRUE(kept.contains(live));
    EXPECT_TRUE(kept.contains("notes"));
    EXPECT_EQ(std::count_if(kept.begin(), kept.end(), [&](const std::string& n) { return n.starts_with(own); }), 1);
    std::filesystem::remove_all(dir);
}

// Runs only as the child of AnEntryPastTheFileSizeLimitIsLeftOut: binds an
// endpoint that publishes itself under a file-size limit of nothing.
TEST(LookupDirTest, ChildBindsUnderAFileSizeLimit) {
    const char* dir = std::getenv("KIV_QUIC_TEST_FSIZE_DIR");
    if (dir == nullptr) GTEST_SKIP() << "runs as a child only";
    ASSERT_GE(sodium_init(), 0);
    const rlimit none{0, RLIM_INFINITY};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
    auto cfg = test_config();
    cfg.lookup_dir = dir;
    auto ep = Endpoint::bind(cfg);
    ASSERT_TRUE(ep) << ep.error().text;
}

// An entry that cannot be written whole is left out, temporary file and
// all, and the endpoint binds: a write past the file-size limit fails
// instead of ending the process by SIGXFSZ, which the child leaves to its
// default action.
TEST(LookupDirTest, AnEntryPastTheFileSizeLimitIsLeftOut) {
    char tmpl[] = "/tmp/kiv-quic-dir-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    auto child = testing::rerun_self_test("LookupDirTest.ChildBindsUnderAFileSizeLimit",
                                          {{"KIV_QUIC_TEST_FSIZE_DIR", dir.c_str()}});
    ASSERT_TRUE(WIFEXITED(child.status)) << "ended by signal " << WTERMSIG(child.status) << "\n" << child.out;
    EXPECT_EQ(child.exit_code(), 0) << child.out;
    EXPECT_EQ(names_in(dir), std::set<std::string>{});
    std::filesystem::remove_all(dir);
}

TEST(SocketAddrTest, ParsesAndPrintsBothFamilies) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {{"127.0.0.1:5000", true}, {"[::1]:443", true},   {"[fe80::1]:1", true}, {"::1:443", false},
                 {"127.0.0.1", false},     {"127.0.0.1:65536", false}, {"host:80", false}, {"[::1]:", false}};
    for (const auto& c : cases) {
        auto a = SocketAddr::parse(c.text);
        EXPECT_EQ(a.has_value(), c.ok) << c.text;
        if (a) {
            EXPECT_EQ(a->to_string(), c.text);
        }
    }
    EXPECT_LT(*SocketAddr::parse("255.255.255.255:9"), *SocketAddr::parse("[::]:1"));
    EXPECT_LT(*SocketAddr::parse("10.0.0.1:9"), *SocketAddr::parse("10.0.0.2:1"));
}

TEST(SocketAddrTest, InterfaceAddressesOfEachFamilyCarryThePort) {
    auto v4 = interface_addrs(false, 77);
    EXPECT_NE(std::find(v4.begin(), v4.end(), SocketAddr::loopback_v4(77)), v4.end());
    for (bool v6 : {false, true}) {
        for (const auto& a : interface_addrs(v6, 77)) {
            EXPECT_EQ(a.v6, v6) << a.to_string();
            EXPECT_EQ(a.port, 77) << a.to_string();
            EXPECT_FALSE(a.v6 && a.ip[0] == 0xfe && (a.ip[1] & 0xc0) == 0x80) << "link-local " << a.to_string();
        }
    }
}

}  // namespace
}  // namespace kiv::quic
