#include "base/child_fds.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/testing/child.h"

namespace kiv {
namespace {

// In a child: descriptors 3.. are made, one is kept; the exit status tells
// how many of the others survived (0 wanted) and whether the kept one did.
int survivors_in_child(int keep_index) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<int> fds;
        for (int i = 0; i < 6; ++i) fds.push_back(::dup(2));
        const int keep = keep_index < 0 ? -1 : fds[static_cast<std::size_t>(keep_index)];
        close_from_three_except(keep, descriptor_limit());
        int alive = 0;
        for (int fd : fds) {
            if (fd != keep && ::fcntl(fd, F_GETFD) != -1) ++alive;
        }
        const bool kept = keep < 0 || ::fcntl(keep, F_GETFD) != -1;
        ::_exit(alive + (kept ? 0 : 100));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ChildFds, EverythingFromThreeGoesButTheKeptOne) {
    for (int keep : {-1, 0, 3, 5}) EXPECT_EQ(survivors_in_child(keep), 0) << "keep index " << keep;
    EXPECT_GT(descriptor_limit(), 2);
}

// The child writes to the descriptors it got as 1 and 2; they may have had
// any number here, 0-2 included.
TEST(StartChild, PlacesTheGivenDescriptorsOnStdio) {
    int out[2];
    int err[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    const CStringList argv({"/bin/sh", "-c", "echo to-out; echo to-err >&2"});
    const CStringList envp({});
    ChildPlan plan;
    plan.file = "/bin/sh";
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.stdio = {-1, err[1], out[1]};  // swapped on purpose
    auto pid = start_child(plan);
    ::close(out[1]);
    ::close(err[1]);
    ASSERT_TRUE(pid.has_value()) << pid.error().err;
    EXPECT_EQ(testing::read_all(out[0]), "to-err\n");
    EXPECT_EQ(testing::read_all(err[0]), "to-out\n");
    int status = 0;
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(out[0]);
    ::close(err[0]);
}

TEST(StartChild, ReportsTheStepThatFailedAndReapsTheChild) {
    struct Case {
        const char* file;
        const char* cwd;
        ChildStep step;
        int err;
    };
    const Case cases[] = {
        {"/nonexistent/program", nullptr, ChildStep::Exec, ENOENT},
        {"/bin/true", "/nonexistent/folder", ChildStep::Chdir, ENOENT},
        {"/", nullptr, ChildStep::Exec, EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const CStringList argv({c.file});
        const CStringList envp({});
        ChildPlan plan;
        plan.file = c.file;
        plan.argv = argv.data();
        plan.envp = envp.data();
        plan.cwd = c.cwd;
        auto pid = start_child(plan);
        ASSERT_FALSE(pid.has_value());
        EXPECT_EQ(pid.error().step, c.step);
        EXPECT_EQ(pid.error().err, c.err);
        int status = 0;
        EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "no child is left to reap";
        EXPECT_EQ(errno, ECHILD);
    }
}

}  // namespace
}  // namespace kiv
