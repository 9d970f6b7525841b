/*
 * Builds and feeds InputWriter. create opens the record publisher, sizes a bounded channel from
 * the environment and starts a thread that hands each chunk to the sink in order. send enqueues
 * without waiting and moves the backpressure flag only on a change.
 */
#include "broker/inputwriter.h"

#include <fmt/format.h>

#include "base/env.h"
#include "base/thread.h"
#include "broker/wedge_trace.h"

namespace kiv {

std::size_t parse_input_queue_depth(std::optional<std::string_view> value) {
    return env_count_of(EnvVar::KivInputQueueDepth, value);
}

std::size_t input_queue_depth() { return env_count(EnvVar::KivInputQueueDepth); }

InputWriter::InputWriter(Sender<std::vector<std::uint8_t>> queue, RecordPublisher record, std::size_t depth)
    : queue_(std::move(queue)), record_(std::move(record)), depth_(depth) {}

IoResult<std::shared_ptr<InputWriter>> InputWriter::create(InputSink sink, std::string endpoint) {
    auto record = RecordPublisher::open(endpoint);
    if (!record) return std::unexpected(std::move(record.error()));
    const std::size_t depth = input_queue_depth();
    // The depth is read once here; a later change in the environment does not affect this writer.
    auto [tx, rx] = bounded_channel<std::vector<std::uint8_t>>(depth);
    auto rx_holder = std::make_shared<Receiver<std::vector<std::uint8_t>>>(std::move(rx));
    auto started = spawn_thread("input writer", [rx_holder, sink = std::move(sink)]() mutable {
        Receiver<std::vector<std::uint8_t>> queue = std::move(*rx_holder);
        // recv fails once the writer's sender is released and the queue is empty, which ends the
        // thread.
        while (auto chunk = queue.recv()) {
            print_component_trace(fmt::format("input_writer: write_input {} bytes to PTY", chunk->size()));
            sink(*chunk);
        }
    });
    if (!started) return std::unexpected(std::move(started.error()));
    return std::make_shared<InputWriter>(std::move(tx), std::move(*record), depth);
}

InputSent InputWriter::send(std::vector<std::uint8_t> bytes) {
    auto sent = queue_.try_send(std::move(bytes));
    if (sent) {
        // exchange publishes only on a transition: three drops in a row publish true once, and the
        // next queued chunk publishes false once.
        if (backpressure_.exchange(false, std::memory_order_acq_rel)) publish_backpressure(false);
        return InputSent::Queued;
    }
    // The writer thread is gone; the flag is left as it is.
    if (sent.error() == SendError::Disconnected) return InputSent::DroppedClosed;
    if (!backpressure_.exchange(true, std::memory_order_acq_rel)) publish_backpressure(true);
    return InputSent::DroppedFull;
}

void InputWriter::publish_backpressure(bool on) const { record_.set_input_backpressure(on); }

}  // namespace kiv
