#include "base/diag.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "base/signal_hold.h"
#include "base/utf8.h"

namespace kiv {

namespace diag_detail {

void write_line(std::string_view line) noexcept {
    // The line and its end in one call, without building a copy.
    iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {const_cast<char*>("\n"), 1}};
    // Standard error may be a file: past the file-size limit the line is
    // dropped, and the process not ended by SIGXFSZ.
    SignalHold hold(SIGXFSZ, EFBIG);
    for (;;) {
        const ssize_t n = ::writev(STDERR_FILENO, parts, 2);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) hold.note_error(errno);
        return;
    }
}

}  // namespace diag_detail

std::string peer_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, false, is_shown_escaped);
    return out;
}

}  // namespace kiv
