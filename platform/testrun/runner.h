#pragma once
// The test runner of our end-to-end programs: a static table of named test
// functions, run several at a time in one process, each on a thread of its
// own named after its test. A test passes when its function returns and fails
// when it calls `fail` (directly or through a check helper), with that text.
// The report goes to standard output: one line per finished test, then a final
// "N passed, N failed" line. Brokers under test are never stopped, so the
// runner ends the process itself with `_exit` once it has reported.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::testrun {

// Test: one entry of a program's test table.
struct Test {
    const char* name;
    void (*body)();
};

// Stops the calling test with `text` as its failure text. Only meaningful on
// a thread the runner started for a test.
[[noreturn]] void fail(std::string text);

// Fails the calling test with `text` unless `condition` holds.
inline void check(bool condition, std::string_view text) {
    if (!condition) fail(std::string(text));
}

// The names of the tests this process's runner is running now, in the order
// it started them: a test is listed from just before its thread starts until
// the runner reports it, and every test started in the same round is listed
// before any of them runs, so a test sees itself and each test running beside
// it. A test the watchdog gave up on is reported, and no longer listed. Empty
// while no run is going on. Any thread may ask.
std::vector<std::string> running_tests();

// Options: what the command line selects.
//   NAME...            run only tests whose name contains one of the NAMEs
//   --exact            NAMEs and --skip patterns must match whole names
//   --skip PATTERN     leave out tests whose name contains PATTERN (repeatable)
//   --test-threads N   run at most N tests at a time (default: hardware threads)
//   --timeout SECONDS  fail a test that is still running after SECONDS (default 300)
//   --list             print the selected names, run nothing
//   -h, --help         print the options, run nothing
struct Options {
    std::vector<std::string> filters;
    std::vector<std::string> skips;
    bool exact = false;
    bool list = false;
    bool help = false;
    std::size_t threads = 0;  // 0: the number of hardware threads
    std::chrono::seconds timeout{300};
};

// The largest --timeout accepted (about 31 years).
inline constexpr std::uint64_t MAX_TIMEOUT_SECONDS = 1'000'000'000;

// Parses the arguments after the program name. Errors: a text naming the
// unknown option, a missing value, a value that is not a whole number above 0,
// or a timeout above MAX_TIMEOUT_SECONDS.
std::expected<Options, std::string> parse_args(std::span<const std::string> args);

// What -h and --help print: a usage line for `program`, then each option on
// a line of its own.
std::string help_text(std::string_view program);

// Whether the options select the test of that name.
bool selected(const Options& options, std::string_view name);

// Runs (or lists) the selected tests and writes the report to `out_fd`.
// Returns the exit status: 0 when every run test passed, 1 otherwise. A test
// still running when its timeout passes is reported failed and abandoned.
int run_tests(std::span<const Test> tests, const Options& options, int out_fd);

// The whole program: parses argv (an option error goes to standard error with
// status 2), runs the tests with the report on standard output (or prints the
// help, with status 0), runs `before_exit` (where a program puts its last
// writes in order), flushes the standard streams and ends the process with
// `_exit` and the status.
[[noreturn]] void run_main(int argc, char** argv, std::span<const Test> tests,
                           const std::function<void()>& before_exit = {});

}  // namespace kiv::testrun
