#include "broker/session.h"

#include <atomic>

#include "base/diag.h"
#include "base/thread.h"
#include "proto/codec.h"
#include "proto/msg.h"

namespace kiv {

namespace {

std::atomic<OutputHold> output_hold{nullptr};

// How often the wait for a reader that has not ended looks at its progress.
constexpr std::chrono::milliseconds READER_LOOK{10};

}  // namespace

IoResult<std::shared_ptr<InputWriter>> make_pty_input_writer(const std::shared_ptr<Pty>& pty, std::string endpoint) {
    return InputWriter::create([pty](std::span<const std::uint8_t> bytes) { (void)write_input(*pty, bytes); },
                               std::move(endpoint));
}

std::expected<ReaderHandle, PtyError> start_output_reader(Pty& pty, const OutputLogRef& log) {
    return start_pty_reader(pty, [log](std::span<const std::byte> chunk) {
        if (OutputHold hold = output_hold.load(std::memory_order_relaxed)) hold();
        drain(*log, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
    });
}

void set_output_hold(OutputHold hold) noexcept { output_hold.store(hold); }

bool await_reader_end(Pty& pty, const ReaderHandle& reader) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now();
    // A chunk read just before the end may not be counted yet: it then
    // counts as read after it, which asks only for more.
    const std::uint64_t read_at_end = reader.bytes_read();
    for (;;) {
        if (reader.thread.finished()) return true;
        if (Clock::now() - end >= READER_END_BOUND) return false;
        // With the child's side closed the reader reaches the end of the
        // terminal once it has read what is left: wait for that.
        if (!child_side_closed(pty).value_or(false)) {
            // The look at the terminal comes first: a reader found waiting
            // after it read everything written before it.
            if (!holds_output(pty).value_or(true) && reader.waiting()) return true;
            if (reader.bytes_handed() >= read_at_end + TERMINAL_HOLDS_AT_MOST) return true;
        }
        (void)reader.thread.join_for(READER_LOOK);
    }
}

void exit_watcher(std::shared_ptr<Pty> pty, OutputLogRef log, std::shared_ptr<SessionTable> table,
                  std::uint64_t session_id) {
    auto status = wait_pty(*pty);
    // The entry leaves the table before anyone hears of the exit, so a client
    // that has seen "exit" finds the session gone (its input is not taken as
    // applied). The entry itself is released only after the exit is handed
    // on: releasing it may release the last references of its parts.
    Session removed;
    {
        std::lock_guard lock(table->mutex);
        auto it = table->sessions.find(session_id);
        if (it != table->sessions.end()) {
            removed = std::move(it->second);
            table->sessions.erase(it);
        }
    }
    if (status) {
        if (removed.reader.shared && !await_reader_end(*pty, removed.reader)) {
            write_diag_line(
                "SESSION_OUTPUT_CUT: session {}: the output reader had not handed on the child's last output "
                "{} ms after its end; \"exit\" goes without what it still holds",
                session_id, READER_END_BOUND.count());
        }
        SharedFrame exit =
            share_frame(encode_frame(to_envelope(ExitEvent{session_id, static_cast<std::int32_t>(status->code)})));
        if (exit) log->with_log([&](OutputLog& l) { l.send_exit(exit); });
    }
    // Whatever still holds the terminal writes for nobody now, and reads
    // nothing: the reader and an input write waiting for room end here, so
    // the terminal closes with the session's last handle. So too when the
    // wait failed: the session has left the table either way.
    if (removed.reader.shared) removed.reader.request_stop();
    if (auto hung = hang_up_pty(*pty); !hung) {
        write_diag_line("SESSION_HANG_UP_FAILED: session {}: {}", session_id, hung.error().fmt());
    }
}

IoResult<ExitWatchStart> start_exit_watcher(std::shared_ptr<Pty> pty, OutputLogRef log,
                                            std::shared_ptr<SessionTable> table, std::uint64_t session_id) {
    auto [go, start] = bounded_channel<bool>(1);
    // Shared, not owned: a thread body must be copyable.
    auto waiting = std::make_shared<Receiver<bool>>(std::move(start));
    auto started = spawn_thread("exit watcher", [pty = std::move(pty), log = std::move(log), table = std::move(table),
                                                 session_id, waiting]() mutable {
        const bool given = waiting->recv().has_value();
        waiting.reset();
        if (given) exit_watcher(std::move(pty), std::move(log), std::move(table), session_id);
    });
    if (!started) return std::unexpected(std::move(started.error()));
    return ExitWatchStart(std::move(go));
}

}  // namespace kiv
