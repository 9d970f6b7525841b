/*
 * Exercises the broker over its local socket. A Served fixture binds a broker on a fresh socket
 * name, with its journal in a temporary folder and optionally backed by the scripted FakeNetHost,
 * and serves it on a detached thread. The send, recv and exchange helpers speak framed envelopes
 * to it, and each client connection must open with a Brain hello before any request is dispatched.
 * The tests check dispatch and error texts, op-id replay through the effect journal and the host's
 * op records, pairing replies, and subscription cleanup at end of stream. Tests that must lower
 * the descriptor limit or turn on wedge tracing rerun this binary as a child behind an environment
 * switch and check its output, while the ConnWriter tests drive a writer directly over a socket
 * pair.
 */
#include "broker/broker.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/diag.h"
#include "base/testing/child.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"
#include "base/thread.h"
#include "broker/broker_net.h"
#include "broker/wedge_trace.h"
#include "json/b64.h"
#include "proto/codec.h"
#include "proto/msg.h"
#include "proto/transport.h"
#include "support/conn_pair.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using json::Value;

using testing::TempDir;

// The process id keeps names apart between test processes running at once, and the shared atomic
// counter keeps them apart within one process. For example, process 4242 gets
// kiv-broker-test-4242-0.sock and then kiv-broker-test-4242-1.sock, even when fixtures are built
// on several threads.
std::string socket_name() {
    static std::atomic<unsigned> counter{0};
    return fmt::format("kiv-broker-test-{}-{}.sock", ::getpid(), counter++);
}

// A scripted network host: answers from fixed values and records what the
// handlers asked of it. Broker threads call it while the test reads and sets
// its fields, so the test reaches them only through locked().
class FakeNetHost : public NetHost {
public:
    // Mutable so that the const overrides (conn_count, dialed_conn, opened_stream) can lock it
    // too. It is not recursive, so code holding a Locked handle must reach fields only, never the
    // overriding methods: those take this same mutex and would block forever.
    mutable std::mutex mutex;
    // The host with its mutex held while the handle lives (as a temporary: to
    // the end of its statement).
    struct Locked {
        // Owns the lock. Moving it into the handle is what keeps the host locked after locked()
        // returns.
        std::unique_lock<std::mutex> hold;
        FakeNetHost* host;
        FakeNetHost* operator->() const { return host; }
    };
    // Used as served.host->locked()->field, the temporary handle unlocks at the end of the
    // statement. Kept in a named variable, as the final checks of some tests do, it holds the lock
    // until that variable goes out of scope.
    Locked locked() { return Locked{std::unique_lock(mutex), this}; }
    // Counts every dial, failed ones included. Each successful dial returns this running count as
    // its connection id, so the first dial yields conn 1, the only connection open_stream knows.
    int dials = 0;
    int opens = 0;
    // When set, dial still counts the attempt but returns an Other error with the text "peer
    // unresponsive".
    bool dial_fails = false;
    // Maps op id to connection id, as the broker records them through record_dial_op. A replayed
    // dial is looked up here.
    std::map<std::uint64_t, std::uint64_t> dial_ops;
    // Maps op id to stream id, filled the same way for stream opens.
    std::map<std::uint64_t, std::uint64_t> open_ops;
    // An ordered log of sends, joins and unsubscribes in a fixed text form the tests compare
    // whole. For example, "send 5 2 false" is two bytes to stream 5 without finish.
    std::vector<std::string> calls;
    // Only the latest subscriber is kept. An unsubscribe clears it only when it names this same
    // subscriber.
    NetSubscriberRef stream_subscriber;
    NetSubscriberRef presence_subscriber;
    // Starts as an error, so a pairing test that sets no outcome gets an "other" reply instead of
    // a success.
    PairJoinOutcome join_outcome = std::unexpected(PairError::other("no outcome set"));

    // Reports dials, so a failed dial still raises the count that the status reply shows.
    std::uint64_t conn_count() const override {
        std::lock_guard l(mutex);
        return static_cast<std::uint64_t>(dials);
    }
    // Local ids are all 'a' and remote ids all 'b', so a reply shows which side an id came from.
    std::string node_id_hex() const override { return std::string(64, 'a'); }
    Value local_addr() const override { return Value{{"id", std::string(64, 'a')}}; }
    // Conn 99 is the one connection with no remote id. A dial op recorded against it makes the
    // broker find a connection it can't describe.
    std::optional<std::string> conn_remote_id_hex(std::uint64_t conn_id) const override {
        if (conn_id == 99) return std::nullopt;
        return std::string(64, 'b');
    }
    Value conn_remote_addr(std::uint64_t) const override { return Value{{"id", std::string(64, 'b')}}; }
    // The timeout is never stored; the getter always answers ten seconds.
    void set_dial_timeout(std::chrono::milliseconds) override {}
    std::chrono::milliseconds dial_timeout() const override { return std::chrono::milliseconds(10000); }
    // Any JSON object passes as an address and anything else fails. The broker prefixes this text,
    // as in "bad net-dial addr: ...".
    std::expected<void, std::string> check_peer_addr(const Value& addr) const override {
        if (!addr.is_object()) return std::unexpected("invalid type: not an address, expected struct PeerAddr");
        return {};
    }
    // Connection ids are the dial count after this call: with two earlier dials, the next success
    // returns conn 3.
    IoResult<NetConnRef> dial(const Value&) override {
        std::lock_guard l(mutex);
        ++dials;
        if (dial_fails) return io_fail(IoKind::Other, "peer unresponsive");
        return NetConnRef{static_cast<std::uint64_t>(dials), std::string(64, 'b')};
    }
    // Only conn 1 exists. The check comes before the counter, so a refused open doesn't raise
    // opens, and every accepted open returns stream 5.
    IoResult<std::uint64_t> open_stream(std::uint64_t conn_id) override {
        if (conn_id != 1) return io_fail(IoKind::NotFound, fmt::format("no such conn {}", conn_id));
        std::lock_guard l(mutex);
        ++opens;
        return 5;
    }
    // The call is logged before the stream check, so sends to an unknown stream appear in calls
    // too. The bool prints as true or false.
    IoResult<void> send_stream(std::uint64_t stream_id, std::span<const std::uint8_t> bytes, bool finish) override {
        std::lock_guard l(mutex);
        calls.push_back(fmt::format("send {} {} {}", stream_id, bytes.size(), finish));
        if (stream_id != 5) return io_fail(IoKind::NotFound, fmt::format("no such stream {}", stream_id));
        return {};
    }
    // Always returns conn 7 with this node's own id as the remote id. It runs without the lock and
    // is never counted in dials.
    IoResult<NetConnRef> dial_loopback() override { return NetConnRef{7, node_id_hex()}; }
    // Logs the subnet, the code's text and whether a responder address came with the request. It
    // then hands back whatever join_outcome holds at that moment.
    PairJoinOutcome pair_join(const std::string& subnet, const PairingCode& code,
                              const std::optional<Value>& responder) override {
        std::lock_guard l(mutex);
        calls.push_back(fmt::format("join {} {} {}", subnet, code.text(), responder.has_value()));
        return join_outcome;
    }
    // The broker records each applied op here, and dialed_conn and opened_stream read the records
    // back for a replay.
    void record_dial_op(std::uint64_t op, std::uint64_t conn) override {
        std::lock_guard l(mutex);
        dial_ops[op] = conn;
    }
    std::optional<std::uint64_t> dialed_conn(std::uint64_t op) const override {
        std::lock_guard l(mutex);
        auto it = dial_ops.find(op);
        if (it == dial_ops.end()) return std::nullopt;
        return it->second;
    }
    void record_stream_open_op(std::uint64_t op, std::uint64_t stream) override {
        std::lock_guard l(mutex);
        open_ops[op] = stream;
    }
    std::optional<std::uint64_t> opened_stream(std::uint64_t op) const override {
        std::lock_guard l(mutex);
        auto it = open_ops.find(op);
        if (it == open_ops.end()) return std::nullopt;
        return it->second;
    }
    // Only stream 5 accepts a subscriber; the trailing sequence argument is ignored.
    IoResult<void> subscribe_stream(std::uint64_t stream_id, const NetSubscriberRef& subscriber,
                                    std::uint64_t) override {
        if (stream_id != 5) return io_fail(IoKind::NotFound, fmt::format("no such stream {}", stream_id));
        std::lock_guard l(mutex);
        stream_subscriber = subscriber;
        return {};
    }
    // Logged whatever the outcome, so two subscriptions dropped at end of stream leave two lines.
    void unsubscribe_stream(std::uint64_t stream_id, const NetSubscriberRef& subscriber) override {
        std::lock_guard l(mutex);
        calls.push_back(fmt::format("unsubscribe {}", stream_id));
        if (stream_subscriber == subscriber) stream_subscriber.reset();
    }
    void subscribe_presence(const NetSubscriberRef& subscriber, std::uint64_t) override {
        std::lock_guard l(mutex);
        presence_subscriber = subscriber;
    }
    void unsubscribe_presence(const NetSubscriberRef& subscriber) override {
        std::lock_guard l(mutex);
        calls.push_back("unsubscribe presence");
        if (presence_subscriber == subscriber) presence_subscriber.reset();
    }
    // A single fixed entry whose stream id, 5, the stream listing request reads back.
    std::vector<NetStreamInfo> list_streams() const override {
        return {NetStreamInfo{5, 1, std::string(64, 'b'), 0, false, true}};
    }
    // Set by the broker when it is bound with this host. The tests compare the stored pointer and
    // never call it.
    std::atomic<std::uint64_t (*)()> drain_count{nullptr};
    void set_drain_count(std::uint64_t (*count)()) override { drain_count.store(count); }
};

// A broker on a fresh socket name, served on its own detached thread.
struct Served {
    // Holds the journal folder, which its destructor removes when the fixture goes.
    TempDir dir;
    std::string name = socket_name();
    std::shared_ptr<Broker> broker;
    std::shared_ptr<FakeNetHost> host;

    // Any journal_text is written to effects.log before the bind, so the broker starts with those
    // ops already recorded. Without a host, host stays null. If binding fails, the check records
    // it and value() then throws bad_expected_access, ending the test.
    explicit Served(bool with_host, const std::string& journal_text = "") {
        if (!journal_text.empty()) std::ofstream(dir.path() / "effects.log") << journal_text;
        if (with_host) host = std::make_shared<FakeNetHost>();
        auto bound = with_host ? Broker::bind(name, dir.path() / "effects.log", host)
                               : Broker::bind_netless(name, dir.path() / "effects.log");
        EXPECT_TRUE(bound.has_value()) << (bound ? "" : bound.error().text);
        broker = bound.value();
        // The thread's lambda keeps its own shared_ptr copy, so the broker lives as long as serve
        // runs. Serve's result is dropped.
        EXPECT_TRUE(spawn_thread("serve", [b = broker] { (void)Broker::serve(b); }));
    }

    // A connection that has sent nothing yet, for tests that write their own first frame.
    LocalStream raw() {
        auto s = connect_local(name);
        EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text);
        // A frame that never comes fails the test instead of hanging it.
        EXPECT_TRUE(s && testing::guard_reads(s->fd()));
        return std::move(s.value());
    }
    // A connection already past the Brain hello, ready for requests.
    LocalStream client() {
        LocalStream s = raw();
        EXPECT_TRUE(send_hello(s, Role::Brain).has_value());
        return s;
    }
};

// The version argument overrides the envelope's protocol version. A failed write ends only this
// helper, as gtest's fatal checks do inside a called function; the caller goes on and fails on the
// reply it then misses.
void send(LocalStream& s, std::string_view kind, Value payload = nullptr, std::uint32_t version = 1) {
    Envelope e = Envelope::make(kind, std::move(payload));
    e.protocol_version = version;
    ASSERT_TRUE(write_frame(s, e).has_value());
}

// On a failed read, the failure is recorded and a placeholder of kind "read failed" comes back.
// The caller's own check then fails with readable output instead of reading an empty value.
Envelope recv(LocalStream& s) {
    auto e = read_frame(s);
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().text);
    return e ? *e : Envelope::make("read failed");
}

// Sends one request and reads the next frame. Use it only for requests that answer: one that
// answers nothing would leave recv waiting until the read guard fails it.
Envelope exchange(LocalStream& s, std::string_view kind, Value payload = nullptr) {
    send(s, kind, std::move(payload));
    return recv(s);
}

// Checks the kind as well, and yields "<no message>" when the payload has no message field.
std::string error_text(const Envelope& e) {
    EXPECT_EQ(e.kind, "error");
    return e.payload.value("message", std::string("<no message>"));
}

// True only for a clean end of stream before any byte of a frame. A frame, or any other read
// error, gives false.
bool closed_without_frame(LocalStream& s) {
    auto e = read_frame(s);
    return !e && e.error().kind == IoKind::UnexpectedEof;
}

// Each row uses a new connection. A first frame must be a hello from role brain, with an object
// payload and a protocol version of at least 1; versions above 1, such as 2, are still served.
TEST(BrokerConn, FirstFrameTable) {
    Served served(false);
    struct Case {
        const char* name;
        Envelope first;
        bool served;
    };
    const Case cases[] = {
        {"role broker", Envelope::make("hello", Value{{"protocol_version", 1}, {"role", "broker"}}), false},
        {"spawn first", Envelope::make("spawn", Value{{"program", "sh"}, {"rows", 1}, {"cols", 1}}), false},
        {"version 0", Envelope::make("hello", Value{{"protocol_version", 0}, {"role", "brain"}}), false},
        {"not a hello", Envelope::make("hello", Value("brain")), false},
        {"brain v1", Envelope::make("hello", Value{{"protocol_version", 1}, {"role", "brain"}}), true},
        {"brain v2", Envelope::make("hello", Value{{"protocol_version", 2}, {"role", "brain"}}), true},
    };
    for (const Case& c : cases) {
        LocalStream s = served.raw();
        ASSERT_TRUE(write_frame(s, c.first).has_value()) << c.name;
        // A reply to net-status shows the hello was accepted and the loop is serving.
        if (c.served) {
            EXPECT_EQ(exchange(s, "net-status").kind, "net-status-reply") << c.name;
        } else {
            // The broker may have closed already, so this request may not go out at all.
            (void)write_frame(s, Envelope::make("net-status", nullptr));
            EXPECT_TRUE(closed_without_frame(s)) << c.name;
        }
    }
}

// The connection thread's own result: a failed Hello comes back with its text
// and kind, nothing is written, and a good Hello serves until end of stream.
TEST(BrokerConn, HandleConnReturnsTheHelloError) {
    Served served(false);
    // A null text checks only the kind. An empty text means the call must succeed, and the kind is
    // then unused.
    struct Case {
        const char* name;
        std::optional<Envelope> first;  // none: the client closes at once
        IoKind kind;
        const char* text;  // "" for success
    };
    // The "version 0 first" row shows the version is checked before the role, since role broker
    // would otherwise be reported. The last row shows the envelope's own version isn't checked:
    // version 99 passes as long as the hello payload carries version 1 and role brain.
    const Case cases[] = {
        {"spawn first", Envelope::make("spawn", Value{{"program", "sh"}}), IoKind::InvalidData,
         R"(expected hello frame, got kind "spawn")"},
        {"role broker", Envelope::make("hello", Value{{"protocol_version", 1}, {"role", "broker"}}),
         IoKind::InvalidData, "expected peer role Brain, got Broker"},
        {"version 0 first", Envelope::make("hello", Value{{"protocol_version", 0}, {"role", "broker"}}),
         IoKind::InvalidData, "peer protocol version 0 below minimum supported 1"},
        {"no role", Envelope::make("hello", Value{{"protocol_version", 1}}), IoKind::InvalidData,
         "missing field `role`"},
        {"capital role", Envelope::make("hello", Value{{"protocol_version", 1}, {"role", "Brain"}}),
         IoKind::InvalidData, "unknown variant `Brain`, expected `broker` or `brain`"},
        {"closed at once", std::nullopt, IoKind::UnexpectedEof, nullptr},
        {"envelope version 99", Envelope{99, "hello", Value{{"protocol_version", 1}, {"role", "brain"}}},
         IoKind::Other, ""},
    };
    for (const Case& c : cases) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        LocalStream client(fds[0]);
        LocalStream conn(fds[1]);
        if (c.first) {
            ASSERT_TRUE(write_frame(client, *c.first).has_value()) << c.name;
        }
        // A good Hello is followed by end of stream so that the loop ends.
        ::shutdown(client.fd(), SHUT_WR);
        // handle_conn runs on the test thread and returns only when the connection ends, either by
        // a bad hello or by the end of stream from the shutdown above.
        auto r = handle_conn(served.broker, std::move(conn));
        if (c.text && *c.text == '\0') {
            EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().text);
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().kind, c.kind) << c.name;
            if (c.text) {
                EXPECT_EQ(r.error().text, c.text) << c.name;
            }
        }
        // Nothing was sent back, and the broker's end is closed.
        EXPECT_TRUE(closed_without_frame(client)) << c.name;
    }
}

// Unknown kinds get an error and the connection goes on. Matching is exact and case-sensitive, and
// the kind is quoted back with its quote and newline escaped.
TEST(BrokerConn, DispatchTableKeepsServing) {
    Served served(false);
    LocalStream s = served.client();
    EXPECT_EQ(error_text(exchange(s, "net-frame-from-the-future")),
              "unknown command kind \"net-frame-from-the-future\"");
    EXPECT_EQ(exchange(s, "net-status").kind, "net-status-reply");
    EXPECT_EQ(error_text(exchange(s, "Spawn")), "unknown command kind \"Spawn\"");
    EXPECT_EQ(error_text(exchange(s, "NET-STATUS")), "unknown command kind \"NET-STATUS\"");
    EXPECT_EQ(error_text(exchange(s, "a\"b\n")), "unknown command kind \"a\\\"b\\n\"");
    // A payload on a kind without one is ignored.
    Envelope with_payload = exchange(s, "net-status", Value{{"junk", 1}});
    EXPECT_EQ(with_payload.kind, "net-status-reply");
    // Envelope version 7 is still answered: after the hello, the envelope's version doesn't gate
    // dispatch.
    send(s, "net-status", nullptr, 7);
    EXPECT_EQ(recv(s).kind, "net-status-reply");
    // A netless broker doesn't honor a brain restart and holds no sessions.
    EXPECT_EQ(exchange(s, "brain-restart").payload, (Value{{"honored", false}}));
    EXPECT_EQ(exchange(s, "sessions").payload, (Value{{"sessions", Value::array()}}));
}

TEST(BrokerConn, BadFramesEndTheConnectionAndAReconnectWorks) {
    Served served(false);
    {
        LocalStream s = served.client();
        // The header is a big-endian length, 0x01000001. The broker refuses it from the header
        // alone, so no body is sent.
        const std::uint8_t head[4] = {0x01, 0x00, 0x00, 0x01};  // 16 MiB + 1
        ASSERT_TRUE(s.write(head).has_value());
        EXPECT_TRUE(closed_without_frame(s));
    }
    {
        LocalStream s = served.client();
        const std::string body = "{not json";
        // The nine-byte body fits in the header's low byte. It reads whole but isn't JSON, and
        // that also ends the connection.
        const std::uint8_t head[4] = {0, 0, 0, static_cast<std::uint8_t>(body.size())};
        ASSERT_TRUE(s.write(head).has_value());
        ASSERT_TRUE(s.write(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())).has_value());
        EXPECT_TRUE(closed_without_frame(s));
    }
    // Bad frames end only their own connection; the listener still accepts.
    LocalStream again = served.client();
    EXPECT_EQ(exchange(again, "net-status").kind, "net-status-reply");
}

TEST(BrokerConn, WritesToAGoneClientDoNotKillTheProcess) {
    Served served(false);
    // Each round closes with up to 200 replies unread. If writing to the closed peer raised a
    // signal instead of returning an error, the whole test program would die before the final
    // exchange.
    for (int round = 0; round < 3; ++round) {
        LocalStream s = served.client();
        for (int i = 0; i < 200; ++i) send(s, "net-status");
    }  // closed unread: the broker's replies hit a gone peer
    LocalStream s = served.client();
    EXPECT_EQ(exchange(s, "net-status").kind, "net-status-reply");
}

TEST(BrokerNetless, EveryNetworkKindAnswersItsText) {
    Served served(false);
    LocalStream s = served.client();
    // The decoder's own error text, so the expected message follows it instead of copying it.
    const std::string bad_b64 = json::decode_b64("!!").error().fmt();
    struct Case {
        const char* kind;
        Value payload;
        std::string text;
    };
    // The payload is parsed before the missing host is reported. A string addr still answers "net
    // disabled", because no address check runs without a host. A missing field, a negative id or
    // bad base64 is reported first.
    const Case cases[] = {
        {"net-dial", Value{{"addr", Value::object()}}, "net disabled: this broker was bound without a network host"},
        {"net-dial", Value{{"addr", "not even an address"}},
         "net disabled: this broker was bound without a network host"},
        {"net-dial", Value::object(), "bad net-dial payload: missing field `addr`"},
        {"net-dial-loopback", nullptr, "net disabled: this broker was bound without a network host"},
        {"pair-join", Value{{"subnet", "s"}, {"code", "123456"}},
         "net disabled: this broker was bound without a network host"},
        {"pair-join", Value{{"code", "123456"}}, "bad pair-join payload: missing field `subnet`"},
        {"net-stream-open", Value{{"conn_id", 1}}, "net disabled"},
        {"net-stream-open", Value{{"conn_id", -1}}, "bad net-stream-open payload: invalid value: integer `-1`, expected u64"},
        {"net-stream-send", Value{{"stream_id", 1}}, "bad net-stream-send payload: missing field `data_b64`"},
        {"net-stream-send", Value{{"stream_id", 1}, {"data_b64", "!!"}}, "bad net-stream-send base64: " + bad_b64},
        {"net-stream-send", Value{{"stream_id", 1}, {"data_b64", "aGk="}}, "net disabled"},
        {"net-streams", nullptr, "net disabled"},
        {"net-stream-subscribe", Value{{"stream_id", 1}, {"from_seq", 0}}, "net disabled"},
        {"net-stream-subscribe", Value{{"stream_id", 1}}, "bad net-stream-subscribe payload: missing field `from_seq`"},
        {"net-presence-subscribe", Value{{"from_seq", 0}}, "net disabled"},
        {"net-presence-subscribe", nullptr, "bad net-presence-subscribe payload: invalid type: null, expected struct NetPresenceSubscribeReq"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_text(exchange(s, c.kind, c.payload)), c.text) << c.kind << " " << c.payload.dump();
    Envelope status = exchange(s, "net-status");
    EXPECT_EQ(status.kind, "net-status-reply");
    // Status without a host: disabled, no address and a connection count of zero, in this exact
    // key order.
    EXPECT_EQ(status.payload.dump(), R"({"enabled":false,"addr":null,"conn_count":0})");
}

TEST(BrokerNet, DialChecksPayloadThenHostThenAddress) {
    Served served(true);
    LocalStream s = served.client();
    // With a host, the address is checked before dialing. The conn id 1 in the next dial shows
    // this request never reached dial, since the fake numbers connections by dial count.
    EXPECT_EQ(error_text(exchange(s, "net-dial", Value{{"addr", "not even an address"}})),
              "bad net-dial addr: invalid type: not an address, expected struct PeerAddr");
    Envelope status = exchange(s, "net-status");
    EXPECT_EQ(status.payload.value("enabled", false), true);
    EXPECT_EQ(status.payload.value("node_id_hex", ""), std::string(64, 'a'));

    Envelope dialed = exchange(s, "net-dial", Value{{"addr", Value::object()}});
    ASSERT_EQ(dialed.kind, "net-dialed");
    EXPECT_EQ(dialed.payload.dump(),
              fmt::format(R"({{"conn_id":1,"remote_id_hex":"{}","applied_now":true,"remote_addr":{{"id":"{}"}}}})",
                          std::string(64, 'b'), std::string(64, 'b')));
    served.host->locked()->dial_fails = true;
    // Without an op id, the host's text comes back bare; with one, it is prefixed "net-dial
    // failed: ", as the next test shows.
    EXPECT_EQ(error_text(exchange(s, "net-dial", Value{{"addr", Value::object()}})), "peer unresponsive");
}

TEST(BrokerNet, DialOpRunsOnceAndReplaysAcrossConnections) {
    Served served(true);
    {
        LocalStream s = served.client();
        Envelope first = exchange(s, "net-dial", Value{{"addr", Value::object()}, {"op_id", 42}});
        EXPECT_EQ(first.payload.value("applied_now", false), true);
        EXPECT_EQ(first.payload.value("op_id", 0), 42);
    }
    LocalStream s = served.client();
    // A new connection replays op 42 from the journal and the host's record: same conn 1,
    // applied_now false, and no second dial.
    Envelope second = exchange(s, "net-dial", Value{{"addr", Value::object()}, {"op_id", 42}});
    EXPECT_EQ(second.payload.value("applied_now", true), false);
    EXPECT_EQ(second.payload.value("conn_id", 0), 1);
    EXPECT_EQ(served.host->locked()->dials, 1);
    EXPECT_TRUE(served.broker->journal()->is_applied({NET_EFFECT_SESSION, 42}));

    served.host->locked()->dial_fails = true;
    // A failed op is never marked applied, so each delivery of op 7 dials again. One dial for op
    // 42 plus two for op 7 make three.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        EXPECT_EQ(error_text(exchange(s, "net-dial", Value{{"addr", Value::object()}, {"op_id", 7}})),
                  "net-dial failed: peer unresponsive");
    }
    EXPECT_EQ(served.host->locked()->dials, 3);
    EXPECT_FALSE(served.broker->journal()->is_applied({NET_EFFECT_SESSION, 7}));
    EXPECT_EQ(served.broker->journal()->applied_count(), 1u);
}

TEST(BrokerNet, AppliedOpsWithoutARecordAnswerTheRestartTexts) {
    // DONE lines for ops 5 and 6, in the form the journal writes for applied net ops (see the
    // stream ops test). The host holds no record for either, as after a restart.
    Served served(true, "DONE 0 5\nDONE 0 6\n");
    LocalStream s = served.client();
    EXPECT_EQ(error_text(exchange(s, "net-dial", Value{{"addr", Value::object()}, {"op_id", 5}})),
              "net-dial op already applied but its connection is no longer held (broker restarted); retry with a "
              "fresh op_id");
    EXPECT_EQ(error_text(exchange(s, "net-stream-open", Value{{"conn_id", 1}, {"op_id", 6}})),
              "stream-open op already applied but its stream is no longer held (broker restarted); retry with a "
              "fresh op_id");
    // Conn 99 has no remote id in the fake, so the replay finds a record but can't describe the
    // connection. No delivery in this test dials, so dials stays 0.
    served.host->record_dial_op(5, 99);
    EXPECT_EQ(error_text(exchange(s, "net-dial", Value{{"addr", Value::object()}, {"op_id", 5}})),
              "dialed connection missing from the conn table");
    EXPECT_EQ(served.host->locked()->dials, 0);
}

TEST(BrokerNet, StreamRequests) {
    Served served(true);
    LocalStream s = served.client();
    // Conn 3 isn't known. Without an op id the text is bare; with one it carries the failure
    // prefix.
    EXPECT_EQ(error_text(exchange(s, "net-stream-open", Value{{"conn_id", 3}})), "no such conn 3");
    EXPECT_EQ(error_text(exchange(s, "net-stream-open", Value{{"conn_id", 3}, {"op_id", 1}})),
              "net-stream-open failed: no such conn 3");
    EXPECT_EQ(exchange(s, "net-stream-open", Value{{"conn_id", 1}, {"op_id", 2}}).payload.dump(),
              R"({"stream_id":5,"conn_id":1,"op_id":2,"applied_now":true})");
    // Without an op id a send answers nothing: the next frame is the status reply.
    send(s, "net-stream-send", Value{{"stream_id", 5}, {"data_b64", "aGk="}});
    EXPECT_EQ(exchange(s, "net-status").kind, "net-status-reply");
    // Op 9 sends once, and its second delivery is answered from the first. So finish true never
    // reaches the host, and the log holds only two sends of two bytes with finish false, the first
    // from the unkeyed send.
    EXPECT_EQ(exchange(s, "net-stream-send", Value{{"stream_id", 5}, {"data_b64", "aGk="}, {"op_id", 9}}).payload.dump(),
              R"({"stream_id":5,"op_id":9,"applied_now":true})");
    EXPECT_EQ(exchange(s, "net-stream-send", Value{{"stream_id", 5}, {"data_b64", "aGk="}, {"op_id", 9}, {"finish", true}})
                  .payload.dump(),
              R"({"stream_id":5,"op_id":9,"applied_now":false})");
    EXPECT_EQ(served.host->locked()->calls, (std::vector<std::string>{"send 5 2 false", "send 5 2 false"}));
    EXPECT_EQ(exchange(s, "net-streams").payload["streams"][0]["stream_id"], 5);
    EXPECT_EQ(error_text(exchange(s, "net-stream-subscribe", Value{{"stream_id", 4}, {"from_seq", 0}})),
              "no such stream 4");
    // Loopback takes no op id and is applied anew each time. Both replies match: conn 7, this
    // node's own id as the remote id, and no remote address.
    Envelope loop1 = exchange(s, "net-dial-loopback");
    Envelope loop2 = exchange(s, "net-dial-loopback");
    EXPECT_EQ(loop1.payload, loop2.payload);
    EXPECT_EQ(loop1.payload.dump(),
              fmt::format(R"({{"conn_id":7,"remote_id_hex":"{}","applied_now":true,"remote_addr":null}})",
                          std::string(64, 'a')));
}

// One connection, in order: an op id becomes applied only when its effect
// succeeded; a failed one runs again on its next delivery, an applied one is
// answered from the first delivery, whatever the kind that used it.
TEST(BrokerNet, StreamOpsAreRecordedOnlyWhenTheySucceed) {
    Served served(true);
    LocalStream s = served.client();
    struct Step {
        const char* kind;
        Value payload;
        const char* reply;  // "error", "none" (no frame at all) or the reply's kind
        std::string body;   // the error's message or the reply's payload
    };
    const Step steps[] = {
        {"net-stream-open", Value{{"conn_id", 1}, {"op_id", 2}}, "net-stream-opened",
         R"({"stream_id":5,"conn_id":1,"op_id":2,"applied_now":true})"},
        {"net-stream-open", Value{{"conn_id", 1}, {"op_id", 2}}, "net-stream-opened",
         R"({"stream_id":5,"conn_id":1,"op_id":2,"applied_now":false})"},
        {"net-stream-open", Value{{"conn_id", 1}}, "net-stream-opened",
         R"({"stream_id":5,"conn_id":1,"applied_now":true})"},
        {"net-stream-send", Value{{"stream_id", 4}, {"data_b64", "aGk="}}, "error", "no such stream 4"},
        {"net-stream-send", Value{{"stream_id", 4}, {"data_b64", "aGk="}, {"op_id", 3}}, "error",
         "net-stream-send failed: no such stream 4"},
        {"net-stream-send", Value{{"stream_id", 4}, {"data_b64", "aGk="}, {"op_id", 3}}, "error",
         "net-stream-send failed: no such stream 4"},
        {"net-stream-send", Value{{"stream_id", 5}, {"data_b64", ""}, {"op_id", 3}, {"finish", true}}, "net-sent",
         R"({"stream_id":5,"op_id":3,"applied_now":true})"},
        // The key holds no kind: the id of the open above counts as applied.
        {"net-stream-send", Value{{"stream_id", 5}, {"data_b64", "aGk="}, {"op_id", 2}}, "net-sent",
         R"({"stream_id":5,"op_id":2,"applied_now":false})"},
        {"net-stream-send", Value{{"stream_id", 5}, {"data_b64", "aGk="}}, "none", ""},
    };
    // A "none" step is proved silent when the next frame is the status reply.
    for (const Step& step : steps) {
        std::string what = fmt::format("{} {}", step.kind, step.payload.dump());
        send(s, step.kind, step.payload);
        if (std::string_view(step.reply) == "none") {
            EXPECT_EQ(exchange(s, "net-status").kind, "net-status-reply") << what;
            continue;
        }
        Envelope got = recv(s);
        ASSERT_EQ(got.kind, step.reply) << what << " " << got.payload.dump();
        if (got.kind == "error") {
            EXPECT_EQ(error_text(got), step.body) << what;
        } else {
            EXPECT_EQ(got.payload.dump(), step.body) << what;
        }
    }
    // Held to the end of the test; the connection is idle, so no broker thread waits on the lock.
    auto host = served.host->locked();
    // Two opens reach the host: the first delivery of op 2 and the unkeyed open. The replay of op
    // 2 doesn't.
    EXPECT_EQ(host->opens, 2);
    // Three sends go to stream 4 (one unkeyed, two for op 3), then op 3's empty finishing send,
    // then the unkeyed last send. The send keyed with op 2 was answered from the open and made no
    // call.
    EXPECT_EQ(host->calls,
              (std::vector<std::string>{"send 4 2 false", "send 4 2 false", "send 4 2 false", "send 5 0 true",
                                        "send 5 2 false"}));
    // Each keyed attempt writes a PENDING line before its effect and a DONE line only after it
    // succeeds. Op 2's pair was written by its first open; op 3 has three attempts, two failed and
    // one that succeeded.
    EXPECT_EQ(testing::slurp(served.dir.path() / "effects.log"),
              "PENDING 0 2 net-send\nDONE 0 2\n"
              "PENDING 0 3 net-send\nPENDING 0 3 net-send\nPENDING 0 3 net-send\nDONE 0 3\n");
    EXPECT_TRUE(served.broker->journal()->is_applied({NET_EFFECT_SESSION, 3}));
    // Ops 2 and 3; unkeyed requests add nothing.
    EXPECT_EQ(served.broker->journal()->applied_count(), 2u);
}

TEST(BrokerNet, PairJoinOutcomeTable) {
    struct Case {
        PairJoinOutcome outcome;
        const char* reply;
    };
    // A string outcome is a success. Each error maps to its class, and a rate limit with seconds
    // adds retry_after_secs, while one without seconds reports a busy responder.
    const Case cases[] = {
        {"joined subnet 's'", R"({"ok":true,"detail":"joined subnet 's'"})"},
        {std::unexpected(PairError::no_seed_holder("connect failed: x")),
         R"({"ok":false,"class":"no-seed-holder","detail":"no seed-holder found: connect failed: x"})"},
        {std::unexpected(PairError::wrong_code()),
         R"j({"ok":false,"class":"wrong-code","detail":"pairing confirmation failed (wrong code?)"})j"},
        {std::unexpected(PairError::rate_limited(7)),
         R"({"ok":false,"class":"rate-limited","retry_after_secs":7,"detail":"rate-limited — retry in 7s"})"},
        {std::unexpected(PairError::rate_limited(std::nullopt)),
         R"({"ok":false,"class":"rate-limited","detail":"responder busy with another ceremony"})"},
        {std::unexpected(PairError::unknown_subnet("s")),
         R"({"ok":false,"class":"unknown-subnet","detail":"responder holds no subnet 's'"})"},
        {std::unexpected(PairError::clock_skew()),
         R"({"ok":false,"class":"clock-skew","detail":"TOTP step rejected — check this machine's clock"})"},
        {std::unexpected(PairError::other("d")), R"({"ok":false,"class":"other","detail":"d"})"},
    };
    // One broker and one connection serve every row; the outcome changes between requests under
    // the host's lock.
    Served served(true);
    LocalStream s = served.client();
    for (const Case& c : cases) {
        served.host->locked()->join_outcome = c.outcome;
        Envelope got = exchange(s, "pair-join", Value{{"subnet", "s"}, {"code", "123456"}});
        // Even failures come back as a pair-joined reply, never as an error frame.
        EXPECT_EQ(got.kind, "pair-joined") << c.reply;
        // The expected text goes through the same parser and serializer, so key order and the
        // non-ASCII dashes compare as the broker writes them.
        EXPECT_EQ(got.payload.dump(), Value::parse(c.reply).dump());
    }
}

TEST(BrokerNet, PairJoinReportsTheOutcomeInsideTheReply) {
    Served served(true);
    served.host->locked()->join_outcome = std::unexpected(PairError::rate_limited(30));
    LocalStream s = served.client();
    // A responder address that isn't an object fails before the join, so the host sees only the
    // two later requests.
    EXPECT_EQ(error_text(exchange(s, "pair-join", Value{{"subnet", "s"}, {"code", "1"}, {"responder_addr", 5}})),
              "bad pair-join responder_addr: invalid type: not an address, expected struct PeerAddr");
    // A null responder counts as absent, logged as false; an object counts as present.
    EXPECT_EQ(exchange(s, "pair-join", Value{{"subnet", "s"}, {"code", "1"}, {"responder_addr", nullptr}}).payload.dump(),
              Value::parse(R"({"ok":false,"class":"rate-limited","retry_after_secs":30,"detail":"rate-limited — retry in 30s"})")
                  .dump());
    served.host->locked()->join_outcome = "joined subnet 's'";
    EXPECT_EQ(exchange(s, "pair-join", Value{{"subnet", "s"}, {"code", "2"}, {"responder_addr", Value::object()}})
                  .payload.dump(),
              R"({"ok":true,"detail":"joined subnet 's'"})");
    EXPECT_EQ(served.host->locked()->calls, (std::vector<std::string>{"join s 1 false", "join s 2 true"}));
}

TEST(BrokerNet, PairJoinLeavesNoCodeInTheRequestsPayload) {
    Served served(true);
    served.host->locked()->join_outcome = "joined subnet 's'";
    // The handler is called directly with a ConnPair writer, with no broker connection in between.
    testing::ConnPair conn;
    for (Value payload : {Value{{"subnet", "s"}, {"code", "654321"}, {"responder_addr", {{"id", "x"}}}},
                          Value{{"code", "654321"}}}) {
        Envelope request = Envelope::make("pair-join", payload);
        (void)pair_join(*served.broker, request, conn.writer);
        // The code is replaced by an empty string after handling. This also happens when the
        // request never reaches the host, as with the second payload.
        EXPECT_EQ(request.payload["code"], "") << payload.dump();
    }
    // Only the first payload reaches the host; the second fails on its missing subnet.
    EXPECT_EQ(served.host->locked()->calls, (std::vector<std::string>{"join s 654321 true"}));
}

TEST(BrokerNet, EndOfStreamDropsTheConnectionsSubscriptions) {
    Served served(true);
    {
        LocalStream s = served.client();
        send(s, "net-stream-subscribe", Value{{"stream_id", 5}, {"from_seq", 0}});
        send(s, "net-stream-subscribe", Value{{"stream_id", 5}, {"from_seq", 0}});
        send(s, "net-presence-subscribe", Value{{"from_seq", 0}});
        // The status reply comes after the three subscribes on the same connection; the check
        // below then finds a stream subscriber in place.
        EXPECT_EQ(exchange(s, "net-status").kind, "net-status-reply");
        EXPECT_NE(served.host->locked()->stream_subscriber, nullptr);
    }
    // Unsubscribing happens on the broker's thread after end of stream, so the test polls until
    // all three lines are in.
    EXPECT_TRUE(testing::wait_until([&] { return served.host->locked()->calls.size() >= 3; }));
    auto host = served.host->locked();
    // One unsubscribe per subscription: the duplicate on stream 5 is dropped twice.
    EXPECT_EQ(host->calls, (std::vector<std::string>{"unsubscribe 5", "unsubscribe 5", "unsubscribe presence"}));
    EXPECT_EQ(host->stream_subscriber, nullptr);
    EXPECT_EQ(host->presence_subscriber, nullptr);
}

// Reads one line (up to its newline) from a descriptor.
std::string read_line(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

// A client socket made now and connected later, when no descriptor may be left
// to make one.
LocalStream unconnected() { return LocalStream(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

// The path comes from localsock::socket_path, so it lands where connect_local would. The zeroed
// address ends the path with a NUL when it is shorter than sun_path.
void connect_to(LocalStream& s, const std::string& name) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = *localsock::socket_path(name);
    std::memcpy(a.sun_path, path.data(), path.size());
    ASSERT_EQ(::connect(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
}

// Runs only as the child of AcceptingGoesOnAfterDescriptorsRunOut: it takes
// over its own standard error and descriptor limit.
TEST(BrokerServe, ChildAcceptsAgainAfterDescriptorsRunOut) {
    // Without the switch the test skips, so a normal run never lowers its own limit.
    if (std::getenv("KIV_BROKER_TEST_EMFILE_CHILD") == nullptr) GTEST_SKIP() << "runs as a child only";
    int diag[2];
    ASSERT_EQ(::pipe2(diag, O_CLOEXEC), 0);
    // A copy of the real standard error, restored before the end so the lines can be passed on to
    // the parent.
    const int saved_stderr = ::fcntl(2, F_DUPFD_CLOEXEC, 0);
    // The broker's diagnostic lines now go into the pipe, where read_line picks them up one at a
    // time.
    ASSERT_EQ(::dup2(diag[1], 2), 2);
    ::close(diag[1]);
    struct rlimit normal{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &normal), 0);

    TempDir dir;
    const std::string name = socket_name();
    auto bound = Broker::bind_netless(name, dir.path() / "effects.log");
    ASSERT_TRUE(bound.has_value());
    // If serve ever returns, its end line goes into the pipe and shows up as an extra line.
    EXPECT_TRUE(spawn_thread("serve", [b = *bound] {
        IoError e = Broker::serve(b);
        write_diag_line("SERVE_ENDED: {}", e.text);
    }));

    std::vector<std::string> lines;
    // Every connection stays open to the end: one that ended would give the
    // broker descriptors back in the middle of a shortage.
    std::vector<LocalStream> clients;
    for (int episode = 0; episode < 2; ++episode) {
        // `mark` is the lowest free descriptor: every one below it is taken,
        // also the one an accept already waiting holds in reserve.
        const int mark = ::dup(0);
        // A served client: its connection has its descriptor, so the
        // broker's next accept can only reserve one above the mark.
        clients.push_back(LocalStream());
        {
            auto s = connect_local(name);
            ASSERT_TRUE(s.has_value());
            clients.back() = std::move(*s);
        }
        ASSERT_TRUE(send_hello(clients.back(), Role::Brain).has_value());
        EXPECT_EQ(exchange(clients.back(), "net-status").kind, "net-status-reply");
        LocalStream sacrificed = unconnected();
        LocalStream waiting = unconnected();
        struct rlimit low = normal;
        // With the soft limit at mark, a new descriptor must number below it, and every one there
        // is taken. The broker's next accept then fails with too many open files.
        low.rlim_cur = static_cast<rlim_t>(mark);  // nothing below the mark is free
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        // Taken by an accept that was already waiting (on the descriptor it
        // held in reserve), or still queued.
        connect_to(sacrificed, name);
        // Blocks until the broker reports the pause; one such line is expected per episode.
        lines.push_back(read_line(diag[0]));
        EXPECT_EQ(lines.back().rfind("ACCEPT_PAUSED: ", 0), 0u) << lines.back();
        // On a wrong line, the limit is restored first so the rest of the child runs with
        // descriptors to spare.
        if (lines.back().rfind("ACCEPT_PAUSED: ", 0) != 0) {
            ::setrlimit(RLIMIT_NOFILE, &normal);
            break;
        }
        connect_to(waiting, name);
        ASSERT_TRUE(send_hello(waiting, Role::Brain).has_value());
        send(waiting, "net-status");
        // Pauses pass, and accepts fail after them, while nothing is free; they add no line.
        const std::uint64_t pauses = (*bound)->accept_pauses();
        EXPECT_TRUE(testing::wait_until([&] { return (*bound)->accept_pauses() >= pauses + 3; }));
        // Restoring the limit lets the next retry accept, and waiting's queued hello and request
        // get their reply.
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &normal), 0);
        EXPECT_EQ(recv(waiting).kind, "net-status-reply") << "episode " << episode;
        clients.push_back(std::move(sacrificed));
        clients.push_back(std::move(waiting));
        ::close(mark);
    }
    // The first client is still served after both shortages.
    EXPECT_EQ(exchange(clients.front(), "net-status").kind, "net-status-reply");
    ::dup2(saved_stderr, 2);
    // Non-blocking, so read_line stops with an empty line once the pipe is drained instead of
    // waiting for more.
    ASSERT_EQ(::fcntl(diag[0], F_SETFL, O_NONBLOCK), 0);
    for (std::string more; !(more = read_line(diag[0])).empty();) lines.push_back(more);
    // Exactly one pause line per episode: the repeated pauses added none, and serve never ended,
    // which would have added its own line.
    EXPECT_EQ(lines.size(), 2u);
    // Passed on to the real standard error, where the parent reads them.
    for (const auto& line : lines) write_diag_line("{}", line);
}

TEST(BrokerServe, AcceptingGoesOnAfterDescriptorsRunOut) {
#if defined(__SANITIZE_ADDRESS__)
    // That build also checks types with UndefinedBehaviorSanitizer, whose check
    // opens a pipe to probe memory: with no descriptor left it may report a
    // bad object when a thread starts. The other builds run this test.
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
    // The child runs only the named test, with its switch set in the environment.
    testing::ChildOutput child =
        testing::rerun_self_test("BrokerServe.ChildAcceptsAgainAfterDescriptorsRunOut", {{"KIV_BROKER_TEST_EMFILE_CHILD", "1"}});
    EXPECT_EQ(child.exit_code(), 0) << child.out;
    // Each line names a socket path, the too-many-open-files error with its code 24, and the 50 ms
    // retry.
    const std::regex line(R"(ACCEPT_PAUSED: /\S+\.sock: accept: Too many open files \(os error 24\); accepting again every 50 ms)");
    std::istringstream in(child.out);
    int count = 0;
    // Every line of the child's output must match, and exactly two must be counted.
    for (std::string l; std::getline(in, l); ++count) EXPECT_TRUE(std::regex_match(l, line)) << l;
    EXPECT_EQ(count, 2) << child.out;
}

// Runs only as the child of EveryAcceptedConnectionIsServedWithOneDescriptorLeft:
// it takes over its own descriptor limit.
TEST(BrokerServe, ChildServesEachConnectionWithOneDescriptorLeft) {
    if (std::getenv("KIV_BROKER_TEST_ONE_FD_CHILD") == nullptr) GTEST_SKIP() << "runs as a child only";
    struct rlimit normal{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &normal), 0);
    Served served(false);

    constexpr int CLIENTS = 30;
    std::vector<LocalStream> clients;
    // Made before the limit drops, while descriptors for them are still free.
    for (int i = 0; i < CLIENTS; ++i) clients.push_back(unconnected());
    // Every descriptor below the limit is taken but `spare`: the broker's
    // accept takes it for each connection in turn, and gets it back when that
    // connection ends.
    const int spare = ::dup(0);
    struct rlimit low = normal;
    // Only descriptors below spare + 1 may be made, and spare is the only free one among them. For
    // example, with 0 to 39 all taken, spare is 40 and the soft limit is 41.
    low.rlim_cur = static_cast<rlim_t>(spare) + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    ::close(spare);
    int answered = 0;
    for (LocalStream& client : clients) {
        // Connects need no new descriptor on the client side, since each socket already exists.
        connect_to(client, served.name);
        // The broker may have closed the connection already: a failed write
        // shows as the missing reply.
        (void)send_hello(client, Role::Brain);
        (void)write_frame(client, Envelope::make("sessions", nullptr));
        auto reply = read_frame(client);
        // Only a sessions reply counts; a refused or closed connection leaves answered short of
        // CLIENTS.
        if (reply && reply->kind == "sessions-reply") ++answered;
        // The broker ends the connection at the end of the client's stream.
        ::shutdown(client.fd(), SHUT_WR);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &normal), 0);
    // The parent looks for this exact line.
    write_diag_line("SERVED {} of {}", answered, CLIENTS);
}

TEST(BrokerServe, EveryAcceptedConnectionIsServedWithOneDescriptorLeft) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
    testing::ChildOutput child = testing::rerun_self_test("BrokerServe.ChildServesEachConnectionWithOneDescriptorLeft",
                                                          {{"KIV_BROKER_TEST_ONE_FD_CHILD", "1"}});
    EXPECT_EQ(child.exit_code(), 0) << child.out;
    // All 30 connections must have been answered.
    EXPECT_NE(child.out.find("SERVED 30 of 30\n"), std::string::npos) << child.out;
}

TEST(BrokerBind, MissingJournalFolderIsCreatedAndABadJournalFailsTheBind) {
    TempDir dir;
    // Two missing folder levels are created along with the journal file.
    auto bound = Broker::bind_netless(socket_name(), dir.path() / "a" / "b" / "effects.log");
    ASSERT_TRUE(bound.has_value()) << bound.error().text;
    EXPECT_TRUE(fs::exists(dir.path() / "a" / "b" / "effects.log"));
    // The second line isn't a journal line, so the bind fails with InvalidData.
    std::ofstream(dir.path() / "bad.log") << "DONE 0 1\n\xff\n";
    auto bad = Broker::bind_netless(socket_name(), dir.path() / "bad.log");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, IoKind::InvalidData);
}

// A journal path that is a link fails the bind by name, and the file the link
// names is left as it was.
TEST(BrokerBind, AJournalThatIsALinkFailsTheBind) {
    TempDir dir;
    std::ofstream(dir.path() / "elsewhere") << "kept\n";
    fs::create_symlink(dir.path() / "elsewhere", dir.path() / "effects.log");
    auto bound = Broker::bind_netless(socket_name(), dir.path() / "effects.log");
    ASSERT_FALSE(bound.has_value());
    EXPECT_EQ(bound.error().text,
              fmt::format("effect journal {} is not a regular file", (dir.path() / "effects.log").string()));
    // The link's target keeps its content: the bind neither wrote through the link nor truncated
    // its target.
    EXPECT_EQ(testing::slurp(dir.path() / "elsewhere"), "kept\n");
}

// Runs only as the child of LinesOfTheConnectionLoop, with the switch on.
TEST(WedgeTrace, ChildServesOneConnection) {
    if (std::getenv("KIV_BROKER_TEST_TRACE_CHILD") == nullptr) GTEST_SKIP() << "runs as a child only";
    Served served(false);
    LocalStream s = served.client();
    // A netless broker holds no session 1, so the subscribe answers an error; only that its text
    // is non-empty is checked.
    EXPECT_EQ(error_text(exchange(s, "subscribe", Value{{"session_id", 1}, {"from_seq", 0}})).empty(), false);
    EXPECT_EQ(exchange(s, "net-status").kind, "net-status-reply");
    EXPECT_EQ(error_text(exchange(s, "net-stream-subscribe", Value{{"stream_id", 2}, {"from_seq", 0}})), "net disabled");
}

TEST(WedgeTrace, LinesOfTheConnectionLoop) {
    testing::ChildOutput child = testing::rerun_self_test(
        "WedgeTrace.ChildServesOneConnection", {{"KIV_WEDGE_TRACE", "1"}, {"KIV_BROKER_TEST_TRACE_CHILD", "1"}});
    std::string err = child.out;
    ASSERT_TRUE(child.exit_code() == 0) << err;
    // The subscribe handler's own line carries a measured wait.
    err = std::regex_replace(err, std::regex("sessions_lock_wait_us=[0-9]+"), "sessions_lock_wait_us=N");
    // The lines come in order: open, hello, then one read line per request. net-status is read too
    // but adds no line, and the netless stream subscribe adds only its read line, with no handler
    // line.
    EXPECT_EQ(err,
              "WEDGE_TRACE conn_open drain_appends=0\n"
              "WEDGE_TRACE conn_hello drain_appends=0\n"
              "WEDGE_TRACE conn_read kind=subscribe drain_appends_at_read=0\n"
              "WEDGE_TRACE subscribe sid=1 sessions_lock_wait_us=N\n"
              "WEDGE_TRACE conn_read kind=net-stream-subscribe drain_appends_at_read=0\n");
}

// The host's own wedge-trace lines show the broker's drain-append count.
TEST(WedgeTrace, ABoundHostIsHandedTheDrainCount) {
    Served served(true);
    // The bind hands the host the broker's drain_appends function.
    EXPECT_EQ(served.host->drain_count.load(), &drain_appends);
}

// Runs only as the child of StreamSubscribeTraceWithAHost, with the switch on.
TEST(WedgeTrace, ChildSubscribesThroughAHost) {
    if (std::getenv("KIV_BROKER_TEST_TRACE_HOST_CHILD") == nullptr) GTEST_SKIP() << "runs as a child only";
    Served served(true);
    LocalStream s = served.client();
    // A successful subscribe puts no frame ahead of the next reply, which must be the error for
    // stream 4.
    send(s, "net-stream-subscribe", Value{{"stream_id", 5}, {"from_seq", 0}});
    EXPECT_EQ(error_text(exchange(s, "net-stream-subscribe", Value{{"stream_id", 4}, {"from_seq", 0}})),
              "no such stream 4");
}

TEST(WedgeTrace, StreamSubscribeTraceWithAHost) {
    testing::ChildOutput child = testing::rerun_self_test(
        "WedgeTrace.ChildSubscribesThroughAHost",
        {{"KIV_WEDGE_TRACE", "1"}, {"KIV_BROKER_TEST_TRACE_HOST_CHILD", "1"}});
    std::string err = child.out;
    ASSERT_TRUE(child.exit_code() == 0) << err;
    // The host call's duration varies, so it is masked like the lock wait.
    err = std::regex_replace(err, std::regex("subscribe_stream_us=[0-9]+ "), "subscribe_stream_us=N ");
    // Each stream subscribe logs its read and a handler line with the stream, the append counts on
    // entry and exit, and whether the host accepted it: stream 5 succeeds and stream 4 is refused.
    EXPECT_EQ(err,
              "WEDGE_TRACE conn_open drain_appends=0\n"
              "WEDGE_TRACE conn_hello drain_appends=0\n"
              "WEDGE_TRACE conn_read kind=net-stream-subscribe drain_appends_at_read=0\n"
              "WEDGE_TRACE net_stream_subscribe stream=5 enter_appends=0 exit_appends=0 subscribe_stream_us=N ok=true\n"
              "WEDGE_TRACE conn_read kind=net-stream-subscribe drain_appends_at_read=0\n"
              "WEDGE_TRACE net_stream_subscribe stream=4 enter_appends=0 exit_appends=0 subscribe_stream_us=N "
              "ok=false\n");
}

// A frame far beyond what the socket holds waits for the client and arrives
// whole. A shutdown ends a waiting write at once, and every later write is
// refused.
TEST(ConnWriterTest, AWriteWaitsForTheClientUntilItReadsOrTheWriterIsShutDown) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    localsock::Stream peer(fds[1]);
    // Guarding the peer's reads makes a read that never finishes fail the test.
    ASSERT_TRUE(testing::guard_reads(fds[1]));
    auto writer = std::make_shared<ConnWriter>(localsock::Stream(fds[0]));
    // 4 << 20 is 4,194,304 bytes, far beyond what the socket pair buffers, so write_all must wait
    // for the peer to read.
    const std::string big(std::size_t{4} << 20, 'x');
    // The write runs on its own thread, since it can't finish until this thread reads.
    auto waiting = std::async(std::launch::async, [&] { return writer->write_all(big); });
    std::size_t got = 0;
    std::uint8_t buf[65536];
    while (got < big.size()) {
        auto n = peer.read(buf);
        if (!n || *n == 0) break;
        got += *n;
    }
    if (got < big.size()) writer->shut_down();  // a fault must not leave the write waiting
    // within_guard bounds the wait for the write's result.
    auto written = testing::within_guard([&] { return waiting.get(); });
    EXPECT_EQ(got, big.size());
    EXPECT_TRUE(written.has_value()) << written.error().text;
    // A completed write leaves the writer usable.
    EXPECT_FALSE(writer->is_broken());

    // Far more than the socket holds, to a client that reads none of it.
    auto stuck = std::async(std::launch::async, [&] { return writer->write_all(big); });
    // Polling for the first bytes shows the write has started and is stuck on a full buffer before
    // the shutdown is issued.
    pollfd started{fds[1], POLLIN, 0};
    EXPECT_EQ(::poll(&started, 1, static_cast<int>(std::chrono::milliseconds(testing::WAIT_LIMIT).count())), 1);
    writer->shut_down();
    auto cut = testing::within_guard([&] { return stuck.get(); });
    // The shutdown ends the stuck write with an error instead of leaving it waiting.
    ASSERT_FALSE(cut.has_value());
    EXPECT_TRUE(writer->is_broken());
    auto later = writer->write_all("y");
    ASSERT_FALSE(later.has_value());
    // Once broken, the writer refuses at once, with kind BrokenPipe.
    EXPECT_EQ(later.error().kind, IoKind::BrokenPipe);
}

TEST(ConnWriterTest, FramesFromSeveralWritersNeverInterleave) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    localsock::Stream reader(fds[1]);
    ASSERT_TRUE(testing::guard_reads(fds[1]));
    auto writer = std::make_shared<ConnWriter>(localsock::Stream(fds[0]));
    // Thread t sends 20000 + t copies of the letter 'a' + t, so a frame's length and letter both
    // name its sender.
    constexpr int THREADS = 4;
    constexpr int FRAMES = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([writer, t] {
            std::string big(20000 + t, static_cast<char>('a' + t));
            // Every thread writes through the same writer; each frame must go out whole before
            // another begins.
            for (int i = 0; i < FRAMES; ++i) send_envelope(*writer, Envelope::make("output", Value{{"t", t}, {"data", big}}));
        });
    }
    // A bad frame ends the reading, never the test program: the writers are
    // still joined (the reading side is shut down first, so they fail at once).
    int frames = 0;
    for (; frames < THREADS * FRAMES; ++frames) {
        auto e = read_frame(reader);
        if (!e) {
            ADD_FAILURE() << e.error().text;
            break;
        }
        const Value& p = e->payload;
        // A frame counts only if its data matches exactly what thread t would send, so any mix of
        // two writers' bytes fails.
        const bool whole = p.is_object() && p.contains("t") && p["t"].is_number_integer() && p.contains("data") &&
                           p["data"] == std::string(20000 + p["t"].get<int>(), static_cast<char>('a' + p["t"].get<int>()));
        if (!whole) {
            ADD_FAILURE() << "frame " << frames << " is not one writer's frame whole";
            break;
        }
    }
    // Shutting the reader down makes the remaining writes fail, so the joins below can't wait
    // forever.
    if (frames < THREADS * FRAMES) reader.shutdown();
    for (auto& th : threads) th.join();
    EXPECT_EQ(frames, THREADS * FRAMES);
}

// An error quoting a near-limit request still reaches the client as one
// frame: its message is cut at a character boundary and marked.
TEST(ConnWriterTest, AnErrorTooLongForOneFrameIsCutNotDropped) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    localsock::Stream reader(fds[1]);
    ASSERT_TRUE(testing::guard_reads(fds[1]));
    auto writer = std::make_shared<ConnWriter>(localsock::Stream(fds[0]));
    // Control bytes escape to six bytes each; "\u00e9" is two bytes of text.
    const std::string head = "bad spawn payload: ";
    std::string message = head;
    // Alternates a two-byte é with the control byte 0x01 and stops once the raw message reaches
    // MAX_FRAME_LEN bytes. The escaped form is far longer still, so the error can only fit by
    // being cut.
    for (std::size_t i = 0; message.size() < MAX_FRAME_LEN; ++i) message += (i % 2 ? "\x01" : "\u00e9");
    // Sent from another thread, since a near-limit frame can exceed the socket's buffer and needs
    // this thread reading.
    std::thread sender([writer, message] {
        send_error(*writer, message);
        send_error(*writer, "after");
    });
    auto first = read_frame(reader);
    auto second = read_frame(reader);
    sender.join();
    ASSERT_TRUE(first.has_value()) << first.error().text;
    EXPECT_EQ(first->kind, "error");
    const std::string got = first->payload.at("message").get<std::string>();
    // The mark is U+2026, three bytes of UTF-8, appended after the cut.
    const std::string mark = "\u2026";
    ASSERT_GT(got.size(), head.size() + mark.size());
    EXPECT_EQ(got.substr(0, head.size()), head);
    EXPECT_EQ(got.substr(got.size() - mark.size()), mark);
    const std::string kept = got.substr(0, got.size() - mark.size());
    EXPECT_EQ(kept, message.substr(0, kept.size()));  // a prefix, cut between characters
    ASSERT_TRUE(second.has_value());
    // The next error arrives intact, so the cut frame left the stream correctly framed.
    EXPECT_EQ(second->payload, (Value{{"message", "after"}}));
}

// A reply too large for one frame is answered with an "error" frame instead
// of nothing, and the connection goes on.
TEST(ConnWriterTest, AnEnvelopeTooLargeForOneFrameGoesAsAnError) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    localsock::Stream reader(fds[1]);
    auto writer = std::make_shared<ConnWriter>(localsock::Stream(fds[0]));
    Value sessions = Value::array();
    for (int id = 1; id <= 2; ++id) {
        // Two endpoints of 9 << 20 = 9,437,184 bytes each put the body above MAX_FRAME_LEN.
        sessions.push_back(Value{{"session_id", id}, {"endpoint", std::string(9 << 20, 'e')}, {"resume_seq", 0},
                                 {"controller_by", nullptr}});
    }
    const Envelope big = Envelope::make("sessions-reply", Value{{"sessions", std::move(sessions)}});
    // The encoded size, which the error message must quote.
    const std::size_t body = envelope_json(big).value().size();
    ASSERT_GT(body, MAX_FRAME_LEN);
    // Both frames that may go out fit the socket's buffer; the shutdown
    // ends the reading after them.
    send_envelope(*writer, big);
    send_envelope(*writer, Envelope::make("brain-restarted", Value{{"honored", false}}));
    writer->shut_down();
    auto first = read_frame(reader);
    auto second = read_frame(reader);
    ASSERT_TRUE(first.has_value()) << first.error().text;
    EXPECT_EQ(first->kind, "error");
    EXPECT_EQ(first->payload,
              (Value{{"message", fmt::format("sessions-reply not sent: frame too large: {} bytes", body)}}));
    ASSERT_TRUE(second.has_value()) << second.error().text;
    // The connection goes on: the next envelope is sent after the error.
    EXPECT_EQ(second->kind, "brain-restarted");
}

TEST(ConnWriterTest, AGonePeerIsAnErrorNotASignal) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ::close(fds[1]);
    ConnWriter writer{localsock::Stream(fds[0])};
    auto r = writer.write_all("hello");
    ASSERT_FALSE(r.has_value());
    // The failed write marks the writer broken.
    EXPECT_TRUE(writer.is_broken());
}

}  // namespace
}  // namespace kiv
