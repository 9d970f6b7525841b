/*
 * Starts a child program on a new pseudo-terminal and operates it through a Pty. spawn_pty opens
 * the terminal pair, spawns on the slave side, then closes that side. It clones a kill handle and
 * takes the master's reader and writer, killing and reaping the child if either cannot be had.
 * Each later operation takes one of the Pty's locks around a single handle. Platform errors become
 * PtyError, and platform-only texts are wrapped as IoKind::Other. The writer is shared through a
 * reference-counted PtyWriter, so another holder can write too. write_input first writes any
 * remainder that holder left owed.
 */
#include "term/pty.h"

#include "term/winprog.h"

namespace kiv {

// The switch names every Kind. The empty return is reached only for a value outside the enum.
std::string PtyError::fmt() const {
    switch (kind_) {
        case Kind::Open: return fmt::format("failed to open a pty: {}", text_);
        case Kind::Spawn: return fmt::format("failed to spawn a child under the pty: {}", text_);
        case Kind::Io: return fmt::format("surface i/o failed: {}", text_);
        case Kind::WriterTaken: return "the surface writer was already taken";
        case Kind::ReaderTaken: return "the surface reader was already taken";
    }
    return {};
}

Pty::Pty(std::optional<uint32_t> pid_, std::shared_ptr<PtyWriter> writer, std::unique_ptr<pty::Master> master,
         std::unique_ptr<pty::Child> child, std::unique_ptr<pty::Killer> killer, PtyReader reader)
    : pid(pid_),
      writer_(std::move(writer)),
      master_(std::move(master)),
      child_(std::move(child)),
      killer_(std::move(killer)),
      reader_(std::move(reader)) {}

// Resolved leading arguments go before the caller's. If resolution gives program P with argument
// L, args {a, b} build "P L a b".
PtyCommand program_command(std::string_view program, const std::vector<std::string>& args,
                           const std::optional<std::string>& cwd,
                           const std::vector<std::pair<std::string, std::string>>& env) {
    Resolved resolved = resolve_program(program);
    PtyCommand cmd(resolved.program);
    for (const auto& a : resolved.args) cmd.arg(a);
    for (const auto& a : args) cmd.arg(a);
    if (cwd) cmd.cwd(*cwd);
    for (const auto& [name, value] : env) cmd.env(name, value);
    return cmd;
}

std::expected<std::shared_ptr<Pty>, PtyError> spawn_program(
    std::string_view program, const std::vector<std::string>& args, PtySize size,
    const std::optional<std::string>& cwd, const std::vector<std::pair<std::string, std::string>>& env) {
    return spawn_pty(program_command(program, args, cwd, env), size);
}

std::expected<std::shared_ptr<Pty>, PtyError> spawn_pty(PtyCommand cmd, PtySize size) {
    // A failure here or at spawn leaves no child running, so the error is returned directly.
    auto pair = pty::open(size);
    if (!pair) return std::unexpected(PtyError::open(pair.error().text));
    auto child = pair->slave->spawn(cmd);
    if (!child) return std::unexpected(PtyError::spawn(child.error().text));
    // Only the child keeps the slave side open, so the output ends with it.
    pair->slave.reset();

    // Cloned before the reader and writer, so abandon has a handle to kill with.
    auto killer = (*child)->clone_killer();
    // The child is running: if a handle cannot be made, do not leave it behind.
    auto abandon = [&](const pty::Error& err) {
        (void)killer->kill();
        (void)(*child)->wait();
        return std::unexpected(PtyError::io(IoError::make(IoKind::Other, err.text)));
    };
    auto reader = pair->master->clone_reader();
    if (!reader) return abandon(reader.error());
    auto writer = pair->master->take_writer();
    if (!writer) return abandon(writer.error());

    std::optional<uint32_t> pid = (*child)->process_id();
    // Starts with an empty owed buffer.
    auto shared = std::make_shared<PtyWriter>();
    shared->sink = std::move(*writer);
    return std::make_shared<Pty>(pid, std::move(shared), std::move(pair->master), std::move(*child),
                                 std::move(killer), std::move(*reader));
}

std::expected<void, PtyError> write_input(Pty& pty, std::span<const std::byte> bytes) {
    std::lock_guard g(pty.writer_->lock);
    // The owed remainder is cleared whether or not its write succeeded, so a failed remainder is
    // dropped, not retried, and the new bytes are not written.
    if (std::vector<std::byte>& owed = pty.writer_->owed; !owed.empty()) {
        auto r = pty.writer_->sink->write_all(owed);
        owed.clear();
        if (!r) return std::unexpected(PtyError::io(r.error()));
    }
    if (auto r = pty.writer_->sink->write_all(bytes); !r) return std::unexpected(PtyError::io(r.error()));
    if (auto r = pty.writer_->sink->flush(); !r) return std::unexpected(PtyError::io(r.error()));
    return {};
}

// Both overloads view the same memory as bytes and forward without copying.
std::expected<void, PtyError> write_input(Pty& pty, std::span<const uint8_t> bytes) {
    return write_input(pty, std::as_bytes(bytes));
}

std::expected<void, PtyError> write_input(Pty& pty, std::string_view text) {
    return write_input(pty, std::as_bytes(std::span(text.data(), text.size())));
}

std::expected<void, PtyError> resize_pty(Pty& pty, PtySize size) {
    // master_lock_ also guards holds_output, child_side_closed and hang_up_pty, so these calls on
    // the master never run at once.
    std::lock_guard g(pty.master_lock_);
    if (auto r = pty.master_->resize(size); !r) {
        return std::unexpected(PtyError::io(IoError::make(IoKind::Other, r.error().text)));
    }
    return {};
}

std::expected<bool, PtyError> holds_output(Pty& pty) {
    std::lock_guard g(pty.master_lock_);
    auto holds = pty.master_->holds_output();
    if (!holds) return std::unexpected(PtyError::io(IoError::make(IoKind::Other, holds.error().text)));
    return *holds;
}

std::expected<bool, PtyError> child_side_closed(Pty& pty) {
    std::lock_guard g(pty.master_lock_);
    auto closed = pty.master_->child_side_closed();
    if (!closed) return std::unexpected(PtyError::io(IoError::make(IoKind::Other, closed.error().text)));
    return *closed;
}

std::expected<void, PtyError> hang_up_pty(Pty& pty) {
    std::lock_guard g(pty.master_lock_);
    if (auto r = pty.master_->hang_up(); !r) {
        return std::unexpected(PtyError::io(IoError::make(IoKind::Other, r.error().text)));
    }
    return {};
}

PtySize pty_size(uint16_t rows, uint16_t cols) { return PtySize{rows, cols, 0, 0}; }

std::optional<uint32_t> pty_pid(const Pty& pty) { return pty.pid; }

std::expected<PtyReader, PtyError> take_reader(Pty& pty) {
    std::lock_guard g(pty.reader_lock_);
    // A unique_ptr that has been moved from is null, so every call after the first one that
    // succeeds ends here.
    if (!pty.reader_) return std::unexpected(PtyError::reader_taken());
    return std::move(pty.reader_);
}

// Each copy keeps the writer alive even after the Pty is gone.
std::shared_ptr<PtyWriter> writer_handle(Pty& pty) { return pty.writer_; }

std::expected<void, PtyError> kill_pty(Pty& pty) {
    std::lock_guard g(pty.killer_lock_);
    // An ended child or a refusal is no failure of the kill request.
    (void)pty.killer_->kill();
    return {};
}

std::expected<ExitStatus, PtyError> wait_pty(Pty& pty) {
    // wait_pty_for takes the same lock, so a bounded wait queues behind a blocking wait_pty.
    std::lock_guard g(pty.child_lock_);
    auto r = pty.child_->wait();
    if (!r) return std::unexpected(PtyError::io(r.error()));
    return *r;
}

std::expected<std::optional<ExitStatus>, PtyError> wait_pty_for(Pty& pty, std::chrono::milliseconds bound) {
    std::lock_guard g(pty.child_lock_);
    // An empty optional means the bound passed before the child ended.
    auto r = pty.child_->wait_for(bound);
    if (!r) return std::unexpected(PtyError::io(r.error()));
    return *r;
}

}  // namespace kiv
