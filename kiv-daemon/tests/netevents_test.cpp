#include "broker/netevents.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/wait.h"
#include "json/b64.h"
#include "net/pairing/clock.h"
#include "proto/codec.h"
#include "support/conn_pair.h"
#include "support/lane_refusals.h"

namespace kiv {
namespace {

// Hosts bound to loopback never ask a time server; turn the correction off
// before any thread of this program starts.
const bool NTP_OFF = (set_ntp_enabled(false), true);

using json::Value;
using Conn = testing::ConnPair;

std::shared_ptr<const std::vector<std::uint8_t>> shared_bytes(std::string_view s) {
    return std::make_shared<const std::vector<std::uint8_t>>(s.begin(), s.end());
}

Envelope next_frame(Conn& conn) {
    auto frame = read_frame(conn.client);
    EXPECT_TRUE(frame.has_value()) << (frame ? "" : frame.error().text);
    return frame ? std::move(*frame) : Envelope::make("read failed");
}

std::string data_text(const Envelope& frame) {
    auto bytes = json::decode_b64(frame.payload.at("data_b64").get<std::string>());
    EXPECT_TRUE(bytes.has_value());
    return bytes ? std::string(bytes->begin(), bytes->end()) : "";
}

// A log as a subscriber sees it: counts how often it is fed.
struct CountingFeed final : NetFeed {
    std::atomic<int> fed{0};
    void feed() override { fed.fetch_add(1); }
};

// A network host with one stream pair on its loopback connection: what is
// sent on `stream` is read, and logged, by `partner`.
struct LoopbackPair {
    std::shared_ptr<NetHost> host;
    std::uint64_t conn_id = 0;
    std::uint64_t stream = 0;
    std::uint64_t partner = 0;

    LoopbackPair() {
        auto started = NetHost::start(NetHostConfig::make(generate_identity()));
        if (!started) stop(started.error());
        host = std::move(*started);
        auto conn = host->dial_loopback();
        if (!conn) stop(conn.error());
        auto opened = host->open_stream(conn->conn_id);
        if (!opened) stop(opened.error());
        conn_id = conn->conn_id;
        stream = *opened;
        partner = stream - 1;
    }

    [[noreturn]] static void stop(const IoError& error) {
        ADD_FAILURE() << error.text;
        std::abort();
    }
};

// Every event goes out as the frame of its own kind, with the record's fields.
TEST(ConnNetSubscriberTest, EachEventIsOneFrameOfItsKind) {
    Conn conn;
    std::shared_ptr<ConnNetSubscriber> sub = ConnNetSubscriber::of(conn.writer).value();
    auto from = std::make_shared<CountingFeed>();
    EXPECT_EQ(sub->stream_data(NetStreamChunk{4, 2, shared_bytes("bytes \x01\xff")}, *from), NetOffer::Taken);
    EXPECT_EQ(sub->stream_end(NetStreamEnd{4, 3, NetStreamEndCause::Finished, ""}, *from), NetOffer::Taken);
    EXPECT_EQ(sub->presence(NetPresenceRecord{9, "disconnected", 7, std::string(64, 'c')}, *from), NetOffer::Taken);
    EXPECT_EQ(sub->missed(NetMissed{std::nullopt, 10, 14, NetMissed::Cause::FellBehind}, *from), NetOffer::Taken);
    EXPECT_EQ(sub->missed(NetMissed{4, 8161, 10060, NetMissed::Cause::NotHeld}, *from), NetOffer::Taken);
    EXPECT_EQ(sub->missed(NetMissed{std::nullopt, 0, 3, NetMissed::Cause::NotHeld}, *from), NetOffer::Taken);
    EXPECT_EQ(sub->stream_end(NetStreamEnd{5, 12, NetStreamEndCause::Reset, "stream reset by peer with code 0"}, *from),
              NetOffer::Taken);
    EXPECT_EQ(sub->stream_end(NetStreamEnd{6, 0, NetStreamEndCause::ConnectionLost, "connection lost: idle timeout"},
                              *from),
              NetOffer::Taken);
    sub->taken_over(NetSlotLost{4, 3});
    sub->taken_over(NetSlotLost{std::nullopt, 15});

    Envelope data = next_frame(conn);
    EXPECT_EQ(data.kind, "net-stream-data");
    EXPECT_EQ(data.payload.at("stream_id"), 4);
    EXPECT_EQ(data.payload.at("seq"), 2);
    EXPECT_EQ(data_text(data), "bytes \x01\xff");
    Envelope eof = next_frame(conn);
    EXPECT_EQ(eof.kind, "net-stream-eof");
    EXPECT_EQ(eof.payload, (Value{{"stream_id", 4}, {"next_seq", 3}}));
    Envelope presence = next_frame(conn);
    EXPECT_EQ(presence.kind, "net-presence-event");
    EXPECT_EQ(presence.payload, (Value{{"seq", 9}, {"kind", "disconnected"}, {"conn_id", 7},
                                       {"remote_id_hex", std::string(64, 'c')}}));
    // What ends or skips a subscription is a notice of its own kind, never an
    // "error": it names the subscription, the cause, where it goes on (or
    // ended) and what it missed.
    const Value notices[] = {
        {{"cause", "fell-behind"},
         {"next_seq", 14},
         {"missed_from", 10},
         {"message", "presence subscription fell behind: events 10 to 13 are no longer held; it goes on from seq 14"}},
        {{"stream_id", 4},
         {"cause", "not-held"},
         {"next_seq", 10060},
         {"missed_from", 8161},
         {"message", "stream 4 subscription: chunks 8161 to 10059 are no longer held; it goes on from seq 10060"}},
        {{"cause", "not-held"},
         {"next_seq", 3},
         {"missed_from", 0},
         {"message", "presence subscription: events 0 to 2 are no longer held; it goes on from seq 3"}},
        {{"stream_id", 5},
         {"cause", "reset"},
         {"next_seq", 12},
         {"message", "stream 5 ended at next_seq 12 without its peer's finish: stream reset by peer with code 0"}},
        {{"stream_id", 6},
         {"cause", "connection-lost"},
         {"next_seq", 0},
         {"message", "stream 6 ended at next_seq 0 without its peer's finish: connection lost: idle timeout"}},
        {{"stream_id", 4},
         {"cause", "taken-over"},
         {"next_seq", 3},
         {"message", "stream 4 subscription taken over by another connection; subscribe again from seq 3"}},
        {{"cause", "taken-over"},
         {"next_seq", 15},
         {"message", "presence subscription taken over by another connection; subscribe again from seq 15"}},
    };
    for (const Value& want : notices) {
        Envelope notice = next_frame(conn);
        EXPECT_EQ(notice.kind, "net-subscription-notice");
        EXPECT_EQ(notice.payload, want);
    }
    EXPECT_EQ(from->fed.load(), 0);
}

// One connection is one subscriber, whichever request asks for it.
TEST(ConnNetSubscriberTest, OneSubscriberPerConnection) {
    Conn a, b;
    EXPECT_EQ(ConnNetSubscriber::of(a.writer).value(), ConnNetSubscriber::of(a.writer).value());
    EXPECT_NE(ConnNetSubscriber::of(a.writer).value(), ConnNetSubscriber::of(b.writer).value());
}

// The connection's end closes its subscriber: a shut-down or released
// connection refuses every event.
TEST(ConnNetSubscriberTest, AClosedConnectionRefusesEvents) {
    Conn shut;
    std::shared_ptr<ConnNetSubscriber> sub = ConnNetSubscriber::of(shut.writer).value();
    auto from = std::make_shared<CountingFeed>();
    shut.writer->shut_down();
    EXPECT_EQ(sub->stream_end(NetStreamEnd{1, 0, NetStreamEndCause::Finished, ""}, *from), NetOffer::Gone);

    std::shared_ptr<ConnNetSubscriber> orphan;
    {
        Conn released;
        orphan = ConnNetSubscriber::of(released.writer).value();
    }
    EXPECT_EQ(orphan->presence(NetPresenceRecord{0, "connected", 1, "ab"}, *from), NetOffer::Gone);
}

// A client that reads nothing never holds up whoever offers events: they are
// queued until the queue is full, and then refused as Full (not Gone). When
// the client reads again it gets everything that was taken, in order, the
// log that was refused is fed once (so it can offer what it owes), and the
// connection takes events again.
TEST(ConnNetSubscriberTest, APausedClientFillsTheQueueAndKeepsItsConnection) {
    Conn conn;
    std::shared_ptr<ConnNetSubscriber> sub = ConnNetSubscriber::of(conn.writer).value();
    auto from = std::make_shared<CountingFeed>();
    const std::size_t limit = ConnNetSubscriber::QUEUE_CAP + (std::size_t{1} << 20);
    NetOffer last = NetOffer::Taken;
    auto offering = std::async(std::launch::async, [&] {
        std::size_t taken = 0;
        while (taken < limit && (last = sub->stream_data(NetStreamChunk{3, taken, shared_bytes(std::to_string(taken))},
                                                         *from)) == NetOffer::Taken) {
            ++taken;
        }
        return taken;
    });
    // A fault that makes the offers wait fails here instead of hanging.
    if (offering.wait_for(testing::WAIT_LIMIT) != std::future_status::ready) {
        ADD_FAILURE() << "an offer waited for the paused client";
        conn.writer->shut_down();
    }
    const std::size_t taken = offering.get();
    ASSERT_LT(taken, limit) << "the queue never refused";
    EXPECT_GE(taken, ConnNetSubscriber::QUEUE_CAP);
    EXPECT_EQ(last, NetOffer::Full);
    EXPECT_EQ(from->fed.load(), 0);
    for (std::size_t seq = 0; seq < taken; ++seq) {
        Envelope data = next_frame(conn);
        if (data.kind != "net-stream-data" || data.payload.at("seq") != seq || data_text(data) != std::to_string(seq)) {
            ADD_FAILURE() << "at " << seq << ": " << data.kind << " " << data.payload.dump();
            return;
        }
    }
    EXPECT_TRUE(testing::wait_until([&] { return from->fed.load() > 0; }));
    EXPECT_EQ(from->fed.load(), 1);
    EXPECT_EQ(sub->presence(NetPresenceRecord{0, "connected", 1, "ab"}, *from), NetOffer::Taken);
    EXPECT_EQ(next_frame(conn).kind, "net-presence-event");
}

// A client that reads nothing holds, in its lane, at most the lane's bytes
// of chunks, whatever their size, while a whole presence replay still fits
// an empty lane: every event of a full presence log is taken.
TEST(ConnNetSubscriberTest, AStalledClientHoldsAtMostTheLanesBytesAndAPresenceReplayFits) {
    auto from = std::make_shared<CountingFeed>();
    testing::LaneRefusals refusals;
    for (const std::size_t size : {std::size_t{16} << 10, std::size_t{64} << 10, std::size_t{1} << 20}) {
        SCOPED_TRACE(size);
        Conn conn;
        std::shared_ptr<ConnNetSubscriber> sub = ConnNetSubscriber::of(conn.writer).value();
        const auto bytes = std::make_shared<const std::vector<std::uint8_t>>(size, std::uint8_t{'x'});
        std::size_t taken = 0;
        while (taken < ConnNetSubscriber::QUEUE_CAP &&
               sub->stream_data(NetStreamChunk{3, taken, bytes}, *from) == NetOffer::Taken) {
            ++taken;
        }
        const auto refused = refusals.take();
        ASSERT_EQ(refused.size(), 1u) << taken << " taken";
        // Full for its bytes: the next chunk would have taken it past them.
        const std::size_t held = refused.front().second;
        EXPECT_LE(held, ConnNetSubscriber::QUEUE_BYTES);
        EXPECT_GT(held + size, ConnNetSubscriber::QUEUE_BYTES);
    }
    Conn conn;
    std::shared_ptr<ConnNetSubscriber> sub = ConnNetSubscriber::of(conn.writer).value();
    const std::string peer(64, 'f');
    std::size_t taken = 0;
    while (taken < PRESENCE_LOG_CAP &&
           sub->presence(NetPresenceRecord{taken, "disconnected", taken, peer}, *from) == NetOffer::Taken) {
        ++taken;
    }
    EXPECT_EQ(taken, PRESENCE_LOG_CAP);
    EXPECT_TRUE(refusals.take().empty());
}

// Through a real host, with a client that reads nothing: as long as the
// connection's queue has room the stream's reader (a runtime worker) never
// waits for it, so sends far beyond what the connection's socket holds go
// through at once, and the client reads them all when it reads again.
TEST(ConnNetSubscriberTest, APausedSubscriberNeverHoldsUpTheHost) {
    LoopbackPair pair;
    NetHost& net = *pair.host;
    Conn paused;
    ASSERT_TRUE(net.subscribe_stream(pair.partner, ConnNetSubscriber::of(paused.writer).value(), 0).has_value());
    std::vector<std::uint8_t> bytes(std::size_t{2} << 20);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    auto sent = net.send_stream(pair.stream, bytes, true);
    ASSERT_TRUE(sent.has_value()) << sent.error().text;

    std::string got;
    for (std::uint64_t seq = 0;; ++seq) {
        Envelope frame = next_frame(paused);
        if (frame.kind == "net-stream-eof") {
            EXPECT_EQ(frame.payload.at("next_seq"), seq);
            break;
        }
        ASSERT_EQ(frame.kind, "net-stream-data");
        ASSERT_EQ(frame.payload.at("seq"), seq);
        got += data_text(frame);
    }
    EXPECT_EQ(got, std::string(bytes.begin(), bytes.end()));
}

// Through a real host: what the loopback partner reads reaches the
// subscribed connection as frames; after the connection's unsubscribe, a
// second connection's slot is left alone.
TEST(ConnNetSubscriberTest, ALoopbackStreamReachesTheConnectionAndUnsubscribeKeepsOthers) {
    ASSERT_TRUE(NTP_OFF);
    LoopbackPair pair;
    NetHost& net = *pair.host;
    const std::uint64_t partner = pair.partner;

    Conn first, second;
    ASSERT_TRUE(net.subscribe_stream(partner, ConnNetSubscriber::of(first.writer).value(), 0).has_value());
    ASSERT_TRUE(net.send_stream(pair.stream, std::vector<std::uint8_t>{'h', 'i'}, false).has_value());
    Envelope data = next_frame(first);
    EXPECT_EQ(data.kind, "net-stream-data");
    EXPECT_EQ(data_text(data), "hi");

    net.subscribe_presence(ConnNetSubscriber::of(second.writer).value(), 0);
    const std::uint64_t subs[] = {partner};
    unsubscribe_connection(net, subs, true, first.writer);  // presence is held by `second`
    ASSERT_TRUE(net.subscribe_stream(partner, ConnNetSubscriber::of(second.writer).value(), 1).has_value());
    unsubscribe_connection(net, subs, false, first.writer);  // the stream slot too
    ASSERT_TRUE(net.send_stream(pair.stream, {}, true).has_value());
    Envelope eof = next_frame(second);
    EXPECT_EQ(eof.kind, "net-stream-eof");
    EXPECT_EQ(eof.payload.at("next_seq"), 1);

    std::vector<NetStreamInfo> infos = net.list_streams();
    ASSERT_EQ(infos.size(), 2u);
    for (const NetStreamInfo& info : infos) {
        EXPECT_EQ(info.conn_id, pair.conn_id);
        EXPECT_EQ(info.initiated_locally, info.stream_id == pair.stream);
        EXPECT_EQ(info.finished, info.stream_id == partner);
    }
}

}  // namespace
}  // namespace kiv
