#include "broker/netevents.h"

#include "base/thread.h"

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

// The writer thread: holds the connection only while it writes to it.
void write_events(const std::weak_ptr<ConnWriter>& weak, Receiver<ConnNetSubscriber::Event>& queue) {
    while (auto event = queue.recv()) {
        ConnWriterRef conn = weak.lock();
        if (!conn) return;
        send_envelope(*conn, envelope_of(*event));
        if (conn->is_broken()) return;
    }
}

}  // namespace

std::shared_ptr<ConnNetSubscriber> ConnNetSubscriber::of(const ConnWriterRef& conn) {
    return conn->net_subscriber([&conn] {
        auto [tx, rx] = bounded_channel<Event>(QUEUE_CAP);
        auto rx_holder = std::make_shared<Receiver<Event>>(std::move(rx));
        spawn_thread([weak = std::weak_ptr<ConnWriter>(conn), rx_holder] { write_events(weak, *rx_holder); });
        return std::make_shared<ConnNetSubscriber>(std::move(tx));
    });
}

bool ConnNetSubscriber::offer(Event event) {
    std::lock_guard lock(mutex_);
    return queue_.try_send(std::move(event)).has_value();
}

bool ConnNetSubscriber::stream_data(const NetStreamChunk& chunk) { return offer(chunk); }

bool ConnNetSubscriber::stream_end(const NetStreamEnd& end) { return offer(end); }

bool ConnNetSubscriber::presence(const NetPresenceRecord& event) { return offer(event); }

void ConnNetSubscriber::close() {
    std::lock_guard lock(mutex_);
    queue_.reset();
}

void unsubscribe_connection(NetHost& net, std::span<const std::uint64_t> stream_subs, bool presence_sub,
                            const ConnWriterRef& conn) {
    if (stream_subs.empty() && !presence_sub) return;
    NetSubscriberRef subscriber = ConnNetSubscriber::of(conn);
    for (std::uint64_t id : stream_subs) net.unsubscribe_stream(id, subscriber);
    if (presence_sub) net.unsubscribe_presence(subscriber);
}

NetStreamInfo to_stream_info(const NetStreamRecord& record) {
    return NetStreamInfo{record.stream_id, record.conn_id, record.remote_id_hex,
                         record.next_seq, record.finished, record.initiated_locally};
}

std::vector<NetStreamInfo> to_stream_infos(const std::vector<NetStreamRecord>& records) {
    std::vector<NetStreamInfo> out;
    out.reserve(records.size());
    for (const NetStreamRecord& record : records) out.push_back(to_stream_info(record));
    return out;
}

NetPresenceEvent to_presence_event(const NetPresenceRecord& record) {
    return NetPresenceEvent{record.seq, record.kind, record.conn_id, record.remote_id_hex};
}

}  // namespace kiv
