#include "base/testing/child.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

namespace kiv {
namespace {

// What wait_child told of a child, as text: how it ended by the status it
// gave, then a line for each test failure it reported.
std::string waited_for(pid_t pid) {
    ::testing::TestPartResultArray failures;
    int status;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        status = testing::wait_child(pid);
    }
    std::string text = WIFEXITED(status)     ? "exit " + std::to_string(WEXITSTATUS(status)) + "\n"
                       : WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) + "\n"
                       : status == testing::NOT_WAITED ? std::string("not waited\n")
                                                       : "status " + std::to_string(status) + "\n";
    for (int i = 0; i < failures.size(); ++i) {
        const auto& failure = failures.GetTestPartResult(i);
        text += std::string(failure.nonfatally_failed() ? "failure: " : "fatal failure: ") + failure.message() + "\n";
    }
    return text;
}

// A child that wait_child cannot wait for, whether another wait reaped it
// first or SIGCHLD is ignored (the kernel then reaps it), fails the test with
// a line that says so and never passes for a clean exit. Each case runs in a
// child of its own, so the disposition it sets leaves this program alone.
TEST(WaitChild, AChildItCannotWaitForFailsTheTestInsteadOfExitingCleanly) {
    struct Case {
        const char* name;
        bool reaped_first;
        bool ignore_sigchld;
        const char* told;  // a regular expression
    };
    // ADD_FAILURE's message starts with a line of gtest's own.
    const std::string not_waited = "not waited\nfailure: (Failed\n)?could not wait for child [0-9]+ of this test: "
                                   "No child processes\n";
    const Case cases[] = {
        {"waited for once", false, false, "exit 3\n"},
        {"reaped by another wait first", true, false, not_waited.c_str()},
        {"SIGCHLD ignored", false, true, not_waited.c_str()},
    };
    for (const Case& c : cases) {
        const testing::ChildOutput child = testing::capture_child(STDOUT_FILENO, [&] {
            struct sigaction ignore{};
            ignore.sa_handler = SIG_IGN;
            struct sigaction before{};
            if (c.ignore_sigchld && ::sigaction(SIGCHLD, &ignore, &before) != 0) ::_exit(2);
            const pid_t pid = testing::fork_child([] { return 3; });
            if (c.reaped_first) (void)testing::wait_child(pid);
            const std::string told = waited_for(pid);
            if (c.ignore_sigchld) ::sigaction(SIGCHLD, &before, nullptr);
            std::fputs(told.c_str(), stdout);
            std::fflush(stdout);
        });
        // No SCOPED_TRACE: the child would add it to the failures it reports.
        ASSERT_EQ(child.exit_code(), 0) << c.name << "\n" << child.out;
        EXPECT_TRUE(std::regex_match(child.out, std::regex(c.told))) << c.name << "\n" << child.out;
    }
}

}  // namespace
}  // namespace kiv
