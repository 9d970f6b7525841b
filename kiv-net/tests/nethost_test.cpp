#include "net/nethost.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/child.h"
#include "base/testing/heap_count.h"
#include "base/testing/lock_holder.h"
#include "base/testing/stderr_capture.h"
#include "base/testing/temp_dir.h"
#include "base/testing/thread_faults.h"
#include "base/testing/wait.h"
#include "base/thread.h"
#include "net/bounded.h"
#include "net/pairing/clock.h"
#include "net/pairing/meet.h"
#include "net/pairing/responder.h"
#include "net/pairing/roles.h"
#include "rt/rt.h"
#include "quic/testing/paths.h"
#include "rt/testing/guarded.h"
#include "store/machineid.h"
#include "support/accept.h"
#include "support/pairing.h"
#include "support/recorder.h"
#include "support/sntp.h"

namespace kiv {
namespace {

// Hosts bound to loopback never ask a time server; turn the correction off
// before any thread of this program starts, and should a host bound
// otherwise turn it on, let it ask none but a fake server a test names.
const bool NTP_OFF = (set_ntp_enabled(false), ::setenv("KIV_NTP_SERVER", "off", 0), true);

// A host of the default configuration keeps its pairing files in the data
// folder and is known by the machine label of the environment: both are the
// test's own, set before any thread starts.
constexpr const char* MACHINE_LABEL = "nethost-test-box";
const std::filesystem::path HOME_DIR = [] {
    static testing::TempDir home("nethost-home");
    ::setenv("KIV_HOME", home.path().c_str(), 1);
    ::setenv("COMPUTERNAME", MACHINE_LABEL, 1);
    return home.path();
}();

using namespace std::chrono_literals;
using testing::accept_and_hold;
using testing::Recorder;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

struct Started {
    std::shared_ptr<NetHost> host;
    std::string hex;
    QuicNetHost& real() { return static_cast<QuicNetHost&>(*host); }
};

Started start_host(std::optional<MeshSubnetSource> subnets = std::nullopt) {
    Identity key = generate_identity();
    std::string hex = public_key_hex(public_key(key));
    NetHostConfig cfg = NetHostConfig::make(std::move(key));
    cfg.mesh_subnets = std::move(subnets);
    auto host = NetHost::start(std::move(cfg));
    if (!host) {
        ADD_FAILURE() << host.error().text;
        std::abort();
    }
    return {std::move(*host), hex};
}

MeshSubnetSource subnet_source(std::string name, std::uint8_t fill) {
    return [name, fill] {
        std::vector<MeshSubnet> list;
        MeshSubnet s;
        s.name = name;
        s.seed = SecretBytes(std::vector<std::uint8_t>(32, fill));
        s.epoch = 1;
        list.push_back(std::move(s));
        return list;
    };
}

// Waits for the host's connection count.
bool conn_count_becomes(NetHost& host, std::uint64_t want) {
    return testing::wait_until([&] { return host.conn_count() == want; });
}

TEST(NetHostTest, StartsOnLoopbackWithItsOwnIdAndNoConnections) {
    ASSERT_TRUE(NTP_OFF);
    set_ntp_enabled(true);
    Started a = start_host();
    EXPECT_FALSE(ntp_enabled());
    EXPECT_EQ(a.host->node_id_hex(), a.hex);
    json::Value addr = a.host->local_addr();
    ASSERT_TRUE(addr.is_object());
    EXPECT_EQ(addr["id"], a.hex);
    for (const json::Value& element : addr["addrs"]) {
        auto ip = quic::SocketAddr::parse(element["Ip"].get<std::string>());
        ASSERT_TRUE(ip.has_value());
        EXPECT_TRUE(ip->is_loopback());
    }
    EXPECT_TRUE(a.host->check_peer_addr(addr).has_value());
    EXPECT_FALSE(a.host->check_peer_addr(json::Value("not even an address")).has_value());
    EXPECT_EQ(a.host->conn_count(), 0u);
    EXPECT_EQ(a.host->dial_timeout(), 10000ms);
    a.host->set_dial_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(1500us));
    EXPECT_EQ(a.host->dial_timeout(), 1ms);
    EXPECT_TRUE(a.host->conn_remote_addr(1).is_null());
    EXPECT_FALSE(a.host->conn_remote_id_hex(1).has_value());
}

TEST(NetHostTest, ABindFailureIsKindOtherAndAFixedPortTurnsTheCorrectionOn) {
    Started a = start_host();
    auto peer = peer_addr_from_json(a.host->local_addr());
    ASSERT_TRUE(peer.has_value());
    ASSERT_FALSE(peer->ip_addrs().empty());
    NetHostConfig cfg = NetHostConfig::make(generate_identity());
    // All addresses on a port the loopback host holds: the bind collides, so
    // nothing listens beyond loopback.
    cfg.bind_mode = BindMode::fixed_port(peer->ip_addrs()[0].port);
    auto refused = NetHost::start(std::move(cfg));
    const bool switched_on = ntp_enabled();
    set_ntp_enabled(false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, IoKind::Other);
    EXPECT_EQ(refused.error().text.rfind("endpoint bind failed: bind 0.0.0.0:", 0), 0u) << refused.error().text;
    // The switch is set first, from the bind mode, even when the bind then fails.
    EXPECT_TRUE(switched_on);
}

TEST(NetHostTest, LoopbackConnectionStreamsArePipePairs) {
    Started a = start_host();
    auto first = a.host->dial_loopback();
    auto again = a.host->dial_loopback();
    ASSERT_TRUE(first && again);
    EXPECT_EQ(first->conn_id, again->conn_id);
    EXPECT_EQ(first->remote_id_hex, a.hex);
    EXPECT_EQ(again->remote_id_hex, a.hex);
    EXPECT_EQ(a.host->conn_count(), 1u);
    EXPECT_TRUE(a.host->conn_remote_addr(first->conn_id).is_null());

    auto stream = a.host->open_stream(first->conn_id);
    ASSERT_TRUE(stream.has_value()) << stream.error().text;
    std::uint64_t partner = *stream - 1;
    std::vector<NetStreamInfo> listed = a.host->list_streams();
    ASSERT_EQ(listed.size(), 2u);
    for (const NetStreamInfo& info : listed) {
        EXPECT_EQ(info.conn_id, first->conn_id);
        EXPECT_EQ(info.remote_id_hex, a.hex);
        if (info.stream_id == *stream) {
            EXPECT_TRUE(info.initiated_locally);
        } else {
            EXPECT_EQ(info.stream_id, partner);
            EXPECT_FALSE(info.initiated_locally);
        }
    }

    auto c = Recorder::make();
    ASSERT_TRUE(a.host->subscribe_stream(partner, c, 0).has_value());
    ASSERT_TRUE(a.host->send_stream(*stream, bytes_of("hello"), true).has_value());
    EXPECT_EQ(c->next(), "data:0:hello");
    EXPECT_EQ(c->next(), "eof:1");
    // Empty bytes without finish write nothing and succeed; a second finish is harmless on a pipe.
    EXPECT_TRUE(a.host->send_stream(*stream, {}, false).has_value());
    // The partner's own direction still works the other way.
    auto back = Recorder::make();
    ASSERT_TRUE(a.host->subscribe_stream(*stream, back, 0).has_value());
    ASSERT_TRUE(a.host->send_stream(partner, bytes_of("back"), false).has_value());
    EXPECT_EQ(back->next(), "data:0:back");
}

// An open stream of the loopback connection that carries nothing keeps no
// buffer: what many of them hold on the heap, per stream opened (its two
// ends), is a few KiB, less than one pipe buffer, both before any bytes went
// through and after they were all taken into the partners' logs (the logs
// keep their chunks; the pipe pool keeps what it may, which is not the
// streams').
TEST(NetHostTest, IdleLoopbackStreamsHoldNoBuffers) {
    constexpr std::int64_t STREAMS = 256;
    constexpr std::int64_t MOST_PER_OPEN = 16 * 1024;
    Started a = start_host();
    auto loop = a.host->dial_loopback();
    ASSERT_TRUE(loop.has_value());
    // What the first stream makes once (tables, the runtime's queues) is not a stream's.
    auto first = a.host->open_stream(loop->conn_id);
    ASSERT_TRUE(first.has_value()) << first.error().text;
    ASSERT_TRUE(a.host->send_stream(*first, bytes_of("x"), false).has_value());
    auto seen = Recorder::make();
    ASSERT_TRUE(a.host->subscribe_stream(*first - 1, seen, 0).has_value());
    EXPECT_EQ(seen->next(), "data:0:x");

    // What the pipes' pool keeps for later is not a stream's either.
    auto streams_heap = [] {
        return testing::heap_bytes_live() -
               static_cast<std::int64_t>(rt::duplex_pool()->idle(rt::BufferPool::Size::Small) * rt::BufferPool::SMALL);
    };
    std::vector<std::uint64_t> opened;
    opened.reserve(STREAMS);
    const std::int64_t before = streams_heap();
    for (std::int64_t i = 0; i < STREAMS; ++i) {
        auto id = a.host->open_stream(loop->conn_id);
        ASSERT_TRUE(id.has_value()) << id.error().text;
        opened.push_back(*id);
    }
    const std::int64_t idle = (streams_heap() - before) / STREAMS;
    EXPECT_LE(idle, MOST_PER_OPEN);

    for (std::uint64_t id : opened) ASSERT_TRUE(a.host->send_stream(id, bytes_of("y"), false).has_value());
    auto all_logged = [&] {
        std::size_t logged = 0;
        for (const NetStreamInfo& r : a.host->list_streams())
            if (!r.initiated_locally && r.next_seq == 1) ++logged;
        return logged == opened.size() + 1;
    };
    ASSERT_TRUE(testing::wait_until(all_logged));
    const std::int64_t drained = (streams_heap() - before) / STREAMS;
    EXPECT_LE(drained, MOST_PER_OPEN);
    RecordProperty("idle_stream_heap_bytes", std::to_string(idle));
    RecordProperty("drained_stream_heap_bytes", std::to_string(drained));
}

// The same for streams over a connection: an open stream whose bytes have
// all been taken into the logs keeps no buffer on either host, once the
// endpoints' pools have given back what the bytes passed through.
TEST(NetHostTest, IdleRemoteStreamsHoldNoBuffers) {
    constexpr std::int64_t STREAMS = 64;
    constexpr std::int64_t MOST_PER_STREAM = 16 * 1024;  // both of its ends
    Started a = start_host();
    Started b = start_host();
    auto dialed = a.host->dial(b.host->local_addr());
    ASSERT_TRUE(dialed.has_value()) << dialed.error().text;
    auto logged_on_b = [&](std::size_t want) {
        return testing::wait_until([&] {
            std::size_t logged = 0;
            for (const NetStreamInfo& r : b.host->list_streams()) logged += r.next_seq == 1 ? 1 : 0;
            return logged == want;
        });
    };
    auto first = a.host->open_stream(dialed->conn_id);
    ASSERT_TRUE(first.has_value()) << first.error().text;
    ASSERT_TRUE(a.host->send_stream(*first, bytes_of("x"), false).has_value());
    ASSERT_TRUE(logged_on_b(1));

    const std::int64_t before = testing::heap_bytes_live();
    for (std::int64_t i = 0; i < STREAMS; ++i) {
        auto id = a.host->open_stream(dialed->conn_id);
        ASSERT_TRUE(id.has_value()) << id.error().text;
        ASSERT_TRUE(a.host->send_stream(*id, bytes_of("y"), false).has_value());
    }
    ASSERT_TRUE(logged_on_b(STREAMS + 1));
    std::int64_t idle = 0;
    EXPECT_TRUE(testing::wait_until([&] {
        idle = (testing::heap_bytes_live() - before) / STREAMS;
        return idle <= MOST_PER_STREAM;
    })) << idle << " bytes per stream";
    RecordProperty("idle_remote_stream_heap_bytes", std::to_string(idle));
}

TEST(NetHostTest, UnknownIdsAndTables) {
    Started a = start_host();
    auto open = a.host->open_stream(999);
    ASSERT_FALSE(open.has_value());
    EXPECT_EQ(open.error().kind, IoKind::NotFound);
    EXPECT_EQ(open.error().text, "no such conn 999");
    auto send = a.host->send_stream(77, bytes_of("x"), false);
    ASSERT_FALSE(send.has_value());
    EXPECT_EQ(send.error().kind, IoKind::NotFound);
    EXPECT_EQ(send.error().text, "no such stream 77");
    auto c = Recorder::make();
    auto sub = a.host->subscribe_stream(5, c, 0);
    ASSERT_FALSE(sub.has_value());
    EXPECT_EQ(sub.error().kind, IoKind::NotFound);
    EXPECT_EQ(sub.error().text, "no such stream 5");
    a.host->unsubscribe_stream(5, c);  // ignored

    EXPECT_FALSE(a.host->dialed_conn(1).has_value());
    a.host->record_dial_op(1, 10);
    a.host->record_dial_op(1, 11);
    EXPECT_EQ(a.host->dialed_conn(1), 11u);
    a.host->record_stream_open_op(2, 20);
    EXPECT_EQ(a.host->opened_stream(2), 20u);
    EXPECT_FALSE(a.host->opened_stream(3).has_value());
}

TEST(NetHostTest, DialRegistersBothSidesAndPresenceSeesConnectAndDisconnect) {
    Started b = start_host();
    auto presence = Recorder::make();
    b.host->subscribe_presence(presence, 0);
    std::uint64_t b_conn = 0;
    {
        Started a = start_host();
        auto dialed = a.host->dial(b.host->local_addr());
        ASSERT_TRUE(dialed.has_value()) << dialed.error().text;
        EXPECT_EQ(dialed->remote_id_hex, b.hex);
        EXPECT_EQ(a.host->conn_count(), 1u);
        EXPECT_EQ(a.host->conn_remote_id_hex(dialed->conn_id), b.hex);
        json::Value remote = a.host->conn_remote_addr(dialed->conn_id);
        ASSERT_TRUE(remote.is_object());
        EXPECT_EQ(remote["id"], b.hex);
        ASSERT_TRUE(conn_count_becomes(*b.host, 1));
        EXPECT_EQ(b.real().presence_events().size(), 1u);

        // A stream A opens shows up on B with the data once bytes flow.
        auto stream = a.host->open_stream(dialed->conn_id);
        ASSERT_TRUE(stream.has_value()) << stream.error().text;
        ASSERT_TRUE(a.host->send_stream(*stream, bytes_of("over quic"), true).has_value());
        std::vector<NetStreamInfo> on_b;
        testing::wait_until([&] { return !(on_b = b.host->list_streams()).empty(); });
        ASSERT_EQ(on_b.size(), 1u);
        EXPECT_FALSE(on_b[0].initiated_locally);
        EXPECT_EQ(on_b[0].remote_id_hex, a.hex);
        auto data = Recorder::make();
        ASSERT_TRUE(b.host->subscribe_stream(on_b[0].stream_id, data, 0).has_value());
        std::string got;
        for (std::string t = data->next(); t.rfind("data:", 0) == 0; t = data->next()) {
            got += t.substr(t.find(':', 5) + 1);
        }
        EXPECT_EQ(got, "over quic");
        b_conn = on_b[0].conn_id;
    }  // A goes away, and its connection with it
    EXPECT_EQ(presence->next(), fmt::format("presence:connected:{}", b_conn));
    EXPECT_EQ(presence->next(), fmt::format("presence:disconnected:{}", b_conn));
    EXPECT_EQ(b.host->conn_count(), 0u);
}

// A dial over two paths to the peer whose round trips pass the dial's step
// to its next address, both slow or the first slow and the second fast, is
// one connection in the peer's presence: one "connected", no
// "disconnected", once every attempt there has ended.
TEST(NetHostTest, ADialOverTwoSlowPathsIsOneConnectionInThePeersPresence) {
    struct Case {
        const char* what;
        std::chrono::milliseconds first, second;  // each path's delay each way
    };
    const Case cases[] = {
        {"both past the step", 300ms, 260ms},
        {"the first slow, the second fast", 600ms, 20ms},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Started b = start_host();
        Started a = start_host();
        std::optional<quic::SocketAddr> b_v4;
        const json::Value b_addr = b.host->local_addr();
        for (const json::Value& element : b_addr["addrs"]) {
            auto ip = quic::SocketAddr::parse(element["Ip"].get<std::string>());
            if (ip && !ip->v6) b_v4 = *ip;
        }
        ASSERT_TRUE(b_v4.has_value());
        // A peer's addresses are dialed in their order: the lower one is
        // the first path.
        testing::DelayRelay one(*b_v4, 0ms), other(*b_v4, 0ms);
        ASSERT_TRUE(one.addr() && other.addr());
        testing::DelayRelay* first = &one;
        testing::DelayRelay* second = &other;
        if (*second->addr() < *first->addr()) std::swap(first, second);
        first->set_delay(k.first);
        second->set_delay(k.second);
        json::Value addr = json::Value::object();
        addr["id"] = b.hex;
        json::Value list = json::Value::array();
        for (const auto& relay : {first->addr(), second->addr()}) {
            json::Value e = json::Value::object();
            e["Ip"] = relay->to_string();
            list.push_back(std::move(e));
        }
        addr["addrs"] = std::move(list);

        auto dialed = a.host->dial(addr);
        ASSERT_TRUE(dialed.has_value()) << dialed.error().text;
        EXPECT_GT(first->dialed(), 0);
        EXPECT_GT(second->dialed(), 0);
        // Once both paths have brought B their attempts, the one A dropped
        // ends at B's handshake bound. B may not have begun the later one
        // when its datagram is handed over, so the wait first sees it held.
        bool both_delivered = false;
        bool held = false;
        ASSERT_TRUE(testing::wait_until([&] {
            if (!both_delivered) {
                both_delivered = first->delivered() > 0 && second->delivered() > 0;
                return false;
            }
            const std::size_t in_progress = b.real().handshakes_in_progress();
            held = held || in_progress > 0;
            return held && in_progress == 0;
        }));
        ASSERT_TRUE(conn_count_becomes(*b.host, 1));
        const std::vector<NetPresenceRecord> seen = b.real().presence_events();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].kind, "connected");
    }
}

// The streams of a closed connection stay listed, and sending on them fails
// with the QUIC library's error, but they no longer hold the connection: once
// the peer has gone, what the host keeps of it is a few KiB (the stream's
// entry and log, two presence events), not the connection's transport and
// TLS state.
TEST(NetHostTest, AClosedConnectionsStreamsLetItGo) {
    constexpr std::int64_t MOST_KEPT = 32 * 1024;
    Started a = start_host();
    auto presence = Recorder::make();
    a.host->subscribe_presence(presence, 0);
    const std::int64_t before = testing::heap_bytes_live();
    std::uint64_t stream = 0;
    {
        // B dials A, so that what goes with B is B's alone.
        Started b = start_host();
        auto dialed = b.host->dial(a.host->local_addr());
        ASSERT_TRUE(dialed.has_value()) << dialed.error().text;
        auto opened = b.host->open_stream(dialed->conn_id);
        ASSERT_TRUE(opened.has_value()) << opened.error().text;
        ASSERT_TRUE(b.host->send_stream(*opened, bytes_of("from b"), true).has_value());
        std::vector<NetStreamInfo> on_a;
        ASSERT_TRUE(testing::wait_until([&] {
            on_a = a.host->list_streams();
            return on_a.size() == 1 && on_a[0].finished;
        }));
        stream = on_a[0].stream_id;
        ASSERT_TRUE(a.host->send_stream(stream, bytes_of("to b"), false).has_value());
        EXPECT_EQ(presence->next().rfind("presence:connected:", 0), 0u);
    }
    EXPECT_EQ(presence->next().rfind("presence:disconnected:", 0), 0u);
    std::int64_t kept = 0;
    EXPECT_TRUE(testing::wait_until([&] { return (kept = testing::heap_bytes_live() - before) <= MOST_KEPT; }))
        << kept << " bytes kept after the connection closed";
    RecordProperty("kept_after_close_bytes", std::to_string(kept));

    std::vector<NetStreamInfo> listed = a.host->list_streams();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].next_seq, 1u);
    for (bool finish : {false, true}) {
        auto sent = a.host->send_stream(stream, finish ? std::vector<std::uint8_t>{} : bytes_of("late"), finish);
        ASSERT_FALSE(sent.has_value());
        EXPECT_EQ(sent.error().kind, IoKind::Other);
        EXPECT_EQ(sent.error().text.rfind("connection lost: ", 0), 0u) << sent.error().text;
    }
}

// A connection carries as many open streams as the peer allows. One more
// fails at once with the cause, not at the bound as if the peer were gone;
// a stream ended in both directions gives its place back, and only its own.
TEST(NetHostTest, AStreamBeyondThePeersAllowanceFailsAtOnceUntilOneEndsBothWays) {
    constexpr std::size_t ALLOWED = 100;
    const std::string full = "the peer allows at most 100 open streams on this connection";
    Started a = start_host();
    Started b = start_host();
    auto dialed = a.host->dial(b.host->local_addr());
    ASSERT_TRUE(dialed.has_value()) << dialed.error().text;
    std::vector<std::uint64_t> opened;
    for (std::size_t i = 0; i < ALLOWED; ++i) {
        auto id = a.host->open_stream(dialed->conn_id);
        ASSERT_TRUE(id.has_value()) << "stream " << i << ": " << id.error().text;
        ASSERT_TRUE(a.host->send_stream(*id, bytes_of("x"), false).has_value());
        opened.push_back(*id);
    }
    std::vector<NetStreamInfo> on_b;
    ASSERT_TRUE(testing::wait_until([&] { return (on_b = b.host->list_streams()).size() == ALLOWED; }));
    auto over = a.host->open_stream(dialed->conn_id);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind, IoKind::Other);
    EXPECT_EQ(over.error().text, full);

    // B accepts A's streams in the order A opened them.
    const std::uint64_t first_on_b =
        std::min_element(on_b.begin(), on_b.end(), [](const NetStreamInfo& x, const NetStreamInfo& y) {
            return x.stream_id < y.stream_id;
        })->stream_id;
    auto finished = [](NetHost& host, std::uint64_t id) {
        return testing::wait_until([&] {
            for (const NetStreamInfo& r : host.list_streams())
                if (r.stream_id == id) return r.finished;
            return false;
        });
    };
    ASSERT_TRUE(a.host->send_stream(opened[0], {}, true).has_value());
    ASSERT_TRUE(finished(*b.host, first_on_b));
    ASSERT_TRUE(b.host->send_stream(first_on_b, {}, true).has_value());
    ASSERT_TRUE(finished(*a.host, opened[0]));
    // B's word of the freed place takes a round trip to reach A.
    ASSERT_TRUE(testing::wait_until([&] { return a.host->open_stream(dialed->conn_id).has_value(); }));
    auto next = a.host->open_stream(dialed->conn_id);
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().text, full);
}

TEST(NetHostTest, BlackHoleDialFailsAtTheBoundAndLeavesNothing) {
    Started a = start_host(subnet_source("blackhole", 0x5a));
    Started b = start_host();
    // B sees the connection only once the handshake is through, within the
    // bound: far beyond what that takes on a busy machine (most of a second
    // seen on a loaded sanitizer build).
    constexpr auto BOUND = 5000ms;
    a.host->set_dial_timeout(BOUND);
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto dialed = a.host->dial(b.host->local_addr());
        ASSERT_FALSE(dialed.has_value());
        EXPECT_EQ(dialed.error().kind, IoKind::Other);
        EXPECT_EQ(dialed.error().text, bound_error(BOUND).text);
        EXPECT_EQ(a.host->conn_count(), 0u);
        EXPECT_TRUE(a.real().presence_events().empty());
        // B admitted the connection at once and lets it go when A drops it.
        EXPECT_TRUE(conn_count_becomes(*b.host, 0));
    }
    // "disconnected" follows the table removal; wait for the last one.
    testing::wait_until([&] { return b.real().presence_events().size() >= 4; });
    std::vector<NetPresenceRecord> seen = b.real().presence_events();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].kind, "connected");
    EXPECT_EQ(seen[1].kind, "disconnected");
    EXPECT_EQ(seen[0].conn_id, seen[1].conn_id);
}

TEST(NetHostTest, SeedProofAdmitsSameSubnetAndRefusesOthers) {
    Started a = start_host(subnet_source("home", 1));
    Started b = start_host(subnet_source("home", 1));
    Started c = start_host(subnet_source("home", 2));
    auto dialed = a.host->dial(b.host->local_addr());
    ASSERT_TRUE(dialed.has_value()) << dialed.error().text;
    EXPECT_EQ(dialed->remote_id_hex, b.hex);
    EXPECT_TRUE(conn_count_becomes(*b.host, 1));

    auto refused = a.host->dial(c.host->local_addr());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text, "seed-proof failed: peer is not a subnet member");
    EXPECT_EQ(a.host->conn_count(), 1u);
    EXPECT_EQ(c.host->conn_count(), 0u);
    EXPECT_TRUE(c.real().presence_events().empty());
}

// A failure thrown while an incoming connection is served (here its host's
// subnet source, as an allocation that failed would) drops that connection
// alone, in one tagged line; the host takes the next one.
TEST(NetHostTest, AFailureThrownServingAnIncomingConnectionDropsItAlone) {
    auto armed = std::make_shared<std::atomic<bool>>(true);
    const MeshSubnetSource home = subnet_source("home", 1);
    Started b = start_host([armed, home] {
        if (armed->exchange(false)) throw std::bad_alloc();
        return home();
    });
    Started a = start_host(subnet_source("home", 1));
    testing::StderrCapture err;
    auto dropped = a.host->dial(b.host->local_addr());
    EXPECT_FALSE(dropped.has_value());
    const std::string line = "NET_INCOMING_FAIL: std::bad_alloc; the connection is dropped\n";
    EXPECT_TRUE(testing::wait_until([&] { return err.text().find(line) != std::string::npos; })) << err.text();
    EXPECT_EQ(b.host->conn_count(), 0u);

    auto dialed = a.host->dial(b.host->local_addr());
    ASSERT_TRUE(dialed.has_value()) << dialed.error().text;
    EXPECT_EQ(dialed->remote_id_hex, b.hex);
    EXPECT_TRUE(conn_count_becomes(*b.host, 1));
    EXPECT_EQ(err.text(), line);
}

// The stream `id` of `sender`, as `receiver` lists it: a stream of the
// loopback connection is logged by its partner; a remote one by the stream
// the peer accepted, once its first bytes are there, which is the one that
// `receiver` did not list before (`known`).
std::uint64_t listed_partner(NetHost& receiver, const std::set<std::uint64_t>& known) {
    std::uint64_t found = 0;
    EXPECT_TRUE(testing::wait_until([&] {
        for (const NetStreamInfo& r : receiver.list_streams()) {
            if (!r.initiated_locally && !known.contains(r.stream_id)) found = r.stream_id;
        }
        return found != 0;
    })) << "the stream never reached its peer";
    return found;
}

std::set<std::uint64_t> listed_ids(NetHost& host) {
    std::set<std::uint64_t> ids;
    for (const NetStreamInfo& r : host.list_streams()) ids.insert(r.stream_id);
    return ids;
}

// The peer's side of a stream it opens: the stream, once `bytes` are written on it.
rt::Task<IoResult<quic::BiStream>> open_and_write(quic::Connection conn, std::string bytes) {
    auto stream = co_await conn.open_bi();
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    auto written = co_await stream->send.write_all(std::as_bytes(std::span(bytes)));
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return std::move(*stream);
}

// A stream that ends before its peer's finish says how: the peer dropped its
// sending half unfinished (a reset), or closed the connection. Its
// subscriber gets what arrived, then that end with the transport's text,
// never the clean end, and so does a later subscriber; the stream is listed
// as finished (its reader has ended).
TEST(NetHostTest, AStreamEndedBeforeItsPeersFinishSaysHow) {
    struct Case {
        const char* name;
        void (*end)(quic::Connection& conn, quic::BiStream& stream);
        const char* told;
    };
    const Case cases[] = {
        {"the peer resets the stream",
         [](quic::Connection&, quic::BiStream& stream) { quic::SendStream dropped = std::move(stream.send); },
         "reset:1 stream reset by peer with code 0"},
        {"the peer closes the connection", [](quic::Connection& conn, quic::BiStream&) { conn.close(3, "done"); },
         "connection-lost:1 connection lost: closed by peer with code 3 (done)"},
    };
    for (const Case& c : cases) {
        Started a = start_host();
        auto runtime = rt::Runtime::start("peer-test", 1).value();
        auto ep = NetEndpoint::bind_now(generate_identity(), RelayChoice::disabled(), true, {std::string(ALPN_NET)},
                                        BindMode::loopback());
        ASSERT_TRUE(ep.has_value()) << ep.error().fmt();
        auto accepting = runtime->spawn(accept_and_hold(*ep));
        auto dialed = a.host->dial(peer_addr_to_json(ep->addr()));
        ASSERT_TRUE(dialed.has_value()) << dialed.error().text;
        auto held = testing::join(accepting);
        ASSERT_TRUE(held.has_value() && held->has_value());
        auto opened = testing::block_on(*runtime, open_and_write(**held, "x"));
        ASSERT_TRUE(opened.has_value() && opened->has_value()) << c.name;
        std::vector<NetStreamInfo> on_a;
        ASSERT_TRUE(testing::wait_until([&] {
            on_a = a.host->list_streams();
            return on_a.size() == 1 && on_a[0].next_seq == 1;
        })) << c.name;
        auto sub = Recorder::make();
        ASSERT_TRUE(a.host->subscribe_stream(on_a[0].stream_id, sub, 0).has_value());
        EXPECT_EQ(sub->next(), "data:0:x") << c.name;

        c.end(**held, **opened);
        EXPECT_EQ(sub->next(), c.told) << c.name;
        auto late = Recorder::make();
        ASSERT_TRUE(a.host->subscribe_stream(on_a[0].stream_id, late, 1).has_value());
        EXPECT_EQ(late->next(), c.told) << c.name;
        EXPECT_TRUE(a.host->list_streams()[0].finished) << c.name;
    }
}

// The bytes `recorder` was told for one stream, chunk by chunk in seq order,
// up to its end; a test failure for anything else.
std::string recorded_until_end(testing::Recorder& recorder) {
    std::string bytes;
    for (std::uint64_t seq = 0;; ++seq) {
        const std::string t = recorder.next();
        if (t.rfind("eof:", 0) == 0) {
            EXPECT_EQ(t, fmt::format("eof:{}", seq));
            return bytes;
        }
        const std::string head = fmt::format("data:{}:", seq);
        if (t.substr(0, head.size()) != head) {
            ADD_FAILURE() << "not chunk " << seq << ": " << t.substr(0, 40);
            return bytes;
        }
        bytes.append(t, head.size());
    }
}

// A send cut off by its bound has put none of its bytes on the stream: the
// stream stays usable, and once the subscriber that had no room reads again,
// a retry of the same bytes lands once, so what the peer logs is exactly
// the sends that succeeded, each once, in order, then the end. Over QUIC
// the first send is more than the peer's window and so leaves part of
// itself in the 4 MiB send buffer, and the cut-off one does not fit beside
// it; the loopback pipe holds less than either.
TEST(NetHostTest, ASendCutOffByItsBoundPutsNothingOnTheStreamAndItsRetryLandsOnce) {
    const std::vector<std::uint8_t> first(3u << 20, 'a');
    const std::vector<std::uint8_t> cut(4u << 20, 'b');
    for (bool remote : {true, false}) {
        SCOPED_TRACE(remote ? "over QUIC" : "on the loopback pipe");
        Started a = start_host();
        std::optional<Started> b;
        if (remote) b.emplace(start_host());
        NetHost& receiver = remote ? *b->host : *a.host;
        auto dialed = remote ? a.host->dial(b->host->local_addr()) : a.host->dial_loopback();
        ASSERT_TRUE(dialed.has_value()) << dialed.error().text;
        const std::set<std::uint64_t> known = listed_ids(receiver);
        auto stream = a.host->open_stream(dialed->conn_id);
        ASSERT_TRUE(stream.has_value()) << stream.error().text;
        ASSERT_TRUE(a.host->send_stream(*stream, bytes_of("x"), false).has_value());
        auto held = Recorder::make(0);
        ASSERT_TRUE(receiver.subscribe_stream(listed_partner(receiver, known), held, 0).has_value());
        ASSERT_TRUE(a.host->send_stream(*stream, first, false).has_value());

        auto failed = a.host->send_stream(*stream, cut, false);
        ASSERT_FALSE(failed.has_value()) << "the send joined beside what the stream still held";
        EXPECT_EQ(failed.error().text, bound_error(a.host->dial_timeout()).text);

        held->allow(std::numeric_limits<std::size_t>::max());
        auto retried = a.host->send_stream(*stream, cut, false);
        ASSERT_TRUE(retried.has_value()) << retried.error().text;
        ASSERT_TRUE(a.host->send_stream(*stream, {}, true).has_value());
        const std::string got = recorded_until_end(*held);
        const std::string want = "x" + std::string(first.begin(), first.end()) + std::string(cut.begin(), cut.end());
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want) << "the bytes differ";
    }
}

// Streams whose subscribers have no room each stall on their own window:
// however many of them one connection carries, its other streams keep their
// own speed, and a fast one's 16 MiB all arrive with no send of it failing.
// Each stalled stream is given more than its window, at once (it fits in
// its send buffer), so it takes all the credit it can.
TEST(NetHostTest, StalledStreamsLeaveTheOtherStreamsOfTheirConnectionAtTheirOwnSpeed) {
    constexpr std::size_t PIECE = 1u << 20;
    constexpr std::size_t PIECES = 16;
    const std::vector<std::uint8_t> more(3u << 20, 's');
    for (std::size_t stalled : {0, 1, 3, 8}) {
        SCOPED_TRACE(fmt::format("{} stalled streams", stalled));
        Started a = start_host();
        Started b = start_host();
        auto dialed = a.host->dial(b.host->local_addr());
        ASSERT_TRUE(dialed.has_value()) << dialed.error().text;
        std::vector<std::shared_ptr<Recorder>> stalls;
        for (std::size_t i = 0; i < stalled; ++i) {
            const std::set<std::uint64_t> known = listed_ids(*b.host);
            auto id = a.host->open_stream(dialed->conn_id);
            ASSERT_TRUE(id.has_value()) << id.error().text;
            ASSERT_TRUE(a.host->send_stream(*id, bytes_of("x"), false).has_value());
            stalls.push_back(Recorder::make(0));
            ASSERT_TRUE(b.host->subscribe_stream(listed_partner(*b.host, known), stalls.back(), 0).has_value());
            ASSERT_TRUE(a.host->send_stream(*id, more, false).has_value());
        }

        const std::set<std::uint64_t> known = listed_ids(*b.host);
        auto fast = a.host->open_stream(dialed->conn_id);
        ASSERT_TRUE(fast.has_value()) << fast.error().text;
        ASSERT_TRUE(a.host->send_stream(*fast, bytes_of("f"), false).has_value());
        auto reader = Recorder::make();
        ASSERT_TRUE(b.host->subscribe_stream(listed_partner(*b.host, known), reader, 0).has_value());
        std::string want = "f";
        for (std::size_t i = 0; i < PIECES; ++i) {
            const std::vector<std::uint8_t> piece(PIECE, static_cast<std::uint8_t>('A' + i));
            auto sent = a.host->send_stream(*fast, piece, i + 1 == PIECES);
            ASSERT_TRUE(sent.has_value()) << "piece " << i << ": " << sent.error().text;
            want.append(piece.begin(), piece.end());
        }
        const std::string got = recorded_until_end(*reader);
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want) << "the bytes differ";
    }
}

// A host whose pairing hosts use the files of `dir`, with `clock` (by
// default from 3000, step 100).
Started start_pairing_host(const std::filesystem::path& dir,
                           std::function<std::uint64_t()> clock = testing::ticking_clock(3000),
                           std::chrono::milliseconds store_lock_wait = STORE_LOCK_WAIT) {
    Identity key = generate_identity();
    std::string hex = public_key_hex(public_key(key));
    NetHostConfig cfg = NetHostConfig::make(std::move(key));
    cfg.pairing = testing::pairing_env_in(dir, std::move(clock), {"box", "m-box"});
    cfg.pairing.times.store_lock_wait = store_lock_wait;
    auto host = NetHost::start(std::move(cfg));
    if (!host) {
        ADD_FAILURE() << host.error().text;
        std::abort();
    }
    return {std::move(*host), hex};
}

rt::Task<std::expected<void, WireError>> initiate_pairing(NetEndpoint ep, PeerAddr at, std::string subnet) {
    auto conn = co_await connect(ep, at, ALPN_PAIR);
    if (!conn) co_return std::unexpected(WireError::io(conn.error().fmt()));
    SubnetStore subnets;
    RosterStore roster;
    co_return co_await run_initiator_wire(*conn, ep.public_key(), std::move(subnet), "123456", subnets, roster, 3000, 0,
                                          std::nullopt);
}

TEST(NetHostTest, APairingConnectionGoesToTheResponderAndIsNeverRegistered) {
    testing::TempDir dir("nethost-pair");
    Started a = start_pairing_host(dir.path());
    auto runtime = rt::Runtime::start("pair-test", 1).value();
    auto ep = NetEndpoint::bind_now(generate_identity(), RelayChoice::disabled(), true, {std::string(ALPN_PAIR)},
                                    BindMode::loopback());
    ASSERT_TRUE(ep.has_value()) << ep.error().fmt();
    auto peer = peer_addr_from_json(a.host->local_addr());
    ASSERT_TRUE(peer.has_value());
    // The responder's answer: it holds no subnet at all.
    auto joined = testing::block_on(*runtime, initiate_pairing(*ep, *peer, "home"));
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(*joined, std::unexpected(WireError::unknown_subnet("home")));
    EXPECT_EQ(a.host->conn_count(), 0u);
    EXPECT_TRUE(a.real().presence_events().empty());
}

// A join that the holder may turn away as busy while it records an earlier
// one: asked again until it is not.
PairJoinOutcome join_when_free(NetHost& joiner, const std::string& subnet, const PairingCode& code,
                               const json::Value& holder_addr) {
    std::optional<PairJoinOutcome> joined;
    EXPECT_TRUE(testing::wait_until([&] {
        joined = joiner.pair_join(subnet, code, holder_addr);
        return joined->has_value() || joined->error().fmt().find("pairing busy") == std::string::npos;
    })) << joined->error().fmt();
    return std::move(*joined);
}

TEST(NetHostTest, PairJoinFindsTheHolderThroughItsMeetHostOrAtItsAddress) {
    testing::TempDir holder_dir("nethost-holder");
    testing::TempDir joiner_dir("nethost-joiner");
    // Unique: the meet endpoint can be found from other processes of this machine.
    const std::string subnet = testing::unique_name("pair");
    const testing::PairSeed seed = testing::pair_seed(0x77);
    testing::hold_subnet(testing::pair_files_in(holder_dir.path()), subnet, seed, 3);
    Started holder = start_pairing_host(holder_dir.path());
    Started joiner = start_pairing_host(joiner_dir.path());
    const PairingCode code = PairingCode::from_text(testing::code_at(seed, 100));

    PairJoinOutcome found = joiner.host->pair_join(subnet, code, std::nullopt);
    ASSERT_TRUE(found.has_value()) << found.error().fmt();
    EXPECT_EQ(*found, "joined subnet '" + subnet + "'");
    // The holder may still be recording the first join, and then turns the
    // second away as busy: it is asked again.
    PairJoinOutcome direct = join_when_free(*joiner.host, subnet, code, holder.host->local_addr());
    ASSERT_TRUE(direct.has_value()) << direct.error().fmt();

    const SubnetStore joined = load_subnets_from(testing::pair_files_in(joiner_dir.path()).subnets);
    ASSERT_EQ(joined.subnets.size(), 1u);
    EXPECT_EQ(joined.subnets[0].seed_hex, encode_seed_hex(seed));
    // Neither join is a mesh connection.
    EXPECT_EQ(holder.host->conn_count(), 0u);
    EXPECT_EQ(joiner.host->conn_count(), 0u);
    PairJoinOutcome bad = joiner.host->pair_join(subnet, code, json::Value("not an address"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), PairError::Kind::Other);
}

// Nothing but the default configuration: the holder records the joiner
// under this machine's label and id, which a later re-key repair matches.
TEST(NetHostTest, AHostOfTheDefaultConfigurationIsRecordedWithThisMachinesNames) {
    testing::TempDir holder_dir("nethost-holder");
    // Unique: the holder's meet endpoint can be found from other processes of this machine.
    const std::string subnet = testing::unique_name("names");
    const testing::PairSeed seed = testing::pair_seed(0x5a);
    const PairFiles holder_files = testing::pair_files_in(holder_dir.path());
    testing::hold_subnet(holder_files, subnet, seed, 2);
    // The holder on the ceremony clock that the joiner takes by default.
    auto runtime = rt::Runtime::start("pair-test", 1).value();
    auto clock = testing::block_on(*runtime, ceremony_clock());
    ASSERT_TRUE(clock.has_value());
    Started holder = start_pairing_host(holder_dir.path(), *clock);
    Started joiner = start_host();
    const PairingCode code = PairingCode::from_text(testing::code_at(seed, totp_step((*clock)())));
    PairJoinOutcome joined = joiner.host->pair_join(subnet, code, holder.host->local_addr());
    ASSERT_TRUE(joined.has_value()) << joined.error().fmt();

    const std::optional<std::string> id = machine_id();
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(id->size(), 64u);
    // The holder records the joiner after its Seed went out, so perhaps after the join returned.
    const auto recorded = [&]() -> std::optional<RosterEntry> {
        for (const RosterEntry& m : load_roster_from(holder_files.roster).members)
            if (m.pubkey_hex == joiner.hex && m.subnet == subnet) return m;
        return std::nullopt;
    };
    std::optional<RosterEntry> entry;
    ASSERT_TRUE(testing::wait_until([&] { return (entry = recorded()).has_value(); }));
    EXPECT_EQ(entry->label, MACHINE_LABEL);
    EXPECT_EQ(entry->machine_id, *id);
    // The joiner's own record in its data folder carries the same names.
    const RosterStore own = load_roster_from(HOME_DIR / "identity" / "roster.json");
    const auto self = std::ranges::find(own.members, joiner.hex, &RosterEntry::pubkey_hex);
    ASSERT_NE(self, own.members.end());
    EXPECT_EQ(std::tie(self->label, self->machine_id), std::tie(entry->label, entry->machine_id));
}

// A gate that a test opens once; waits on it are bounded.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int arrived = 0;

    void pass() {
        std::unique_lock lock(m);
        ++arrived;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    void release() {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
    bool arrivals_reach(int n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, testing::WAIT_LIMIT, [&] { return arrived >= n; });
    }
};

TEST(NetHostTest, DialsAndSendsGoOnWhileATimeServerQueryHangs) {
    testing::TempDir dir("nethost-clock");
    // The host's clock asks a time server whose query hangs until the end of
    // the test; `readers` counts the clock's readers as they come.
    auto query = std::make_shared<Gate>();
    auto readers = std::make_shared<std::atomic<int>>(0);
    auto cache = std::make_shared<NtpOffsetCache>(
        [query]() -> std::optional<std::int64_t> {
            query->pass();
            return 120;
        },
        std::chrono::steady_clock::now, run_on_own_thread);
    NetHostConfig cfg = NetHostConfig::make(generate_identity());
    cfg.pairing = testing::pairing_env_in(dir.path(), [cache] { return cache->now_secs(); });
    // The ceremonies of the host take their clock as the product's do, waiting for the first answer.
    cfg.pairing.clock = [cache, readers] {
        readers->fetch_add(1);
        return cache->ceremony_clock();
    };
    cfg.pairing.times.rendezvous_limit = 0s;
    auto a = NetHost::start(std::move(cfg));
    ASSERT_TRUE(a.has_value()) << a.error().text;
    Started b = start_host();

    // The meet host asks for its clock at once, and a join asks too; both
    // wait for the answer, as tasks.
    std::jthread join([&] { (void)(*a)->pair_join("nobody-holds-this", PairingCode::from_text("123456"), std::nullopt); });
    const bool both_read = testing::wait_until([&] { return readers->load() >= 2; });
    EXPECT_TRUE(query->arrivals_reach(1));

    std::mutex m;
    std::condition_variable cv;
    std::optional<std::string> outcome;  // empty text: dialed, opened and sent
    std::jthread ops([&] {
        std::string error;
        auto dialed = (*a)->dial(b.host->local_addr());
        if (!dialed) {
            error = "dial: " + dialed.error().text;
        } else if (auto stream = (*a)->open_stream(dialed->conn_id); !stream) {
            error = "open: " + stream.error().text;
        } else if (auto sent = (*a)->send_stream(*stream, bytes_of("while the clock waits"), true); !sent) {
            error = "send: " + sent.error().text;
        }
        std::lock_guard lock(m);
        outcome = error;
        cv.notify_all();
    });
    bool finished = false;
    {
        std::unique_lock lock(m);
        finished = cv.wait_for(lock, testing::WAIT_LIMIT, [&] { return outcome.has_value(); });
    }
    query->release();  // lets a host that waits for the query (a fault) go on, so the test ends
    ops.join();
    join.join();
    EXPECT_TRUE(both_read);
    ASSERT_TRUE(finished) << "the dial, open and send waited for the time server";
    EXPECT_EQ(*outcome, "");
}

// Runs only as the child of TheFirstCeremonyAfterStartTakesTheCorrectedClock,
// whose time server answers slowly, 120 s ahead of this machine.
TEST(NetHostTest, ChildJoinsRightAfterItsHostStarts) {
    if (std::getenv("KIV_NETHOST_TEST_SKEWED") == nullptr) GTEST_SKIP() << "runs as a child only";
    testing::TempDir holder_dir("nethost-skew");
    const std::string subnet = "skewed";
    const testing::PairSeed seed = testing::pair_seed(0x3c);
    testing::hold_subnet(testing::pair_files_in(holder_dir.path()), subnet, seed, 1);
    // The holder keeps the right time, as the time server does.
    const auto right_time = [] { return unix_now_secs() + 120; };
    Started holder = start_pairing_host(holder_dir.path(), right_time);
    // Bound beyond loopback, the joining host turns the correction on.
    NetHostConfig cfg = NetHostConfig::make(generate_identity());
    cfg.bind_mode = BindMode::fixed_port(0);
    auto joiner = NetHost::start(std::move(cfg));
    ASSERT_TRUE(joiner.has_value()) << joiner.error().text;
    const PairingCode code = PairingCode::from_text(testing::code_at(seed, totp_step(right_time())));
    PairJoinOutcome joined = (*joiner)->pair_join(subnet, code, holder.host->local_addr());
    ASSERT_TRUE(joined.has_value()) << joined.error().fmt();
}

// The first ceremony after a host starts runs on the corrected clock: the
// host asks the time server as it starts, and the ceremony waits for the
// answer rather than take the system clock, 4 steps behind here. The server
// is slow, so the join begins before its answer, yet it answers well inside
// the client's receive bound: half of it is left for a busy machine.
TEST(NetHostTest, TheFirstCeremonyAfterStartTakesTheCorrectedClock) {
    testing::FakeSntp server([] { return testing::reply_at(unix_now_secs() + 120); }, SNTP_TIMEOUT / 2);
    const testing::ChildOutput child = testing::rerun_self_test(
        "NetHostTest.ChildJoinsRightAfterItsHostStarts",
        {{"KIV_NETHOST_TEST_SKEWED", "1"}, {"KIV_NTP_SERVER", server.entry().c_str()}});
    EXPECT_EQ(child.exit_code(), 0) << child.out;
    const auto request = sntp_request();
    EXPECT_EQ(server.request(), testing::SntpBytes(request.begin(), request.end()));
    EXPECT_TRUE(std::regex_search(
        child.out, std::regex("(^|\n)NTP_TOTP_OFFSET: ceremony clock corrected by (119|120)s \\(system clock "
                              "skewed; OS clock untouched\\)\n")))
        << child.out;
}

// ---------------------------------------------------------------- store locks held elsewhere

// How many descriptors of this process are open on `path`: a store update
// that waits for a lock holds one on the lock file.
int descriptors_on(const std::filesystem::path& path) {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) == path) ++n;
    }
    return n;
}

// The detail of a join, or its error's text.
std::string outcome_text(const PairJoinOutcome& joined) { return joined ? *joined : joined.error().fmt(); }

// Dials `peer` from `host` and the other way, and sends on a stream of the
// first connection: an empty text when all of it went through.
std::string dial_both_ways_and_send(NetHost& host, NetHost& peer) {
    auto dialed = host.dial(peer.local_addr());
    if (!dialed) return "dial: " + dialed.error().text;
    auto stream = host.open_stream(dialed->conn_id);
    if (!stream) return "open: " + stream.error().text;
    if (auto sent = host.send_stream(*stream, bytes_of("while a store lock is held"), true); !sent)
        return "send: " + sent.error().text;
    if (auto back = peer.dial(host.local_addr()); !back) return "dial back: " + back.error().text;
    return "";
}

// Two joins of one host wait for its subnet file's lock, which another
// process holds: its connections, dials and sends go on all the while, and
// both joins go through once the lock is free.
TEST(NetHostTest, JoinsWaitingForAStoreLockHoldUpNoConnection) {
    testing::TempDir holder_dir("nethost-holder");
    testing::TempDir joiner_dir("nethost-joiner");
    const std::string subnet = testing::unique_name("locked");
    const testing::PairSeed seed = testing::pair_seed(0x3c);
    testing::hold_subnet(testing::pair_files_in(holder_dir.path()), subnet, seed, 4);
    const auto clock = [] { return std::uint64_t{3000}; };
    Started holder = start_pairing_host(holder_dir.path(), clock);
    // Waits as long as the lock is held, so the joins surely wait meanwhile.
    Started joiner = start_pairing_host(joiner_dir.path(), clock,
                                        std::chrono::duration_cast<std::chrono::milliseconds>(testing::WAIT_LIMIT));
    Started peer = start_host();
    const PairingCode code = PairingCode::from_text(testing::code_at(seed, 100));
    const PairFiles files = testing::pair_files_in(joiner_dir.path());
    const std::filesystem::path lock = files.subnets.string() + ".lock";

    std::optional<testing::LockHolder> other(std::in_place, lock);
    std::vector<PairJoinOutcome> joined(2, std::unexpected(PairError::other("not yet")));
    std::jthread first([&] { joined[0] = join_when_free(*joiner.host, subnet, code, holder.host->local_addr()); });
    const bool first_waits = testing::wait_until([&] { return descriptors_on(lock) == 1; });
    std::jthread second([&] { joined[1] = join_when_free(*joiner.host, subnet, code, holder.host->local_addr()); });
    const bool both_wait = testing::wait_until([&] { return descriptors_on(lock) == 2; });

    const std::string ops = dial_both_ways_and_send(*joiner.host, *peer.host);
    const bool accepted = testing::wait_until([&] { return joiner.host->conn_count() == 2; });
    // Done while the joins still wait, not once they gave up on the lock.
    const bool joins_still_wait = descriptors_on(lock) == 2;
    other.reset();
    first.join();
    second.join();
    ASSERT_TRUE(first_waits && both_wait) << "the joins never waited for the lock";
    EXPECT_EQ(ops, "");
    EXPECT_TRUE(accepted) << "the peer's dial was never registered";
    EXPECT_TRUE(joins_still_wait) << "the dials and the send went through only once the joins stopped waiting";
    for (const PairJoinOutcome& j : joined) EXPECT_EQ(outcome_text(j), "joined subnet '" + subnet + "'");
    ASSERT_EQ(load_subnets_from(files.subnets).subnets.size(), 1u);
}

// With one of its store files' locks held by another process, a join gives
// up after the store lock wait and says which file; what the files held
// stays, and once the lock is free the next join goes through. A peer
// address that cannot be stored only costs a line.
TEST(NetHostTest, AJoinGivesUpOnAStoreLockHeldElsewhereAndLosesNothing) {
    struct Case {
        const char* file;
        std::string error;  // how the join ends before the file's name ("" for a success)
        bool subnet_saved;  // the new subnet is in the subnet file all the same
    };
    const Case cases[] = {
        {"subnet.json", "seed save: subnet store io: ", false},
        {"roster.json", "roster save: roster store io: ", true},
        {"peer-addrs.json", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        testing::TempDir holder_dir("nethost-holder");
        testing::TempDir joiner_dir("nethost-joiner");
        const std::string subnet = testing::unique_name("bounded");
        const testing::PairSeed seed = testing::pair_seed(0x4d);
        testing::hold_subnet(testing::pair_files_in(holder_dir.path()), subnet, seed, 4);
        const PairFiles files = testing::pair_files_in(joiner_dir.path());
        // What the joiner held before: a subnet of its own and a member in it.
        testing::hold_subnet(files, "own", testing::pair_seed(0x11), 1);
        RosterStore roster;
        put_member(roster, "own", "aa", "desk", "m1", std::nullopt, "1", 1);
        ASSERT_TRUE(save_roster_to(roster, files.roster).has_value());
        const std::string subnets_before = testing::slurp(files.subnets);
        const std::string roster_before = testing::slurp(files.roster);

        const auto clock = [] { return std::uint64_t{3000}; };
        Started holder = start_pairing_host(holder_dir.path(), clock);
        Started joiner = start_pairing_host(joiner_dir.path(), clock, 200ms);
        const PairingCode code = PairingCode::from_text(testing::code_at(seed, 100));
        const std::filesystem::path locked = joiner_dir.path() / c.file;
        {
            testing::StderrCapture err;
            std::optional<PairJoinOutcome> joined;
            std::atomic<bool> done{false};
            bool ended = false;
            {
                testing::LockHolder other(locked.string() + ".lock");
                std::jthread join([&] {
                    joined = joiner.host->pair_join(subnet, code, holder.host->local_addr());
                    done = true;
                });
                // Bounded: the join ends while the lock is still held. That it
                // met the lock at all, its outcome says below.
                ended = testing::wait_until([&] { return done.load(); });
                // Lets a join that waits without a bound go on, so that the test ends.
                other.release();
            }
            ASSERT_TRUE(ended) << "the join waited for the lock without a bound";
            const std::string is_locked = locked.string() + " is locked by another process";
            if (c.error.empty()) {
                EXPECT_TRUE(joined->has_value()) << joined->error().fmt();
                EXPECT_NE(err.text().find("PEER_ADDR_SEED_FAIL:" + holder.hex + ": " + is_locked), std::string::npos)
                    << err.text();
                EXPECT_FALSE(std::filesystem::exists(files.peer_addrs));
            } else {
                ASSERT_FALSE(joined->has_value());
                EXPECT_EQ(joined->error().fmt(), c.error + is_locked);
                EXPECT_EQ(testing::slurp(files.roster), roster_before);
                if (!c.subnet_saved) {
                    EXPECT_EQ(testing::slurp(files.subnets), subnets_before);
                }
            }
            EXPECT_EQ(find_subnet(load_subnets_from(files.subnets), subnet) != nullptr, c.subnet_saved);
        }
        PairJoinOutcome again = join_when_free(*joiner.host, subnet, code, holder.host->local_addr());
        EXPECT_EQ(outcome_text(again), "joined subnet '" + subnet + "'");
        const SubnetStore subnets = load_subnets_from(files.subnets);
        EXPECT_TRUE(find_subnet(subnets, "own") != nullptr && find_subnet(subnets, subnet) != nullptr);
        const RosterStore members = load_roster_from(files.roster);
        EXPECT_NE(std::ranges::find(members.members, "aa", &RosterEntry::pubkey_hex), members.members.end());
        EXPECT_NE(std::ranges::find(members.members, holder.hex, &RosterEntry::pubkey_hex), members.members.end());
    }
}

// A seed holder whose roster lock another process holds: the joiner it
// cannot record costs a "PAIRING_ROSTER_SAVE_FAIL:" line naming the file
// after the store lock wait, and the next joiner is not turned away as busy
// for as long as the lock is held.
TEST(NetHostTest, AHolderWhoseRosterIsLockedElsewhereStillTakesTheNextJoiner) {
    testing::TempDir holder_dir("nethost-holder");
    testing::TempDir first_dir("nethost-joiner");
    testing::TempDir second_dir("nethost-joiner");
    const std::string subnet = testing::unique_name("holder-locked");
    const testing::PairSeed seed = testing::pair_seed(0x5e);
    const PairFiles holder_files = testing::pair_files_in(holder_dir.path());
    testing::hold_subnet(holder_files, subnet, seed, 4);
    const auto clock = [] { return std::uint64_t{3000}; };
    Started holder = start_pairing_host(holder_dir.path(), clock, 200ms);
    Started first = start_pairing_host(first_dir.path(), clock);
    Started second = start_pairing_host(second_dir.path(), clock);
    const PairingCode code = PairingCode::from_text(testing::code_at(seed, 100));

    testing::StderrCapture err;
    testing::LockHolder other(holder_files.roster.string() + ".lock");
    PairJoinOutcome one = first.host->pair_join(subnet, code, holder.host->local_addr());
    EXPECT_EQ(outcome_text(one), "joined subnet '" + subnet + "'");
    PairJoinOutcome two = join_when_free(*second.host, subnet, code, holder.host->local_addr());
    EXPECT_EQ(outcome_text(two), "joined subnet '" + subnet + "'");
    const std::string failed = "PAIRING_ROSTER_SAVE_FAIL: roster store io: " + holder_files.roster.string() +
                               " is locked by another process\n";
    EXPECT_TRUE(testing::wait_until([&] {
        const std::string text = err.text();
        const std::size_t at = text.find(failed);
        return at != std::string::npos && text.find(failed, at + 1) != std::string::npos;
    })) << err.text();
    EXPECT_FALSE(std::filesystem::exists(holder_files.roster)) << "nothing was written while the lock was held";
}

// A connection of `ep` to `at` that has sent `text` on a stream of its own
// and ended it.
rt::Task<std::expected<quic::Connection, std::string>> connect_and_send(NetEndpoint ep, PeerAddr at,
                                                                        std::string text) {
    auto conn = co_await connect(ep, at, ALPN_NET);
    if (!conn) co_return std::unexpected(conn.error().fmt());
    auto stream = co_await conn->open_bi();
    if (!stream) co_return std::unexpected(stream.error().text);
    if (auto sent = co_await stream->send.write_all(std::as_bytes(std::span(text))); !sent)
        co_return std::unexpected(sent.error().text);
    if (auto finished = co_await stream->send.finish(); !finished) co_return std::unexpected(finished.error().text);
    co_return std::move(*conn);
}

// The holder's loops with no thread to start, one step each: a pairing
// connection whose file work gets none fails alone, in one tagged line; the
// accept loop, a connection's stream acceptor and close watcher and presence
// start none and serve all along. Once threads can be had again the same
// holder takes the next joiner, records it, and takes the next connection.
// (The meet host, which runs on its own clock, has a table of its own.)
TEST(NetHostThreadStart, EachLoopFailsOnlyTheStepWithoutAThreadAndServesTheNext) {
    enum class Ask { Join, Mesh };
    struct Case {
        std::vector<std::string> refused;
        Ask ask;
        std::string line;  // what the holder writes, before the error's system text; "{joiner}" is the joiner's key
        bool joined;       // whether the joiner has its answer and stores the join
    };
    const std::string no_thread = "failed to spawn thread for the ";
    const std::string subnet = testing::unique_name("no-thread");
    const std::vector<std::string> every = {
        std::string(RESPONDER_READ_WORK), std::string(RESPONDER_RECORD_WORK), std::string(JOINER_NAMES_WORK),
        std::string(JOINER_STORE_WORK),   "time-server query",                 "name lookup",
        "runtime worker",                 "runtime shutdown"};
    const Case cases[] = {
        {{std::string(RESPONDER_READ_WORK)}, Ask::Join,
         "PAIRING_ATTEMPT_FAIL: " + no_thread + std::string(RESPONDER_READ_WORK) + ": ", false},
        {{std::string(RESPONDER_RECORD_WORK)}, Ask::Join,
         "PAIRING_ROSTER_SAVE_FAIL: joiner {joiner} not recorded in subnet '" + subnet + "': " + no_thread +
             std::string(RESPONDER_RECORD_WORK) + ": ",
         true},
        {every, Ask::Mesh, "", true},
    };
    testing::TempDir holder_dir("nethost-holder");
    const testing::PairSeed seed = testing::pair_seed(0x3b);
    const PairFiles holder_files = testing::pair_files_in(holder_dir.path());
    testing::hold_subnet(holder_files, subnet, seed, 2);
    const auto clock = [] { return std::uint64_t{3005}; };
    Started holder = start_pairing_host(holder_dir.path(), clock);
    const PairingCode code = PairingCode::from_text(testing::code_at(seed, 100));
    auto presence = Recorder::make();
    holder.host->subscribe_presence(presence, 0);
    // The mesh peer: an endpoint alone, which starts nothing of its own.
    auto runtime = rt::Runtime::start("mesh-peer", 1).value();
    const NetEndpoint peer = testing::bind_loopback(generate_identity(), ALPN_NET);
    const PeerAddr holder_addr = peer_addr_from_json(holder.host->local_addr()).value();

    const auto recorded = [&](const std::string& hex) {
        return std::ranges::any_of(load_roster_from(holder_files.roster).members,
                                   [&](const RosterEntry& m) { return m.pubkey_hex == hex && m.subnet == subnet; });
    };
    const auto stored = [&](const std::filesystem::path& dir) {
        return load_subnets_from(testing::pair_files_in(dir).subnets).subnets.size() == 1;
    };
    // The peer connects, sends on a stream the holder takes and goes: the
    // holder's presence and stream log see all of it.
    std::set<std::uint64_t> streams_seen;
    const auto mesh_round = [&](const std::string& text) {
        auto sent = testing::block_on(*runtime, connect_and_send(peer, holder_addr, text));
        ASSERT_TRUE(sent.has_value());
        ASSERT_TRUE(sent->has_value()) << sent->error();
        EXPECT_EQ(presence->next().rfind("presence:connected:", 0), 0u);
        std::optional<std::uint64_t> taken;
        ASSERT_TRUE(testing::wait_until([&] {
            for (const NetStreamInfo& s : holder.host->list_streams())
                if (s.remote_id_hex == peer.id_hex() && !streams_seen.contains(s.stream_id)) taken = s.stream_id;
            return taken.has_value();
        }));
        streams_seen.insert(*taken);
        auto data = Recorder::make();
        ASSERT_TRUE(holder.host->subscribe_stream(*taken, data, 0).has_value());
        EXPECT_EQ(data->next(), "data:0:" + text);
        EXPECT_EQ(data->next(), "eof:1");
        holder.host->unsubscribe_stream(*taken, data);
        sent->value().close(0, "done");
        EXPECT_EQ(presence->next().rfind("presence:disconnected:", 0), 0u);
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.refused.front());
        std::optional<testing::TempDir> joiner_dir;
        std::optional<Started> joiner;
        if (c.ask == Ask::Join) {
            joiner_dir.emplace("nethost-joiner");
            joiner = start_pairing_host(joiner_dir->path(), clock);
        }
        testing::StderrCapture err;
        {
            testing::RefuseThreadStarts refuse(c.refused);
            if (c.ask == Ask::Join) {
                PairJoinOutcome got = join_when_free(*joiner->host, subnet, code, holder.host->local_addr());
                EXPECT_EQ(got.has_value(), c.joined) << outcome_text(got);
                std::string line = c.line;
                if (const std::size_t at = line.find("{joiner}"); at != std::string::npos) line.replace(at, 8, joiner->hex);
                EXPECT_TRUE(testing::wait_until([&] { return err.text().find(line) != std::string::npos; }))
                    << err.text();
                EXPECT_EQ(refuse.refused(), 1u);
            } else {
                mesh_round("while no thread starts");
                EXPECT_EQ(refuse.refused_whats(), std::vector<std::string>{}) << "a mesh connection started a thread";
            }
        }
        EXPECT_EQ(testing::untagged_lines_with(err.text(), no_thread), std::vector<std::string>{}) << err.text();
        if (joiner) {
            EXPECT_EQ(stored(joiner_dir->path()), c.joined);
            EXPECT_FALSE(recorded(joiner->hex));
        }

        // The next step, with threads: a join answered and recorded, and a connection.
        testing::TempDir next_dir("nethost-joiner");
        Started next = start_pairing_host(next_dir.path(), clock);
        PairJoinOutcome again = join_when_free(*next.host, subnet, code, holder.host->local_addr());
        EXPECT_EQ(outcome_text(again), "joined subnet '" + subnet + "'");
        EXPECT_TRUE(stored(next_dir.path()));
        EXPECT_TRUE(testing::wait_until([&] { return recorded(next.hex); }));
        mesh_round("with threads again");
    }
}

}  // namespace
}  // namespace kiv
