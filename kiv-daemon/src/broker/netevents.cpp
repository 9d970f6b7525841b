/*
 * Delivers network stream and presence events to a connection's outbox lane on behalf of net
 * feeds. The subscriber is made through the connection's net_subscriber with a lane capped in both
 * count and bytes. An offer that finds the lane full records the offering feed. When the lane
 * reports room, room bumps a counter and calls feed on each recorded feed so it can offer again.
 * Events are encoded into envelopes only when the connection's sender writes them, and the
 * notice_of functions phrase the missed, taken-over and abnormal-end notices.
 */
#include "broker/netevents.h"

#include <algorithm>

#include <fmt/format.h>

namespace kiv {

namespace {

Envelope envelope_of(const ConnNetSubscriber::Event& event) {
    if (const auto* chunk = std::get_if<NetStreamChunk>(&event)) {
        return net_stream_data_envelope(chunk->stream_id, chunk->seq, *chunk->bytes);
    }
    if (const auto* end = std::get_if<NetStreamEnd>(&event)) {
        // A finished stream becomes an end-of-file envelope at next_seq; any other cause becomes a
        // notice.
        if (end->cause == NetStreamEndCause::Finished) return net_stream_eof_envelope(end->stream_id, end->next_seq);
        return to_envelope(ConnNetSubscriber::notice_of(*end));
    }
    if (const auto* missed = std::get_if<NetMissed>(&event)) return to_envelope(ConnNetSubscriber::notice_of(*missed));
    if (const auto* lost = std::get_if<NetSlotLost>(&event)) return to_envelope(ConnNetSubscriber::notice_of(*lost));
    // Anything not matched above is read as a presence record.
    return net_presence_event_envelope(to_presence_event(std::get<NetPresenceRecord>(event)));
}

// What an event holds while it waits in the lane: itself, and the bytes it
// carries.
std::size_t weight_of(const ConnNetSubscriber::Event& event) {
    // Example: a chunk of 1000 bytes weighs sizeof(Event) + 1000.
    std::size_t weight = sizeof(ConnNetSubscriber::Event);
    if (const auto* chunk = std::get_if<NetStreamChunk>(&event); chunk && chunk->bytes) weight += chunk->bytes->size();
    if (const auto* record = std::get_if<NetPresenceRecord>(&event)) {
        weight += record->kind.size() + record->remote_id_hex.size();
    }
    return weight;
}

// A presence record names its peer by 64 hex digits and its kind in a word.
static_assert(PRESENCE_LOG_CAP * (sizeof(ConnNetSubscriber::Event) + 128) <= ConnNetSubscriber::QUEUE_BYTES,
              "a whole presence replay fits the lane");

// The event is encoded on the connection's sender, when its turn comes, not
// on the runtime worker that offers it.
OutboxItem item_of(ConnNetSubscriber::Event event) {
    // The weight is taken before the event is moved into the writing function.
    const std::size_t weight = weight_of(event);
    return OutboxItem::writing(
        [event = std::move(event)](ConnWriter& conn) {
            send_envelope(conn, envelope_of(event));
            return conn.is_broken() ? ItemEnd::Failed : ItemEnd::Written;
        },
        weight);
}

// Neither owner_before ordering the other means both share one control block; this compares
// identity even after the feed has expired, without locking it.
bool same_feed(const std::weak_ptr<NetFeed>& a, const std::weak_ptr<NetFeed>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

IoResult<std::shared_ptr<ConnNetSubscriber>> ConnNetSubscriber::of(const ConnWriterRef& conn) {
    return conn->net_subscriber([&conn]() -> IoResult<std::shared_ptr<ConnNetSubscriber>> {
        auto sub = std::make_shared<ConnNetSubscriber>();
        auto lane = Outbox::open_lane(
            conn, QUEUE_CAP, {},
            [weak = std::weak_ptr<ConnNetSubscriber>(sub)] {
                if (auto alive = weak.lock()) alive->room();
            },
            QUEUE_BYTES);
        if (!lane) return std::unexpected(std::move(lane.error()));
        // Nobody else has the subscriber yet, so nothing offers meanwhile.
        sub->lane_ = std::move(*lane);
        return sub;
    });
}

NetOffer ConnNetSubscriber::offer(const Event& event, NetFeed& from) {
    for (;;) {
        // Snapshot of the room count, taken before the offer, so a room call racing with the
        // refusal can be detected below.
        const std::uint64_t rooms = rooms_.load(std::memory_order_acquire);
        auto offered = lane_.offer(item_of(event));
        if (offered) return NetOffer::Taken;
        // Any error other than Full means the lane no longer takes items.
        if (offered.error() != SendError::Full) return NetOffer::Gone;
        std::lock_guard lock(mutex_);
        // Room came between the refusal and now: that call fed nobody, so try again.
        if (rooms_.load(std::memory_order_relaxed) != rooms) continue;
        std::weak_ptr<NetFeed> feed = from.weak_from_this();
        // A feed is recorded once however many of its offers are refused, so room calls feed once
        // per feed.
        if (std::none_of(refused_.begin(), refused_.end(), [&](const auto& f) { return same_feed(f, feed); })) {
            refused_.push_back(std::move(feed));
        }
        return NetOffer::Full;
    }
}

void ConnNetSubscriber::room() {
    std::vector<std::weak_ptr<NetFeed>> feeds;
    {
        std::lock_guard lock(mutex_);
        rooms_.fetch_add(1, std::memory_order_release);
        feeds.swap(refused_);
    }
    // Feeds are called outside the lock, so feed can offer again and take mutex_ without blocking
    // on itself.
    for (const auto& weak : feeds) {
        if (auto feed = weak.lock()) feed->feed();
    }
}

NetOffer ConnNetSubscriber::stream_data(const NetStreamChunk& chunk, NetFeed& from) { return offer(chunk, from); }

NetOffer ConnNetSubscriber::stream_end(const NetStreamEnd& end, NetFeed& from) { return offer(end, from); }

NetOffer ConnNetSubscriber::presence(const NetPresenceRecord& event, NetFeed& from) { return offer(event, from); }

NetOffer ConnNetSubscriber::missed(const NetMissed& missed, NetFeed& from) { return offer(missed, from); }

// Offered without the lane's cap so the takeover notice is not refused as full; the result is
// ignored.
void ConnNetSubscriber::taken_over(const NetSlotLost& lost) { (void)lane_.offer_unbounded(item_of(lost)); }

NetSubscriptionNotice ConnNetSubscriber::notice_of(const NetSlotLost& lost) {
    const std::string subscription =
        lost.stream_id ? fmt::format("stream {} subscription", *lost.stream_id) : "presence subscription";
    return NetSubscriptionNotice{
        lost.stream_id, std::string(NetSubscriptionNotice::taken_over), lost.resume_seq, std::nullopt,
        fmt::format("{} taken over by another connection; subscribe again from seq {}", subscription,
                    lost.resume_seq)};
}

// Example: first_missed 5 and first_held 9 give "chunks 5 to 8 are no longer held; it goes on from
// seq 9".
NetSubscriptionNotice ConnNetSubscriber::notice_of(const NetMissed& missed) {
    const bool behind = missed.cause == NetMissed::Cause::FellBehind;
    const std::string subscription =
        missed.stream_id ? fmt::format("stream {} subscription", *missed.stream_id) : "presence subscription";
    return NetSubscriptionNotice{
        missed.stream_id,
        std::string(behind ? NetSubscriptionNotice::fell_behind : NetSubscriptionNotice::not_held),
        missed.first_held, missed.first_missed,
        fmt::format("{}{}: {} {} to {} are no longer held; it goes on from seq {}", subscription,
                    behind ? " fell behind" : "", missed.stream_id ? "chunks" : "events", missed.first_missed,
                    missed.first_held - 1, missed.first_held)};
}

NetSubscriptionNotice ConnNetSubscriber::notice_of(const NetStreamEnd& end) {
    const bool lost = end.cause == NetStreamEndCause::ConnectionLost;
    return NetSubscriptionNotice{
        end.stream_id, std::string(lost ? NetSubscriptionNotice::connection_lost : NetSubscriptionNotice::reset),
        end.next_seq, std::nullopt,
        fmt::format("stream {} ended at next_seq {} without its peer's finish: {}", end.stream_id, end.next_seq,
                    end.reason)};
}

void unsubscribe_connection(NetHost& net, std::span<const std::uint64_t> stream_subs, bool presence_sub,
                            const ConnWriterRef& conn) {
    if (stream_subs.empty() && !presence_sub) return;
    // Made by the subscriptions recorded, so this takes no start.
    auto made = ConnNetSubscriber::of(conn);
    // If the subscriber cannot be made, nothing is unsubscribed and no error is reported.
    if (!made) return;
    NetSubscriberRef subscriber = std::move(*made);
    for (std::uint64_t id : stream_subs) net.unsubscribe_stream(id, subscriber);
    if (presence_sub) net.unsubscribe_presence(subscriber);
}

NetPresenceEvent to_presence_event(const NetPresenceRecord& record) {
    return NetPresenceEvent{record.seq, record.kind, record.conn_id, record.remote_id_hex};
}

}  // namespace kiv
