#include "base/signal_hold.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/testing/child.h"
#include "base/testing/temp_dir.h"

namespace kiv {
namespace {

bool is_pending(int signo) {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    return sigismember(&pending, signo) == 1;
}

// A write whose failure raises `signo` on the writing thread, and the error
// it fails with.
struct RaisingWrite {
    const char* name;
    int signo;
    int err;
    std::function<int()> write;  // the write's errno, 0 when it succeeded
};

// Each write, on a thread that left the signal as it came, that blocked it,
// and that blocked it and had one pending already, under a hold and with the
// signal's default action (which ends the process), in a child: what the
// write gave, whether the signal is pending after the hold and whether the
// caller's mask is back. Only a pending signal from before stays.
TEST(SignalHold, TheSignalOfTheHeldCallIsTakenAndAnyOtherStays) {
    const testing::TempDir dir("kiv-signal-hold");
    const std::string file = (dir.path() / "limited").string();
    const testing::ChildOutput child = testing::capture_child(STDOUT_FILENO, [&] {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) ::_exit(3);
        ::close(pipe_fds[0]);
        const int file_fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const rlimit limit{4, RLIM_INFINITY};
        if (file_fd < 0 || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(4);
        const auto failure = [](ssize_t n) { return n < 0 ? errno : 0; };
        const RaisingWrite writes[] = {
            {"pipe without a reader", SIGPIPE, EPIPE, [&] { return failure(::write(pipe_fds[1], "x", 1)); }},
            {"past the file-size limit", SIGXFSZ, EFBIG, [&] { return failure(::pwrite(file_fd, "x", 1, 16)); }},
        };
        for (const RaisingWrite& w : writes) {
            ::signal(w.signo, SIG_DFL);
            for (const char* mode : {"left as it came", "blocked", "blocked and pending"}) {
                const bool blocked = std::string(mode) != "left as it came";
                sigset_t one;
                sigemptyset(&one);
                sigaddset(&one, w.signo);
                sigset_t before;
                pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &one, &before);
                if (std::string(mode) == "blocked and pending") pthread_kill(pthread_self(), w.signo);
                int err = 0;
                {
                    SignalHold hold(w.signo, w.err);
                    err = w.write();
                    hold.note_error(err);
                }
                const bool pending = is_pending(w.signo);
                if (pending) {
                    const timespec zero{};
                    (void)sigtimedwait(&one, nullptr, &zero);
                }
                sigset_t after;
                pthread_sigmask(SIG_SETMASK, &before, &after);
                std::printf("%s, %s: %s, pending %s, blocked %s\n", w.name, mode,
                            err == w.err ? "its error" : std::to_string(err).c_str(), pending ? "yes" : "no",
                            sigismember(&after, w.signo) == 1 ? "yes" : "no");
            }
        }
        std::fflush(stdout);
    });
    ASSERT_TRUE(WIFEXITED(child.status)) << "ended by signal " << WTERMSIG(child.status) << "\n" << child.out;
    EXPECT_EQ(child.exit_code(), 0);
    EXPECT_EQ(child.out,
              "pipe without a reader, left as it came: its error, pending no, blocked no\n"
              "pipe without a reader, blocked: its error, pending no, blocked yes\n"
              "pipe without a reader, blocked and pending: its error, pending yes, blocked yes\n"
              "past the file-size limit, left as it came: its error, pending no, blocked no\n"
              "past the file-size limit, blocked: its error, pending no, blocked yes\n"
              "past the file-size limit, blocked and pending: its error, pending yes, blocked yes\n");
}

}  // namespace
}  // namespace kiv
