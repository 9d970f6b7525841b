#include "localsock/localsock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace ls = kiv::localsock;
using kiv::IoKind;

constexpr uid_t NOBODY = 65534;

std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Each test gets its own runtime folder.
class LocalSock : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kiv-ls-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
        dir_ = root_ + "/kiv-core";
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    std::string root_, dir_;
};

TEST_F(LocalSock, BadNamesAreInvalidInput) {
    const std::string names[] = {"", ".", "..", "a/b", std::string("a\0b", 3), std::string(200, 'n')};
    for (const auto& n : names) {
        auto l = ls::listen(n);
        ASSERT_FALSE(l);
        EXPECT_EQ(l.error().kind, IoKind::InvalidInput);
        auto c = ls::connect(n);
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().kind, IoKind::InvalidInput);
    }
    EXPECT_FALSE(std::filesystem::exists(dir_));  // nothing created
}

TEST_F(LocalSock, PrivateFolderAndSocket) {
    auto l = ls::listen("a.sock");
    ASSERT_TRUE(l) << l.error().text;
    struct stat st{};
    ASSERT_EQ(::lstat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    ASSERT_EQ(::lstat(l->path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600U);
}

TEST_F(LocalSock, UnsafeFolderIsPermissionDenied) {
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0750), 0);
    auto l = ls::listen("a.sock");
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().kind, IoKind::PermissionDenied);
    EXPECT_EQ(ls::connect("a.sock").error().kind, IoKind::PermissionDenied);

    ASSERT_EQ(::rmdir(dir_.c_str()), 0);
    std::string real = root_ + "/real";
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(real.c_str(), dir_.c_str()), 0);
    EXPECT_EQ(ls::listen("a.sock").error().kind, IoKind::PermissionDenied);

    if (::geteuid() == 0) {  // a folder of another owner
        ASSERT_EQ(::unlink(dir_.c_str()), 0);
        ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
        ASSERT_EQ(::chown(dir_.c_str(), NOBODY, NOBODY), 0);
        EXPECT_EQ(ls::listen("a.sock").error().kind, IoKind::PermissionDenied);
    }
}

TEST_F(LocalSock, NameHeldByLiveListenerIsInUse) {
    auto a = ls::listen("a.sock");
    ASSERT_TRUE(a);
    auto b = ls::listen("a.sock");
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().kind, IoKind::AddrInUse);
    EXPECT_TRUE(ls::connect("a.sock"));  // the first listener is untouched
}

TEST_F(LocalSock, StaleSocketIsNotFoundAndRebound) {
    EXPECT_EQ(ls::connect("gone.sock").error().kind, IoKind::NotFound);  // no folder yet
    ASSERT_TRUE(ls::socket_dir());
    EXPECT_EQ(ls::connect("gone.sock").error().kind, IoKind::NotFound);  // no socket
    // a socket file with nobody behind it, as a crashed broker leaves
    std::string path = *ls::socket_path("gone.sock");
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
    EXPECT_EQ(ls::connect("gone.sock").error().kind, IoKind::NotFound);
    auto l = ls::listen("gone.sock");
    ASSERT_TRUE(l) << l.error().text;
    EXPECT_TRUE(ls::connect("gone.sock"));
}

TEST_F(LocalSock, StreamsAreDuplexCloseOnExecAndSignalFree) {
    auto l = ls::listen("a.sock");
    ASSERT_TRUE(l);
    auto c = ls::connect("a.sock");
    ASSERT_TRUE(c);
    auto s = l->accept();
    ASSERT_TRUE(s);
    EXPECT_EQ(*s->peer_uid(), ::geteuid());
    EXPECT_TRUE(cloexec(c->fd()));
    EXPECT_TRUE(cloexec(s->fd()));
    auto w = s->try_clone();
    ASSERT_TRUE(w);
    EXPECT_TRUE(cloexec(w->fd()));
    ASSERT_EQ(*c->write(bytes("ping")), 4U);
    std::uint8_t buf[8];
    ASSERT_EQ(*s->read(buf), 4U);
    ASSERT_EQ(*w->write(bytes("pong")), 4U);
    ASSERT_EQ(*c->read(buf), 4U);

    // a gone peer: reading ends, writing fails (no SIGPIPE kills the test)
    ::signal(SIGPIPE, SIG_DFL);
    *c = ls::Stream();
    s->read(buf);
    EXPECT_EQ(*s->read(buf), 0U);
    auto r = s->write(bytes("x"));
    if (r) r = s->write(bytes("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code, EPIPE);
}

// A whole write far beyond the socket's buffers waits for the reader and
// arrives whole; with a limit it gives up on a reader that takes nothing;
// without one it ends at once when the stream is shut down under it.
TEST_F(LocalSock, WriteWholeWaitsForRoomUntilItsLimitOrAShutdown) {
    auto l = ls::listen("a.sock");
    auto c = ls::connect("a.sock");
    auto s = l->accept();
    ASSERT_TRUE(c && s);
    const std::string big(std::size_t{8} << 20, 'z');
    std::size_t got = 0;
    bool all_z = true;
    std::thread reader([&] {
        std::uint8_t buf[65536];
        while (got < big.size()) {
            auto n = c->read(buf);
            if (!n || *n == 0) return;
            for (std::size_t i = 0; i < *n; ++i) all_z = all_z && buf[i] == 'z';
            got += *n;
        }
    });
    auto whole = s->write_whole(bytes(big));
    reader.join();
    ASSERT_TRUE(whole) << whole.error().text;
    EXPECT_EQ(got, big.size());
    EXPECT_TRUE(all_z);

    auto stalled = s->write_whole(bytes(big), std::chrono::milliseconds(50));
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().kind, IoKind::TimedOut);
    EXPECT_EQ(stalled.error().text, "no write progress for 50 ms");

    auto w = s->try_clone();
    ASSERT_TRUE(w);
    std::thread shutter([&] {
        // The buffers are full, so the write below normally waits for room
        // when the shutdown comes; either way it must fail, not wait on.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        w->shutdown();
    });
    auto cut = s->write_whole(bytes(big));
    shutter.join();
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().os_code, EPIPE);
    auto after = s->write_whole(bytes("x"));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().os_code, EPIPE);
}

TEST_F(LocalSock, ResetAfterPeerClosedReadsAsEnd) {
    auto l = ls::listen("a.sock");
    auto c = ls::connect("a.sock");
    auto s = l->accept();
    ASSERT_TRUE(c && s);
    ASSERT_TRUE(s->write(bytes("unread")));  // left unread by the client
    ASSERT_TRUE(c->write(bytes("last")));
    *c = ls::Stream();  // closing with unread data resets the connection
    std::uint8_t buf[16];
    std::size_t total = 0;
    for (;;) {
        auto r = s->read(buf);
        ASSERT_TRUE(r) << r.error().text;
        if (*r == 0) break;
        total += *r;
    }
    EXPECT_EQ(total, 4U);
}

// Runs `body` in a child process as the unprivileged user; returns its exit code.
template <class F>
int as_nobody(F body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(90);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST_F(LocalSock, PeerOfAnotherUserIsRefusedOnAccept) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
    auto l = ls::listen("a.sock");
    ASSERT_TRUE(l);
    // let the other user reach the socket at all
    ASSERT_EQ(::chmod(root_.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(l->path().c_str(), 0666), 0);
    std::string path = l->path();
    int code = as_nobody([&] {
        auto c = ls::connect_path(path);  // connects, then sees the listener is root
        return (!c && c.error().kind == IoKind::PermissionDenied) ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
    auto mine = ls::connect_path(path);
    ASSERT_TRUE(mine) << mine.error().text;
    auto s = l->accept();  // skips the other user's connection queued first
    ASSERT_TRUE(s);
    EXPECT_EQ(*s->peer_uid(), 0U);
    ASSERT_TRUE(mine->write(bytes("m")));
    std::uint8_t b;
    ASSERT_EQ(*s->read(std::span<std::uint8_t>(&b, 1)), 1U);
    EXPECT_EQ(b, 'm');
}

TEST_F(LocalSock, ListenerOfAnotherUserIsRefusedOnConnect) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
    std::string theirs = root_ + "/theirs";
    ASSERT_EQ(::chmod(root_.c_str(), 0711), 0);
    ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(::chown(theirs.c_str(), NOBODY, NOBODY), 0);
    int ready[2], done[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        // Each side keeps only its own ends, so a side that goes away ends the other's wait.
        ::close(ready[0]);
        ::close(done[1]);
        if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(90);
        ::setenv("XDG_RUNTIME_DIR", theirs.c_str(), 1);
        auto l = ls::listen("t.sock");
        if (!l) ::_exit(91);
        ::chmod((theirs + "/kiv-core").c_str(), 0711);
        ::chmod(l->path().c_str(), 0666);
        char c = 1;
        if (::write(ready[1], &c, 1) != 1) ::_exit(92);
        if (::read(done[0], &c, 1) < 0) ::_exit(93);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char c = 0;
    // A child that fails before it listens closes its end: the read sees end of file.
    const bool up = ::read(ready[0], &c, 1) == 1;
    EXPECT_TRUE(up);
    if (up) {
        auto s = ls::connect_path(theirs + "/kiv-core/t.sock");
        EXPECT_FALSE(s);
        if (!s) {
            EXPECT_EQ(s.error().kind, IoKind::PermissionDenied);
        }
    }
    ::close(done[1]);  // the child's read ends: it may go
    ::close(ready[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
