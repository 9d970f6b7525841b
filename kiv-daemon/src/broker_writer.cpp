#include "broker_writer.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "codec.h"
#include "msg.h"

namespace kiv {

ConnWriter::ConnWriter(localsock::Stream stream, std::chrono::milliseconds progress_limit)
    : stream_(std::move(stream)), progress_limit_(progress_limit) {}

ConnWriter::~ConnWriter() = default;

void ConnWriter::shut_down() {
    broken_.store(true, std::memory_order_release);
    stream_.shutdown();
}

IoResult<void> ConnWriter::write_all(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    if (is_broken()) return io_fail(IoKind::BrokenPipe, "connection writer is broken");
    auto written = stream_.write_whole(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        progress_limit_);
    if (written) return {};
    broken_.store(true, std::memory_order_release);
    if (written.error().kind != IoKind::TimedOut) return written;
    // Part of a frame may be on the wire: the stream cannot be resumed.
    stream_.shutdown();
    return io_fail(IoKind::TimedOut, fmt::format("control connection made no write progress for {:g} s",
                                                 static_cast<double>(progress_limit_.count()) / 1000.0));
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
