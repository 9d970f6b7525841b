#include "store/atomic.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/child.h"
#include "base/testing/lock_holder.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"
#include "store/storefile.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;
using testing::slurp;

// write_atomic, but waiting as long as the test guard for the temporary
// file's lock. Writers that keep retaking that lock, each with two flushes,
// can hold one off beyond the store's own wait on a slow disk; what the
// tests of many writers judge is that every version stays whole.
IoResult<void> write_atomic_waiting(const fs::path& target, std::string_view content) {
    return replace_file(target, temp_path_for(target), content, RetryPolicy{}, OnRenameFailure::RemoveTemp, {},
                        TempFileRules{std::chrono::duration_cast<std::chrono::milliseconds>(testing::WAIT_LIMIT)});
}

TEST(Atomic, TempNames) {
    struct Case {
        const char* target;
        const char* temp;
    };
    const Case cases[] = {
        {"x/roster.json", "x/roster.json.tmp"},
        {"roster.json", "roster.json.tmp"},
        {"x/..", "x/../epoch.tmp"},
        {"..", "../epoch.tmp"},
        {"x/name/", "x/name.tmp"},
        {"x/name/.", "x/name.tmp"},
        {"/", "/epoch.tmp"},
        {"", "epoch.tmp"},
        {"x/\xff\xfe", "x/epoch.tmp"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(temp_path_for(c.target).string(), c.temp) << c.target;
    }
}

TEST(Atomic, ReplacesWholeAndLeavesNoTemp) {
    TempDir dir;
    const fs::path target = dir.path() / "roster.json";
    ASSERT_TRUE(write_atomic(target, "first").has_value());
    EXPECT_EQ(slurp(target), "first");
    // A stale temporary file from an earlier failed write is overwritten.
    std::ofstream(dir.path() / "roster.json.tmp") << "stale stale stale stale";
    ASSERT_TRUE(write_atomic(target, "").has_value());
    EXPECT_EQ(slurp(target), "");
    EXPECT_FALSE(fs::exists(dir.path() / "roster.json.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "written files are private";
}

TEST(Atomic, DotDotTargetWritesInsideThatFolder) {
    TempDir dir;
    fs::create_directory(dir.path() / "sub");
    // The rename of a file over a folder fails, so only the temp name is seen
    // here: the temporary file is named epoch.tmp inside the folder named.
    auto r = write_atomic(dir.path() / "sub" / "..", "x");
    EXPECT_FALSE(r.has_value());
    EXPECT_FALSE(fs::exists(dir.path() / "epoch.tmp")) << "removed after the failed rename";
}

TEST(Atomic, MissingFolderFailsWithNotFound) {
    TempDir dir;
    auto r = write_atomic(dir.path() / "nope" / "file", "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoKind::NotFound);
    EXPECT_EQ(r.error().os_code, ENOENT);
    EXPECT_FALSE(fs::exists(dir.path() / "nope"));
}

TEST(Atomic, FailedRenameRemovesTemp) {
    TempDir dir;
    const fs::path target = dir.path() / "busy";
    fs::create_directory(target);
    std::ofstream(target / "keep") << "k";
    auto r = write_atomic(target, "new");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().os_code, 0);
    EXPECT_FALSE(fs::exists(dir.path() / "busy.tmp"));
    EXPECT_EQ(slurp(target / "keep"), "k");
}

// A write or flush of the temporary file that fails part way (here past the
// file-size limit, with SIGXFSZ left to its default action, which would end
// the process) fails with the error and takes the partly written file away;
// one whose lock another writer holds is not ours and stays as it is.
TEST(Atomic, AFailedWriteRemovesItsTempButNeverAnotherWritersTemp) {
    TempDir dir;
    const fs::path target = dir.path() / "subnet.json";
    const fs::path temp = dir.path() / "subnet.json.tmp";
    ASSERT_TRUE(write_atomic(target, "old").has_value());
    // A stale temporary file is taken over, then given up with the rest.
    testing::put_file(temp, "stale");
    // In a child, so the limit stays there.
    const pid_t pid = testing::fork_child([&] {
        ::signal(SIGXFSZ, SIG_DFL);
        const rlimit limit{100, 100};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 100;
        auto r = write_atomic(target, std::string(4096, 's'));
        return r ? 0 : r.error().os_code;
    });
    const int status = testing::wait_child(pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), EFBIG) << "the write fails part way";
    EXPECT_FALSE(fs::exists(temp)) << "the partly written temporary file is removed";
    EXPECT_EQ(slurp(target), "old");

    testing::put_file(temp, "another writer's");
    testing::LockHolder other(temp);
    auto held = replace_file(target, temp, "new", RetryPolicy{}, OnRenameFailure::RemoveTemp, {},
                             TempFileRules{std::chrono::milliseconds(20)});
    ASSERT_FALSE(held.has_value());
    EXPECT_EQ(held.error().kind, IoKind::TimedOut);
    EXPECT_EQ(slurp(temp), "another writer's");
    EXPECT_EQ(slurp(target), "old");
}

TEST(Atomic, TempSymlinkIsNotFollowed) {
    TempDir dir;
    const fs::path victim = dir.path() / "victim";
    std::ofstream(victim) << "precious";
    fs::create_symlink(victim, dir.path() / "target.tmp");
    auto r = write_atomic(dir.path() / "target", "evil");
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(slurp(victim), "precious");
    EXPECT_FALSE(fs::exists(dir.path() / "target"));
}

TEST(Atomic, RetryCountsAndPauses) {
    struct Case {
        const char* what;
        std::vector<IoError> failures;  // errors of the first attempts; then success
        bool always_fail;
        unsigned attempts;
        std::vector<long> pauses;
        bool ok;
    };
    const IoError denied = IoError::from_errno(EACCES);
    const IoError busy = IoError::from_errno(EBUSY);
    const IoError missing = IoError::from_errno(ENOENT);
    const std::vector<Case> cases = {
        {"denied every time", {denied}, true, 10, {2, 4, 6, 8, 10, 12, 14, 16, 18}, false},
        {"busy twice, then success", {busy, busy}, false, 3, {2, 4}, true},
        {"not found is final", {missing}, true, 1, {}, false},
        {"first try works", {}, false, 1, {}, true},
        {"permission denied without os code", {IoError::make(IoKind::PermissionDenied, "no")}, false, 2, {2}, true},
        {"other kind without os code", {IoError::make(IoKind::Other, "no")}, true, 1, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned attempts = 0;
        std::vector<long> pauses;
        auto r = retry_io(
            10,
            [&]() -> IoResult<void> {
                ++attempts;
                if (c.always_fail) return std::unexpected(c.failures.front());
                if (attempts <= c.failures.size()) return std::unexpected(c.failures[attempts - 1]);
                return {};
            },
            [&](std::chrono::milliseconds d) { pauses.push_back(static_cast<long>(d.count())); });
        EXPECT_EQ(r.has_value(), c.ok);
        EXPECT_EQ(attempts, c.attempts);
        EXPECT_EQ(pauses, c.pauses);
        if (!c.ok) {
            EXPECT_EQ(r.error().text, c.failures.front().text) << "the last attempt's error";
        }
    }
}

TEST(Atomic, ReplaceFileFollowsItsRetriesAndFailurePolicy) {
    using std::chrono::milliseconds;
    const RetryPolicy final_errors{3, [](std::uint32_t failed) { return milliseconds(failed == 1 ? 5 : 7); },
                                   [](const IoError&) { return false; }};
    const RetryPolicy any_error{3, final_errors.pause, [](const IoError&) { return true; }};
    struct Case {
        const char* what;
        RetryPolicy policy;
        OnRenameFailure on_failure;
        int clear_at_pause;  // the pause during which the obstacle goes; -1: never
        bool ok;
        std::vector<long> pauses;
        bool temp_left;
    };
    const Case cases[] = {
        {"a final error is not retried", final_errors, OnRenameFailure::RemoveTemp, -1, false, {}, false},
        {"any error retried, then given up", any_error, OnRenameFailure::RemoveTemp, -1, false, {5, 7}, false},
        {"given up, temporary file kept", any_error, OnRenameFailure::KeepTemp, -1, false, {5, 7}, true},
        {"succeeds once the obstacle is gone", any_error, OnRenameFailure::KeepTemp, 1, true, {5, 7}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path target = dir.path() / "reg.json";
        const fs::path tmp = dir.path() / "reg.part";
        // A folder with content cannot be renamed over: the rename fails
        // with an error that is_retryable refuses.
        fs::create_directory(target);
        std::ofstream(target / "keep") << "k";
        std::vector<long> seen;
        auto r = replace_file(target, tmp, "new", c.policy, c.on_failure, [&](milliseconds d) {
            if (static_cast<int>(seen.size()) == c.clear_at_pause) fs::remove_all(target);
            seen.push_back(static_cast<long>(d.count()));
        });
        EXPECT_EQ(r.has_value(), c.ok);
        EXPECT_EQ(seen, c.pauses);
        EXPECT_EQ(fs::exists(tmp), c.temp_left);
        if (c.ok || c.temp_left) {
            EXPECT_EQ(slurp(c.ok ? target : tmp), "new");
        }
    }
}

TEST(Atomic, RetryableAndBackoff) {
    EXPECT_TRUE(is_retryable(IoError::from_errno(EACCES)));
    EXPECT_TRUE(is_retryable(IoError::from_errno(EPERM)));
    EXPECT_TRUE(is_retryable(IoError::from_errno(EBUSY)));
    EXPECT_FALSE(is_retryable(IoError::from_errno(EXDEV)));
    EXPECT_FALSE(is_retryable(IoError::from_errno(ENOENT)));
    EXPECT_EQ(retry_backoff(0).count(), 0);
    EXPECT_EQ(retry_backoff(9).count(), 18);
    EXPECT_EQ(retry_backoff(25).count(), 50);
    EXPECT_EQ(retry_backoff(0xffffffffu).count(), 50) << "the doubling does not wrap";
}

TEST(Atomic, ConcurrentReplacementsLeaveOneWholeVersion) {
    TempDir dir;
    const fs::path target = dir.path() / "subnet.json";
    constexpr int WRITERS = 6;
    constexpr int ROUNDS = 40;
    auto version = [](int w, int r) { return std::string(4096 + w * 7 + r, static_cast<char>('a' + w)); };
    std::set<std::string> all;
    for (int w = 0; w < WRITERS; ++w) {
        for (int r = 0; r < ROUNDS; ++r) all.insert(version(w, r));
    }
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < WRITERS; ++w) {
        threads.emplace_back([&, w] {
            for (int r = 0; r < ROUNDS; ++r) {
                if (!write_atomic_waiting(target, version(w, r))) ++failures;
            }
        });
    }
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            if (fs::exists(target)) {
                const std::string seen = slurp(target);
                if (!seen.empty() && all.count(seen) == 0) ++torn;
            }
        }
    });
    for (auto& t : threads) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(all.count(slurp(target)), 1u);
    EXPECT_FALSE(fs::exists(dir.path() / "subnet.json.tmp"));
}

// Writers in separate processes share nothing but the file system: the
// temporary file must keep them apart there.
TEST(Atomic, ReplacementsFromSeveralProcessesTakeTurns) {
    TempDir dir;
    const fs::path target = dir.path() / "roster.json";
    constexpr int WRITERS = 4;
    constexpr int ROUNDS = 60;
    // The length tells the round, the letter the writer.
    auto version = [](int w, int r) { return std::string(20000 + r, static_cast<char>('a' + w)); };
    std::set<std::string> all;
    for (int w = 0; w < WRITERS; ++w) {
        for (int r = 0; r < ROUNDS; ++r) all.insert(version(w, r));
    }
    std::vector<pid_t> writers;
    for (int w = 0; w < WRITERS; ++w) {
        writers.push_back(testing::fork_child([&, w] {
            for (int r = 0; r < ROUNDS; ++r) {
                if (!write_atomic_waiting(target, version(w, r))) return 1;
            }
            return 0;
        }));
    }
    int torn = 0;
    int failed = 0;
    std::size_t running = writers.size();
    const auto give_up = std::chrono::steady_clock::now() + testing::WAIT_LIMIT;
    while (running > 0 && std::chrono::steady_clock::now() < give_up) {
        if (auto seen = read_file(target); seen && all.count(*seen) == 0) ++torn;
        for (pid_t& pid : writers) {
            int status = 0;
            if (pid == 0 || ::waitpid(pid, &status, WNOHANG) != pid) continue;
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
            pid = 0;
            --running;
        }
    }
    for (pid_t pid : writers) {
        if (pid == 0) continue;
        ::kill(pid, SIGKILL);
        (void)testing::wait_child(pid);
    }
    ASSERT_EQ(running, 0u) << "a writer did not end within the test guard";
    EXPECT_EQ(failed, 0) << "every save reports success";
    EXPECT_EQ(torn, 0) << "a reader only ever finds one whole version";
    // The rename of some writer's last save came last of all.
    std::set<std::string> last;
    for (int w = 0; w < WRITERS; ++w) last.insert(version(w, ROUNDS - 1));
    EXPECT_EQ(last.count(slurp(target)), 1u);
    EXPECT_FALSE(fs::exists(dir.path() / "roster.json.tmp"));
}

TEST(Atomic, ReplacementThroughAChosenTempWithItsOwnPauses) {
    TempDir dir;
    const fs::path target = dir.path() / "repair-evict.meta";
    const fs::path temp = dir.path() / "repair-evict.json.tmp";
    const RetryPolicy five_doubling{5, [](std::uint32_t failed) { return std::chrono::milliseconds(20 << (failed - 1)); },
                                    [](const IoError&) { return true; }};
    ASSERT_TRUE(replace_file(target, temp, "[]", five_doubling).has_value());
    EXPECT_EQ(slurp(target), "[]");
    EXPECT_FALSE(fs::exists(temp));

    unsigned attempts = 0;
    std::vector<long> pauses;
    auto r = retry_with(
        five_doubling,
        [&]() -> IoResult<void> {
            ++attempts;
            return std::unexpected(IoError::from_errno(ENOENT));
        },
        [&](std::chrono::milliseconds d) { pauses.push_back(static_cast<long>(d.count())); });
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(attempts, 5u) << "any error is retried under this policy";
    EXPECT_EQ(pauses, (std::vector<long>{20, 40, 80, 160}));
}

}  // namespace
}  // namespace kiv
