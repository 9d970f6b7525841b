/*
 * Checks CommandBuilder and the two lookups that spawn relies on. A builder copies this process's
 * environment when it is made, then changes only its own copy. find_program_file searches the PATH
 * held in the command, not this process's. choose_working_folder falls back from the given folder
 * to HOME to none. The ProgramFile fixture builds a tree of empty executable files and moves the
 * process into its c folder, so unresolved names come out joined to that folder.
 */
#include "pty/command.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kiv::pty {
namespace {

namespace fs = std::filesystem;

// Set before the builder exists, so only a copy taken at construction can show it.
TEST(CommandBuilder, StartsFromOurEnvironmentAndReplacesByExactName) {
    ::setenv("KIV_PTY_CMD_TEST", "ours", 1);
    CommandBuilder cmd("prog");
    EXPECT_EQ(cmd.argv(), std::vector<std::string>{"prog"});
    EXPECT_FALSE(cmd.cwd().has_value());
    EXPECT_EQ(cmd.get_env("KIV_PTY_CMD_TEST"), "ours");
    size_t before = cmd.environment().size();
    cmd.env("KIV_PTY_CMD_TEST", "theirs");
    // Differs only in case, so this adds an entry instead of replacing one: hence before + 1.
    cmd.env("kiv_pty_cmd_test", "lower");
    cmd.arg("x");
    cmd.cwd("/tmp");
    EXPECT_EQ(cmd.get_env("KIV_PTY_CMD_TEST"), "theirs");
    EXPECT_EQ(cmd.get_env("kiv_pty_cmd_test"), "lower");
    EXPECT_EQ(cmd.environment().size(), before + 1);
    EXPECT_EQ(cmd.argv(), (std::vector<std::string>{"prog", "x"}));
    EXPECT_EQ(cmd.cwd(), "/tmp");
}

class ProgramFile : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kiv-pty-cmd-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        // Canonical form, so expected paths match the current folder as the system reports it.
        root_ = fs::canonical(tmpl);
        for (const char* f : {"a/tool", "b/tool", "b/app.EXE", "b/py.EXE", "c/local"}) {
            fs::path p = fs::path(root_) / f;
            fs::create_directories(p.parent_path());
            int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0755);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
        // A folder on PATH named like a program must not be picked; the "dir" row expects the
        // current-folder result.
        fs::create_directories(root_ + "/a/dir");
        old_ = fs::current_path();
        fs::current_path(root_ + "/c");
    }
    void TearDown() override {
        fs::current_path(old_);
        fs::remove_all(root_);
    }
    std::string root_;
    fs::path old_;
};

TEST_F(ProgramFile, FollowsTheCommandsOwnPath) {
    struct Row {
        std::string name;
        std::optional<std::string> path, pathext;
        std::string want;
    };
    const std::string T = root_;
    // PATH order decides, and .EXE is tried when PATHEXT is unset (py.3 gives py.EXE). A name not
    // found, or holding a slash, is joined to the current folder; an absolute name is kept.
    const std::vector<Row> rows = {
        {"tool", T + "/a:" + T + "/b", std::nullopt, T + "/a/tool"},
        {"tool", T + "/b:" + T + "/a", std::nullopt, T + "/b/tool"},
        {"app", T + "/a:" + T + "/b", std::nullopt, T + "/b/app.EXE"},
        {"py.3", T + "/b", std::nullopt, T + "/b/py.EXE"},
        {"app", T + "/b", ".COM", T + "/c/app"},
        {"dir", T + "/a", std::nullopt, T + "/c/dir"},
        {"local", ":" + T + "/a", std::nullopt, T + "/c/local"},
        {"tool", std::nullopt, std::nullopt, T + "/c/tool"},
        {"sub/thing", T + "/a", std::nullopt, T + "/c/sub/thing"},
        {"/bin/sh", T + "/a", std::nullopt, "/bin/sh"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name + " on " + r.path.value_or("(unset)"));
        CommandBuilder cmd(r.name);
        // PATH of this process must not matter, only the command's.
        if (r.path) {
            cmd.env("PATH", *r.path);
        } else {
            // A command without PATH: build one while this process has none.
            const char* p = std::getenv("PATH");
            std::string saved = p ? p : "";
            ::unsetenv("PATH");
            // Built while PATH is unset, so its copied environment has no PATH at all; the
            // process's PATH is restored right after.
            CommandBuilder fresh(r.name);
            if (p) ::setenv("PATH", saved.c_str(), 1);
            EXPECT_EQ(find_program_file(fresh, r.name), r.want);
            continue;
        }
        if (r.pathext) cmd.env("PATHEXT", *r.pathext);
        EXPECT_EQ(find_program_file(cmd, r.name), r.want);
    }
}

TEST(WorkingFolder, GivenThenHomeThenNone) {
    CommandBuilder cmd("prog");
    cmd.env("HOME", "/");
    cmd.cwd("/tmp");
    EXPECT_EQ(choose_working_folder(cmd), "/tmp");
    cmd.cwd("/no/such/folder/here");
    // A missing given folder falls back to HOME, and so does a path that is not a folder.
    EXPECT_EQ(choose_working_folder(cmd), "/");
    cmd.cwd("/etc/passwd");
    EXPECT_EQ(choose_working_folder(cmd), "/");
    cmd.env("HOME", "/no/such/home");
    // With HOME unusable too, the result is no folder rather than an error.
    EXPECT_EQ(choose_working_folder(cmd), std::nullopt);
}

}  // namespace
}  // namespace kiv::pty
