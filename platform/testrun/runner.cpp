/*
 * Runs a table of named tests, each on its own deep-stack thread and at most a set number at a
 * time, and writes "ok" or "FAILED" lines and a summary to a file descriptor. parse_args turns the
 * command line into Options, and selected decides which names run. run_tests holds RunState's
 * mutex while it starts each round of threads, waits for the first outcome or the earliest
 * deadline, and fails tests past their timeout. Test threads report through run_one into the
 * shared RunState, and running_now keeps the names of live tests for running_tests. run_main ties
 * these together and ends the process with _exit, so static destructors do not run and no thread
 * is joined.
 */
#include "testrun/runner.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/thread.h"

namespace kiv::testrun {
namespace {

// Carrier of a failure from `fail` to the test thread's entry; never leaves
// this file's threads.
struct TestFailure {
    std::string text;
};

// Retries after EINTR and after short writes; on any other write error it returns and the rest of
// the text is dropped without notice.
void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// The whole text must be digits that fit in 64 bits: "300" gives 300, while "0", "", "+3", "12x"
// and an overflowing value all give nullopt.
std::optional<std::uint64_t> parse_positive(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
    return value;
}

// In substring mode an empty pattern matches every name.
bool matches(const Options& options, std::string_view name, std::string_view pattern) {
    return options.exact ? name == pattern : name.find(pattern) != std::string_view::npos;
}

using Clock = std::chrono::steady_clock;

// index points into the tests span, not into the chosen list.
struct Outcome {
    std::size_t index;
    bool passed;
    std::string text;
};

// Shared between the runner and its test threads; a thread abandoned by the
// watchdog may outlive run_tests, so it holds its own reference.
struct RunState {
    std::mutex mutex;
    std::condition_variable changed;
    // Outcomes the runner has not collected yet; the runner swaps the whole vector out in one
    // step.
    std::vector<Outcome> finished;
};

// What running_tests shows. Never released: an abandoned test thread may ask
// after the run is over.
struct RunningList {
    std::mutex mutex;
    std::vector<std::string> names;
};

RunningList& running_now() {
    // Allocated once and never deleted, so no static destructor can free it while an abandoned
    // thread still locks it.
    static RunningList* const list = new RunningList;
    return *list;
}

void list_running(const std::string& name) {
    RunningList& now = running_now();
    std::lock_guard lock(now.mutex);
    now.names.push_back(name);
}

// Removes only the first matching entry, so two running tests with the same name still leave one
// entry each until each is unlisted.
void unlist_running(const std::string& name) {
    RunningList& now = running_now();
    std::lock_guard lock(now.mutex);
    auto it = std::find(now.names.begin(), now.names.end(), name);
    if (it != now.names.end()) now.names.erase(it);
}

// Reports exactly one outcome per call, whatever the body throws. The mutex is taken only after
// the body returns, so tests never run under the runner's lock, and notify_all wakes the runner's
// wait_until.
void run_one(const std::shared_ptr<RunState>& state, std::size_t index, const Test& test) {
    set_thread_name(test.name);
    Outcome outcome{index, false, {}};
    try {
        test.body();
        outcome.passed = true;
    } catch (const TestFailure& failure) {
        outcome.text = failure.text;
    } catch (const std::exception& e) {
        outcome.text = fmt::format("uncaught exception: {}", e.what());
    } catch (...) {
        // A stopped test thread reports the stop's own text.
        outcome.text = failure_text(std::current_exception());
    }
    std::lock_guard lock(state->mutex);
    state->finished.push_back(std::move(outcome));
    state->changed.notify_all();
}

}  // namespace

// The throw unwinds the test body, so nothing after fail in that body runs; run_one turns it into
// a failed outcome with this text.
void fail(std::string text) { throw TestFailure{std::move(text)}; }

// Returns a copy taken under the lock, so the caller can read it while tests come and go.
std::vector<std::string> running_tests() {
    RunningList& now = running_now();
    std::lock_guard lock(now.mutex);
    return now.names;
}

// Only arguments starting with "--" are split at "=". A value that is not inline is taken from the
// next argument, whatever it is, so "--skip --exact" skips names containing "--exact". Any other
// argument not starting with "--", "-x" included, becomes a name filter, and a repeated
// --test-threads or --timeout keeps the last value.
std::expected<Options, std::string> parse_args(std::span<const std::string> args) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::optional<std::string> inline_value;  // --option=value
        if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
            inline_value = arg.substr(eq + 1);
            arg.resize(eq);
        }
        auto value = [&]() -> std::expected<std::string, std::string> {
            if (inline_value) return *inline_value;
            if (i + 1 >= args.size()) return std::unexpected(fmt::format("option {} needs a value", arg));
            return args[++i];
        };
        // Checked before the flags themselves, so "--list=1" is an error and not a request to
        // list.
        if ((arg == "--exact" || arg == "--list" || arg == "--help") && inline_value) {
            return std::unexpected(fmt::format("option {} takes no value", arg));
        } else if (arg == "-h" || arg == "--help") {
            options.help = true;
        } else if (arg == "--exact") {
            options.exact = true;
        } else if (arg == "--list") {
            options.list = true;
        } else if (arg == "--skip") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            options.skips.push_back(*v);
        } else if (arg == "--test-threads" || arg == "--timeout") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            auto n = parse_positive(*v);
            if (!n) return std::unexpected(fmt::format("option {} needs a whole number above 0, got {}", arg, *v));
            if (arg == "--test-threads") {
                options.threads = static_cast<std::size_t>(*n);
            } else {
                // Larger values would overflow the watchdog's deadline and fail every test at once.
                if (*n > MAX_TIMEOUT_SECONDS) {
                    return std::unexpected(
                        fmt::format("option {} allows at most {} seconds, got {}", arg, MAX_TIMEOUT_SECONDS, *v));
                }
                options.timeout = std::chrono::seconds(*n);
            }
        } else if (arg.starts_with("--")) {
            return std::unexpected(fmt::format("unknown option {}", arg));
        } else {
            options.filters.push_back(arg);
        }
    }
    return options;
}

// The options described here must be kept in step with parse_args.
std::string help_text(std::string_view program) {
    return fmt::format(
        "usage: {} [OPTION]... [NAME]...\n"
        "  NAME               run only tests whose name contains a NAME\n"
        "  --exact            NAMEs and --skip patterns match whole names\n"
        "  --skip PATTERN     leave out tests whose name contains PATTERN (repeatable)\n"
        "  --test-threads N   run at most N tests at a time (default: hardware threads)\n"
        "  --timeout SECONDS  fail a test still running after SECONDS (default 300)\n"
        "  --list             print the selected names, run nothing\n"
        "  -h, --help         print this help, run nothing\n",
        program);
}

// A name runs when it matches at least one filter (or no filters were given) and matches no skip
// pattern.
bool selected(const Options& options, std::string_view name) {
    if (!options.filters.empty() &&
        std::none_of(options.filters.begin(), options.filters.end(),
                     [&](const std::string& f) { return matches(options, name, f); })) {
        return false;
    }
    return std::none_of(options.skips.begin(), options.skips.end(),
                        [&](const std::string& s) { return matches(options, name, s); });
}

int run_tests(std::span<const Test> tests, const Options& options, int out_fd) {
    std::vector<std::size_t> chosen;
    for (std::size_t i = 0; i < tests.size(); ++i) {
        if (selected(options, tests[i].name)) chosen.push_back(i);
    }
    if (options.list) {
        std::string text;
        // One "name: test" line per selected test, in table order.
        for (std::size_t i : chosen) text += fmt::format("{}: test\n", tests[i].name);
        write_all(out_fd, text);
        return 0;
    }

    std::size_t width = options.threads;
    // threads is 0 only by default, since parse_positive refuses 0, and hardware_concurrency may
    // itself return 0, hence the floor of 1.
    if (width == 0) width = std::max(1u, std::thread::hardware_concurrency());
    write_all(out_fd, fmt::format("running {} test{}\n", chosen.size(), chosen.size() == 1 ? "" : "s"));

    auto state = std::make_shared<RunState>();
    struct Running {
        std::size_t index;
        Clock::time_point deadline;
    };
    std::vector<Running> running;
    std::size_t next = 0;
    std::size_t passed = 0;
    std::size_t failed = 0;

    // The runner keeps this lock except while spawning threads; wait_until releases it while it
    // waits.
    std::unique_lock lock(state->mutex);
    while (next < chosen.size() || !running.empty()) {
        std::vector<std::size_t> starting;
        // Fills free slots up to width; deadlines start when the test is scheduled, not when its
        // thread begins running.
        while (next < chosen.size() && running.size() < width) {
            std::size_t index = chosen[next++];
            running.push_back({index, Clock::now() + options.timeout});
            starting.push_back(index);
            list_running(tests[index].name);
        }
        // All of a round are listed before any runs, so each sees the others.
        if (!starting.empty()) {
            // Released because a new thread, or the spawn-failure path below, takes the same mutex
            // to report.
            lock.unlock();
            for (std::size_t index : starting) {
                // A test does whatever a brain or a broker does: a deep stack.
                auto started = spawn_thread("test", DEEP_STACK,
                                            [state, index, &test = tests[index]] { run_one(state, index, test); });
                // A test that gets no thread fails with the reason; the others go on.
                if (!started) {
                    std::lock_guard failed_lock(state->mutex);
                    // Goes through finished like any outcome, so the collection below counts it
                    // and unlists the test.
                    state->finished.push_back(Outcome{index, false, started.error().text});
                }
            }
            lock.lock();
        }
        // running is never empty here: the loop only continues while tests remain or run, and
        // width is at least 1.
        auto earliest = std::min_element(running.begin(), running.end(), [](const Running& a, const Running& b) {
            return a.deadline < b.deadline;
        });
        // Returns on an outcome or at the earliest deadline; the predicate also covers outcomes
        // pushed before the wait began, and spurious wakeups.
        state->changed.wait_until(lock, earliest->deadline, [&] { return !state->finished.empty(); });

        std::vector<Outcome> done;
        done.swap(state->finished);
        std::string report;
        for (Outcome& outcome : done) {
            auto it = std::find_if(running.begin(), running.end(),
                                   [&](const Running& r) { return r.index == outcome.index; });
            if (it == running.end()) continue;  // already failed by the watchdog
            running.erase(it);
            unlist_running(tests[outcome.index].name);
            if (outcome.passed) {
                ++passed;
                report += fmt::format("test {} ... ok\n", tests[outcome.index].name);
            } else {
                ++failed;
                report += fmt::format("test {} ... FAILED: {}\n", tests[outcome.index].name, outcome.text);
            }
        }
        auto now = Clock::now();
        for (auto it = running.begin(); it != running.end();) {
            // A deadline equal to now already counts as exceeded.
            if (it->deadline <= now) {
                ++failed;
                report += fmt::format("test {} ... FAILED: still running after the {} s timeout\n",
                                      tests[it->index].name, options.timeout.count());
                unlist_running(tests[it->index].name);
                it = running.erase(it);  // the thread is abandoned; its late outcome is ignored
            } else {
                ++it;
            }
        }
        if (!report.empty()) write_all(out_fd, report);
    }
    lock.unlock();
    write_all(out_fd, fmt::format("{} passed, {} failed\n", passed, failed));
    // Exit status 0 only if nothing failed, spawn failures and timeouts included.
    return failed == 0 ? 0 : 1;
}

void run_main(int argc, char** argv, std::span<const Test> tests, const std::function<void()>& before_exit) {
    // Drops argv[0] when present, so the arguments start with the first option.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto options = parse_args(args);
    // Status 2 is left only when the arguments do not parse.
    int status = 2;
    if (!options) {
        // Flushes stdio before the raw write so earlier buffered output comes first.
        std::fflush(stdout);
        write_all(STDERR_FILENO, fmt::format("{}\n", options.error()));
    } else if (options->help) {
        std::fflush(stdout);
        const std::string_view path = argc > 0 ? argv[0] : "dockrun";
        // With no '/' in the path, find_last_of gives npos, and npos + 1 wraps to 0, so the whole
        // path is kept.
        write_all(STDOUT_FILENO, help_text(path.substr(path.find_last_of('/') + 1)));
        status = 0;
    } else {
        std::fflush(stdout);
        status = run_tests(tests, *options, STDOUT_FILENO);
    }
    // Runs after the report is written and before the final flushes and _exit.
    if (before_exit) before_exit();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace kiv::testrun
