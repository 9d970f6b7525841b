/*
 * Drives the terminal layer end to end: most tests spawn the helper child (its first argument
 * picks what it does) under a pseudo-terminal, start the output reader with a sink that feeds a
 * shared Collector, and then check the collected text, the exit code or the returned error.
 * Session bundles what one start leaves behind, and finish waits first for the child and then for
 * the reader thread, so every chunk has reached the collector before a test looks at it. A few
 * tests check error texts, sizes or built commands without starting a child.
 */
#include "term/pty.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "term/reader.h"
#include "term_fixture.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing_term::child_program;
using testing_term::Collector;

// What one start leaves a test; `pty` stays null when the spawn failed, so tests assert it before
// any use.
struct Session {
    std::shared_ptr<Pty> pty;
    // Held through a shared_ptr so the sink on the reader thread keeps the collector alive even
    // after the Session is gone.
    std::shared_ptr<Collector> out = std::make_shared<Collector>();
    ReaderHandle reader;
};

// Starts the helper child with `args` and its output reader.
Session start(std::vector<std::string> args, std::optional<std::string> cwd = std::nullopt,
              std::vector<std::pair<std::string, std::string>> env = {}, PtySize size = pty_size(24, 80)) {
    Session s;
    auto pty = spawn_program(child_program(), args, size, cwd, env);
    EXPECT_TRUE(pty.has_value()) << (pty ? "" : pty.error().fmt());
    // The failed spawn is already recorded by the EXPECT above; the caller's ASSERT on `pty` stops
    // the test.
    if (!pty) return s;
    s.pty = *pty;
    auto out = s.out;
    // The sink captures the shared collector, not the Session: the Session is returned by copy, so
    // a reference to `s` would dangle.
    auto reader = start_pty_reader(*s.pty, [out](std::span<const std::byte> c) { (*out)(c); });
    EXPECT_TRUE(reader.has_value());
    if (reader) s.reader = *reader;
    return s;
}

// Waits for the child and for the end of its output.
uint32_t finish(Session& s) {
    auto st = testing::within_guard([&] { return wait_pty(*s.pty); });
    EXPECT_TRUE(st.has_value());
    // The reader ends only at end of output, so a join that times out means the terminal stayed
    // open after the child ended.
    EXPECT_TRUE(s.reader.thread.join_for(testing::WAIT_LIMIT)) << "the reader never ended";
    // 999 marks a failed wait; no row in these tests expects it (they expect 0, 7, 143 and 137).
    return st ? st->code : 999;
}

TEST(PtyError, DisplayTexts) {
    EXPECT_EQ(PtyError::open("no ptys").fmt(), "failed to open a pty: no ptys");
    EXPECT_EQ(PtyError::spawn("gone").fmt(), "failed to spawn a child under the pty: gone");
    EXPECT_EQ(PtyError::io(IoError::make(IoKind::Other, "bad fd")).fmt(), "surface i/o failed: bad fd");
    EXPECT_EQ(PtyError::writer_taken().fmt(), "the surface writer was already taken");
    EXPECT_EQ(PtyError::reader_taken().fmt(), "the surface reader was already taken");
    // Formatting through fmt must give the same text as fmt().
    EXPECT_EQ(fmt::format("spawn failed: {}", PtyError::reader_taken()),
              "spawn failed: the surface reader was already taken");
}

TEST(PtySize, PixelsAreZero) {
    PtySize s = pty_size(24, 80);
    EXPECT_EQ(s.rows, 24);
    EXPECT_EQ(s.cols, 80);
    EXPECT_EQ(s.pixel_width, 0);
    EXPECT_EQ(s.pixel_height, 0);
}

TEST(Pty, RunsTheProgramWithItsArgumentsInOrder) {
    Session s = start({"args", "one", "two words"});
    ASSERT_TRUE(s.pty);
    EXPECT_TRUE(pty_pid(*s.pty).has_value());
    EXPECT_EQ(finish(s), 0u);
    EXPECT_NE(s.out->all().find("args [one] [two words]"), std::string::npos) << s.out->all();
}

TEST(Pty, ProgramThatCannotRunIsASpawnError) {
    char tmpl[] = "/tmp/kiv-pty-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::ofstream(dir + "/noexec") << "#!/bin/sh\n";
    ::chmod((dir + "/noexec").c_str(), 0644);
    // A bare name not on PATH, a missing path, a file without execute permission and a folder must
    // each fail at spawn time with a Spawn error.
    for (std::string name : {std::string("kiv-surely-missing-program"), dir + "/missing", dir + "/noexec", dir}) {
        SCOPED_TRACE(name);
        auto pty = spawn_program(name, {}, pty_size(24, 80), std::nullopt, {});
        ASSERT_FALSE(pty.has_value());
        EXPECT_EQ(pty.error().kind(), PtyError::Kind::Spawn);
        EXPECT_TRUE(pty.error().fmt().starts_with("failed to spawn a child under the pty: "))
            << pty.error().fmt();
    }
    fs::remove_all(dir);
}

TEST(Pty, ScriptRunsThroughTheCommandInterpreterWithItsArguments) {
    char tmpl[] = "/tmp/kiv-pty-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    // The upper-case extension matters: the name is given without one, so the file must be found
    // by adding a PATHEXT extension, whose letter case is kept on a case-significant file system.
    std::ofstream(dir + "/job.CMD") << "echo\n";
    PtyCommand cmd = program_command(dir + "/job", {"a", "b"}, std::nullopt, {});
    // This is what resolve_program gives for a Script: cmd.exe with /d /c and the found path, then
    // the request's own arguments.
    EXPECT_EQ(cmd.argv(), (std::vector<std::string>{"cmd.exe", "/d", "/c", dir + "/job.CMD", "a", "b"}));
    // Without an interpreter of that name the spawn fails honestly.
    auto pty = spawn_program(dir + "/job", {"a", "b"}, pty_size(24, 80), std::nullopt, {{"PATH", dir}});
    ASSERT_FALSE(pty.has_value());
    EXPECT_EQ(pty.error().kind(), PtyError::Kind::Spawn);
    EXPECT_NE(pty.error().fmt().find("cmd.exe"), std::string::npos) << pty.error().fmt();
    fs::remove_all(dir);
}

TEST(Pty, RequestEnvironmentReplacesOnlyWhatItNames) {
    ::setenv("KIV_TERM_TEST_KEEP", "inherited", 1);
    ::setenv("KIV_TERM_TEST_SET", "inherited", 1);
    // Of two entries with one name the later wins; a name differing only in case is a separate
    // variable; an unnamed inherited variable stays.
    PtyCommand cmd = program_command(child_program(), {}, std::nullopt,
                                     {{"KIV_TERM_TEST_SET", "first"}, {"KIV_TERM_TEST_SET", "request"},
                                      {"kiv_term_test_set", "other name"}});
    EXPECT_EQ(cmd.get_env("KIV_TERM_TEST_KEEP"), "inherited");
    EXPECT_EQ(cmd.get_env("KIV_TERM_TEST_SET"), "request");
    EXPECT_EQ(cmd.get_env("kiv_term_test_set"), "other name");

    Session s = start({"env", "KIV_TERM_TEST_SET"}, std::nullopt, {{"KIV_TERM_TEST_SET", "request"}});
    ASSERT_TRUE(s.pty);
    EXPECT_EQ(finish(s), 0u);
    EXPECT_NE(s.out->all().find("env request"), std::string::npos) << s.out->all();
}

TEST(Pty, WorkingFolderFallsBackToHome) {
    char tmpl[] = "/tmp/kiv-pty-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Canonical, since the child's getcwd reports the resolved path and a temporary folder reached
    // through a link would not match.
    std::string home = fs::canonical(tmpl);
    fs::create_directory(home + "/work");
    struct Row {
        std::optional<std::string> cwd;
        std::string want;
    };
    // An existing folder is used as given; a missing one and none at all both fall back to HOME.
    for (const Row& r : {Row{home + "/work", home + "/work"}, Row{home + "/no-such-folder", home},
                         Row{std::nullopt, home}}) {
        SCOPED_TRACE(r.cwd.value_or("(none)"));
        Session s = start({"cwd"}, r.cwd, {{"HOME", home}});
        ASSERT_TRUE(s.pty);
        EXPECT_EQ(finish(s), 0u);
        // The terminal turns the child's "\n" into "\r\n", hence the expected line end.
        EXPECT_NE(s.out->all().find("cwd " + r.want + "\r\n"), std::string::npos) << s.out->all();
    }
    fs::remove_all(home);
}

TEST(Pty, SecondReaderTakeIsRefused) {
    Session s = start({"exit", "0"});
    ASSERT_TRUE(s.pty);
    auto again = take_reader(*s.pty);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), PtyError::Kind::ReaderTaken);
    EXPECT_EQ(again.error().fmt(), "the surface reader was already taken");
    // The Pty refuses a second reader take with ReaderTaken, and start_pty_reader passes that
    // error on without starting a thread.
    auto second = start_pty_reader(*s.pty, [](std::span<const std::byte>) {});
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind(), PtyError::Kind::ReaderTaken);
    finish(s);
}

TEST(Pty, KillThenWaitGivesOneAndWaitIsCached) {
    Session s = start({"hang"});
    ASSERT_TRUE(s.pty);
    ASSERT_TRUE(s.out->wait_for("ready"));
    // A pending wait must not hold up the kill.
    std::optional<std::expected<ExitStatus, PtyError>> waited;
    // This wait blocks until the kill lands, so the kill must go through while another thread is
    // in wait_pty.
    std::thread waiter([&] { waited = wait_pty(*s.pty); });
    EXPECT_TRUE(kill_pty(*s.pty).has_value());
    testing::within_guard([&] { waiter.join(); });
    ASSERT_TRUE(waited && waited->has_value());
    // A child ended by kill_pty reports 1; the second wait and the second kill must give the same
    // result without blocking.
    EXPECT_EQ((*waited)->code, 1u);
    auto again = wait_pty(*s.pty);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->code, 1u);
    EXPECT_TRUE(kill_pty(*s.pty).has_value());
    EXPECT_TRUE(s.reader.thread.join_for(testing::WAIT_LIMIT)) << "the reader never ended";
}

TEST(Pty, ExitCodes) {
    struct Row {
        std::vector<std::string> args;
        uint32_t code;
    };
    // A child that dies of a signal reports 128 plus the signal number: 15 gives 143, 9 gives 137.
    for (const Row& r : {Row{{"exit", "0"}, 0}, Row{{"exit", "7"}, 7}, Row{{"raise", "15"}, 128 + 15},
                         Row{{"raise", "9"}, 128 + 9}}) {
        SCOPED_TRACE(r.args[1]);
        Session s = start(r.args);
        ASSERT_TRUE(s.pty);
        EXPECT_EQ(finish(s), r.code);
        // Killing an ended child succeeds and changes nothing.
        EXPECT_TRUE(kill_pty(*s.pty).has_value());
        auto again = wait_pty(*s.pty);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->code, r.code);
    }
}

TEST(Pty, KillTakesTheWholeProcessGroup) {
    // The shell puts sleep in the background and prints its process id, so the test can check that
    // the kill reached more than the direct child.
    auto pty = spawn_program("/bin/sh", {"-c", "sleep 1000 & echo child $!; wait"}, pty_size(24, 80),
                             std::nullopt, {});
    ASSERT_TRUE(pty.has_value());
    auto out = std::make_shared<Collector>();
    auto reader = start_pty_reader(**pty, [out](std::span<const std::byte> c) { (*out)(c); });
    ASSERT_TRUE(reader.has_value());
    // Waiting for the line end makes sure the whole id has arrived before it is parsed.
    ASSERT_TRUE(out->wait_for("\r\n"));
    std::string text = out->all();
    int grandchild = std::atoi(text.substr(text.find("child ") + 6).c_str());
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(kill_pty(**pty).has_value());
    EXPECT_EQ(wait_pty(**pty)->code, 1u);
    // The output ends only once every holder of the terminal is gone.
    EXPECT_TRUE(reader->thread.join_for(testing::WAIT_LIMIT)) << "the reader never ended";
    // It may still be on its way out (its terminal closes before it is a
    // zombie); a survivor would stay running.
    std::string line;
    EXPECT_TRUE(testing::wait_until([&] {
        std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
        line.clear();
        std::getline(stat, line);
        // A missing stat file or state Z counts as ended; a running sleep would keep the loop
        // failing until its limit.
        return line.empty() || line.find(") Z") != std::string::npos;
    })) << line;
}

TEST(Pty, ResizeIsSeenByTheChild) {
    Session s = start({"winch"}, std::nullopt, {}, pty_size(30, 100));
    ASSERT_TRUE(s.pty);
    // The child prints its start size and "ready", then blocks until SIGWINCH, so a resize before
    // "ready" could be missed.
    ASSERT_TRUE(s.out->wait_for("ready"));
    EXPECT_NE(s.out->all().find("size 30 100"), std::string::npos);
    EXPECT_TRUE(resize_pty(*s.pty, pty_size(50, 132)).has_value());
    EXPECT_EQ(finish(s), 0u);
    EXPECT_NE(s.out->all().find("size 50 132"), std::string::npos) << s.out->all();
}

TEST(Pty, ChildInheritsOnlyStandardDescriptors) {
    // Descriptors opened without close-on-exec must not reach the child either.
    int leak[2];
    // Both pipe ends are created without close-on-exec and stay open across the spawn; the child
    // still must list only 0, 1 and 2.
    ASSERT_EQ(::pipe(leak), 0);
    Session s = start({"fds"});
    ASSERT_TRUE(s.pty);
    EXPECT_EQ(finish(s), 0u);
    ::close(leak[0]);
    ::close(leak[1]);
    EXPECT_NE(s.out->all().find("fds 0 1 2\r\n"), std::string::npos) << s.out->all();
}

TEST(Pty, ChildStartsWithDefaultSignals) {
    struct sigaction ign{}, old_pipe{}, old_int{};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, &old_pipe);
    ::sigaction(SIGINT, &ign, &old_int);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    // SIGUSR1 is blocked only around the spawn, and both dispositions are restored right after, so
    // later tests start from the usual state.
    pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    Session s = start({"signals"});
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::sigaction(SIGINT, &old_int, nullptr);
    ASSERT_TRUE(s.pty);
    EXPECT_EQ(finish(s), 0u);
    // The child must get an empty mask and default SIGPIPE and SIGINT handlers whatever the parent
    // set.
    EXPECT_NE(s.out->all().find("mask empty pipe default int default"), std::string::npos) << s.out->all();
}

TEST(Pty, WriteInputReachesTheChildAndEmptyWriteSucceeds) {
    auto pty = spawn_program("/bin/sh", {"-c", "read line; echo got:$line"}, pty_size(24, 80), std::nullopt, {});
    ASSERT_TRUE(pty.has_value());
    auto out = std::make_shared<Collector>();
    auto reader = start_pty_reader(**pty, [out](std::span<const std::byte> c) { (*out)(c); });
    ASSERT_TRUE(reader.has_value());
    // An empty write succeeds; the line then arrives in two writes, text and bytes, which the
    // shell reads as the single line "hello".
    EXPECT_TRUE(write_input(**pty, std::string_view()).has_value());
    EXPECT_TRUE(write_input(**pty, "hel").has_value());
    const std::vector<uint8_t> rest{'l', 'o', '\n'};
    EXPECT_TRUE(write_input(**pty, rest).has_value());
    EXPECT_EQ(wait_pty(**pty)->code, 0u);
    EXPECT_TRUE(reader->thread.join_for(testing::WAIT_LIMIT)) << "the reader never ended";
    EXPECT_NE(out->all().find("got:hello"), std::string::npos) << out->all();
}

}  // namespace
}  // namespace kiv
