#pragma once
// InputWriter: a bounded queue of input chunks ahead of a session's child
// terminal, drained in order by its own writer thread. Sending never blocks:
// when a chunk finds the queue full it is thrown away and the session's
// input-backpressure flag goes up (also in its session record, through its
// publisher: record.h); the flag comes down once a later chunk fits.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/io_error.h"
#include "broker/channel.h"
#include "broker/record.h"

namespace kiv {

inline constexpr std::size_t DEFAULT_INPUT_QUEUE_DEPTH = env_count_fallback(EnvVar::KivInputQueueDepth);

// The queue depth a value of KIV_INPUT_QUEUE_DEPTH gives: a whole decimal
// number above 0 (digits with an optional leading "+", nothing else) that
// fits a machine word; anything else, or no value, gives 4096.
std::size_t parse_input_queue_depth(std::optional<std::string_view> value);
// The depth from the environment, read at each call.
std::size_t input_queue_depth();

// Where the writer thread puts each chunk (the child's terminal input); an
// error there is the sink's own business and loses the chunk.
using InputSink = std::function<void(std::span<const std::uint8_t>)>;

// What a send did with the chunk.
enum class InputSent { Queued, DroppedFull, DroppedClosed };

class InputWriter {
public:
    // Opens the publisher of the session record of `endpoint`, reads the
    // depth, creates the queue and starts the writer thread. The thread ends
    // once the writer is released and the queue is drained. The publisher
    // comes first: a session whose record can have no writer thread fails
    // here, as one that can have no input thread does.
    // Errors: those of RecordPublisher::open and of spawn_thread (the sink
    // is then released).
    static IoResult<std::shared_ptr<InputWriter>> create(InputSink sink, std::string endpoint);

    // Queues the chunk, or drops it when the queue is full (raising the
    // backpressure flag) or its thread has gone (flag unchanged). The flag is
    // published once per change.
    InputSent send(std::vector<std::uint8_t> bytes);

    bool backpressure() const { return backpressure_.load(std::memory_order_acquire); }
    std::size_t depth() const { return depth_; }
    // Hands the flag to the session record's publisher (nothing for an empty
    // endpoint); never waits.
    void publish_backpressure(bool on) const;

    InputWriter(Sender<std::vector<std::uint8_t>> queue, RecordPublisher record, std::size_t depth);

private:
    Sender<std::vector<std::uint8_t>> queue_;
    RecordPublisher record_;
    std::size_t depth_;
    std::atomic<bool> backpressure_{false};
};

}  // namespace kiv
