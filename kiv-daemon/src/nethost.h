#pragma once
// The network host: one QUIC endpoint, its asynchronous runtime and the shared
// state of its peer connections (connection table, stream table, presence
// log), behind the broker's NetHost interface. Its tasks accept mesh
// connections (after the seed proof when a subnet source is configured); the
// broker's connection threads call its operations, which block them on the
// runtime for one operation at a time, bounded by the dial timeout.
//
// Lock order: `streams` before a stream log; a log (or the presence log)
// before the subscriber's ConnWriter; `loopback` before `conns`; `conns` and
// the presence log are never held together.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "broker_nethost.h"
#include "broker_writer.h"
#include "identity.h"
#include "json/value.h"
#include "msg.h"
#include "net/endpoint.h"
#include "rt/task.h"
#include "rt/time.h"
#include "seedproofx.h"

namespace kiv {

inline constexpr std::uint64_t DEFAULT_DIAL_TIMEOUT_MS = 10000;
inline constexpr std::size_t STREAM_LOG_CAP = 4096;
inline constexpr std::size_t PRESENCE_LOG_CAP = 4096;
inline constexpr std::size_t STREAM_CHUNK_MAX = 65536;

// The standard notation of a duration: "10s", "1.5s", "800ms", "812.5ms",
// "250µs", "0ns" (a number without trailing zeros and the largest unit that
// keeps it at least one).
std::string duration_text(std::chrono::nanoseconds d);

// The error of a bounded operation whose bound passed first (kind other):
// "broker QUIC op exceeded the {bound} bound (peer unresponsive) — failing as
// an ordinary per-peer error".
IoError bound_error(std::chrono::nanoseconds bound);

// Runs `op` under `bound`; `commit` turns its value into the result with no
// waiting point in between, and runs exactly when the result is reported as
// success, so a bound that fires leaves nothing committed. The operation wins
// a tie with the bound. Errors: the operation's own, the commit's own, or
// bound_error(bound).
template <class T, class Commit>
rt::Task<std::invoke_result_t<Commit, T>> bounded_commit(std::chrono::nanoseconds bound, rt::Task<IoResult<T>> op,
                                                         Commit commit) {
    using R = std::invoke_result_t<Commit, T>;
    auto r = co_await rt::timeout(bound, std::move(op));
    if (!r) co_return R(std::unexpected(bound_error(bound)));
    if (!*r) co_return R(std::unexpected(std::move(r->error())));
    co_return commit(std::move(**r));
}

// `bounded_commit` for an operation without a value to commit.
rt::Task<IoResult<void>> bounded(std::chrono::nanoseconds bound, rt::Task<IoResult<void>> op);

// NetHostConfig: what NetHost::start consumes. `make` fills the defaults: no
// relays, loopback bind, no local discovery, no subnet source.
struct NetHostConfig {
    RelayChoice relay = RelayChoice::disabled();
    Identity secret_key;
    std::optional<MeshSubnetSource> mesh_subnets;
    BindMode bind_mode = BindMode::loopback();
    bool disable_local_discovery = true;

    static NetHostConfig make(Identity key) {
        return NetHostConfig{RelayChoice::disabled(), std::move(key), std::nullopt, BindMode::loopback(), true};
    }
};

// StreamLog: the numbered data chunks of one stream (the last `cap`), its end,
// and its one subscriber. Every method takes the log's own lock; events go to
// the subscriber under that lock, so a subscriber gets each chunk from its
// from_seq exactly once and in order, then the end.
class StreamLog {
public:
    StreamLog(std::uint64_t stream_id, std::size_t cap) : stream_id_(stream_id), cap_(cap) {}
    StreamLog(const StreamLog&) = delete;
    StreamLog& operator=(const StreamLog&) = delete;

    // Logs the bytes as the next seq and sends them to the subscriber, if any
    // (a write error is ignored; the subscriber keeps its slot).
    void append(std::span<const std::uint8_t> bytes);
    // Marks the end and sends "net-stream-eof" to the subscriber, if any.
    void finish();
    // Takes the slot (the previous subscriber is not told), replays the chunks
    // still held from `from_seq` and, when finished, the end. Gives the
    // whole microseconds spent waiting for the log's lock.
    std::uint64_t subscribe(const ConnWriterRef& writer, std::uint64_t from_seq);
    // Clears the slot only when it holds this very writer.
    void unsubscribe(const ConnWriterRef& writer);

    struct Snapshot {
        std::uint64_t next_seq = 0;
        bool finished = false;
        std::uint64_t first_held_seq = 0;  // equals next_seq when nothing is held
    };
    Snapshot snapshot() const;

private:
    void send_chunk_locked(std::uint64_t seq, std::span<const std::uint8_t> bytes);

    mutable std::mutex mutex_;
    std::deque<std::pair<std::uint64_t, std::vector<std::uint8_t>>> chunks_;
    std::uint64_t stream_id_;
    std::uint64_t next_seq_ = 0;
    std::size_t cap_;
    ConnWriterRef subscriber_;
    bool finished_ = false;
};

// PresenceLog: the last `cap` "connected"/"disconnected" events of a host and
// its one subscriber, behind its own lock.
class PresenceLog {
public:
    explicit PresenceLog(std::size_t cap = PRESENCE_LOG_CAP) : cap_(cap) {}
    PresenceLog(const PresenceLog&) = delete;
    PresenceLog& operator=(const PresenceLog&) = delete;

    void push(std::string_view kind, std::uint64_t conn_id, std::string_view remote_id_hex);
    void subscribe(const ConnWriterRef& writer, std::uint64_t from_seq);
    void unsubscribe(const ConnWriterRef& writer);
    std::vector<NetPresenceEvent> events() const;

private:
    mutable std::mutex mutex_;
    std::deque<NetPresenceEvent> events_;
    std::uint64_t next_seq_ = 0;
    std::size_t cap_;
    ConnWriterRef subscriber_;
};

struct NetState;
struct NetHostShared;

// QuicNetHost: the network host behind the broker's NetHost interface. Made
// only by NetHost::start; lives until the process exits (a test may release
// it, which stops its runtime and its tasks).
class QuicNetHost final : public NetHost {
public:
    explicit QuicNetHost(std::shared_ptr<NetHostShared> shared);
    ~QuicNetHost() override;

    std::uint64_t conn_count() const override;
    std::string node_id_hex() const override;
    json::Value local_addr() const override;
    std::optional<std::string> conn_remote_id_hex(std::uint64_t conn_id) const override;
    json::Value conn_remote_addr(std::uint64_t conn_id) const override;

    void set_dial_timeout(std::chrono::milliseconds bound) override;
    std::chrono::milliseconds dial_timeout() const override;

    std::expected<void, std::string> check_peer_addr(const json::Value& addr) const override;

    // Errors (kind other): "connect failed: {}", "seed-proof failed: peer is
    // not a subnet member", the bound's text; a peer address that does not
    // read: the reader's text.
    IoResult<NetConnRef> dial(const json::Value& addr) override;
    // Errors: not found "no such conn {}"; the bound's text; the library's text.
    IoResult<std::uint64_t> open_stream(std::uint64_t conn_id) override;
    // Errors: not found "no such stream {}"; the bound's text; the library's or the pipe's text;
    // kind other "stream {} can no longer send: an earlier send was cut off by its bound" once a
    // send was cut off in the middle of its write (the stream's send half is then dropped).
    IoResult<void> send_stream(std::uint64_t stream_id, std::span<const std::uint8_t> bytes, bool finish) override;
    IoResult<NetConnRef> dial_loopback() override;
    NetPairJoinOutcome pair_join(const std::string& subnet, const std::string& code,
                                 const std::optional<json::Value>& responder_addr) override;

    void record_dial_op(std::uint64_t op_id, std::uint64_t conn_id) override;
    std::optional<std::uint64_t> dialed_conn(std::uint64_t op_id) const override;
    void record_stream_open_op(std::uint64_t op_id, std::uint64_t stream_id) override;
    std::optional<std::uint64_t> opened_stream(std::uint64_t op_id) const override;

    IoResult<void> subscribe_stream(std::uint64_t stream_id, const ConnWriterRef& writer,
                                    std::uint64_t from_seq) override;
    void unsubscribe_stream(std::uint64_t stream_id, const ConnWriterRef& writer) override;
    void subscribe_presence(const ConnWriterRef& writer, std::uint64_t from_seq) override;
    void unsubscribe_presence(const ConnWriterRef& writer) override;
    std::vector<NetStreamInfo> list_streams() const override;

    // The presence events still held, oldest first (for inspection).
    std::vector<NetPresenceEvent> presence_events() const;

private:
    std::shared_ptr<NetHostShared> s_;
};

// The text a "pair-join" answers in this build, where no pairing runs.
inline constexpr std::string_view PAIRING_UNAVAILABLE = "pairing is not available in this build";

}  // namespace kiv
