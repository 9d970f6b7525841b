#include "broker/netevents.h"

namespace kiv {

namespace {

Envelope envelope_of(const ConnNetSubscriber::Event& event) {
    if (const auto* chunk = std::get_if<NetStreamChunk>(&event)) {
        return net_stream_data_envelope(chunk->stream_id, chunk->seq, *chunk->bytes);
    }
    if (const auto* end = std::get_if<NetStreamEnd>(&event)) {
        return net_stream_eof_envelope(end->stream_id, end->next_seq);
    }
    return net_presence_event_envelope(to_presence_event(std::get<NetPresenceRecord>(event)));
}

}  // namespace

IoResult<std::shared_ptr<ConnNetSubscriber>> ConnNetSubscriber::of(const ConnWriterRef& conn) {
    return conn->net_subscriber([&conn]() -> IoResult<std::shared_ptr<ConnNetSubscriber>> {
        auto lane = Outbox::open_lane(conn, QUEUE_CAP);
        if (!lane) return std::unexpected(std::move(lane.error()));
        return std::make_shared<ConnNetSubscriber>(std::move(*lane));
    });
}

// The event is encoded on the connection's sender, when its turn comes, not
// on the runtime worker that offers it.
bool ConnNetSubscriber::offer(Event event) {
    return lane_
        .offer(OutboxItem::writing([event = std::move(event)](ConnWriter& conn) {
            send_envelope(conn, envelope_of(event));
            return conn.is_broken() ? ItemEnd::Failed : ItemEnd::Written;
        }))
        .has_value();
}

bool ConnNetSubscriber::stream_data(const NetStreamChunk& chunk) { return offer(chunk); }

bool ConnNetSubscriber::stream_end(const NetStreamEnd& end) { return offer(end); }

bool ConnNetSubscriber::presence(const NetPresenceRecord& event) { return offer(event); }

void unsubscribe_connection(NetHost& net, std::span<const std::uint64_t> stream_subs, bool presence_sub,
                            const ConnWriterRef& conn) {
    if (stream_subs.empty() && !presence_sub) return;
    // Made by the subscriptions recorded, so this takes no start.
    auto made = ConnNetSubscriber::of(conn);
    if (!made) return;
    NetSubscriberRef subscriber = std::move(*made);
    for (std::uint64_t id : stream_subs) net.unsubscribe_stream(id, subscriber);
    if (presence_sub) net.unsubscribe_presence(subscriber);
}

NetPresenceEvent to_presence_event(const NetPresenceRecord& record) {
    return NetPresenceEvent{record.seq, record.kind, record.conn_id, record.remote_id_hex};
}

}  // namespace kiv
