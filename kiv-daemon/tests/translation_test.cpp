/*
 * Tests how key names become bytes, how the translator's output lines become key commands, the
 * JSON lines sent to the translator, commit-deadline parsing, and the translator child's
 * lifecycle. The process tests spawn shell helpers kept beside this source, start a reader that
 * parses the child's output into a channel, and drain that channel until it closes when the output
 * ends. Each then calls terminate, which reports whether the child had already exited, was killed,
 * or was reaped before.
 */
#include "broker/translation.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/child.h"
#include "base/testing/wait.h"

namespace kiv {

// gtest finds these overloads by argument-dependent lookup, so a failed comparison prints each
// KeyCmd alternative by its field instead of as raw bytes.
void PrintTo(const KeyCmdKey& c, std::ostream* os) { *os << "Key{" << c.key << "}"; }
void PrintTo(const KeyCmdText& c, std::ostream* os) { *os << "Text{" << c.text << "}"; }
void PrintTo(const KeyCmdDelay& c, std::ostream* os) { *os << "Delay{" << c.delay_ms << "}"; }
void PrintTo(const KeyCmdCommit& c, std::ostream* os) { *os << "Commit{" << c.commit << "}"; }

namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;

// Resolved from __FILE__, so the helper scripts are found whatever directory the tests run from.
std::string helper(const char* name) {
    return (std::filesystem::path(__FILE__).parent_path() / "translation_helpers" / name).string();
}

// The child with its output reader started on `commands`.
IoResult<std::shared_ptr<TranslationProcess>> spawn_reading(const std::string& path, Sender<KeyCmd> commands) {
    auto p = TranslationProcess::spawn(path);
    if (!p) return p;
    // The reader's error is wrapped again because its result type differs from the spawn's.
    if (auto reading = (*p)->read_commands(std::move(commands)); !reading) return std::unexpected(reading.error());
    return p;
}

TEST(KeyBytesForName, Table) {
    struct Case {
        std::string_view name;
        std::optional<Bytes> want;
    };
    // Names are trimmed and case-insensitive and take several aliases. "ctrl+" and "c-" need
    // exactly one character after them, so "ctrl+1", "ctrl+" and "ctrl+ab" give none. A lone
    // character gives its UTF-8 bytes, for example "A" gives 0x41. Several characters that are not
    // a known name, an empty name and a blank name give none.
    const Case cases[] = {
        {" Enter ", Bytes{0x0D}},
        {"RETURN", Bytes{0x0D}},
        {"lf", Bytes{0x0A}},
        {"Backspace", Bytes{0x7F}},
        {"up", Bytes{0x1B, 0x5B, 0x41}},
        {"end", Bytes{0x1B, 0x5B, 0x46}},
        {"PgDn", Bytes{0x1B, 0x5B, 0x36, 0x7E}},
        {"ins", Bytes{0x1B, 0x5B, 0x32, 0x7E}},
        {"ctrl+C", Bytes{0x03}},
        {"c-c", Bytes{0x03}},
        {"ctrl+space", Bytes{0x00}},
        {"c-[", Bytes{0x1B}},
        {"ctrl+?", Bytes{0x7F}},
        {"c-@", Bytes{0x00}},
        {"ctrl+_", Bytes{0x1F}},
        {"ctrl+1", std::nullopt},
        {"ctrl+", std::nullopt},
        {"c-", std::nullopt},
        {"ctrl+ab", std::nullopt},
        {"A", Bytes{0x41}},
        {"\u00e9", Bytes{0xC3, 0xA9}},
        {"ab", std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(key_bytes_for_name(c.name), c.want) << "name \"" << c.name << "\"";
}

TEST(ParseKeyCmd, Table) {
    struct Case {
        std::string_view line;
        std::optional<KeyCmd> want;  // none: the no-variant report
    };
    // A string "key" wins over "text". A "key" that is not a string lets "text" decide. A repeated
    // "key" fails on its own but yields to a "text". "delay_ms" must be a non-negative integer, so
    // 250.0 and -1 fail. A one-element array holds a key name or a delay. A bare scalar or a bare
    // string fails.
    const Case cases[] = {
        {R"(["enter"])", KeyCmdKey{"enter"}},
        {R"({"key":"a","text":"b"})", KeyCmdKey{"a"}},
        {R"({"text":"b","key":5})", KeyCmdText{"b"}},
        {R"({"key":"a","key":"b"})", std::nullopt},
        {R"({"key":"a","key":"b","text":"t"})", KeyCmdText{"t"}},
        {R"({"delay_ms":250})", KeyCmdDelay{250}},
        {R"({"text":"x","delay_ms":250})", KeyCmdText{"x"}},
        {R"({"delay_ms":250.0})", std::nullopt},
        {R"({"delay_ms":-1})", std::nullopt},
        {R"([250])", KeyCmdDelay{250}},
        {R"({"commit":false})", KeyCmdCommit{false}},
        {R"({"commit":"yes"})", std::nullopt},
        {R"([])", std::nullopt},
        {R"(["a","b"])", std::nullopt},
        {R"({"other":1})", std::nullopt},
        {"5", std::nullopt},
        {R"("enter")", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_keycmd(c.line);
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << c.line << ": " << got.error();
            EXPECT_EQ(*got, *c.want) << c.line;
        } else {
            ASSERT_FALSE(got.has_value()) << c.line;
            // Input that parses as JSON but fits no variant always reports this one fixed text.
            EXPECT_EQ(got.error(), NO_KEY_CMD_TEXT) << c.line;
        }
    }
    // Malformed JSON carries the reader's own text.
    for (std::string_view bad : {"", R"({"key":)", "enter"}) {
        auto got = parse_keycmd(bad);
        ASSERT_FALSE(got.has_value()) << bad;
        // JSON that does not parse reports the reader's own non-empty message instead. That keeps
        // a bad line apart from a line of the wrong shape.
        EXPECT_NE(got.error(), NO_KEY_CMD_TEXT) << bad;
        EXPECT_FALSE(got.error().empty()) << bad;
    }
}

TEST(ToBinaryJson, LinesAreCompactAndTypeFirst) {
    // Every line starts with "type" and has no whitespace. A missing node is written as JSON null,
    // not left out.
    EXPECT_EQ(to_binary_json(ToBinaryInit{"ep", std::nullopt}).value(), R"({"type":"init","endpoint_id":"ep","node":null})");
    EXPECT_EQ(to_binary_json(ToBinaryInit{"ep", "box"}).value(), R"({"type":"init","endpoint_id":"ep","node":"box"})");
    EXPECT_EQ(to_binary_json(ToBinaryEvent{"a\nb"}).value(), R"({"type":"event","envelope":"a\nb"})");
    EXPECT_EQ(to_binary_json(ToBinaryInput{}).value(), R"({"type":"input"})");
    // A string that is not valid UTF-8 cannot become JSON and is refused as InvalidData.
    auto bad = to_binary_json(ToBinaryEvent{"\xff"});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, IoKind::InvalidData);
}

TEST(CommitDeadline, Parse) {
    // A missing value gives 5000 ms. A leading "+" is accepted, and the full 64-bit maximum is
    // allowed.
    EXPECT_EQ(parse_commit_deadline(std::nullopt), DeadlineMs(5000));
    EXPECT_EQ(parse_commit_deadline("0"), DeadlineMs(0));
    EXPECT_EQ(parse_commit_deadline("+250"), DeadlineMs(250));
    EXPECT_EQ(parse_commit_deadline("18446744073709551615"), DeadlineMs(UINT64_MAX));
    // Whitespace, a sign alone, a minus, a fraction, letters, or one past the 64-bit maximum all
    // fall back to 5000 instead of failing.
    for (std::string_view bad : {"", " 1", "1 ", "-1", "1.5", "x", "18446744073709551616", "+"})
        EXPECT_EQ(parse_commit_deadline(bad), DeadlineMs(5000)) << bad;
}

TEST(TranslationProcess, MissingProgramIsNotFound) {
    auto [tx, rx] = unbounded_channel<KeyCmd>();
    auto p = spawn_reading("/nonexistent/kiv-translator", std::move(tx));
    ASSERT_FALSE(p.has_value());
    // Failing to spawn drops the sender unused, so recv below returns nothing at once.
    EXPECT_EQ(p.error().kind, IoKind::NotFound);
    // the reader never started, so the queue is closed at once
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(TranslationProcess, ReaderSkipsBlankLinesAndReportsBadOnes) {
    auto [tx, rx] = unbounded_channel<KeyCmd>();
    ::testing::internal::CaptureStderr();
    // Stderr is captured before the spawn, so the reader thread's reports of bad lines land in the
    // capture.
    auto p = spawn_reading(helper("lines.sh"), std::move(tx));
    ASSERT_TRUE(p.has_value()) << p.error().text;
    std::vector<KeyCmd> got;
    while (auto c = rx.recv()) got.push_back(*c);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // the last line has no "\n" and still counts
    EXPECT_EQ(got, (std::vector<KeyCmd>{KeyCmdKey{"x"}, KeyCmdText{"t"}, KeyCmdDelay{250}}));
    EXPECT_THAT(err, HasSubstr("TRANSLATION_BIN_BAD_LINE: data did not match any variant of untagged enum KeyCmd: 5\n"));
    // What the child wrote cannot steer the terminal that shows the line.
    EXPECT_THAT(err, HasSubstr(": no json \\u{1b}]0;title\\u{7}\n"));
    // The escape byte the child wrote appears only in escaped form, never raw.
    EXPECT_EQ(err.find('\x1b'), std::string::npos);
    EXPECT_EQ((*p)->terminate(), TerminateOutcome::Exited);
}

TEST(TranslationProcess, ChildStartsWithDefaultSignalsAndOnlyStdio) {
    auto [tx, rx] = unbounded_channel<KeyCmd>();
    IoResult<std::shared_ptr<TranslationProcess>> p = std::unexpected(IoError{});
    {
        // While this lives, the parent holds state that the spawn must not pass on. The child then
        // reports fd 200 closed and empty blocked and ignored signal masks.
        const testing::ParentStateToShed shed;
        p = spawn_reading(helper("report_start.sh"), std::move(tx));
    }
    ASSERT_TRUE(p.has_value()) << p.error().text;

    std::vector<KeyCmd> got;
    while (auto c = rx.recv()) got.push_back(*c);
    EXPECT_EQ(got, (std::vector<KeyCmd>{KeyCmdText{"fd200=closed"}, KeyCmdText{"SigBlk=0000000000000000"},
                                        KeyCmdText{"SigIgn=0000000000000000"}}));
    (*p)->terminate();
}

TEST(TranslationProcess, TerminateReapsAnExitingChildWithoutKill) {
    auto [tx, rx] = unbounded_channel<KeyCmd>();
    auto p = spawn_reading(helper("drain_input.sh"), std::move(tx));
    ASSERT_TRUE(p.has_value()) << p.error().text;
    // Once it has this input line, the helper exits on its own, so terminate finds it Exited and a
    // second call finds nothing left to reap.
    ASSERT_TRUE((*p)->write_line(ToBinaryInput{}).has_value());
    EXPECT_EQ((*p)->terminate(), TerminateOutcome::Exited);
    EXPECT_EQ((*p)->terminate(), TerminateOutcome::AlreadyReaped);
    // lines after the input closed are dropped without an error
    EXPECT_TRUE((*p)->write_line(ToBinaryInput{}).has_value());
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(TranslationProcess, TerminateKillsAChildThatNeverExits) {
    auto [tx, rx] = unbounded_channel<KeyCmd>();
    auto p = spawn_reading(helper("never_reads.sh"), std::move(tx));
    ASSERT_TRUE(p.has_value()) << p.error().text;
    const pid_t pid = (*p)->pid();
    EXPECT_EQ((*p)->terminate(), TerminateOutcome::Killed);
    // Signal 0 only checks whether the pid exists. It fails here because the killed child was also
    // reaped.
    EXPECT_NE(::kill(pid, 0), 0);  // reaped: no such process, not a zombie
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(TranslationProcess, WriteToAStalledChildGivesUp) {
    auto [tx, rx] = unbounded_channel<KeyCmd>();
    auto p = spawn_reading(helper("never_reads.sh"), std::move(tx));
    ASSERT_TRUE(p.has_value()) << p.error().text;
    // far more than a pipe holds
    const std::string big(4 << 20, 'x');
    // 4 MiB is far more than a pipe holds, so with nobody reading, the 50 ms deadline expires as
    // TimedOut.
    auto w = (*p)->write_line(ToBinaryEvent{big}, DeadlineMs(50));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().kind, IoKind::TimedOut);

    // a write without a useful limit is woken by closing the input
    std::thread closer([&] { (*p)->close_stdin(); });
    // With no usable deadline, this write ends only when another thread closes the input. It may
    // also have finished first, which is why a failure is checked only if one occurred.
    auto w2 = (*p)->write_line(ToBinaryEvent{big}, DeadlineMs(UINT64_MAX));
    closer.join();
    if (!w2) {
        EXPECT_EQ(w2.error().kind, IoKind::BrokenPipe);
    }
    EXPECT_EQ((*p)->terminate(), TerminateOutcome::Killed);
}

TEST(TranslationProcess, WriteToAGoneChildIsAnError) {
    auto [tx, rx] = unbounded_channel<KeyCmd>();
    auto p = spawn_reading(helper("exit_at_once.sh"), std::move(tx));
    ASSERT_TRUE(p.has_value()) << p.error().text;
    EXPECT_EQ(rx.recv(), std::nullopt);  // its output ended
    // Writes may still fit in the pipe until the child's end of it is closed.
    IoResult<void> w;
    // The pipe buffer can still accept writes after the child has gone, so the write is repeated
    // until one fails.
    ASSERT_TRUE(testing::wait_until([&] { return !(w = (*p)->write_line(ToBinaryInput{})); }));
    EXPECT_EQ(w.error().kind, IoKind::BrokenPipe);
    EXPECT_EQ((*p)->terminate(), TerminateOutcome::Exited);
}

}  // namespace
}  // namespace kiv
