// winprog tests: program resolution for spawn requests: PATH and PATHEXT lookup, script interpreters.
#include "term/winprog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Replaces each "{T}" with the temporary root, searching again from the start after every
// replacement, so table entries can name files in the tree built by SetUp; with root R,
// "{T}/a:{T}/b" becomes "R/a:R/b".
std::string fill(std::string text, const std::string& root) {
    for (size_t at; (at = text.find("{T}")) != std::string::npos;) text.replace(at, 3, root);
    return text;
}

// An empty optional unsets the variable instead of setting it empty, so the tables can tell an
// unset PATH or PATHEXT apart from an empty one, which resolve differently.
void set_or_unset(const char* name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

// A temporary tree of candidate programs, with PATH, PATHEXT and the current
// folder restored afterwards.
class Resolution : public testing::Test {
protected:
    // mkdtemp rewrites the XXXXXX in tmpl in place, so after the check tmpl holds the name of the
    // directory it created.
    void SetUp() override {
        char tmpl[] = "/tmp/kiv-winprog-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // The candidates are laid out so that table rows can tell rules apart; tool exists as
        // a/tool.BAT and b/tool.COM, so folder order and extension order give different answers.
        for (const char* f : {"a/tool.BAT", "b/tool.COM", "a/only.EXE", "b/both.CMD", "b/both.COM", "a/plain",
                              "b/plain.EXE", "a/.profile.EXE", "b/dirlike.EXE", "c/here.EXE", "c/sub.BAT",
                              "a/sub.EXE", "c/runme", "a/ps.PS1", "a/lower.exe"}) {
            touch(f);
        }
        // A directory named like a candidate, so resolution has to pass over a/dirlike.EXE and
        // find b/dirlike.EXE.
        fs::create_directories(root_ + "/a/dirlike.EXE");
        // An unset variable is saved as an empty optional, so TearDown unsets it again instead of
        // leaving it empty.
        for (const char* v : {"PATH", "PATHEXT"}) {
            const char* old = std::getenv(v);
            saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
        }
        old_cwd_ = fs::current_path();
    }
    // The environment and the current folder are put back before the tree is removed; the
    // error_code form keeps a failed removal from throwing out of TearDown.
    void TearDown() override {
        for (auto& [n, v] : saved_) set_or_unset(n.c_str(), v);
        fs::current_path(old_cwd_);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // Creates the parent folders first, then an empty file with mode 0755 (less the umask), so
    // candidates carry execute bits.
    void touch(const std::string& rel) {
        fs::path p = fs::path(root_) / rel;
        fs::create_directories(p.parent_path());
        int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0755);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }

    std::string root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    fs::path old_cwd_;
};

// An empty path or pathext means the variable is unset for that row; program and args may hold
// "{T}", filled in per row before the comparison.
struct Case {
    const char* what;
    std::string name;
    std::optional<std::string> path;
    std::optional<std::string> pathext;
    std::string program;
    std::vector<std::string> args;
};

TEST_F(Resolution, Table) {
    const std::optional<std::string> deflt;  // PATHEXT unset: ".COM;.EXE;.BAT;.CMD"
    const std::vector<Case> cases = {
        {"folder order beats extension order", "tool", "{T}/a:{T}/b", deflt, "cmd.exe", {"/d", "/c", "{T}/a/tool.BAT"}},
        {"extension order within a folder", "both", "{T}/b", deflt, "{T}/b/both.COM", {}},
        {".CMD found is wrapped", "both", "{T}/b", ".CMD;.COM", "cmd.exe", {"/d", "/c", "{T}/b/both.CMD"}},
        {"only .EXE exists", "only", "{T}/b:{T}/a", deflt, "{T}/a/only.EXE", {}},
        {"extension letter case as listed", "lower", "{T}/a", deflt, "lower", {}},
        {"extension letter case as listed, found", "lower", "{T}/a", ".exe", "{T}/a/lower.exe", {}},
        {"bare name only after every extension", "plain", "{T}/a:{T}/b", deflt, "{T}/b/plain.EXE", {}},
        {"bare name found last", "plain", "{T}/a", deflt, "{T}/a/plain", {}},
        {"missing x.cmd still wrapped", "x.cmd", "{T}/a", deflt, "cmd.exe", {"/d", "/c", "x.cmd"}},
        {"extension in any letter case", "dir/X.CmD", std::nullopt, deflt, "cmd.exe", {"/d", "/c", "dir/X.CmD"}},
        {"bat by extension", "go.bat", std::nullopt, deflt, "cmd.exe", {"/d", "/c", "go.bat"}},
        {"ps1 by extension", "y.PS1", "{T}/a", deflt, "powershell.exe", {"-NoProfile", "-File", "y.PS1"}},
        {"ps1 found only when listed", "ps", "{T}/a", deflt, "ps", {}},
        {"ps1 found when listed", "ps", "{T}/a", ".PS1", "powershell.exe", {"-NoProfile", "-File", "{T}/a/ps.PS1"}},
        {"version number taken unchanged", "python3.11", "{T}/a", deflt, "python3.11", {}},
        {"other extension taken unchanged", "tool.sh", "{T}/a", deflt, "tool.sh", {}},
        {"leading dot is no extension", ".profile", "{T}/a", deflt, "{T}/a/.profile.EXE", {}},
        {"folder named like the candidate skipped", "dirlike", "{T}/a:{T}/b", deflt, "{T}/b/dirlike.EXE", {}},
        {"folder part searches only that folder", "{T}/c/sub", "{T}/a", deflt, "cmd.exe", {"/d", "/c", "{T}/c/sub.BAT"}},
        {"folder part, bare file", "{T}/c/runme", "{T}/a", deflt, "{T}/c/runme", {}},
        {"folder part, nothing there", "{T}/c/tool", "{T}/a", deflt, "{T}/c/tool", {}},
        {"empty PATH is the current folder", "here", "", deflt, "here.EXE", {}},
        {"trailing empty entry", "here", "{T}/a:", deflt, "here.EXE", {}},
        {"PATH unset", "tool", std::nullopt, deflt, "tool", {}},
        {"not found anywhere", "nothing", "{T}/a:{T}/b", deflt, "nothing", {}},
        {"empty PATHEXT tries only the bare name", "plain", "{T}/b:{T}/a", "", "{T}/a/plain", {}},
        {"PATHEXT cleaned", "tool", "{T}/b", " COM ; ;\t.EXE", "{T}/b/tool.COM", {}},
        {"PATHEXT not valid text falls back", "tool", "{T}/b", "\xff\xfe", "{T}/b/tool.COM", {}},
    };
    // Each row runs from R/c, so empty PATH entries, which stand for the current folder, find
    // c/here.EXE and give back the relative "here.EXE".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::current_path(fs::path(root_) / "c");
        set_or_unset("PATH", c.path ? std::optional(fill(*c.path, root_)) : std::nullopt);
        set_or_unset("PATHEXT", c.pathext);
        std::vector<std::string> args;
        for (const auto& a : c.args) args.push_back(fill(a, root_));
        Resolved want{fill(c.program, root_), args};
        EXPECT_EQ(resolve_program(fill(c.name, root_)), want);
    }
}

// Whitespace is trimmed, including U+3000 and U+00A0, empty entries are dropped, a missing dot is
// added ("cmd" becomes ".cmd") and letter case is kept; an empty value gives no extensions, while
// an unset one gives the four defaults.
TEST_F(Resolution, PathextListIsCleaned) {
    ::setenv("PATHEXT", " .exe ; ;cmd;\u3000.Bat\u00a0;", 1);
    EXPECT_EQ(pathext_list(), (std::vector<std::string>{".exe", ".cmd", ".Bat"}));
    ::setenv("PATHEXT", "", 1);
    EXPECT_TRUE(pathext_list().empty());
    ::unsetenv("PATHEXT");
    EXPECT_EQ(pathext_list(), (std::vector<std::string>{".COM", ".EXE", ".BAT", ".CMD"}));
}

// Splitting on ':' keeps empty entries: ":/x::/y:" has four colons and so gives five entries,
// three of them empty; an empty PATH gives one empty entry and an unset PATH gives none.
TEST_F(Resolution, PathDirsKeepEmptyEntries) {
    ::setenv("PATH", ":/x::/y:", 1);
    EXPECT_EQ(path_dirs(), (std::vector<std::string>{"", "/x", "", "/y", ""}));
    ::setenv("PATH", "", 1);
    EXPECT_EQ(path_dirs(), (std::vector<std::string>{""}));
    ::unsetenv("PATH");
    EXPECT_TRUE(path_dirs().empty());
}

// The extension is the lower-cased text after the last dot of the file part. A leading dot is not
// an extension, a trailing dot gives an empty one, and a dot in a folder name is ignored.
TEST(NameParts, Table) {
    struct Row {
        std::string name, file;
        std::optional<std::string> dir, ext;
    };
    const std::vector<Row> rows = {
        {"prog", "prog", std::nullopt, std::nullopt},
        {"a/b/Prog.EXE", "Prog.EXE", "a/b", "exe"},
        {"/prog", "prog", "", std::nullopt},
        {"dir/", "", "dir", std::nullopt},
        {".profile", ".profile", std::nullopt, std::nullopt},
        {"x.tar.GZ", "x.tar.GZ", std::nullopt, "gz"},
        {"name.", "name.", std::nullopt, ""},
        {"a.d/prog", "prog", "a.d", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(file_name_part(r.name), r.file);
        EXPECT_EQ(dir_part(r.name), r.dir);
        EXPECT_EQ(extension_of(r.name), r.ext);
    }
}

// Matching is on the exact extension, so "CMD" counts as an executable; callers pass the
// lower-cased value that extension_of returns.
TEST(Classify, ByExactExtension) {
    EXPECT_EQ(classify_program("p", "cmd"), ProgramKind::script("p"));
    EXPECT_EQ(classify_program("p", "bat"), ProgramKind::script("p"));
    EXPECT_EQ(classify_program("p", "ps1"), ProgramKind::powershell("p"));
    EXPECT_EQ(classify_program("p", "CMD"), ProgramKind::exe("p"));
    EXPECT_EQ(classify_program("p", ""), ProgramKind::exe("p"));
}

}  // namespace
}  // namespace kiv
