#pragma once
// Test support: runs a piece of a test in a forked child and collects what the
// child writes to one of its standard streams, or runs one test of the same
// program beside the caller. Every wait for a child, and for its output, has
// the shared guard: a child that hangs is killed there and fails its test.
// Header-only; tests only.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/wait.h"

namespace kiv::testing {

// The status wait_child gives for a child it could not wait for: neither an
// exit nor a signal to WIFEXITED and WIFSIGNALED, and -1 to exit_code().
inline constexpr int NOT_WAITED = -1;

// What a child left behind: its raw wait status (NOT_WAITED when it could
// not be waited for) and the captured stream.
struct ChildOutput {
    int status = 0;
    std::string out;

    // The exit code, or -1 when the child did not exit normally.
    int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// Reads `fd` into `out` until end of file (or a read error); false when the
// guard passed first, with what came until then in `out`.
inline bool read_to_end_within_guard(int fd, std::string& out) {
    using std::chrono::steady_clock;
    const auto deadline = steady_clock::now() + WAIT_LIMIT;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX))) <= 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// One read of up to `size` bytes from `fd`, once something is there or the
// end of file: what read gives, or -1 when nothing came by the guard.
inline ssize_t read_within_guard(int fd, void* buf, std::size_t size) {
    const auto guard = std::chrono::duration_cast<std::chrono::milliseconds>(WAIT_LIMIT);
    pollfd p{fd, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&p, 1, static_cast<int>(guard.count()))) < 0 && errno == EINTR) {
    }
    if (ready != 1) return -1;
    ssize_t n;
    while ((n = ::read(fd, buf, size)) < 0 && errno == EINTR) {
    }
    return n;
}

// Reads `fd` until end of file, or until the guard passes.
inline std::string read_all(int fd) {
    std::string out;
    (void)read_to_end_within_guard(fd, out);
    return out;
}

// Kills a child that is still going at the guard, saying so.
inline void kill_at_guard(pid_t pid) {
    std::fprintf(stderr, "child %d of this test did not end within the test guard; killed\n", static_cast<int>(pid));
    ::kill(pid, SIGKILL);
}

// Waits for child `pid` and gives its raw wait status. A child still running
// at the guard is killed first, so the status then says it was killed. A
// child that cannot be waited for (reaped elsewhere, or SIGCHLD ignored) fails
// the current test with a line that says so, and gives NOT_WAITED: nothing
// is known of how it ended.
inline int wait_child(pid_t pid) {
    int status = 0;
    int error = 0;
    const bool ended = wait_until([&] {
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got < 0 && errno != EINTR) error = errno;
        return got == pid || error != 0;
    });
    if (!ended) {
        kill_at_guard(pid);
        pid_t got;
        while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        if (got < 0) error = errno;
    }
    if (error != 0) {
        ADD_FAILURE() << "could not wait for child " << pid << " of this test: " << std::strerror(error);
        return NOT_WAITED;
    }
    return status;
}

// A test cannot go on without its child: a failed fork ends the program.
// Buffered output is flushed first, or the child would write the parent's
// pending text (a test's progress lines, say) into what it captures.
inline pid_t fork_or_abort() {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("fork");
        std::abort();
    }
    return pid;
}

// Forks; the child has `stream_fd` (STDOUT_FILENO or STDERR_FILENO) on a pipe
// and runs `body`, then ends with _exit(0) should `body` return. The parent
// reads the pipe to its end and waits for the child; a child still going at
// the guard is killed, and its status says so.
inline ChildOutput capture_child(int stream_fd, const std::function<void()>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        std::abort();
    }
    pid_t pid = fork_or_abort();
    if (pid == 0) {
        ::dup2(fds[1], stream_fd);
        ::close(fds[0]);
        ::close(fds[1]);
        body();
        ::_exit(0);
    }
    ::close(fds[1]);
    ChildOutput result;
    // A child whose stream is still open at the guard hangs: it is killed.
    if (!read_to_end_within_guard(fds[0], result.out)) kill_at_guard(pid);
    ::close(fds[0]);
    result.status = wait_child(pid);
    return result;
}

// Forks a child that runs `body` and ends with _exit of what it returns; the
// caller waits for it (wait_child). Returns the child's process id.
inline pid_t fork_child(const std::function<int()>& body) {
    pid_t pid = fork_or_abort();
    if (pid == 0) ::_exit(body());
    return pid;
}

// ParentStateToShed: while it lives, descriptor 200 is open without
// close-on-exec, SIGPIPE is ignored and SIGUSR2 is blocked on the calling
// thread: all that a child we start must not inherit. Descriptors 0-2 and
// everything else are left alone.
class ParentStateToShed {
public:
    ParentStateToShed() {
        const int fd = ::open("/dev/null", O_RDONLY);
        ::dup2(fd, 200);
        ::close(fd);
        struct sigaction ign{};
        ign.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ign, &old_pipe_);
        sigset_t usr2;
        sigemptyset(&usr2);
        sigaddset(&usr2, SIGUSR2);
        pthread_sigmask(SIG_BLOCK, &usr2, &old_mask_);
    }
    ~ParentStateToShed() {
        pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
        ::sigaction(SIGPIPE, &old_pipe_, nullptr);
        ::close(200);
    }
    ParentStateToShed(const ParentStateToShed&) = delete;
    ParentStateToShed& operator=(const ParentStateToShed&) = delete;

private:
    struct sigaction old_pipe_{};
    sigset_t old_mask_{};
};

// SelfTestCommand: this test program limited to the one test `name`
// ("Suite.Test"), with `env` set on top of the current environment. Its
// arguments and environment are built when it is made, before any fork:
// other threads of this process may hold the allocator's lock at the fork,
// so a child only calls async-signal-safe functions. Neither copied nor moved
// (the argument arrays point into it).
class SelfTestCommand {
public:
    SelfTestCommand(const std::string& name, std::initializer_list<std::pair<const char*, const char*>> env)
        : filter_("--gtest_filter=" + name) {
        for (char** entry = environ; *entry != nullptr; ++entry) {
            std::string_view text(*entry);
            bool overridden = false;
            for (const auto& [key, value] : env) {
                std::string_view k(key);
                if (text.size() > k.size() && text.substr(0, k.size()) == k && text[k.size()] == '=') overridden = true;
            }
            if (!overridden) env_text_.emplace_back(text);
        }
        for (const auto& [key, value] : env) env_text_.push_back(std::string(key) + "=" + value);
        for (auto& text : env_text_) envp_.push_back(text.data());
        envp_.push_back(nullptr);
        argv_[1] = filter_.data();
    }
    SelfTestCommand(const SelfTestCommand&) = delete;
    SelfTestCommand& operator=(const SelfTestCommand&) = delete;

    // In a child: standard output to /dev/null, then the program; 127 when it
    // cannot start.
    [[noreturn]] void exec() {
        int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null_fd, STDOUT_FILENO);
        ::execve("/proc/self/exe", argv_, envp_.data());
        ::_exit(127);
    }

private:
    std::string filter_;
    std::vector<std::string> env_text_;
    std::vector<char*> envp_;
    char* argv_[3] = {const_cast<char*>("/proc/self/exe"), nullptr, nullptr};
};

// Runs this test program again in a child for the one test `name`, with `env`
// on top of the current environment, and waits for it (killing it at the
// guard); standard output goes to /dev/null and standard error is captured.
inline ChildOutput rerun_self_test(const std::string& name,
                                   std::initializer_list<std::pair<const char*, const char*>> env) {
    SelfTestCommand command(name, env);
    return capture_child(STDERR_FILENO, [&] { command.exec(); });
}

// SelfTestChild: a test of this program running again beside the caller
// (start_self_test). Its standard input is a pipe whose writing end this
// object holds, so the child sees the end of its input when the object goes;
// the object then waits for the child.
class SelfTestChild {
public:
    SelfTestChild(pid_t pid, int input) : pid_(pid), input_(input) {}
    SelfTestChild(const SelfTestChild&) = delete;
    SelfTestChild& operator=(const SelfTestChild&) = delete;
    ~SelfTestChild() { (void)end(); }

    // Ends the child's input and waits for it to end (killing it at the
    // guard); its wait status.
    int end() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
        if (!reaped_) {
            status_ = wait_child(pid_);
            reaped_ = true;
        }
        return status_;
    }

    // The child's process id, for a signal of the test's (end() still reaps it).
    pid_t pid() const { return pid_; }

    // True once the child has ended, which leaves its wait status in
    // `status`; never waits.
    bool ended(int& status) {
        if (!reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
        status = status_;
        return reaped_;
    }

private:
    pid_t pid_;
    int input_;
    int status_ = 0;
    bool reaped_ = false;
};

// Starts this test program again for the one test `name`, with `env` on top
// of the current environment, and returns at once: standard output goes to
// /dev/null, standard error to the file at `stderr_path` (created or
// truncated), standard input comes from the returned object's pipe.
inline std::unique_ptr<SelfTestChild> start_self_test(const std::string& name,
                                                      std::initializer_list<std::pair<const char*, const char*>> env,
                                                      const std::string& stderr_path) {
    SelfTestCommand command(name, env);
    int input[2];
    const int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0 || ::pipe2(input, O_CLOEXEC) != 0) {
        std::perror("start_self_test");
        std::abort();
    }
    pid_t pid = fork_or_abort();
    if (pid == 0) {
        ::dup2(input[0], STDIN_FILENO);
        ::dup2(err, STDERR_FILENO);
        command.exec();
    }
    ::close(input[0]);
    ::close(err);
    return std::make_unique<SelfTestChild>(pid, input[1]);
}

}  // namespace kiv::testing
