#pragma once
// The stream and presence logs of a network host and the subscriber they
// report to. Each log keeps a numbered history (seq from 0) and one
// subscriber slot: a subscriber first gets the entries still held from its
// from_seq, oldest first, then every new one, and a new subscription takes
// the slot over. The logs do no I/O of their own: what a subscriber does
// with an event (the broker writes it to a control connection) is its own.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv {

inline constexpr std::size_t STREAM_LOG_CAP = 4096;
inline constexpr std::size_t PRESENCE_LOG_CAP = 4096;

// NetStreamChunk: one numbered chunk of a stream's data. The bytes are shared
// with the stream's log (and outlive it for as long as the event is held).
struct NetStreamChunk {
    std::uint64_t stream_id = 0;
    std::uint64_t seq = 0;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
};

// How a stream's read side ended: the peer finished its sending half (every
// byte it sent is logged), the stream was reset, or its connection was lost
// (closed, or timed out) before the peer's finish.
enum class NetStreamEndCause {
    Finished,
    Reset,
    ConnectionLost,
};

// NetStreamEnd: a stream's read side ended; `next_seq` is the number of
// chunks it ever logged. `reason` is the transport's text for a reset or a
// loss ("stream reset by peer with code 0", "connection lost: ..."), empty
// for a finish.
struct NetStreamEnd {
    std::uint64_t stream_id = 0;
    std::uint64_t next_seq = 0;
    NetStreamEndCause cause = NetStreamEndCause::Finished;
    std::string reason;
};

// NetStreamInfo: one stream of a host's stream table as it is listed: its
// id, its connection and peer, its log's next seq and end, and whether this
// host opened it. The control protocol carries it as it is, an element of
// "net-streams-reply" (its wire form is in the broker's message catalogue).
struct NetStreamInfo {
    std::uint64_t stream_id = 0;
    std::uint64_t conn_id = 0;
    std::string remote_id_hex;
    std::uint64_t next_seq = 0;
    bool finished = false;
    bool initiated_locally = false;
    bool operator==(const NetStreamInfo&) const = default;
};

// NetPresenceRecord: a mesh connection came (`kind` "connected") or went
// ("disconnected").
struct NetPresenceRecord {
    std::uint64_t seq = 0;
    std::string kind;
    std::uint64_t conn_id = 0;
    std::string remote_id_hex;
    bool operator==(const NetPresenceRecord&) const = default;
};

// How a subscriber answered an event offered to it.
enum class NetOffer {
    Taken,
    // No room now. The subscriber keeps its slot and calls the offering
    // log's `feed` once it has room again (or has gone), and the log offers
    // what it still owes from there, in order.
    Full,
    // The subscriber's connection has ended: it takes nothing more, and the
    // log empties its slot.
    Gone,
};

// NetFeed: a log as the subscriber sees it when it calls back: `feed` gives
// the subscriber what the log still owes it, in order, as far as it has
// room. Logs are owned through shared references, so a subscriber holds one
// only weakly.
class NetFeed : public std::enable_shared_from_this<NetFeed> {
public:
    virtual ~NetFeed() = default;
    virtual void feed() = 0;
};

// NetSlotLost: a subscription that ended before its end, because another
// subscriber took its slot: the stream (none for presence) and the seq from
// which a new subscription would go on.
struct NetSlotLost {
    std::optional<std::uint64_t> stream_id;
    std::uint64_t resume_seq = 0;
};

// NetMissed: entries a subscription will never get, told before what follows
// them: those from `first_missed` up to `first_held` (not included) are no
// longer in the log, and the subscription goes on at `first_held`. Either
// the subscription asked for them after they had left the log (NotHeld: a
// stream or presence subscribed from a seq older than its oldest entry), or
// they left it before the subscriber had room for them (FellBehind: presence
// only, since a stream's log waits for its subscriber).
struct NetMissed {
    enum class Cause { NotHeld, FellBehind };
    std::optional<std::uint64_t> stream_id;  // none for presence
    std::uint64_t first_missed = 0;
    std::uint64_t first_held = 0;
    Cause cause = Cause::NotHeld;
    bool operator==(const NetMissed&) const = default;
};

// NetSubscriber: what a log reports to. The log calls it with its own lock
// held (so one log's events come one at a time, in order), on a runtime
// worker of the host for live events, on the subscribing thread for the
// replay, and on whatever thread calls `feed` for what a subscriber was owed.
// It must not wait (the runtime worker and every later event of the log
// would wait with it) and must not call back into the log or the host.
//
// A subscriber without room answers Full and keeps its slot: a stream's
// reader then reads nothing more until the subscriber has taken what it is
// owed, so the stream's sender is slowed; the presence log, which cannot
// wait, keeps its events and tells the subscriber what fell out of the log
// before it had room (`missed`, FellBehind).
class NetSubscriber {
public:
    virtual ~NetSubscriber() = default;
    virtual NetOffer stream_data(const NetStreamChunk& chunk, NetFeed& from) = 0;
    // The stream's last event, however it ended (NetStreamEnd::cause).
    virtual NetOffer stream_end(const NetStreamEnd& end, NetFeed& from) = 0;
    virtual NetOffer presence(const NetPresenceRecord& event, NetFeed& from) = 0;
    // Entries the subscription will never get; what follows starts at
    // `missed.first_held`.
    virtual NetOffer missed(const NetMissed& missed, NetFeed& from) = 0;
    // Another subscriber took the slot; never refused (the subscriber keeps
    // the notice until it has room).
    virtual void taken_over(const NetSlotLost& lost) = 0;
};

// Slots compare subscribers by identity (the shared object), never by value.
using NetSubscriberRef = std::shared_ptr<NetSubscriber>;

// StreamLog: the numbered data chunks of one stream (the last `cap`), its end
// and how it came, and its one subscriber. Every method takes the log's own
// lock; events go to the subscriber under that lock, so a subscriber gets
// each chunk from its from_seq exactly once and in order, then the end. A
// from_seq older than the oldest chunk held is told first (NetMissed,
// NotHeld), then the replay starts at that oldest chunk.
//
// A subscriber without room is behind: it is owed chunks (or the end) that
// the log holds. While it is behind the log takes no new chunk (append
// refuses), so it never drops one the subscriber is owed, and the stream's
// reader waits (wait_for_room) instead of reading more. A subscriber that
// another one replaces is told (NetSubscriber::taken_over) when it is
// another object; one whose connection is gone just leaves the slot.
//
// A host keeps every stream's log for its whole life, so a log holds no room
// beyond its chunks: nothing while it is empty, at most `cap` slots once it
// is full, and no spare slots once it is finished.
class StreamLog final : public NetFeed {
public:
    StreamLog(std::uint64_t stream_id, std::size_t cap) : stream_id_(stream_id), cap_(cap) {}
    StreamLog(const StreamLog&) = delete;
    StreamLog& operator=(const StreamLog&) = delete;

    // Logs the bytes as the next seq and offers them to the subscriber, if
    // any. False, and nothing logged, while the subscriber is behind: the
    // caller waits for room and tries again. The span is copied; the vector
    // is taken (left empty) only when logged.
    bool append(std::span<const std::uint8_t> bytes);
    bool append(std::vector<std::uint8_t>& bytes);
    // Marks the end, and how it came, and offers it to the subscriber once
    // it is owed nothing else. The first end marked is kept.
    void finish(NetStreamEndCause cause = NetStreamEndCause::Finished, std::string reason = {});
    // Takes the slot, tells what of `from_seq` on is no longer held, replays
    // the chunks still held from `from_seq` and, when finished, the end, as
    // far as the subscriber has room (the rest follows as it feeds). Gives
    // the whole microseconds spent waiting for the log's lock.
    std::uint64_t subscribe(const NetSubscriberRef& subscriber, std::uint64_t from_seq);
    // Clears the slot only when it holds this very subscriber.
    void unsubscribe(const NetSubscriberRef& subscriber);
    // Offers what the subscriber is owed, as far as it has room.
    void feed() override;
    // While the subscriber is behind, keeps `wake` and calls it once (with no
    // lock held) when it is owed nothing more, or the slot changes or
    // empties; a later call replaces it. False, and `wake` dropped, when
    // nothing is owed (no subscriber, or one that is up to date).
    bool wait_for_room(std::function<void()> wake);

    struct Snapshot {
        std::uint64_t next_seq = 0;
        bool finished = false;
        std::uint64_t first_held_seq = 0;  // equals next_seq when nothing is held
    };
    Snapshot snapshot() const;

private:
    using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;
    using Chunk = std::pair<std::uint64_t, Bytes>;

    // Logs the bytes `make` gives, made only once the log takes them.
    template <class Make>
    bool append_made(Make&& make);
    // The caller holds the lock.
    bool behind() const { return subscriber_ && (sent_ < next_seq_ || (finished_ && !end_sent_)); }
    std::uint64_t first_held() const { return chunks_.empty() ? next_seq_ : held(0).first; }
    // Offers what the subscriber is owed until it is Full or Gone; gives the
    // waiter to wake once nothing is owed or the slot emptied.
    std::function<void()> deliver();
    // The waiter, taken out of the log (the caller holds the lock).
    std::function<void()> take_waiter();

    // The i-th chunk held, oldest first (the caller holds the lock).
    const Chunk& held(std::size_t i) const { return chunks_[(oldest_ + i) % chunks_.size()]; }

    mutable std::mutex mutex_;
    // A ring once it holds `cap` chunks: the oldest at `oldest_`, replaced by
    // each new one. Grown towards `cap`, never past it.
    std::vector<Chunk> chunks_;
    std::size_t oldest_ = 0;
    std::uint64_t stream_id_;
    std::uint64_t next_seq_ = 0;
    std::size_t cap_;
    NetSubscriberRef subscriber_;
    // The next seq the subscriber is owed; below the oldest chunk held, it
    // is first owed the notice of what is no longer held.
    std::uint64_t sent_ = 0;
    bool end_sent_ = false;
    bool finished_ = false;
    NetStreamEndCause end_cause_ = NetStreamEndCause::Finished;
    std::string end_reason_;
    // The reader, while the subscriber is behind; on the heap only then, since
    // a host keeps every log.
    std::unique_ptr<std::function<void()>> waiter_;
};

// PresenceLog: the last `cap` "connected"/"disconnected" events of a host and
// its one subscriber, behind its own lock. Pushes never wait: a subscriber
// without room keeps its slot and gets, once it has room, what the log still
// holds of what it is owed, after a NetMissed (FellBehind) for what it no
// longer holds. A subscription from a seq older than the oldest event held
// is first told the same way (NotHeld).
class PresenceLog final : public NetFeed {
public:
    explicit PresenceLog(std::size_t cap = PRESENCE_LOG_CAP) : cap_(cap) {}
    PresenceLog(const PresenceLog&) = delete;
    PresenceLog& operator=(const PresenceLog&) = delete;

    void push(std::string_view kind, std::uint64_t conn_id, std::string_view remote_id_hex);
    void subscribe(const NetSubscriberRef& subscriber, std::uint64_t from_seq);
    void unsubscribe(const NetSubscriberRef& subscriber);
    void feed() override;
    std::vector<NetPresenceRecord> events() const;

private:
    // Offers what the subscriber is owed until it is Full or Gone (the
    // caller holds the lock).
    void deliver();

    mutable std::mutex mutex_;
    std::deque<NetPresenceRecord> events_;
    std::uint64_t next_seq_ = 0;
    std::size_t cap_;
    NetSubscriberRef subscriber_;
    std::uint64_t sent_ = 0;  // the next seq the subscriber is owed
    // What the subscriber is owed below the oldest event held was gone when
    // it subscribed (NotHeld), not lost while it had no room.
    bool asked_for_gone_ = false;
};

// The process-wide counters of StreamLog::append's wedge traces (changed only
// while the wedge-trace switch is on): appends, and the total and greatest
// wait for a log's lock, in whole microseconds.
struct StreamAppendStats {
    std::uint64_t appends = 0;
    std::uint64_t wait_total_us = 0;
    std::uint64_t wait_max_us = 0;
};
StreamAppendStats stream_append_stats();

}  // namespace kiv
