#include "session.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "codec.h"
#include "msg.h"
#include "support/conn_pair.h"

namespace kiv {
namespace {

using json::Value;

using Conn = testing::ConnPair;

// A client that has been told "exit" must not find the session any more. The
// viewer's connection is kept busy by a write that cannot finish, so the
// watcher is held up after telling the controller and before it is done.
TEST(ExitWatcher, TheSessionIsGoneFromTheTableBeforeAnyoneHearsOfTheExit) {
    Conn ctl, viewer;
    auto pty = spawn_program("sh", {"-c", "read x; exit 7"}, pty_size(24, 80), std::nullopt, {});
    ASSERT_TRUE(pty.has_value()) << pty.error().display();
    auto log = std::make_shared<SharedOutputLog>(std::uint64_t{1}, std::size_t{16}, std::string(), std::uint16_t{24},
                                                 std::uint16_t{80});
    {
        std::lock_guard lock(log->mutex);
        log->log.attach_controller(ctl.writer, std::nullopt, 0);
        log->log.attach_viewer(viewer.writer, 0);
    }
    auto table = std::make_shared<SessionTable>();
    table->sessions.emplace(1, Session{*pty, nullptr, {}, log, "", nullptr});

    // Once its "size" is read, the viewer's writer is idle; then a write far
    // beyond the socket's buffer holds it until the client goes away.
    auto size = read_frame(viewer.client);
    ASSERT_TRUE(size.has_value());
    ASSERT_EQ(size->kind, "size");
    std::thread blocker([w = viewer.writer] { (void)w->write_all(std::string(std::size_t{64} << 20, 'x')); });
    pollfd ready{viewer.client.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, -1), 1);  // the blocker holds the writer now

    start_exit_watcher(*pty, log, table, 1);
    const char newline = '\n';
    ASSERT_TRUE(write_input(**pty, std::as_bytes(std::span(&newline, 1))).has_value());

    auto exit = read_frame(ctl.client);
    ASSERT_TRUE(exit.has_value()) << exit.error().text;
    EXPECT_EQ(exit->kind, "exit");
    EXPECT_EQ(exit->payload, (Value{{"session_id", 1}, {"code", 7}}));
    {
        std::lock_guard lock(table->mutex);
        EXPECT_EQ(table->sessions.count(1), 0u);
    }

    viewer.client = localsock::Stream();  // the blocked write fails, and so does the watcher's
    blocker.join();
}

}  // namespace
}  // namespace kiv
