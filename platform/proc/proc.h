#pragma once
// A child program with piped standard streams.
//
// `spawn` starts a program with its standard input and output on pipes and
// its standard error, folder and environment those of this process. `Input`
// writes the child's input without ever waiting without bound, `Output`
// reads what it writes, `Child` polls, kills and waits for it. The child
// starts as every child of ours does (base/child_fds.h): default signal
// dispositions, an empty signal mask, only descriptors 0-2.
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/deadline.h"
#include "base/io_error.h"
#include "base/owned_fd.h"

namespace kiv::proc {

// Input: the write end of the child's standard input. Writes from several
// threads take turns, so each one's bytes stay together; `close` may be
// called from any thread, also while a write waits on the child.
class Input {
public:
    Input(OwnedFd fd, OwnedFd wake_fd) : fd_(std::move(fd)), wake_fd_(std::move(wake_fd)) {}

    // Writes every byte. Returns false, writing nothing, when the input was
    // closed before the call. When the child takes no byte for
    // `stall_limit`, the write gives up.
    // Errors: TimedOut ("the child stopped reading its input"); BrokenPipe
    // when the child has closed its end, or "the child's input was closed"
    // when `close` was called while the write waited; other OS errors.
    IoResult<bool> write_all(std::string_view bytes, DeadlineMs stall_limit);

    // Closes the input, so that the child reads the end of its input. A
    // write waiting on the child is woken first and fails. Later calls do
    // nothing.
    void close();

private:
    std::mutex mutex_;       // held by a write for its whole length
    OwnedFd fd_;             // none once closed
    const OwnedFd wake_fd_;  // an event counter that wakes a waiting write
};

// Output: the read end of the child's standard output.
class Output {
public:
    explicit Output(OwnedFd fd) : fd_(std::move(fd)) {}

    // Waits until output is there and returns the count read; 0 at the end
    // of the output (every holder of the write end has closed it).
    // Interruptions are retried. Errors: the OS error.
    IoResult<std::size_t> read(std::span<char> buf);

private:
    OwnedFd fd_;
};

// Child: the started process. Its calls are not safe at the same time from
// several threads: the owner takes turns. Dropping it neither kills nor
// reaps the child.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}

    pid_t pid() const { return pid_; }
    bool reaped() const { return reaped_; }

    // Whether the child has ended, reaping it when it has; never waits.
    // Errors: the OS error of the poll. ECHILD (something else in this
    // process reaped it) also counts the child as reaped, so that its number,
    // which may be another process's by now, is never signalled.
    IoResult<bool> try_wait();
    // Sends SIGKILL. Errors: NotFound once the child has been reaped; the OS
    // error.
    IoResult<void> kill();
    // Waits until the child ends and reaps it; at once when it has been.
    // Errors: the OS error (ECHILD counts it as reaped, as for try_wait).
    IoResult<void> wait();

private:
    IoResult<bool> reap(int options);

    pid_t pid_;
    bool reaped_ = false;
};

struct Spawned {
    std::unique_ptr<Child> child;
    std::unique_ptr<Input> input;
    std::unique_ptr<Output> output;
};

// Starts the program file `argv[0]` (a path; no search) with `argv` as its
// arguments.
// Errors: InvalidInput for an empty list or a text holding a NUL byte; the
// OS error of creating the pipes or of starting the program (NotFound for a
// missing program, PermissionDenied for one that may not be executed).
IoResult<Spawned> spawn(const std::vector<std::string>& argv);

}  // namespace kiv::proc
