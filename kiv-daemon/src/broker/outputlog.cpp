#include "broker/outputlog.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "base/thread.h"
#include "broker/broker_trace.h"
#include "info.h"
#include "perch.h"
#include "proto/codec.h"

namespace kiv {

namespace {

using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

void raise_to(std::atomic<std::uint64_t>& value, std::uint64_t at_least) {
    std::uint64_t cur = value.load(std::memory_order_acquire);
    while (cur < at_least && !value.compare_exchange_weak(cur, at_least, std::memory_order_acq_rel)) {
    }
}

// A sender that has fallen behind writes what has queued up for it in runs of
// up to this many bytes: one write, and one wake-up of its client, for many
// events instead of one each.
constexpr std::size_t RUN_BYTES = 64 * 1024;

const std::string& frame_of(const ControllerMsg& msg) { return *msg.frame; }
const std::string& frame_of(const SharedFrame& frame) { return *frame; }

// `first` and the items already queued behind it, up to RUN_BYTES of frames.
template <class T>
std::vector<T> take_run(Receiver<T>& rx, T first) {
    std::vector<T> run;
    std::size_t bytes = frame_of(first).size();
    run.push_back(std::move(first));
    while (bytes < RUN_BYTES) {
        auto more = rx.try_recv();
        if (!more) break;
        bytes += frame_of(*more).size();
        run.push_back(std::move(*more));
    }
    return run;
}

// Output that streams reaches a sender chunk by chunk. A sender that has just
// written pauses briefly before it waits on its queue again, so the chunks that
// come meanwhile are written together and the output reader's offers find no
// one to wake (a wake-up per chunk and connection was most of its cost).
constexpr auto GATHER_PAUSE = std::chrono::milliseconds(1);

// The next item for a sender: the first queued one, or after the pause once
// the sender has written and found nothing queued; none when the queue closed.
template <class T>
std::optional<T> next_item(Receiver<T>& rx, bool wrote) {
    if (wrote) {
        auto queued = rx.try_recv();
        if (queued) return std::move(*queued);
        if (queued.error() == RecvError::Disconnected) return std::nullopt;
        std::this_thread::sleep_for(GATHER_PAUSE);
    }
    return rx.recv();
}

// Writes the run's frames, in order, with one write; `joined` is scratch
// space kept between runs.
template <class T>
bool write_run(ConnWriter& conn, const std::vector<T>& run, std::string& joined) {
    if (run.size() == 1) return conn.write_all(frame_of(run.front())).has_value();
    joined.clear();
    for (const T& item : run) joined += frame_of(item);
    return conn.write_all(joined).has_value();
}

// Writes a backlog chunk as its "output" frame. A backlog holds the ring's own
// chunks and each is encoded only when its turn comes, so a connection that
// reads nothing costs a reference per chunk, not a copy of the ring.
bool write_chunk(ConnWriter& conn, std::uint64_t session_id, const OutputChunk& chunk) {
    auto frame = encode_output_frame(session_id, chunk.seq, *chunk.bytes);
    return frame && conn.write_all(*frame);
}

// Feeds one controller: the backlog first (abandoned as soon as another
// controller attached), then the live queue until it closes.
void controller_sender(std::uint64_t session_id, ConnWriterRef conn, std::vector<OutputChunk> backlog,
                       Receiver<ControllerMsg> rx, std::uint64_t my_generation, Counter generation,
                       Counter resume_seq) {
    for (const OutputChunk& chunk : backlog) {
        if (generation->load(std::memory_order_acquire) != my_generation) return;
        if (!write_chunk(*conn, session_id, chunk)) return;
        raise_to(*resume_seq, chunk.seq + 1);
    }
    backlog = {};
    std::string joined;
    for (bool wrote = false; auto msg = next_item(rx, wrote); wrote = true) {
        std::vector<ControllerMsg> run = take_run(rx, std::move(*msg));
        if (!write_run(*conn, run, joined)) return;
        for (const ControllerMsg& sent : run) {
            if (!sent.seq) continue;
            // Advances only without a gap: a lost event leaves it behind.
            std::uint64_t expected = *sent.seq;
            resume_seq->compare_exchange_strong(expected, *sent.seq + 1, std::memory_order_acq_rel);
        }
    }
}

// Feeds one viewer; an evicted viewer hears so after what was queued for it.
void viewer_sender(ConnWriterRef conn, std::uint64_t session_id, const Envelope& size,
                   std::vector<OutputChunk> backlog, Receiver<SharedFrame> rx,
                   std::shared_ptr<std::atomic<bool>> evicted) {
    if (!write_envelope(*conn, size)) return;
    for (const OutputChunk& chunk : backlog) {
        if (!write_chunk(*conn, session_id, chunk)) return;
    }
    backlog = {};
    std::string joined;
    for (bool wrote = false; auto frame = next_item(rx, wrote); wrote = true) {
        if (!write_run(*conn, take_run(rx, std::move(*frame)), joined)) return;
    }
    if (evicted->load(std::memory_order_acquire)) (void)write_envelope(*conn, viewer_evicted_event_envelope(session_id));
}

}  // namespace

SharedFrame share_frame(IoResult<std::string> encoded) {
    if (!encoded) return nullptr;
    return std::make_shared<const std::string>(std::move(*encoded));
}

bool write_envelope(ConnWriter& conn, const Envelope& envelope) {
    auto frame = encode_frame(envelope);
    if (!frame) return false;
    return conn.write_all(*frame).has_value();
}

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
    auto first = std::partition_point(ring_.begin(), ring_.end(),
                                      [&](const OutputChunk& chunk) { return chunk.seq < from_seq; });
    return {first, ring_.end()};
}

std::size_t OutputLog::offer_viewers(const SharedFrame& frame) {
    std::vector<std::uint64_t> refused;
    for (auto& [id, viewer] : viewers_) {
        if (!viewer.queue.try_send(frame)) refused.push_back(id);
    }
    for (std::uint64_t id : refused) {
        auto it = viewers_.find(id);
        // The flag is set before the queue closes, so the sender sees it once drained.
        it->second.evicted->store(true, std::memory_order_release);
        viewers_.erase(it);
    }
    return refused.size();
}

AppendResult OutputLog::append(std::span<const std::uint8_t> bytes) {
    print_component_trace(fmt::format("OutputLog::append: session={} seq={} len={} (PTY output reaching the ring)",
                                      session_id_, next_seq_, bytes.size()));
    const std::uint64_t seq = next_seq_++;
    ring_.push_back(OutputChunk{seq, std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end())});
    while (ring_.size() > ring_cap_) ring_.pop_front();

    // A reader's chunk is far below the frame limit; the check only keeps a
    // null frame out of the queues.
    SharedFrame frame = share_frame(encode_output_frame(session_id_, seq, bytes));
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
    auto offered = controller_->queue.try_send(ControllerMsg{std::move(frame), seq});
    const auto at = now();
    if (offered) {
        controller_->last_accept = at;
        wedge_note_controller_ok();
        return {false, generation};
    }
    if (offered.error() == SendError::Disconnected) return {true, generation};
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
            wedge_note_drain(whole_micros(std::chrono::steady_clock::now() - before));
            return log.append(bytes);
        });
    } else {
        result = shared.with_log([&](OutputLog& log) { return log.append(bytes); });
    }
    if (result.drop_controller) {
        shared.with_log([&](OutputLog& log) { log.drop_controller_if_current(result.generation); });
    }
}

SubscribeOutcome OutputLog::attach(const ConnWriterRef& conn, std::uint64_t from_seq, AttachIntent intent,
                                   const std::optional<std::string>& by) {
    auto as_viewer = [&] {
        // The cap holds for every way of becoming a viewer.
        if (viewers_.size() >= VIEWER_CAP) return SubscribeOutcome::busy_controlled(std::string(VIEWER_CAP_REACHED));
        attach_viewer(conn, from_seq);
        publish_viewer_count();
        return SubscribeOutcome::viewer();
    };
    if (intent == AttachIntent::Viewer) return as_viewer();
    if (!controller_) {
        attach_controller(conn, by, from_seq);
        return SubscribeOutcome::controller();
    }
    if (controller_->by == by) {
        attach_controller(conn, by, from_seq);
        return SubscribeOutcome::controller();
    }
    if (!by) return as_viewer();
    if (!controller_->by) {
        attach_controller(conn, by, from_seq);
        return SubscribeOutcome::controller();
    }
    if (intent == AttachIntent::Take) {
        if (SharedFrame displaced = share_frame(encode_frame(displaced_event_envelope(session_id_, *by))))
            (void)controller_->queue.try_send(ControllerMsg{std::move(displaced), std::nullopt});
        attach_controller(conn, by, from_seq);
        return SubscribeOutcome::took_control();
    }
    return SubscribeOutcome::busy_controlled(*controller_->by);
}

void OutputLog::attach_controller(const ConnWriterRef& conn, std::optional<std::string> by, std::uint64_t from_seq) {
    controller_.reset();
    const std::uint64_t generation = generation_->fetch_add(1, std::memory_order_acq_rel) + 1;
    auto [tx, rx] = bounded_channel<ControllerMsg>(CONTROLLER_QUEUE);
    auto rx_holder = std::make_shared<Receiver<ControllerMsg>>(std::move(rx));
    spawn_thread([session_id = session_id_, conn, backlog = backlog_from(from_seq), rx_holder, generation,
                  gen = generation_, resume = resume_seq_]() mutable {
        controller_sender(session_id, std::move(conn), std::move(backlog), std::move(*rx_holder), generation,
                          std::move(gen), std::move(resume));
    });
    controller_ = ControllerSink{std::move(tx), conn, std::move(by), now()};
    publish_driven_by();
}

void OutputLog::attach_viewer(const ConnWriterRef& conn, std::uint64_t from_seq) {
    const std::uint64_t id = next_viewer_id_++;
    auto [tx, rx] = bounded_channel<SharedFrame>(VIEWER_QUEUE);
    auto rx_holder = std::make_shared<Receiver<SharedFrame>>(std::move(rx));
    auto evicted = std::make_shared<std::atomic<bool>>(false);
    spawn_thread([conn, session_id = session_id_, size = size_event_envelope(session_id_, rows_, cols_),
                  backlog = backlog_from(from_seq), rx_holder, evicted]() mutable {
        viewer_sender(std::move(conn), session_id, size, std::move(backlog), std::move(*rx_holder),
                      std::move(evicted));
    });
    viewers_.emplace(id, ViewerSink{std::move(tx), conn, std::move(evicted)});
}

void OutputLog::detach(const ConnWriterRef& conn) {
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

void OutputLog::drop_controller_if_current(std::uint64_t generation) {
    if (generation_->load(std::memory_order_acquire) == generation) drop_controller();
}

void OutputLog::set_size(std::uint16_t rows, std::uint16_t cols) {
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

std::vector<ConnWriterRef> OutputLog::exit_recipients() const {
    std::vector<ConnWriterRef> out;
    if (controller_) out.push_back(controller_->conn);
    for (const auto& [id, viewer] : viewers_) out.push_back(viewer.conn);
    return out;
}

void OutputLog::publish_driven_by() const {
    if (endpoint_.empty()) return;
    auto perch = perch_dir(endpoint_);
    if (!perch) return;
    std::optional<std::string_view> by;
    if (controller_ && controller_->by) by = *controller_->by;
    (void)set_driven_by(*perch, by);
}

void OutputLog::publish_viewer_count() const {
    if (endpoint_.empty()) return;
    auto perch = perch_dir(endpoint_);
    if (!perch) return;
    (void)set_viewer_count(*perch, static_cast<std::uint32_t>(viewers_.size()));
}

}  // namespace kiv
