#pragma once
// Local sockets by name: Unix domain stream sockets.
// The socket for name N is <dir>/N, where <dir> is $XDG_RUNTIME_DIR/kiv-core when
// that variable is set and not empty, else /tmp/kiv-core-<euid>. Only the user
// who owns the folder may connect: the folder is private (0700), sockets are
// 0600, and both ends check the peer's user id. Descriptors are close-on-exec;
// a write to a gone peer is an error, never a signal.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/io_error.h"
#include "base/owned_fd.h"

namespace kiv::localsock {

// Stream: one connected full-duplex byte stream; owns its descriptor.
class Stream {
public:
    Stream() = default;
    explicit Stream(int fd) : fd_(fd) {}  // takes ownership

    // Bytes read, 0 at end of stream (a reset after the peer closed counts as
    // the end). A receive timeout set on the socket (SO_RCVTIMEO) bounds the
    // wait for bytes, as it bounds a blocking receive. Errors: the OS error
    // (EINTR as Interrupted; EAGAIN, kind would block, when the timeout
    // passed).
    IoResult<std::size_t> read(std::span<std::uint8_t> buf);
    // Bytes accepted. Errors: the OS error (a gone peer: broken pipe).
    IoResult<std::size_t> write(std::span<const std::uint8_t> buf);
    // Writes all of `buf` (a whole frame), waiting while the peer has no room,
    // without changing the descriptor's mode (a reader may share it). With a
    // progress limit the write gives up once no byte was taken for that long.
    // On an error part of the bytes may have been written, so the stream
    // cannot carry frames any more. Errors: timed out "no write progress for
    // {} ms" (the limit); the OS error (a gone peer or a shut-down stream:
    // broken pipe, at once).
    IoResult<void> write_whole(std::span<const std::uint8_t> buf,
                               std::optional<std::chrono::milliseconds> progress_limit = std::nullopt);
    // As write_whole for the parts one after another, as if joined, with no
    // copy: a gathered write takes from many parts at once (any number of
    // them, empty ones included), and a write that stops inside a part goes
    // on from there.
    IoResult<void> write_whole(std::span<const std::span<const std::uint8_t>> parts,
                               std::optional<std::chrono::milliseconds> progress_limit = std::nullopt);
    // Nothing is buffered: returns at once.
    IoResult<void> flush() { return {}; }
    // A second handle on the same connection (one thread reads, another writes).
    IoResult<Stream> try_clone() const;
    // Ends both directions; the peer reads end of stream.
    void shutdown();
    // The user id of the process at the other end.
    IoResult<uid_t> peer_uid() const;

    int fd() const { return fd_.get(); }
    bool is_open() const { return fd_.valid(); }

private:
    OwnedFd fd_;
};

// Listener: a bound, listening socket for one name, holding the name's lock.
class Listener {
public:
    Listener(Listener&& o) noexcept = default;
    Listener& operator=(Listener&&) = delete;
    ~Listener();  // removes the socket file and releases the name

    // Blocks until a client of our own user connects. Connections from other
    // users are closed at once and the wait goes on. Errors: the OS error;
    // accept_error_is_transient tells those after which accepting can go on.
    IoResult<Stream> accept();

    const std::string& path() const { return path_; }

private:
    friend IoResult<Listener> listen(std::string_view name);
    Listener(OwnedFd fd, OwnedFd lock_fd, std::string path)
        : fd_(std::move(fd)), lock_fd_(std::move(lock_fd)), path_(std::move(path)) {}
    OwnedFd fd_;
    OwnedFd lock_fd_;
    std::string path_;
};

// The socket folder, created (0700) when missing. Errors: permission denied when
// it exists but is not a real folder owned by us without group/other bits; the
// OS error when it cannot be created.
IoResult<std::string> socket_dir();

// The socket path of a name (the folder is not created). Errors: invalid input
// for a name that is empty, ".", "..", holds NUL or "/", or makes a path too
// long for a socket address.
IoResult<std::string> socket_path(std::string_view name);

// Creates the listener for a name. Errors: invalid input (bad name); permission
// denied (bad folder); address in use "address in use" (a live listener holds the
// name); the OS error otherwise. A stale socket file is removed and rebound.
// Each name N keeps a lock file N.lock beside its socket, locked for as long
// as its listener lives. Binding also removes the socket and lock files of
// every other name whose lock nobody holds (listeners of ended processes), and
// nothing else: links, files of other users and files that are not empty
// plain lock files stay.
IoResult<Listener> listen(std::string_view name);

// Whether a failed accept is a passing shortage of descriptors or kernel
// memory (EMFILE, ENFILE, ENOBUFS, ENOMEM): the listener is unharmed, and an
// accept once some are free again can succeed.
bool accept_error_is_transient(const IoError& error);

// Connects once to the listener of a name. Errors: invalid input (bad name);
// not found at once (no folder, no socket, or a stale socket); permission denied
// (bad folder, or the listener runs as another user); the OS error otherwise.
IoResult<Stream> connect(std::string_view name);

// Connects to a socket path, with the same peer check as connect.
IoResult<Stream> connect_path(const std::string& path);

}  // namespace kiv::localsock
