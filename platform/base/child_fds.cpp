#include "base/child_fds.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace kiv {

int descriptor_limit() noexcept {
    struct rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < INT_MAX) {
        return static_cast<int>(rl.rlim_cur);
    }
    return 65536;
}

void close_from_three_except(int keep, int limit) noexcept {
    bool closed = true;
    if (keep > 3 && ::close_range(3, static_cast<unsigned>(keep - 1), 0) < 0) closed = false;
    const unsigned from = keep >= 3 ? static_cast<unsigned>(keep + 1) : 3U;
    if (closed && ::close_range(from, ~0U, 0) < 0) closed = false;
    if (!closed) {
        for (int fd = 3; fd < limit; ++fd) {
            if (fd != keep) ::close(fd);
        }
    }
}

CStringList::CStringList(std::vector<std::string> items) : items_(std::move(items)) {
    for (auto& item : items_) pointers_.push_back(item.data());
    pointers_.push_back(nullptr);
}

namespace {

struct ChildReport {
    int step;
    int err;
};

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void run_child(const ChildPlan& plan, int report, int max_fd) {
    auto fail = [&](ChildStep step) {
        ChildReport r{static_cast<int>(step), errno};
        (void)!::write(report, &r, sizeof r);
        ::_exit(127);
    };
    // Everything the child keeps moves above 2 first, so that placing 0-2
    // below can never overwrite one of its own descriptors.
    if (report < 3) {
        const int moved = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) ::_exit(127);
        report = moved;
    }
    std::array<int, 3> stdio = plan.stdio;
    int terminal = plan.controlling_terminal;
    for (int& fd : stdio) {
        if (fd < 0) continue;
        fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) fail(ChildStep::Stdio);
    }
    if (terminal >= 0 && terminal < 3) {
        terminal = ::fcntl(terminal, F_DUPFD_CLOEXEC, 3);
        if (terminal < 0) fail(ChildStep::ControllingTerminal);
    }
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);

    if (terminal >= 0) {
        if (::setsid() < 0) fail(ChildStep::NewSession);
        if (::ioctl(terminal, TIOCSCTTY, 0) < 0) fail(ChildStep::ControllingTerminal);
    }
    for (int fd = 0; fd < 3; ++fd) {
        if (stdio[static_cast<std::size_t>(fd)] >= 0 && ::dup2(stdio[static_cast<std::size_t>(fd)], fd) < 0) {
            fail(ChildStep::Stdio);
        }
    }
    // Everything but the report pipe, which is close-on-exec and goes at exec.
    close_from_three_except(report, max_fd);
    if (plan.cwd != nullptr && ::chdir(plan.cwd) < 0) fail(ChildStep::Chdir);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.file, plan.argv, plan.envp);
    fail(ChildStep::Exec);
    ::_exit(127);
}

// Reaps `pid`, retrying interruptions; used when a start is abandoned.
void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::expected<pid_t, ChildStartError> start_child(const ChildPlan& plan) {
    const int max_fd = descriptor_limit();
    int report[2];
    if (::pipe2(report, O_CLOEXEC) < 0) return std::unexpected(ChildStartError{ChildStep::ReportPipe, errno});

    // Every signal stays blocked from the fork until the child has put its
    // dispositions back to default, so no handler of ours runs in the child.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::fork();
    if (pid == 0) run_child(plan, report[1], max_fd);
    const int fork_err = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return std::unexpected(ChildStartError{ChildStep::Fork, fork_err});
    }

    ChildReport r{};
    std::size_t got = 0;
    int read_err = 0;
    while (got < sizeof r) {
        const ssize_t n = ::read(report[0], reinterpret_cast<char*>(&r) + got, sizeof r - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            read_err = errno;
            break;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(report[0]);
    if (read_err != 0) {
        // Whether it started cannot be told: it must not be left running.
        if (plan.controlling_terminal >= 0) ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        reap(pid);
        return std::unexpected(ChildStartError{ChildStep::ReadReport, read_err});
    }
    if (got == sizeof r) {
        reap(pid);
        return std::unexpected(ChildStartError{static_cast<ChildStep>(r.step), r.err});
    }
    if (got != 0) {
        reap(pid);
        return std::unexpected(ChildStartError{ChildStep::EndedEarly, 0});
    }
    return pid;
}

}  // namespace kiv
