#pragma once
// Files through the platform: whole reads of regular files, what a path
// names, private folders, renames, a durable append file, an exclusive file
// lock and the one-write line to standard error. Every descriptor opened here
// is close-on-exec and closed by the object or call that opened it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "base/owned_fd.h"

namespace kiv {

// Whether a symbolic link in a path's last component is followed.
enum class Links { Follow, NoFollow };

// At most `limit` bytes from the start of the regular file at `path`. The
// open never blocks, so a FIFO or a device at the path cannot hold the
// caller, and no copy of the content is left in a buffer released on the way
// (the file may hold a seed).
// Errors: the OS error of the open or read (kind not found for a missing
// file; ELOOP for a symbolic link under Links::NoFollow); kind invalid input
// "not a regular file" for anything else at the path.
IoResult<std::string> read_regular_file(const std::filesystem::path& path, Links links,
                                        std::size_t limit = std::numeric_limits<std::size_t>::max());

// What a path names; Link only under Links::NoFollow.
enum class PathKind { Missing, Regular, Folder, Link, Other };

// Errors: the OS error of looking; a missing path (or a missing folder on the
// way) is PathKind::Missing, not an error.
IoResult<PathKind> path_kind(const std::filesystem::path& path, Links links);

// The permission bits (mode & 0777) of the regular file at `path`, looked at
// without following a symbolic link; none when the path names nothing or
// something other than a regular file.
// Errors: the OS error of looking (a missing folder on the way is none).
IoResult<std::optional<unsigned>> file_permissions(const std::filesystem::path& path);

// Creates the folder and every missing folder above it, each with mode 0700
// (store folders hold subnet seeds), and syncs the parent of each new one so
// that it stays in place. An existing folder is fine.
// Errors: the OS error of the first mkdir that fails or of a sync ("sync
// {parent}: ..."), or kind invalid input when a component exists and is not
// a folder.
IoResult<void> create_private_dirs(const std::filesystem::path& dir);

// Renames `from` over `to`, replacing what is there. Errors: the OS error.
IoResult<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `from` to `to` only when nothing is at `to`. On a file system
// without such a rename it looks first, then renames.
// Errors: EEXIST when `to` is taken; the OS error otherwise.
IoResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the file (never a folder). Errors: the OS error.
IoResult<void> remove_file(const std::filesystem::path& path);

// Has the folder's entries written through to storage, so that a rename into
// it survives a power cut. A file system that cannot sync a folder is no
// error. Errors: the OS error of opening or syncing the folder.
IoResult<void> sync_folder(const std::filesystem::path& dir);

// AppendFile: a file open for appending whose data is written through to
// storage on request; what a journal of records is kept in.
class AppendFile {
public:
    // Opens `path` for appending, created with mode 0600 when missing, never
    // through a symbolic link and never waiting on a FIFO.
    // Errors: the OS error of the open (kind not found for a missing folder,
    // ELOOP for a symbolic link, EISDIR for a folder); kind invalid input "not
    // a regular file" for anything else at the path.
    static IoResult<AppendFile> open(const std::filesystem::path& path);


    // Appends every byte, continuing after short writes and interruptions;
    // `written` says how many bytes landed, on failure too.
    // Errors: the OS error (EFBIG past the file-size limit, which never ends
    // the process by SIGXFSZ); kind write zero when the system takes no byte.
    IoResult<void> write_all(std::string_view bytes, std::size_t& written);
    // Has the file's data written through to the storage device.
    // Errors: the OS error.
    IoResult<void> sync();
    // The file's length in bytes. Errors: the OS error.
    IoResult<std::uint64_t> size() const;
    // Cuts the file to its first `length` bytes; appending goes on from the
    // new end. Errors: the OS error.
    IoResult<void> truncate(std::uint64_t length);

private:
    explicit AppendFile(int fd) : fd_(fd) {}
    OwnedFd fd_;
};

// LockedFile: a regular file held open under an exclusive lock over the
// whole file, so that holders in this process and in others take turns;
// releasing the object closes the file, which releases the lock.
class LockedFile {
public:
    // Opens `path` for writing (created with mode 0600 when missing, never
    // truncated, never through a symbolic link, never waiting on a FIFO) and
    // waits without a time limit for the lock. When a rename moved the file
    // away from `path` while this call waited, the file is let go and `path`
    // opened again, so the lock is always on the file `path` names.
    // Errors: the OS error of the open (kind not found for a missing folder,
    // ELOOP for a symbolic link) or of the lock; kind invalid input "not a
    // regular file" for anything else at the path.
    static IoResult<LockedFile> acquire(const std::filesystem::path& path);
    // The same, but waiting for the lock at most about `max_wait` (it is
    // tried again every few milliseconds meanwhile).
    // Errors: those of acquire; kind timed out "lock wait timed out" when
    // the lock stayed taken for all of `max_wait`.
    static IoResult<LockedFile> acquire(const std::filesystem::path& path, std::chrono::milliseconds max_wait);

    // Replaces the file's whole content with `content`, gives the file the
    // permission bits `mode` (private, 0600, unless told otherwise) before
    // writing, and has it written through to storage.
    // Errors: the OS error (EFBIG past the file-size limit, which never ends
    // the process by SIGXFSZ); kind write zero when the system takes no byte.
    IoResult<void> rewrite(std::string_view content, unsigned mode = 0600);

private:
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;
    static IoResult<LockedFile> acquire_until(const std::filesystem::path& path, Deadline deadline);
    explicit LockedFile(int fd) : fd_(fd) {}
    OwnedFd fd_;
};

}  // namespace kiv
