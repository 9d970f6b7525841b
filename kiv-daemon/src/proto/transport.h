#pragma once
// The local-socket transport of the control protocol: a broker listens on a
// socket name, clients connect by the same name, and every connection opens
// with the client's Hello (sent by send_hello, tested by recv_hello; nothing is
// ever answered).
#include <string_view>

#include "base/io_error.h"
#include "localsock/localsock.h"
#include "proto/frame.h"

namespace kiv {

using LocalListener = localsock::Listener;
using LocalStream = localsock::Stream;

// Creates the broker's listener for a socket name. Errors: invalid input (a name
// that is empty, ".", "..", holds NUL or "/", or is too long); address in use (a
// live listener holds the name); permission denied (the socket folder is not
// ours alone); the OS error otherwise.
IoResult<LocalListener> listen_local(std::string_view name);

// Waits for the next client of our own user. Errors: the OS error.
IoResult<LocalStream> accept_local(LocalListener& listener);

// Whether a failed accept_local is a passing shortage of descriptors or memory,
// after which the same listener can accept again.
using localsock::accept_error_is_transient;

// Connects once, without retrying. Errors: invalid input (bad name); not found
// at once when no broker listens on the name; permission denied (the listener
// runs as another user, or the socket folder is not ours alone).
IoResult<LocalStream> connect_local(std::string_view name);

// Writes the client's opening frame (kind "hello", Hello::make(role)); reads
// nothing. Errors: the write error, unchanged.
IoResult<void> send_hello(LocalStream& stream, Role role);

// Reads and tests the opening frame; writes nothing. Errors: those of read_frame
// (unexpected end of file, "frame too large: {} bytes", a body that is no
// envelope); invalid data "expected hello frame, got kind {}" (the kind quoted);
// invalid data with the decoder's message when the payload is no Hello; invalid
// data with the HandshakeError's display text. The envelope's own version is
// never looked at.
IoResult<Hello> recv_hello(LocalStream& stream, Role expected);

}  // namespace kiv
