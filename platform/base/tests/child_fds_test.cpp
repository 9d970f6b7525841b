#include "base/child_fds.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/child.h"
#include "base/testing/spawn_hook.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"

namespace kiv {
namespace {

std::atomic<int> forks_prepared{0};

// A plan that runs `args` (the program file first) with an empty environment.
struct PlannedChild {
    explicit PlannedChild(std::vector<std::string> args) : file(args.front()), argv(std::move(args)) {
        plan.file = file.c_str();
        plan.argv = argv.data();
        plan.envp = envp.data();
    }
    std::string file;
    CStringList argv;
    CStringList envp{std::vector<std::string>{}};
    ChildPlan plan;
};

// Waits for `pid` (up to the guard) and gives its exit code, or -1 when it
// did not exit.
int exit_code_of(pid_t pid) {
    const int status = testing::wait_child(pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A fork stops this process at fork's process-wide locks (the allocator's
// among them) and runs every fork handler; starting a child must do neither,
// or every other thread waits on the start.
TEST(StartChild, DoesNotForkThisProcess) {
    static const int registered = ::pthread_atfork([] { ++forks_prepared; }, nullptr, nullptr);
    ASSERT_EQ(registered, 0);
    PlannedChild child({"/bin/true"});
    const int before = forks_prepared.load();
    auto pid = start_child(child.plan);
    ASSERT_TRUE(pid.has_value()) << pid.error().err;
    EXPECT_EQ(forks_prepared.load(), before);
    EXPECT_EQ(exit_code_of(*pid), 0);
}

TEST(StartChild, ChildGetsOnlyStdioAndDefaultSignals) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    PlannedChild child({"/bin/sh", "-c",
                        "if [ -e /proc/$$/fd/200 ]; then echo fd200=open; else echo fd200=closed; fi;"
                        " exec grep -E '^(SigBlk|SigIgn)' /proc/self/status"});
    child.plan.stdio = {-1, out[1], -1};
    std::expected<pid_t, ChildStartError> pid = std::unexpected(ChildStartError{});
    {
        const testing::ParentStateToShed shed;
        pid = start_child(child.plan);
    }
    ::close(out[1]);
    ASSERT_TRUE(pid.has_value()) << pid.error().err;
    EXPECT_EQ(testing::read_all(out[0]), "fd200=closed\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    EXPECT_EQ(exit_code_of(*pid), 0);
    ::close(out[0]);
}

// The child writes to the descriptors it got as 1 and 2; they may have had
// any number here, 0-2 included.
TEST(StartChild, PlacesTheGivenDescriptorsOnStdio) {
    int out[2];
    int err[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    PlannedChild child({"/bin/sh", "-c", "echo to-out; echo to-err >&2"});
    for (bool standard : {false, true}) {
        SCOPED_TRACE(standard ? "given as 1 and 2" : "given as other numbers");
        // With 1 and 2 handed over swapped, one must not overwrite the other
        // before it is placed; this process's own 1 and 2 are those of a
        // forked child of the test.
        const pid_t runner = testing::fork_child([&] {
            if (standard) {
                ::dup2(out[1], 1);
                ::dup2(err[1], 2);
            }
            child.plan.stdio = standard ? std::array<int, 3>{-1, 2, 1} : std::array<int, 3>{-1, err[1], out[1]};
            auto pid = start_child(child.plan);
            return pid ? exit_code_of(*pid) : 100 + static_cast<int>(pid.error().step);
        });
        EXPECT_EQ(exit_code_of(runner), 0);
    }
    ::close(out[1]);
    ::close(err[1]);
    EXPECT_EQ(testing::read_all(out[0]), "to-err\nto-err\n");
    EXPECT_EQ(testing::read_all(err[0]), "to-out\nto-out\n");
    ::close(out[0]);
    ::close(err[0]);
}

// A new pseudo-terminal: its master and the path of its slave.
struct Terminal {
    int master = -1;
    std::string path;
    ~Terminal() {
        if (master >= 0) ::close(master);
    }
};

bool open_terminal(Terminal& t) {
    t.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (t.master < 0 || ::grantpt(t.master) != 0 || ::unlockpt(t.master) != 0 ||
        ::ptsname_r(t.master, name, sizeof name) != 0) {
        return false;
    }
    t.path = name;
    return true;
}

// What the terminal shows up to its first line end, or up to its end or the
// wait's guard.
std::string first_line(int master) {
    std::string text;
    testing::wait_until([&] {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        char buf[256];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) return true;
        text.append(buf, static_cast<std::size_t>(n));
        return text.find('\n') != std::string::npos;
    });
    return text;
}

// The child leads a new session whose controlling terminal is the one given,
// with its own group in the foreground; while it holds the terminal, no
// second child can take it.
TEST(StartChild, TerminalBecomesTheControllingTerminalOfANewSession) {
    Terminal term;
    ASSERT_TRUE(open_terminal(term));
    // Process id, group, session and the terminal's foreground group.
    PlannedChild child({"/bin/sh", "-c", "set -- $(cat /proc/$$/stat); echo \"$1 $5 $6 $8\"; exec sleep 1000"});
    child.plan.terminal = term.path.c_str();
    auto pid = start_child(child.plan);
    ASSERT_TRUE(pid.has_value()) << pid.error().err;
    std::istringstream ids(first_line(term.master));
    std::vector<long> got;
    for (long id; ids >> id;) got.push_back(id);
    EXPECT_EQ(got, std::vector<long>(4, *pid));

    auto second = start_child(child.plan);
    ::kill(-*pid, SIGKILL);
    EXPECT_EQ(exit_code_of(*pid), -1);
    if (second) {
        ::kill(*second, SIGKILL);
        (void)exit_code_of(*second);
    }
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().step, ChildStep::ControllingTerminal);
}

TEST(StartChild, ReportsTheStepThatFailedAndReapsTheChild) {
    struct Case {
        const char* file;
        const char* cwd;
        const char* terminal;
        ChildStep step;
        int err;
    };
    const Case cases[] = {
        {"/nonexistent/program", nullptr, nullptr, ChildStep::Exec, ENOENT},
        {"/bin/true", "/nonexistent/folder", nullptr, ChildStep::Chdir, ENOENT},
        {"/bin/true", "/bin/true", nullptr, ChildStep::Chdir, ENOTDIR},
        {"/", nullptr, nullptr, ChildStep::Exec, EACCES},
        {"/bin/true", nullptr, "/dev/pts/no-such-terminal", ChildStep::ControllingTerminal, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        PlannedChild child({c.file});
        child.plan.cwd = c.cwd;
        child.plan.terminal = c.terminal;
        auto pid = start_child(child.plan);
        ASSERT_FALSE(pid.has_value());
        EXPECT_EQ(pid.error().step, c.step);
        EXPECT_EQ(pid.error().err, c.err);
        int status = 0;
        EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "no child is left to reap";
        EXPECT_EQ(errno, ECHILD);
    }
}

// The folder is settled before the start, so a missing program is named as
// the failure whatever becomes of its folder meanwhile: the child enters the
// folder that was there, and nothing is guessed from what is there after.
TEST(StartChild, AMissingProgramIsNamedWhateverBecomesOfItsFolder) {
    struct Case {
        const char* name;
        bool removed_before;  // else removed once the start has failed
    };
    const Case cases[] = {{"removed before the child enters it", true}, {"removed after the failed start", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const std::filesystem::path folder = dir.path() / "work";
        std::filesystem::create_directory(folder);
        PlannedChild child({"/nonexistent/program"});
        child.plan.cwd = folder.c_str();
        auto remove = [&] { std::filesystem::remove(folder); };
        if (c.removed_before) {
            testing::spawn_hook().before = [&] {
                remove();
                return 0;
            };
        } else {
            testing::spawn_hook().after_failure = [&](int) { remove(); };
        }
        auto pid = start_child(child.plan);
        testing::spawn_hook() = {};
        EXPECT_FALSE(std::filesystem::exists(folder));
        ASSERT_FALSE(pid.has_value());
        EXPECT_EQ(pid.error().step, ChildStep::Exec);
        EXPECT_EQ(pid.error().err, ENOENT);
    }
}

}  // namespace
}  // namespace kiv
