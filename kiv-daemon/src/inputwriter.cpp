/*
 * Gives each terminal input writer a bounded queue and one spawned thread that hands queued chunks
 * to the sink in order. send never blocks: when the queue is full the chunk is dropped. Only a
 * change between full and accepting is published through the endpoint's perch directory. The queue
 * depth comes from KIV_INPUT_QUEUE_DEPTH, or the default when that is unset or unusable.
 */
#include "inputwriter.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "base/thread.h"
#include "broker_trace.h"
#include "info.h"
#include "perch.h"

namespace kiv {

// Example: "+64" gives 64, while "", "+", "0", "-3", "12a" and values too large for size_t all
// give the default.
std::size_t parse_input_queue_depth(std::optional<std::string_view> value) {
    if (!value) return DEFAULT_INPUT_QUEUE_DEPTH;
    std::string_view text = *value;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return DEFAULT_INPUT_QUEUE_DEPTH;
    for (char c : text) {
        if (c < '0' || c > '9') return DEFAULT_INPUT_QUEUE_DEPTH;
    }
    std::size_t depth = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), depth);
    if (ec != std::errc() || end != text.data() + text.size() || depth == 0) return DEFAULT_INPUT_QUEUE_DEPTH;
    return depth;
}

std::size_t input_queue_depth() {
    const char* raw = std::getenv("KIV_INPUT_QUEUE_DEPTH");
    if (raw == nullptr) return DEFAULT_INPUT_QUEUE_DEPTH;
    return parse_input_queue_depth(std::string_view(raw));
}

InputWriter::InputWriter(Sender<std::vector<std::uint8_t>> queue, std::string endpoint, std::size_t depth)
    : queue_(std::move(queue)), endpoint_(std::move(endpoint)), depth_(depth) {}

std::shared_ptr<InputWriter> InputWriter::create(InputSink sink, std::string endpoint) {
    const std::size_t depth = input_queue_depth();
    auto [tx, rx] = bounded_channel<std::vector<std::uint8_t>>(depth);
    auto rx_holder = std::make_shared<Receiver<std::vector<std::uint8_t>>>(std::move(rx));
    // The thread runs until recv yields no chunk, calling the sink on that thread and never on a
    // sender's.
    spawn_thread([rx_holder, sink = std::move(sink)]() mutable {
        Receiver<std::vector<std::uint8_t>> queue = std::move(*rx_holder);
        while (auto chunk = queue.recv()) {
            print_component_trace(fmt::format("input_writer: write_input {} bytes to PTY", chunk->size()));
            sink(*chunk);
        }
    });
    return std::make_shared<InputWriter>(std::move(tx), std::move(endpoint), depth);
}

InputSent InputWriter::send(std::vector<std::uint8_t> bytes) {
    auto sent = queue_.try_send(std::move(bytes));
    if (sent) {
        // exchange makes only the caller that flips the flag publish, so concurrent senders
        // publish each change once.
        if (backpressure_.exchange(false, std::memory_order_acq_rel)) publish_backpressure(false);
        return InputSent::Queued;
    }
    // A disconnected queue means the writer thread is gone; this leaves backpressure untouched.
    if (sent.error() == SendError::Disconnected) return InputSent::DroppedClosed;
    if (!backpressure_.exchange(true, std::memory_order_acq_rel)) publish_backpressure(true);
    return InputSent::DroppedFull;
}

void InputWriter::publish_backpressure(bool on) const {
    // Without an endpoint or a perch directory nothing is published, and a failed publish is
    // ignored.
    if (endpoint_.empty()) return;
    auto perch = perch_dir(endpoint_);
    if (!perch) return;
    (void)set_input_backpressure(*perch, on);
}

}  // namespace kiv
