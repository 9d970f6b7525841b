#pragma once
// What joins the network host to the broker's control connections: a
// connection as a subscriber of the host's stream and presence logs, and the
// host's records as control-protocol messages.
//
// Lock order: a log of the host, then a subscriber's own mutex, then its
// queue's. The subscriber's writer thread holds none of them while it writes
// to the connection.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <variant>
#include <vector>

#include "broker/broker_writer.h"
#include "broker/channel.h"
#include "net/nethost.h"
#include "proto/msg.h"

namespace kiv {

// ConnNetSubscriber: one control connection as the subscriber of the stream
// and presence logs it asked for. The host's runtime workers must never wait
// for a client, so events only go into a bounded queue; a writer thread of
// the subscriber's own writes each as one frame ("net-stream-data",
// "net-stream-eof", "net-presence-event") through the connection's
// ConnWriter, waiting there for a client that reads slowly. An event that
// finds the queue full is refused, and the log that offered it drops this
// subscriber from its slot: the connection loses that subscription (the
// client hears nothing more from that log and may subscribe again from the
// seq it has seen), never the connection itself. What was queued is still
// written.
//
// The writer thread starts with the subscriber (at the connection's first
// subscription) and ends once the queue is closed and emptied, or at the
// first failed write; the connection's end (ConnWriter::shut_down or its
// release) closes the queue. A closed subscriber refuses every event. It
// holds the writer weakly: the writer keeps it.
class ConnNetSubscriber final : public NetSubscriber {
public:
    // One whole stream replay and one whole presence replay fit at once. The
    // queued chunks share their bytes with the stream logs.
    static constexpr std::size_t QUEUE_CAP = STREAM_LOG_CAP + PRESENCE_LOG_CAP;

    // The connection's one subscriber, made (and its writer thread started)
    // on first use; every call for the same writer gives the same object, so
    // a slot taken through one request is recognised by the connection's
    // unsubscribe.
    static std::shared_ptr<ConnNetSubscriber> of(const ConnWriterRef& conn);

    // Each queues the event without waiting; false when the queue is full or
    // closed, or the writer thread has ended.
    bool stream_data(const NetStreamChunk& chunk) override;
    bool stream_end(const NetStreamEnd& end) override;
    bool presence(const NetPresenceRecord& event) override;

    // Closes the queue: the writer thread writes what is queued and ends.
    void close();

    using Event = std::variant<NetStreamChunk, NetStreamEnd, NetPresenceRecord>;
    // For `of`, which starts the writer thread on the receiving side.
    explicit ConnNetSubscriber(Sender<Event> queue) : queue_(std::move(queue)) {}

private:
    bool offer(Event event);

    std::mutex mutex_;
    Sender<Event> queue_;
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
