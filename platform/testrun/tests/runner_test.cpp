#include "testrun/runner.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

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
// With `no_threads`, the child has no thread to give a test, and says so
// before it ends.
ChildRun run_child(std::vector<std::string> args, bool no_threads = false) {
    kiv::testing::ChildOutput child = kiv::testing::capture_child(STDOUT_FILENO, [&] {
        std::vector<char*> argv;
        static char prog[] = "dockrun";
        argv.push_back(prog);
        for (auto& a : args) argv.push_back(a.data());
        if (!no_threads) run_main(static_cast<int>(argv.size()), argv.data(), table);
        kiv::set_thread_start_fault([](std::string_view what) { return what == "test"; });
        run_main(static_cast<int>(argv.size()), argv.data(), table, [] { std::fputs("before exit\n", stdout); });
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

// Each run in a child: its exit status, report lines it must hold, and its
// final line ("" where the count may vary).
TEST(Runner, EachRunReportsItsTestsAndItsStatus) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> lines;
        std::string last;
    };
    const Case cases[] = {
        {"a passing run exits zero", {"--exact", "alpha_passes"}, 0, {"test alpha_passes ... ok"}, "1 passed, 0 failed"},
        {"a failing test prints its text and fails the run",
         {"alpha", "beta"},
         1,
         {"test alpha_fails ... FAILED: expected 2 got 3", "test beta_check ... FAILED: condition did not hold",
          "test alpha_passes ... ok"},
         "1 passed, 2 failed"},
        {"a test whose thread is stopped reports the stop's text",
         {"--exact", "delta_stops"},
         1,
         {"test delta_stops ... FAILED: session table lock poisoned"},
         "0 passed, 1 failed"},
        // With one thread, serial_a starts only once the hung test is given
        // up on, and finds it no longer listed as running.
        {"the watchdog ends a hung test and the run goes on",
         {"--test-threads", "1", "--timeout", "1", "gamma", "alpha_passes", "serial_a"},
         1,
         {"test gamma_hangs ... FAILED: still running after the 1 s timeout", "test alpha_passes ... ok",
          "test serial_a ... ok"},
         "2 passed, 1 failed"},
        {"the largest timeout still runs tests",
         {"--timeout", "1000000000", "--exact", "alpha_passes"},
         0,
         {},
         "1 passed, 0 failed"},
        {"one thread runs tests one at a time", {"--test-threads", "1", "serial"}, 0, {}, "3 passed, 0 failed"},
        {"several threads run tests together", {"--test-threads", "2", "meet"}, 0, {}, "2 passed, 0 failed"},
        // What keeps the case of one thread honest: the first of the serial
        // tests to look sees all three, as none has finished yet.
        {"tests started together see each other running",
         {"--test-threads", "3", "serial"},
         1,
         {"FAILED: ran alongside: serial_a serial_b serial_c"},
         ""},
    };
    for (const Case& c : cases) {
        ChildRun run = run_child(c.args);
        EXPECT_EQ(run.status, c.status) << c.what << ":\n" << run.out;
        for (const std::string& line : c.lines) {
            EXPECT_NE(run.out.find(line + "\n"), std::string::npos) << c.what << ": " << line << " in\n" << run.out;
        }
        if (!c.last.empty()) {
            EXPECT_EQ(last_line(run.out), c.last) << c.what;
        }
    }
}

// A test that gets no thread fails with the reason, and the run goes on to
// its verdict and to what the program does before it ends.
TEST(Runner, ATestWithoutAThreadFailsWithTheReason) {
    ChildRun run = run_child({"--exact", "alpha_passes", "serial_a"}, true);
    EXPECT_EQ(run.status, 1) << run.out;
    for (const char* name : {"alpha_passes", "serial_a"}) {
        EXPECT_NE(run.out.find(fmt::format("test {} ... FAILED: failed to spawn thread for the test: ", name)),
                  std::string::npos)
            << run.out;
    }
    EXPECT_NE(run.out.find("0 passed, 2 failed\nbefore exit\n"), std::string::npos) << run.out;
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
