/*
 * Tests the network host layer in four parts: the text of durations and of the time-bound error,
 * the race inside bounded_commit between an operation and its bound, the stream and presence logs
 * as a subscriber sees them, and real QUIC hosts on loopback. The logs and hosts write frames to a
 * ConnWriter over a Unix socket pair, and the Client helper reads them back as short strings such
 * as "data:0:a" so tests can compare text. Each host comes from start_host, which makes a fresh
 * identity. The time-server correction is switched off during static initialization, and any test
 * that turns it on sets it off again.
 */
#include "nethost.h"

#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "codec.h"
#include "json/b64.h"
#include "localsock/localsock.h"
#include "net/pairing/clock.h"
#include "rt/rt.h"

namespace kiv {
namespace {

// Hosts bound to loopback never ask a time server; turn the correction off
// before any thread of this program starts.
const bool kNtpOff = (set_ntp_enabled(false), true);

using namespace std::chrono_literals;

// ---------------------------------------------------------------- durations and the bound

TEST(DurationTextTest, StandardNotation) {
    // Each case pairs a duration with its expected text. Whole values drop the fraction, so 1000ms
    // gives "1s". Other values use the largest unit that reaches one, with only the decimals
    // needed: 812500us gives "812.5ms" and 1000000001ns keeps nine digits. 61s stays in seconds.
    struct Case {
        std::chrono::nanoseconds d;
        const char* text;
    };
    const Case cases[] = {
        {10000ms, "10s"},    {1500ms, "1.5s"},      {800ms, "800ms"},        {0ns, "0ns"},
        {1ms, "1ms"},        {999ms, "999ms"},      {1000ms, "1s"},          {812500us, "812.5ms"},
        {250us, "250µs"},    {7ns, "7ns"},          {1000000001ns, "1.000000001s"}, {61s, "61s"},
    };
    // The value streamed on failure is the count in nanoseconds, which identifies the failing
    // case.
    for (const Case& c : cases) EXPECT_EQ(duration_text(c.d), c.text) << c.d.count();
}

TEST(BoundErrorTest, ExactText) {
    // The error's kind is IoKind::Other, and its text embeds duration_text of the bound, so
    // 10000ms reads "10s" and zero reads "0ns".
    IoError e = bound_error(800ms);
    EXPECT_EQ(e.kind, IoKind::Other);
    EXPECT_EQ(e.text,
              "broker QUIC op exceeded the 800ms bound (peer unresponsive) \u2014 failing as an ordinary per-peer "
              "error");
    EXPECT_NE(bound_error(10000ms).text.find("the 10s bound"), std::string::npos);
    EXPECT_NE(bound_error(0ms).text.find("the 0ns bound"), std::string::npos);
}

// An operation that finishes on a real timer, so it can race the bound's own timer.
rt::Task<IoResult<int>> sleep_then(std::chrono::nanoseconds d, int v) {
    co_await rt::sleep(d);
    co_return v;
}

// Never suspends, so a zero bound still has to let it succeed.
rt::Task<IoResult<int>> at_once(int v) { co_return v; }

// Finishes only when some other thread sets the Completion, so a plain thread can deliver the
// result at an exact moment.
rt::Task<IoResult<int>> await_completion(rt::Completion<int> c) {
    int v = co_await c.wait();
    co_return v;
}

// Fails at once, so the test can see that the operation's own error passes through unchanged.
rt::Task<IoResult<int>> fail_with(std::string text) { co_return io_fail(IoKind::Other, std::move(text)); }

// The commit registers into a table; a bound that fires must leave it empty.
TEST(BoundedCommitTest, ACompletionAtTheBoundIsNeverAnErrorWithACommitLeftBehind) {
    // Two runtime threads let the bound's timer and the completion be handled at the same time,
    // which gives the race room to go either way.
    auto runtime = rt::Runtime::start("bounded-test", 2);
    int successes = 0;
    int failures = 0;
    // Both outcomes are allowed. The test checks only that each outcome comes with its matching
    // commit count, over 300 tries.
    for (int i = 0; i < 300; ++i) {
        // A fresh counter for each try. It is atomic because the commit may run on a runtime
        // thread, and the test thread reads it after block_on.
        std::atomic<int> committed{0};
        auto commit = [&committed](int v) -> IoResult<int> {
            committed.fetch_add(1);
            return v;
        };
        rt::Completion<int> done;
        // A plain thread hands the result over just as the bound passes.
        std::thread hook([done] {
            std::this_thread::sleep_for(1ms);
            done.set(7);
        });
        // The outer has_value reports whether block_on produced a result at all; the inner
        // IoResult tells success from a bound failure.
        auto r = runtime->block_on(bounded_commit(1ms, await_completion(done), commit));
        hook.join();
        ASSERT_TRUE(r.has_value());
        if (r->has_value()) {
            ++successes;
            EXPECT_EQ(**r, 7);
            EXPECT_EQ(committed.load(), 1);
        } else {
            ++failures;
            EXPECT_EQ(r->error().text, bound_error(1ms).text);
            EXPECT_EQ(committed.load(), 0);
        }
    }
    // Confirms that every try fell into one of the two checked branches.
    EXPECT_EQ(successes + failures, 300);
}

TEST(BoundedCommitTest, TimerRaceAndZeroBound) {
    auto runtime = rt::Runtime::start("bounded-test", 2);
    // Here a 1ms sleep races a 1ms bound. A success must come with exactly one commit, and a
    // failure with none.
    for (int i = 0; i < 200; ++i) {
        int committed = 0;
        auto commit = [&committed](int v) -> IoResult<int> {
            ++committed;
            return v;
        };
        auto r = runtime->block_on(bounded_commit(1ms, sleep_then(1ms, 3), commit));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->has_value(), committed == 1);
        EXPECT_LE(committed, 1);
    }
    int committed = 0;
    auto commit = [&committed](int v) -> IoResult<int> {
        ++committed;
        return v;
    };
    // A zero bound lets an operation that never waits succeed, and fails one
    // that waits. The wait is long so that a stalled runtime thread cannot see
    // both timers due in one wake-up (a tie the operation would win); the bound
    // destroys the sleep, so the test does not wait for it.
    auto quick = runtime->block_on(bounded_commit(0ns, at_once(5), commit));
    ASSERT_TRUE(quick.has_value() && quick->has_value());
    EXPECT_EQ(**quick, 5);
    auto slow = runtime->block_on(bounded_commit(0ns, sleep_then(60s, 6), commit));
    ASSERT_TRUE(slow.has_value());
    ASSERT_FALSE(slow->has_value());
    EXPECT_NE(slow->error().text.find("the 0ns bound"), std::string::npos);
    // The count is still one: only the quick operation committed, and the slow one failed at its
    // bound without a commit.
    EXPECT_EQ(committed, 1);
    // The operation's own error passes through without a commit.
    auto failed = runtime->block_on(bounded_commit(1s, fail_with("connect failed: no"), commit));
    ASSERT_TRUE(failed.has_value());
    ASSERT_FALSE(failed->has_value());
    EXPECT_EQ(failed->error().text, "connect failed: no");
    // The count is unchanged after the operation's own failure.
    EXPECT_EQ(committed, 1);
}

// ---------------------------------------------------------------- a subscriber's view

// A control connection seen from the client: the writer the host writes to,
// and the other end, from which the test reads frames.
struct Client {
    // The logs and hosts receive this shared writer. Unsubscribing through a different Client's
    // writer leaves the slot alone, as PresenceLogTest shows.
    ConnWriterRef writer;
    localsock::Stream reader;

    Client() {
        int fds[2];
        // A constructor cannot report an error, and no test can run without the pair, so a
        // socketpair failure aborts the test program.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        writer = std::make_shared<ConnWriter>(localsock::Stream(fds[0]));
        reader = localsock::Stream(fds[1]);
    }

    // read_frame blocks until a whole frame arrives. On an error it records a test failure and
    // returns a default Envelope, which next_text then shows in the "kind:" form.
    Envelope next() {
        auto env = read_frame(reader);
        if (!env) {
            ADD_FAILURE() << env.error().text;
            return Envelope{};
        }
        return std::move(*env);
    }

    // "data:<seq>:<text>" or "eof:<next_seq>" or "presence:<kind>:<conn_id>".
    std::string next_text() {
        Envelope env = next();
        // The data payload carries its bytes in base64; they are decoded back to text so a chunk
        // reads "data:<seq>:<text>".
        if (env.kind == "net-stream-data") {
            auto d = json::decode<NetStreamData>(env.payload);
            auto bytes = json::decode_b64(d->data_b64);
            return fmt::format("data:{}:{}", d->seq, std::string(bytes->begin(), bytes->end()));
        }
        if (env.kind == "net-stream-eof") {
            auto e = json::decode<NetStreamEof>(env.payload);
            return fmt::format("eof:{}", e->next_seq);
        }
        if (env.kind == "net-presence-event") {
            auto p = json::decode<NetPresenceEvent>(env.payload);
            return fmt::format("presence:{}:{}", p->kind, p->conn_id);
        }
        // Any other frame kind is shown by its name, so an unexpected frame fails with a readable
        // value.
        return "kind:" + env.kind;
    }

    // Nothing more is waiting to be read.
    bool quiet() {
        std::uint8_t b;
        // This is a non-blocking peek that leaves the data in place. recv returns -1 when nothing
        // is buffered. It returns 0 when the writer has closed, which counts as not quiet.
        return ::recv(reader.fd(), &b, 1, MSG_DONTWAIT | MSG_PEEK) < 0;
    }
};

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Subscribing from 0 replays the held chunks a, b and c with sequence numbers 0 to 2. Live chunks
// then carry on at 3 with no gap or repeat, and finish sends the end carrying the next sequence
// number, 4.
TEST(StreamLogTest, ReplayFromZeroThenLiveWithoutGapOrRepeat) {
    StreamLog log(3, STREAM_LOG_CAP);
    for (const char* s : {"a", "b", "c"}) log.append(bytes_of(s));
    Client c;
    log.subscribe(c.writer, 0);
    log.append(bytes_of("d"));
    for (const char* want : {"data:0:a", "data:1:b", "data:2:c", "data:3:d"}) EXPECT_EQ(c.next_text(), want);
    log.finish();
    EXPECT_EQ(c.next_text(), "eof:4");
    EXPECT_TRUE(c.quiet());
}

TEST(StreamLogTest, FromBeyondNextSeqReplaysNothingButTheEnd) {
    StreamLog log(1, STREAM_LOG_CAP);
    log.append(bytes_of("x"));
    Client live;
    // Subscribing from 9 when the next sequence is 1 replays nothing. Live data still arrives from
    // the next append, at sequence 1.
    log.subscribe(live.writer, 9);
    log.append(bytes_of("y"));
    EXPECT_EQ(live.next_text(), "data:1:y");
    log.finish();
    EXPECT_EQ(live.next_text(), "eof:2");

    Client late;
    // After finish, a subscriber starting past the end gets only the end frame, "eof:2".
    log.subscribe(late.writer, 100);
    EXPECT_EQ(late.next_text(), "eof:2");
    EXPECT_TRUE(late.quiet());
}

TEST(StreamLogTest, AfterFiveThousandChunksReplayKeepsTheLast4096) {
    StreamLog log(5, STREAM_LOG_CAP);
    for (int i = 0; i < 5000; ++i) log.append(bytes_of(std::to_string(i)));
    // The log holds STREAM_LOG_CAP chunks, and 5000 − 4096 = 904 is the oldest sequence still
    // held. A replay from 0 therefore starts at 904.
    EXPECT_EQ(log.snapshot().first_held_seq, 904u);
    Client c;
    // Subscribing replays 4096 frames into the socket pair, which would block once the socket
    // buffer fills. It runs on its own thread while the test thread reads.
    std::thread subscriber([&] { log.subscribe(c.writer, 0); });
    for (int seq = 904; seq < 5000; ++seq) {
        std::string got = c.next_text();
        if (got != fmt::format("data:{}:{}", seq, seq)) {
            ADD_FAILURE() << "at " << seq << ": " << got;
            break;
        }
    }
    subscriber.join();
    EXPECT_TRUE(c.quiet());

    // The end carries the count of every chunk ever appended, not of those still held.
    log.finish();
    EXPECT_EQ(c.next_text(), "eof:5000");
    Client late;
    // Subscribing from 4998 after finish replays the last two chunks and then the end.
    log.subscribe(late.writer, 4998);
    for (const char* want : {"data:4998:4998", "data:4999:4999", "eof:5000"}) EXPECT_EQ(late.next_text(), want);
    EXPECT_TRUE(late.quiet());
}

TEST(StreamLogTest, ASecondSubscriberTakesTheSlotAndTheFirstsUnsubscribeLeavesIt) {
    StreamLog log(2, STREAM_LOG_CAP);
    Client first;
    Client second;
    // The log has one subscriber slot.
    log.subscribe(first.writer, 0);
    log.append(bytes_of("one"));
    // Subscribing the second writer replaces the first, and the second gets the replay of "one".
    log.subscribe(second.writer, 0);
    // The first writer no longer holds the slot, so this unsubscribe leaves the second in place.
    // The first has seen only "one", which arrived while it held the slot.
    log.unsubscribe(first.writer);
    log.append(bytes_of("two"));
    EXPECT_EQ(first.next_text(), "data:0:one");
    EXPECT_TRUE(first.quiet());
    EXPECT_EQ(second.next_text(), "data:0:one");
    EXPECT_EQ(second.next_text(), "data:1:two");
    // After the second writer unsubscribes, the slot is empty and "three" goes to nobody.
    log.unsubscribe(second.writer);
    log.append(bytes_of("three"));
    EXPECT_TRUE(second.quiet());
}

TEST(PresenceLogTest, ReplaysFromSeqAndKeepsTheLastEvents) {
    PresenceLog log(3);
    // The log keeps three events, and four are pushed for conn ids 1 to 4. The oldest is dropped,
    // leaving sequence numbers 1 to 3, so sequences start at 0.
    for (std::uint64_t id = 1; id <= 4; ++id) log.push("connected", id, "ab");
    std::vector<NetPresenceEvent> held = log.events();
    ASSERT_EQ(held.size(), 3u);
    EXPECT_EQ(held.front().seq, 1u);
    Client c;
    // Subscribing from 2 replays the events for conns 3 and 4, then the live disconnect.
    log.subscribe(c.writer, 2);
    log.push("disconnected", 4, "ab");
    EXPECT_EQ(c.next_text(), "presence:connected:3");
    EXPECT_EQ(c.next_text(), "presence:connected:4");
    EXPECT_EQ(c.next_text(), "presence:disconnected:4");
    Client other;
    log.unsubscribe(other.writer);  // not the subscriber: the slot stays
    log.push("connected", 5, "ab");
    EXPECT_EQ(c.next_text(), "presence:connected:5");
}

// ---------------------------------------------------------------- real hosts on loopback

struct Started {
    std::shared_ptr<NetHost> host;
    std::string hex;
    // presence_events is reached only through this QuicNetHost view of the started host.
    QuicNetHost& real() { return static_cast<QuicNetHost&>(*host); }
};

Started start_host(std::optional<MeshSubnetSource> subnets = std::nullopt) {
    Identity key = generate_identity();
    // The hex id is taken before the identity is moved into the config.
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

// Each call returns a source listing one subnet: the given name, a 32-byte seed filled with one
// byte, and epoch 1. Hosts given the same name and fill get equal seeds.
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

// Polls up to about two seconds for the host's connection count.
bool conn_count_becomes(NetHost& host, std::uint64_t want) {
    // 400 polls of 5ms make about two seconds. The check after the loop also catches a change made
    // during the last sleep.
    for (int i = 0; i < 400; ++i) {
        if (host.conn_count() == want) return true;
        std::this_thread::sleep_for(5ms);
    }
    return host.conn_count() == want;
}

TEST(NetHostTest, StartsOnLoopbackWithItsOwnIdAndNoConnections) {
    // Referring to kNtpOff keeps its initializer in the program, so the correction starts switched
    // off.
    ASSERT_TRUE(kNtpOff);
    // The correction is switched on here so the test can see that starting a loopback host turns
    // it back off.
    set_ntp_enabled(true);
    Started a = start_host();
    EXPECT_FALSE(ntp_enabled());
    EXPECT_EQ(a.host->node_id_hex(), a.hex);
    json::Value addr = a.host->local_addr();
    ASSERT_TRUE(addr.is_object());
    EXPECT_EQ(addr["id"], a.hex);
    // Every advertised address must parse and must be on loopback.
    for (const json::Value& element : addr["addrs"]) {
        auto ip = quic::SocketAddr::parse(element["Ip"].get<std::string>());
        ASSERT_TRUE(ip.has_value());
        EXPECT_TRUE(ip->is_loopback());
    }
    EXPECT_TRUE(a.host->check_peer_addr(addr).has_value());
    EXPECT_FALSE(a.host->check_peer_addr(json::Value("not even an address")).has_value());
    EXPECT_EQ(a.host->conn_count(), 0u);
    EXPECT_EQ(a.host->dial_timeout(), 10000ms);
    // Casting 1500us to milliseconds truncates it to 1ms.
    a.host->set_dial_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(1500us));
    EXPECT_EQ(a.host->dial_timeout(), 1ms);
    // No connection 1 exists yet, so both lookups come back empty.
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
    // The switch is read before it is reset, and it is reset before any assertion. A failing check
    // therefore cannot leave the correction on for later tests.
    const bool switched_on = ntp_enabled();
    set_ntp_enabled(false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, IoKind::Other);
    // rfind with position 0 checks that the text starts with this prefix.
    EXPECT_EQ(refused.error().text.rfind("endpoint bind failed: bind 0.0.0.0:", 0), 0u) << refused.error().text;
    // The switch is set first, from the bind mode, even when the bind then fails.
    EXPECT_TRUE(switched_on);
}

TEST(NetHostTest, LoopbackConnectionStreamsArePipePairs) {
    Started a = start_host();
    // Dialling itself twice reuses one loopback connection whose remote is the host itself; that
    // connection has no remote address.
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
    // Opening a stream on the loopback connection also lists a partner stream. The test relies on
    // the partner's id being one below the opened stream.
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

    Client c;
    // Bytes sent on the stream come out of the partner. With finish set, the partner ends at
    // "eof:1".
    ASSERT_TRUE(a.host->subscribe_stream(partner, c.writer, 0).has_value());
    ASSERT_TRUE(a.host->send_stream(*stream, bytes_of("hello"), true).has_value());
    EXPECT_EQ(c.next_text(), "data:0:hello");
    EXPECT_EQ(c.next_text(), "eof:1");
    // Empty bytes without finish write nothing and succeed; a second finish is harmless on a pipe.
    EXPECT_TRUE(a.host->send_stream(*stream, {}, false).has_value());
    // The partner's own direction still works the other way.
    Client back;
    ASSERT_TRUE(a.host->subscribe_stream(*stream, back.writer, 0).has_value());
    // Data sent into the partner appears on the original stream, so the pair carries bytes both
    // ways.
    ASSERT_TRUE(a.host->send_stream(partner, bytes_of("back"), false).has_value());
    EXPECT_EQ(back.next_text(), "data:0:back");
}

TEST(NetHostTest, UnknownIdsAndTables) {
    Started a = start_host();
    // Unknown ids fail with IoKind::NotFound, and the text names the missing conn or stream.
    auto open = a.host->open_stream(999);
    ASSERT_FALSE(open.has_value());
    EXPECT_EQ(open.error().kind, IoKind::NotFound);
    EXPECT_EQ(open.error().text, "no such conn 999");
    auto send = a.host->send_stream(77, bytes_of("x"), false);
    ASSERT_FALSE(send.has_value());
    EXPECT_EQ(send.error().kind, IoKind::NotFound);
    EXPECT_EQ(send.error().text, "no such stream 77");
    Client c;
    auto sub = a.host->subscribe_stream(5, c.writer, 0);
    ASSERT_FALSE(sub.has_value());
    EXPECT_EQ(sub.error().text, "no such stream 5");
    a.host->unsubscribe_stream(5, c.writer);  // ignored

    EXPECT_FALSE(a.host->dialed_conn(1).has_value());
    a.host->record_dial_op(1, 10);
    // A later record for the same op replaces the earlier one, so dialed_conn(1) returns 11.
    a.host->record_dial_op(1, 11);
    EXPECT_EQ(a.host->dialed_conn(1), 11u);
    a.host->record_stream_open_op(2, 20);
    EXPECT_EQ(a.host->opened_stream(2), 20u);
    EXPECT_FALSE(a.host->opened_stream(3).has_value());

    // In this build, pair_join answers every request with class Other and a fixed detail.
    NetPairJoinOutcome joined = a.host->pair_join("home", "123456", std::nullopt);
    EXPECT_EQ(joined.cls, NetPairJoinOutcome::Class::Other);
    EXPECT_EQ(joined.detail, "pairing is not available in this build");
}

TEST(NetHostTest, DialRegistersBothSidesAndPresenceSeesConnectAndDisconnect) {
    Started b = start_host();
    Client presence;
    // The presence subscription starts from 0 before A exists, so it sees B's first connect.
    b.host->subscribe_presence(presence.writer, 0);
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
        // B registers its side of the connection on its own schedule, so the test polls instead of
        // checking once.
        ASSERT_TRUE(conn_count_becomes(*b.host, 1));
        EXPECT_EQ(b.real().presence_events().size(), 1u);

        // A stream A opens shows up on B with the data once bytes flow.
        auto stream = a.host->open_stream(dialed->conn_id);
        ASSERT_TRUE(stream.has_value()) << stream.error().text;
        ASSERT_TRUE(a.host->send_stream(*stream, bytes_of("over quic"), true).has_value());
        std::vector<NetStreamInfo> on_b;
        // The stream appears on B only once data reaches it, so the test polls for up to about two
        // seconds.
        for (int i = 0; i < 400 && on_b.empty(); ++i) {
            on_b = b.host->list_streams();
            if (on_b.empty()) std::this_thread::sleep_for(5ms);
        }
        ASSERT_EQ(on_b.size(), 1u);
        EXPECT_FALSE(on_b[0].initiated_locally);
        EXPECT_EQ(on_b[0].remote_id_hex, a.hex);
        Client data;
        ASSERT_TRUE(b.host->subscribe_stream(on_b[0].stream_id, data.writer, 0).has_value());
        std::string got;
        // Data may arrive in several chunks, so the text after each "data:<seq>:" is joined until
        // the first frame that is not data. The search starts at 5, just past "data:".
        for (std::string t = data.next_text(); t.rfind("data:", 0) == 0; t = data.next_text()) {
            got += t.substr(t.find(':', 5) + 1);
        }
        EXPECT_EQ(got, "over quic");
        b_conn = on_b[0].conn_id;
    }  // A goes away, and its connection with it
    // Dropping A closed its connection, so B's presence log now holds the connect and then the
    // disconnect for the same conn id.
    std::string connected = presence.next_text();
    EXPECT_EQ(connected, fmt::format("presence:connected:{}", b_conn));
    EXPECT_EQ(presence.next_text(), fmt::format("presence:disconnected:{}", b_conn));
    EXPECT_EQ(b.host->conn_count(), 0u);
}

TEST(NetHostTest, BlackHoleDialFailsAtTheBoundAndLeavesNothing) {
    // A is in a subnet and B is in none. A's dial then ends only at its bound.
    Started a = start_host(subnet_source("blackhole", 0x5a));
    Started b = start_host();
    a.host->set_dial_timeout(800ms);
    // The second attempt shows that a failed dial leaves nothing behind to spoil the next one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto dialed = a.host->dial(b.host->local_addr());
        ASSERT_FALSE(dialed.has_value());
        EXPECT_EQ(dialed.error().kind, IoKind::Other);
        EXPECT_EQ(dialed.error().text, bound_error(800ms).text);
        EXPECT_EQ(a.host->conn_count(), 0u);
        EXPECT_TRUE(a.real().presence_events().empty());
        // B admitted the connection at once and lets it go when A drops it.
        EXPECT_TRUE(conn_count_becomes(*b.host, 0));
    }
    // "disconnected" follows the table removal; wait for the last one.
    for (int i = 0; i < 400 && b.real().presence_events().size() < 4; ++i) std::this_thread::sleep_for(5ms);
    std::vector<NetPresenceEvent> seen = b.real().presence_events();
    // Two attempts give four events on B, a connect and a disconnect for each. The first pair
    // shares one conn id.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].kind, "connected");
    EXPECT_EQ(seen[1].kind, "disconnected");
    EXPECT_EQ(seen[0].conn_id, seen[1].conn_id);
}

TEST(NetHostTest, SeedProofAdmitsSameSubnetAndRefusesOthers) {
    Started a = start_host(subnet_source("home", 1));
    Started b = start_host(subnet_source("home", 1));
    // C uses the same subnet name but a different seed.
    Started c = start_host(subnet_source("home", 2));
    auto dialed = a.host->dial(b.host->local_addr());
    ASSERT_TRUE(dialed.has_value()) << dialed.error().text;
    EXPECT_EQ(dialed->remote_id_hex, b.hex);
    EXPECT_TRUE(conn_count_becomes(*b.host, 1));

    auto refused = a.host->dial(c.host->local_addr());
    ASSERT_FALSE(refused.has_value());
    // The refusal leaves A with only its connection to B, and C registers nothing and reports no
    // presence.
    EXPECT_EQ(refused.error().text, "seed-proof failed: peer is not a subnet member");
    EXPECT_EQ(a.host->conn_count(), 1u);
    EXPECT_EQ(c.host->conn_count(), 0u);
    EXPECT_TRUE(c.real().presence_events().empty());
}

// A peer that completes the handshake and then reads nothing.
rt::Task<std::optional<quic::Connection>> accept_and_hold(NetEndpoint ep) {
    // An accept or handshake failure ends with nullopt, which the test asserts against.
    auto incoming = co_await endpoint_accept(ep);
    if (!incoming) co_return std::nullopt;
    auto conn = co_await incoming->accept();
    if (!conn) co_return std::nullopt;
    co_return std::move(*conn);
}

// What the peer reads of the first stream: the byte count and the error
// that ended it ("" for a clean end).
rt::Task<std::pair<std::size_t, std::string>> read_first_stream(quic::Connection conn) {
    auto stream = co_await conn.accept_bi();
    if (!stream) co_return std::pair<std::size_t, std::string>{0, stream.error().text};
    // The stream is read in 64 KiB pieces. read_some returns 0 at a clean end, and an error such
    // as a reset ends the read with its text.
    std::vector<std::byte> buf(65536);
    std::size_t total = 0;
    for (;;) {
        auto n = co_await stream->recv.read_some(buf);
        if (!n) co_return std::pair{total, n.error().text};
        if (*n == 0) co_return std::pair<std::size_t, std::string>{total, ""};
        total += *n;
    }
}

TEST(NetHostTest, ASendCutOffByItsBoundAbandonsTheStream) {
    Started a = start_host();
    auto runtime = rt::Runtime::start("peer-test", 1);
    // The peer is a bare endpoint on loopback, with relay disabled and only the net ALPN, running
    // on its own one-thread runtime. It can accept while the test thread blocks inside dial.
    auto ep = NetEndpoint::bind_now(generate_identity(), RelayChoice::disabled(), true, {std::string(ALPN_NET)},
                                    BindMode::loopback());
    ASSERT_TRUE(ep.has_value()) << ep.error().fmt();
    // The peer is spawned before the dial, because the dial waits for a handshake that the peer
    // must accept.
    auto accepting = runtime->spawn(accept_and_hold(*ep));
    auto dialed = a.host->dial(peer_addr_to_json(ep->addr()));
    ASSERT_TRUE(dialed.has_value()) << dialed.error().text;
    auto held = accepting.wait_blocking();
    ASSERT_TRUE(held.has_value() && held->has_value());
    auto stream = a.host->open_stream(dialed->conn_id);
    ASSERT_TRUE(stream.has_value()) << stream.error().text;

    // Far more than flow control lets through to a peer that reads nothing.
    a.host->set_dial_timeout(300ms);
    auto cut = a.host->send_stream(*stream, std::vector<std::uint8_t>(16u << 20, 7), false);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().text, bound_error(300ms).text);
    // Part of those bytes went out: a retry or the next send would follow
    // them on the same stream, so the stream refuses at once.
    for (bool finish : {false, true}) {
        auto again = a.host->send_stream(*stream, bytes_of("x"), finish);
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().text,
                  fmt::format("stream {} can no longer send: an earlier send was cut off by its bound", *stream));
    }
    // The peer gets what arrived, then the reset: never a clean end after a
    // cut-off send. (The guard only keeps a fault from hanging the test.)
    auto seen = runtime->block_on(rt::timeout(60s, read_first_stream(**held)));
    ASSERT_TRUE(seen.has_value());
    ASSERT_TRUE(seen->has_value()) << "the peer never saw the stream end";
    EXPECT_GT((*seen)->first, 0u);
    // Some bytes arrived, but fewer than the full 16 MiB.
    EXPECT_LT((*seen)->first, 16u << 20);
    EXPECT_NE((*seen)->second.find("reset"), std::string::npos) << (*seen)->second;
}

rt::Task<std::expected<quic::CloseInfo, std::string>> pair_and_wait_close(NetEndpoint ep, PeerAddr peer) {
    // Connecting to the host with the pairing ALPN, then waiting for the close, shows how the host
    // ends a pairing connection.
    auto conn = co_await connect(ep, peer, ALPN_PAIR);
    if (!conn) co_return std::unexpected(conn.error().fmt());
    co_return co_await conn->closed();
}

TEST(NetHostTest, APairingConnectionIsClosedWithCodeOneAndNeverRegistered) {
    Started a = start_host();
    auto runtime = rt::Runtime::start("pair-test", 1);
    Identity key = generate_identity();
    auto ep = NetEndpoint::bind_now(key, RelayChoice::disabled(), true, {std::string(ALPN_PAIR)}, BindMode::loopback());
    ASSERT_TRUE(ep.has_value()) << ep.error().fmt();
    auto peer = peer_addr_from_json(a.host->local_addr());
    ASSERT_TRUE(peer.has_value());
    // The pairing endpoint dials A, and the test waits for A to close the connection.
    auto closed = runtime->block_on(pair_and_wait_close(*ep, *peer));
    ASSERT_TRUE(closed.has_value());
    if (!closed->has_value()) {
        // The close can overtake the dial's confirmation; the dial then reports it.
        EXPECT_EQ(closed->error(), "connect failed: closed by peer with code 1 (pairing not available)");
    } else {
        EXPECT_EQ((*closed)->kind, quic::CloseInfo::Kind::PeerApplication);
        EXPECT_EQ((*closed)->code, 1u);
    }
    // A closed the pairing connection without counting it or reporting any presence event.
    EXPECT_EQ(a.host->conn_count(), 0u);
    EXPECT_TRUE(a.real().presence_events().empty());
}

}  // namespace
}  // namespace kiv
