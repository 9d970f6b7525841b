/*
 * Tests of spawn, Input, Output and Child that start real programs from /bin. `sh` wraps a script
 * for /bin/sh -c, `read_to_end` drains an Output until its end, and `sigpending_pending` is
 * replaced by `sigpipe_pending`, which shows whether a SIGPIPE was raised and left waiting instead
 * of delivered. Each test that starts a child waits for it, or kills it and then waits, before it
 * ends.
 */
#include "proc/proc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/child.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"

namespace kiv::proc {
namespace {

using ::testing::HasSubstr;

std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

// Everything the child writes until its output ends (within the guard: an
// output that never ends, say a descriptor left open, ends the program).
std::string read_to_end(Output& out) {
    return testing::within_guard([&] {
        std::string text;
        char buf[512];
        for (;;) {
            auto n = out.read(buf);
            // A read error fails the test but still returns the text read so far.
            if (!n) {
                ADD_FAILURE() << n.error().text;
                return text;
            }
            // A count of 0 is the end of the output: every write end is closed.
            if (*n == 0) return text;
            text.append(buf, *n);
        }
    });
}

bool sigpipe_pending() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // A SIGPIPE left pending here would show that a write raised one while it was blocked.
    return sigismember(&pending, SIGPIPE) == 1;
}

TEST(Spawn, InputReachesTheChildAndItsOutputComesBack) {
    auto p = spawn({"/bin/cat"});
    ASSERT_TRUE(p.has_value()) << p.error().text;
    // UINT64_MAX serves as a stall limit that this test never reaches.
    auto w = p->input->write_all("one line\nand a half", DeadlineMs(UINT64_MAX));
    ASSERT_TRUE(w.has_value()) << w.error().text;
    EXPECT_TRUE(*w);
    // Closing the input lets cat read the end of its input and exit, which ends its output.
    p->input->close();
    EXPECT_EQ(read_to_end(*p->output), "one line\nand a half");
    ASSERT_TRUE(p->child->wait().has_value());
    EXPECT_TRUE(p->child->reaped());
    // Once closed, writes are refused without an error and nothing is sent.
    auto after = p->input->write_all("late", DeadlineMs(UINT64_MAX));
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(*after);
}

TEST(Spawn, StartFailures) {
    testing::TempDir dir("kiv-proc");
    const auto plain = dir.path() / "not-executable";
    // The file is a script with an interpreter line but without the execute bit, so exec refuses
    // it.
    std::ofstream(plain) << "#!/bin/sh\n";
    ::chmod(plain.c_str(), 0644);  // no execute bit: refused to every user
    struct Case {
        std::vector<std::string> argv;
        IoKind kind;
    };
    const Case cases[] = {
        {{"/nonexistent/program"}, IoKind::NotFound},
        {{plain.string()}, IoKind::PermissionDenied},
        {{}, IoKind::InvalidInput},
        {{"/bin/echo", std::string("a\0b", 3)}, IoKind::InvalidInput},
    };
    for (const auto& c : cases) {
        auto p = spawn(c.argv);
        ASSERT_FALSE(p.has_value()) << (c.argv.empty() ? "" : c.argv.front());
        EXPECT_EQ(p.error().kind, c.kind) << p.error().text;
    }
}

TEST(Spawn, ChildGetsDefaultSignalsOnlyStdioAndOurStandardError) {
    ::testing::internal::CaptureStderr();
    // The result is declared outside the scope below so that `shed` is gone again before the
    // checks run.
    IoResult<Spawned> p = std::unexpected(IoError{});
    {
        const testing::ParentStateToShed shed;
        // The script checks from inside the child that descriptor 200 is closed and that no signal
        // is blocked or ignored, whatever `shed` sets up in this process while spawn runs; exec
        // keeps the shell's pid, so /proc/self is that same process.
        p = spawn(sh("echo to-stderr >&2; if [ -e /proc/$$/fd/200 ]; then echo fd200=open; else echo fd200=closed; fi;"
                     " exec grep -E '^(SigBlk|SigIgn)' /proc/self/status"));
    }
    ASSERT_TRUE(p.has_value()) << p.error().text;
    const std::string out = read_to_end(*p->output);
    ASSERT_TRUE(p->child->wait().has_value());
    const std::string err = ::testing::internal::GetCapturedStderr();
    // SigBlk and SigIgn are hex bit masks, and all zeros means no signal is blocked or ignored.
    EXPECT_EQ(out, "fd200=closed\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    EXPECT_THAT(err, HasSubstr("to-stderr\n"));
}

TEST(Input, WriteToAStalledChildGivesUpAndCloseWakesAWaitingWrite) {
    auto p = spawn({"/bin/sleep", "100000"});
    ASSERT_TRUE(p.has_value()) << p.error().text;
    // 4 << 20 is 4194304 bytes.
    const std::string big(4 << 20, 'x');  // far more than a pipe holds
    // sleep never reads, so once the pipe is full no byte moves for 50 ms and the write gives up.
    auto w = p->input->write_all(big, DeadlineMs(50));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().kind, IoKind::TimedOut);

    // Without a useful limit only closing the input ends the write: it was
    // either woken while it waited or found the input closed.
    std::thread closer([&] { p->input->close(); });
    auto w2 = p->input->write_all(big, DeadlineMs(UINT64_MAX));
    closer.join();
    if (w2) {
        EXPECT_FALSE(*w2);
    } else {
        EXPECT_EQ(w2.error().kind, IoKind::BrokenPipe);
        EXPECT_EQ(w2.error().text, "the child's input was closed");
    }
    // The child is killed and reaped so that `sleep 100000` does not outlive the test.
    ASSERT_TRUE(p->child->kill().has_value());
    ASSERT_TRUE(p->child->wait().has_value());
}

TEST(Input, WriteToAGoneChildIsBrokenPipeNotASignal) {
    auto p = spawn({"/bin/true"});
    ASSERT_TRUE(p.has_value()) << p.error().text;
    ASSERT_TRUE(p->child->wait().has_value());  // its end of the pipe is gone now
    EXPECT_EQ(read_to_end(*p->output), "");
    auto w = p->input->write_all("x", DeadlineMs(UINT64_MAX));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().kind, IoKind::BrokenPipe);
    // The failure comes from write's EPIPE rather than from a delivered signal.
    EXPECT_EQ(w.error().os_code, EPIPE);
    EXPECT_FALSE(sigpipe_pending());
}

TEST(Child, PollKillAndWait) {
    auto p = spawn({"/bin/sleep", "100000"});
    ASSERT_TRUE(p.has_value()) << p.error().text;
    Child& child = *p->child;
    auto ended = child.try_wait();
    ASSERT_TRUE(ended.has_value());
    EXPECT_FALSE(*ended);
    ASSERT_TRUE(child.kill().has_value());
    ASSERT_TRUE(child.wait().has_value());
    EXPECT_TRUE(child.reaped());
    // Signal 0 only checks whether the process exists; a zombie would still exist.
    EXPECT_NE(::kill(child.pid(), 0), 0) << "reaped: no such process, not a zombie";
    EXPECT_EQ(child.kill().error().kind, IoKind::NotFound);
    // Once reaped, try_wait answers true from the flag without calling waitpid.
    EXPECT_TRUE(child.try_wait().value());
    EXPECT_TRUE(child.wait().has_value());
    EXPECT_EQ(read_to_end(*p->output), "");
}

TEST(Child, ReapedElsewhereIsNeverSignalled) {
    auto p = spawn({"/bin/true"});
    ASSERT_TRUE(p.has_value()) << p.error().text;
    int status = 0;
    // The child is reaped directly, without going through Child, so that Child later sees ECHILD.
    ASSERT_EQ(::waitpid(p->child->pid(), &status, 0), p->child->pid());
    auto ended = p->child->try_wait();
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error().os_code, ECHILD);
    EXPECT_TRUE(p->child->reaped());
    EXPECT_EQ(p->child->kill().error().kind, IoKind::NotFound);
}

}  // namespace
}  // namespace kiv::proc
