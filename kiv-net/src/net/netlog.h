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
#include <memory>
#include <mutex>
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

// NetStreamEnd: a stream's read side ended; `next_seq` is the number of
// chunks it ever logged.
struct NetStreamEnd {
    std::uint64_t stream_id = 0;
    std::uint64_t next_seq = 0;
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

// NetSubscriber: what a log reports to. The log calls it with its own lock
// held (so one log's events come one at a time, in order), on a runtime
// worker of the host for live events and on the subscribing thread for the
// replay. It must not wait (the runtime worker and every later event of the
// log would wait with it) and must not call back into the host. Each call
// answers whether the subscriber took the event; one that refuses loses its
// slot in that log there and then, and hears nothing more from it unless it
// subscribes again.
class NetSubscriber {
public:
    virtual ~NetSubscriber() = default;
    virtual bool stream_data(const NetStreamChunk& chunk) = 0;
    virtual bool stream_end(const NetStreamEnd& end) = 0;
    virtual bool presence(const NetPresenceRecord& event) = 0;
};

// Slots compare subscribers by identity (the shared object), never by value.
using NetSubscriberRef = std::shared_ptr<NetSubscriber>;

// StreamLog: the numbered data chunks of one stream (the last `cap`), its end,
// and its one subscriber. Every method takes the log's own lock; events go to
// the subscriber under that lock, so a subscriber gets each chunk from its
// from_seq exactly once and in order, then the end, until it refuses one.
//
// A host keeps every stream's log for its whole life, so a log holds no room
// beyond its chunks: nothing while it is empty, at most `cap` slots once it
// is full, and no spare slots once it is finished.
class StreamLog {
public:
    StreamLog(std::uint64_t stream_id, std::size_t cap) : stream_id_(stream_id), cap_(cap) {}
    StreamLog(const StreamLog&) = delete;
    StreamLog& operator=(const StreamLog&) = delete;

    // Logs the bytes as the next seq and reports them to the subscriber, if
    // any (a refusal empties the slot). The span is copied; the vector is
    // kept as it is.
    void append(std::span<const std::uint8_t> bytes);
    void append(std::vector<std::uint8_t>&& bytes);
    // Marks the end and reports it to the subscriber, if any (likewise).
    void finish();
    // Takes the slot (the previous subscriber is not told), replays the chunks
    // still held from `from_seq` and, when finished, the end; a refusal ends
    // the replay and empties the slot. Gives the whole microseconds spent
    // waiting for the log's lock.
    std::uint64_t subscribe(const NetSubscriberRef& subscriber, std::uint64_t from_seq);
    // Clears the slot only when it holds this very subscriber.
    void unsubscribe(const NetSubscriberRef& subscriber);

    struct Snapshot {
        std::uint64_t next_seq = 0;
        bool finished = false;
        std::uint64_t first_held_seq = 0;  // equals next_seq when nothing is held
    };
    Snapshot snapshot() const;

private:
    using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;
    using Chunk = std::pair<std::uint64_t, Bytes>;

    void append_held(Bytes held);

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
    bool finished_ = false;
};

// PresenceLog: the last `cap` "connected"/"disconnected" events of a host and
// its one subscriber, behind its own lock; a subscriber that refuses an event
// loses the slot, as with StreamLog.
class PresenceLog {
public:
    explicit PresenceLog(std::size_t cap = PRESENCE_LOG_CAP) : cap_(cap) {}
    PresenceLog(const PresenceLog&) = delete;
    PresenceLog& operator=(const PresenceLog&) = delete;

    void push(std::string_view kind, std::uint64_t conn_id, std::string_view remote_id_hex);
    void subscribe(const NetSubscriberRef& subscriber, std::uint64_t from_seq);
    void unsubscribe(const NetSubscriberRef& subscriber);
    std::vector<NetPresenceRecord> events() const;

private:
    mutable std::mutex mutex_;
    std::deque<NetPresenceRecord> events_;
    std::uint64_t next_seq_ = 0;
    std::size_t cap_;
    NetSubscriberRef subscriber_;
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
