/*
 * Keeps a session's output as numbered chunks in a bounded ring and fans each chunk out to bounded
 * outbox lanes: one controller and up to VIEWER_CAP viewers. append stores the chunk, offers its
 * frame to the viewers (evicting any that refuse it), then offers it to the controller, and tells
 * drain whether to drop that controller under a second hold of the mutex. attach chooses the role
 * from the intent and `by`. install_controller bumps the shared generation so that a previous
 * controller's queued backlog stops. resume_seq_ is shared with each controller lane's callback
 * and backlog item, and controller or viewer-count changes are handed to the record publisher.
 */
#include "broker/outputlog.h"

#include <fmt/format.h>

#include <algorithm>

#include "broker/wedge_trace.h"
#include "proto/codec.h"

namespace kiv {

namespace {

using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

// Raises the value to at least `at_least` and never lowers it; a failed compare_exchange_weak
// reloads `cur`, so the loop ends once the store lands or another thread already stored as much.
// With value 3 and at_least 5 the value becomes 5; with value 7 it stays 7.
void raise_to(std::atomic<std::uint64_t>& value, std::uint64_t at_least) {
    std::uint64_t cur = value.load(std::memory_order_acquire);
    while (cur < at_least && !value.compare_exchange_weak(cur, at_least, std::memory_order_acq_rel)) {
    }
}

// Writes a backlog chunk as its "output" frame. A backlog holds the ring's own
// chunks and each is encoded only when its turn comes, so a connection that
// reads nothing costs a reference per chunk, not a copy of the ring. A chunk
// that cannot be encoded is left out, as live output leaves it out; only a
// failed write ends the connection's outbox.
bool write_chunk(ConnWriter& conn, std::uint64_t session_id, const OutputChunk& chunk) {
    // A null frame makes the call return true, so the chunk is skipped and the backlog carries on.
    auto frame = encode_output_frame(session_id, chunk.seq, *chunk.bytes);
    return !frame || conn.write_all(*frame);
}

// A controller's backlog, written ahead of its live output; abandoned, with
// the live output queued behind it, as soon as another controller attached.
OutboxItem controller_backlog(std::uint64_t session_id, std::vector<OutputChunk> backlog,
                              std::uint64_t my_generation, Counter generation, Counter resume_seq) {
    return OutboxItem::writing([=, backlog = std::move(backlog)](ConnWriter& conn) {
        for (const OutputChunk& chunk : backlog) {
            // Checked before each chunk, so the remaining chunks are left as soon as
            // install_controller bumps the generation for a newer controller.
            if (generation->load(std::memory_order_acquire) != my_generation) return ItemEnd::Abandoned;
            if (!write_chunk(conn, session_id, chunk)) return ItemEnd::Failed;
            // raise_to keeps resume_seq from moving backwards if it already stands past this
            // chunk.
            raise_to(*resume_seq, chunk.seq + 1);
        }
        return ItemEnd::Written;
    });
}

// A viewer's first events: the session's size, then its backlog.
OutboxItem viewer_backlog(std::uint64_t session_id, SharedFrame size, std::vector<OutputChunk> backlog) {
    return OutboxItem::writing([=, size = std::move(size), backlog = std::move(backlog)](ConnWriter& conn) {
        // A null size frame is skipped and the backlog is still written.
        if (size && !conn.write_all(*size)) return ItemEnd::Failed;
        for (const OutputChunk& chunk : backlog) {
            if (!write_chunk(conn, session_id, chunk)) return ItemEnd::Failed;
        }
        return ItemEnd::Written;
    });
}

}  // namespace

// An empty clock falls back to steady_clock. Generation and resume_seq both start at 0 and are
// heap-shared so that queued items and lane callbacks can outlive a call.
OutputLog::OutputLog(std::uint64_t session_id, std::size_t ring_cap, std::string endpoint, std::uint16_t rows,
                     std::uint16_t cols, MonotonicClock clock, std::chrono::milliseconds controller_stall)
    : session_id_(session_id),
      ring_cap_(ring_cap),
      generation_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      resume_seq_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      endpoint_(std::move(endpoint)),
      rows_(rows),
      cols_(cols),
      clock_(clock ? std::move(clock) : MonotonicClock([] { return std::chrono::steady_clock::now(); })),
      controller_stall_(controller_stall) {}

std::chrono::steady_clock::time_point OutputLog::now() const { return clock_(); }

std::optional<std::uint64_t> OutputLog::first_seq() const {
    if (ring_.empty()) return std::nullopt;
    return ring_.front().seq;
}

std::vector<OutputChunk> OutputLog::backlog_from(std::uint64_t from_seq) const {
    // partition_point relies on the ring being sorted by seq, which holds because seqs only grow
    // at the back and chunks are removed only from the front. With ring 10..14, from_seq 12 gives
    // 12,13,14; from_seq 0 gives all five; from_seq 20 gives none.
    auto first = std::partition_point(ring_.begin(), ring_.end(),
                                      [&](const OutputChunk& chunk) { return chunk.seq < from_seq; });
    return {first, ring_.end()};
}

std::size_t OutputLog::offer_viewers(const SharedFrame& frame) {
    // Refused ids are collected first, because erasing from viewers_ inside the range-for would
    // invalidate the loop's iterator.
    std::vector<std::uint64_t> refused;
    for (auto& [id, viewer] : viewers_) {
        if (!viewer.queue.offer(OutboxItem::of_frame(frame))) refused.push_back(id);
    }
    if (refused.empty()) return 0;
    // What the lane holds goes out first, then the eviction.
    SharedFrame evicted = share_frame(encode_frame(viewer_evicted_event_envelope(session_id_)));
    for (std::uint64_t id : refused) {
        auto it = viewers_.find(id);
        it->second.queue.close(OutboxItem::of_frame(evicted));
        viewers_.erase(it);
    }
    return refused.size();
}

AppendResult OutputLog::append(std::span<const std::uint8_t> bytes) {
    // After send_exit, output is discarded and the default result asks for no drop.
    if (exited_) return {};
    print_component_trace(fmt::format("OutputLog::append: session={} seq={} len={} (PTY output reaching the ring)",
                                      session_id_, next_seq_, bytes.size()));
    // The seq is consumed even if the chunk is trimmed at once; with ring_cap_ 0 the ring stays
    // empty, but the frame is still offered live.
    const std::uint64_t seq = next_seq_++;
    ring_.push_back(OutputChunk{seq, std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end())});
    while (ring_.size() > ring_cap_) ring_.pop_front();

    // A reader's chunk is far below the frame limit; the check only keeps a
    // null frame out of the queues.
    SharedFrame frame = share_frame(encode_output_frame(session_id_, seq, bytes));
    // Read under the mutex, so a later drop_controller_if_current only removes the controller this
    // append judged, not one that attached in between.
    const std::uint64_t generation = generation_->load(std::memory_order_acquire);
    if (!frame) return {false, generation};

    if (!viewers_.empty()) {
        std::size_t evicted = offer_viewers(frame);
        if (evicted > 0) {
            wedge_note_evicted(evicted, seq);
            publish_viewer_count();
        }
    }

    if (!controller_) return {false, generation};
    // The frame carries its seq so the lane's write callback can advance resume_seq.
    auto offered = controller_->queue.offer(OutboxItem::of_frame(std::move(frame), seq));
    const auto at = now();
    if (offered) {
        controller_->last_accept = at;
        wedge_note_controller_ok();
        return {false, generation};
    }
    // A disconnected lane asks for the drop at once, without waiting out the stall.
    if (offered.error() == SendError::Disconnected) return {true, generation};
    // A clock that did not move forward counts as zero idle. With a 5 s stall and last_accept at
    // 10 s, a refusal at 14 s only drops the event; a refusal at 15 s asks for the drop.
    const auto idle = at > controller_->last_accept ? at - controller_->last_accept
                                                     : std::chrono::steady_clock::duration::zero();
    if (idle >= controller_stall_) return {true, generation};
    wedge_note_controller_drop();
    return {false, generation};
}

void drain(SharedOutputLog& shared, std::span<const std::uint8_t> bytes) {
    AppendResult result;
    if (wedge_trace_enabled()) {
        auto before = std::chrono::steady_clock::now();
        result = shared.with_log([&](OutputLog& log) {
            // Measures how long the output reader waited for the log's mutex.
            wedge_note_drain(whole_micros(std::chrono::steady_clock::now() - before));
            return log.append(bytes);
        });
    } else {
        result = shared.with_log([&](OutputLog& log) { return log.append(bytes); });
    }
    // The drop takes a second hold; the generation check keeps a controller that attached between
    // the two holds.
    if (result.drop_controller) {
        shared.with_log([&](OutputLog& log) { log.drop_controller_if_current(result.generation); });
    }
}

IoResult<SubscribeOutcome> OutputLog::attach(const ConnWriterRef& conn, std::uint64_t from_seq, AttachIntent intent,
                                             const std::optional<std::string>& by) {
    auto as_viewer = [&]() -> IoResult<SubscribeOutcome> {
        // The cap holds for every way of becoming a viewer.
        if (viewers_.size() >= VIEWER_CAP) return SubscribeOutcome::busy_controlled(std::string(VIEWER_CAP_REACHED));
        if (auto attached = attach_viewer(conn, from_seq); !attached) return std::unexpected(attached.error());
        publish_viewer_count();
        return SubscribeOutcome::viewer();
    };
    auto as_controller = [&](SubscribeOutcome outcome) -> IoResult<SubscribeOutcome> {
        if (auto attached = attach_controller(conn, by, from_seq); !attached) return std::unexpected(attached.error());
        return outcome;
    };
    // Rules in order: viewer intent, then no controller, then same `by`, then anonymous newcomer,
    // then anonymous controller, then take, and otherwise busy.
    if (intent == AttachIntent::Viewer) return as_viewer();
    if (!controller_) return as_controller(SubscribeOutcome::controller());
    // Two nullopt values compare equal, so an anonymous connection replaces an anonymous
    // controller.
    if (controller_->by == by) return as_controller(SubscribeOutcome::controller());
    if (!by) return as_viewer();
    if (!controller_->by) return as_controller(SubscribeOutcome::controller());
    if (intent == AttachIntent::Take) {
        // The new controller's lane first: the old one hears it was displaced
        // only once there is one to take its place.
        auto lane = open_controller_lane(conn);
        if (!lane) return std::unexpected(lane.error());
        if (SharedFrame displaced = share_frame(encode_frame(displaced_event_envelope(session_id_, *by))))
            (void)controller_->queue.offer(OutboxItem::of_frame(std::move(displaced)));
        install_controller(std::move(*lane), conn, by, from_seq);
        return SubscribeOutcome::took_control();
    }
    return SubscribeOutcome::busy_controlled(*controller_->by);
}

IoResult<OutboxLane> OutputLog::open_controller_lane(const ConnWriterRef& conn) const {
    return Outbox::open_lane(conn, CONTROLLER_QUEUE, [resume = resume_seq_](std::uint64_t seq) {
        // Advances only without a gap: a lost event leaves it behind.
        std::uint64_t expected = seq;
        // Succeeds only when resume equals this seq. With resume 7, writing seq 7 moves it to 8;
        // if seq 8 was dropped and seq 9 is written, it stays at 8.
        resume->compare_exchange_strong(expected, seq + 1, std::memory_order_acq_rel);
    });
}

IoResult<void> OutputLog::attach_controller(const ConnWriterRef& conn, std::optional<std::string> by,
                                            std::uint64_t from_seq) {
    auto lane = open_controller_lane(conn);
    if (!lane) return std::unexpected(std::move(lane.error()));
    install_controller(std::move(*lane), conn, std::move(by), from_seq);
    return {};
}

void OutputLog::install_controller(OutboxLane lane, const ConnWriterRef& conn, std::optional<std::string> by,
                                   std::uint64_t from_seq) {
    // The old controller is removed before the generation bump, and the backlog item captures the
    // new generation, so only the old controller's backlog abandons.
    controller_.reset();
    const std::uint64_t generation = generation_->fetch_add(1, std::memory_order_acq_rel) + 1;
    std::vector<OutputChunk> backlog = backlog_from(from_seq);
    // offer_unbounded lets a backlog longer than CONTROLLER_QUEUE still be queued; its result is
    // ignored.
    if (!backlog.empty())
        (void)lane.offer_unbounded(
            controller_backlog(session_id_, std::move(backlog), generation, generation_, resume_seq_));
    // last_accept starts at attach time, so the stall is measured from then until the first
    // accepted event.
    controller_ = ControllerSink{std::move(lane), conn, std::move(by), now()};
    publish_driven_by();
}

IoResult<void> OutputLog::attach_viewer(const ConnWriterRef& conn, std::uint64_t from_seq) {
    auto lane = Outbox::open_lane(conn, VIEWER_QUEUE);
    if (!lane) return std::unexpected(std::move(lane.error()));
    // Ids only grow, so viewers_ iterates in attach order and a reused connection still gets a
    // fresh key.
    const std::uint64_t id = next_viewer_id_++;
    SharedFrame size = share_frame(encode_frame(size_event_envelope(session_id_, rows_, cols_)));
    (void)lane->offer_unbounded(viewer_backlog(session_id_, std::move(size), backlog_from(from_seq)));
    viewers_.emplace(id, ViewerSink{std::move(*lane), conn});
    return {};
}

void OutputLog::detach(const ConnWriterRef& conn) {
    // A connection may hold both roles; erase_if removes every viewer entry for it.
    if (controller_ && controller_->conn == conn) drop_controller();
    const std::size_t before = viewers_.size();
    std::erase_if(viewers_, [&](const auto& entry) { return entry.second.conn == conn; });
    if (viewers_.size() != before) publish_viewer_count();
}

void OutputLog::drop_controller() {
    if (!controller_) return;
    controller_.reset();
    publish_driven_by();
}

void OutputLog::drop_everyone() {
    drop_controller();
    if (viewers_.empty()) return;
    viewers_.clear();
    publish_viewer_count();
}

void OutputLog::drop_controller_if_current(std::uint64_t generation) {
    if (generation_->load(std::memory_order_acquire) == generation) drop_controller();
}

void OutputLog::set_size(std::uint16_t rows, std::uint16_t cols) {
    // The size is kept even without viewers, so a later viewer's first event reports it.
    rows_ = rows;
    cols_ = cols;
    if (viewers_.empty()) return;
    SharedFrame frame = share_frame(encode_frame(size_event_envelope(session_id_, rows, cols)));
    if (frame && offer_viewers(frame) > 0) publish_viewer_count();
}

bool OutputLog::is_controller(const ConnWriterRef& conn) const { return controller_ && controller_->conn == conn; }

std::optional<std::string> OutputLog::controller_by() const {
    if (!controller_) return std::nullopt;
    return controller_->by;
}

std::uint64_t OutputLog::resume_seq() const { return resume_seq_->load(std::memory_order_acquire); }

void OutputLog::send_exit(const SharedFrame& exit) {
    // Set first, so any append that follows is discarded; unbounded offers ensure no full lane
    // refuses the exit.
    exited_ = true;
    if (controller_) (void)controller_->queue.offer_unbounded(OutboxItem::of_frame(exit));
    for (auto& [id, viewer] : viewers_) (void)viewer.queue.offer_unbounded(OutboxItem::of_frame(exit));
}

void OutputLog::publish_driven_by() const {
    // Publishes nullopt both when there is no controller and when the controller is anonymous.
    record_.set_driven_by(controller_ ? controller_->by : std::nullopt);
}

void OutputLog::publish_viewer_count() const {
    record_.set_viewer_count(static_cast<std::uint32_t>(viewers_.size()));
}

void OutputLog::start_record() {
    // A failed open leaves record_ as it was; the publishes below still run.
    if (auto opened = RecordPublisher::open(endpoint_)) record_ = std::move(*opened);
    publish_driven_by();
    if (!viewers_.empty()) publish_viewer_count();
}

}  // namespace kiv
