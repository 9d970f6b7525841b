#include "term/reader.h"

#include <array>
#include <cstring>
#include <vector>

#include "base/thread.h"

namespace kiv {
namespace {

constexpr size_t CHUNK = 8192;
constexpr std::array<std::byte, 4> QUERY{std::byte{0x1B}, std::byte{0x5B}, std::byte{0x36}, std::byte{0x6E}};
constexpr std::array<std::byte, 6> ANSWER{std::byte{0x1B}, std::byte{0x5B}, std::byte{0x31},
                                           std::byte{0x3B}, std::byte{0x31}, std::byte{0x52}};
// How often carried answers retry the writer's lock while no output comes.
constexpr int RETRY_MS = 20;

// Writes `count` answers and one flush if the writer's lock is free; returns
// whether they were written. Write and flush failures are disregarded.
bool try_answer(PtyWriter& writer, uint64_t count) {
    std::unique_lock g(writer.lock, std::try_to_lock);
    if (!g.owns_lock()) return false;
    for (uint64_t i = 0; i < count; ++i) (void)writer.sink->write_all(ANSWER);
    (void)writer.sink->flush();
    return true;
}

}  // namespace

void ReaderThread::join() const {
    std::unique_lock g(done_->lock);
    done_->cv.wait(g, [&] { return done_->done; });
}

bool ReaderThread::join_for(std::chrono::milliseconds bound) const {
    std::unique_lock g(done_->lock);
    return done_->cv.wait_for(g, bound, [&] { return done_->done; });
}

bool ReaderThread::finished() const {
    std::lock_guard g(done_->lock);
    return done_->done;
}

uint64_t count_dsr_queries(uint8_t& state, std::span<const std::byte> chunk) {
    uint64_t count = 0;
    const std::byte* p = chunk.data();
    const std::byte* const end = p + chunk.size();
    while (p < end) {
        if (state == 0) {
            // Only ESC starts a query: skip to the next one at memchr's pace,
            // as every byte of the child's output passes here.
            const void* esc = std::memchr(p, static_cast<int>(QUERY[0]), static_cast<size_t>(end - p));
            if (!esc) break;
            p = static_cast<const std::byte*>(esc) + 1;
            state = 1;
            continue;
        }
        const std::byte b = *p++;
        if (b == QUERY[state]) {
            if (++state == QUERY.size()) {
                ++count;
                state = 0;
            }
        } else {
            state = b == QUERY[0] ? 1 : 0;
        }
    }
    return count;
}

void pty_reader_loop(pty::Reader& source, PtyWriter& writer, const OutputSink& sink, ReaderShared& shared) {
    std::vector<std::byte> buf(CHUNK);
    uint8_t dsr_state = 0;
    uint64_t unanswered = 0;
    uint64_t read_total = shared.bytes_read.load(std::memory_order_relaxed);
    auto answer = [&] {
        if (unanswered > 0 && try_answer(writer, unanswered)) {
            shared.dsr_answered.fetch_add(unanswered, std::memory_order_relaxed);
            unanswered = 0;
        }
    };
    while (!shared.stop.load(std::memory_order_relaxed)) {
        if (unanswered > 0) {
            // The child may be waiting for these answers and write nothing
            // more: keep trying the lock until output arrives.
            answer();
            if (unanswered > 0) {
                auto ready = source.wait_readable(RETRY_MS);
                if (ready ? !*ready : ready.error().kind == IoKind::Interrupted) continue;
            }
        }
        auto n = source.read(buf);
        if (!n) {
            if (n.error().kind == IoKind::Interrupted) continue;
            break;
        }
        if (*n == 0) break;
        // This thread alone writes the counts: plain stores, no locked add.
        read_total += *n;
        shared.bytes_read.store(read_total, std::memory_order_relaxed);
        std::span<const std::byte> chunk(buf.data(), *n);
        unanswered += count_dsr_queries(dsr_state, chunk);
        answer();
        sink(chunk);
        shared.bytes_handed.store(read_total, std::memory_order_release);
    }
}

std::expected<ReaderHandle, PtyError> spawn_pty_reader(PtyReader source, std::shared_ptr<PtyWriter> writer,
                                                       OutputSink sink) {
    ReaderHandle handle{std::make_shared<ReaderShared>(), ReaderThread()};
    struct Held {
        PtyReader source;
        std::shared_ptr<PtyWriter> writer;
        OutputSink sink;
        std::shared_ptr<ReaderShared> shared;
    };
    auto held = std::make_shared<Held>(Held{std::move(source), std::move(writer), std::move(sink), handle.shared});
    auto started = spawn_thread("output reader", [held = std::move(held), done = handle.thread.state()]() mutable {
        // Marks the end even when the sink stops the thread.
        struct Finish {
            std::shared_ptr<ReaderThread::Done> done;
            ~Finish() {
                std::lock_guard g(done->lock);
                done->done = true;
                done->cv.notify_all();
            }
        } finish{std::move(done)};
        auto local = std::move(held);
        pty_reader_loop(*local->source, *local->writer, local->sink, *local->shared);
        // Release what the thread held before it reports its end.
        local.reset();
    });
    if (!started) return std::unexpected(PtyError::io(std::move(started.error())));
    return handle;
}

std::expected<ReaderHandle, PtyError> start_pty_reader(Pty& pty, OutputSink sink) {
    auto source = take_reader(pty);
    if (!source) return std::unexpected(source.error());
    return spawn_pty_reader(std::move(*source), writer_handle(pty), std::move(sink));
}

}  // namespace kiv
