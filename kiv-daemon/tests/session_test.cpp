#include "broker/session.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>

#include "base/testing/wait.h"
#include "proto/codec.h"
#include "proto/msg.h"
#include "support/conn_pair.h"

namespace kiv {
namespace {

using json::Value;

using Conn = testing::ConnPair;

// A client that has been told "exit" must not find the session any more, and
// a recipient that reads nothing keeps no other from hearing of the exit. The
// controller, first to be told, has its connection held by a write that
// cannot finish; the viewer is still told.
TEST(ExitWatcher, TheSessionIsGoneBeforeAnyoneHearsAndAPausedRecipientHoldsUpNoOther) {
    Conn ctl, viewer;
    auto pty = spawn_program("sh", {"-c", "read x; exit 7"}, pty_size(24, 80), std::nullopt, {});
    ASSERT_TRUE(pty.has_value()) << pty.error().fmt();
    auto log = std::make_shared<SharedOutputLog>(std::uint64_t{1}, std::size_t{16}, std::string(), std::uint16_t{24},
                                                 std::uint16_t{80});
    log->with_log([&](OutputLog& l) {
        ASSERT_TRUE(l.attach_controller(ctl.writer, std::nullopt, 0).has_value());
        ASSERT_TRUE(l.attach_viewer(viewer.writer, 0).has_value());
    });
    auto table = std::make_shared<SessionTable>();
    table->sessions.emplace(1, Session{*pty, nullptr, {}, log, "", nullptr});

    // A write far beyond the socket's buffer holds the controller's writer
    // until its client goes away.
    std::thread blocker([w = ctl.writer] { (void)w->write_all(std::string(std::size_t{64} << 20, 'x')); });
    // However the test ends: the client goes, so the blocked write fails (and
    // the controller's "exit" after it), and the blocker is joined.
    struct Unblock {
        Conn& conn;
        std::thread& thread;
        ~Unblock() {
            conn.client = localsock::Stream();
            thread.join();
        }
    } unblock{ctl, blocker};
    pollfd ready{ctl.client.fd(), POLLIN, 0};
    // The blocker holds the writer now.
    ASSERT_EQ(::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(testing::WAIT_LIMIT).count())), 1);

    auto watch = start_exit_watcher(*pty, log, table, 1);
    ASSERT_TRUE(watch.has_value()) << watch.error().text;
    watch->go();
    const char newline = '\n';
    ASSERT_TRUE(write_input(**pty, std::as_bytes(std::span(&newline, 1))).has_value());

    std::optional<Envelope> exit;
    for (;;) {
        auto frame = read_frame(viewer.client);
        ASSERT_TRUE(frame.has_value()) << frame.error().text;
        if (frame->kind == "exit") {
            exit = std::move(*frame);
            break;
        }
        EXPECT_TRUE(frame->kind == "size" || frame->kind == "output") << frame->kind;
    }
    EXPECT_EQ(exit->payload, (Value{{"session_id", 1}, {"code", 7}}));
    {
        std::lock_guard lock(table->mutex);
        EXPECT_EQ(table->sessions.count(1), 0u);
    }
}

}  // namespace
}  // namespace kiv
