#include "pty/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/child_fds.h"

namespace kiv::pty {

struct ChildState {
    pid_t pid = 0;
    std::mutex lock;  // guards the fields below; never held across a blocking wait
    bool reaped = false;
    bool killed = false;
    ExitStatus status;
};

// The hang-up of one terminal: an event counter, raised once and never
// lowered, that every wait on the terminal polls beside it, and the flag a
// write looks at before it writes.
struct HangUp {
    OwnedFd event;
    std::atomic<bool> raised{false};
};

namespace {

std::string os_text(int err) {
    char buf[256];
    const char* msg = strerror_r(err, buf, sizeof buf);
    return fmt::format("{} (os error {})", msg, err);
}

Error os_error(std::string_view step, int err) { return Error{fmt::format("{}: {}", step, os_text(err))}; }

std::string_view step_name(ChildStep step) {
    switch (step) {
        case ChildStep::ControllingTerminal: return "failed to take the terminal as controlling terminal";
        case ChildStep::Chdir: return "failed to enter the working folder";
        default: return "failed to execute";
    }
}

// The text of a failed start, naming what the failed step was about: the
// folder for entering it, the program for the rest.
Error start_error(const ChildStartError& e, const std::string& file, const std::optional<std::string>& cwd) {
    if (e.step == ChildStep::Start) return os_error("failed to start the process", e.err);
    const std::string& subject = e.step == ChildStep::Chdir && cwd ? *cwd : file;
    return Error{fmt::format("{} \"{}\": {}", step_name(e.step), subject, os_text(e.err))};
}

ExitStatus decode_status(int status, bool killed) {
    ExitStatus out;
    if (WIFEXITED(status)) {
        out.code = static_cast<uint32_t>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        out.signal = sig;
        out.code = (killed && sig == SIGKILL) ? 1u : static_cast<uint32_t>(128 + sig);
    }
    return out;
}

}  // namespace

// ---- Reader / Writer ----

namespace {

bool hung_up(const HangUp* hang_up) { return hang_up && hang_up->raised.load(std::memory_order_acquire); }

IoError hung_up_error(std::string_view what) {
    return IoError::make(IoKind::BrokenPipe, fmt::format("{}: the terminal was hung up", what));
}

// Waits at most `timeout_ms` for `events` on `fd` or for the hang-up, if
// any. Gives poll's result with the descriptor's events in `revents`;
// BrokenPipe when the hang-up came.
IoResult<int> poll_beside(int fd, short events, const HangUp* hang_up, int timeout_ms, short& revents,
                          std::string_view what) {
    struct pollfd p[2] = {{fd, events, 0}, {hang_up ? hang_up->event.get() : -1, POLLIN, 0}};
    const int r = ::poll(p, hang_up ? 2 : 1, timeout_ms);
    if (r < 0) return io_errno(errno, what);
    if ((p[1].revents & POLLIN) != 0) return std::unexpected(hung_up_error(what));
    revents = p[0].revents;
    return r;
}

}  // namespace

Reader::Reader(OwnedFd fd, std::shared_ptr<const HangUp> hang_up) : fd_(std::move(fd)), hang_up_(std::move(hang_up)) {
    // A failure leaves reads blocking; the reader waits in wait_readable first.
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) (void)::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
}

IoResult<size_t> Reader::read_available(std::span<std::byte> buf) {
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    // Linux reports the closed slave side as EIO: that is the end of the output.
    if (errno == EIO) return size_t{0};
    return io_errno(errno, "pty read");
}

IoResult<bool> Reader::wait_readable(int timeout_ms) {
    if (hung_up(hang_up_.get())) return std::unexpected(hung_up_error("pty poll"));
    short revents = 0;
    auto r = poll_beside(fd_.get(), POLLIN, hang_up_.get(), timeout_ms, revents, "pty poll");
    if (!r) return std::unexpected(std::move(r.error()));
    return *r > 0;
}

IoResult<void> Writer::write_all(std::span<const std::byte> bytes) {
    // Every write after the hang-up fails, an empty one too.
    if (hung_up(hang_up_.get())) return std::unexpected(hung_up_error("pty write"));
    size_t done = 0;
    while (done < bytes.size()) {
        if (hung_up(hang_up_.get())) return std::unexpected(hung_up_error("pty write"));
        ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return io_fail(IoKind::WriteZero, "pty write: wrote zero bytes");
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return io_errno(errno, "pty write");
        // The child's input is full. Wait for room, but give up once the
        // child's side is closed (nobody will ever read what is left) or our
        // side hung up (something left behind may hold the terminal for good
        // and never read it).
        short revents = 0;
        auto r = poll_beside(fd_.get(), POLLOUT, hang_up_.get(), -1, revents, "pty write");
        if (!r) {
            if (r.error().kind == IoKind::Interrupted) continue;
            return std::unexpected(std::move(r.error()));
        }
        if ((revents & POLLOUT) == 0 && (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            return io_fail(IoKind::BrokenPipe, "pty write: the terminal was closed on the child's side");
        }
    }
    return {};
}

IoResult<size_t> Writer::write_some(std::span<const std::byte> bytes) {
    if (hung_up(hang_up_.get())) return std::unexpected(hung_up_error("pty write"));
    for (;;) {
        ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return size_t{0};
        return io_errno(errno, "pty write");
    }
}

IoResult<void> Writer::flush() { return {}; }

// ---- Child / Killer ----

std::optional<uint32_t> Child::process_id() const {
    if (state_->pid <= 0) return std::nullopt;
    return static_cast<uint32_t>(state_->pid);
}

IoResult<ExitStatus> Child::wait() {
    {
        std::lock_guard g(state_->lock);
        if (state_->reaped) return state_->status;
    }
    // Wait without reaping, so the pid stays ours (a zombie) until the reap
    // below, which happens under the lock a Killer takes.
    while (true) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) == 0) break;
        if (errno == EINTR) continue;
        int err = errno;
        std::lock_guard g(state_->lock);
        if (state_->reaped) return state_->status;
        return io_errno(err, "wait for the child");
    }
    std::lock_guard g(state_->lock);
    if (state_->reaped) return state_->status;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(state_->pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return io_errno(errno, "reap the child");
    state_->status = decode_status(status, state_->killed);
    state_->reaped = true;
    return state_->status;
}

IoResult<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        {
            std::lock_guard g(state_->lock);
            if (state_->reaped) return state_->status;
        }
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            // Ended: wait() reaps it at once.
            if (info.si_pid != 0) return wait();
        } else if (errno != EINTR) {
            const int err = errno;
            std::lock_guard g(state_->lock);
            if (state_->reaped) return state_->status;
            return io_errno(err, "wait for the child");
        }
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

IoResult<void> Killer::kill() {
    std::lock_guard g(state_->lock);
    if (state_->reaped) return io_fail(IoKind::NotFound, "the child has already been reaped");
    // The child leads its own session and process group: take its group along.
    if (::kill(-state_->pid, SIGKILL) < 0 && ::kill(state_->pid, SIGKILL) < 0) {
        return io_errno(errno, "kill the child");
    }
    state_->killed = true;
    return {};
}

// ---- Slave ----

namespace {

// Text handed to exec must survive as C strings: a NUL would silently cut an
// argument short, a "=" in a variable's name would set another variable.
std::optional<Error> check_command(const CommandBuilder& cmd) {
    auto has_nul = [](std::string_view t) { return t.find('\0') != std::string_view::npos; };
    for (size_t i = 0; i < cmd.argv().size(); ++i) {
        if (has_nul(cmd.argv()[i])) {
            return Error{i == 0 ? std::string("the program name contains a NUL byte")
                                : fmt::format("argument {} contains a NUL byte", i)};
        }
    }
    if (cmd.cwd() && has_nul(*cmd.cwd())) return Error{"the working folder contains a NUL byte"};
    for (const auto& [n, v] : cmd.environment()) {
        if (n.empty() || has_nul(n) || n.find('=') != std::string::npos) {
            return Error{"an environment variable name is empty or contains \"=\" or a NUL byte"};
        }
        if (has_nul(v)) return Error{fmt::format("the value of environment variable {} contains a NUL byte", n)};
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::unique_ptr<Child>, Error> Slave::spawn(const CommandBuilder& cmd) {
    if (auto bad = check_command(cmd)) return std::unexpected(std::move(*bad));
    const std::string file = find_program_file(cmd, cmd.argv().front());
    std::vector<std::string> args = cmd.argv();
    args.front() = file;
    const CStringList argv(std::move(args));
    std::vector<std::string> env_text;
    for (const auto& [n, v] : cmd.environment()) env_text.push_back(n + "=" + v);
    const CStringList envp(std::move(env_text));
    const std::optional<std::string> cwd = choose_working_folder(cmd);

    ChildPlan plan;
    plan.file = file.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.cwd = cwd ? cwd->c_str() : nullptr;
    plan.terminal = path_.c_str();
    auto pid = start_child(plan);
    if (!pid) return std::unexpected(start_error(pid.error(), file, cwd));
    auto state = std::make_shared<ChildState>();
    state->pid = *pid;
    return std::make_unique<Child>(std::move(state));
}

// ---- Master ----

std::expected<std::unique_ptr<Reader>, Error> Master::clone_reader() {
    OwnedFd fd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd.valid()) return std::unexpected(os_error("failed to clone the output reader", errno));
    return std::make_unique<Reader>(std::move(fd), hang_up_);
}

std::expected<std::unique_ptr<Writer>, Error> Master::take_writer() {
    if (writer_taken_) return std::unexpected(Error{"the input writer was already taken"});
    OwnedFd fd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd.valid()) return std::unexpected(os_error("failed to take the input writer", errno));
    writer_taken_ = true;
    return std::make_unique<Writer>(std::move(fd), hang_up_);
}

std::expected<void, Error> Master::resize(Size size) {
    struct winsize ws{size.rows, size.cols, size.pixel_width, size.pixel_height};
    if (::ioctl(fd_.get(), TIOCSWINSZ, &ws) < 0) return std::unexpected(os_error("failed to resize the terminal", errno));
    return {};
}

std::expected<Size, Error> Master::size() const {
    struct winsize ws{};
    if (::ioctl(fd_.get(), TIOCGWINSZ, &ws) < 0) return std::unexpected(os_error("failed to read the terminal size", errno));
    return Size{ws.ws_row, ws.ws_col, ws.ws_xpixel, ws.ws_ypixel};
}

std::expected<bool, Error> Master::holds_output() const {
    // A byte count (FIONREAD) sees only the line discipline's buffer; poll
    // first moves what is in transit there, as a read would.
    struct pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) < 0) return std::unexpected(os_error("failed to poll the terminal", errno));
    return (p.revents & POLLIN) != 0;
}

std::expected<bool, Error> Master::child_side_closed() const {
    struct pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) < 0) return std::unexpected(os_error("failed to poll the terminal", errno));
    return (p.revents & POLLHUP) != 0;
}

std::expected<void, Error> Master::hang_up() {
    // The flag first: a write that finds it clear polls the counter raised next.
    if (hang_up_->raised.exchange(true, std::memory_order_acq_rel)) return {};
    const std::uint64_t one = 1;
    if (::write(hang_up_->event.get(), &one, sizeof one) < 0) {
        const int err = errno;
        // Nothing was woken: a later call tries again rather than report it done.
        hang_up_->raised.store(false, std::memory_order_release);
        return std::unexpected(os_error("failed to hang up the terminal", err));
    }
    return {};
}

// ---- open ----

std::expected<Pair, Error> open(Size size) {
    OwnedFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master.valid()) return std::unexpected(os_error("posix_openpt", errno));
    auto fail = [](std::string_view step) { return std::unexpected(os_error(step, errno)); };
    // Non-blocking, with every wait done by poll: a write into a full input
    // blocks in the kernel even after the child's side has closed, while poll
    // reports that closing.
    int flags = ::fcntl(master.get(), F_GETFL);
    if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) < 0)
        return fail("set the terminal non-blocking");
    if (::grantpt(master.get()) < 0) return fail("grantpt");
    if (::unlockpt(master.get()) < 0) return fail("unlockpt");
    char name[128];
    if (int err = ::ptsname_r(master.get(), name, sizeof name); err != 0) {
        errno = err;
        return fail("ptsname");
    }
    OwnedFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave.valid()) return fail("open the slave side");
    struct winsize ws{size.rows, size.cols, size.pixel_width, size.pixel_height};
    if (::ioctl(master.get(), TIOCSWINSZ, &ws) < 0) return fail("set the window size");
    auto hang_up = std::make_shared<HangUp>();
    hang_up->event = OwnedFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!hang_up->event.valid()) return fail("make the terminal's hang-up");
    Pair pair;
    pair.master = std::make_unique<Master>(std::move(master), std::move(hang_up));
    pair.slave = std::make_unique<Slave>(std::move(slave), name);
    return pair;
}

}  // namespace kiv::pty
