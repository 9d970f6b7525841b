#pragma once
// Session: one terminal session of a broker, as its session table holds it:
// the child on its pseudo-terminal, the input writer, the output reader's
// handle, the output log, the endpoint name and the optional translation
// worker. The child's process id is reported once, in "spawned", and not
// stored.
//
// SessionTable: the broker's sessions under one mutex. It is always locked
// before any session's output log, and no connection is written to while it
// is held.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "broker/channel.h"
#include "broker/inputwriter.h"
#include "broker/outputlog.h"
#include "term/pty.h"
#include "term/reader.h"

namespace kiv {

// A session's handle on its inject worker, when it was spawned with a
// translation program.
class TranslationWorker;

struct Session {
    std::shared_ptr<Pty> pty;
    std::shared_ptr<InputWriter> input;
    ReaderHandle reader;
    OutputLogRef log;
    std::string endpoint;
    std::shared_ptr<TranslationWorker> translation;
};

struct SessionTable {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, Session> sessions;
};

// An input writer whose thread writes each chunk to the child's terminal
// (a failed write loses the chunk). Errors: those of InputWriter::create.
IoResult<std::shared_ptr<InputWriter>> make_pty_input_writer(const std::shared_ptr<Pty>& pty, std::string endpoint);

// Starts the output reader of the child, handing every chunk to `drain` on
// the log. Errors: those of start_pty_reader (the reader was taken before).
std::expected<ReaderHandle, PtyError> start_output_reader(Pty& pty, const OutputLogRef& log);

// ExitWatchStart: the spawn's hold on an exit watcher that has started but
// not begun to watch. go() lets it watch the child; released without go(),
// the watcher ends at once and touches nothing (not the child, not the
// table), as for a session that never came to be.
class ExitWatchStart {
public:
    explicit ExitWatchStart(Sender<bool> go) : go_(std::move(go)) {}
    void go() {
        (void)go_.try_send(true);
        go_.reset();
    }

private:
    Sender<bool> go_;
};

// The exit watcher's body, once its start is given: waits for the child;
// removes the session from the table (also when the wait failed); then, when
// the wait succeeded, lets the output reader reach the end of what the child
// wrote (for at most `reader_end_wait`: a process the child left behind may
// hold the terminal open) and hands "exit" with its code to the controller
// and every viewer, behind the output queued for them, through their
// connections' outboxes. It writes to no connection itself.
inline constexpr std::chrono::milliseconds READER_END_WAIT{500};
void exit_watcher(std::shared_ptr<Pty> pty, OutputLogRef log, std::shared_ptr<SessionTable> table,
                  std::uint64_t session_id, std::chrono::milliseconds reader_end_wait = READER_END_WAIT);
// Starts exit_watcher on a thread of its own, waiting for its start.
// Errors: those of spawn_thread; nothing of the session has been touched then.
IoResult<ExitWatchStart> start_exit_watcher(std::shared_ptr<Pty> pty, OutputLogRef log,
                                            std::shared_ptr<SessionTable> table, std::uint64_t session_id,
                                            std::chrono::milliseconds reader_end_wait = READER_END_WAIT);

}  // namespace kiv
