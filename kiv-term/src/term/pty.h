#pragma once
// Pty: one session's child program on a pseudo-terminal of its own, with the
// handles the broker uses on it: the shared, locked input writer (also used
// by the output reader for its cursor-position answers), the master side that
// can be resized, the child (only waited for), a second kill-only handle on
// the child, and the output reader, handed out once.
//
// Five locks (writer, master, child, killer, reader); no operation holds two,
// so they have no order. Killing has a lock of its own because a wait blocks
// with the child's lock held, and a kill must not queue behind it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/io_error.h"
#include "pty/command.h"
#include "pty/pty.h"

namespace kiv {

// Pseudo-terminal size: rows, columns, pixel width, pixel height.
using PtySize = pty::Size;
// How the child ended; `code` is its unsigned 32-bit exit code.
using ExitStatus = pty::ExitStatus;
// The command handed to the platform: program, arguments (program first),
// optional working folder, environment.
using PtyCommand = pty::CommandBuilder;
// The pseudo-terminal's output byte source.
using PtyReader = std::unique_ptr<pty::Reader>;

// PtyError: the error of the pseudo-terminal child and of its output reader.
class PtyError {
public:
    enum class Kind { Open, Spawn, Io, WriterTaken, ReaderTaken };

    static PtyError open(std::string text) { return PtyError(Kind::Open, std::move(text)); }
    static PtyError spawn(std::string text) { return PtyError(Kind::Spawn, std::move(text)); }
    static PtyError io(IoError err) {
        PtyError e(Kind::Io, err.text);
        e.io_ = std::move(err);
        return e;
    }
    static PtyError writer_taken() { return PtyError(Kind::WriterTaken, {}); }
    static PtyError reader_taken() { return PtyError(Kind::ReaderTaken, {}); }

    Kind kind() const { return kind_; }
    // The carried text (Open, Spawn) or the carried I/O error's text (Io).
    const std::string& text() const { return text_; }
    // The carried I/O error, for Io only.
    const std::optional<IoError>& io_error() const { return io_; }
    // Open "failed to open a pty: {}", Spawn "failed to spawn a child under
    // the pty: {}", Io "surface i/o failed: {}", WriterTaken "the surface
    // writer was already taken", ReaderTaken "the surface reader was already
    // taken".
    std::string fmt() const;

private:
    PtyError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
    std::optional<IoError> io_;
};

// PtyWriter: the pseudo-terminal's input behind its lock, shared by reference
// count between the Pty and the output reader. Whoever writes holds `lock`
// for the whole write and its flush, so writes never interleave. `owed` is
// the rest of a cursor-position answer of which a full input took only a
// part: whoever writes next writes it first, so no input lands inside an
// answer.
struct PtyWriter {
    std::mutex lock;
    std::unique_ptr<pty::Writer> sink;
    std::vector<std::byte> owed;
};

class Pty {
public:
    // Built by spawn_pty only.
    Pty(std::optional<uint32_t> pid, std::shared_ptr<PtyWriter> writer, std::unique_ptr<pty::Master> master,
        std::unique_ptr<pty::Child> child, std::unique_ptr<pty::Killer> killer, PtyReader reader);

    // Fixed for the life of the Pty; read without a lock.
    const std::optional<uint32_t> pid;

private:
    friend std::expected<void, PtyError> write_input(Pty&, std::span<const std::byte>);
    friend std::expected<void, PtyError> resize_pty(Pty&, PtySize);
    friend std::expected<bool, PtyError> holds_output(Pty&);
    friend std::expected<bool, PtyError> child_side_closed(Pty&);
    friend std::expected<void, PtyError> hang_up_pty(Pty&);
    friend std::expected<PtyReader, PtyError> take_reader(Pty&);
    friend std::shared_ptr<PtyWriter> writer_handle(Pty&);
    friend std::expected<void, PtyError> kill_pty(Pty&);
    friend std::expected<ExitStatus, PtyError> wait_pty(Pty&);
    friend std::expected<std::optional<ExitStatus>, PtyError> wait_pty_for(Pty&, std::chrono::milliseconds);

    std::shared_ptr<PtyWriter> writer_;
    std::mutex master_lock_;
    std::unique_ptr<pty::Master> master_;
    std::mutex child_lock_;
    std::unique_ptr<pty::Child> child_;
    std::mutex killer_lock_;
    std::unique_ptr<pty::Killer> killer_;
    std::mutex reader_lock_;
    PtyReader reader_;
};

// The command for `program` after resolution: the resolved program, its
// leading arguments, then `args` in order; `cwd` when given; then each
// environment pair in the order given (a later pair of the same name wins).
PtyCommand program_command(std::string_view program, const std::vector<std::string>& args,
                           const std::optional<std::string>& cwd,
                           const std::vector<std::pair<std::string, std::string>>& env);

// Resolves `program` along PATH/PATHEXT, builds the command (program_command)
// and starts it on a new pseudo-terminal of `size`. A working folder that is
// no folder falls back to HOME, then to this process's folder.
// Errors: Open (no pseudo-terminal), Spawn (the program cannot be started,
// missing or not executable included), Io (a handle could not be made after
// the start; the child is then killed and reaped).
std::expected<std::shared_ptr<Pty>, PtyError> spawn_program(
    std::string_view program, const std::vector<std::string>& args, PtySize size,
    const std::optional<std::string>& cwd, const std::vector<std::pair<std::string, std::string>>& env);

// Starts `cmd` on a new pseudo-terminal of `size`. Errors as spawn_program.
std::expected<std::shared_ptr<Pty>, PtyError> spawn_pty(PtyCommand cmd, PtySize size);

// Writes all of `bytes` and flushes, under the writer's lock (taken even for
// no bytes), after the rest of an answer the output reader left owed. It
// waits while the child's input is full, until the terminal is hung up.
// Errors: Io with the write's I/O error (BrokenPipe once hung up); nothing
// is retried.
std::expected<void, PtyError> write_input(Pty& pty, std::span<const std::byte> bytes);
std::expected<void, PtyError> write_input(Pty& pty, std::span<const uint8_t> bytes);
std::expected<void, PtyError> write_input(Pty& pty, std::string_view text);

// Errors: Io with the platform's text.
std::expected<void, PtyError> resize_pty(Pty& pty, PtySize size);

// Whether the terminal holds output of the child that the output reader has
// not taken yet, however much (also what is still in transit inside the
// terminal). Errors: Io with the platform's text.
std::expected<bool, PtyError> holds_output(Pty& pty);
// Whether every holder of the terminal's child side has let it go, so the
// output reader reaches the end once it has read what is left. Errors: Io
// with the platform's text.
std::expected<bool, PtyError> child_side_closed(Pty& pty);

// Hangs up our side of the terminal, for the session's end: the output
// reader's wait and an input write waiting for room end at once, though
// something the child left behind may hold the terminal open for good and
// never read it, and every later write fails (Io, BrokenPipe). The terminal
// closes once the last handle on it goes. Errors: Io with the platform's
// text (the waits then end no sooner than before).
std::expected<void, PtyError> hang_up_pty(Pty& pty);

// rows x cols with both pixel values 0.
PtySize pty_size(uint16_t rows, uint16_t cols);

std::optional<uint32_t> pty_pid(const Pty& pty);

// Hands out the output reader. Errors: ReaderTaken after the first call.
std::expected<PtyReader, PtyError> take_reader(Pty& pty);

// One more reference to the shared, locked writer.
std::shared_ptr<PtyWriter> writer_handle(Pty& pty);

// Kills the child (and its process group); always succeeds, also when the
// child has already ended. A child ended this way exits with code 1.
std::expected<void, PtyError> kill_pty(Pty& pty);

// Blocks until the child has ended; later calls return the same status at
// once. Errors: Io with the platform's I/O error.
std::expected<ExitStatus, PtyError> wait_pty(Pty& pty);
// As wait_pty, but gives up once `bound` has passed (none then).
std::expected<std::optional<ExitStatus>, PtyError> wait_pty_for(Pty& pty, std::chrono::milliseconds bound);

}  // namespace kiv

template <>
struct fmt::formatter<kiv::PtyError> : fmt::formatter<std::string_view> {
    auto format(const kiv::PtyError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.fmt(), ctx);
    }
};
