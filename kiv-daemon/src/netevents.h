#pragma once
// What joins the network host to the broker's control connections: a
// connection as a subscriber of the host's stream and presence logs, and the
// host's records as control-protocol messages.
//
// Lock order: a log of the host before the connection's ConnWriter.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "broker_writer.h"
#include "msg.h"
#include "net/nethost.h"

namespace kiv {

// ConnNetSubscriber: one control connection as the subscriber of the stream
// and presence logs it asked for. Each event goes out as one frame
// ("net-stream-data", "net-stream-eof", "net-presence-event") written
// through the connection's ConnWriter while the log's lock is held; a broken
// or released writer is skipped and a write error ignored (the subscription
// stays). It holds the writer weakly: the writer keeps it (ConnWriter is the
// connection's identity, this is its face towards the host).
class ConnNetSubscriber final : public NetSubscriber {
public:
    // The connection's one subscriber, made on first use; every call for the
    // same writer gives the same object, so a slot taken through one request
    // is recognised by the connection's unsubscribe.
    static std::shared_ptr<ConnNetSubscriber> of(const ConnWriterRef& conn);

    explicit ConnNetSubscriber(std::weak_ptr<ConnWriter> conn) : conn_(std::move(conn)) {}

    // Each answers whether the frame was written.
    bool stream_data(const NetStreamChunk& chunk) override;
    bool stream_end(const NetStreamEnd& end) override;
    bool presence(const NetPresenceRecord& event) override;

private:
    bool deliver(const Envelope& envelope);

    std::weak_ptr<ConnWriter> conn_;
};

// Clears the connection's slots in the host's logs: each stream it
// subscribed to (once per recorded subscription, in order), then presence
// when it subscribed to it. A slot another connection took meanwhile stays.
void unsubscribe_connection(NetHost& net, std::span<const std::uint64_t> stream_subs, bool presence_sub,
                            const ConnWriterRef& conn);

// The host's records as the messages that carry them.
NetStreamInfo to_stream_info(const NetStreamRecord& record);
std::vector<NetStreamInfo> to_stream_infos(const std::vector<NetStreamRecord>& records);
NetPresenceEvent to_presence_event(const NetPresenceRecord& record);

}  // namespace kiv
