#include "broker/broker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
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
                // A quiet socket is no failure here: a subscription can rightly
                // hear nothing for a whole phase of a test, and next() holds
                // the guard of each read the test makes.
                if (!env && env.error().kind == IoKind::WouldBlock) continue;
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

Value send_payload(std::uint64_t stream, std::size_t n, std::optional<std::uint64_t> op_id = std::nullopt,
                   std::size_t size = CHUNK) {
    Value v{{"stream_id", stream}, {"data_b64", json::encode_b64(chunk_bytes(n, size))}};
    if (op_id) v["op_id"] = *op_id;
    return v;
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

// A subscription that ended cleanly: every chunk in order, then the peer's
// finish at the seq after the last, and nothing besides.
void expect_clean_end(const Seen& seen) {
    EXPECT_TRUE(seen.faults.empty()) << seen.faults.front();
    EXPECT_TRUE(seen.errors.empty()) << seen.errors.front();
    EXPECT_TRUE(seen.notices.empty()) << seen.notices.front();
    ASSERT_TRUE(seen.eof.has_value()) << "no end after " << seen.chunks << " chunks";
    EXPECT_EQ(*seen.eof, seen.chunks);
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
        sent = sender.send("net-stream-send", send_payload(pair.stream, n, std::nullopt, size));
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

// What a send that waited out the broker's bound for room is answered:
// without an op id, the host's text; with one, that text as the journaled
// operation's failure.
const std::string BOUND_TEXT =
    "broker QUIC op exceeded the 10s bound (peer unresponsive) — failing as an ordinary per-peer error";
const std::string AT_THE_BOUND = "net-stream-send failed: " + BOUND_TEXT;

// How many sends of send_all_then_end (which carry no op id) failed, from
// what it gave back: each failure must be one at the bound, and the end must
// have been sent.
std::size_t failed_at_the_bound(const std::vector<Envelope>& back) {
    std::size_t failed = 0;
    bool ended = false;
    for (const Envelope& e : back) {
        if (e.kind == "error" && e.payload.value("message", std::string()) == BOUND_TEXT) ++failed;
        else if (e.kind == "net-sent" && !ended) ended = true;
        else ADD_FAILURE() << "unexpected " << e.kind << " " << e.payload.dump();
    }
    EXPECT_TRUE(ended) << "the end was not sent";
    return failed;
}

// The bytes are chunks 0 to `chunks` - 1 of CHUNK bytes in order, but for
// `failed` of them: those whose sends failed, which put nothing on the
// stream. No chunk repeats another, so one lost or doubled shows.
void expect_every_chunk_but_the_failed(const std::string& bytes, std::size_t chunks, std::size_t failed) {
    ASSERT_EQ(bytes.size(), (chunks - failed) * CHUNK) << failed << " of " << chunks << " sends failed";
    std::size_t next = 0;
    bool in_order = true;
    for (std::size_t off = 0; off < bytes.size() && in_order; off += CHUNK) {
        while (next < chunks && bytes.compare(off, CHUNK, chunk_bytes(next)) != 0) ++next;
        in_order = next++ < chunks;
    }
    EXPECT_TRUE(in_order) << "the bytes differ";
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

// The n-th block of `size` bytes a test sends: no other block repeats it at
// its place.
std::string block_bytes(std::size_t n, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((n * 131 + i * 7 + n / 256 + i / 4096) & 0xff);
    return bytes;
}

Value op_send_payload(std::uint64_t stream, std::uint64_t op_id, const std::string& bytes) {
    return Value{{"stream_id", stream}, {"data_b64", json::encode_b64(bytes)}, {"op_id", op_id}};
}

// The replies a sender's connection gets, read on a thread of their own so
// that they never fill the connection while it sends, in the order of the
// requests they answer (a connection's requests are served in order, and a
// send with an op id is always answered). Reading ends with the reply to a
// listing, which the sender sends last.
class Replies {
public:
    explicit Replies(Client& c) : reader_(std::async(std::launch::async, [this, &c] { read(c); })) {}
    ~Replies() { done(); }

    // Waits until `n` replies have come and gives them (fewer once reading
    // ended, or after a minute without a reply: the guard of every wait).
    std::vector<Envelope> wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        while_coming(lock, [&] { return got_.size() >= n; });
        return got_;
    }
    // Waits until an "error" has come, as wait_for does.
    void wait_for_error() {
        std::unique_lock lock(mutex_);
        while_coming(lock, [&] { return errors_ > 0; });
    }
    bool failed() {
        std::lock_guard lock(mutex_);
        return errors_ > 0;
    }
    // Says that the last request went out and waits for the end of reading.
    void done() {
        busy_.store(false);
        if (reader_.valid()) reader_.get();
    }

private:
    // Waits until `ready` holds or reading ended, for as long as replies keep
    // coming; a minute without one fails the test.
    template <class Ready>
    void while_coming(std::unique_lock<std::mutex>& lock, Ready ready) {
        while (!ready() && !ended_) {
            const std::size_t had = got_.size();
            if (!changed_.wait_for(lock, testing::WAIT_LIMIT, [&] { return ready() || ended_ || got_.size() != had; })) {
                ADD_FAILURE() << "no reply came for a minute, after " << had;
                return;
            }
        }
    }

    void read(Client& c) {
        for (;;) {
            Envelope e = c.recv_while(busy_);
            std::lock_guard lock(mutex_);
            if (e.kind == "net-streams-reply" || e.kind == "read failed") {
                ended_ = true;
                changed_.notify_all();
                return;
            }
            if (e.kind == "error") ++errors_;
            got_.push_back(std::move(e));
            changed_.notify_all();
        }
    }

    std::atomic<bool> busy_{true};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Envelope> got_;
    std::size_t errors_ = 0;
    bool ended_ = false;
    std::future<void> reader_;
};

bool is_sent(const Envelope& e, std::uint64_t op_id, bool applied_now) {
    return e.kind == "net-sent" && e.payload.value("op_id", std::uint64_t{0}) == op_id &&
           e.payload.value("applied_now", !applied_now) == applied_now;
}

// A subscriber from seq 0 that reads nothing for 3 s while 30,000 chunks of
// 1 KB and the end are sent: the stream's reader waits for it, so it gets
// every chunk in order and then the end. A send waits for room meanwhile;
// on a machine slow enough that the subscriber's catching up outlasts the
// broker's bound, such a send fails there and puts nothing on the stream,
// and the subscriber gets every other chunk.
TEST(BrokerStreams, APausedSubscriberGetsEveryAcceptedChunkThenTheEnd) {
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

    expect_clean_end(seen);
    const std::size_t failed = failed_at_the_bound(sending.get());
    RecordProperty("sends_failed_at_the_bound", std::to_string(failed));
    expect_every_chunk_but_the_failed(seen.bytes, CHUNKS, failed);
}

// A subscriber that reads nothing until a send has failed at its bound (the
// broker's default of 10 s): the failed send has put nothing on the stream,
// so the sends served after it, and a retry of its op id, go through once
// the subscriber reads again. The subscriber gets exactly the sends answered
// "net-sent", each once, in the order they were served, then the end; a
// second retry of the op id is answered from the journal and sends nothing.
TEST(BrokerStreams, ASendThatFailedAtItsBoundLeavesTheStreamUsableAndItsRetryLandsOnce) {
    ASSERT_TRUE(NTP_OFF);
    NetBroker b;
    Client sender = b.client();
    const Pair pair = open_pair(sender);
    Client sub = b.client();
    subscribe(sub, pair, false);

    // Far more than the subscriber's connection and the pipe hold.
    constexpr std::size_t LIMIT = 64 * 1024;
    // Declared first, so that a test that ends early stops the replies first.
    std::future<Seen> reading;
    Replies replies(sender);
    reading = std::async(std::launch::async, [&] {
        replies.wait_for_error();
        return read_subscription(sub, pair);
    });
    std::size_t sent = 0;
    while (sent < LIMIT && !replies.failed() && sender.send("net-stream-send", send_payload(pair.stream, sent, sent + 1)))
        ++sent;
    std::vector<Envelope> first = replies.wait_for(sent);
    ASSERT_EQ(first.size(), sent);
    std::vector<std::size_t> accepted;
    std::vector<std::size_t> failed;
    std::vector<std::string> other_errors;
    for (std::size_t n = 0; n < sent; ++n) {
        if (is_sent(first[n], n + 1, true)) {
            accepted.push_back(n);
        } else {
            ASSERT_EQ(first[n].kind, "error") << first[n].payload.dump();
            const std::string message = first[n].payload.value("message", std::string());
            if (message != AT_THE_BOUND) other_errors.push_back(message);
            failed.push_back(n);
        }
    }
    ASSERT_FALSE(failed.empty()) << "the sender never met the bound: " << sent << " sends went through";
    EXPECT_TRUE(other_errors.empty()) << other_errors.size() << " sends failed otherwise: " << other_errors.front();

    std::size_t asked = sent;
    for (std::size_t n : failed) {
        sender.send("net-stream-send", send_payload(pair.stream, n, n + 1));
        const Envelope retried = replies.wait_for(++asked).back();
        EXPECT_TRUE(is_sent(retried, n + 1, true)) << retried.kind << " " << retried.payload.dump();
        accepted.push_back(n);
    }
    sender.send("net-stream-send", send_payload(pair.stream, failed.front(), failed.front() + 1));
    const Envelope replayed = replies.wait_for(++asked).back();
    EXPECT_TRUE(is_sent(replayed, failed.front() + 1, false)) << replayed.kind << " " << replayed.payload.dump();
    sender.send("net-stream-send",
                Value{{"stream_id", pair.stream}, {"data_b64", ""}, {"finish", true}, {"op_id", LIMIT + 1}});
    const Envelope ended = replies.wait_for(++asked).back();
    EXPECT_TRUE(is_sent(ended, LIMIT + 1, true)) << ended.kind << " " << ended.payload.dump();
    sender.send("net-streams");
    replies.done();

    const Seen seen = reading.get();
    expect_clean_end(seen);
    std::string want;
    for (std::size_t n : accepted) want += chunk_bytes(n);
    EXPECT_EQ(seen.bytes.size(), want.size());
    EXPECT_TRUE(seen.bytes == want) << "the bytes differ";
}

// Broker A sends 16 KiB blocks on a QUIC stream to broker B while B's
// subscriber reads nothing for a minute, then reads: every block whose send
// was answered "net-sent" arrives, in order and once, then the end. Sends
// that failed at their bound meanwhile put nothing on the stream. Takes
// about 70 s.
TEST(BrokerStreams, ARemoteSubscriberPausedAMinuteGetsEveryAnsweredSendThenTheEnd) {
    ASSERT_TRUE(NTP_OFF);
    constexpr std::size_t BLOCK = 16 * 1024;
    NetBroker a;
    NetBroker b;
    Client sender = a.client();
    Envelope dialed = sender.exchange("net-dial", Value{{"addr", b.host->local_addr()}});
    ASSERT_EQ(dialed.kind, "net-dialed") << dialed.payload.dump();
    Envelope opened = sender.exchange("net-stream-open", Value{{"conn_id", dialed.payload.value("conn_id", 0)}});
    ASSERT_EQ(opened.kind, "net-stream-opened") << opened.payload.dump();
    Pair pair{opened.payload.value("stream_id", std::uint64_t{0}), 0};
    Envelope first = sender.exchange("net-stream-send", op_send_payload(pair.stream, 1, block_bytes(0, BLOCK)));
    ASSERT_TRUE(is_sent(first, 1, true)) << first.kind << " " << first.payload.dump();

    // B knows of the stream once its first bytes are there.
    Client sub = b.client();
    ASSERT_TRUE(testing::wait_until([&] {
        Envelope listed = sub.exchange("net-streams");
        for (const Value& s : listed.payload.value("streams", Value::array())) {
            if (!s.value("initiated_locally", true)) pair.partner = s.value("stream_id", std::uint64_t{0});
        }
        return pair.partner != 0;
    }));
    subscribe(sub, pair, false);
    const auto paused_until = std::chrono::steady_clock::now() + 60s;

    Replies replies(sender);
    std::atomic<bool> stop{false};
    auto sending = std::async(std::launch::async, [&] {
        std::size_t n = 1;
        while (!stop.load() && sender.send("net-stream-send", op_send_payload(pair.stream, n + 1, block_bytes(n, BLOCK))))
            ++n;
        return n;
    });
    std::this_thread::sleep_until(paused_until);
    stop.store(true);
    const std::size_t blocks = sending.get();
    sender.send("net-stream-send",
                Value{{"stream_id", pair.stream}, {"data_b64", ""}, {"finish", true}, {"op_id", blocks + 1}});
    sender.send("net-streams");
    const Seen seen = read_subscription(sub, pair);
    const std::vector<Envelope> back = replies.wait_for(blocks);
    replies.done();

    ASSERT_EQ(back.size(), blocks) << "not every send was answered";
    std::string want = block_bytes(0, BLOCK);
    std::size_t failed = 0;
    for (std::size_t n = 1; n < blocks; ++n) {
        if (is_sent(back[n - 1], n + 1, true)) {
            want += block_bytes(n, BLOCK);
        } else {
            ASSERT_EQ(back[n - 1].kind, "error") << back[n - 1].payload.dump();
            ++failed;
        }
    }
    EXPECT_TRUE(is_sent(back.back(), blocks + 1, true)) << "the end: " << back.back().payload.dump();
    RecordProperty("sends", std::to_string(blocks));
    RecordProperty("sends_failed_at_the_bound", std::to_string(failed));
    expect_clean_end(seen);
    EXPECT_EQ(seen.bytes.size(), want.size()) << failed << " of " << blocks << " sends failed";
    EXPECT_TRUE(seen.bytes == want) << "the bytes differ";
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
    expect_clean_end(seen);
    EXPECT_EQ(seen.presence_seqs, (std::vector<std::uint64_t>{0, 1, 2}));

    // On a machine slow enough that the dials outlast the sender's bound
    // while the connection is behind, a waiting send fails at its bound and
    // puts nothing on the stream, and the sends after it go on once the
    // connection reads again: the log has every other chunk, in order, and
    // the end. Either way nothing accepted is lost.
    expect_every_chunk_but_the_failed(seen.bytes, CHUNKS, failed_at_the_bound(sending.get()));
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
        ASSERT_TRUE(sender.send("net-stream-send", send_payload(pair.stream, 0, std::nullopt, size)));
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
        expect_clean_end(seen);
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
