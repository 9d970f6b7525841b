#pragma once
// What joins the network host to the broker's control connections: a
// connection as a subscriber of the host's stream and presence logs, and the
// host's records as control-protocol messages.
//
// Lock order: a log of the host, then the outbox's mutex (outbox.h). The
// connection's sender holds neither while it writes to the connection.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>

#include "broker/broker_writer.h"
#include "broker/outbox.h"
#include "net/nethost.h"
#include "proto/msg.h"

namespace kiv {

// ConnNetSubscriber: one control connection as the subscriber of the stream
// and presence logs it asked for. The host's runtime workers must never wait
// for a client, so events only go into a bounded lane of the connection's
// outbox; the connection's sender writes each as one frame
// ("net-stream-data", "net-stream-eof", "net-presence-event"), waiting there
// for a client that reads slowly. An event that finds the lane full is
// refused, and the log that offered it drops this subscriber from its slot:
// the connection loses that subscription (the client hears nothing more from
// that log and may subscribe again from the seq it has seen), never the
// connection itself. What was queued is still written.
//
// The lane opens with the subscriber (at the connection's first
// subscription); the connection's end (ConnWriter::shut_down or its release)
// closes its outbox, and with it the lane: a closed subscriber refuses every
// event. It holds no reference to the writer: the writer keeps it.
class ConnNetSubscriber final : public NetSubscriber {
public:
    // One whole stream replay and one whole presence replay fit at once. The
    // queued chunks share their bytes with the stream logs.
    static constexpr std::size_t QUEUE_CAP = STREAM_LOG_CAP + PRESENCE_LOG_CAP;

    // The connection's one subscriber, made (and its lane opened) on first
    // use; every call for the same writer gives the same object, so a slot
    // taken through one request is recognised by the connection's
    // unsubscribe. Errors: those of Outbox::open_lane; the next call tries
    // again.
    static IoResult<std::shared_ptr<ConnNetSubscriber>> of(const ConnWriterRef& conn);

    // Each queues the event without waiting; false when the lane is full or
    // the connection's outbox has ended.
    bool stream_data(const NetStreamChunk& chunk) override;
    bool stream_end(const NetStreamEnd& end) override;
    bool presence(const NetPresenceRecord& event) override;

    using Event = std::variant<NetStreamChunk, NetStreamEnd, NetPresenceRecord>;
    // For `of`, with the lane it opened.
    explicit ConnNetSubscriber(OutboxLane lane) : lane_(std::move(lane)) {}

private:
    bool offer(Event event);

    OutboxLane lane_;
};

// Clears the connection's slots in the host's logs: each stream it
// subscribed to (once per recorded subscription, in order), then presence
// when it subscribed to it. A slot another connection took meanwhile stays.
void unsubscribe_connection(NetHost& net, std::span<const std::uint64_t> stream_subs, bool presence_sub,
                            const ConnWriterRef& conn);

// The host's presence record as the message that carries it.
NetPresenceEvent to_presence_event(const NetPresenceRecord& record);

}  // namespace kiv
