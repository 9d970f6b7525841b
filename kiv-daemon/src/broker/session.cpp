#include "broker/session.h"

#include <atomic>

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

void await_reader_end(Pty& pty, const ReaderHandle& reader, std::chrono::milliseconds quiet) {
    using Clock = std::chrono::steady_clock;
    if (reader.thread.finished()) return;
    const auto start = Clock::now();
    auto pending = [&] { return pending_output(pty).value_or(0); };
    // The count first: a chunk the reader takes between the two is then in
    // neither, but it moves the count, which keeps the wait from being quiet.
    const std::uint64_t read_before = reader.bytes_read();
    const std::uint64_t held = read_before + pending();
    std::uint64_t last_read = read_before;
    auto quiet_since = start;
    while (!reader.thread.join_for(READER_LOOK)) {
        const auto now = Clock::now();
        const std::uint64_t read = reader.bytes_read();
        const std::uint64_t handed = reader.bytes_handed();
        const bool moved = read != last_read;
        last_read = read;
        // Nobody holds the terminal any more: the reader reaches its end once
        // it has read what is left, what the terminal has still in transit
        // from the child included, which no count shows yet.
        if (child_side_closed(pty).value_or(false) || handed < held) {
            quiet_since = now;
            continue;
        }
        // A chunk in the reader's hand may be the child's last.
        if (handed != read) {
            quiet_since = now;
            continue;
        }
        if (now - start >= READER_LINGER) return;
        if (moved || pending() > 0) {
            quiet_since = now;
            continue;
        }
        if (now - quiet_since >= quiet) return;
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
    if (!status) return;
    if (removed.reader.shared) await_reader_end(*pty, removed.reader);
    SharedFrame exit =
        share_frame(encode_frame(to_envelope(ExitEvent{session_id, static_cast<std::int32_t>(status->code)})));
    if (exit) log->with_log([&](OutputLog& l) { l.send_exit(exit); });
    // Whatever still holds the terminal writes for nobody now.
    if (removed.reader.shared) removed.reader.request_stop();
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
