#pragma once
// IoError: the error of every input/output operation. It keeps a kind that
// callers branch on, the OS error number when the failure came from the OS
// (0 otherwise), and the display text. Errors of other types (handshake,
// decoding) are carried inside as their display text.
#include <expected>
#include <string>
#include <string_view>

namespace kiv {

enum class IoKind {
    NotFound,
    PermissionDenied,
    InvalidInput,
    InvalidData,
    UnexpectedEof,
    Interrupted,
    WriteZero,
    AddrInUse,
    BrokenPipe,
    TimedOut,
    WouldBlock,
    Other,
};

// The lower-case name of a kind, for diagnostics ("not found", "invalid data").
std::string_view io_kind_name(IoKind kind);

struct IoError {
    IoKind kind = IoKind::Other;
    int os_code = 0;
    std::string text;

    static IoError make(IoKind kind, std::string text) { return IoError{kind, 0, std::move(text)}; }
    // From an errno value: the kind follows the number, the text is the
    // system's message with " (os error N)" appended, after `context: ` when given.
    static IoError from_errno(int err, std::string_view context = {});
    // Kind for an errno value (ENOENT -> NotFound, EACCES/EPERM -> PermissionDenied, ...).
    static IoKind kind_for_errno(int err);

    const std::string& fmt() const { return text; }
};

template <class T>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> io_fail(IoKind kind, std::string text) {
    return std::unexpected(IoError::make(kind, std::move(text)));
}
inline std::unexpected<IoError> io_errno(int err, std::string_view context = {}) {
    return std::unexpected(IoError::from_errno(err, context));
}

}  // namespace kiv
