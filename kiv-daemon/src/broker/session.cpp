#include "broker/session.h"

#include "base/thread.h"
#include "proto/codec.h"
#include "proto/msg.h"

namespace kiv {

IoResult<std::shared_ptr<InputWriter>> make_pty_input_writer(const std::shared_ptr<Pty>& pty, std::string endpoint) {
    return InputWriter::create([pty](std::span<const std::uint8_t> bytes) { (void)write_input(*pty, bytes); },
                               std::move(endpoint));
}

std::expected<ReaderHandle, PtyError> start_output_reader(Pty& pty, const OutputLogRef& log) {
    return start_pty_reader(pty, [log](std::span<const std::byte> chunk) {
        drain(*log, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
    });
}

void exit_watcher(std::shared_ptr<Pty> pty, OutputLogRef log, std::shared_ptr<SessionTable> table,
                  std::uint64_t session_id, std::chrono::milliseconds reader_end_wait) {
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
    // What the child wrote just before it ended may still be on its way
    // through the reader; "exit" goes behind it.
    if (removed.reader.shared) (void)removed.reader.thread.join_for(reader_end_wait);
    SharedFrame exit =
        share_frame(encode_frame(to_envelope(ExitEvent{session_id, static_cast<std::int32_t>(status->code)})));
    if (exit) log->with_log([&](OutputLog& l) { l.send_exit(exit); });
}

IoResult<ExitWatchStart> start_exit_watcher(std::shared_ptr<Pty> pty, OutputLogRef log,
                                            std::shared_ptr<SessionTable> table, std::uint64_t session_id,
                                            std::chrono::milliseconds reader_end_wait) {
    auto [go, start] = bounded_channel<bool>(1);
    // Shared, not owned: a thread body must be copyable.
    auto waiting = std::make_shared<Receiver<bool>>(std::move(start));
    auto started = spawn_thread("exit watcher", [pty = std::move(pty), log = std::move(log), table = std::move(table),
                                                 session_id, reader_end_wait, waiting]() mutable {
        const bool given = waiting->recv().has_value();
        waiting.reset();
        if (given) exit_watcher(std::move(pty), std::move(log), std::move(table), session_id, reader_end_wait);
    });
    if (!started) return std::unexpected(std::move(started.error()));
    return ExitWatchStart(std::move(go));
}

}  // namespace kiv
