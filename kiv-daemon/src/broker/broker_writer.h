#pragma once
// ConnWriter: the shared write side of one control connection. Every frame to
// that client is written whole under its mutex, so frames of different
// writers never interleave; its identity (the shared object's address) names
// the connection in controller and subscriber slots.
//
// A client may stop reading for as long as it likes: a write then waits for
// room, and the connection lives on. What must never wait for a client
// therefore never writes here itself:
// - the connection thread writes its replies and waits, holding up only this
//   client's own requests;
// - a session's output drain only offers to the controller and viewer queues;
//   their sender threads (one per attachment) write and wait;
// - the exit watcher hands each recipient's "exit" to a thread of its own, so
//   one paused client keeps no other from hearing of the exit;
// - the network host's runtime workers only offer to the bounded queue of the
//   connection's subscriber (netevents.h), whose writer thread writes and
//   waits.
// A write fails at once when the client has gone or the writer was shut down
// (a write waiting for room included); the writer is then broken and refuses
// every later write, so no frame follows a torn one. The descriptor is the
// writer's own and is closed only when the last holder releases it, so its
// number is never reused while a sender still holds the writer. It is the
// connection's only descriptor: the connection thread reads through `read`.
//
// Lock order: a log's mutex (a session's output log, a host's stream or
// presence log) may be held while offering to a queue, never while this
// mutex is taken; this mutex is taken with no other lock held and is held for
// one frame. The mutex of the subscriber slot is held with no other lock of
// ours, also while net_subscriber makes the subscriber.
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

class ConnWriter {
public:
    // Takes over the write handle of a connected stream.
    explicit ConnWriter(localsock::Stream stream);
    ConnWriter(const ConnWriter&) = delete;
    ConnWriter& operator=(const ConnWriter&) = delete;
    // Closes the connection's subscriber to the network host, if it has one.
    ~ConnWriter();

    // Writes all bytes under the writer's mutex, waiting while the client has
    // no room. A gone peer is an error, never a signal. Errors: broken pipe
    // "connection writer is broken" once the writer is broken; the operating
    // system's error of the write (the writer is then broken).
    IoResult<void> write_all(std::string_view bytes);

    // Reads the connection for its one reader, the connection thread, without
    // the mutex, so a read never waits for a writer nor a writer for a read.
    // As localsock::Stream::read: 0 at end of stream (also after shut_down).
    IoResult<std::size_t> read(std::span<std::uint8_t> buf) { return stream_.read(buf); }

    bool is_broken() const { return broken_.load(std::memory_order_acquire); }

    // Ends the connection in both directions (the connection thread's read
    // sees end of stream, a write waiting for room fails) and closes the
    // connection's subscriber to the network host; the descriptor itself
    // stays open until release.
    void shut_down();

    // The connection's subscriber to the network host (netevents.h), made by
    // `make` at the first call and the same object at every later one, so
    // every request of the connection subscribes and unsubscribes as one
    // subscriber. The writer closes it when the connection ends.
    std::shared_ptr<ConnNetSubscriber> net_subscriber(
        const std::function<std::shared_ptr<ConnNetSubscriber>()>& make);

private:
    void close_net_subscriber();

    std::mutex mutex_;
    localsock::Stream stream_;
    std::atomic<bool> broken_{false};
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
