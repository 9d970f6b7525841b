#pragma once
// OutputLog: keeps a terminal session's recent output as numbered chunks in
// a bounded ring and delivers it to the session's controller (one connection
// at most) and its viewers. Every attachment has a bounded lane of its
// connection's outbox (outbox.h), which the connection's sender writes, so
// appending output never waits on a client. A full lane costs a viewer its
// place at the first refused event; a controller just misses the event, and
// is detached after 5 s in which its lane took nothing.
//
// Every operation of OutputLog runs with the log's mutex held: a shared log
// is reached only through SharedOutputLog::with_log. Lanes are only offered
// to under the mutex, and no connection is ever written to while it is held.
// When the controller or the number of viewers changes, the new driven_by or
// viewer_count is handed to the session record's publisher under it
// (record.h), which never waits: the record's file is written elsewhere.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "broker/broker_writer.h"
#include "broker/outbox.h"
#include "broker/record.h"
#include "net/attach.h"
#include "proto/frame.h"
#include "proto/msg.h"

namespace kiv {

// The monotonic clock the log reads "now" from; injectable so the 5 s
// controller rule is tested without waiting.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// OutputChunk: one numbered chunk of output; its bytes are shared between the
// ring and the backlogs queued for connections, so a connection that takes
// the whole ring as its backlog holds a reference per chunk, never a copy.
struct OutputChunk {
    std::uint64_t seq = 0;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
};

// ControllerSink: the log's side of the controlling connection.
struct ControllerSink {
    OutboxLane queue;
    ConnWriterRef conn;
    std::optional<std::string> by;
    std::chrono::steady_clock::time_point last_accept;
};

// ViewerSink: the log's side of one viewing connection.
struct ViewerSink {
    OutboxLane queue;
    ConnWriterRef conn;
};

// What an append asks of its caller: whether to drop the controller whose
// generation it saw (done under a second hold of the log's mutex).
struct AppendResult {
    bool drop_controller = false;
    std::uint64_t generation = 0;
};

class OutputLog {
public:
    static constexpr std::size_t CONTROLLER_QUEUE = 4096;
    static constexpr std::size_t VIEWER_QUEUE = 256;
    static constexpr std::size_t VIEWER_CAP = 32;
    static constexpr std::chrono::seconds CONTROLLER_STALL{5};
    static constexpr std::string_view VIEWER_CAP_REACHED = "viewer cap reached";

    // A log for the session with an empty ring. The endpoint names the
    // session record (RecordPublisher), which hears of the log from
    // start_record on; an empty endpoint publishes nothing. A controller
    // whose queue took nothing for `controller_stall` is detached at the next
    // refused event.
    OutputLog(std::uint64_t session_id, std::size_t ring_cap, std::string endpoint, std::uint16_t rows,
              std::uint16_t cols, MonotonicClock clock = {},
              std::chrono::milliseconds controller_stall = CONTROLLER_STALL);
    OutputLog(const OutputLog&) = delete;
    OutputLog& operator=(const OutputLog&) = delete;
    // Releasing the log closes every lane; what they hold is still written.
    ~OutputLog() = default;

    // Numbers the chunk, keeps it in the ring (dropping the oldest beyond the
    // capacity) and offers it to every viewer and the controller; after the
    // session's "exit", drops it.
    AppendResult append(std::span<const std::uint8_t> bytes);

    // Attaches the connection by the attach rules (first match wins).
    // Errors (all three): those of Outbox::open_lane; nothing has changed
    // then, not even the controller a take would have displaced.
    IoResult<SubscribeOutcome> attach(const ConnWriterRef& conn, std::uint64_t from_seq, AttachIntent intent,
                                      const std::optional<std::string>& by);
    IoResult<void> attach_controller(const ConnWriterRef& conn, std::optional<std::string> by,
                                     std::uint64_t from_seq);
    IoResult<void> attach_viewer(const ConnWriterRef& conn, std::uint64_t from_seq);
    // Drops the connection's controller role and all its viewer entries;
    // nothing is sent to it.
    void detach(const ConnWriterRef& conn);
    void drop_controller();
    // Drops the controller and every viewer, telling none of them.
    void drop_everyone();
    // Drops the controller only if no controller attached since `generation`.
    void drop_controller_if_current(std::uint64_t generation);
    // Records the size and sends "size" to every viewer (not the controller).
    void set_size(std::uint16_t rows, std::uint16_t cols);

    bool is_controller(const ConnWriterRef& conn) const;
    std::optional<std::string> controller_by() const;
    std::uint64_t resume_seq() const;
    // Hands the session's "exit" to the controller (if any) and every viewer,
    // behind what their lanes hold; no bound refuses it. It is the session's
    // last event: no output is taken after it.
    void send_exit(const SharedFrame& exit);

    // Hand the controller's by, or the number of viewers, to the session
    // record's publisher; neither waits.
    void publish_driven_by() const;
    void publish_viewer_count() const;
    // Binds the session record and hands it the controller's by, and the
    // number of viewers when there are any; until then nothing reaches it,
    // so a session that never came to be leaves its record as it was. The
    // session's input writer holds a publisher of the same record from the
    // spawn on, so the record has its writer thread; a log whose record has
    // no other publisher and can have no writer thread publishes nothing.
    void start_record();

    std::uint64_t session_id() const { return session_id_; }
    std::uint64_t next_seq() const { return next_seq_; }
    // The seq of the oldest chunk held, none while the ring is empty.
    std::optional<std::uint64_t> first_seq() const;
    std::size_t viewer_count() const { return viewers_.size(); }
    bool has_controller() const { return controller_.has_value(); }
    std::uint16_t rows() const { return rows_; }
    std::uint16_t cols() const { return cols_; }

private:
    std::vector<OutputChunk> backlog_from(std::uint64_t from_seq) const;
    IoResult<OutboxLane> open_controller_lane(const ConnWriterRef& conn) const;
    // Makes the connection the controller on `lane`, the old one displaced.
    void install_controller(OutboxLane lane, const ConnWriterRef& conn, std::optional<std::string> by,
                            std::uint64_t from_seq);
    // Offers the frame to every viewer and evicts those that refuse it;
    // returns how many were evicted.
    std::size_t offer_viewers(const SharedFrame& frame);
    std::chrono::steady_clock::time_point now() const;

    std::uint64_t session_id_;
    std::deque<OutputChunk> ring_;
    std::uint64_t next_seq_ = 0;
    std::size_t ring_cap_;
    std::optional<ControllerSink> controller_;
    std::map<std::uint64_t, ViewerSink> viewers_;
    std::uint64_t next_viewer_id_ = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> generation_;
    std::shared_ptr<std::atomic<std::uint64_t>> resume_seq_;
    std::string endpoint_;
    RecordPublisher record_;
    std::uint16_t rows_;
    std::uint16_t cols_;
    MonotonicClock clock_;
    std::chrono::milliseconds controller_stall_;
    bool exited_ = false;
};

// SharedOutputLog: a session's log behind its own mutex, shared by the
// session entry, the output reader and the handlers. The log is reached only
// through with_log, so no operation of it runs without the mutex.
class SharedOutputLog {
public:
    template <class... Args>
    explicit SharedOutputLog(Args&&... args) : log_(std::forward<Args>(args)...) {}

    // Runs `fn` on the log with the mutex held for the call and gives its
    // result by value. `fn` writes to no connection and does not call
    // with_log again.
    template <class Fn>
    auto with_log(Fn&& fn) {
        std::lock_guard lock(mutex_);
        return std::forward<Fn>(fn)(log_);
    }

private:
    std::mutex mutex_;
    OutputLog log_;
};
using OutputLogRef = std::shared_ptr<SharedOutputLog>;

// The output reader's sink: appends the chunk under the log's mutex and, when
// the append asks for it, drops the stalled or gone controller under a second
// hold. Never waits for a client.
void drain(SharedOutputLog& shared, std::span<const std::uint8_t> bytes);

}  // namespace kiv
