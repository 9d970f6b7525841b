#include "localsock/localsock.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/env.h"

namespace kiv::localsock {

namespace {

std::unexpected<IoError> os_fail(std::string_view what) { return io_errno(errno, what); }

IoResult<sockaddr_un> address_of(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof(a.sun_path))
        return io_fail(IoKind::InvalidInput, fmt::format("socket path too long: {}", path));
    std::memcpy(a.sun_path, path.data(), path.size());
    return a;
}

bool valid_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string_view::npos &&
           name.find('/') == std::string_view::npos;
}

std::string dir_path() {
    if (auto xdg = env_text(EnvVar::XdgRuntimeDir)) return *xdg + "/kiv-core";
    return fmt::format("/tmp/kiv-core-{}", ::geteuid());
}

std::unexpected<IoError> not_private(const std::string& dir) {
    return io_fail(IoKind::PermissionDenied,
                   fmt::format("permission denied: socket folder {} is not a private folder of this user", dir));
}

// An existing folder must be a real folder, ours, without group/other bits;
// otherwise someone else could see, replace or hijack our sockets.
IoResult<void> check_dir_stat(const struct stat& st, const std::string& dir) {
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return not_private(dir);
    return {};
}

IoResult<void> check_dir(const std::string& dir) {
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return os_fail(dir);
    return check_dir_stat(st, dir);
}

IoResult<void> check_peer(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return os_fail("peer credentials");
    if (cred.uid != ::geteuid())
        return io_fail(IoKind::PermissionDenied, fmt::format("permission denied: peer runs as user {}", cred.uid));
    return {};
}

// The socket folder, opened without following a link, checked on the opened
// descriptor (so it cannot be swapped after the check) and locked. Binders
// take their name's lock under this lock, and the sweep below probes and
// removes under it too; so a sweep never holds a name's lock at the moment a
// binder tries it, and never removes a lock file that a binder has opened.
class FolderLock {
public:
    static IoResult<FolderLock> take(const std::string& dir) {
        OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid()) {
            if (errno == ELOOP || errno == ENOTDIR) return not_private(dir);
            return os_fail(dir);
        }
        struct stat st{};
        if (::fstat(fd.get(), &st) != 0) return os_fail(dir);
        if (auto ok = check_dir_stat(st, dir); !ok) return std::unexpected(std::move(ok.error()));
        int rc;
        do {
            rc = ::flock(fd.get(), LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) return os_fail(dir);
        return FolderLock(std::move(fd));
    }

    int fd() const { return fd_.get(); }

private:
    explicit FolderLock(OwnedFd fd) : fd_(std::move(fd)) {}
    OwnedFd fd_;  // closing it releases the lock
};

constexpr std::string_view LOCK_SUFFIX = ".lock";

// Removes one name's files when no live listener holds its lock: the lock file
// must be an empty plain file of ours that we can lock at once. Its socket goes
// first (only when it is a socket of ours), then the lock file, while the lock
// is still held. Anything else is left as it is.
void remove_if_stale(int dir_fd, const std::string& lock_name) {
    // O_NONBLOCK: a FIFO of that name must not hold us up in open.
    const OwnedFd fd(::openat(dir_fd, lock_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return;
    struct stat lock_st{};
    const bool ours = ::fstat(fd.get(), &lock_st) == 0 && S_ISREG(lock_st.st_mode) && lock_st.st_uid == ::geteuid() &&
                      lock_st.st_size == 0 && lock_st.st_nlink == 1;
    if (!ours || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
    const std::string name = lock_name.substr(0, lock_name.size() - LOCK_SUFFIX.size());
    struct stat st{};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
        st.st_uid == ::geteuid())
        ::unlinkat(dir_fd, name.c_str(), 0);
    if (::fstatat(dir_fd, lock_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == lock_st.st_dev &&
        st.st_ino == lock_st.st_ino)
        ::unlinkat(dir_fd, lock_name.c_str(), 0);
}

// Tidies the folder of the names that listeners left behind without removing
// them (a process that ended without destroying its listeners). A failure of
// the sweep is never a reason to refuse the bind, so errors are skipped.
void sweep_stale(int dir_fd, const std::string& own_lock_name) {
    OwnedFd scan_fd(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    if (!scan_fd.valid()) return;
    DIR* scan = ::fdopendir(scan_fd.get());
    if (scan == nullptr) return;
    scan_fd.release();  // closedir closes it
    // Names are gathered first: removing entries while reading a folder may
    // skip or repeat others.
    std::vector<std::string> lock_names;
    while (const dirent* entry = ::readdir(scan)) {
        std::string_view n(entry->d_name);
        if (n.size() > LOCK_SUFFIX.size() && n.ends_with(LOCK_SUFFIX) && n != own_lock_name) lock_names.emplace_back(n);
    }
    ::closedir(scan);
    for (const std::string& lock_name : lock_names) remove_if_stale(dir_fd, lock_name);
}

}  // namespace

namespace {

// The socket's receive timeout in milliseconds (at least 1), or -1 for none:
// asked only once a read has to wait, so a read that finds bytes pays nothing.
int receive_timeout_ms(int fd) {
    timeval limit{};
    socklen_t size = sizeof limit;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, &size) != 0) return -1;
    if (limit.tv_sec == 0 && limit.tv_usec == 0) return -1;
    const long long ms = static_cast<long long>(limit.tv_sec) * 1000 + limit.tv_usec / 1000;
    return static_cast<int>(std::clamp<long long>(ms, 1, INT_MAX));
}

}  // namespace

IoResult<std::size_t> Stream::read(std::span<std::uint8_t> buf) {
    for (;;) {
        ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == ECONNRESET) return std::size_t{0};
        if (errno != EAGAIN && errno != EWOULDBLOCK) return os_fail("read");
        // Waits in poll rather than in a blocking recv: the kernel wakes a
        // recv sleeping on this socket whenever the peer takes bytes written
        // through it, so a reader that shares the socket with busy writers
        // would wake once per frame they send, for nothing.
        pollfd p{fd_.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, receive_timeout_ms(fd_.get()));
        if (ready < 0) return os_fail("read");
        if (ready == 0) return io_errno(EAGAIN, "read");
    }
}

IoResult<std::size_t> Stream::write(std::span<const std::uint8_t> buf) {
    ssize_t n = ::send(fd_.get(), buf.data(), buf.size(), MSG_NOSIGNAL);
    if (n < 0) return os_fail("write");
    return static_cast<std::size_t>(n);
}

IoResult<void> Stream::write_whole(std::span<const std::uint8_t> buf,
                                   std::optional<std::chrono::milliseconds> progress_limit) {
    const std::span<const std::uint8_t> parts[1] = {buf};
    return write_whole(parts, progress_limit);
}

IoResult<void> Stream::write_whole(std::span<const std::span<const std::uint8_t>> parts,
                                   std::optional<std::chrono::milliseconds> progress_limit) {
    using Clock = std::chrono::steady_clock;
    auto last_progress = Clock::now();
    // The first byte not yet written: its part, and its place in that part.
    std::size_t part = 0;
    std::size_t offset = 0;
    iovec iov[IOV_MAX];
    for (;;) {
        while (part < parts.size() && offset == parts[part].size()) {
            ++part;
            offset = 0;
        }
        if (part == parts.size()) return {};
        std::size_t count = 0;
        for (std::size_t i = part; i < parts.size() && count < IOV_MAX; ++i) {
            const std::size_t skip = i == part ? offset : 0;
            if (parts[i].size() == skip) continue;
            iov[count++] = {const_cast<std::uint8_t*>(parts[i].data() + skip), parts[i].size() - skip};
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = count;
        // Non-blocking per call: the descriptor's own mode stays as it is.
        ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            for (auto left = static_cast<std::size_t>(n); left > 0;) {
                const std::size_t here = std::min(left, parts[part].size() - offset);
                offset += here;
                left -= here;
                if (offset == parts[part].size()) {
                    ++part;
                    offset = 0;
                }
            }
            last_progress = Clock::now();
            continue;
        }
        int err = n < 0 ? errno : EPIPE;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) return io_errno(err, "write");
        int wait_ms = -1;
        if (progress_limit) {
            auto left = *progress_limit - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_progress);
            if (left.count() <= 0)
                return io_fail(IoKind::TimedOut, fmt::format("no write progress for {} ms", progress_limit->count()));
            wait_ms = static_cast<int>(left.count());
        }
        pollfd p{fd_.get(), POLLOUT, 0};
        if (::poll(&p, 1, wait_ms) < 0 && errno != EINTR) return os_fail("write");
    }
}

IoResult<Stream> Stream::try_clone() const {
    int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return os_fail("duplicate stream");
    return Stream(fd);
}

void Stream::shutdown() {
    if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
}

IoResult<uid_t> Stream::peer_uid() const {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return os_fail("peer credentials");
    return cred.uid;
}

Listener::~Listener() {
    if (fd_.valid()) {
        // we still hold the lock (lock_fd_ closes after this body), so the
        // file is ours to remove
        ::unlink(path_.c_str());
        fd_.reset();
    }
}

IoResult<Stream> Listener::accept() {
    for (;;) {
        int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return os_fail("accept");
        }
        Stream s(fd);
        if (check_peer(fd)) return s;
        // another user's connection: dropped unanswered
    }
}

IoResult<std::string> socket_dir() {
    std::string dir = dir_path();
    if (::mkdir(dir.c_str(), 0700) == 0) {
        // mkdir honours the umask; make sure of the mode
        if (::chmod(dir.c_str(), 0700) != 0) return os_fail(dir);
        return dir;
    }
    if (errno != EEXIST) return os_fail(fmt::format("create {}", dir));
    if (auto r = check_dir(dir); !r) return std::unexpected(std::move(r.error()));
    return dir;
}

IoResult<std::string> socket_path(std::string_view name) {
    if (!valid_name(name)) return io_fail(IoKind::InvalidInput, "invalid socket name: empty, \".\", \"..\", or holding NUL or \"/\"");
    std::string path = dir_path() + "/" + std::string(name);
    if (auto a = address_of(path); !a) return std::unexpected(std::move(a.error()));
    return path;
}

IoResult<Listener> listen(std::string_view name) {
    auto path = socket_path(name);
    if (!path) return std::unexpected(std::move(path.error()));
    auto addr = address_of(*path);
    if (!addr) return std::unexpected(std::move(addr.error()));
    auto dir = socket_dir();
    if (!dir) return std::unexpected(std::move(dir.error()));
    auto folder = FolderLock::take(*dir);
    if (!folder) return std::unexpected(std::move(folder.error()));

    const std::string file_name(name);
    const std::string lock_name = file_name + std::string(LOCK_SUFFIX);
    const std::string lock_path = *path + std::string(LOCK_SUFFIX);
    OwnedFd lock_fd(::openat(folder->fd(), lock_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock_fd.valid()) return os_fail(lock_path);
    if (::flock(lock_fd.get(), LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err == EWOULDBLOCK) return io_fail(IoKind::AddrInUse, fmt::format("address in use: {}", *path));
        return io_errno(err, lock_path);
    }
    sweep_stale(folder->fd(), lock_name);
    // No live listener holds the name: a socket file left behind is stale.
    struct stat st{};
    if (::fstatat(folder->fd(), file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode))
        ::unlinkat(folder->fd(), file_name.c_str(), 0);

    OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return os_fail("socket");
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
        if (errno == EADDRINUSE) return io_fail(IoKind::AddrInUse, fmt::format("address in use: {}", *path));
        return os_fail(*path);
    }
    // From here on the socket file is ours: a failure removes it (errno is
    // read before the unlink can change it).
    auto fail = [&](std::string_view what) {
        auto error = os_fail(what);
        ::unlink(path->c_str());
        return error;
    };
    if (::chmod(path->c_str(), 0600) != 0) return fail(*path);
    if (::listen(fd.get(), SOMAXCONN) != 0) return fail("listen");
    return Listener(std::move(fd), std::move(lock_fd), std::move(*path));
}

bool accept_error_is_transient(const IoError& error) {
    switch (error.os_code) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM: return true;
        default: return false;
    }
}

IoResult<Stream> connect_path(const std::string& path) {
    auto addr = address_of(path);
    if (!addr) return std::unexpected(std::move(addr.error()));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return os_fail("socket");
    Stream s(fd);
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int err = errno;
        // a socket file without a listener behind it is as good as none
        if (err == ECONNREFUSED || err == ENOENT)
            return std::unexpected(IoError{IoKind::NotFound, err, fmt::format("no listener at {}", path)});
        return io_errno(err, fmt::format("connect {}", path));
    }
    if (auto r = check_peer(fd); !r) return std::unexpected(std::move(r.error()));
    return s;
}

IoResult<Stream> connect(std::string_view name) {
    auto path = socket_path(name);
    if (!path) return std::unexpected(std::move(path.error()));
    std::string dir = dir_path();
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::unexpected(IoError{IoKind::NotFound, ENOENT, fmt::format("no listener at {}", *path)});
        return os_fail(dir);
    }
    if (auto r = check_dir(dir); !r) return std::unexpected(std::move(r.error()));
    return connect_path(*path);
}

}  // namespace kiv::localsock
