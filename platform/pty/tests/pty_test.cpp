#include "pty/pty.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "base/testing/spawn_hook.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"

namespace kiv::pty {
namespace {

namespace fs = std::filesystem;

// Waits for output and takes it, as the output reader does: the count read,
// 0 at the end of the output.
IoResult<size_t> read_some(Reader& r, std::span<std::byte> buf) {
    for (;;) {
        auto n = r.read_available(buf);
        if (n || n.error().kind != IoKind::WouldBlock) return n;
        auto ready = r.wait_readable(-1);
        if (!ready && ready.error().kind != IoKind::Interrupted) return std::unexpected(std::move(ready.error()));
    }
}

// Reads the terminal's output until it ends (within the guard: an output
// that never ends, say a holder of the terminal left behind, ends the program).
std::string read_all(Reader& r) {
    return testing::within_guard([&] {
        std::string out;
        std::byte buf[512];
        while (true) {
            auto n = read_some(r, buf);
            if (!n) {
                if (n.error().kind == IoKind::Interrupted) continue;
                ADD_FAILURE() << n.error().text;
                return out;
            }
            if (*n == 0) return out;
            out.append(reinterpret_cast<const char*>(buf), *n);
        }
    });
}

CommandBuilder sh(const std::string& script) {
    CommandBuilder cmd("/bin/sh");
    cmd.arg("-c");
    cmd.arg(script);
    return cmd;
}

TEST(Open, GivesTheRequestedSize) {
    auto pair = open(Size{33, 101, 0, 0});
    ASSERT_TRUE(pair.has_value()) << pair.error().text;
    auto size = pair->master->size();
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->rows, 33);
    EXPECT_EQ(size->cols, 101);
    ASSERT_TRUE(pair->master->resize(Size{10, 20, 0, 0}).has_value());
    EXPECT_EQ(pair->master->size()->rows, 10);
}

TEST(Open, WriterIsTakenOnceReadersAreClones) {
    auto pair = open(Size{});
    ASSERT_TRUE(pair.has_value());
    EXPECT_TRUE(pair->master->clone_reader().has_value());
    EXPECT_TRUE(pair->master->clone_reader().has_value());
    EXPECT_TRUE(pair->master->take_writer().has_value());
    auto again = pair->master->take_writer();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text, "the input writer was already taken");
}

TEST(Spawn, OutputEndsWithTheChild) {
    auto pair = open(Size{});
    ASSERT_TRUE(pair.has_value());
    auto child = pair->slave->spawn(sh("echo hello; exit 3"));
    ASSERT_TRUE(child.has_value()) << child.error().text;
    pair->slave.reset();
    auto reader = pair->master->clone_reader();
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(read_all(**reader), "hello\r\n");
    auto st = (*child)->wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, 3u);
    EXPECT_FALSE(st->signal.has_value());
}

TEST(Spawn, UsesThePathOfTheCommandsEnvironment) {
    char tmpl[] = "/tmp/kiv-pty-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    fs::create_symlink("/bin/sh", dir + "/kiv-own-shell");
    auto pair = open(Size{});
    ASSERT_TRUE(pair.has_value());
    CommandBuilder cmd("kiv-own-shell");
    cmd.arg("-c");
    cmd.arg("echo found");
    cmd.env("PATH", dir);
    auto child = pair->slave->spawn(cmd);
    ASSERT_TRUE(child.has_value()) << child.error().text;
    pair->slave.reset();
    auto reader = pair->master->clone_reader();
    EXPECT_EQ(read_all(**reader), "found\r\n");
    EXPECT_EQ((*child)->wait()->code, 0u);
    fs::remove_all(dir);
}

TEST(Spawn, MissingProgramFailsInTheSpawnCall) {
    auto pair = open(Size{});
    ASSERT_TRUE(pair.has_value());
    auto child = pair->slave->spawn(CommandBuilder("/no/such/program"));
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().text,
              "failed to execute \"/no/such/program\": No such file or directory (os error 2)");
}

// A failed start names the step that failed: the process that could not be
// made, or the program, also when its working folder is gone by the time the
// failure is reported.
TEST(Spawn, AFailedStartNamesItsStep) {
    struct Case {
        const char* name;
        testing::SpawnHook hook;
        std::string error;
    };
    testing::TempDir dir;
    const fs::path folder = dir.path() / "work";
    const Case cases[] = {
        {"no process", {[] { return EAGAIN; }, nullptr},
         "failed to start the process: Resource temporarily unavailable (os error 11)"},
        {"folder gone after the start", {nullptr, [&](int) { fs::remove(folder); }},
         "failed to execute \"/no/such/program\": No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directory(folder);
        auto pair = open(Size{});
        ASSERT_TRUE(pair.has_value());
        CommandBuilder cmd("/no/such/program");
        cmd.cwd(folder.string());
        testing::spawn_hook() = c.hook;
        auto child = pair->slave->spawn(cmd);
        testing::spawn_hook() = {};
        ASSERT_FALSE(child.has_value());
        EXPECT_EQ(child.error().text, c.error);
    }
}

TEST(Spawn, BareNameIsNeverTakenFromTheWorkingFolder) {
    char tmpl[] = "/tmp/kiv-pty-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string name = "kiv-only-in-the-work-folder";
    {
        std::ofstream script(dir + "/" + name);
        script << "#!/bin/sh\necho ran\n";
    }
    ASSERT_EQ(::chmod((dir + "/" + name).c_str(), 0755), 0);
    ASSERT_FALSE(fs::exists(fs::current_path() / name));
    // Found neither on PATH nor beside this process: the folder the child
    // starts in is no search location, with or without a PATH.
    for (bool with_path : {true, false}) {
        SCOPED_TRACE(with_path ? "PATH set" : "PATH unset");
        auto pair = open(Size{});
        ASSERT_TRUE(pair.has_value());
        // A command without PATH is built while this process has none.
        const char* p = std::getenv("PATH");
        const std::string saved = p ? p : "";
        if (!with_path) ::unsetenv("PATH");
        CommandBuilder cmd(name);
        if (p) ::setenv("PATH", saved.c_str(), 1);
        if (with_path) cmd.env("PATH", "/usr/bin:/bin");
        cmd.cwd(dir);
        auto child = pair->slave->spawn(cmd);
        EXPECT_FALSE(child.has_value()) << "the file in the working folder ran";
        if (!child) {
            EXPECT_NE(child.error().text.find("No such file or directory"), std::string::npos) << child.error().text;
        } else {
            (void)(*child)->wait();
        }
    }
    fs::remove_all(dir);
}

TEST(Spawn, TextExecCannotCarryIsRefused) {
    using namespace std::string_literals;
    auto pair = open(Size{});
    ASSERT_TRUE(pair.has_value());
    struct Row {
        CommandBuilder cmd;
        std::string error;
    };
    std::vector<Row> rows;
    rows.push_back({CommandBuilder("/bin/sh\0x"s), "the program name contains a NUL byte"});
    rows.push_back({sh("echo\0 rm"s), "argument 2 contains a NUL byte"});
    rows.push_back({sh("true"), "an environment variable name is empty or contains \"=\" or a NUL byte"});
    rows.back().cmd.env("PATH=/elsewhere:", "x");
    rows.push_back({sh("true"), "the value of environment variable KIV_X contains a NUL byte"});
    rows.back().cmd.env("KIV_X", "a\0b"s);
    for (const auto& r : rows) {
        auto child = pair->slave->spawn(r.cmd);
        ASSERT_FALSE(child.has_value());
        EXPECT_EQ(child.error().text, r.error);
    }
}

TEST(Spawn, LeakedDescriptorsAreClosedInTheChild) {
    int leak[2];
    ASSERT_EQ(::pipe(leak), 0);  // deliberately without close-on-exec
    auto pair = open(Size{});
    ASSERT_TRUE(pair.has_value());
    std::string script = "for n in " + std::to_string(leak[0]) + " " + std::to_string(leak[1]) +
                         "; do [ -e /proc/$$/fd/$n ] && echo open $n; done; echo checked";
    auto child = pair->slave->spawn(sh(script));
    ASSERT_TRUE(child.has_value());
    pair->slave.reset();
    auto reader = pair->master->clone_reader();
    EXPECT_EQ(read_all(**reader), "checked\r\n");
    (*child)->wait();
    ::close(leak[0]);
    ::close(leak[1]);
}

TEST(Writer, FullInputFailsOnceTheChildSideCloses) {
    auto pair = open(Size{});
    ASSERT_TRUE(pair.has_value());
    // The child never reads its input and ends after it was asked to.
    auto child = pair->slave->spawn(sh("stty raw -echo; printf go; sleep 0.2"));
    ASSERT_TRUE(child.has_value());
    pair->slave.reset();
    auto reader = pair->master->clone_reader();
    auto writer = pair->master->take_writer();
    ASSERT_TRUE(reader.has_value() && writer.has_value());
    std::byte buf[16];
    ASSERT_TRUE(read_some(**reader, buf).has_value());
    std::string big(1 << 20, 'x');
    auto r = (*writer)->write_all(std::as_bytes(std::span(big.data(), big.size())));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().kind == IoKind::BrokenPipe || r.error().os_code == EIO) << r.error().text;
    EXPECT_EQ((*child)->wait()->code, 0u);
}

// What the child wrote and no reader took yet is seen, also after the child
// ended and beyond the line discipline's own buffer (4095 bytes, all that a
// byte count there shows), and a read that finds nothing has left nothing of
// it. The test's own slave descriptor holds the terminal, as a process the
// child left behind would.
TEST(Master, HoldsOutputUntilAReaderTookAllOfIt) {
    for (const std::size_t bytes : {std::size_t{6}, std::size_t{8000}}) {
        SCOPED_TRACE(bytes);
        auto pair = open(Size{});
        ASSERT_TRUE(pair.has_value());
        EXPECT_EQ(pair->master->holds_output(), false);
        auto child = pair->slave->spawn(sh("head -c " + std::to_string(bytes) + " /dev/zero | tr '\\0' x"));
        ASSERT_TRUE(child.has_value()) << child.error().text;
        EXPECT_EQ((*child)->wait()->code, 0u);
        EXPECT_EQ(pair->master->holds_output(), true);
        auto reader = pair->master->clone_reader();
        ASSERT_TRUE(reader.has_value());
        std::byte buf[8192];
        ASSERT_EQ((*reader)->read_available(std::span(buf, 2)), size_t{2});
        EXPECT_EQ(pair->master->holds_output(), true);
        std::size_t got = 2;
        for (;;) {
            auto n = (*reader)->read_available(buf);
            if (!n) {
                EXPECT_EQ(n.error().kind, IoKind::WouldBlock) << n.error().text;
                break;
            }
            ASSERT_GT(*n, 0u);
            got += *n;
        }
        EXPECT_EQ(got, bytes);
        EXPECT_EQ(pair->master->holds_output(), false);
    }
}

// A write that must not wait takes what fits and then nothing, at once,
// while the child reads none of its input.
TEST(Writer, WriteSomeTakesWhatFitsAndNeverWaits) {
    auto pair = open(Size{});
    ASSERT_TRUE(pair.has_value());
    auto child = pair->slave->spawn(sh("stty raw -echo; printf go; exec sleep 300"));
    ASSERT_TRUE(child.has_value()) << child.error().text;
    auto reader = pair->master->clone_reader();
    auto writer = pair->master->take_writer();
    ASSERT_TRUE(reader.has_value() && writer.has_value());
    std::byte buf[16];
    ASSERT_TRUE(read_some(**reader, buf).has_value());  // raw mode is set
    const std::string chunk(1000, 'x');
    const auto bytes = std::as_bytes(std::span(chunk.data(), chunk.size()));
    std::size_t taken = 0;
    for (int i = 0; i < 1000; ++i) {
        auto n = (*writer)->write_some(bytes);
        ASSERT_TRUE(n.has_value()) << n.error().text;
        if (*n == 0) break;
        taken += *n;
    }
    EXPECT_GT(taken, 0u);
    EXPECT_LT(taken, std::size_t{1000} * chunk.size()) << "the input never filled";
    EXPECT_EQ((*writer)->write_some(bytes), size_t{0});
    ASSERT_TRUE((*child)->clone_killer()->kill().has_value());
    EXPECT_EQ((*child)->wait()->code, 1u);
}

// Whether thread `tid` waits in poll now.
bool polling(pid_t tid) {
#ifdef SYS_poll
    return testing::blocked_in_syscall(tid, {SYS_poll, SYS_ppoll});
#else
    return testing::blocked_in_syscall(tid, {SYS_ppoll});
#endif
}

// Runs `call` on a thread of its own, which gives its id first.
template <class F>
std::future<std::invoke_result_t<F&>> on_thread(std::atomic<pid_t>& tid, F call) {
    return std::async(std::launch::async, [&tid, call = std::move(call)]() mutable {
        tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
        return call();
    });
}

// With the child's side held open for good (here by the test's own slave
// descriptor, as by a process the child left behind) and a child that
// neither reads nor writes, a write waiting for room in the full input and a
// reader waiting for output end when the master hangs up; from then on every
// write and every wait fails at once.
TEST(Master, HangingUpEndsEveryWaitOnTheTerminal) {
    auto pair = open(Size{});
    ASSERT_TRUE(pair.has_value());
    auto child = pair->slave->spawn(sh("stty raw -echo; printf go; exec sleep 300"));
    ASSERT_TRUE(child.has_value()) << child.error().text;
    auto reader = pair->master->clone_reader();
    auto writer = pair->master->take_writer();
    ASSERT_TRUE(reader.has_value() && writer.has_value());
    std::byte buf[16];
    ASSERT_EQ(read_some(**reader, buf), size_t{2});  // raw mode is set
    const std::string big(1 << 20, 'x');
    std::atomic<pid_t> writing_tid{0}, waiting_tid{0};
    auto writing = on_thread(writing_tid, [&] { return (*writer)->write_all(std::as_bytes(std::span(big))); });
    auto waiting = on_thread(waiting_tid, [&] { return (*reader)->wait_readable(-1); });
    ASSERT_TRUE(testing::wait_until([&] { return polling(writing_tid.load()) && polling(waiting_tid.load()); }));
    ASSERT_TRUE(pair->master->hang_up().has_value());
    const bool write_ended = writing.wait_for(testing::WAIT_LIMIT) == std::future_status::ready;
    const bool wait_ended = waiting.wait_for(testing::WAIT_LIMIT) == std::future_status::ready;
    if (!write_ended || !wait_ended) {
        // Closing the child's side ends them as before, so the test fails instead of hanging.
        pair->slave.reset();
        (void)(*child)->clone_killer()->kill();
        FAIL() << (write_ended ? "" : "the write still waits; ") << (wait_ended ? "" : "the reader still waits");
    }
    const auto written = writing.get();
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind, IoKind::BrokenPipe);
    EXPECT_EQ(written.error().text, "pty write: the terminal was hung up");
    const auto waited = waiting.get();
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error().text, "pty poll: the terminal was hung up");

    EXPECT_TRUE(pair->master->hang_up().has_value());
    EXPECT_EQ((*writer)->write_some(std::as_bytes(std::span(big))).error().kind, IoKind::BrokenPipe);
    EXPECT_EQ((*writer)->write_all(std::as_bytes(std::span(big))).error().kind, IoKind::BrokenPipe);
    EXPECT_FALSE((*writer)->write_all({}).has_value()) << "an empty write after the hang-up succeeded";
    EXPECT_EQ((*reader)->wait_readable(0).error().kind, IoKind::BrokenPipe);
    ASSERT_TRUE((*child)->clone_killer()->kill().has_value());
    EXPECT_EQ((*child)->wait()->code, 1u);
}

// The child's side closes only once its last holder lets it go: here a
// process the child left behind.
TEST(Master, TheChildSideClosesWithItsLastHolder) {
    auto pair = open(Size{});
    ASSERT_TRUE(pair.has_value());
    auto child = pair->slave->spawn(sh("trap '' HUP; sleep 300 & echo $!"));
    ASSERT_TRUE(child.has_value()) << child.error().text;
    pair->slave.reset();
    EXPECT_EQ((*child)->wait()->code, 0u);
    auto reader = pair->master->clone_reader();
    ASSERT_TRUE(reader.has_value());
    std::string line;
    std::byte buf[64];
    while (line.find('\n') == std::string::npos) {
        auto n = read_some(**reader, buf);
        ASSERT_TRUE(n.has_value() && *n > 0);
        line.append(reinterpret_cast<const char*>(buf), *n);
    }
    EXPECT_EQ(pair->master->child_side_closed(), false);
    ASSERT_EQ(::kill(std::stoi(line), SIGKILL), 0);
    EXPECT_TRUE(testing::wait_until([&] { return pair->master->child_side_closed() == true; }));
}

TEST(Kill, KilledReportsOneOtherSignalsAreOffset) {
    // One terminal per child: a terminal controls one session only.
    auto pair = open(Size{});
    auto other = open(Size{});
    ASSERT_TRUE(pair.has_value() && other.has_value());
    auto killed = pair->slave->spawn(sh("sleep 1000"));
    auto termed = other->slave->spawn(sh("kill -TERM $$"));
    ASSERT_TRUE(killed.has_value());
    ASSERT_TRUE(termed.has_value());
    auto killer = (*killed)->clone_killer();
    EXPECT_TRUE(killer->kill().has_value());
    auto st = (*killed)->wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, 1u);
    EXPECT_EQ(st->signal, SIGKILL);
    EXPECT_EQ((*termed)->wait()->code, 128u + SIGTERM);
    // Once reaped, the pid may belong to someone else: no signal is sent.
    auto after = killer->kill();
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().kind, IoKind::NotFound);
    EXPECT_EQ((*killed)->wait()->code, 1u);
}

}  // namespace
}  // namespace kiv::pty
