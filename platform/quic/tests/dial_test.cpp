// Dials to several addresses of one peer: which attempt becomes the
// connection, over paths of long round trips, and which failure a dial that
// makes none reports.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>

#include "quic/quic.h"
#include "quic/testing/paths.h"
#include "rt/rt.h"
#include "rt/testing/guarded.h"

namespace kiv::quic {
namespace {

using namespace std::chrono_literals;

constexpr const char* ALPN = "kiv-test/0";

EndpointConfig config(std::shared_ptr<TransportConfig> tc, std::vector<SocketAddr> bind) {
    EndpointConfig cfg;
    randombytes_buf(cfg.seed.data(), cfg.seed.size());
    cfg.alpns = {ALPN};
    cfg.bind_addrs = std::move(bind);
    cfg.transport = std::move(tc);
    return cfg;
}

using testing::DelayRelay;

// A spawned task's end, as a task that a timeout can bound.
template <class T>
rt::Task<std::expected<T, rt::JoinError>> joined(rt::JoinHandle<T> h) {
    co_return co_await h.join();
}

class DialTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_GE(sodium_init(), 0); }

    template <class T>
    T run(rt::Task<T> task) {
        auto r = testing::block_on(*rt_, std::move(task));
        if (!r) ADD_FAILURE() << r.error().fmt();
        return std::move(*r);
    }

    std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::start("dial-test", 2).value();
};

// What the peer saw of a dial: how its attempts there ended, and whether
// the ones established were still open once every attempt had ended.
struct PeerSaw {
    std::string dial;           // "connected", or the dial's error
    int established = 0;        // attempts the peer completed
    int open_at_end = 0;        // of those, the ones still open at the end
    std::vector<std::string> failed;  // why the others ended
};

// Dials `peer` at `to` from `from` while the peer accepts `attempts`
// attempts and waits for each to end one way or the other (an attempt
// its dialer dropped ends at the peer's handshake bound).
rt::Task<PeerSaw> dial_two_paths(Endpoint from, Endpoint peer, std::vector<SocketAddr> to, int attempts) {
    using Accepted = std::expected<Connection, Error>;
    auto accepted = rt::spawn([](Endpoint peer, int attempts) -> rt::Task<std::vector<Accepted>> {
        std::vector<rt::JoinHandle<Accepted>> each;
        for (int i = 0; i < attempts; ++i) {
            auto in = co_await peer.accept();
            if (!in) break;
            each.push_back(rt::spawn(in->accept()));
        }
        std::vector<Accepted> out;
        for (auto& e : each) {
            auto r = co_await e.join();
            out.push_back(r ? std::move(*r) : std::unexpected(Error{Error::Kind::Closed, "accept task lost"}));
        }
        co_return out;
    }(peer, attempts));
    PeerSaw saw;
    auto d = co_await rt::timeout(20s, from.connect(peer.id(), std::move(to), ALPN));
    saw.dial = !d ? d.error().fmt() : !*d ? (*d).error().text : "connected";
    auto ends = co_await rt::timeout(30s, joined(std::move(accepted)));
    if (!ends || !*ends) {
        saw.failed.push_back("the peer's attempts did not all end");
        co_return saw;
    }
    for (const auto& e : **ends) {
        if (!e) {
            saw.failed.push_back(e.error().text);
            continue;
        }
        ++saw.established;
        if (!e->remote_addrs().empty()) ++saw.open_at_end;
    }
    if (d && *d && (**d).remote_addrs().empty()) saw.dial = "connected, then closed";
    co_return saw;
}

// A dial to two addresses of one peer, on paths whose round trips are past
// the dial's step to its next address, starts both attempts and still
// makes one connection: the peer completes one handshake and closes none,
// whichever path answers first.
TEST_F(DialTest, TwoSlowPathsToOnePeerMakeOneConnection) {
    // The peer ends the attempt its dialer dropped at its handshake bound,
    // which the test waits for.
    auto peer = Endpoint::bind(config(std::make_shared<TransportConfig>(), {SocketAddr::loopback_v4(0)}));
    auto from = Endpoint::bind(config(std::make_shared<TransportConfig>(), {SocketAddr::loopback_v4(0)}));
    ASSERT_TRUE(peer && from);
    struct Case {
        const char* what;
        std::chrono::milliseconds first, second;  // each path's delay each way
    };
    const Case cases[] = {
        // The second starts at the step and hears the peer before the
        // first could be confirmed.
        {"both past the step", 300ms, 260ms},
        {"the first slow, the second fast", 600ms, 20ms},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        DelayRelay first(peer->local_addrs()[0], k.first);
        DelayRelay second(peer->local_addrs()[0], k.second);
        ASSERT_TRUE(first.addr() && second.addr());
        const PeerSaw saw = run(dial_two_paths(*from, *peer, {*first.addr(), *second.addr()}, 2));
        EXPECT_GT(first.dialed(), 0);
        EXPECT_GT(second.dialed(), 0);
        EXPECT_EQ(saw.dial, "connected");
        EXPECT_EQ(saw.established, 1);
        EXPECT_EQ(saw.open_at_end, 1);
        EXPECT_EQ(saw.failed.size(), 1u);
    }
}

// The peer's answer to an attempt its dial dropped before it heard anything
// comes after the attempt is gone, and the dialer's endpoint, which
// accepts, does not take it (or the peer's Initials sent again) for an
// incoming attempt.
TEST_F(DialTest, ALateAnswerToADroppedAttemptIsNoAttemptAtTheDialer) {
    auto peer = Endpoint::bind(config(std::make_shared<TransportConfig>(), {SocketAddr::loopback_v4(0)}));
    auto from = Endpoint::bind(config(std::make_shared<TransportConfig>(), {SocketAddr::loopback_v4(0)}));
    ASSERT_TRUE(peer && from);
    DelayRelay slow(peer->local_addrs()[0], 600ms);
    DelayRelay fast(peer->local_addrs()[0], 20ms);
    ASSERT_TRUE(slow.addr() && fast.addr());
    // Ends once the peer has ended the dropped attempt at its handshake
    // bound, long after its answer reached the dialer.
    const PeerSaw saw = run(dial_two_paths(*from, *peer, {*slow.addr(), *fast.addr()}, 2));
    EXPECT_EQ(saw.dial, "connected");
    EXPECT_GT(slow.returned(), 0);
    const std::string queued = run([](Endpoint from) -> rt::Task<std::string> {
        auto in = co_await rt::timeout(1ms, from.accept());
        if (!in || !*in) co_return "none";
        auto c = co_await rt::timeout(1s, (*in)->accept());
        co_return !c ? "an attempt, pending" : *c ? "an attempt, connected" : "an attempt: " + c->error().text;
    }(*from));
    EXPECT_EQ(queued, "none");
}

// JunkResponder: a UDP socket on 127.0.0.1 that answers each long-header
// packet with one addressed to its sender's connection id (so the sender
// routes it to the attempt) whose protection is noise: a packet that
// reaches the attempt and that its transport drops.
class JunkResponder {
public:
    JunkResponder() {
        fd_ = testing::loopback_udp("127.0.0.1", addr_);
        if (addr_) thread_ = std::thread([this] { run(); });
    }
    ~JunkResponder() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    JunkResponder(const JunkResponder&) = delete;
    JunkResponder& operator=(const JunkResponder&) = delete;
    const std::optional<SocketAddr>& addr() const { return addr_; }
    int answered() const { return answered_.load(); }

private:
    void run() {
        std::vector<std::uint8_t> buf(65536);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
            // Long header: flags, version, then each connection id after its length.
            if (n < 7 || !(buf[0] & 0x80)) continue;
            const auto got = static_cast<std::size_t>(n);
            const std::size_t dcid_len = buf[5];
            if (got < 7 + dcid_len || got < 7 + dcid_len + buf[6 + dcid_len]) continue;
            const std::size_t scid_len = buf[6 + dcid_len];
            std::vector<std::uint8_t> out{0xc3, buf[1], buf[2], buf[3], buf[4]};  // an Initial, same version
            out.push_back(static_cast<std::uint8_t>(scid_len));
            out.insert(out.end(), buf.begin() + 7 + static_cast<std::ptrdiff_t>(dcid_len),
                       buf.begin() + 7 + static_cast<std::ptrdiff_t>(dcid_len + scid_len));
            out.push_back(static_cast<std::uint8_t>(dcid_len));
            out.insert(out.end(), buf.begin() + 6, buf.begin() + 6 + static_cast<std::ptrdiff_t>(dcid_len));
            constexpr std::size_t BODY = 1100;  // packet number and payload: noise
            out.push_back(0);                    // no token
            out.push_back(0x40 | (BODY >> 8));
            out.push_back(BODY & 0xff);
            std::vector<std::uint8_t> body(BODY);
            randombytes_buf(body.data(), body.size());
            out.insert(out.end(), body.begin(), body.end());
            if (::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fl) > 0) ++answered_;
        }
    }

    int fd_ = -1;
    std::optional<SocketAddr> addr_;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

// Only a packet the attempt's transport takes answers it: an address that
// sends back packets it drops is as unanswered as a silent one, so the dial
// goes on to the next address after its step and connects there.
TEST_F(DialTest, PacketsTheAttemptDropsDoNotAnswerIt) {
    auto peer = Endpoint::bind(config(std::make_shared<TransportConfig>(), {SocketAddr::loopback_v4(0)}));
    auto from = Endpoint::bind(config(std::make_shared<TransportConfig>(), {SocketAddr::loopback_v4(0)}));
    ASSERT_TRUE(peer && from);
    JunkResponder junk;
    ASSERT_TRUE(junk.addr());
    const auto r = run([](Endpoint from, Endpoint peer, std::vector<SocketAddr> to) -> rt::Task<std::string> {
        auto accepted = rt::spawn([](Endpoint peer) -> rt::Task<std::optional<Connection>> {
            auto in = co_await peer.accept();
            if (!in) co_return std::nullopt;
            auto c = co_await in->accept();
            if (!c) co_return std::nullopt;
            co_return *c;
        }(peer));
        // A guard of the test's own: a dial has no bound.
        auto d = co_await rt::timeout(20s, from.connect(peer.id(), std::move(to), ALPN));
        accepted.abort();
        if (!d) co_return d.error().fmt();
        if (!*d) co_return (*d).error().text;
        co_return (**d).remote_id() == peer.id() ? "connected" : "another key";
    }(*from, *peer, {*junk.addr(), peer->local_addrs()[0]}));
    EXPECT_GT(junk.answered(), 0);
    EXPECT_EQ(r, "connected");
}

// A path that heard nothing until the idle timeout ended it is the least
// telling failure of a dial: one that reached the dialer itself, or had no
// local socket, is the one reported. With the default transport settings,
// so the silent paths wait out the default idle timeout (in parallel).
TEST_F(DialTest, APathThatHeardNothingIsTheLeastTellingFailure) {
    auto from = Endpoint::bind(config(std::make_shared<TransportConfig>(), {SocketAddr::loopback_v4(0)}));
    auto other = Endpoint::bind(config(std::make_shared<TransportConfig>(), {SocketAddr::loopback_v4(0)}));
    ASSERT_TRUE(from && other);
    testing::SilentUdp silent("127.0.0.1");
    ASSERT_TRUE(silent.addr());
    const SocketAddr v6 = SocketAddr::loopback_v6(other->local_addrs()[0].port);
    struct Case {
        const char* what;
        std::vector<SocketAddr> addrs;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"the dialer itself, then silence", {from->local_addrs()[0], *silent.addr()},
         "peer is not the dialed endpoint id"},
        {"silence, then no local socket", {*silent.addr(), v6}, "no local socket can reach " + v6.to_string()},
    };
    const auto errors = run([](Endpoint from, PeerId peer,
                               std::vector<Case> cases) -> rt::Task<std::vector<std::string>> {
        std::vector<rt::JoinHandle<std::expected<Connection, Error>>> dials;
        for (const Case& k : cases) dials.push_back(rt::spawn(from.connect(peer, k.addrs, ALPN)));
        std::vector<std::string> out;
        for (auto& d : dials) {
            auto r = co_await rt::timeout(60s, joined(std::move(d)));
            out.push_back(!r ? "no end" : !*r ? "lost" : **r ? "connected" : (**r).error().text);
        }
        co_return out;
    }(*from, other->id(), cases));
    ASSERT_EQ(errors.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(errors[i], cases[i].error) << cases[i].what;
}

}  // namespace
}  // namespace kiv::quic
