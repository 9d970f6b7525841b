#include "broker_writer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "codec.h"
#include "msg.h"

namespace kiv {

ConnWriter::ConnWriter(localsock::Stream stream, std::chrono::milliseconds progress_limit)
    : stream_(std::move(stream)), fd_(stream_.fd()), progress_limit_(progress_limit) {}

void ConnWriter::shut_down() {
    broken_.store(true, std::memory_order_release);
    ::shutdown(fd_, SHUT_RDWR);
}

IoResult<void> ConnWriter::write_all(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    if (is_broken()) return io_fail(IoKind::BrokenPipe, "connection writer is broken");
    using Clock = std::chrono::steady_clock;
    auto last_progress = Clock::now();
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Non-blocking per call: the descriptor's own mode stays blocking for
        // the reader sharing the socket.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            last_progress = Clock::now();
            continue;
        }
        int err = n < 0 ? errno : EPIPE;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) {
            broken_.store(true, std::memory_order_release);
            return io_errno(err);
        }
        auto left = progress_limit_ - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_progress);
        if (left.count() <= 0) {
            // Part of a frame may be on the wire: the stream cannot be resumed.
            broken_.store(true, std::memory_order_release);
            ::shutdown(fd_, SHUT_RDWR);
            return io_fail(IoKind::TimedOut, fmt::format("control connection made no write progress for {:g} s",
                                                         static_cast<double>(progress_limit_.count()) / 1000.0));
        }
        pollfd p{fd_, POLLOUT, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno != EINTR) {
            broken_.store(true, std::memory_order_release);
            return io_errno(errno);
        }
    }
    return {};
}

}  // namespace kiv

namespace kiv {

void send_envelope(ConnWriter& writer, const Envelope& envelope) {
    auto frame = encode_frame(envelope);
    if (!frame) return;
    (void)writer.write_all(*frame);
}

void send_error(ConnWriter& writer, std::string_view message) {
    auto frame = encode_frame(to_envelope(ErrorEvent{std::string(message)}));
    if (!frame) {
        // A message quoting a near-limit request would not fit one frame and
        // the client would get no answer at all: cut it, at a character
        // boundary, short enough that even the longest escapes fit.
        std::size_t keep = std::min(message.size(), (MAX_FRAME_LEN - 1024) / 6);
        while (keep > 0 && (static_cast<unsigned char>(message[keep]) & 0xC0) == 0x80) --keep;
        frame = encode_frame(to_envelope(ErrorEvent{std::string(message.substr(0, keep)) + "\u2026"}));
        if (!frame) return;
    }
    (void)writer.write_all(*frame);
}

}  // namespace kiv
