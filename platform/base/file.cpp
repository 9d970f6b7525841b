#include "base/file.h"

#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/signal_hold.h"

namespace kiv {

namespace {

std::unexpected<IoError> not_regular() { return io_fail(IoKind::InvalidInput, "not a regular file"); }

// Writes every byte at the descriptor's offset; `written` counts what landed.
IoResult<void> write_fd(int fd, std::string_view bytes, std::size_t& written) {
    // A write past the file-size limit raises SIGXFSZ, whose default action
    // ends the process; held back, the write fails with EFBIG.
    SignalHold hold(SIGXFSZ, EFBIG);
    written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            hold.note_error(errno);
            return io_errno(errno);
        }
        if (n == 0) return io_fail(IoKind::WriteZero, "failed to write whole buffer");
        written += static_cast<std::size_t>(n);
    }
    return {};
}

void wipe(std::string& text) {
    text.resize(text.capacity());
    ::explicit_bzero(text.data(), text.size());
    text.clear();
}

// Appends like std::string::append, but a buffer that must grow is wiped
// before it is released.
void append_wiping(std::string& out, const char* bytes, std::size_t n) {
    if (out.capacity() - out.size() < n) {
        std::string bigger;
        bigger.reserve(std::max(out.capacity() * 2, out.size() + n));
        bigger.append(out);
        wipe(out);
        out.swap(bigger);
    }
    out.append(bytes, n);
}

}  // namespace

IoResult<std::string> read_regular_file(const std::filesystem::path& path, Links links, std::size_t limit) {
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (links == Links::NoFollow) flags |= O_NOFOLLOW;
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        // A socket, or a device with nothing behind it, cannot be opened at all.
        if (errno == ENXIO) return not_regular();
        return io_errno(errno);
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return io_errno(err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return not_regular();
    }
    std::string out;
    char buf[8192];
    while (out.size() < limit) {
        const ssize_t got = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
        if (got < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            ::explicit_bzero(buf, sizeof buf);
            wipe(out);
            return io_errno(err);
        }
        if (got == 0) break;
        append_wiping(out, buf, static_cast<std::size_t>(got));
    }
    ::close(fd);
    ::explicit_bzero(buf, sizeof buf);
    return out;
}

IoResult<PathKind> path_kind(const std::filesystem::path& path, Links links) {
    struct stat st{};
    const int r = links == Links::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (r != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return PathKind::Missing;
        return io_errno(errno);
    }
    if (S_ISREG(st.st_mode)) return PathKind::Regular;
    if (S_ISDIR(st.st_mode)) return PathKind::Folder;
    if (S_ISLNK(st.st_mode)) return PathKind::Link;
    return PathKind::Other;
}

IoResult<std::optional<unsigned>> file_permissions(const std::filesystem::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        return io_errno(errno);
    }
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<unsigned>(st.st_mode & 0777);
}

IoResult<void> create_private_dirs(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    std::filesystem::path so_far;
    for (const auto& part : dir) {
        so_far /= part;
        if (part == so_far.root_path() || part.empty()) continue;
        if (::mkdir(so_far.c_str(), 0700) == 0) {
            // Until its parent is synced, a power cut can take the new folder
            // away with whatever was written into it since.
            if (auto synced = sync_folder(so_far.parent_path()); !synced) {
                IoError error = std::move(synced.error());
                const std::filesystem::path parent = so_far.parent_path();
                error.text = fmt::format("sync {}: {}", parent.empty() ? "." : parent.string(), error.text);
                return std::unexpected(std::move(error));
            }
            continue;
        }
        const int err = errno;
        if (err != EEXIST) return io_errno(err);
        struct stat st{};
        if (::stat(so_far.c_str(), &st) != 0) return io_errno(errno);
        if (!S_ISDIR(st.st_mode)) {
            return io_fail(IoKind::InvalidInput, fmt::format("{} exists and is not a folder", so_far.string()));
        }
    }
    return {};
}

IoResult<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return io_errno(errno);
    return {};
}

IoResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL) return io_errno(errno);
    struct stat st{};
    if (::lstat(to.c_str(), &st) == 0) return io_errno(EEXIST);
    return rename_path(from, to);
}

IoResult<void> remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return io_errno(errno);
    return {};
}

IoResult<void> sync_folder(const std::filesystem::path& dir) {
    const std::filesystem::path where = dir.empty() ? std::filesystem::path(".") : dir;
    const int fd = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return io_errno(errno);
    IoResult<void> out;
    if (::fsync(fd) != 0 && errno != EINVAL) out = io_errno(errno);
    ::close(fd);
    return out;
}

// ---- AppendFile ----

IoResult<AppendFile> AppendFile::open(const std::filesystem::path& path) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        // A FIFO without a reader refuses a non-blocking writer this way.
        if (errno == ENXIO) return not_regular();
        return io_errno(errno);
    }
    AppendFile file(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return io_errno(errno);
    if (!S_ISREG(st.st_mode)) return not_regular();
    return file;
}

IoResult<void> AppendFile::write_all(std::string_view bytes, std::size_t& written) {
    return write_fd(fd_.get(), bytes, written);
}

IoResult<void> AppendFile::sync() {
    if (::fsync(fd_.get()) != 0) return io_errno(errno);
    return {};
}

IoResult<std::uint64_t> AppendFile::size() const {
    struct stat st{};
    if (::fstat(fd_.get(), &st) != 0) return io_errno(errno);
    return static_cast<std::uint64_t>(st.st_size);
}

IoResult<void> AppendFile::truncate(std::uint64_t length) {
    if (::ftruncate(fd_.get(), static_cast<off_t>(length)) != 0) return io_errno(errno);
    return {};
}

// ---- LockedFile ----

namespace {

// Takes the flock, waiting until `deadline` when there is one, else as long
// as it takes. flock has no time limit of its own, hence the polling.
IoResult<void> lock_exclusive(int fd, std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!deadline) {
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) return io_errno(errno);
        }
        return {};
    }
    std::chrono::milliseconds pause(1);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return io_errno(errno);
        const auto now = std::chrono::steady_clock::now();
        if (now >= *deadline) return io_fail(IoKind::TimedOut, "lock wait timed out");
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, *deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(10));
    }
    return {};
}

}  // namespace

IoResult<LockedFile> LockedFile::acquire(const std::filesystem::path& path) { return acquire_until(path, std::nullopt); }

IoResult<LockedFile> LockedFile::acquire(const std::filesystem::path& path, std::chrono::milliseconds max_wait) {
    return acquire_until(path, std::chrono::steady_clock::now() + max_wait);
}

IoResult<LockedFile> LockedFile::acquire_until(const std::filesystem::path& path, Deadline deadline) {
    for (;;) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd < 0) {
            // A FIFO without a reader refuses a non-blocking writer this way.
            if (errno == ENXIO) return not_regular();
            return io_errno(errno);
        }
        LockedFile file(fd);
        struct stat held{};
        if (::fstat(fd, &held) != 0) return io_errno(errno);
        if (!S_ISREG(held.st_mode)) return not_regular();
        // flock locks belong to the open file description, so two opens in
        // one process exclude each other too, and closing some other
        // descriptor of the file does not drop this lock.
        if (auto locked = lock_exclusive(fd, deadline); !locked) return std::unexpected(std::move(locked.error()));
        struct stat named{};
        if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            return file;
        }
        // The holder before us renamed the file away: ours is no longer at
        // `path`, and writing it would change whatever it has become.
    }
}

IoResult<void> LockedFile::rewrite(std::string_view content, unsigned mode) {
    // A file left by an earlier writer keeps its old mode through the
    // truncation; the new content may hold a seed.
    if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) < 0 ||
        ::fchmod(fd_.get(), static_cast<mode_t>(mode)) != 0) {
        return io_errno(errno);
    }
    std::size_t written = 0;
    if (auto w = write_fd(fd_.get(), content, written); !w) return w;
    if (::fsync(fd_.get()) != 0) return io_errno(errno);
    return {};
}

}  // namespace kiv
