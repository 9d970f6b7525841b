#pragma once
// ConnWriter: the shared write side of one control connection. Every frame to
// that client is written whole under its mutex, by the connection thread, the
// session sender threads, the exit watcher and the network host's tasks, so
// frames never interleave. Its identity (the shared object's address) names
// the connection in controller and subscriber slots.
//
// A client that stops reading must not stall its writers: a write that makes
// no progress for the progress limit (5 s) fails and marks the writer broken;
// later writes are dropped at once. The descriptor is the writer's own and is
// closed only when the last holder releases it, so its number is never reused
// while a sender still holds the writer.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/io_error.h"
#include "localsock/localsock.h"

namespace kiv {

struct Envelope;
class ConnNetSubscriber;

class ConnWriter {
public:
    static constexpr std::chrono::milliseconds kProgressLimit{5000};

    // Takes over the write handle of a connected stream.
    explicit ConnWriter(localsock::Stream stream, std::chrono::milliseconds progress_limit = kProgressLimit);
    ConnWriter(const ConnWriter&) = delete;
    ConnWriter& operator=(const ConnWriter&) = delete;
    ~ConnWriter();

    // Writes all bytes under the writer's mutex. A gone peer is an error, never
    // a signal. Errors: broken pipe "connection writer is broken" once the
    // writer is broken; timed out "control connection made no write progress
    // for 5 s" (the writer is then broken and the connection shut down); the
    // operating system's error of the send (the writer is then broken).
    IoResult<void> write_all(std::string_view bytes);

    bool is_broken() const { return broken_.load(std::memory_order_acquire); }

    // Ends the connection in both directions (the connection thread's read
    // sees end of stream); the descriptor itself stays open until release.
    void shut_down();

private:
    // The connection's subscriber to the network host (netevents.h) lives
    // here, made on first use, so that every request of the connection
    // subscribes and unsubscribes as the same subscriber.
    friend class ConnNetSubscriber;

    std::mutex mutex_;
    localsock::Stream stream_;
    std::chrono::milliseconds progress_limit_;
    std::atomic<bool> broken_{false};
    std::mutex net_mutex_;
    std::shared_ptr<ConnNetSubscriber> net_subscriber_;
};

using ConnWriterRef = std::shared_ptr<ConnWriter>;

// Writes the envelope as one frame under the writer's mutex; a write error is
// ignored (the connection's next read normally fails and ends it).
void send_envelope(ConnWriter& writer, const Envelope& envelope);

// Sends an "error" frame carrying ErrorEvent {message}. A message too long
// for one frame is cut at a character boundary and ends with "…", so the
// client always gets its one error frame.
void send_error(ConnWriter& writer, std::string_view message);

}  // namespace kiv
