/*
 * Maps OS error numbers to IoError values and gives each IoKind its display name. from_errno gets
 * the kind from kind_for_errno and the message from strerror_r, so the errno-to-kind table lives
 * in one place.
 */
#include "base/io_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kiv {

std::string_view io_kind_name(IoKind kind) {
    switch (kind) {
        case IoKind::NotFound: return "not found";
        case IoKind::PermissionDenied: return "permission denied";
        case IoKind::InvalidInput: return "invalid input";
        case IoKind::InvalidData: return "invalid data";
        case IoKind::UnexpectedEof: return "unexpected end of file";
        case IoKind::Interrupted: return "interrupted";
        case IoKind::WriteZero: return "write zero";
        case IoKind::AddrInUse: return "address in use";
        case IoKind::BrokenPipe: return "broken pipe";
        case IoKind::TimedOut: return "timed out";
        case IoKind::WouldBlock: return "operation would block";
        case IoKind::Other: return "other error";
    }
    // Reached only for a value outside the listed kinds, such as one cast from an integer; every
    // enumerator has its case above.
    return "other error";
}

// Several numbers share one kind (EACCES and EPERM both give PermissionDenied). Any number not
// listed, EEXIST or ELOOP for instance, gives Other, while os_code still keeps the exact number.
IoKind IoError::kind_for_errno(int err) {
    switch (err) {
        case ENOENT: return IoKind::NotFound;
        case EACCES:
        case EPERM: return IoKind::PermissionDenied;
        case EINVAL:
        case ENAMETOOLONG: return IoKind::InvalidInput;
        case EINTR: return IoKind::Interrupted;
        case EADDRINUSE: return IoKind::AddrInUse;
        case EPIPE:
        case ECONNRESET: return IoKind::BrokenPipe;
        case ETIMEDOUT: return IoKind::TimedOut;
        case EAGAIN: return IoKind::WouldBlock;
        default: return IoKind::Other;
    }
}

IoError IoError::from_errno(int err, std::string_view context) {
    char buf[256];
    // The message may be written into buf, so msg is used only while buf is alive.
    const char* msg = strerror_r(err, buf, sizeof buf);
    // For example, ENOENT with context "open x" gives "open x: No such file or directory (os error
    // 2)".
    std::string text = context.empty() ? fmt::format("{} (os error {})", msg, err)
                                       : fmt::format("{}: {} (os error {})", context, msg, err);
    return IoError{kind_for_errno(err), err, std::move(text)};
}

}  // namespace kiv
