#include "base/diag.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/child.h"
#include "base/testing/temp_dir.h"

namespace kiv {
namespace {

TEST(PeerText, OnlyBackslashesAndShownEscapedCodePointsChange) {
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
        {"a\xe2\x80\x8e" "b\xe2\x80\x8f", R"(a\u{200e}b\u{200f})"},                    // left-to-right, right-to-left marks
        {"a\xd8\x9c" "b", R"(a\u{61c}b)"},                                             // Arabic letter mark
        {"a\xe2\x80\xa8" "b\xe2\x80\xa9", R"(a\u{2028}b\u{2029})"},                    // line, paragraph separators
        {"\xe2\x80\xa7\xe2\x80\xaf", "\xe2\x80\xa7\\u{202f}"},                         // narrow no-break space goes
        {"\xe2\x81\xa5\xe2\x81\xaa", R"(\u{2065}\u{206a})"},                           // unassigned, deprecated format
        {"a\xc2\xa0" "b", R"(a\u{a0}b)"},                                              // no-break space
        {"\xd8\x9b\xd8\x9d\xe2\x80\x90\xe2\x80\xb0\xe2\x81\x9e\xe2\x81\xb0",           // neighbours stay
         "\xd8\x9b\xd8\x9d\xe2\x80\x90\xe2\x80\xb0\xe2\x81\x9e\xe2\x81\xb0"},
        {"caf\xc3\xa9 e\xcc\x81 \xe2\x80\xa6", "caf\xc3\xa9 e\\u{301} \xe2\x80\xa6"},  // a combining mark goes
        {"\xff", "\xef\xbf\xbd"},                                                      // not UTF-8: replacement character
        {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},                                      // each stray byte shows as one
    };
    for (const auto& c : cases) EXPECT_EQ(peer_text(c.in), c.out) << c.out;
}

// Every text filled into a line is escaped, whatever its type; numbers are
// written as fmt writes them, format spec and all.
TEST(WriteDiagLine, FilledInTextsAreEscaped) {
    const testing::ChildOutput child = testing::capture_child(STDERR_FILENO, [] {
        write_diag_line("TAG:{} {} {} {} {} {} {:#x} {:*>4} {:c<3} {:+.1f} {}", std::string("a\nFORGED: b"),
                        std::string_view("\x1b[2J"), "c\\d", '\r', 7, true, 255u, -3L,
                        static_cast<unsigned char>(9), 2.25, false);
    });
    EXPECT_EQ(child.out, R"(TAG:a\nFORGED: b \u{1b}[2J c\\d \r 7 true 0xff **-3 9cc +2.2 false)" "\n");
}

// Whether write_diag_line takes the format string F for values of types
// Args: fmt's check when compiling, asked where its failure is an answer.
template <std::size_t N>
struct Literal {
    char text[N];
    consteval Literal(const char (&s)[N]) { std::copy_n(s, N, text); }
};
template <Literal F, class... Args>
constexpr bool takes = requires {
    typename std::integral_constant<bool, (DiagFormat<Args...>(std::string_view(F.text, sizeof F.text - 1)), true)>;
};

// A number shown as a character would put a line end or an escape into the
// line: such a line does not compile, while every other spec still does.
TEST(WriteDiagLine, ANumberShownAsACharacterDoesNotCompile) {
    struct Case {
        const char* format;
        bool compiles;
        bool expected;
    };
    const Case cases[] = {
        {"A{}", takes<"A{}", int>, true},
        {"{:#x} {:*>4} {:c<3} {:+} {:08b}", takes<"{:#x} {:*>4} {:c<3} {:+} {:08b}", int, unsigned, long, short, int>,
         true},
        {"{:.1f}", takes<"{:.1f}", double>, true},
        {"A{:c}FORGED: line", takes<"A{:c}FORGED: line", int>, false},
        {"{:>3c}", takes<"{:>3c}", unsigned char>, false},
        {"{:Lc}", takes<"{:Lc}", long long>, false},
        {"{0:c}", takes<"{0:c}", std::size_t>, false},
        {"{}{:c}", takes<"{}{:c}", std::string, unsigned>, false},
        {"{:c}", takes<"{:c}", bool>, false},
        {"{:c}", takes<"{:c}", char>, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.compiles, c.expected) << c.format;
}

template <class T, class A>
concept brace_makes = requires(A a) { T{a}; };

// Only json::quoted makes an Escaped (tested with it, in the json tests), so
// no text can pass the escape by wrapping itself in one.
TEST(Escaped, NothingHereMakesOne) {
    EXPECT_FALSE((std::is_constructible_v<Escaped, std::string_view>));
    EXPECT_FALSE((std::is_constructible_v<Escaped, std::string>));
    EXPECT_FALSE((std::is_constructible_v<Escaped, const char*>));
    EXPECT_FALSE((brace_makes<Escaped, std::string_view>));
    EXPECT_FALSE((brace_makes<Escaped, std::string>));
    EXPECT_FALSE(std::is_default_constructible_v<Escaped>);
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
        // Nothing is left pending for later either.
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        return sigismember(&pending, SIGXFSZ) == 1 ? 4 : 0;
    });
    const int status = testing::wait_child(pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(testing::slurp(log), "FIRST:aaaaaaaaaa");
}

// A line to a pipe whose reader has gone is dropped; it does not end the
// process, and nothing is left pending for later.
TEST(WriteDiagLine, ALineToAPipeWithoutAReaderIsDropped) {
    const pid_t pid = testing::fork_child([] {
        ::signal(SIGPIPE, SIG_DFL);
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0 || ::dup2(pipe[1], STDERR_FILENO) < 0) return 3;
        ::close(pipe[0]);
        write_diag_line("GONE:{}", 1);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        return sigismember(&pending, SIGPIPE) == 1 ? 4 : 0;
    });
    const int status = testing::wait_child(pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kiv
