/*
 * Tests BrainClient over a local socket where the test accepts the connection and plays the
 * broker, writing frames and reading the client's requests. Pair builds the listener, the client
 * and the accepted stream, then consumes the client's hello. feed sends frames, shuts the broker
 * side and renders each event as a short string through describe until end of stream, so a table
 * of cases can compare whole event sequences. The tests cover per-stream sequence numbering and
 * how subscription notices move it, the round trip of each event kind, net_status and net_dial
 * passing over unrelated frames, and the queue-fed client form.
 */
#include "client/brain.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/testing/wait.h"
#include "proto/codec.h"
#include "proto/transport.h"

namespace kiv {
namespace {

using json::Value;

// The pid keeps parallel test processes apart and the counter keeps each Pair in one process
// apart, so no two tests share a socket.
std::string socket_name() {
    static std::atomic<unsigned> counter{0};
    return fmt::format("kiv-brain-test-{}-{}.sock", ::getpid(), counter++);
}

// A client connected to a listener the test itself plays the broker on.
struct Pair {
    // Members initialize in declaration order: listen, then connect, then accept. Reordering these
    // fields would connect before anything listens.
    std::string name = socket_name();
    LocalListener listener = listen_local(name).value();
    BrainClient client = BrainClient::connect(name).value();
    LocalStream broker = accept_local(listener).value();

    Pair() {
        // A frame the client never sends fails the test instead of hanging it.
        EXPECT_TRUE(testing::guard_reads(broker.fd()));
        // Consumes the hello so later reads on the broker side see only requests.
        EXPECT_TRUE(recv_hello(broker, Role::Brain).has_value());
    }
    void send(std::string_view kind, Value payload) {
        ASSERT_TRUE(write_frame(broker, Envelope::make(kind, std::move(payload))).has_value());
    }
};

// The default payload decodes to the two bytes 'h' and 'i', as EveryKindComesBackAsItsVariant
// checks, which is why describe shows "output N 2".
Value output(std::uint64_t seq, std::string b64 = "aGk=") {
    return Value{{"session_id", 1}, {"seq", seq}, {"data_b64", std::move(b64)}};
}
Value stream_data(std::uint64_t stream, std::uint64_t seq) {
    return Value{{"stream_id", stream}, {"seq", seq}, {"data_b64", "AA=="}};
}
Value presence(std::uint64_t seq) {
    return Value{{"seq", seq}, {"kind", "connected"}, {"conn_id", 1}, {"remote_id_hex", "ab"}};
}
// A notice that `missed_from` to `next_seq` - 1 of the stream (or presence) are no longer held.
Value notice(std::optional<std::uint64_t> stream, const char* cause, std::uint64_t next_seq,
             std::uint64_t missed_from) {
    return json::encode(NetSubscriptionNotice{stream, cause, next_seq, missed_from, "m"});
}

// Errors show as kind name and text; any variant not listed, such as NetStreamEof in the table,
// shows as "event".
std::string describe(const IoResult<BrainEvent>& ev) {
    if (!ev) return fmt::format("err {}: {}", io_kind_name(ev.error().kind), ev.error().text);
    if (auto* o = std::get_if<BrainOutput>(&*ev)) return fmt::format("output {} {}", o->seq, o->data.size());
    if (auto* d = std::get_if<BrainStreamData>(&*ev)) return fmt::format("data {} {}", d->stream_id, d->seq);
    if (auto* p = std::get_if<NetPresenceEvent>(&*ev)) return fmt::format("presence {}", p->seq);
    if (auto* e = std::get_if<BrainError>(&*ev)) return "error " + e->message;
    if (auto* n = std::get_if<NetSubscriptionNotice>(&*ev)) {
        return fmt::format("notice {} {} {}", n->stream_id ? std::to_string(*n->stream_id) : "presence", n->cause,
                           n->next_seq);
    }
    if (auto* x = std::get_if<BrainOther>(&*ev)) return "other " + x->envelope.kind;
    if (std::holds_alternative<NetStatusReply>(*ev)) return "status";
    return "event";
}

// Feeds the frames, closes the broker side, and describes every event up to the end of the stream.
std::vector<std::string> feed(const std::vector<std::pair<std::string, Value>>& frames) {
    Pair p;
    for (const auto& [kind, payload] : frames) p.send(kind, payload);
    p.broker.shutdown();
    std::vector<std::string> out;
    for (;;) {
        auto ev = p.client.next_event_blocking();
        // Only UnexpectedEof ends the loop; other errors are recorded and reading goes on, which
        // is how the gap errors appear between events in the expected lists.
        if (!ev && ev.error().kind == IoKind::UnexpectedEof) return out;
        out.push_back(describe(ev));
    }
}

TEST(BrainClientTest, NumberingTable) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Value>> frames;
        std::vector<std::string> want;
    };
    // Rules the cases pin down: a repeat is dropped; a gap is reported and leaves the expected
    // number unchanged, so output 3 first is an error and output 0 after it is accepted; a bad
    // payload still advances the count; the first seq of a stream is taken as its start, and each
    // stream counts on its own; a notice's next_seq moves the expectation forward but never back,
    // so after data 5 4 and a notice at 2, data 2 and 4 are dropped and 5 is accepted.
    const Case cases[] = {
        {"fresh output 0", {{"output", output(0)}}, {"output 0 2"}},
        {"repeat skipped", {{"output", output(0)}, {"output", output(1)}, {"output", output(1)}, {"output", output(2)}},
         {"output 0 2", "output 1 2", "output 2 2"}},
        {"first output 3 is a gap, expectation unchanged",
         {{"output", output(3)}, {"output", output(0)}},
         {"err invalid data: output gap: got seq 3 want 0", "output 0 2"}},
        {"bad base64 advances",
         {{"output", output(0, "!!")}, {"output", output(1)}},
         {"err invalid data: Invalid symbol 33, offset 0.", "output 1 2"}},
        {"stream first seq accepted, then a gap",
         {{"net-stream-data", stream_data(5, 7)}, {"net-stream-data", stream_data(5, 9)},
          {"net-stream-data", stream_data(5, 8)}, {"net-stream-data", stream_data(6, 0)}},
         {"data 5 7", "err invalid data: stream 5 gap: got seq 9 want 8", "data 5 8", "data 6 0"}},
        {"presence",
         {{"net-presence-event", presence(4)}, {"net-presence-event", presence(4)},
          {"net-presence-event", presence(6)}, {"net-presence-event", presence(5)}},
         {"presence 4", "err invalid data: presence gap: got seq 6 want 5", "presence 5"}},
        // A notice's next_seq is where the numbering goes on: what it says is
        // missed is no gap, and what came before it is never new again.
        {"stream skipped past what is no longer held",
         {{"net-stream-data", stream_data(5, 0)}, {"net-subscription-notice", notice(5, "not-held", 9, 1)},
          {"net-stream-data", stream_data(5, 9)}, {"net-stream-data", stream_data(5, 10)}},
         {"data 5 0", "notice 5 not-held 9", "data 5 9", "data 5 10"}},
        {"presence that fell behind goes on with no gap",
         {{"net-presence-event", presence(0)}, {"net-presence-event", presence(1)},
          {"net-subscription-notice", notice(std::nullopt, "fell-behind", 10, 2)},
          {"net-presence-event", presence(10)}, {"net-presence-event", presence(11)}},
         {"presence 0", "presence 1", "notice presence fell-behind 10", "presence 10", "presence 11"}},
        {"a notice first of its stream sets where it starts",
         {{"net-subscription-notice", notice(7, "not-held", 904, 0)}, {"net-stream-data", stream_data(7, 905)},
          {"net-stream-data", stream_data(7, 904)}},
         {"notice 7 not-held 904", "err invalid data: stream 7 gap: got seq 905 want 904", "data 7 904"}},
        {"a notice behind what came moves nothing back",
         {{"net-stream-data", stream_data(5, 3)}, {"net-stream-data", stream_data(5, 4)},
          {"net-subscription-notice", notice(5, "not-held", 2, 0)}, {"net-stream-data", stream_data(5, 2)},
          {"net-stream-data", stream_data(5, 4)}, {"net-stream-data", stream_data(5, 5)}},
         {"data 5 3", "data 5 4", "notice 5 not-held 2", "data 5 5"}},
        {"unknown kind and error",
         {{"net-frame-from-the-future", nullptr}, {"error", Value{{"message", "boom"}}}},
         {"other net-frame-from-the-future", "error boom"}},
        {"payload that does not convert",
         {{"net-status-reply", Value{{"enabled", "yes"}}}, {"net-stream-eof", Value{{"stream_id", 1}, {"next_seq", 2}}}},
         {"err invalid data: invalid type: string \"yes\", expected a boolean", "event"}},
    };
    // feed builds a fresh Pair per case, so numbering never carries over from one case to the
    // next.
    for (const Case& c : cases) EXPECT_EQ(feed(c.frames), c.want) << c.name;
}

// Every reply and event as the broker writes it comes back as its own variant with its content:
// a kind the client spells differently from the broker would come back as an unconverted envelope.
TEST(BrainClientTest, EveryKindComesBackAsItsVariant) {
    Pair p;
    // Sends exactly what to_envelope produces and expects the same variant type, equal in content;
    // on a mismatch it prints the variant index it got.
    auto round_trip = [&](const auto& msg) {
        using T = std::decay_t<decltype(msg)>;
        Envelope env = to_envelope(msg);
        p.send(env.kind, env.payload);
        auto ev = p.client.next_event_blocking();
        ASSERT_TRUE(ev.has_value()) << env.kind << ": " << ev.error().text;
        const T* got = std::get_if<T>(&*ev);
        ASSERT_NE(got, nullptr) << env.kind << " came back as variant " << ev->index();
        EXPECT_EQ(*got, msg) << env.kind;
    };
    round_trip(Spawned{1, 4242});
    round_trip(ExitEvent{1, -1});
    round_trip(SubscribedReply{1, SubscribeOutcome::busy_controlled("viewer cap reached")});
    round_trip(SizeEvent{1, 24, 80});
    round_trip(DisplacedEvent{1, "brain"});
    round_trip(ViewerEvictedEvent{1});
    round_trip(AppliedEvent{1, 9, true});
    round_trip(NetStatusReply{true, "ab", Value{{"id", "ab"}}, 2});
    round_trip(NetDialed{3, "ab", 9, true, nullptr});
    round_trip(NetStreamOpened{4, 3, 5, true});
    round_trip(NetSent{4, 5, false});
    round_trip(NetStreamsReply{{NetStreamInfo{4, 3, "ab", 7, true, false}}});
    round_trip(SessionsReply{{SessionInfo{1, "shell", 6, std::nullopt}}});
    round_trip(PairJoinReply{false, "other", std::nullopt, "read len: connection lost"});
    round_trip(NetStreamEof{4, 7});
    round_trip(NetPresenceEvent{0, "connected", 3, "ab"});
    round_trip(NetSubscriptionNotice{8, "reset", 7, std::nullopt,
                                     "stream 8 ended at next_seq 7 without its peer's finish: "
                                     "stream reset by peer with code 0"});

    // None of the round-tripped kinds moved the output numbering, so output 0 is still accepted as
    // the first output here.
    p.send("output", output(0));
    p.send("net-stream-data", stream_data(4, 0));
    p.send("error", Value{{"message", "boom"}});
    // Same payload under a differently cased kind, which must not be taken for an output.
    p.send("Output", output(1));
    auto out = p.client.next_event_blocking();
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(std::holds_alternative<BrainOutput>(*out));
    // Payloads arrive decoded from base64 into bytes.
    EXPECT_EQ(std::get<BrainOutput>(*out).data, (std::vector<std::uint8_t>{'h', 'i'}));
    auto data = p.client.next_event_blocking();
    ASSERT_TRUE(data.has_value());
    ASSERT_TRUE(std::holds_alternative<BrainStreamData>(*data));
    EXPECT_EQ(std::get<BrainStreamData>(*data).data, (std::vector<std::uint8_t>{0}));
    auto err = p.client.next_event_blocking();
    ASSERT_TRUE(err.has_value());
    ASSERT_TRUE(std::holds_alternative<BrainError>(*err));
    EXPECT_EQ(std::get<BrainError>(*err).message, "boom");
    auto other = p.client.next_event_blocking();  // kinds match exactly
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(std::holds_alternative<BrainOther>(*other));
    EXPECT_EQ(std::get<BrainOther>(*other).envelope.kind, "Output");
}

TEST(BrainClientTest, NetStatusSkipsOtherEventsAndFailsOnAGap) {
    {
        Pair p;
        // The reply comes after an output and an unknown kind; net_status still finds it, and the
        // request it wrote carries a null payload.
        p.send("output", output(0));
        p.send("net-frame-from-the-future", nullptr);
        p.send("net-status-reply", Value{{"enabled", false}, {"addr", nullptr}, {"conn_count", 0}});
        auto status = p.client.net_status();
        ASSERT_TRUE(status.has_value()) << status.error().text;
        EXPECT_FALSE(status->enabled);
        EXPECT_FALSE(status->node_id_hex.has_value());
        auto request = read_frame(p.broker);
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(request->kind, "net-status");
        EXPECT_TRUE(request->payload.is_null());
    }
    {
        Pair p;
        // A gap seen before the reply ends net_status with that error, and the reply itself is
        // left for the next call.
        p.send("output", output(5));
        p.send("net-status-reply", Value{{"enabled", false}, {"addr", nullptr}, {"conn_count", 0}});
        auto status = p.client.net_status();
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error().text, "output gap: got seq 5 want 0");
        EXPECT_TRUE(p.client.net_status().has_value());  // the reply stayed unread
    }
}

// A notice is no answer: net_status and net_dial pass it by, take their
// reply, and leave the notice for the next read, before what came after it.
TEST(BrainClientTest, NetStatusAndNetDialPassANoticeByAndKeepItForTheNextRead) {
    const Value taken = json::encode(NetSubscriptionNotice{
        1, "taken-over", 0, std::nullopt,
        "stream 1 subscription taken over by another connection; subscribe again from seq 0"});
    Pair p;
    // Each request method gets its reply past a notice, and the notices are then read back in
    // arrival order ahead of the output.
    p.send("net-subscription-notice", taken);
    p.send("net-status-reply", Value{{"enabled", false}, {"addr", nullptr}, {"conn_count", 0}});
    p.send("net-subscription-notice", notice(std::nullopt, "fell-behind", 4, 0));
    p.send("net-dialed", Value{{"conn_id", 3}, {"remote_id_hex", "ab"}, {"remote_addr", nullptr}});
    p.send("output", output(0));
    auto status = p.client.net_status();
    ASSERT_TRUE(status.has_value()) << status.error().text;
    auto dialed = p.client.net_dial(Value::object(), std::nullopt);
    ASSERT_TRUE(dialed.has_value()) << dialed.error().text;
    EXPECT_EQ(dialed->conn_id, 3u);
    p.broker.shutdown();  // nothing more comes: a read past the output ends
    std::vector<std::string> seen;
    // Exactly three reads; a fourth would meet the shutdown and return UnexpectedEof.
    for (int i = 0; i < 3; ++i) seen.push_back(describe(p.client.next_event_blocking()));
    EXPECT_EQ(seen, (std::vector<std::string>{"notice 1 taken-over 0", "notice presence fell-behind 4", "output 0 2"}));
}

TEST(BrainClientTest, NetDialErrorEventBecomesAnOtherError) {
    Pair p;
    // An "error" frame while net_dial waits becomes an IoKind::Other failure carrying the frame's
    // message.
    p.send("error", Value{{"message", "net disabled"}});
    auto dialed = p.client.net_dial(Value::object(), std::nullopt);
    ASSERT_FALSE(dialed.has_value());
    EXPECT_EQ(dialed.error().kind, IoKind::Other);
    EXPECT_EQ(dialed.error().text, "net disabled");
    auto request = read_frame(p.broker);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->kind, "net-dial");
    // With no op_id the request holds only addr; the second call shows op_id added when given.
    EXPECT_EQ(request->payload.dump(), R"({"addr":{}})");

    p.send("net-dialed", Value{{"conn_id", 3}, {"remote_id_hex", "ab"}, {"op_id", 9}, {"applied_now", false},
                              {"remote_addr", nullptr}});
    auto again = p.client.net_dial(Value::object(), 9);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->conn_id, 3u);
    EXPECT_FALSE(again->applied_now);
    EXPECT_EQ(read_frame(p.broker)->payload.dump(), R"({"addr":{},"op_id":9})");
}

TEST(BrainClientTest, ABrokerThatClosesEndsTheWait) {
    Pair p;
    // The broker reads the request and then closes without a reply; within_guard bounds the wait
    // so a hang fails the test.
    std::thread broker([&] {
        EXPECT_TRUE(read_frame(p.broker).has_value());
        p.broker.shutdown();
    });
    auto status = testing::within_guard([&] { return p.client.net_status(); });
    broker.join();
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().kind, IoKind::UnexpectedEof);
}

TEST(BrainClientTest, ConnectWithoutABrokerFails) {
    // A fresh name that nothing listens on is expected to give NotFound.
    auto client = BrainClient::connect(socket_name());
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().kind, IoKind::NotFound);
}

TEST(BrainClientTest, QueuedFormReadsFromItsQueue) {
    Pair p;
    auto queue = std::make_shared<BrainQueue>();
    // The direct client writes the request, while the queued client takes events only from the
    // queue and never reads its own connection.
    auto write_side = p.client.request("net-status", nullptr);  // the direct client still writes
    ASSERT_TRUE(write_side.has_value());
    BrainClient queued = BrainClient::queued(queue, connect_local(p.name).value());
    queue->push(Envelope::make("net-status-reply", Value{{"enabled", true}, {"addr", nullptr}, {"conn_count", 2}}));
    queue->push(io_fail(IoKind::BrokenPipe, "pipe gone"));
    // Pushed envelopes are converted like frames, and pushed errors come back unchanged.
    auto first = queued.next_event(std::nullopt);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(std::get<NetStatusReply>(*first).conn_count, 2u);
    EXPECT_EQ(queued.next_event(std::nullopt).error().text, "pipe gone");
    // A deadline that is already past with an empty queue gives TimedOut instead of blocking.
    auto timed = queued.next_event(std::chrono::steady_clock::now());
    EXPECT_EQ(timed.error().kind, IoKind::TimedOut);
    EXPECT_EQ(timed.error().text, "brain IPC read deadline elapsed");
    queue->close();
    // After close, an empty queue reads as UnexpectedEof.
    auto closed = queued.next_event(std::nullopt);
    EXPECT_EQ(closed.error().kind, IoKind::UnexpectedEof);
    EXPECT_EQ(closed.error().text, "brain IPC reader thread ended (conn closed)");
}

}  // namespace
}  // namespace kiv
