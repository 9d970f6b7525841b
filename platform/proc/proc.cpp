/*
 * Starts a program with its standard input and output on pipes and hands back three owners: a
 * Child for the process id, an Input holding the write end plus an event counter, and an Output
 * holding the read end. spawn checks argv, opens both pipes and the counter close-on-exec, gives
 * the child-side ends to start_child, then closes its own copies of them, so the parent keeps no
 * write end of the child's output. Input::write_all and Input::close share a mutex and the
 * counter: close raises the counter before it takes the lock, so a write waiting in poll returns
 * and frees it. Child::reap is the only caller of waitpid, and its reaped_ flag stops kill from
 * signalling a number that is no longer this child.
 */
#include "proc/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>

#include "base/child_fds.h"
#include "base/signal_hold.h"

extern char** environ;

namespace kiv::proc {

namespace {

using Clock = std::chrono::steady_clock;

// The two ends of a pipe.
struct Pipe {
    OwnedFd read;
    OwnedFd write;
    IoResult<void> open() {
        int fds[2];
        // pipe2 sets O_CLOEXEC together with creating the pipe, so these ends never pass into a
        // program that this process executes.
        if (::pipe2(fds, O_CLOEXEC) < 0) return io_errno(errno);
        read = OwnedFd(fds[0]);
        write = OwnedFd(fds[1]);
        return {};
    }
};

}  // namespace

// ---- Input ----

IoResult<bool> Input::write_all(std::string_view bytes, DeadlineMs stall_limit) {
    std::lock_guard lock(mutex_);
    if (!fd_.valid()) return false;
    // A child that has closed its input would otherwise end this process.
    SignalHold hold(SIGPIPE, EPIPE);
    // The deadline is reset after every accepted chunk, so `stall_limit` bounds the time without
    // progress, not the whole write: a 4 MiB write with a 50 ms limit succeeds as long as the
    // child takes some bytes at least every 50 ms.
    auto deadline = deadline_after(Clock::now(), stall_limit);
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            deadline = deadline_after(Clock::now(), stall_limit);
            continue;
        }
        // An interrupted write is retried at once and leaves the deadline as it is.
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN (and a zero-byte write) fall through to the wait below; any other error ends the
        // write.
        if (n < 0 && errno != EAGAIN) {
            hold.note_error(errno);
            return io_errno(errno);
        }
        const auto now = Clock::now();
        if (now >= deadline) return io_fail(IoKind::TimedOut, "the child stopped reading its input");
        // Rounding up turns a remaining 0.3 ms into 1 ms rather than 0, which would make poll
        // return at once and spin until the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd fds[2] = {{fd_.get(), POLLOUT, 0}, {wake_fd_.get(), POLLIN, 0}};
        // Capped at 60000 so the value fits in poll's int; a longer limit just goes round the loop
        // again after each 60 s wait.
        const int timeout = left > 60000 ? 60000 : static_cast<int>(left);
        const int r = ::poll(fds, 2, timeout);
        // An interrupted poll falls back into the loop and retries the write.
        if (r < 0 && errno != EINTR) return io_errno(errno);
        // Nothing reads the counter back, so once close has raised it, every later poll here sees
        // it too.
        if (r > 0 && (fds[1].revents & POLLIN) != 0) return io_fail(IoKind::BrokenPipe, "the child's input was closed");
    }
    return true;
}

void Input::close() {
    // Wake a write that waits on the child first, or it would hold the lock
    // until its stall limit.
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_.get(), &one, sizeof one);
    std::lock_guard lock(mutex_);
    fd_.reset();
}

// ---- Output ----

IoResult<std::size_t> Output::read(std::span<char> buf) {
    for (;;) {
        const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return io_errno(errno);
    }
}

// ---- Child ----

IoResult<bool> Child::reap(int options) {
    // Once reaped, the pid may belong to another process, so waitpid is never called for it again.
    if (reaped_) return true;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, options);
        if (r == pid_) {
            reaped_ = true;
            return true;
        }
        // Zero comes only with WNOHANG, while the child still runs.
        if (r == 0) return false;
        if (errno == EINTR) continue;
        // ECHILD still returns the error, but it marks the child as reaped so that kill refuses
        // from then on.
        if (errno == ECHILD) reaped_ = true;
        return io_errno(errno);
    }
}

IoResult<bool> Child::try_wait() { return reap(WNOHANG); }

IoResult<void> Child::kill() {
    if (reaped_) return io_fail(IoKind::NotFound, "the child has already been reaped");
    if (::kill(pid_, SIGKILL) != 0) return io_errno(errno);
    return {};
}

IoResult<void> Child::wait() {
    auto r = reap(0);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

// ---- spawn ----

IoResult<Spawned> spawn(const std::vector<std::string>& argv) {
    // The arguments become C strings, where a NUL would silently cut an argument short.
    if (argv.empty()) return io_fail(IoKind::InvalidInput, "no program to start");
    for (const auto& a : argv) {
        if (a.find('\0') != std::string::npos) return io_fail(IoKind::InvalidInput, "an argument holds a NUL byte");
    }
    Pipe input;
    Pipe output;
    if (auto r = input.open(); !r) return std::unexpected(std::move(r.error()));
    if (auto r = output.open(); !r) return std::unexpected(std::move(r.error()));
    // EFD_NONBLOCK keeps close's write to the counter from ever waiting.
    OwnedFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) return io_errno(errno);
    const CStringList args(argv);
    ChildPlan plan;
    plan.file = argv.front().c_str();
    plan.argv = args.data();
    plan.envp = environ;
    plan.stdio = {input.read.get(), output.write.get(), -1};
    auto pid = start_child(plan);
    if (!pid) return io_errno(pid.error().err);
    // Closing the child-side ends here lets Output::read return 0 once the child and its
    // descendants have closed their output.
    input.read.reset();
    output.write.reset();
    // Only our end of the child's input is non-blocking: writes wait in poll,
    // bounded, never in the kernel.
    const int flags = ::fcntl(input.write.get(), F_GETFL);
    if (flags >= 0) ::fcntl(input.write.get(), F_SETFL, flags | O_NONBLOCK);
    Spawned out;
    out.child = std::make_unique<Child>(*pid);
    out.input = std::make_unique<Input>(std::move(input.write), std::move(wake));
    out.output = std::make_unique<Output>(std::move(output.read));
    return out;
}

}  // namespace kiv::proc
