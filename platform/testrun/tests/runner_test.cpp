#include "testrun/runner.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/child.h"
#include "base/testing/wait.h"
#include "base/thread.h"

namespace kiv::testrun {
namespace {

std::atomic<int> met{0};

void passes() {}
void fails_with_text() { fail("expected 2 got 3"); }
void check_fails() { check(false, "condition did not hold"); }
void stops() { stop_thread("session table lock poisoned"); }
void hangs() {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
std::string listed(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : " ") + name;
    return out;
}

// Each waits for the other; they pass only when run at the same time. Until
// both have come, neither can finish, so each sees both listed as running.
void meet() {
    const std::vector<std::string> now = running_tests();
    ++met;
    check(kiv::testing::wait_until([] { return met.load() >= 2; }), "never ran together with its partner");
    check(now == std::vector<std::string>{"meet_a", "meet_b"}, "running: " + listed(now));
}
// Fails when the runner runs any other test beside it.
void alone() {
    const std::vector<std::string> now = running_tests();
    check(now.size() == 1 && now[0].starts_with("serial_"), "ran alongside: " + listed(now));
}

const Test table[] = {
    {"alpha_passes", passes},
    {"alpha_fails", fails_with_text},
    {"beta_check", check_fails},
    {"delta_stops", stops},
    {"gamma_hangs", hangs},
    {"meet_a", meet},
    {"meet_b", meet},
    {"serial_a", alone},
    {"serial_b", alone},
    {"serial_c", alone},
};

struct ChildRun {
    int status;
    std::string out;
};

// Runs the whole program in a child process (it ends with _exit) and
// collects its standard output and exit status.
ChildRun run_child(std::vector<std::string> args) {
    kiv::testing::ChildOutput child = kiv::testing::capture_child(STDOUT_FILENO, [&] {
        std::vector<char*> argv;
        static char prog[] = "dockrun";
        argv.push_back(prog);
        for (auto& a : args) argv.push_back(a.data());
        run_main(static_cast<int>(argv.size()), argv.data(), table);
    });
    return {child.exit_code(), child.out};
}

std::string last_line(const std::string& out) {
    std::string trimmed = out.substr(0, out.find_last_not_of('\n') + 1);
    return trimmed.substr(trimmed.find_last_of('\n') + 1);
}

TEST(Runner, SelectionTable) {
    struct Case {
        std::vector<std::string> args;
        std::string name;
        bool want;
    };
    const Case cases[] = {
        {{}, "alpha_passes", true},
        {{"alpha"}, "alpha_passes", true},
        {{"alpha"}, "beta_check", false},
        {{"alpha", "beta"}, "beta_check", true},
        {{"--exact", "alpha"}, "alpha_passes", false},
        {{"--exact", "alpha_passes"}, "alpha_passes", true},
        {{"--skip", "fails"}, "alpha_fails", false},
        {{"--skip", "fails"}, "alpha_passes", true},
        {{"--exact", "--skip", "alpha"}, "alpha_fails", true},
        {{"alpha", "--skip", "passes"}, "alpha_passes", false},
    };
    for (const Case& c : cases) {
        auto options = parse_args(c.args);
        ASSERT_TRUE(options.has_value());
        EXPECT_EQ(selected(*options, c.name), c.want) << c.name << " with " << ::testing::PrintToString(c.args);
    }
}

TEST(Runner, BadOptionsAreRefused) {
    const std::vector<std::string> bad[] = {
        {"--test-threads"}, {"--test-threads", "0"}, {"--test-threads", "x"}, {"--timeout", "-1"}, {"--timeout="}, {"--frobnicate"}, {"--exact=1"}, {"--help=1"},
        {"--timeout", "1000000001"}, {"--timeout", "18446744073709551615"},
    };
    for (const auto& args : bad) EXPECT_FALSE(parse_args(args).has_value()) << ::testing::PrintToString(args);
    auto ok = parse_args(std::vector<std::string>{"--test-threads", "3", "--timeout=9"});
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->threads, 3u);
    EXPECT_EQ(ok->timeout.count(), 9);
}

TEST(Runner, PassingRunReportsAndExitsZero) {
    ChildRun run = run_child({"--exact", "alpha_passes"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("test alpha_passes ... ok\n"), std::string::npos) << run.out;
    EXPECT_EQ(last_line(run.out), "1 passed, 0 failed");
}

TEST(Runner, FailingTestPrintsItsTextAndFailsTheRun) {
    ChildRun run = run_child({"alpha", "beta"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("test alpha_fails ... FAILED: expected 2 got 3\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("test beta_check ... FAILED: condition did not hold\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("test alpha_passes ... ok\n"), std::string::npos) << run.out;
    EXPECT_EQ(last_line(run.out), "1 passed, 2 failed");
}

// A test whose thread is stopped with a text reports that text.
TEST(Runner, AStoppedTestReportsTheStopsText) {
    ChildRun run = run_child({"--exact", "delta_stops"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("test delta_stops ... FAILED: session table lock poisoned\n"), std::string::npos) << run.out;
    EXPECT_EQ(last_line(run.out), "0 passed, 1 failed");
}

// With one thread, serial_a starts only once the hung test is given up on,
// and finds it no longer listed as running.
TEST(Runner, WatchdogEndsAHungTestAndTheRunGoesOn) {
    ChildRun run = run_child({"--test-threads", "1", "--timeout", "1", "gamma", "alpha_passes", "serial_a"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("test gamma_hangs ... FAILED: still running after the 1 s timeout\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("test alpha_passes ... ok\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("test serial_a ... ok\n"), std::string::npos) << run.out;
    EXPECT_EQ(last_line(run.out), "2 passed, 1 failed");
}

TEST(Runner, TheLargestTimeoutStillRunsTests) {
    ChildRun run = run_child({"--timeout", "1000000000", "--exact", "alpha_passes"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(last_line(run.out), "1 passed, 0 failed");
}

TEST(Runner, OneThreadRunsTestsOneAtATime) {
    ChildRun run = run_child({"--test-threads", "1", "serial"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(last_line(run.out), "3 passed, 0 failed");
}

TEST(Runner, SeveralThreadsRunTestsTogether) {
    ChildRun run = run_child({"--test-threads", "2", "meet"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(last_line(run.out), "2 passed, 0 failed");
}

// The serial tests started together see each other running: the check that
// keeps OneThreadRunsTestsOneAtATime honest. The first of them to look sees
// all three, as none has finished yet.
TEST(Runner, TestsStartedTogetherSeeEachOtherRunning) {
    ChildRun run = run_child({"--test-threads", "3", "serial"});
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("FAILED: ran alongside: serial_a serial_b serial_c\n"), std::string::npos) << run.out;
}

TEST(Runner, HelpPrintsEachOptionOnALineAndRunsNothing) {
    ChildRun run = run_child({"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, help_text("dockrun"));
    EXPECT_TRUE(run.out.starts_with("usage: dockrun ")) << run.out;
    for (std::string_view option : {"--exact", "--skip", "--test-threads", "--timeout", "--list", "-h, --help"})
        EXPECT_NE(run.out.find("\n  " + std::string(option)), std::string::npos) << option << " in\n" << run.out;
    EXPECT_EQ(run.out.find(" passed, "), std::string::npos) << run.out;
    ChildRun short_form = run_child({"-h", "alpha"});
    EXPECT_EQ(short_form.status, 0);
    EXPECT_EQ(short_form.out, run.out);
}

TEST(Runner, ListPrintsNamesAndRunsNothing) {
    ChildRun run = run_child({"--list", "alpha"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "alpha_passes: test\nalpha_fails: test\n");
}

}  // namespace
}  // namespace kiv::testrun
