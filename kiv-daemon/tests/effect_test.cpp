#include "broker/effect.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/testing/child.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"

// Folder syncs seen while a test watches: which folder, and whether the
// watched file was in place by then.
namespace {
struct FolderSync {
    dev_t dev;
    ino_t ino;
    bool watched_there;
};
std::mutex folder_syncs_mutex;
std::vector<FolderSync> folder_syncs;
std::string watched_file;  // empty: not watching; set while no other thread syncs
}  // namespace

// Every fsync of this program passes here on its way to the system.
extern "C" int fsync(int fd) {
    struct stat st{};
    if (!watched_file.empty() && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        const bool there = ::access(watched_file.c_str(), F_OK) == 0;
        std::lock_guard lock(folder_syncs_mutex);
        folder_syncs.push_back({st.st_dev, st.st_ino, there});
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace kiv {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;
using testing::slurp;
using testing::put_file;

IoResult<void> ok() { return {}; }

std::optional<bool> val(const IoResult<bool>& r) { return r ? std::optional<bool>(*r) : std::nullopt; }

TEST(EffectReplay, TableOfFileContents) {
    struct Case {
        const char* text;
        EffectKeySet want;
    };
    const Case cases[] = {
        {"", {}},
        {"PENDING 0 42 net-dial\nDONE 0 42\n", {{0, 42}}},
        {"PENDING 0 7 net-dial\n", {}},
        {"DONE 3 9\n", {{3, 9}}},                           // done without pending still counts
        {"DONE 0 42\r\nDONE 0 43\r\n", {{0, 42}, {0, 43}}},  // CRLF reads like LF
        {"done 0 42\nDone 0 42\n", {}},                     // keywords are exact
        {"DONE 0\nDONE x 1\nDONE 0 -1\nDONE 0 18446744073709551616\n\n", {}},
        {"DONE 0 18446744073709551615\n", {{0, 18446744073709551615ull}}},
        {"DONE   1\t2 extra tokens\n", {{1, 2}}},
        {"garbage line\nDONE 1 1\n", {{1, 1}}},
        {"DONE 0 1\nDONE 0 2", {{0, 1}}},  // torn last line does not count
        {"DONE 0 1\nDONE 0 2 \xe2\x82", {{0, 1}}},  // torn inside a multi-byte character
    };
    for (const Case& c : cases) {
        auto replay = replay_journal_text(c.text);
        ASSERT_TRUE(replay.has_value()) << c.text;
        EXPECT_EQ(replay->applied, c.want) << c.text;
    }
}

TEST(EffectReplay, InvalidUtf8Fails) {
    auto replay = replay_journal_text("DONE 0 1\n\xff\xfe\n");
    ASSERT_FALSE(replay.has_value());
    EXPECT_EQ(replay.error().kind, IoKind::InvalidData);
    EXPECT_EQ(replay.error().text, "a line is not valid UTF-8");
}

TEST(EffectJournalTest, MissingFileAndFolderGiveAnEmptyJournal) {
    TempDir dir;
    fs::path path = dir.path() / "sub" / "deeper" / "effects.log";
    auto journal = EffectJournal::open(path);
    ASSERT_TRUE(journal.has_value()) << journal.error().text;
    EXPECT_EQ((*journal)->applied_count(), 0u);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(slurp(path), "");
}

// Whether `folder` was synced while watched, with the watched file already
// in it when `with_file`.
bool was_synced(const fs::path& folder, bool with_file) {
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) return false;
    std::lock_guard lock(folder_syncs_mutex);
    for (const FolderSync& s : folder_syncs) {
        if (s.dev == st.st_dev && s.ino == st.st_ino && (s.watched_there || !with_file)) return true;
    }
    return false;
}

// A journal opened where none was is on storage when the open returns, so a
// power cut after its first record cannot take the file away: the file's
// entry in its folder is synced, and so is each new folder's in its parent.
// New folders are private whatever the umask lets through.
TEST(EffectJournalTest, ANewJournalAndItsNewFoldersArePrivateAndSynced) {
    struct Case {
        const char* name;
        std::vector<const char*> new_folders;
    };
    const Case cases[] = {{"folder there", {}}, {"two folders missing", {"sub", "deeper"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::path folder = dir.path();
        for (const char* name : c.new_folders) folder /= name;
        const fs::path path = folder / "effects.log";
        folder_syncs.clear();
        watched_file = path.string();
        const mode_t umask_was = ::umask(0);
        auto journal = EffectJournal::open(path);
        ::umask(umask_was);
        watched_file.clear();
        ASSERT_TRUE(journal.has_value()) << journal.error().text;
        EXPECT_TRUE(was_synced(folder, true));
        fs::path made = dir.path();
        for (const char* name : c.new_folders) {
            EXPECT_TRUE(was_synced(made, false)) << made;
            made /= name;
            struct stat st{};
            ASSERT_EQ(::stat(made.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
        }
    }
}

TEST(EffectJournalTest, InvalidUtf8FileFailsOpen) {
    TempDir dir;
    fs::path path = dir.path() / "effects.log";
    put_file(path, "DONE 0 1\n\xc3\x28\n");
    auto journal = EffectJournal::open(path);
    ASSERT_FALSE(journal.has_value());
    EXPECT_EQ(journal.error().kind, IoKind::InvalidData);
    EXPECT_EQ(journal.error().text, fmt::format("effect journal {}: a line is not valid UTF-8", path.string()));
}

TEST(EffectJournalTest, SuccessWritesExactLinesAndReplays) {
    TempDir dir;
    fs::path path = dir.path() / "effects.log";
    auto journal = EffectJournal::open(path).value();
    int runs = 0;
    auto effect = [&]() -> IoResult<void> {
        ++runs;
        return {};
    };
    EXPECT_EQ(val(journal->apply({0, 42}, EffectKind::NetDial, effect)), std::optional<bool>(true));
    EXPECT_EQ(val(journal->apply({0, 42}, EffectKind::NetDial, effect)), std::optional<bool>(false));
    // The kind is not part of the key.
    EXPECT_EQ(val(journal->apply({0, 42}, EffectKind::NetSend, effect)), std::optional<bool>(false));
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(journal->is_applied({0, 42}));
    EXPECT_EQ(journal->applied_count(), 1u);
    EXPECT_EQ(slurp(path), "PENDING 0 42 net-dial\nDONE 0 42\n");

    auto again = EffectJournal::open(path).value();
    EXPECT_TRUE(again->is_applied({0, 42}));
    EXPECT_EQ(val(again->apply({0, 42}, EffectKind::NetDial, effect)), std::optional<bool>(false));
    EXPECT_EQ(runs, 1);
}

TEST(EffectJournalTest, FailureLeavesPendingOnlyAndRunsAgain) {
    TempDir dir;
    fs::path path = dir.path() / "effects.log";
    auto journal = EffectJournal::open(path).value();
    int runs = 0;
    auto failing = [&]() -> IoResult<void> {
        ++runs;
        return io_fail(IoKind::TimedOut, "peer unresponsive");
    };
    auto first = journal->apply({0, 7}, EffectKind::NetDial, failing);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().kind, IoKind::TimedOut);
    EXPECT_EQ(first.error().text, "peer unresponsive");
    EXPECT_FALSE(journal->is_applied({0, 7}));
    EXPECT_EQ(journal->applied_count(), 0u);
    EXPECT_EQ(slurp(path), "PENDING 0 7 net-dial\n");
    EXPECT_FALSE(journal->apply({0, 7}, EffectKind::NetDial, failing).has_value());
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(slurp(path), "PENDING 0 7 net-dial\nPENDING 0 7 net-dial\n");
}

TEST(EffectJournalTest, PtyEffectsStayInMemory) {
    TempDir dir;
    fs::path path = dir.path() / "effects.log";
    auto journal = EffectJournal::open(path).value();
    EXPECT_EQ(val(journal->apply({3, 1}, EffectKind::Pty, ok)), std::optional<bool>(true));
    EXPECT_EQ(val(journal->apply({3, 1}, EffectKind::Pty, ok)), std::optional<bool>(false));
    EXPECT_EQ(slurp(path), "");
    auto again = EffectJournal::open(path).value();
    EXPECT_FALSE(again->is_applied({3, 1}));
}

// A torn last line counts at no open: it is cut off before anything is
// appended, so a later record can never complete it into a record of its own
// (the second case would otherwise read as "DONE 0 4").
TEST(EffectJournalTest, ATornLastLineCountsAtNoOpen) {
    struct Case {
        const char* text;
        EffectKey appended;
        const char* after_open;  // the file once opened, before any append
        const char* after_append;
        EffectKeySet reopened;
    };
    const Case cases[] = {
        {"PENDING 0 5 net-dial\nDONE 0 5", {0, 5}, "PENDING 0 5 net-dial\n",
         "PENDING 0 5 net-dial\nPENDING 0 5 net-dial\nDONE 0 5\n", {{0, 5}}},
        {"PENDING 0 42 net-dial\nDONE 0 4", {0, 7}, "PENDING 0 42 net-dial\n",
         "PENDING 0 42 net-dial\nPENDING 0 7 net-dial\nDONE 0 7\n", {{0, 7}}},
        {"DONE 0 1\r\nDONE 0 2\r", {0, 3}, "DONE 0 1\r\n", "DONE 0 1\r\nPENDING 0 3 net-dial\nDONE 0 3\n",
         {{0, 1}, {0, 3}}},
        // Cut inside a multi-byte character: the torn line is no bad text.
        {"DONE 0 1\nPENDING 0 2 n\xc3", {0, 2}, "DONE 0 1\n", "DONE 0 1\nPENDING 0 2 net-dial\nDONE 0 2\n",
         {{0, 1}, {0, 2}}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        fs::path path = dir.path() / "effects.log";
        put_file(path, c.text);
        auto journal = EffectJournal::open(path).value();
        EffectKeySet first_open = c.reopened;
        first_open.erase(c.appended);
        EXPECT_EQ(journal->applied_count(), first_open.size()) << c.text;
        for (const EffectKey& k : first_open) EXPECT_TRUE(journal->is_applied(k)) << c.text;
        EXPECT_EQ(slurp(path), c.after_open) << c.text;
        EXPECT_EQ(val(journal->apply(c.appended, EffectKind::NetDial, ok)), std::optional<bool>(true)) << c.text;
        EXPECT_EQ(slurp(path), c.after_append) << c.text;
        auto again = EffectJournal::open(path).value();
        EXPECT_EQ(again->applied_count(), c.reopened.size()) << c.text;
        for (const EffectKey& k : c.reopened) EXPECT_TRUE(again->is_applied(k)) << c.text;
    }
}

// A record cut short by a failed write (here by the file-size limit) is cut
// back off the file: merged into the next record it would hide that one, and
// on a line of its own it could read as a record.
TEST(EffectJournalTest, ARecordCutShortDoesNotSwallowTheNextOne) {
    TempDir dir;
    fs::path path = dir.path() / "effects.log";
    testing::ChildOutput child = testing::capture_child(STDOUT_FILENO, [&] {
        ::signal(SIGXFSZ, SIG_DFL);  // as every process of ours has it: the journal's write must not end this one
        auto journal = EffectJournal::open(path).value();
        rlimit saved{};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        auto outer = journal->apply({0, 2}, EffectKind::NetDial, [&]() -> IoResult<void> {
            // While this effect runs, another key's pending record is cut after 3 bytes.
            rlimit low = saved;
            low.rlim_cur = static_cast<rlim_t>(fs::file_size(path)) + 3;
            ::setrlimit(RLIMIT_FSIZE, &low);
            auto cut = journal->apply({0, 3}, EffectKind::NetDial, ok);
            ::setrlimit(RLIMIT_FSIZE, &saved);
            if (cut) return io_fail(IoKind::Other, "the cut write succeeded");
            return {};
        });
        std::printf("%s\n", outer ? (*outer ? "applied" : "replayed") : outer.error().text.c_str());
        std::fflush(stdout);
    });
    ASSERT_EQ(child.exit_code(), 0) << child.out;
    EXPECT_EQ(child.out, "applied\n");
    EXPECT_EQ(slurp(path), "PENDING 0 2 net-dial\nDONE 0 2\n");
    auto again = EffectJournal::open(path).value();
    EXPECT_TRUE(again->is_applied({0, 2}));
    EXPECT_FALSE(again->is_applied({0, 3}));
}

// The done record of op 42 cut after "DONE 0 4" must not mark op 4 applied
// once the next record is written.
TEST(EffectJournalTest, ADoneRecordCutShortNeverCountsForAnotherKey) {
    TempDir dir;
    fs::path path = dir.path() / "effects.log";
    testing::ChildOutput child = testing::capture_child(STDOUT_FILENO, [&] {
        ::signal(SIGXFSZ, SIG_DFL);
        auto journal = EffectJournal::open(path).value();
        rlimit saved{};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        auto cut = journal->apply({0, 42}, EffectKind::NetDial, [&]() -> IoResult<void> {
            rlimit low = saved;
            low.rlim_cur = static_cast<rlim_t>(fs::file_size(path)) + std::string_view("DONE 0 4").size();
            ::setrlimit(RLIMIT_FSIZE, &low);
            return {};
        });
        ::setrlimit(RLIMIT_FSIZE, &saved);
        auto next = journal->apply({0, 9}, EffectKind::NetDial, ok);
        std::printf("%s %s\n", cut ? "written" : "cut", next ? "written" : next.error().text.c_str());
        std::fflush(stdout);
    });
    ASSERT_EQ(child.exit_code(), 0) << child.out;
    EXPECT_EQ(child.out, "cut written\n");
    EXPECT_EQ(slurp(path), "PENDING 0 42 net-dial\nPENDING 0 9 net-dial\nDONE 0 9\n");
    auto again = EffectJournal::open(path).value();
    EXPECT_FALSE(again->is_applied({0, 4}));
    EXPECT_FALSE(again->is_applied({0, 42}));
    EXPECT_TRUE(again->is_applied({0, 9}));
}

// The journal is read and appended only as a regular file: never through a
// symbolic link, whose target a broker would otherwise append to.
TEST(EffectJournalTest, APathThatIsNoRegularFileFailsOpenAndChangesNothing) {
    struct Case {
        const char* name;
        void (*make)(const fs::path& at, const fs::path& target);
    };
    const Case cases[] = {
        {"link to a file", [](const fs::path& at, const fs::path& target) { fs::create_symlink(target, at); }},
        {"dangling link", [](const fs::path& at, const fs::path& target) {
             fs::create_symlink(target.parent_path() / "nothing-here", at);
         }},
        {"FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
        {"Unix socket", [](const fs::path& at, const fs::path&) { ASSERT_TRUE(testing::put_socket(at)); }},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path target = dir.path() / "other";
        put_file(target, "DONE 0 1\n");
        const fs::path path = dir.path() / "effects.log";
        c.make(path, target);
        auto journal = EffectJournal::open(path);
        ASSERT_FALSE(journal.has_value()) << c.name;
        EXPECT_EQ(journal.error().kind, IoKind::InvalidInput) << c.name;
        EXPECT_EQ(journal.error().text, fmt::format("effect journal {} is not a regular file", path.string()))
            << c.name;
        EXPECT_EQ(slurp(target), "DONE 0 1\n") << c.name;
        EXPECT_FALSE(fs::exists(dir.path() / "nothing-here")) << c.name;
    }
}

TEST(EffectJournalTest, ConcurrentDeliveriesOfANewKeyRunTheEffectOnce) {
    for (bool first_fails : {false, true}) {
        TempDir dir;
        auto journal = EffectJournal::open(dir.path() / "effects.log").value();
        std::atomic<int> runs{0};
        std::atomic<bool> started{false};
        std::atomic<bool> release{false};
        auto slow = [&]() -> IoResult<void> {
            int n = ++runs;
            started = true;
            if (n == 1) {
                EXPECT_TRUE(testing::wait_until([&] { return release.load(); }));
            }
            if (n == 1 && first_fails) return io_fail(IoKind::Other, "first failed");
            return {};
        };
        IoResult<bool> a = false, b = false;
        std::thread ta([&] { a = journal->apply({0, 9}, EffectKind::NetDial, slow); });
        EXPECT_TRUE(testing::wait_until([&] { return started.load(); }));
        std::thread tb([&] { b = journal->apply({0, 9}, EffectKind::NetDial, slow); });
        // The second delivery reaches the journal while the first still runs.
        EXPECT_TRUE(testing::wait_until([&] { return journal->waiting_count() == 1; }));
        EXPECT_EQ(runs.load(), 1);
        release = true;
        ta.join();
        tb.join();
        EXPECT_EQ(journal->waiting_count(), 0u);
        if (first_fails) {
            EXPECT_FALSE(a.has_value());
            EXPECT_EQ(val(b), std::optional<bool>(true));
            EXPECT_EQ(runs.load(), 2);
        } else {
            EXPECT_EQ(val(a), std::optional<bool>(true));
            EXPECT_EQ(val(b), std::optional<bool>(false));
            EXPECT_EQ(runs.load(), 1);
        }
    }
}

TEST(EffectKindTest, NamesAndDurability) {
    EXPECT_EQ(effect_kind_name(EffectKind::Pty), "pty");
    EXPECT_EQ(effect_kind_name(EffectKind::Spool), "spool");
    EXPECT_EQ(effect_kind_name(EffectKind::Registry), "registry");
    EXPECT_EQ(effect_kind_name(EffectKind::NetDial), "net-dial");
    EXPECT_EQ(effect_kind_name(EffectKind::NetSend), "net-send");
    EXPECT_FALSE(effect_kind_is_durable(EffectKind::Pty));
    EXPECT_TRUE(effect_kind_is_durable(EffectKind::NetSend));
}

}  // namespace
}  // namespace kiv
