#include "base/diag.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/child.h"
#include "base/testing/temp_dir.h"

namespace kiv {
namespace {

TEST(PeerText, OnlyBackslashesControlsBidiControlsAndSeparatorsChange) {
    struct Case {
        std::string in;
        const char* out;
    };
    const Case cases[] = {
        {"home", "home"},
        {"'a' \"b\"", "'a' \"b\""},
        {"a\\b", R"(a\\b)"},
        {"nosuch\nPAIRED: x", R"(nosuch\nPAIRED: x)"},
        {"\t\r", R"(\t\r)"},
        {std::string("a\0b", 3), R"(a\0b)"},
        {"\x1b[2J", R"(\u{1b}[2J)"},
        {"\x7f", R"(\u{7f})"},
        {"\xc2\x9b", R"(\u{9b})"},                                                     // C1 control sequence introducer
        {"a\xe2\x80\xae" "b\xe2\x80\xaa", R"(a\u{202e}b\u{202a})"},                    // bidi embedding, override
        {"\xe2\x81\xa6\xe2\x81\xa9", R"(\u{2066}\u{2069})"},                           // bidi isolates
        {"a\xe2\x80\xa8" "b\xe2\x80\xa9", R"(a\u{2028}b\u{2029})"},                    // line, paragraph separators
        {"\xe2\x80\xa7\xe2\x80\xaf", "\xe2\x80\xa7\xe2\x80\xaf"},                      // neighbours stay
        {"\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x81\xa5\xe2\x81\xaa"},
        {"caf\xc3\xa9 e\xcc\x81 \xe2\x80\xa6", "caf\xc3\xa9 e\xcc\x81 \xe2\x80\xa6"},  // letters, marks, ellipsis stay
        {"\xff", "\xef\xbf\xbd"},                                                      // not UTF-8: replacement character
        {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},                                      // each stray byte shows as one
    };
    for (const auto& c : cases) EXPECT_EQ(peer_text(c.in), c.out) << c.out;
}

// Every text filled into a line is escaped, whatever its type; numbers and
// an Escaped text are written as they are.
TEST(WriteDiagLine, FilledInTextsAreEscaped) {
    const testing::ChildOutput child = testing::capture_child(STDERR_FILENO, [] {
        write_diag_line("TAG:{} {} {} {} {} {} {}", std::string("a\nFORGED: b"), std::string_view("\x1b[2J"),
                        "c\\d", '\r', 7, true, Escaped{R"("q\n")"});
    });
    EXPECT_EQ(child.out, R"(TAG:a\nFORGED: b \u{1b}[2J c\\d \r 7 true "q\n")" "\n");
}

// Lines written from several threads at once come out whole, each with its
// own line end, none mixed into another.
TEST(WriteDiagLine, EachCallIsOneWholeLine) {
    constexpr int THREADS = 4;
    constexpr int LINES = 200;
    const auto line_of = [](int t, int n) { return "LINE:" + std::to_string(t) + "-" + std::to_string(n) + " " +
                                                   std::string(1000, static_cast<char>('a' + t)); };
    const testing::ChildOutput child = testing::capture_child(STDERR_FILENO, [&] {
        std::vector<std::thread> writers;
        for (int t = 0; t < THREADS; ++t)
            writers.emplace_back([&, t] {
                for (int n = 0; n < LINES; ++n) write_diag_line("{}", line_of(t, n));
            });
        for (auto& w : writers) w.join();
    });
    std::set<std::string> expected;
    for (int t = 0; t < THREADS; ++t)
        for (int n = 0; n < LINES; ++n) expected.insert(line_of(t, n));
    std::set<std::string> got;
    std::istringstream in(child.out);
    for (std::string line; std::getline(in, line);) EXPECT_TRUE(got.insert(line).second) << line.substr(0, 20);
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(child.out.ends_with('\n'));
}

// Standard error may be a file: a line past the file-size limit is dropped
// as any failed line is, and SIGXFSZ, left to its default action, does not
// end the process. Run in a child, where the limit and the file stay.
TEST(WriteDiagLine, ALinePastTheFileSizeLimitIsDropped) {
    const testing::TempDir dir("kiv-diag");
    const std::filesystem::path log = dir.path() / "log";
    const pid_t pid = testing::fork_child([&] {
        ::signal(SIGXFSZ, SIG_DFL);
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const rlimit limit{16, RLIM_INFINITY};
        if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0 || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
        write_diag_line("FIRST:{}", std::string(20, 'a'));  // cut at the limit
        write_diag_line("SECOND:{}", 2);                    // wholly past it
        return 0;
    });
    const int status = testing::wait_child(pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(testing::slurp(log), "FIRST:aaaaaaaaaa");
}

}  // namespace
}  // namespace kiv
