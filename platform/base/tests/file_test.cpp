/*
 * Tests the file helpers against a scratch folder, built for each FileTest test, that holds a
 * regular file, a link to it, a dangling link, a FIFO and a folder. Reading, path kinds and
 * permissions are checked for each kind of path. The locked and append files are checked to refuse
 * anything but regular files and to fail writes past the file-size limit without ending the
 * process. LockedFile's waiting is checked both with a bound and when the locked file is moved.
 * Lock state is seen through lock_is_free, a second open of the path.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/child.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::slurp;

// Whether another open of `path` could take the lock at once.
bool lock_is_free(const fs::path& path) {
    // A fresh open has its own open file description, so flock on it conflicts even with a lock
    // this process holds through another descriptor. A path that cannot be opened counts as not
    // free.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // LOCK_NB makes the try fail at once instead of waiting; a lock taken here is dropped by the
    // close.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

mode_t mode_of(const fs::path& path) {
    struct stat st{};
    // Only the permission bits are kept, so 0600 compares without the file-type bits. A path stat
    // cannot reach gives 0, which no expected mode equals.
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

class FileTest : public ::testing::Test {
protected:
    // "file" holds abc, "link" points to it, "dangling" points to a name never made, "fifo" has
    // neither reader nor writer, and "folder" is empty.
    FileTest() {
        std::ofstream(at("file")) << "abc";
        fs::create_symlink(at("file"), at("link"));
        fs::create_symlink(at("nowhere"), at("dangling"));
        ::mkfifo(at("fifo").c_str(), 0600);
        fs::create_directory(at("folder"));
    }
    fs::path at(const char* name) const { return dir_.path() / name; }
    TempDir dir_{"kiv-file"};
};

TEST_F(FileTest, ReadsOnlyRegularFiles) {
    struct Case {
        const char* name;
        Links links;
        std::optional<std::string> text;  // none: refused
        IoKind kind = IoKind::Other;
        int os_code = 0;
    };
    // A refusal by kind alone, as for the FIFO and the folder, carries os_code 0; NotFound and the
    // link's ELOOP carry the errno.
    const Case cases[] = {
        {"file", Links::NoFollow, "abc"},
        {"link", Links::Follow, "abc"},
        {"link", Links::NoFollow, std::nullopt, IoKind::Other, ELOOP},
        {"fifo", Links::Follow, std::nullopt, IoKind::InvalidInput},  // at once, without a writer
        {"folder", Links::Follow, std::nullopt, IoKind::InvalidInput},
        {"missing", Links::Follow, std::nullopt, IoKind::NotFound, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = read_regular_file(at(c.name), c.links);
        if (c.text) {
            ASSERT_TRUE(got.has_value()) << got.error().text;
            EXPECT_EQ(*got, *c.text);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().kind, c.kind) << got.error().text;
            EXPECT_EQ(got.error().os_code, c.os_code) << got.error().text;
        }
    }
    EXPECT_EQ(read_regular_file("/dev/null", Links::Follow).error().kind, IoKind::InvalidInput) << "a device";
    // The third argument caps the bytes read: 2 of "abc" gives "ab", and 0 gives empty text rather
    // than an error.
    EXPECT_EQ(read_regular_file(at("file"), Links::Follow, 2).value(), "ab");
    EXPECT_EQ(read_regular_file(at("file"), Links::Follow, 0).value(), "");
}

// A socket cannot be opened at all (ENXIO), which says no more than that it
// is no regular file.
TEST(ReadRegularFile, ASocketIsNoRegularFile) {
    TempDir dir{"kiv-file"};
    const fs::path path = dir.path() / "socket";
    ASSERT_TRUE(testing::put_socket(path));
    auto got = read_regular_file(path, Links::NoFollow);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, IoKind::InvalidInput) << got.error().text;
    EXPECT_EQ(got.error().text, "not a regular file");
}

TEST_F(FileTest, PathKinds) {
    struct Case {
        const char* name;
        Links links;
        PathKind kind;
    };
    // With Links::Follow a link takes its target's kind and a dangling one reads as Missing.
    // "file/below" is Missing too, though stat fails there with ENOTDIR rather than ENOENT.
    const Case cases[] = {
        {"file", Links::NoFollow, PathKind::Regular},   {"folder", Links::NoFollow, PathKind::Folder},
        {"link", Links::NoFollow, PathKind::Link},      {"link", Links::Follow, PathKind::Regular},
        {"dangling", Links::Follow, PathKind::Missing}, {"dangling", Links::NoFollow, PathKind::Link},
        {"fifo", Links::Follow, PathKind::Other},       {"missing", Links::Follow, PathKind::Missing},
        {"file/below", Links::Follow, PathKind::Missing},
    };
    // value() would throw on an error, so each case also checks that absence is reported as a
    // kind, not as a failure.
    for (const Case& c : cases) EXPECT_EQ(path_kind(at(c.name), c.links).value(), c.kind) << c.name;
}

TEST_F(FileTest, PrivateDirs) {
    const fs::path deep = at("a") / "b";
    // Every missing folder on the way is made with mode 0700.
    ASSERT_TRUE(create_private_dirs(deep).has_value());
    ASSERT_TRUE(create_private_dirs(deep).has_value()) << "an existing folder is fine";
    EXPECT_EQ(mode_of(at("a")), 0700u);
    EXPECT_EQ(mode_of(deep), 0700u);
    // A regular file in the way gives InvalidInput.
    auto below_file = create_private_dirs(at("file") / "c");
    ASSERT_FALSE(below_file.has_value());
    EXPECT_EQ(below_file.error().kind, IoKind::InvalidInput);
}

TEST_F(FileTest, RenameNoReplaceKeepsWhatIsThere) {
    std::ofstream(at("other")) << "other";
    // Unlike rename(2), which would replace "other" silently, this fails with EEXIST and leaves
    // both files as they were.
    auto taken = rename_no_replace(at("file"), at("other"));
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().os_code, EEXIST);
    EXPECT_EQ(slurp(at("other")), "other");
    EXPECT_EQ(slurp(at("file")), "abc");
    ASSERT_TRUE(rename_no_replace(at("file"), at("free")).has_value());
    EXPECT_EQ(slurp(at("free")), "abc");
    EXPECT_FALSE(fs::exists(at("file")));
}

TEST_F(FileTest, AppendFileAppendsAndSyncs) {
    const fs::path journal = at("journal");
    {
        auto file = AppendFile::open(journal);
        ASSERT_TRUE(file.has_value()) << file.error().text;
        // Set to 99 first, so the check sees it overwritten with the 4 bytes of "one\n".
        std::size_t written = 99;
        ASSERT_TRUE(file->write_all("one\n", written).has_value());
        EXPECT_EQ(written, 4u);
        ASSERT_TRUE(file->sync().has_value());
    }
    auto again = AppendFile::open(journal);
    ASSERT_TRUE(again.has_value());
    std::size_t written = 0;
    ASSERT_TRUE(again->write_all("two\n", written).has_value());
    EXPECT_EQ(slurp(journal), "one\ntwo\n");
    EXPECT_EQ(mode_of(journal), 0600u);
    EXPECT_EQ(AppendFile::open(at("missing") / "journal").error().kind, IoKind::NotFound);
    // 8 bytes after "one\ntwo\n"; truncate(4) keeps "one\n", and the next append lands at offset
    // 4.
    EXPECT_EQ(again->size().value(), 8u);
    ASSERT_TRUE(again->truncate(4).has_value());
    ASSERT_TRUE(again->write_all("three\n", written).has_value());
    EXPECT_EQ(slurp(journal), "one\nthree\n") << "appending goes on from the new end";
}

TEST_F(FileTest, LockedFileExcludesOtherOpensAndRewrites) {
    const fs::path path = at("held");
    // The leftover is longer than either rewrite, so a rewrite that did not truncate would leave
    // its tail behind.
    std::ofstream(path) << "a much longer leftover content";
    ::chmod(path.c_str(), 0644);
    {
        auto lock = LockedFile::acquire(path);
        ASSERT_TRUE(lock.has_value()) << lock.error().text;
        EXPECT_FALSE(lock_is_free(path)) << "another open in this process is kept out too";
        ASSERT_TRUE(lock->rewrite("new").has_value());
        ASSERT_TRUE(lock->rewrite("newer").has_value());
        EXPECT_EQ(slurp(path), "newer");
        // A rewrite given no mode sets 0600, replacing the 0644 set above.
        EXPECT_EQ(mode_of(path), 0600u);
        ASSERT_TRUE(lock->rewrite("shared", 0640).has_value());
        EXPECT_EQ(slurp(path), "shared");
        EXPECT_EQ(mode_of(path), 0640u) << "a mode given is taken as it is";
    }
    EXPECT_TRUE(lock_is_free(path)) << "released with the object";
    ASSERT_TRUE(LockedFile::acquire(at("created")).has_value());
    EXPECT_EQ(slurp(at("created")), "") << "created empty, never truncated by the lock alone";
}

TEST_F(FileTest, LockedAndAppendFilesRefuseWhatIsNoRegularFile) {
    struct Case {
        const char* name;
        IoKind kind;
        int os_code;
    };
    // Links, dangling or not, fail with ELOOP for both calls, so neither follows a link; the FIFO
    // is refused by kind alone.
    const Case cases[] = {
        {"link", IoKind::Other, ELOOP},
        {"dangling", IoKind::Other, ELOOP},
        {"fifo", IoKind::InvalidInput, 0},  // at once, without a reader
        {"folder", IoKind::Other, EISDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto lock = LockedFile::acquire(at(c.name));
        ASSERT_FALSE(lock.has_value());
        EXPECT_EQ(lock.error().kind, c.kind) << lock.error().text;
        EXPECT_EQ(lock.error().os_code, c.os_code) << lock.error().text;
        auto append = AppendFile::open(at(c.name));
        ASSERT_FALSE(append.has_value());
        EXPECT_EQ(append.error().kind, c.kind) << append.error().text;
        EXPECT_EQ(append.error().os_code, c.os_code) << append.error().text;
    }
    EXPECT_FALSE(fs::exists(at("nowhere"))) << "nothing is created through a link";
    EXPECT_EQ(slurp(at("file")), "abc");
}

// A write past the file-size limit is an error for its caller, as a full
// disk is: it fails with EFBIG, keeps what fitted, and SIGXFSZ, left to its
// default action as every process of ours has it, neither ends the process
// nor stays pending for later. Run in a child, where the limit stays.
TEST_F(FileTest, WritesPastTheFileSizeLimitFailWithoutEndingTheProcess) {
    const fs::path journal = at("journal");
    const fs::path held = at("held");
    const testing::ChildOutput child = testing::capture_child(STDOUT_FILENO, [&] {
        ::signal(SIGXFSZ, SIG_DFL);
        // 8 bytes is less than the 16-byte text, so each write is cut partway: the append keeps
        // "01234567" and reports 8 written.
        const rlimit limit{8, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
        // Prints each outcome together with whether SIGXFSZ is pending, so the parent checks the
        // result and the signal state in one text.
        const auto show = [](const char* what, const IoResult<void>& r) {
            sigset_t pending;
            sigemptyset(&pending);
            sigpending(&pending);
            std::printf("%s: %s, SIGXFSZ pending %s\n", what,
                        r ? "written" : r.error().os_code == EFBIG ? "EFBIG" : r.error().text.c_str(),
                        sigismember(&pending, SIGXFSZ) == 1 ? "yes" : "no");
        };
        auto append = AppendFile::open(journal);
        std::size_t written = 0;
        if (append) show("append", append->write_all("0123456789abcdef", written));
        std::printf("appended %zu\n", written);
        auto lock = LockedFile::acquire(held);
        if (lock) show("rewrite", lock->rewrite("0123456789abcdef"));
        // stdout going to a pipe or file is fully buffered, so it is flushed before the child ends
        // or the lines could be lost.
        std::fflush(stdout);
    });
    ASSERT_TRUE(WIFEXITED(child.status)) << "ended by signal " << WTERMSIG(child.status) << "\n" << child.out;
    EXPECT_EQ(child.exit_code(), 0);
    EXPECT_EQ(child.out,
              "append: EFBIG, SIGXFSZ pending no\n"
              "appended 8\n"
              "rewrite: EFBIG, SIGXFSZ pending no\n");
    EXPECT_EQ(slurp(journal), "01234567");
}

TEST_F(FileTest, LockedFileWaitsOnlyAsLongAsItIsTold) {
    const fs::path path = at("turns");
    auto acquired = LockedFile::acquire(path);
    ASSERT_TRUE(acquired.has_value());
    // Held in an optional so that reset() lets go of the lock at a chosen moment.
    std::optional<LockedFile> first(std::move(*acquired));

    // A 20 ms bound while the lock is held ends in TimedOut.
    auto refused = LockedFile::acquire(path, std::chrono::milliseconds(20));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, IoKind::TimedOut);
    EXPECT_EQ(refused.error().text, "lock wait timed out");

    // A waiter within its bound gets the lock once it is let go; it is let
    // go only once the waiter is pausing between its tries.
    std::optional<IoResult<LockedFile>> second;
    // The waiter's thread id is published so that blocked_in_syscall can tell when it sleeps
    // between tries; only then is the lock let go.
    std::atomic<pid_t> waiting{0};
    std::thread waiter([&] {
        waiting = ::gettid();
        second.emplace(LockedFile::acquire(path, std::chrono::minutes(1)));
    });
    EXPECT_TRUE(testing::wait_until([&] {
        // Either sleep call may carry the pause.
        return waiting != 0 && testing::blocked_in_syscall(waiting, {SYS_clock_nanosleep, SYS_nanosleep});
    }));
    first.reset();
    testing::within_guard([&] { waiter.join(); });
    ASSERT_TRUE(second->has_value()) << (*second).error().text;
    // The second holder keeps the lock, so a fresh open still finds it taken.
    EXPECT_FALSE(lock_is_free(path));
}

TEST_F(FileTest, FilePermissionsOfRegularFilesOnly) {
    ::chmod(at("file").c_str(), 0640);
    struct Case {
        fs::path path;
        std::optional<unsigned> mode;
    };
    // Only a regular file reached without following a link has a mode. Links, the FIFO, the
    // folder, missing paths and a path below a file give an empty optional, not an error.
    const Case cases[] = {
        {at("file"), 0640u},          {at("link"), std::nullopt},   {at("dangling"), std::nullopt},
        {at("fifo"), std::nullopt},   {at("folder"), std::nullopt}, {at("missing"), std::nullopt},
        {at("file") / "below", std::nullopt},
    };
    for (const Case& c : cases) {
        auto mode = file_permissions(c.path);
        ASSERT_TRUE(mode.has_value()) << c.path << ": " << mode.error().text;
        EXPECT_EQ(*mode, c.mode) << c.path;
    }
}

// A lock taken on a file that was then renamed away no longer guards the
// path: the waiter ends up holding the file the path names now.
TEST_F(FileTest, LockedFileFollowsThePathNotAMovedFile) {
    const fs::path path = at("temp");
    auto acquired = LockedFile::acquire(path);
    ASSERT_TRUE(acquired.has_value());
    std::optional<LockedFile> first(std::move(*acquired));
    std::optional<IoResult<LockedFile>> second;
    std::atomic<pid_t> waiting{0};
    std::thread waiter([&] {
        waiting = ::gettid();
        // No bound is given, so this waits as long as the lock is held.
        second.emplace(LockedFile::acquire(path));
    });
    // The waiter has the file open and waits for its lock before it moves.
    const bool waited = testing::wait_until(
        [&] { return waiting != 0 && testing::blocked_in_syscall(waiting, {SYS_flock}); });
    // The locked file moves to "target" while the waiter sits in flock on it; when it gets that
    // lock, the lock still ends up on what "temp" names.
    ASSERT_TRUE(rename_path(path, at("target")).has_value());
    first.reset();  // releases the moved file
    testing::within_guard([&] { waiter.join(); });
    // Asserted only after join: returning early would destroy a joinable std::thread, which calls
    // std::terminate.
    ASSERT_TRUE(waited) << "the waiter never waited for the lock";
    ASSERT_TRUE(second->has_value()) << (*second).error().text;
    // The moved file is free again, since the waiter let go of it.
    EXPECT_TRUE(lock_is_free(at("target")));
    EXPECT_FALSE(lock_is_free(path));
}

}  // namespace
}  // namespace kiv
