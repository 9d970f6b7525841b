#include "netevents.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "codec.h"
#include "json/b64.h"
#include "net/pairing/clock.h"
#include "support/conn_pair.h"

namespace kiv {
namespace {

// Hosts bound to loopback never ask a time server; turn the correction off
// before any thread of this program starts.
const bool kNtpOff = (set_ntp_enabled(false), true);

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

// Every event goes out as the frame of its own kind, with the record's fields.
TEST(ConnNetSubscriberTest, EachEventIsOneFrameOfItsKind) {
    Conn conn;
    std::shared_ptr<ConnNetSubscriber> sub = ConnNetSubscriber::of(conn.writer);
    EXPECT_TRUE(sub->stream_data(NetStreamChunk{4, 2, shared_bytes("bytes \x01\xff")}));
    EXPECT_TRUE(sub->stream_end(NetStreamEnd{4, 3}));
    EXPECT_TRUE(sub->presence(NetPresenceRecord{9, "disconnected", 7, std::string(64, 'c')}));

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
}

// One connection is one subscriber, whichever request asks for it.
TEST(ConnNetSubscriberTest, OneSubscriberPerConnection) {
    Conn a, b;
    EXPECT_EQ(ConnNetSubscriber::of(a.writer), ConnNetSubscriber::of(a.writer));
    EXPECT_NE(ConnNetSubscriber::of(a.writer), ConnNetSubscriber::of(b.writer));
}

// A shut-down or released connection is skipped: nothing is written and the
// event counts as not delivered.
TEST(ConnNetSubscriberTest, AGoneConnectionIsSkipped) {
    Conn shut;
    std::shared_ptr<ConnNetSubscriber> sub = ConnNetSubscriber::of(shut.writer);
    shut.writer->shut_down();
    EXPECT_FALSE(sub->stream_end(NetStreamEnd{1, 0}));

    std::shared_ptr<ConnNetSubscriber> orphan;
    {
        Conn released;
        orphan = ConnNetSubscriber::of(released.writer);
    }
    EXPECT_FALSE(orphan->presence(NetPresenceRecord{0, "connected", 1, "ab"}));
}

// Through a real host: what the loopback partner reads reaches the
// subscribed connection as frames; after the connection's unsubscribe, a
// second connection's slot is left alone.
TEST(ConnNetSubscriberTest, ALoopbackStreamReachesTheConnectionAndUnsubscribeKeepsOthers) {
    ASSERT_TRUE(kNtpOff);
    auto host = NetHost::start(NetHostConfig::make(generate_identity()));
    ASSERT_TRUE(host.has_value()) << host.error().text;
    NetHost& net = **host;
    auto conn = net.dial_loopback();
    ASSERT_TRUE(conn.has_value());
    auto stream = net.open_stream(conn->conn_id);
    ASSERT_TRUE(stream.has_value()) << stream.error().text;
    const std::uint64_t partner = *stream - 1;

    Conn first, second;
    ASSERT_TRUE(net.subscribe_stream(partner, ConnNetSubscriber::of(first.writer), 0).has_value());
    ASSERT_TRUE(net.send_stream(*stream, std::vector<std::uint8_t>{'h', 'i'}, false).has_value());
    Envelope data = next_frame(first);
    EXPECT_EQ(data.kind, "net-stream-data");
    EXPECT_EQ(data_text(data), "hi");

    net.subscribe_presence(ConnNetSubscriber::of(second.writer), 0);
    const std::uint64_t subs[] = {partner};
    unsubscribe_connection(net, subs, true, first.writer);  // presence is held by `second`
    ASSERT_TRUE(net.subscribe_stream(partner, ConnNetSubscriber::of(second.writer), 1).has_value());
    unsubscribe_connection(net, subs, false, first.writer);  // the stream slot too
    ASSERT_TRUE(net.send_stream(*stream, {}, true).has_value());
    Envelope eof = next_frame(second);
    EXPECT_EQ(eof.kind, "net-stream-eof");
    EXPECT_EQ(eof.payload.at("next_seq"), 1);

    std::vector<NetStreamInfo> infos = to_stream_infos(net.list_streams());
    ASSERT_EQ(infos.size(), 2u);
    for (const NetStreamInfo& info : infos) {
        EXPECT_EQ(info.conn_id, conn->conn_id);
        EXPECT_EQ(info.initiated_locally, info.stream_id == *stream);
        EXPECT_EQ(info.finished, info.stream_id == partner);
    }
}

}  // namespace
}  // namespace kiv
