#pragma once
// BrainClient: a brain's end of one control connection to a broker (one
// object per connection). It writes requests as envelope frames
// and reads whatever the broker sends, turning each envelope into a typed
// BrainEvent while checking the numbering of the three numbered streams
// (terminal output, network stream data, presence). It never matches replies
// to requests: the request-and-wait calls discard every other event that
// arrives meanwhile, but for subscription notices, which they keep for the
// next read. It starts no thread; all I/O runs on the calling thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "base/io_error.h"
#include "json/value.h"
#include "proto/codec.h"
#include "proto/frame.h"
#include "proto/msg.h"
#include "proto/transport.h"

namespace kiv {

// "output" with its data decoded from base64.
struct BrainOutput {
    using Wire = OutputEvent;
    std::uint64_t session_id = 0;
    std::uint64_t seq = 0;
    std::vector<std::uint8_t> data;
};

// "net-stream-data" with its data decoded from base64.
struct BrainStreamData {
    using Wire = NetStreamData;
    std::uint64_t stream_id = 0;
    std::uint64_t seq = 0;
    std::vector<std::uint8_t> data;
};

// "error": the broker's message.
struct BrainError {
    using Wire = ErrorEvent;
    std::string message;
};

// Any other kind, unconverted.
struct BrainOther {
    Envelope envelope;
};

// BrainEvent: the decoded form of one incoming envelope. Each alternative but
// BrainOther is converted from the kind of one message type: its own, or that
// of the `Wire` it names. An envelope's kind is compared with those kinds in
// the order of the alternatives.
using BrainEvent = std::variant<BrainOutput, Spawned, ExitEvent, SubscribedReply, SizeEvent, DisplacedEvent,
                                ViewerEvictedEvent, AppliedEvent, NetStatusReply, NetDialed, NetStreamOpened, NetSent,
                                NetStreamsReply, SessionsReply, PairJoinReply, BrainStreamData, NetStreamEof,
                                NetPresenceEvent, NetSubscriptionNotice, BrainError, BrainOther>;

// BrainQueue: the receiving queue of a client in the queued form: read results
// pushed by a reader that owns the connection's read side.
class BrainQueue {
public:
    void push(IoResult<Envelope> item);
    // No more items will come; readers get end of file once the queue is empty.
    void close();
    // The next item; without a deadline waits as long as it takes. Errors:
    // unexpected end of file "brain IPC reader thread ended (conn closed)";
    // timed out "brain IPC read deadline elapsed".
    IoResult<Envelope> pop(std::optional<std::chrono::steady_clock::time_point> deadline);

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<IoResult<Envelope>> items_;
    bool closed_ = false;
};

class BrainClient {
public:
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    // Connects to the broker's socket and sends the Hello (role brain); awaits
    // no answer. Errors: those of the connect or of the Hello's write.
    static IoResult<BrainClient> connect(std::string_view socket_name);
    // The queued form: reads come from `queue`, writes go to `write_side`.
    static BrainClient queued(std::shared_ptr<BrainQueue> queue, LocalStream write_side);

    BrainClient(BrainClient&&) = default;
    BrainClient& operator=(BrainClient&&) = default;

    // Writes one envelope of that kind and payload. Errors: the write's.
    IoResult<void> request(std::string_view kind, json::Value payload);

    // One envelope. The direct form ignores the deadline and blocks. Errors:
    // those of read_frame, or of the queue (BrainQueue::pop).
    IoResult<Envelope> read_envelope(Deadline deadline);

    // One decoded event: first the notices a request-and-wait call passed
    // by, then what comes. Repeats of numbered events are skipped. A
    // subscription notice moves its stream's (or presence's) expectation up
    // to its next_seq, where the numbering goes on, so the entries it says
    // are missed are no gap. Errors: those of read_envelope; invalid data
    // with the converter's text for a payload that does not convert or a
    // data_b64 that is not base64; invalid data when a numbered event skips
    // ahead, leaving the expectation as it was: "output gap: got seq {} want
    // {}" (terminal output), "stream {} gap: got seq {} want {}" (stream
    // data) or "presence gap: got seq {} want {}" (presence). The client
    // stays usable after an error.
    IoResult<BrainEvent> next_event(Deadline deadline);
    IoResult<BrainEvent> next_event_blocking() { return next_event(std::nullopt); }

    // Now plus the read timeout, or none (the default: reads have no deadline).
    Deadline read_deadline() const;

    // Sends "net-status" and waits for its reply. A subscription notice that
    // comes meanwhile is kept for next_event; every other event is
    // discarded. Errors: those of the request and next_event; kind other
    // with the broker's message for an "error" event.
    IoResult<NetStatusReply> net_status();
    // Sends "net-dial" {addr, op_id} and waits for "net-dialed", keeping the
    // notices that come meanwhile as net_status does. Errors: as net_status.
    IoResult<NetDialed> net_dial(json::Value addr, std::optional<std::uint64_t> op_id);

private:
    BrainClient(LocalStream stream, std::shared_ptr<BrainQueue> queue);

    // The next event read from the connection, as next_event but for what
    // was passed by.
    IoResult<BrainEvent> read_event(Deadline deadline);

    // What one envelope yields: its event, or none for a repeat of a
    // numbered event, which is skipped.
    using Taken = IoResult<std::optional<BrainEvent>>;
    // The envelope converted by the first alternative, from the I-th on,
    // whose kind it carries; BrainOther when there is none.
    template <std::size_t I = 0>
    Taken convert(Envelope& env);
    // The numbered kinds check and advance their expectation.
    Taken take(OutputEvent ev);
    Taken take(NetStreamData ev);
    Taken take(NetPresenceEvent ev);
    Taken take(NetSubscriptionNotice notice);
    // Every other message is its event as it is.
    template <class T>
    Taken take(T msg);

    LocalStream stream_;                 // the connection (direct) or its write side (queued)
    BufferedFrameReader reader_;                 // reads stream_ in the direct form
    std::shared_ptr<BrainQueue> queue_;  // set in the queued form only
    std::optional<std::chrono::milliseconds> read_timeout_;
    std::optional<std::uint64_t> presence_next_;
    std::map<std::uint64_t, std::uint64_t> stream_next_;
    std::uint64_t output_next_ = 0;
    // What net_status and net_dial passed by, for next_event: one notice per
    // subscription ended or skipped meanwhile.
    std::deque<NetSubscriptionNotice> passed_by_;
};

}  // namespace kiv
