#include "proc/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>

#include "base/child_fds.h"

extern char** environ;

namespace kiv::proc {

namespace {

using Clock = std::chrono::steady_clock;

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The descriptors of a pipe, closed when released unless taken.
struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
        close_fd(read);
        close_fd(write);
    }
    IoResult<void> open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) < 0) return io_errno(errno);
        read = fds[0];
        write = fds[1];
        return {};
    }
    int take_read() { return std::exchange(read, -1); }
    int take_write() { return std::exchange(write, -1); }
};

}  // namespace

// ---- SigpipeGuard ----

SigpipeGuard::SigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
}

SigpipeGuard::~SigpipeGuard() {
    if (got_epipe_ && !was_pending_) {
        const timespec zero{};
        while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

// ---- Input ----

Input::~Input() {
    close_fd(fd_);
    int wake = wake_fd_;
    close_fd(wake);
}

IoResult<bool> Input::write_all(std::string_view bytes, DeadlineMs stall_limit) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return false;
    SigpipeGuard guard;
    auto deadline = deadline_after(Clock::now(), stall_limit);
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            deadline = deadline_after(Clock::now(), stall_limit);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            if (errno == EPIPE) guard.note_epipe();
            return io_errno(errno);
        }
        const auto now = Clock::now();
        if (now >= deadline) return io_fail(IoKind::TimedOut, "the child stopped reading its input");
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
        const int timeout = left > 60000 ? 60000 : static_cast<int>(left);
        const int r = ::poll(fds, 2, timeout);
        if (r < 0 && errno != EINTR) return io_errno(errno);
        if (r > 0 && (fds[1].revents & POLLIN) != 0) return io_fail(IoKind::BrokenPipe, "the child's input was closed");
    }
    return true;
}

void Input::close() {
    // Wake a write that waits on the child first, or it would hold the lock
    // until its stall limit.
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    std::lock_guard lock(mutex_);
    close_fd(fd_);
}

// ---- Output ----

Output::~Output() { close_fd(fd_); }

IoResult<std::size_t> Output::read(std::span<char> buf) {
    for (;;) {
        const ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return io_errno(errno);
    }
}

// ---- Child ----

IoResult<bool> Child::reap(int options) {
    if (reaped_) return true;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, options);
        if (r == pid_) {
            reaped_ = true;
            return true;
        }
        if (r == 0) return false;
        if (errno == EINTR) continue;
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
    if (argv.empty()) return io_fail(IoKind::InvalidInput, "no program to start");
    for (const auto& a : argv) {
        if (a.find('\0') != std::string::npos) return io_fail(IoKind::InvalidInput, "an argument holds a NUL byte");
    }
    Pipe input;
    Pipe output;
    if (auto r = input.open(); !r) return std::unexpected(std::move(r.error()));
    if (auto r = output.open(); !r) return std::unexpected(std::move(r.error()));
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return io_errno(errno);
    const CStringList args(argv);
    ChildPlan plan;
    plan.file = argv.front().c_str();
    plan.argv = args.data();
    plan.envp = environ;
    plan.stdio = {input.read, output.write, -1};
    auto pid = start_child(plan);
    if (!pid) {
        close_fd(wake);
        return io_errno(pid.error().err);
    }
    close_fd(input.read);
    close_fd(output.write);
    // Only our end of the child's input is non-blocking: writes wait in poll,
    // bounded, never in the kernel.
    const int flags = ::fcntl(input.write, F_GETFL);
    if (flags >= 0) ::fcntl(input.write, F_SETFL, flags | O_NONBLOCK);
    Spawned out;
    out.child = std::make_unique<Child>(*pid);
    out.input = std::make_unique<Input>(input.take_write(), wake);
    out.output = std::make_unique<Output>(output.take_read());
    return out;
}

}  // namespace kiv::proc
