#pragma once
// Test support: runs a piece of a test in a forked child and collects what the
// child writes to one of its standard streams. Header-only; tests only.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::testing {

// What a child left behind: its raw wait status and the captured stream.
struct ChildOutput {
    int status = 0;
    std::string out;

    // The exit code, or -1 when the child did not exit normally.
    int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// Reads `fd` until end of file.
inline std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// Forks; the child has `stream_fd` (STDOUT_FILENO or STDERR_FILENO) on a pipe
// and runs `body`, then ends with _exit(0) should `body` return. The parent
// reads the pipe to its end and waits for the child.
inline ChildOutput capture_child(int stream_fd, const std::function<void()>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        std::abort();
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("fork");
        std::abort();
    }
    if (pid == 0) {
        ::dup2(fds[1], stream_fd);
        ::close(fds[0]);
        ::close(fds[1]);
        body();
        ::_exit(0);
    }
    ::close(fds[1]);
    ChildOutput result;
    result.out = read_all(fds[0]);
    ::close(fds[0]);
    ::waitpid(pid, &result.status, 0);
    return result;
}

// Forks a child that runs `body` and ends with _exit of what it returns; the
// caller waits for it (waitpid). Returns the child's process id.
inline pid_t fork_child(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("fork");
        std::abort();
    }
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

// Runs this test program again in a child, limited to the one test `name`
// ("Suite.Test"), with `env` set on top of the current environment; standard
// output goes to /dev/null and standard error is captured. Arguments and
// environment are built before the fork: other threads of this process may
// hold the allocator's lock at that moment, so the child only calls
// async-signal-safe functions.
inline ChildOutput rerun_self_test(const std::string& name,
                                   std::initializer_list<std::pair<const char*, const char*>> env) {
    std::string filter = "--gtest_filter=" + name;
    std::vector<std::string> env_text;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        bool overridden = false;
        for (const auto& [key, value] : env) {
            std::string_view k(key);
            if (text.size() > k.size() && text.substr(0, k.size()) == k && text[k.size()] == '=') overridden = true;
        }
        if (!overridden) env_text.emplace_back(text);
    }
    for (const auto& [key, value] : env) env_text.push_back(std::string(key) + "=" + value);
    std::vector<char*> envp;
    for (auto& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>("/proc/self/exe"), filter.data(), nullptr};
    return capture_child(STDERR_FILENO, [&] {
        int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null_fd, STDOUT_FILENO);
        ::execve("/proc/self/exe", argv, envp.data());
        ::_exit(127);
    });
}

}  // namespace kiv::testing
