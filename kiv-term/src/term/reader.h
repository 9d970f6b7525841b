#pragma once
// The output reader of a session: one thread that reads everything the child
// writes to its pseudo-terminal, answers each cursor-position query in it
// (ESC [ 6 n) with the report ESC [ 1 ; 1 R on the child's input, and hands
// every chunk, unchanged and in order, to the caller's sink.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "term/pty.h"

namespace kiv {

// The sink of a session's output: called on the reader thread once per chunk,
// with a view valid only during the call. It must not wait for slow clients.
using OutputSink = std::function<void(std::span<const std::byte>)>;

// ReaderShared: the flag and counters shared by a reader thread and its
// handle. A chunk is counted in `bytes_read` as soon as it is read and in
// `bytes_handed` once the sink has returned, so the bytes between the two are
// in the reader's hand; `bytes_handed` is stored with release, so whoever
// loads it with acquire sees what the sink did with them.
//
// `waiting` is set once a read found the terminal empty, with everything read
// before handed on, and cleared before the next read starts (both sequentially
// consistent). So whoever finds the terminal empty and then `waiting` set
// knows that every byte written to the terminal before that look has been
// handed on. The rest are relaxed (they order nothing else).
struct ReaderShared {
    std::atomic<bool> stop{false};              // the thread ends before its next read
    std::atomic<bool> waiting{false};           // all read is handed on; the terminal was found empty
    std::atomic<uint64_t> dsr_answered{0};      // queries answered on the child's input
    std::atomic<uint64_t> dsr_dropped{0};       // queries left unanswered: more were owed than kept
    std::atomic<uint64_t> bytes_read{0};        // bytes read from the terminal
    std::atomic<uint64_t> bytes_handed{0};      // of those, handed to the sink
};

// How many cursor-position answers a reader keeps owing while the child's
// input takes none; answers to further queries are dropped.
inline constexpr uint64_t MAX_OWED_ANSWERS = 1024;

// ReaderThread: the handle of a (detached) reader thread that can be joined:
// join waits until the thread has ended and released everything it held.
// Dropping it leaves the thread running on its own.
class ReaderThread {
public:
    struct Done {
        std::mutex lock;
        std::condition_variable cv;
        bool done = false;
    };
    ReaderThread() : done_(std::make_shared<Done>()) {}
    void join() const;
    // As join, but gives up after `bound`; true when the thread had ended.
    bool join_for(std::chrono::milliseconds bound) const;
    bool finished() const;
    const std::shared_ptr<Done>& state() const { return done_; }

private:
    std::shared_ptr<Done> done_;
};

// ReaderHandle: what the starter of a reader keeps.
struct ReaderHandle {
    std::shared_ptr<ReaderShared> shared;
    ReaderThread thread;

    void request_stop() const { shared->stop.store(true, std::memory_order_relaxed); }
    uint64_t dsr_answered() const { return shared->dsr_answered.load(std::memory_order_relaxed); }
    uint64_t dsr_dropped() const { return shared->dsr_dropped.load(std::memory_order_relaxed); }
    bool waiting() const { return shared->waiting.load(std::memory_order_seq_cst); }
    uint64_t bytes_read() const { return shared->bytes_read.load(std::memory_order_relaxed); }
    uint64_t bytes_handed() const { return shared->bytes_handed.load(std::memory_order_acquire); }
};

// Takes the Pty's output reader and starts the reader thread on it with the
// shared writer and `sink`. Errors: ReaderTaken when the reader was taken
// before (no thread starts; the sink is released); those of
// spawn_pty_reader.
std::expected<ReaderHandle, PtyError> start_pty_reader(Pty& pty, OutputSink sink);

// Starts the reader thread over `source`, answering into `writer`.
// Errors: Io with spawn_thread's error; `source` and `sink` are then
// released.
std::expected<ReaderHandle, PtyError> spawn_pty_reader(PtyReader source, std::shared_ptr<PtyWriter> writer,
                                                       OutputSink sink);

// The thread's body: reads chunks of up to 8192 bytes, and stops at end of
// output (a read returns 0), at a read or wait error other than an
// interrupted call (a terminal hung up among them: hang_up_pty), or when it
// sees `stop` set before a read. Nothing the child does can make
// it wait but for output: answers are written only when the writer's lock is
// free (an input write blocked on a full terminal holds it) and only as much
// as the child's input takes now. What is not written is owed, up to
// MAX_OWED_ANSWERS answers (the rest dropped), and tried again every 20 ms
// while no output comes and before every read; a part of an answer the
// input took is finished before anything else is written (PtyWriter::owed).
void pty_reader_loop(pty::Reader& source, PtyWriter& writer, const OutputSink& sink, ReaderShared& shared);

// Test seam: while set, every reader thread calls `hold` before each read,
// with everything it read so far handed on, so a test can keep output in the
// terminal for as long as it likes. Null clears it.
using ReadHold = void (*)();
void set_read_hold(ReadHold hold) noexcept;

// Counts the queries (ESC [ 6 n) that end in `chunk`; `state` (0-3, the bytes
// of the pattern matched so far) carries a query cut across chunks.
uint64_t count_dsr_queries(uint8_t& state, std::span<const std::byte> chunk);

}  // namespace kiv
