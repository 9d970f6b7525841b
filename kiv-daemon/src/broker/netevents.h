#pragma once
// What joins the network host to the broker's control connections: a
// connection as a subscriber of the host's stream and presence logs, and the
// host's records as control-protocol messages.
//
// Lock order: a log of the host, then the subscriber's own mutex or the
// outbox's mutex (outbox.h), never both. The connection's sender holds none
// of them while it writes to the connection, and feeds the logs with none
// held.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "broker/broker_writer.h"
#include "broker/outbox.h"
#include "net/nethost.h"
#include "proto/msg.h"

namespace kiv {

// ConnNetSubscriber: one control connection as the subscriber of the stream
// and presence logs it asked for. The host's runtime workers must never wait
// for a client, so events only go into a bounded lane of the connection's
// outbox; the connection's sender writes each as one frame
// ("net-stream-data", "net-stream-eof", "net-presence-event", or
// "net-subscription-notice"), waiting there for a client that reads slowly.
// An event that finds the lane full (of events, or of their bytes) is
// refused as Full: the log keeps what it owes and the subscriber its slot,
// and once the sender has emptied half the lane the subscriber feeds every
// log that it refused, so a stream's reader and with it the stream's sender
// wait for the client instead of losing it. What ends or skips a
// subscription is a notice, never an "error" (the answer to a request): a
// subscription another connection takes over, with the seq to subscribe
// again from; entries no longer held, whether a subscription asked for them
// too late or presence lost them before it had room; and a stream that
// ended by a reset or the loss of its connection ("net-stream-eof" is only
// for the peer's finish).
//
// The lane opens with the subscriber (at the connection's first
// subscription); the connection's end (ConnWriter::shut_down or its release)
// closes its outbox, and with it the lane: a closed subscriber answers Gone
// to every event, and the logs it had refused are fed at once, so they let
// it go. It holds no reference to the writer: the writer keeps it.
class ConnNetSubscriber final : public NetSubscriber {
public:
    // The lane holds at most QUEUE_CAP events and QUEUE_BYTES (4 MiB) of
    // their weight: each event itself and the bytes it carries, which a
    // queued chunk shares with its stream's log. So a subscriber that reads
    // nothing holds no more than that beyond what the logs keep, and its
    // streams' readers wait from there, whatever the size of their chunks.
    // One whole presence replay fits (an event weighs some 200 bytes).
    static constexpr std::size_t QUEUE_CAP = STREAM_LOG_CAP + PRESENCE_LOG_CAP;
    static constexpr std::size_t QUEUE_BYTES = std::size_t{4} << 20;

    // The connection's one subscriber, made (and its lane opened) on first
    // use; every call for the same writer gives the same object, so a slot
    // taken through one request is recognised by the connection's
    // unsubscribe. Errors: those of Outbox::open_lane; the next call tries
    // again.
    static IoResult<std::shared_ptr<ConnNetSubscriber>> of(const ConnWriterRef& conn);

    // Each queues the event without waiting: Full when the lane is full (the
    // log is fed once it has room again), Gone when the connection's outbox
    // has ended.
    NetOffer stream_data(const NetStreamChunk& chunk, NetFeed& from) override;
    NetOffer stream_end(const NetStreamEnd& end, NetFeed& from) override;
    NetOffer presence(const NetPresenceRecord& event, NetFeed& from) override;
    NetOffer missed(const NetMissed& missed, NetFeed& from) override;
    // Queued outside the lane's bound: one per subscription taken over.
    void taken_over(const NetSlotLost& lost) override;

    // The notices of the events above; that of an end only for a reset or a
    // loss (a finish is "net-stream-eof").
    static NetSubscriptionNotice notice_of(const NetSlotLost& lost);
    static NetSubscriptionNotice notice_of(const NetMissed& missed);
    static NetSubscriptionNotice notice_of(const NetStreamEnd& end);

    using Event = std::variant<NetStreamChunk, NetStreamEnd, NetPresenceRecord, NetMissed, NetSlotLost>;
    ConnNetSubscriber() = default;

private:
    NetOffer offer(const Event& event, NetFeed& from);
    // The lane has room again, or the connection ended: feeds the logs it refused.
    void room();

    OutboxLane lane_;
    std::mutex mutex_;
    std::atomic<std::uint64_t> rooms_{0};  // calls of room(), changed under `mutex_`
    std::vector<std::weak_ptr<NetFeed>> refused_;
};

// Clears the connection's slots in the host's logs: each stream it
// subscribed to (once per recorded subscription, in order), then presence
// when it subscribed to it. A slot another connection took meanwhile stays.
void unsubscribe_connection(NetHost& net, std::span<const std::uint64_t> stream_subs, bool presence_sub,
                            const ConnWriterRef& conn);

// The host's presence record as the message that carries it.
NetPresenceEvent to_presence_event(const NetPresenceRecord& record);

}  // namespace kiv
