#include "term/reader.h"

#include <algorithm>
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
// Answers written with one write at most.
constexpr size_t ANSWER_BATCH = 64;
// How often owed answers are tried again while no output comes.
constexpr int RETRY_MS = 20;

std::atomic<ReadHold> read_hold{nullptr};

const std::array<std::byte, ANSWER.size() * ANSWER_BATCH>& answer_batch() {
    static const auto batch = [] {
        std::array<std::byte, ANSWER.size() * ANSWER_BATCH> b{};
        for (size_t i = 0; i < b.size(); ++i) b[i] = ANSWER[i % ANSWER.size()];
        return b;
    }();
    return batch;
}

// What one try at the owed answers did.
struct Answered {
    bool had_lock = false;   // nothing below was tried without it
    uint64_t answers = 0;    // answers written, or begun with their rest left in the writer's `owed`
    bool rest_left = false;  // the rest of a begun answer is still owed
};

// Writes, if the writer's lock is free, first the rest of a begun answer,
// then as many of `count` answers as the child's input takes now; a part of
// one that it took leaves the rest in the writer's `owed`. Never waits. A
// failed write loses what it did not write, as it does for input: those
// answers count as written.
Answered try_answer(PtyWriter& writer, uint64_t count) {
    std::unique_lock g(writer.lock, std::try_to_lock);
    if (!g.owns_lock()) return {};
    pty::Writer& sink = *writer.sink;
    if (!writer.owed.empty()) {
        auto n = sink.write_some(writer.owed);
        if (!n) {
            writer.owed.clear();
            return {true, count, false};
        }
        writer.owed.erase(writer.owed.begin(), writer.owed.begin() + static_cast<std::ptrdiff_t>(*n));
        if (!writer.owed.empty()) return {true, 0, true};
    }
    Answered done{true, 0, false};
    while (done.answers < count) {
        const uint64_t batch = std::min<uint64_t>(count - done.answers, ANSWER_BATCH);
        const size_t len = static_cast<size_t>(batch) * ANSWER.size();
        auto n = sink.write_some(std::span(answer_batch().data(), len));
        if (!n) {
            done.answers = count;
            break;
        }
        done.answers += *n / ANSWER.size();
        if (const size_t part = *n % ANSWER.size(); part != 0) {
            writer.owed.assign(ANSWER.begin() + static_cast<std::ptrdiff_t>(part), ANSWER.end());
            ++done.answers;
            done.rest_left = true;
            break;
        }
        if (*n < len) break;  // the input is full
    }
    (void)sink.flush();
    return done;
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

void set_read_hold(ReadHold hold) noexcept { read_hold.store(hold); }

void pty_reader_loop(pty::Reader& source, PtyWriter& writer, const OutputSink& sink, ReaderShared& shared) {
    std::vector<std::byte> buf(CHUNK);
    uint8_t dsr_state = 0;
    uint64_t owed = 0;       // answers not yet written
    bool rest_left = false;  // the rest of a begun answer waits in the writer
    bool waiting = false;    // as last stored in `shared.waiting`
    uint64_t read_total = shared.bytes_read.load(std::memory_order_relaxed);
    auto answer = [&] {
        if (owed == 0 && !rest_left) return;
        const Answered done = try_answer(writer, owed);
        if (!done.had_lock) return;
        owed -= done.answers;
        rest_left = done.rest_left;
        if (done.answers > 0) shared.dsr_answered.fetch_add(done.answers, std::memory_order_relaxed);
    };
    auto owe = [&](uint64_t queries) {
        const uint64_t kept = std::min(queries, MAX_OWED_ANSWERS - owed);
        owed += kept;
        if (kept < queries) shared.dsr_dropped.fetch_add(queries - kept, std::memory_order_relaxed);
    };
    while (!shared.stop.load(std::memory_order_relaxed)) {
        if (ReadHold hold = read_hold.load(std::memory_order_relaxed)) hold();
        answer();
        if (waiting) {
            waiting = false;
            shared.waiting.store(false, std::memory_order_seq_cst);
        }
        auto n = source.read_available(buf);
        if (!n) {
            const IoKind kind = n.error().kind;
            if (kind == IoKind::Interrupted) continue;
            if (kind != IoKind::WouldBlock) break;
            waiting = true;
            shared.waiting.store(true, std::memory_order_seq_cst);
            // The child may be waiting for the answers owed and write nothing
            // more: try them again now and then.
            auto ready = source.wait_readable(owed > 0 || rest_left ? RETRY_MS : -1);
            if (!ready && ready.error().kind != IoKind::Interrupted) break;
            continue;
        }
        if (*n == 0) break;
        // This thread alone writes the counts: plain stores, no locked add.
        read_total += *n;
        shared.bytes_read.store(read_total, std::memory_order_relaxed);
        std::span<const std::byte> chunk(buf.data(), *n);
        owe(count_dsr_queries(dsr_state, chunk));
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
