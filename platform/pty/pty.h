#pragma once
// A POSIX pseudo-terminal with one child program on its slave side.
//
// `open` gives a master and a slave; `Slave::spawn` starts a CommandBuilder
// as a session leader whose controlling terminal is the slave. The master
// hands out output readers (clones) and one input writer, resizes the
// terminal and hangs up our side of it, which ends every wait of its readers
// and writer. `Child` waits for the exit (once for real, then from a cache);
// `Killer` is a second handle on the same child that can only terminate it.
//
// Every descriptor here is close-on-exec; the child gets the slave on 0, 1
// and 2 and no other descriptor, default signal dispositions and an empty
// signal mask.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/io_error.h"
#include "base/owned_fd.h"
#include "pty/command.h"

namespace kiv::pty {

// Terminal size in character cells and pixels.
struct Size {
    uint16_t rows = 24;
    uint16_t cols = 80;
    uint16_t pixel_width = 0;
    uint16_t pixel_height = 0;
};

// A failure of this layer, as its display text.
struct Error {
    std::string text;
    const std::string& fmt() const { return text; }
};

// How a child ended. `code` is the exit code; a child killed through its
// Killer reports 1, a child ended by any other signal 128 + that signal.
struct ExitStatus {
    uint32_t code = 0;
    std::optional<int> signal;  // the signal that ended it, if one did
    bool success() const { return code == 0; }
};

// The hang-up of one terminal, shared by its master, readers and writer.
struct HangUp;

// Byte source of everything the child writes to its terminal. Its
// descriptor is made non-blocking (the master's already is), so a read that
// finds nothing says so instead of waiting. A reader made by its terminal's
// master stops waiting once the master hangs up (Master::hang_up).
class Reader {
public:
    explicit Reader(OwnedFd fd, std::shared_ptr<const HangUp> hang_up = nullptr);

    // Reads what the terminal holds and never waits. Returns the count read;
    // 0 once the terminal is closed on the child's side (the end of the
    // output). Errors: WouldBlock when the terminal holds nothing now, which
    // on a terminal means nothing of what was written to it before the call
    // is left (the kernel moves what it still has in transit to the reading
    // side before it says so); Interrupted when a signal cut it short; others
    // as the OS reports.
    IoResult<size_t> read_available(std::span<std::byte> buf);
    // Waits at most `timeout_ms` (-1: no time limit but the hang-up) for
    // output (or its end) to be readable. Returns whether it is. Errors:
    // BrokenPipe once the master has hung up, before the wait or during it;
    // Interrupted; others as the OS reports.
    IoResult<bool> wait_readable(int timeout_ms);

private:
    OwnedFd fd_;
    std::shared_ptr<const HangUp> hang_up_;
};

// Byte sink into the child's terminal input. A write waits while the
// terminal's input buffer is full, and fails once the child's side of the
// terminal is closed (the child and everything that inherited it ended) or,
// for a writer made by its terminal's master, once the master hangs up,
// which something the child left holding the terminal cannot put off.
class Writer {
public:
    explicit Writer(OwnedFd fd, std::shared_ptr<const HangUp> hang_up = nullptr)
        : fd_(std::move(fd)), hang_up_(std::move(hang_up)) {}

    // Writes every byte (continuing after partial writes and interruptions).
    // Errors: BrokenPipe when the child's side closed with bytes left over,
    // or once the master has hung up ("the terminal was hung up"), before
    // the write or while it waits for room; others as the OS reports (EIO
    // once the child's side is closed).
    IoResult<void> write_all(std::span<const std::byte> bytes);
    // Writes what fits now and never waits: the count written, 0 when the
    // input is full. Errors: BrokenPipe once the master has hung up; others
    // as the OS reports (EIO once the child's side is closed).
    IoResult<size_t> write_some(std::span<const std::byte> bytes);
    // Nothing is buffered here; always succeeds.
    IoResult<void> flush();

private:
    OwnedFd fd_;
    std::shared_ptr<const HangUp> hang_up_;
};

struct ChildState;

// Kill handle on a child: signals the child's whole process group, and only
// while the child has not been reaped, so a reused process id is never hit.
class Killer {
public:
    explicit Killer(std::shared_ptr<ChildState> state) : state_(std::move(state)) {}
    // Sends SIGKILL to the child's process group. Errors: NotFound when the
    // child has already been reaped, others as the OS reports.
    IoResult<void> kill();

private:
    std::shared_ptr<ChildState> state_;
};

// The started child. Dropping it does not kill or reap the child.
class Child {
public:
    explicit Child(std::shared_ptr<ChildState> state) : state_(std::move(state)) {}

    std::optional<uint32_t> process_id() const;
    std::unique_ptr<Killer> clone_killer() const { return std::make_unique<Killer>(state_); }
    // Blocks until the child ends and reaps it; every later call returns the
    // same status at once. Errors: as the OS reports (ECHILD when something
    // else in the process reaped the child).
    IoResult<ExitStatus> wait();
    // As wait, but gives up once `bound` has passed: none then, the child
    // still ours to wait for. Errors: as wait's.
    IoResult<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds bound);

private:
    std::shared_ptr<ChildState> state_;
};

// The slave side: its descriptor and the path the child opens it by.
class Slave {
public:
    Slave(OwnedFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

    // Starts `cmd` on this terminal. The program file comes from
    // find_program_file, the folder from choose_working_folder; the folder is
    // opened before the start, so a missing program is never taken for a
    // missing folder. A program that cannot be executed (missing, not
    // executable) or a folder that cannot be entered is an error here, with
    // the child already reaped; so is a failure to make the process ("failed
    // to start the process: ..."), a terminal that still controls an earlier
    // child's session, and text exec cannot carry (a NUL byte anywhere, an
    // empty variable name or one holding "=").
    std::expected<std::unique_ptr<Child>, Error> spawn(const CommandBuilder& cmd);

private:
    OwnedFd fd_;
    std::string path_;
};

class Master {
public:
    Master(OwnedFd fd, std::shared_ptr<HangUp> hang_up) : fd_(std::move(fd)), hang_up_(std::move(hang_up)) {}

    // A new reader on the terminal's output (its own descriptor).
    std::expected<std::unique_ptr<Reader>, Error> clone_reader();
    // The input writer; the second call fails ("the input writer was already taken").
    std::expected<std::unique_ptr<Writer>, Error> take_writer();
    // Sets the size; the child's foreground process group gets SIGWINCH.
    std::expected<void, Error> resize(Size size);
    // The current size as the terminal reports it.
    std::expected<Size, Error> size() const;
    // Whether the terminal holds output that no reader has taken yet,
    // however much: also what the kernel still has in transit to the reading
    // side, which no byte count there shows.
    std::expected<bool, Error> holds_output() const;
    // Whether the terminal is closed on the child's side: the child and
    // everything that inherited the terminal from it have let it go, so a
    // reader reaches the end of the output once it has read what is left.
    std::expected<bool, Error> child_side_closed() const;
    // Hangs up our side of the terminal, for good: every wait of its readers
    // and writer ends at once, and from then on a reader's wait and every
    // write fail (BrokenPipe). The terminal itself closes once the last of
    // its descriptors goes. Later calls do nothing. Errors: the OS's text
    // when the waits could not be woken (they then end no sooner than
    // before).
    std::expected<void, Error> hang_up();

private:
    OwnedFd fd_;
    std::shared_ptr<HangUp> hang_up_;
    bool writer_taken_ = false;
};

struct Pair {
    std::unique_ptr<Master> master;
    std::unique_ptr<Slave> slave;
};

// Opens a new pseudo-terminal of `size`, with the event counter that its
// hang-up raises (one descriptor more). Errors carry the failing step and
// the OS's text.
std::expected<Pair, Error> open(Size size);

}  // namespace kiv::pty
