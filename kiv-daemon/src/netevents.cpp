/*
 * Connects the network host's logs to broker control connections. ConnNetSubscriber turns each
 * stream chunk, stream end and presence record into an envelope and writes it through the
 * connection's writer. Each writer caches one subscriber under its net_mutex_, so subscribe and
 * unsubscribe see the same object. The remaining functions copy host records into protocol
 * messages field by field.
 */
#include "netevents.h"

#include <mutex>

namespace kiv {

std::shared_ptr<ConnNetSubscriber> ConnNetSubscriber::of(const ConnWriterRef& conn) {
    // Holding the lock makes concurrent first callers share one subscriber rather than each
    // creating its own.
    std::lock_guard lock(conn->net_mutex_);
    if (!conn->net_subscriber_) conn->net_subscriber_ = std::make_shared<ConnNetSubscriber>(conn);
    return conn->net_subscriber_;
}

// Returns false for a released or already broken writer without writing; otherwise it reports
// whether this write broke it.
bool ConnNetSubscriber::deliver(const Envelope& envelope) {
    ConnWriterRef conn = conn_.lock();
    if (!conn || conn->is_broken()) return false;
    send_envelope(*conn, envelope);
    return !conn->is_broken();
}

bool ConnNetSubscriber::stream_data(const NetStreamChunk& chunk) {
    return deliver(net_stream_data_envelope(chunk.stream_id, chunk.seq, *chunk.bytes));
}

bool ConnNetSubscriber::stream_end(const NetStreamEnd& end) {
    return deliver(net_stream_eof_envelope(end.stream_id, end.next_seq));
}

bool ConnNetSubscriber::presence(const NetPresenceRecord& event) {
    return deliver(net_presence_event_envelope(to_presence_event(event)));
}

void unsubscribe_connection(NetHost& net, std::span<const std::uint64_t> stream_subs, bool presence_sub,
                            const ConnWriterRef& conn) {
    // Returning early avoids creating a subscriber when there is nothing to clear.
    if (stream_subs.empty() && !presence_sub) return;
    NetSubscriberRef subscriber = ConnNetSubscriber::of(conn);
    // Each id is cleared once per appearance, in the order given.
    for (std::uint64_t id : stream_subs) net.unsubscribe_stream(id, subscriber);
    if (presence_sub) net.unsubscribe_presence(subscriber);
}

NetStreamInfo to_stream_info(const NetStreamRecord& record) {
    return NetStreamInfo{record.stream_id, record.conn_id,  record.remote_id_hex,
                         record.next_seq,  record.finished, record.initiated_locally};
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
