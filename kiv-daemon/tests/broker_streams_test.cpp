#include "broker/broker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"
#include "base/thread.h"
#include "broker/netevents.h"
#include "json/b64.h"
#include "net/nethost.h"
#include "net/pairing/clock.h"
#include "proto/codec.h"
#include "proto/msg.h"
#include "proto/transport.h"
#include "support/lane_refusals.h"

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

// The n-th chunk a test sends: `size` bytes (1 KB unless told) that no other
// chunk repeats at its place.
std::string chunk_bytes(std::size_t n, std::size_t size = CHUNK) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((n * 131 + i * 7 + n / 256) & 0xff);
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
};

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

    Client client() {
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
};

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

Value send_payload(std::uint64_t stream, std::size_t n, std::size_t size = CHUNK) {
    return Value{{"stream_id", stream}, {"data_b64", json::encode_b64(chunk_bytes(n, size))}};
}

// What a subscriber read: the stream's bytes, chunk by chunk in seq order,
// up to the end or an "error"; the presence events; and anything out of
// order.
struct Seen {
    std::string bytes;
    std::uint64_t chunks = 0;
    std::optional<std::uint64_t> eof;
    std::vector<std::string> errors;
    std::vector<std::uint64_t> presence_seqs;
    std::vector<std::string> faults;
};

// Reads until the stream has ended (or an "error" came) and `presence`
// presence events came.
Seen read_subscription(Client& c, const Pair& pair, std::size_t presence = 0) {
    Seen seen;
    while ((!seen.eof && seen.errors.empty()) || seen.presence_seqs.size() < presence) {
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
        } else {
            seen.faults.push_back("unexpected " + e.kind);
            if (e.kind == "read failed") return seen;
        }
    }
    return seen;
}

// Sends chunks `first` to `chunks` (not included) of `size`, then the end
// with an op id, while another thread reads what comes back, so that replies
// never fill the connection while it sends; then a listing, whose reply comes
// after every send's. Gives every frame that came before that reply: the
// end's "net-sent" and any "error".
std::vector<Envelope> send_all_then_end(Client& sender, const Pair& pair, std::size_t chunks, std::size_t size = CHUNK,
                                        std::size_t first = 0) {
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
    for (std::size_t n = first; n < chunks && sent; ++n) {
        sent = sender.send("net-stream-send", send_payload(pair.stream, n, size));
    }
    sent = sent && sender.send("net-stream-send",
                               Value{{"stream_id", pair.stream}, {"data_b64", ""}, {"finish", true}, {"op_id", 1}});
    sent = sent && sender.send("net-streams");
    busy.store(false);
    return replies.get();
}

std::string all_chunks(std::size_t chunks, std::size_t size = CHUNK) {
    std::string out;
    out.reserve(chunks * size);
    for (std::size_t n = 0; n < chunks; ++n) out += chunk_bytes(n, size);
    return out;
}

// The next seq of stream `stream` in the log of the broker `c` is connected
// to; 0 while it has none.
std::uint64_t logged(Client& c, std::uint64_t stream) {
    Envelope reply = c.exchange("net-streams");
    for (const Value& s : reply.payload.value("streams", Value::array())) {
        if (s.value("stream_id", std::uint64_t{0}) == stream) return s.value("next_seq", std::uint64_t{0});
    }
    return 0;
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
    testing::LaneRefusals refusals;
    auto sending = std::async(std::launch::async, [&] { return send_all_then_end(sender, pair, CHUNKS); });
    // Until the connection's lane is full, so that the presence events come
    // while it refuses and the stream's reader waits. A sender that is only
    // slow keeps the wait going; should the sending end first, what follows
    // still holds.
    Client probe = b.client();
    std::uint64_t last = 0;
    auto guard = std::chrono::steady_clock::now() + testing::WAIT_LIMIT;
    while (!refusals.any() && sending.wait_for(0s) != std::future_status::ready) {
        if (const std::uint64_t now = logged(probe, pair.partner); now != last) {
            last = now;
            guard = std::chrono::steady_clock::now() + testing::WAIT_LIMIT;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), guard) << "the log stopped at " << last << " with room in the lane";
        std::this_thread::sleep_for(10ms);
    }

    constexpr std::size_t DIALS = 3;
    std::shared_ptr<NetHost> other = NetHost::start(NetHostConfig::make(generate_identity())).value();
    for (std::size_t i = 0; i < DIALS; ++i) {
        auto dialed = other->dial(b.host->local_addr());
        ASSERT_TRUE(dialed.has_value()) << dialed.error().text;
    }

    const Seen seen = read_subscription(sub, pair, DIALS);
    EXPECT_TRUE(seen.faults.empty()) << seen.faults.front();
    EXPECT_TRUE(seen.errors.empty()) << seen.errors.front();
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

// Two brokers over QUIC: A sends on a stream to B, whose subscriber reads
// nothing. Whatever the size of the sends, its lane fills up to the lane's
// byte bound and never past it, and the stream's reader waits from there;
// read at last, the subscriber gets every chunk in order, then the end, and
// every send succeeded. Half as much again as the lane holds is sent: the
// lane fills, and what is left fits the stream's windows, so no send waits
// for the subscriber.
TEST(BrokerStreams, AStalledSubscriberOverQuicHoldsAtMostTheLanesBytes) {
    ASSERT_TRUE(NTP_OFF);
    for (const std::size_t size : {std::size_t{16} << 10, std::size_t{64} << 10}) {
        SCOPED_TRACE(size);
        NetBroker a, b;
        Client sender = a.client();
        const Envelope dialed = sender.exchange("net-dial", Value{{"addr", b.host->local_addr()}});
        ASSERT_EQ(dialed.kind, "net-dialed") << dialed.payload.dump();
        const Envelope opened =
            sender.exchange("net-stream-open", Value{{"conn_id", dialed.payload.value("conn_id", 0)}});
        ASSERT_EQ(opened.kind, "net-stream-opened") << opened.payload.dump();
        Pair pair{opened.payload.value("stream_id", std::uint64_t{0}), 0};
        // B hears of the stream with its first bytes.
        ASSERT_TRUE(sender.send("net-stream-send", send_payload(pair.stream, 0, size)));
        Client probe = b.client();
        ASSERT_TRUE(testing::wait_until([&] {
            for (const Value& s : probe.exchange("net-streams").payload.value("streams", Value::array())) {
                if (!s.value("initiated_locally", true)) pair.partner = s.value("stream_id", std::uint64_t{0});
            }
            return pair.partner != 0;
        }));
        Client sub = b.client();
        subscribe(sub, pair, false);

        testing::LaneRefusals refusals;
        const std::size_t chunks = (ConnNetSubscriber::QUEUE_BYTES + ConnNetSubscriber::QUEUE_BYTES / 2) / size;
        auto sending =
            std::async(std::launch::async, [&] { return send_all_then_end(sender, pair, chunks, size, 1); });
        // The lane refuses once full; had it room for everything, B's log
        // would take it all and the end.
        auto finished = [&] {
            for (const Value& s : probe.exchange("net-streams").payload.value("streams", Value::array())) {
                if (s.value("stream_id", std::uint64_t{0}) == pair.partner) return s.value("finished", false);
            }
            return false;
        };
        ASSERT_TRUE(testing::wait_until([&] { return refusals.any() || finished(); }));
        EXPECT_TRUE(refusals.any()) << "the lane took everything and the end";

        const Seen seen = read_subscription(sub, pair);
        EXPECT_TRUE(seen.faults.empty()) << seen.faults.front();
        EXPECT_TRUE(seen.errors.empty()) << seen.errors.front();
        ASSERT_TRUE(seen.eof.has_value()) << "no end after " << seen.chunks << " chunks";
        EXPECT_EQ(*seen.eof, seen.chunks);
        EXPECT_TRUE(seen.bytes == all_chunks(chunks, size)) << "the bytes differ: " << seen.bytes.size();
        std::size_t most = 0;
        for (const auto& [items, bytes] : refusals.take()) most = std::max(most, bytes);
        EXPECT_LE(most, ConnNetSubscriber::QUEUE_BYTES);
        std::vector<Envelope> back = sending.get();
        ASSERT_EQ(back.size(), 1u) << back.front().kind << " " << back.front().payload.dump();
        EXPECT_EQ(back.front().kind, "net-sent");
    }
}

}  // namespace
}  // namespace kiv
