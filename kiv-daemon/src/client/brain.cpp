/*
 * Turns the broker's envelopes into typed BrainEvents for a brain. Envelopes come either from a
 * BrainQueue that another reader fills, or straight from the stream through reader_. convert walks
 * the BrainEvent alternatives at compile time and decodes the envelope as the first one whose kind
 * matches. The take overloads then check and advance the per-stream sequence expectations, and
 * turn repeats into no event. net_status and net_dial write a request and loop on read_event until
 * their reply comes, saving subscription notices in passed_by_ so that next_event returns them
 * before reading further.
 */
#include "client/brain.h"

#include <algorithm>
#include <type_traits>

#include <fmt/format.h>

#include "json/b64.h"
#include "proto/codec.h"

namespace kiv {
namespace {

// A payload that does not decode as T becomes an InvalidData error carrying the converter's text.
template <class T>
IoResult<T> decode_as(const Envelope& env) {
    auto decoded = json::decode<T>(env.payload);
    if (!decoded) return io_fail(IoKind::InvalidData, decoded.error().fmt());
    return std::move(*decoded);
}

// The event Data (BrainOutput, BrainStreamData) of a numbered data message,
// its base64 decoded.
template <class Data>
IoResult<std::optional<BrainEvent>> data_event(std::uint64_t id, std::uint64_t seq, const std::string& b64) {
    // Bad base64 becomes InvalidData, so a chunk whose sequence number was already accepted can
    // still fail here.
    auto bytes = json::decode_b64(b64);
    if (!bytes) return io_fail(IoKind::InvalidData, bytes.error().fmt());
    return BrainEvent(Data{id, seq, std::move(*bytes)});
}

// Whether a numbered event is the one expected next, which advances `want`:
// false for a repeat, an invalid-data error with `gap_text` for a jump
// forward (`want` unchanged).
template <class GapText>
IoResult<bool> next_in_order(std::uint64_t seq, std::uint64_t& want, GapText gap_text) {
    // Example with want = 5: seq 3 returns false and the event is skipped; seq 6 gives the gap
    // error and want stays 5; seq 5 returns true and want becomes 6.
    if (seq < want) return false;
    if (seq > want) return io_fail(IoKind::InvalidData, gap_text());
    want = seq + 1;
    return true;
}

// The message type whose kind yields the BrainEvent alternative Alt.
template <class Alt>
struct wire_of {
    using type = Alt;
};
// Alternatives that declare Wire (BrainOutput, BrainStreamData, BrainError) are matched by that
// message's kind; every other alternative is itself the message.
template <class Alt>
    requires requires { typename Alt::Wire; }
struct wire_of<Alt> {
    using type = typename Alt::Wire;
};

// This exact-match non-template overload wins over the template for ErrorEvent, so a broker error
// reaches callers as BrainError with only its message.
BrainEvent as_event(ErrorEvent ev) { return BrainError{std::move(ev.message)}; }
template <class T>
BrainEvent as_event(T msg) {
    return BrainEvent(std::move(msg));
}

}  // namespace

// One item can satisfy only one popper, so waking one waiter is enough.
void BrainQueue::push(IoResult<Envelope> item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    ready_.notify_one();
}

// All waiters must wake to see closed_; items pushed before close are still handed out.
void BrainQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
}

IoResult<Envelope> BrainQueue::pop(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    // Re-checked after each wakeup, so spurious wakeups and items pushed before the wait are both
    // handled.
    auto ready = [&] { return !items_.empty() || closed_; };
    if (deadline) {
        // This returns false only when the predicate is still false at the deadline.
        if (!ready_.wait_until(lock, *deadline, ready)) {
            return io_fail(IoKind::TimedOut, "brain IPC read deadline elapsed");
        }
    } else {
        ready_.wait(lock, ready);
    }
    // Woken with nothing queued can only mean closed_, so queued items drain before callers see
    // end of file.
    if (items_.empty()) return io_fail(IoKind::UnexpectedEof, "brain IPC reader thread ended (conn closed)");
    IoResult<Envelope> item = std::move(items_.front());
    items_.pop_front();
    return item;
}

BrainClient::BrainClient(LocalStream stream, std::shared_ptr<BrainQueue> queue)
    : stream_(std::move(stream)), queue_(std::move(queue)) {}

IoResult<BrainClient> BrainClient::connect(std::string_view socket_name) {
    auto stream = connect_local(socket_name);
    if (!stream) return std::unexpected(std::move(stream.error()));
    if (auto sent = send_hello(*stream, Role::Brain); !sent) return std::unexpected(std::move(sent.error()));
    // A null queue selects the direct form, where reads go through reader_ on this stream.
    return BrainClient(std::move(*stream), nullptr);
}

BrainClient BrainClient::queued(std::shared_ptr<BrainQueue> queue, LocalStream write_side) {
    return BrainClient(std::move(write_side), std::move(queue));
}

IoResult<void> BrainClient::request(std::string_view kind, json::Value payload) {
    return write_frame(stream_, Envelope::make(kind, std::move(payload)));
}

IoResult<Envelope> BrainClient::read_envelope(Deadline deadline) {
    // Only the queued form honours the deadline.
    if (queue_) return queue_->pop(deadline);
    return reader_.read(stream_);
}

// The deadline is computed once per call. Example: a 500 ms timeout gives now + 500 ms, shared by
// every read made with it.
BrainClient::Deadline BrainClient::read_deadline() const {
    if (!read_timeout_) return std::nullopt;
    return std::chrono::steady_clock::now() + *read_timeout_;
}

// Saved notices come out first and in arrival order, ahead of anything still unread on the
// connection.
IoResult<BrainEvent> BrainClient::next_event(Deadline deadline) {
    if (!passed_by_.empty()) {
        BrainEvent notice(std::move(passed_by_.front()));
        passed_by_.pop_front();
        return notice;
    }
    return read_event(deadline);
}

IoResult<BrainEvent> BrainClient::read_event(Deadline deadline) {
    // The loop only continues on a skipped repeat; any read or conversion error returns at once.
    for (;;) {
        auto env = read_envelope(deadline);
        if (!env) return std::unexpected(std::move(env.error()));
        auto taken = convert(*env);
        if (!taken) return std::unexpected(std::move(taken.error()));
        if (*taken) return std::move(**taken);
        // A repeat: read the next envelope.
    }
}

template <std::size_t I>
BrainClient::Taken BrainClient::convert(Envelope& env) {
    // Past the last alternative no kind matched, so the envelope is kept whole as BrainOther.
    if constexpr (I == std::variant_size_v<BrainEvent>) {
        return BrainEvent(BrainOther{std::move(env)});
    } else {
        using Alt = std::variant_alternative_t<I, BrainEvent>;
        using Msg = typename wire_of<Alt>::type;
        // Every alternative except BrainOther must carry a wire kind, or it could never be
        // produced.
        static_assert(WireMessage<Msg> || std::is_same_v<Alt, BrainOther>, "an event without a kind");
        if constexpr (WireMessage<Msg>) {
            // The first matching alternative wins, so variant order decides between kinds that
            // compare equal.
            if (env.kind == Msg::wire_kind) {
                auto msg = decode_as<Msg>(env);
                if (!msg) return std::unexpected(std::move(msg.error()));
                return take(std::move(*msg));
            }
        }
        return convert<I + 1>(env);
    }
}

// output_next_ starts at 0 and no notice moves it, so the first output must be seq 0; a first seq
// of 3 fails with "got seq 3 want 0".
BrainClient::Taken BrainClient::take(OutputEvent ev) {
    auto next = next_in_order(ev.seq, output_next_,
                              [&] { return fmt::format("output gap: got seq {} want {}", ev.seq, output_next_); });
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) return std::nullopt;
    return data_event<BrainOutput>(ev.session_id, ev.seq, ev.data_b64);
}

// For an unseen stream, try_emplace sets want to this chunk's seq, so any starting number is
// accepted. Example: a first seq of 7 passes and want becomes 8.
BrainClient::Taken BrainClient::take(NetStreamData ev) {
    // The first data event of a stream sets its expectation.
    std::uint64_t& want = stream_next_.try_emplace(ev.stream_id, ev.seq).first->second;
    auto next = next_in_order(ev.seq, want, [&] {
        return fmt::format("stream {} gap: got seq {} want {}", ev.stream_id, ev.seq, want);
    });
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) return std::nullopt;
    return data_event<BrainStreamData>(ev.stream_id, ev.seq, ev.data_b64);
}

BrainClient::Taken BrainClient::take(NetPresenceEvent ev) {
    // Like streams, presence numbering starts wherever its first event does.
    if (!presence_next_) presence_next_ = ev.seq;
    auto next = next_in_order(ev.seq, *presence_next_, [&] {
        return fmt::format("presence gap: got seq {} want {}", ev.seq, *presence_next_);
    });
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) return std::nullopt;
    return BrainEvent(std::move(ev));
}

BrainClient::Taken BrainClient::take(NetSubscriptionNotice notice) {
    // Only forward: a notice never makes entries already had new again.
    auto move_up = [&](std::uint64_t& want) { want = std::max(want, notice.next_seq); };
    if (notice.stream_id) {
        // An unseen stream starts at the notice's next_seq.
        move_up(stream_next_.try_emplace(*notice.stream_id, notice.next_seq).first->second);
    } else {
        if (!presence_next_) presence_next_ = notice.next_seq;
        move_up(*presence_next_);
    }
    return BrainEvent(std::move(notice));
}

template <class T>
BrainClient::Taken BrainClient::take(T msg) {
    // Unnumbered messages need no check; ErrorEvent reaches the overload that makes a BrainError.
    return as_event(std::move(msg));
}

// It waits with no deadline and calls read_event rather than next_event, so notices already saved
// stay queued. Any BrainError, whichever request caused it, ends the wait.
IoResult<NetStatusReply> BrainClient::net_status() {
    if (auto sent = request(net_status_kind, nullptr); !sent) return std::unexpected(std::move(sent.error()));
    for (;;) {
        auto ev = read_event(std::nullopt);
        if (!ev) return std::unexpected(std::move(ev.error()));
        if (auto* reply = std::get_if<NetStatusReply>(&*ev)) return std::move(*reply);
        if (auto* err = std::get_if<BrainError>(&*ev)) return io_fail(IoKind::Other, std::move(err->message));
        if (auto* notice = std::get_if<NetSubscriptionNotice>(&*ev)) passed_by_.push_back(std::move(*notice));
    }
}

IoResult<NetDialed> BrainClient::net_dial(json::Value addr, std::optional<std::uint64_t> op_id) {
    if (auto sent = write_frame(stream_, to_envelope(NetDialReq{std::move(addr), op_id})); !sent) {
        return std::unexpected(std::move(sent.error()));
    }
    // Taken once before the loop, so the timeout bounds the whole wait rather than each read.
    Deadline deadline = read_deadline();
    for (;;) {
        auto ev = read_event(deadline);
        if (!ev) return std::unexpected(std::move(ev.error()));
        if (auto* reply = std::get_if<NetDialed>(&*ev)) return std::move(*reply);
        if (auto* err = std::get_if<BrainError>(&*ev)) return io_fail(IoKind::Other, std::move(err->message));
        if (auto* notice = std::get_if<NetSubscriptionNotice>(&*ev)) passed_by_.push_back(std::move(*notice));
    }
}

}  // namespace kiv
