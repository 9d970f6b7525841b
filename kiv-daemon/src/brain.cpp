/*
 * Turns the broker's framed envelopes into typed BrainEvent values for a brain connection, reading
 * either straight from the socket or from a BrainQueue that another thread fills. BrainQueue is a
 * list of read results guarded by a mutex and condition variable; it can be closed, and pop waits
 * for an item, closure or a deadline. BrainClient::next_event decodes each envelope by kind,
 * skipping repeats and failing on gaps for numbered output, stream data and presence events.
 * net_status and net_dial send one request, then read events until the matching reply or an error.
 */
#include "brain.h"

#include <fmt/format.h>

#include "codec.h"
#include "json/b64.h"

namespace kiv {
namespace {

template <class T>
IoResult<T> convert(const Envelope& env) {
    // Decoding failures become InvalidData carrying the decoder's display text, so callers see one
    // error kind for any malformed payload.
    auto decoded = json::decode<T>(env.payload);
    if (!decoded) return io_fail(IoKind::InvalidData, decoded.error().display());
    return std::move(*decoded);
}

// A bad base64 encoding becomes an InvalidData error rather than empty data.
IoResult<std::vector<std::uint8_t>> bytes_of(const std::string& b64) {
    auto bytes = json::decode_b64(b64);
    if (!bytes) return io_fail(IoKind::InvalidData, bytes.error().display());
    return std::move(*bytes);
}

// Where a numbered event stands against its expectation.
enum class Order { Repeat, Gap, Next };

// With want 4: seq 3 is a Repeat, seq 5 is a Gap because 4 was skipped, and seq 4 is the Next.
Order order_of(std::uint64_t seq, std::uint64_t want) {
    if (seq < want) return Order::Repeat;
    if (seq > want) return Order::Gap;
    return Order::Next;
}

// For kinds that need nothing beyond decoding, the typed message is wrapped unchanged in a
// BrainEvent.
template <class T>
IoResult<BrainEvent> plain(const Envelope& env) {
    auto msg = convert<T>(env);
    if (!msg) return std::unexpected(std::move(msg.error()));
    return BrainEvent(std::move(*msg));
}

}  // namespace

// Errors are queued like envelopes, so a read failure reaches the consumer after the envelopes
// read before it; each push wakes one waiter.
void BrainQueue::push(IoResult<Envelope> item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    ready_.notify_one();
}

// Wakes every waiter; items already queued are still handed out before pop reports the end.
void BrainQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
}

IoResult<Envelope> BrainQueue::pop(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return !items_.empty() || closed_; };
    if (deadline) {
        // The deadline passed with nothing queued and the queue still open.
        if (!ready_.wait_until(lock, *deadline, ready)) {
            return io_fail(IoKind::TimedOut, "brain IPC read deadline elapsed");
        }
    } else {
        ready_.wait(lock, ready);
    }
    // The list can only be empty here after close, so a drained, closed queue reads as
    // UnexpectedEof.
    if (items_.empty()) return io_fail(IoKind::UnexpectedEof, "brain IPC reader thread ended (conn closed)");
    IoResult<Envelope> item = std::move(items_.front());
    items_.pop_front();
    return item;
}

BrainClient::BrainClient(LocalStream stream, std::shared_ptr<BrainQueue> queue)
    : stream_(std::move(stream)), queue_(std::move(queue)) {}

// Sends the Brain hello before returning; a client built here has no queue, so its reads come
// straight from the stream.
IoResult<BrainClient> BrainClient::connect(std::string_view socket_name) {
    auto stream = connect_local(socket_name);
    if (!stream) return std::unexpected(std::move(stream.error()));
    if (auto sent = send_hello(*stream, Role::Brain); !sent) return std::unexpected(std::move(sent.error()));
    return BrainClient(std::move(*stream), nullptr);
}

// Writes go to write_side, while reads come only from the queue, which must be filled elsewhere.
BrainClient BrainClient::queued(std::shared_ptr<BrainQueue> queue, LocalStream write_side) {
    return BrainClient(std::move(write_side), std::move(queue));
}

IoResult<void> BrainClient::request(std::string_view kind, json::Value payload) {
    return write_frame(stream_, Envelope::make(kind, std::move(payload)));
}

// The deadline applies only on the queue path; a direct read through reader_ is given no deadline.
IoResult<Envelope> BrainClient::read_envelope(Deadline deadline) {
    if (queue_) return queue_->pop(deadline);
    return reader_.read(stream_);
}

// Measured from now, so a caller that takes it once bounds its whole wait, not each read; with no
// timeout set there is no deadline.
BrainClient::Deadline BrainClient::read_deadline() const {
    if (!read_timeout_) return std::nullopt;
    return std::chrono::steady_clock::now() + *read_timeout_;
}

// Loops only to drop repeated numbered events; every other envelope, unknown kinds included,
// yields one event or one error.
IoResult<BrainEvent> BrainClient::next_event(Deadline deadline) {
    for (;;) {
        auto env = read_envelope(deadline);
        if (!env) return std::unexpected(std::move(env.error()));
        const std::string& kind = env->kind;

        if (kind == "output") {
            auto ev = convert<OutputEvent>(*env);
            if (!ev) return std::unexpected(std::move(ev.error()));
            // One expectation covers all output, whatever its session_id; a gap returns an error
            // and leaves output_next_ where it was.
            switch (order_of(ev->seq, output_next_)) {
                case Order::Repeat: continue;
                case Order::Gap:
                    return io_fail(IoKind::InvalidData,
                                   fmt::format("output gap: got seq {} want {}", ev->seq, output_next_));
                case Order::Next: break;
            }
            output_next_ = ev->seq + 1;
            auto data = bytes_of(ev->data_b64);
            if (!data) return std::unexpected(std::move(data.error()));
            return BrainEvent(BrainOutput{ev->session_id, ev->seq, std::move(*data)});
        }
        if (kind == "net-stream-data") {
            auto ev = convert<NetStreamData>(*env);
            if (!ev) return std::unexpected(std::move(ev.error()));
            // The first data event of a stream sets its expectation.
            std::uint64_t& want = stream_next_.try_emplace(ev->stream_id, ev->seq).first->second;
            switch (order_of(ev->seq, want)) {
                case Order::Repeat: continue;
                case Order::Gap:
                    return io_fail(IoKind::InvalidData, fmt::format("stream {} gap: got seq {} want {}",
                                                                    ev->stream_id, ev->seq, want));
                case Order::Next: break;
            }
            // Advancing through the reference updates this stream's entry in place; each other
            // stream id keeps its own entry.
            want = ev->seq + 1;
            auto data = bytes_of(ev->data_b64);
            if (!data) return std::unexpected(std::move(data.error()));
            return BrainEvent(BrainStreamData{ev->stream_id, ev->seq, std::move(*data)});
        }
        if (kind == "net-presence-event") {
            auto ev = convert<NetPresenceEvent>(*env);
            if (!ev) return std::unexpected(std::move(ev.error()));
            // Presence has no fixed starting number: the first event seen sets the expectation, so
            // it is always Next.
            if (!presence_next_) presence_next_ = ev->seq;
            switch (order_of(ev->seq, *presence_next_)) {
                case Order::Repeat: continue;
                case Order::Gap:
                    return io_fail(IoKind::InvalidData,
                                   fmt::format("presence gap: got seq {} want {}", ev->seq, *presence_next_));
                case Order::Next: break;
            }
            presence_next_ = ev->seq + 1;
            return BrainEvent(std::move(*ev));
        }
        if (kind == "spawned") return plain<Spawned>(*env);
        if (kind == "exit") return plain<ExitEvent>(*env);
        if (kind == "subscribed") return plain<SubscribedReply>(*env);
        if (kind == "size") return plain<SizeEvent>(*env);
        if (kind == "displaced") return plain<DisplacedEvent>(*env);
        if (kind == "viewer_evicted") return plain<ViewerEvictedEvent>(*env);
        if (kind == "applied") return plain<AppliedEvent>(*env);
        if (kind == "net-status-reply") return plain<NetStatusReply>(*env);
        if (kind == "net-dialed") return plain<NetDialed>(*env);
        if (kind == "net-stream-opened") return plain<NetStreamOpened>(*env);
        if (kind == "net-sent") return plain<NetSent>(*env);
        if (kind == "net-streams-reply") return plain<NetStreamsReply>(*env);
        if (kind == "sessions-reply") return plain<SessionsReply>(*env);
        if (kind == "pair-joined") return plain<PairJoinReply>(*env);
        if (kind == "net-stream-eof") return plain<NetStreamEof>(*env);
        if (kind == "error") {
            auto ev = convert<ErrorEvent>(*env);
            if (!ev) return std::unexpected(std::move(ev.error()));
            return BrainEvent(BrainError{std::move(ev->message)});
        }
        // An unknown kind is not an error; the whole envelope is passed up for the caller to
        // interpret.
        return BrainEvent(BrainOther{std::move(*env)});
    }
}

// Waits with no deadline; any other event read meanwhile, output for example, is consumed and
// discarded.
IoResult<NetStatusReply> BrainClient::net_status() {
    if (auto sent = request("net-status", nullptr); !sent) return std::unexpected(std::move(sent.error()));
    for (;;) {
        auto ev = next_event_blocking();
        if (!ev) return std::unexpected(std::move(ev.error()));
        if (auto* reply = std::get_if<NetStatusReply>(&*ev)) return std::move(*reply);
        if (auto* err = std::get_if<BrainError>(&*ev)) return io_fail(IoKind::Other, std::move(err->message));
    }
}

IoResult<NetDialed> BrainClient::net_dial(json::Value addr, std::optional<std::uint64_t> op_id) {
    json::Value payload = json::encode(NetDialReq{std::move(addr), op_id});
    if (auto sent = request("net-dial", std::move(payload)); !sent) return std::unexpected(std::move(sent.error()));
    // Taken once, after the request is sent, so the timeout bounds the whole wait for the reply;
    // other events read meanwhile are discarded.
    Deadline deadline = read_deadline();
    for (;;) {
        auto ev = next_event(deadline);
        if (!ev) return std::unexpected(std::move(ev.error()));
        if (auto* reply = std::get_if<NetDialed>(&*ev)) return std::move(*reply);
        if (auto* err = std::get_if<BrainError>(&*ev)) return io_fail(IoKind::Other, std::move(err->message));
    }
}

}  // namespace kiv
