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

// Test seam: while set, every session's output reader calls `hold` for each
// chunk, with the chunk in its hand before it reaches the log, so a test can
// hold the output back for as long as it likes. Null clears it.
using OutputHold = void (*)();
void set_output_hold(OutputHold hold) noexcept;

// The most "exit" waits past the child's end for the output reader, on every
// branch of the wait: beyond it the reader is taken to be stuck, and "exit"
// goes without what it has not handed on.
inline constexpr std::chrono::milliseconds READER_END_BOUND{10'000};
// Well past the most a terminal holds of a child's output, and a chunk in
// the reader's hand: once the reader has handed on this much more than it
// had read at the child's end, the child's output is behind it.
inline constexpr std::uint64_t TERMINAL_HOLDS_AT_MOST = std::uint64_t{1} << 20;

// Waits, from the child's end, until `reader` has handed on the child's last
// output, at most READER_END_BOUND: until the reader has ended, which it
// does at the end of the terminal once nothing holds the child's side; or,
// while something the child left behind holds it, until the terminal is
// found empty with the reader waiting for more (it has then handed on all
// that was written before), or until the reader has handed on
// TERMINAL_HOLDS_AT_MOST past what it had read at the end (a process left
// behind that never lets the terminal go empty). False when the bound
// passed first.
bool await_reader_end(Pty& pty, const ReaderHandle& reader);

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
// the wait succeeded, lets the output reader hand on the child's last output
// (await_reader_end; when the bound passes first, a "SESSION_OUTPUT_CUT:"
// line says so before the exit goes) and hands "exit" with its code to the
// controller and
// every viewer, behind the output queued for them, through their
// connections' outboxes; the log takes no output after it, the reader is
// asked to stop and the terminal is hung up (hang_up_pty), so neither the
// reader nor an input write waiting for room outlives the session, whatever
// the child left holding the terminal. It writes to no connection itself.
void exit_watcher(std::shared_ptr<Pty> pty, OutputLogRef log, std::shared_ptr<SessionTable> table,
                  std::uint64_t session_id);
// Starts exit_watcher on a thread of its own, waiting for its start.
// Errors: those of spawn_thread; nothing of the session has been touched then.
IoResult<ExitWatchStart> start_exit_watcher(std::shared_ptr<Pty> pty, OutputLogRef log,
                                            std::shared_ptr<SessionTable> table, std::uint64_t session_id);

}  // namespace kiv
