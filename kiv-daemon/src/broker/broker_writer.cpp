#include "broker/broker_writer.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "broker/outbox.h"
#include "proto/codec.h"
#include "proto/msg.h"

namespace kiv {

ConnWriter::ConnWriter(localsock::Stream stream)
    : stream_(std::move(stream)), outbox_(std::make_shared<Outbox>()) {}

ConnWriter::~ConnWriter() { outbox_->close(); }

IoResult<std::shared_ptr<ConnNetSubscriber>> ConnWriter::net_subscriber(
    const std::function<IoResult<std::shared_ptr<ConnNetSubscriber>>()>& make) {
    std::lock_guard lock(net_mutex_);
    if (!net_subscriber_) {
        auto made = make();
        if (!made) return made;
        net_subscriber_ = std::move(*made);
    }
    return net_subscriber_;
}

void ConnWriter::shut_down() {
    broken_.store(true, std::memory_order_release);
    stream_.shutdown();
    outbox_->close();
}

IoResult<void> ConnWriter::write_all(std::string_view bytes) {
    const std::span<const std::uint8_t> parts[1] = {
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}};
    return write_all(parts);
}

IoResult<void> ConnWriter::write_all(std::span<const std::span<const std::uint8_t>> parts) {
    std::lock_guard lock(mutex_);
    if (is_broken()) return io_fail(IoKind::BrokenPipe, "connection writer is broken");
    auto written = stream_.write_whole(parts);
    // Part of a frame may be on the wire: nothing may follow it.
    if (!written) broken_.store(true, std::memory_order_release);
    return written;
}

}  // namespace kiv

namespace kiv {

void send_envelope(ConnWriter& writer, const Envelope& envelope) {
    auto frame = encode_frame(envelope);
    if (!frame) {
        // A reply dropped here would leave its request unanswered, and the
        // client waiting for it.
        send_error(writer, fmt::format("{} not sent: {}", envelope.kind, frame.error().text));
        return;
    }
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
