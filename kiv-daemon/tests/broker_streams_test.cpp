#include "broker/broker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/testing/child.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"
#include "base/thread.h"
#include "broker/netevents.h"
#include "client/brain.h"
#include "json/b64.h"
#include "net/nethost.h"
#include "net/pairing/clock.h"
#include "proto/codec.h"
#include "proto/msg.h"
#include "proto/transport.h"
#include "store/perch.h"

// A broker with a real network host, its loopback connection's streams and
// control clients that stop reading for a while: what a slow subscriber
// does to the stream's sender, and what it gets once it reads again.

namespace kiv {
namespace {

using namespace std::chrono_literals;
using json::Value;

// Hosts bound to loopback never ask a time server; turn the correction off
// before any thread of this program starts.
const bool NTP_OFF = (set_ntp_enabled(false), true);

constexpr std::size_t CHUNK = 1024;

std::string socket_name() {
    static std::atomic<unsigned> counter{0};
    return fmt::format("kiv-broker-streams-test-{}-{}.sock", ::getpid(), counter++);
}

// The n-th chunk a test sends: 1 KB that no other chunk repeats at its place.
std::string chunk_bytes(std::size_t n) {
    std::string bytes(CHUNK, '\0');
    for (std::size_t i = 0; i < CHUNK; ++i) bytes[i] = static_cast<char>((n * 131 + i * 7 + n / 256) & 0xff);
    return bytes;
}

struct Client {
    LocalStream s;

    // False, with the test failed, when the frame could not be written
    // within the send guard.
    bool send(std::string_view kind, Value payload = nullptr) {
        auto written = write_frame(s, Envelope::make(kind, std::move(payload)));
        EXPECT_TRUE(written.has_value()) << written.error().text;
        return written.has_value();
    }
    // The next frame; one of kind "read failed" when none comes by the read guard.
    Envelope recv() {
        auto e = read_frame(s);
        EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().text);
        return e ? std::move(*e) : Envelope::make("read failed");
    }
    // The next frame, read while `busy` says another thread still sends on
    // this connection: under a sanitizer on a busy machine the sends that
    // come before a reply may take longer than one read guard, so a quiet
    // guard fails the read only once they are done.
    Envelope recv_while(const std::atomic<bool>& busy) {
        for (;;) {
            auto e = read_frame(s);
            if (e) return std::move(*e);
            if (e.error().kind == IoKind::WouldBlock && busy.load()) continue;
            ADD_FAILURE() << e.error().text;
            return Envelope::make("read failed");
        }
    }
    Envelope exchange(std::string_view kind, Value payload = nullptr) {
        send(kind, std::move(payload));
        return recv();
    }
    // The next frame, read for as long as `deadline` allows, several read
    // guards if need be: for what comes only at a product bound beyond one.
    Envelope recv_until(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            auto e = read_frame(s);
            if (e) return std::move(*e);
            if (e.error().kind == IoKind::WouldBlock && std::chrono::steady_clock::now() < deadline) continue;
            ADD_FAILURE() << e.error().text;
            return Envelope::make("read failed");
        }
    }
};

// A control client of the broker on `name`, said hello as a brain.
Client client_of(const std::string& name) {
    auto s = connect_local(name);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text);
    // A frame that never comes fails the test instead of hanging it.
    EXPECT_TRUE(s && testing::guard_reads(s->fd()));
    const timeval send_guard{static_cast<time_t>(std::chrono::seconds(testing::WAIT_LIMIT).count()), 0};
    EXPECT_TRUE(s && ::setsockopt(s->fd(), SOL_SOCKET, SO_SNDTIMEO, &send_guard, sizeof send_guard) == 0);
    Client c{std::move(s.value())};
    EXPECT_TRUE(send_hello(c.s, Role::Brain).has_value());
    return c;
}

// A broker on a fresh socket name with a network host of its own, served on
// its own thread.
struct NetBroker {
    testing::TempDir dir;
    std::string name = socket_name();
    std::shared_ptr<NetHost> host;
    std::shared_ptr<Broker> broker;

    NetBroker() {
        host = NetHost::start(NetHostConfig::make(generate_identity())).value();
        broker = Broker::bind(name, dir.path() / "effects.log", host).value();
        EXPECT_TRUE(spawn_thread("serve", [b = broker] { (void)Broker::serve(b); }));
    }

    Client client() { return client_of(name); }
};

// Brain: a brain client on the broker whose every read has the test's
// guard: the queued form, fed by a reader thread of its own that counts the
// frames it has read, so that a test can have what the broker sent arrive
// before the client's next call.
class Brain {
public:
    explicit Brain(const std::string& name) : queue_(std::make_shared<BrainQueue>()), client_(make(name)) {
        reader_ = std::thread([this] {
            BufferedFrameReader frames;
            for (;;) {
                auto env = frames.read(read_side_);
                const bool ok = env.has_value();
                queue_->push(std::move(env));
                if (!ok) break;
                arrived_.fetch_add(1);
            }
            queue_->close();
        });
    }
    ~Brain() {
        read_side_.shutdown();
        reader_.join();
    }
    Brain(const Brain&) = delete;
    Brain& operator=(const Brain&) = delete;

    BrainClient& client() { return client_; }
    // Whether `frames` frames in all have arrived, within the guard.
    bool arrived(std::size_t frames) {
        return testing::wait_until([&] { return arrived_.load() >= frames; });
    }
    // The next event of the client, within the guard.
    IoResult<BrainEvent> next() { return client_.next_event(std::chrono::steady_clock::now() + testing::WAIT_LIMIT); }

private:
    BrainClient make(const std::string& name) {
        Client c = client_of(name);
        read_side_ = c.s.try_clone().value();
        return BrainClient::queued(queue_, std::move(c.s));
    }

    LocalStream read_side_;
    std::shared_ptr<BrainQueue> queue_;
    BrainClient client_;
    std::atomic<std::size_t> arrived_{0};
    std::thread reader_;
};

// The event as a subscription notice; a test failure and none when it is another.
std::optional<NetSubscriptionNotice> notice_in(const IoResult<BrainEvent>& ev) {
    if (!ev) {
        ADD_FAILURE() << "no event: " << ev.error().text;
        return std::nullopt;
    }
    if (const auto* notice = std::get_if<NetSubscriptionNotice>(&*ev)) return *notice;
    const auto* error = std::get_if<BrainError>(&*ev);
    ADD_FAILURE() << "not a notice but variant " << ev->index() << (error ? ": " + error->message : "");
    return std::nullopt;
}

// A stream pair on the broker's loopback connection: what `sender` sends on
// `stream` is logged by `partner`.
struct Pair {
    std::uint64_t stream = 0;
    std::uint64_t partner = 0;
};

Pair open_pair(Client& c) {
    Envelope dialed = c.exchange("net-dial-loopback");
    EXPECT_EQ(dialed.kind, "net-dialed") << dialed.payload.dump();
    Envelope opened = c.exchange("net-stream-open", Value{{"conn_id", dialed.payload.value("conn_id", 0)}});
    EXPECT_EQ(opened.kind, "net-stream-opened") << opened.payload.dump();
    const std::uint64_t stream = opened.payload.value("stream_id", std::uint64_t{0});
    return Pair{stream, stream - 1};
}

// Subscribes `c` to the partner's log from seq 0 (and first to presence when
// asked); the reply to a listing that follows says the subscriptions are in
// place, since a connection's requests are served in order.
void subscribe(Client& c, const Pair& pair, bool presence) {
    if (presence) c.send("net-presence-subscribe", Value{{"from_seq", 0}});
    c.send("net-stream-subscribe", Value{{"stream_id", pair.partner}, {"from_seq", 0}});
    EXPECT_EQ(c.exchange("net-streams").kind, "net-streams-reply");
}

Value send_payload(std::uint64_t stream, std::size_t n) {
    return Value{{"stream_id", stream}, {"data_b64", json::encode_b64(chunk_bytes(n))}};
}

// What a subscriber read: the stream's bytes, chunk by chunk in seq order,
// up to the end, an "error" or a notice that the stream's subscription
// ended; the presence events; the notices; and anything out of order.
struct Seen {
    std::string bytes;
    std::uint64_t chunks = 0;
    std::optional<std::uint64_t> eof;
    std::vector<std::string> errors;
    std::vector<std::string> notices;
    bool stream_noticed = false;
    std::vector<std::uint64_t> presence_seqs;
    std::vector<std::string> faults;
};

// Reads until the stream has ended (or an "error" or a notice of its end
// came) and `presence` presence events came.
Seen read_subscription(Client& c, const Pair& pair, std::size_t presence = 0) {
    Seen seen;
    while ((!seen.eof && seen.errors.empty() && !seen.stream_noticed) || seen.presence_seqs.size() < presence) {
        Envelope e = c.recv();
        if (e.kind == "net-stream-data") {
            if (e.payload.value("stream_id", std::uint64_t{0}) != pair.partner ||
                e.payload.value("seq", std::uint64_t{0}) != seen.chunks) {
                seen.faults.push_back("out of order: " + e.payload.dump().substr(0, 80));
            }
            auto bytes = json::decode_b64(e.payload.value("data_b64", std::string()));
            if (!bytes) seen.faults.push_back("bad data_b64");
            if (bytes) seen.bytes.append(bytes->begin(), bytes->end());
            ++seen.chunks;
        } else if (e.kind == "net-stream-eof") {
            seen.eof = e.payload.value("next_seq", std::uint64_t{0});
        } else if (e.kind == "net-presence-event") {
            if (e.payload.value("seq", std::uint64_t{0}) != seen.presence_seqs.size()) {
                seen.faults.push_back("presence out of order: " + e.payload.dump());
            }
            seen.presence_seqs.push_back(e.payload.value("seq", std::uint64_t{0}));
        } else if (e.kind == "error") {
            seen.errors.push_back(e.payload.value("message", std::string()));
        } else if (e.kind == "net-subscription-notice") {
            seen.notices.push_back(e.payload.value("message", std::string()));
            if (e.payload.value("stream_id", std::uint64_t{0}) == pair.partner) seen.stream_noticed = true;
        } else {
            seen.faults.push_back("unexpected " + e.kind);
            if (e.kind == "read failed") return seen;
        }
    }
    return seen;
}

// Sends `chunks` chunks, then the end with an op id, while another thread
// reads what comes back, so that replies never fill the connection while it
// sends; then a listing, whose reply comes after every send's. Gives every
// frame that came before that reply: the end's "net-sent" and any "error".
std::vector<Envelope> send_all_then_end(Client& sender, const Pair& pair, std::size_t chunks) {
    std::atomic<bool> busy{true};
    auto replies = std::async(std::launch::async, [&] {
        std::vector<Envelope> frames;
        for (;;) {
            Envelope e = sender.recv_while(busy);
            if (e.kind == "net-streams-reply") return frames;
            frames.push_back(std::move(e));
            if (frames.back().kind == "read failed") return frames;
        }
    });
    bool sent = true;
    for (std::size_t n = 0; n < chunks && sent; ++n) sent = sender.send("net-stream-send", send_payload(pair.stream, n));
    sent = sent && sender.send("net-stream-send",
                               Value{{"stream_id", pair.stream}, {"data_b64", ""}, {"finish", true}, {"op_id", 1}});
    sent = sent && sender.send("net-streams");
    busy.store(false);
    return replies.get();
}

std::string all_chunks(std::size_t chunks) {
    std::string out;
    out.reserve(chunks * CHUNK);
    for (std::size_t n = 0; n < chunks; ++n) out += chunk_bytes(n);
    return out;
}

// A subscriber from seq 0 that reads nothing for 3 s while 30,000 chunks of
// 1 KB and the end are sent: the stream's reader waits for it, so it gets
// every chunk in order and then the end, and every send succeeds.
TEST(BrokerStreams, APausedSubscriberGetsEveryChunkThenTheEndAndTheSenderNoError) {
    ASSERT_TRUE(NTP_OFF);
    NetBroker b;
    Client sender = b.client();
    const Pair pair = open_pair(sender);
    Client sub = b.client();
    subscribe(sub, pair, false);

    constexpr std::size_t CHUNKS = 30'000;
    auto sending = std::async(std::launch::async, [&] { return send_all_then_end(sender, pair, CHUNKS); });
    std::this_thread::sleep_for(3s);
    const Seen seen = read_subscription(sub, pair);

    EXPECT_TRUE(seen.faults.empty()) << seen.faults.front();
    EXPECT_TRUE(seen.errors.empty()) << seen.errors.front();
    EXPECT_TRUE(seen.notices.empty()) << seen.notices.front();
    ASSERT_TRUE(seen.eof.has_value()) << "no end after " << seen.chunks << " chunks";
    EXPECT_EQ(*seen.eof, seen.chunks);
    EXPECT_EQ(seen.bytes.size(), CHUNKS * CHUNK);
    EXPECT_TRUE(seen.bytes == all_chunks(CHUNKS)) << "the bytes differ";
    std::vector<Envelope> back = sending.get();
    ASSERT_EQ(back.size(), 1u) << back.front().kind << " " << back.front().payload.dump();
    EXPECT_EQ(back.front().kind, "net-sent");
}

// A subscriber that reads nothing for 15 s: the sender's send fails at its
// bound (the broker's default of 10 s) and every later send fails too; the
// subscriber then gets every byte of the sends that succeeded, in order,
// then the end. Takes about 15 s.
TEST(BrokerStreams, ASubscriberThatReadsNothingFailsTheSendAtItsBoundAndThenGetsWhatWasAccepted) {
    ASSERT_TRUE(NTP_OFF);
    NetBroker b;
    Client sender = b.client();
    const Pair pair = open_pair(sender);
    Client sub = b.client();
    subscribe(sub, pair, false);
    const auto paused_until = std::chrono::steady_clock::now() + 15s;

    // Far more than the subscriber's connection and the pipe hold.
    constexpr std::size_t LIMIT = 64 * 1024;
    std::atomic<bool> failed{false};
    std::atomic<bool> busy{true};
    std::vector<std::string> errors;
    auto reading = std::async(std::launch::async, [&] {
        for (;;) {
            Envelope e = sender.recv_while(busy);
            if (e.kind == "error") {
                errors.push_back(e.payload.value("message", std::string()));
                failed.store(true);
            } else {
                return e.kind;  // the listing's reply: every send was answered
            }
        }
    });
    std::size_t written = 0;
    bool sent = true;
    while (sent && written < LIMIT && !failed.load()) sent = sender.send("net-stream-send", send_payload(pair.stream, written++));
    sent = sent && sender.send("net-streams");
    busy.store(false);
    EXPECT_EQ(reading.get(), "net-streams-reply");

    ASSERT_FALSE(errors.empty()) << "the sender never met the bound: " << written << " sends went through";
    EXPECT_EQ(errors.front(),
              "broker QUIC op exceeded the 10s bound (peer unresponsive) — failing as an ordinary per-peer error");
    for (std::size_t i = 1; i < errors.size(); ++i) {
        EXPECT_EQ(errors[i], fmt::format("stream {} can no longer send: an earlier send was cut off by its bound",
                                         pair.stream));
    }
    // The sends are served in order and every one after the first failure
    // fails: those before it were accepted.
    const std::size_t accepted = written - errors.size();

    std::this_thread::sleep_until(paused_until);
    const Seen seen = read_subscription(sub, pair);
    EXPECT_TRUE(seen.faults.empty()) << seen.faults.front();
    EXPECT_TRUE(seen.errors.empty()) << seen.errors.front();
    EXPECT_TRUE(seen.notices.empty()) << seen.notices.front();
    EXPECT_TRUE(seen.eof.has_value());
    // What was accepted, and of the send that was cut off at most its own bytes.
    ASSERT_GE(seen.bytes.size(), accepted * CHUNK);
    EXPECT_LE(seen.bytes.size(), (accepted + 1) * CHUNK);
    EXPECT_TRUE(seen.bytes == all_chunks(accepted + 1).substr(0, seen.bytes.size())) << "the bytes differ";
}

// One connection subscribed to a stream and to presence falls behind: its
// stream slows its sender, while presence events that come meanwhile (mesh
// connections to the host) never wait; read at last, it has every chunk and
// the end, and every presence event in order, with no error.
TEST(BrokerStreams, AConnectionWithAStreamAndPresenceThatFallsBehindGetsBoth) {
    ASSERT_TRUE(NTP_OFF);
    NetBroker b;
    Client sender = b.client();
    const Pair pair = open_pair(sender);
    Client sub = b.client();
    subscribe(sub, pair, true);

    constexpr std::size_t CHUNKS = 20'000;
    auto sending = std::async(std::launch::async, [&] { return send_all_then_end(sender, pair, CHUNKS); });
    // Until the log has stopped growing, for the presence events to come
    // while the connection's queue is full and the reader waits. (Should the
    // stream get through first, what follows still holds.)
    Client probe = b.client();
    auto logged = [&]() -> std::uint64_t {
        Envelope reply = probe.exchange("net-streams");
        for (const Value& s : reply.payload.value("streams", Value::array())) {
            if (s.value("stream_id", std::uint64_t{0}) == pair.partner) return s.value("next_seq", std::uint64_t{0});
        }
        return 0;
    };
    std::uint64_t last = 0;
    int same = 0;
    EXPECT_TRUE(testing::wait_until([&] {
        const std::uint64_t now = logged();
        same = now > 0 && now == last ? same + 1 : 0;
        last = now;
        std::this_thread::sleep_for(100ms);
        return same >= 3;
    })) << "the log never stopped, at " << last;

    constexpr std::size_t DIALS = 3;
    std::shared_ptr<NetHost> other = NetHost::start(NetHostConfig::make(generate_identity())).value();
    for (std::size_t i = 0; i < DIALS; ++i) {
        auto dialed = other->dial(b.host->local_addr());
        ASSERT_TRUE(dialed.has_value()) << dialed.error().text;
    }

    const Seen seen = read_subscription(sub, pair, DIALS);
    EXPECT_TRUE(seen.faults.empty()) << seen.faults.front();
    EXPECT_TRUE(seen.errors.empty()) << seen.errors.front();
    EXPECT_TRUE(seen.notices.empty()) << seen.notices.front();
    ASSERT_TRUE(seen.eof.has_value()) << "no end after " << seen.chunks << " chunks";
    EXPECT_EQ(*seen.eof, seen.chunks);
    EXPECT_EQ(seen.presence_seqs, (std::vector<std::uint64_t>{0, 1, 2}));

    // On a machine slow enough that the dials outlast the sender's bound
    // while the connection is behind, the waiting send fails at its bound
    // and so does every later one, the end's included: the log then ends
    // after what was accepted. Either way nothing accepted is lost.
    std::size_t failed = 0;
    bool ended = false;
    for (const Envelope& e : sending.get()) {
        if (e.kind == "error") ++failed;
        else if (e.kind == "net-sent") ended = true;
        else ADD_FAILURE() << "unexpected " << e.kind << " " << e.payload.dump();
    }
    if (failed == 0) {
        EXPECT_TRUE(ended);
        EXPECT_TRUE(seen.bytes == all_chunks(CHUNKS)) << "the bytes differ";
    } else {
        const std::size_t accepted = CHUNKS + 1 - failed;
        ASSERT_GE(seen.bytes.size(), accepted * CHUNK);
        EXPECT_LE(seen.bytes.size(), (accepted + 1) * CHUNK);
        EXPECT_TRUE(seen.bytes == all_chunks(accepted + 1).substr(0, seen.bytes.size())) << "the bytes differ";
    }
}

// The partner's log as the listing shows it: its next seq and whether it ended.
std::pair<std::uint64_t, bool> logged(Client& probe, const Pair& pair) {
    Envelope reply = probe.exchange("net-streams");
    for (const Value& s : reply.payload.value("streams", Value::array())) {
        if (s.value("stream_id", std::uint64_t{0}) == pair.partner) {
            return {s.value("next_seq", std::uint64_t{0}), s.value("finished", false)};
        }
    }
    return {0, false};
}

// A subscription that another connection takes over is told so in a notice
// of its own kind, which no request takes for its answer: net_status and
// net_dial, called with the notice already there, give their replies, and
// the notice is the next event, with the seq to subscribe again from.
TEST(BrokerStreams, ATakeoverNoticeIsNoRequestsAnswer) {
    ASSERT_TRUE(NTP_OFF);
    NetBroker b;
    Client sender = b.client();
    const Pair pair = open_pair(sender);
    ASSERT_TRUE(sender.send("net-stream-send", send_payload(pair.stream, 0)));
    std::shared_ptr<NetHost> other = NetHost::start(NetHostConfig::make(generate_identity())).value();
    struct Case {
        const char* call;
        IoResult<void> (*run)(BrainClient& client, NetHost& other);
    };
    const Case cases[] = {
        {"net_status",
         [](BrainClient& client, NetHost&) -> IoResult<void> {
             auto status = client.net_status();
             if (!status) return std::unexpected(status.error());
             return {};
         }},
        {"net_dial",
         [](BrainClient& client, NetHost& peer) -> IoResult<void> {
             auto dialed = client.net_dial(peer.local_addr(), std::nullopt);
             if (!dialed) return std::unexpected(dialed.error());
             return {};
         }},
    };
    for (const Case& c : cases) {
        Brain x(b.name);
        ASSERT_TRUE(x.client().request("net-stream-subscribe", Value{{"stream_id", pair.partner}, {"from_seq", 0}}));
        auto data = x.next();
        ASSERT_TRUE(data.has_value() && std::holds_alternative<BrainStreamData>(*data)) << c.call;
        Client y = b.client();
        y.send("net-stream-subscribe", Value{{"stream_id", pair.partner}, {"from_seq", 0}});
        EXPECT_EQ(y.recv().kind, "net-stream-data") << c.call;  // y holds the slot: x has been told
        ASSERT_TRUE(x.arrived(2)) << c.call;

        auto called = c.run(x.client(), *other);
        ASSERT_TRUE(called.has_value()) << c.call << " failed: " << called.error().text;
        auto notice = notice_in(x.next());
        ASSERT_TRUE(notice.has_value()) << c.call;
        EXPECT_EQ(*notice, (NetSubscriptionNotice{pair.partner, "taken-over", 1, std::nullopt,
                                                  fmt::format("stream {} subscription taken over by another "
                                                              "connection; subscribe again from seq 1",
                                                              pair.partner)}))
            << c.call;
    }
}

// A subscriber told to subscribe again from seq 10 does so only after the
// log has moved on past it: the replay first says which chunks are no
// longer held and where it goes on, and the brain client's numbering goes on
// from there with no gap, through the replay to the end.
TEST(BrokerStreams, AResubscribePastTheOldestChunkIsToldWhatItMissedThenReplayed) {
    ASSERT_TRUE(NTP_OFF);
    NetBroker b;
    Client sender = b.client();
    const Pair pair = open_pair(sender);
    Brain x(b.name);
    ASSERT_TRUE(x.client().request("net-stream-subscribe", Value{{"stream_id", pair.partner}, {"from_seq", 0}}));
    // Chunks are what one read of the stream gave: those sent while the
    // subscriber keeps up are taken one by one, read before the next is sent.
    constexpr std::uint64_t FIRST = 10;
    std::size_t sent = 0;
    for (; sent < FIRST; ++sent) {
        ASSERT_TRUE(sender.send("net-stream-send", send_payload(pair.stream, sent)));
        auto data = x.next();
        ASSERT_TRUE(data.has_value() && std::holds_alternative<BrainStreamData>(*data));
        ASSERT_EQ(std::get<BrainStreamData>(*data).seq, sent);
    }

    // Another connection takes the slot and reads all that comes.
    Client y = b.client();
    y.send("net-stream-subscribe", Value{{"stream_id", pair.partner}, {"from_seq", FIRST}});
    auto taken = notice_in(x.next());
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->cause, "taken-over");
    EXPECT_EQ(taken->next_seq, FIRST);
    auto draining = std::async(std::launch::async, [&] {
        for (;;) {
            Envelope e = y.recv();
            if (e.kind != "net-stream-data" && e.kind != "net-stream-eof") return e;
        }
    });

    // Until the log has moved on past seq 10, then the end.
    Client probe = b.client();
    constexpr std::size_t BATCH = 256;
    constexpr std::size_t MOST = 64 * 1024;
    while (logged(probe, pair).first <= FIRST + STREAM_LOG_CAP && sent < MOST) {
        for (std::size_t i = 0; i < BATCH; ++i) {
            ASSERT_TRUE(sender.send("net-stream-send", send_payload(pair.stream, sent++)));
        }
    }
    Envelope ended = sender.exchange(
        "net-stream-send", Value{{"stream_id", pair.stream}, {"data_b64", ""}, {"finish", true}, {"op_id", 1}});
    ASSERT_EQ(ended.kind, "net-sent") << ended.payload.dump();
    std::pair<std::uint64_t, bool> log{0, false};
    ASSERT_TRUE(testing::wait_until([&] { return (log = logged(probe, pair)).second; }));
    const std::uint64_t next_seq = log.first;
    ASSERT_GT(next_seq, FIRST + STREAM_LOG_CAP) << "after " << sent << " sends";
    const std::uint64_t oldest = next_seq - STREAM_LOG_CAP;

    ASSERT_TRUE(x.client().request("net-stream-subscribe", Value{{"stream_id", pair.partner}, {"from_seq", FIRST}}));
    auto missed = notice_in(x.next());
    ASSERT_TRUE(missed.has_value());
    EXPECT_EQ(*missed, (NetSubscriptionNotice{pair.partner, "not-held", oldest, FIRST,
                                              fmt::format("stream {} subscription: chunks {} to {} are no longer "
                                                          "held; it goes on from seq {}",
                                                          pair.partner, FIRST, oldest - 1, oldest)}));
    std::string replayed;
    for (std::uint64_t seq = oldest; seq < next_seq; ++seq) {
        auto data = x.next();
        ASSERT_TRUE(data.has_value()) << "at " << seq << ": " << data.error().text;
        ASSERT_TRUE(std::holds_alternative<BrainStreamData>(*data)) << "at " << seq << ": variant " << data->index();
        ASSERT_EQ(std::get<BrainStreamData>(*data).seq, seq);
        const auto& bytes = std::get<BrainStreamData>(*data).data;
        replayed.append(bytes.begin(), bytes.end());
    }
    auto eof = x.next();
    ASSERT_TRUE(eof.has_value() && std::holds_alternative<NetStreamEof>(*eof));
    EXPECT_EQ(std::get<NetStreamEof>(*eof).next_seq, next_seq);
    const std::string all = all_chunks(sent);
    EXPECT_TRUE(all.ends_with(replayed)) << "the replay is not the last of what was sent";

    // The slot went back to x: y was told, with the end of the log as where it could go on.
    Envelope told = draining.get();
    EXPECT_EQ(told.kind, "net-subscription-notice") << told.payload.dump();
    EXPECT_EQ(told.payload.value("next_seq", std::uint64_t{0}), next_seq);
}

// ---------------------------------------------------------------- a peer broker in another process

constexpr const char* PEER_SOCKET_VAR = "KIV_STREAMS_TEST_PEER_SOCKET";

// Runs only as the peer broker of AStreamWhosePeerBrokerIsKilledEndsAsALostConnection:
// serves on its socket until its standard input ends (or it is killed).
TEST(StreamPeer, Child) {
    const char* socket = std::getenv(PEER_SOCKET_VAR);
    if (socket == nullptr) GTEST_SKIP() << "runs as a child only";
    auto host = NetHost::start(NetHostConfig::make(generate_identity()));
    ASSERT_TRUE(host) << host.error().text;
    auto broker = Broker::bind(socket, home_dir() / "effects.log", *host);
    ASSERT_TRUE(broker) << broker.error().text;
    ASSERT_TRUE(spawn_thread("serve", [b = *broker] { (void)Broker::serve(b); }));
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    std::fflush(stderr);
    ::_exit(0);
}

// A peer broker killed in the middle of a stream it sends on, with no word
// to this one: the stream ends once the connection is found lost (at the
// idle timeout, about a minute), and its subscriber is told that, with the
// seq it ended at, never a clean end. The listing shows it finished.
TEST(BrokerStreams, AStreamWhosePeerBrokerIsKilledEndsAsALostConnection) {
    ASSERT_TRUE(NTP_OFF);
    NetBroker b;
    testing::TempDir peer_home("kiv-streams-peer");
    const std::string peer_socket = socket_name();
    auto peer = testing::start_self_test("StreamPeer.Child",
                                         {{"KIV_HOME", peer_home.path().c_str()},
                                          {"KIV_NTP_SERVER", "off"},
                                          {PEER_SOCKET_VAR, peer_socket.c_str()}},
                                         (peer_home.path() / "stderr").string());
    ASSERT_TRUE(testing::wait_until([&] { return connect_local(peer_socket).has_value(); }))
        << "the peer broker never served";
    Client a = client_of(peer_socket);
    Envelope dialed = a.exchange("net-dial", Value{{"addr", b.host->local_addr()}});
    ASSERT_EQ(dialed.kind, "net-dialed") << dialed.payload.dump();
    Envelope opened = a.exchange("net-stream-open", Value{{"conn_id", dialed.payload.value("conn_id", 0)}});
    ASSERT_EQ(opened.kind, "net-stream-opened") << opened.payload.dump();
    Envelope sent = a.exchange("net-stream-send", Value{{"stream_id", opened.payload.value("stream_id", 0)},
                                                        {"data_b64", json::encode_b64(chunk_bytes(0))},
                                                        {"op_id", 1}});
    ASSERT_EQ(sent.kind, "net-sent") << sent.payload.dump();

    std::uint64_t stream = 0;
    ASSERT_TRUE(testing::wait_until([&] {
        for (const NetStreamInfo& info : b.host->list_streams()) {
            if (info.next_seq == 1) stream = info.stream_id;
        }
        return stream != 0;
    }));
    Client sub = b.client();
    sub.send("net-stream-subscribe", Value{{"stream_id", stream}, {"from_seq", 0}});
    EXPECT_EQ(sub.recv().kind, "net-stream-data");

    ASSERT_EQ(::kill(peer->pid(), SIGKILL), 0);
    const int status = peer->end();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // The guard: the idle timeout and two minutes more.
    Envelope end = sub.recv_until(std::chrono::steady_clock::now() + std::chrono::minutes(3));
    EXPECT_EQ(end.kind, "net-subscription-notice") << end.payload.dump();
    EXPECT_EQ(end.payload.value("stream_id", std::uint64_t{0}), stream);
    EXPECT_EQ(end.payload.value("cause", std::string()), "connection-lost") << end.payload.dump();
    EXPECT_EQ(end.payload.value("next_seq", std::uint64_t{99}), 1u);
    const std::string head =
        fmt::format("stream {} ended at next_seq 1 without its peer's finish: connection lost: ", stream);
    EXPECT_TRUE(end.payload.value("message", std::string()).starts_with(head)) << end.payload.dump();
    for (const NetStreamInfo& info : b.host->list_streams()) {
        if (info.stream_id == stream) {
            EXPECT_TRUE(info.finished);
        }
    }
}

}  // namespace
}  // namespace kiv
