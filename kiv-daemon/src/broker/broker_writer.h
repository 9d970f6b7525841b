#pragma once
// ConnWriter: the shared write side of one control connection. Every frame to
// that client is written whole under its mutex, so frames of different
// writers never interleave; its identity (the shared object's address) names
// the connection in controller and subscriber slots.
//
// A client may stop reading for as long as it likes: a write then waits for
// room, and the connection lives on. Two threads of the connection's own are
// the only ones that write here and wait:
// - the connection thread writes its replies, holding up only this client's
//   own requests;
// - the sender of the connection's outbox (outbox.h) writes everything other
//   threads hand to this client: a session's output and its "exit" (the
//   output drain and the exit watcher only queue), and the network host's
//   stream and presence events (its runtime workers only queue, through the
//   connection's subscriber, netevents.h).
// A write fails at once when the client has gone or the writer was shut down
// (a write waiting for room included); the writer is then broken and refuses
// every later write, so no frame follows a torn one. The descriptor is the
// writer's own and is closed only when the last holder releases it, so its
// number is never reused while a sender still holds the writer. It is the
// connection's only descriptor: the connection thread reads through `read`.
//
// Lock order: this mutex is taken with no other lock held and is held for
// one frame (or one run of queued frames). The mutex of the subscriber slot is
// held with no other lock of ours, also while net_subscriber makes the
// subscriber.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "base/io_error.h"
#include "localsock/localsock.h"

namespace kiv {

struct Envelope;
class ConnNetSubscriber;
class Outbox;

class ConnWriter {
public:
    // Takes over the write handle of a connected stream.
    explicit ConnWriter(localsock::Stream stream);
    ConnWriter(const ConnWriter&) = delete;
    ConnWriter& operator=(const ConnWriter&) = delete;
    // Closes the connection's outbox.
    ~ConnWriter();

    // Writes all bytes under the writer's mutex, waiting while the client has
    // no room. A gone peer is an error, never a signal. Errors: broken pipe
    // "connection writer is broken" once the writer is broken; the operating
    // system's error of the write (the writer is then broken).
    IoResult<void> write_all(std::string_view bytes);
    // As write_all for the parts back to back (several frames), written
    // straight from where they are, without joining them first.
    IoResult<void> write_all(std::span<const std::span<const std::uint8_t>> parts);

    // Reads the connection for its one reader, the connection thread, without
    // the mutex, so a read never waits for a writer nor a writer for a read.
    // As localsock::Stream::read: 0 at end of stream (also after shut_down).
    IoResult<std::size_t> read(std::span<std::uint8_t> buf) { return stream_.read(buf); }

    bool is_broken() const { return broken_.load(std::memory_order_acquire); }

    // Ends the connection in both directions (the connection thread's read
    // sees end of stream, a write waiting for room fails) and closes its
    // outbox; the descriptor itself stays open until release.
    void shut_down();

    // The queue of what other threads hand to this client (outbox.h).
    const std::shared_ptr<Outbox>& outbox() const { return outbox_; }

    // The connection's subscriber to the network host (netevents.h), made by
    // `make` at the first call and the same object at every later one, so
    // every request of the connection subscribes and unsubscribes as one
    // subscriber. Errors: those of `make`, which the next call runs again.
    IoResult<std::shared_ptr<ConnNetSubscriber>> net_subscriber(
        const std::function<IoResult<std::shared_ptr<ConnNetSubscriber>>()>& make);

private:
    std::mutex mutex_;
    localsock::Stream stream_;
    std::atomic<bool> broken_{false};
    std::shared_ptr<Outbox> outbox_;
    std::mutex net_mutex_;
    std::shared_ptr<ConnNetSubscriber> net_subscriber_;
};

using ConnWriterRef = std::shared_ptr<ConnWriter>;

// Writes the envelope as one frame under the writer's mutex; a write error is
// ignored (the connection's next read normally fails and ends it). An
// envelope that makes no frame (its body above MAX_FRAME_LEN) goes as an
// "error" frame instead, "{kind} not sent: frame too large: {} bytes", so the
// client is never left without an answer.
void send_envelope(ConnWriter& writer, const Envelope& envelope);

// Sends an "error" frame carrying ErrorEvent {message}. A message too long
// for one frame is cut at a character boundary and ends with "…", so the
// client always gets its one error frame.
void send_error(ConnWriter& writer, std::string_view message);

}  // namespace kiv
