#include "localsock/localsock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/child.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"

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

// A socket file with nobody behind it, and its lock file: what a process that
// ended with its listener still open leaves in the folder.
void leave_stale(const std::string& dir, const std::string& name) {
    std::string path = dir + "/" + name;
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    ::close(fd);
    int lock = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ::close(lock);
}

std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

TEST_F(LocalSock, BindingRemovesTheFilesOfStaleNamesOnly) {
    ASSERT_TRUE(ls::socket_dir());
    leave_stale(dir_, "a.sock");
    leave_stale(dir_, "i.sock");
    std::filesystem::remove(dir_ + "/i.sock");
    auto live = ls::listen("c.sock");  // its lock is held through another descriptor
    ASSERT_TRUE(live);
    ASSERT_TRUE(ls::listen("f.sock"));  // a listener released normally leaves only its lock file
    const std::string target = root_ + "/target";
    kiv::testing::put_file(target, "");
    ASSERT_EQ(::symlink(target.c_str(), (dir_ + "/e.sock.lock").c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), (dir_ + "/i.sock").c_str()), 0);
    leave_stale(dir_, "s.sock");
    std::filesystem::remove(dir_ + "/s.sock.lock");  // a socket without a lock file: nothing tells it is stale
    kiv::testing::put_file(dir_ + "/g.lock", "not empty");
    ASSERT_EQ(::mkdir((dir_ + "/h.lock").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo((dir_ + "/j.lock").c_str(), 0600), 0);
    kiv::testing::put_file(dir_ + "/notes", "");
    std::set<std::string> kept = {"c.sock", "c.sock.lock", "e.sock.lock", "i.sock", "s.sock",
                                  "g.lock", "h.lock",      "j.lock",      "notes"};
    if (::geteuid() == 0) {  // a lock file of another user
        leave_stale(dir_, "k.sock");
        ASSERT_EQ(::lchown((dir_ + "/k.sock.lock").c_str(), NOBODY, NOBODY), 0);
        kept.insert({"k.sock", "k.sock.lock"});
    }

    auto l = ls::listen("z.sock");
    ASSERT_TRUE(l) << l.error().text;
    std::set<std::string> want = kept;
    want.insert({"z.sock", "z.sock.lock"});
    EXPECT_EQ(entries(dir_), want);  // a.sock, f.sock and their locks, i.sock.lock are gone
    EXPECT_TRUE(std::filesystem::exists(target));
    EXPECT_TRUE(ls::connect("c.sock"));
    EXPECT_TRUE(ls::connect("z.sock"));
}

// Several processes bind at once, each on names that look stale when they
// start (the files of an earlier process), while every bind sweeps the
// others' stale names. No bind may fail, and every live name keeps its socket
// and its lock file.
TEST_F(LocalSock, ConcurrentBindersNeverRemoveALiveName) {
    ASSERT_TRUE(ls::socket_dir());
    constexpr int PROCS = 6;
    constexpr int NAMES = 60;
    std::vector<pid_t> pids;
    for (int p = 0; p < PROCS; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::vector<std::string> names;
            for (int i = 0; i < NAMES; ++i) names.push_back("p" + std::to_string(p) + "-" + std::to_string(i) + ".sock");
            for (const auto& n : names) {
                std::string path = dir_ + "/" + n;
                int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un a{};
                a.sun_family = AF_UNIX;
                std::strcpy(a.sun_path, path.c_str());
                if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(10);
                ::close(fd);
                int lock = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                if (lock < 0) ::_exit(11);
                ::close(lock);
            }
            std::vector<ls::Listener> held;
            for (const auto& n : names) {
                auto l = ls::listen(n);
                if (!l) {
                    std::fprintf(stderr, "listen %s: %s\n", n.c_str(), l.error().text.c_str());
                    ::_exit(12);
                }
                held.push_back(std::move(*l));
            }
            for (const auto& n : names) {
                struct stat st{};
                if (::lstat((dir_ + "/" + n + ".lock").c_str(), &st) != 0) {
                    std::fprintf(stderr, "lock file of live %s is gone\n", n.c_str());
                    ::_exit(13);
                }
                if (!ls::connect(n)) {
                    std::fprintf(stderr, "live %s does not connect\n", n.c_str());
                    ::_exit(14);
                }
            }
            ::_exit(0);  // leaves every name stale behind it
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        const int status = kiv::testing::wait_child(pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child exit " << status;
    }
    // The files the children left behind go with the next bind.
    auto l = ls::listen("last.sock");
    ASSERT_TRUE(l) << l.error().text;
    EXPECT_EQ(entries(dir_), (std::set<std::string>{"last.sock", "last.sock.lock"}));
}

TEST_F(LocalSock, AcceptOutOfDescriptorsIsTransient) {
    struct rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    struct rlimit low = before;
    low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 128);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto l = ls::listen("a.sock");
    ASSERT_TRUE(l);
    // Fill the descriptor table, then free one for the client's own socket.
    std::vector<int> filler;
    for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    ::close(filler.back());
    filler.pop_back();
    auto c = ls::connect("a.sock");
    ASSERT_TRUE(c) << c.error().text;
    auto refused = l->accept();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_code, EMFILE);
    EXPECT_TRUE(ls::accept_error_is_transient(refused.error()));
    for (int i = 0; i < 4; ++i) {
        ::close(filler.back());
        filler.pop_back();
    }
    auto s = l->accept();  // the same client, still queued
    ASSERT_TRUE(s) << s.error().text;
    ASSERT_EQ(*c->write(bytes("x")), 1U);
    std::uint8_t b = 0;
    EXPECT_EQ(*s->read(std::span<std::uint8_t>(&b, 1)), 1U);
    for (int fd : filler) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &before);

    for (int err : {ENFILE, ENOBUFS, ENOMEM}) EXPECT_TRUE(ls::accept_error_is_transient(kiv::IoError::from_errno(err))) << err;
    for (int err : {0, EBADF, EINVAL, ENOTSOCK, EPERM})
        EXPECT_FALSE(ls::accept_error_is_transient(kiv::IoError::from_errno(err))) << err;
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
    // A write that fails part way leaves the reader waiting: the guard ends it.
    ASSERT_TRUE(kiv::testing::guard_reads(c->fd()));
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
    const pid_t writer = ::gettid();
    std::thread shutter([&] {
        // The buffers are full, so the write below waits for room; the
        // shutdown comes once it does, and must end the wait with a failure.
        EXPECT_TRUE(kiv::testing::wait_until([&] { return kiv::testing::blocked_in_syscall(writer, {SYS_poll, SYS_ppoll}); }));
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

// A gathered write delivers its parts back to back, whole and in order: more
// parts than one system call takes (empty ones among them), and parts far
// larger than the socket's buffer, so that writes stop inside a part and go
// on from there.
TEST_F(LocalSock, GatheredWriteDeliversItsPartsInOrder) {
    struct Case {
        const char* name;
        std::size_t parts;
        std::size_t size_step;  // part i holds (i * size_step) % size_mod bytes
        std::size_t size_mod;
    };
    const Case cases[] = {
        {"many small parts", 3 * IOV_MAX + 5, 37, 701},
        {"a few large parts", 5, 300'001, 1'000'003},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ls::Stream writer(fds[0]);
        ls::Stream reader(fds[1]);
        const int small = 4096;
        ASSERT_EQ(::setsockopt(writer.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        std::vector<std::string> parts;
        std::string joined;
        for (std::size_t i = 0; i < c.parts; ++i) {
            std::string part((i * c.size_step) % c.size_mod, '\0');
            for (std::size_t k = 0; k < part.size(); ++k) part[k] = static_cast<char>('a' + (i + k) % 26);
            joined += part;
            parts.push_back(std::move(part));
        }
        std::vector<std::span<const std::uint8_t>> spans;
        for (const std::string& part : parts) spans.push_back(bytes(part));

        std::string got;
        ASSERT_TRUE(kiv::testing::guard_reads(reader.fd()));
        // Nothing between here and the join may leave the test: a joinable
        // thread that goes out of scope ends the program.
        std::thread reading([&] {
            std::uint8_t buf[1000];
            while (got.size() < joined.size()) {
                auto n = reader.read(buf);
                if (!n || *n == 0) return;
                got.append(reinterpret_cast<const char*>(buf), *n);
            }
        });
        auto written = writer.write_whole(spans, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     kiv::testing::WAIT_LIMIT));
        EXPECT_TRUE(written) << (written ? "" : written.error().text);
        // A write that failed part way sends nothing more: the end of the
        // stream ends the reader's wait at once. After a whole write the
        // reader still gets every byte first.
        writer.shutdown();
        kiv::testing::within_guard([&] { reading.join(); });
        if (!written) continue;
        EXPECT_EQ(got.size(), joined.size());
        EXPECT_TRUE(got == joined);
    }
}

// A gathered write to a gone peer fails as a broken pipe, and no signal
// ends the program.
TEST_F(LocalSock, GatheredWriteToAGonePeerFails) {
    ::signal(SIGPIPE, SIG_DFL);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ls::Stream writer(fds[0]);
    ::close(fds[1]);
    const std::string part(1000, 'x');
    const std::span<const std::uint8_t> spans[] = {bytes(part), bytes(part)};
    auto written = writer.write_whole(spans);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().os_code, EPIPE);
}

// A read that waits for bytes gets those that arrive, and ends when another
// handle on its stream shuts it down (the connection thread's read ends so).
TEST_F(LocalSock, WaitingReadTakesArrivingBytesAndEndsAtAShutdown) {
    auto l = ls::listen("a.sock");
    auto c = ls::connect("a.sock");
    auto s = l->accept();
    ASSERT_TRUE(c && s);
    auto w = s->try_clone();
    ASSERT_TRUE(w);
    std::atomic<std::size_t> got{0};
    std::thread reader([&] {
        std::uint8_t buf[16];
        for (;;) {
            auto n = s->read(buf);
            if (!n || *n == 0) return;
            got += *n;
        }
    });
    ASSERT_TRUE(c->write(bytes("late")));
    EXPECT_TRUE(kiv::testing::wait_until([&] { return got.load() >= 4; }));
    // The reader is waiting for more, or about to: either way it reads the end.
    w->shutdown();
    kiv::testing::within_guard([&] { reader.join(); });
    EXPECT_EQ(got.load(), 4U);
}

// A receive timeout on the socket bounds a read's wait as it would a
// blocking receive's, so a guarded reader of a silent peer fails instead of
// waiting for good; bytes that come before it are read as ever.
TEST_F(LocalSock, AReceiveTimeoutBoundsTheWaitOfARead) {
    auto l = ls::listen("a.sock");
    auto c = ls::connect("a.sock");
    auto s = l->accept();
    ASSERT_TRUE(c && s);
    const timeval limit{0, 50'000};
    ASSERT_EQ(::setsockopt(s->fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    std::uint8_t buf[16];
    auto silent = kiv::testing::within_guard([&] { return s->read(buf); });
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error().kind, kiv::IoKind::WouldBlock) << silent.error().text;
    ASSERT_TRUE(c->write(bytes("next")));
    auto n = s->read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().text;
    EXPECT_EQ(*n, 4U);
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
    const int status = kiv::testing::wait_child(pid);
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
    // A child that fails before it listens closes its end: the read sees end of file.
    char c = 0;
    const bool up = kiv::testing::read_within_guard(ready[0], &c, 1) == 1;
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
    const int status = kiv::testing::wait_child(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
