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
    // Standard error may be a file or a pipe: past the file-size limit, or
    // once the pipe's reader has gone, the line is dropped, and the process
    // not ended by SIGXFSZ or SIGPIPE. Lines come often (one per chunk of
    // session output), so a thread keeps both held from its first line on,
    // at no cost per line (every child starts with an empty mask); a write
    // that raised one takes it off at once.
    thread_local const bool held = (hold_on_this_thread(SIGXFSZ), hold_on_this_thread(SIGPIPE), true);
    (void)held;
    for (;;) {
        const ssize_t n = ::writev(STDERR_FILENO, parts, 2);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EFBIG) take_pending(SIGXFSZ);
        if (n < 0 && errno == EPIPE) take_pending(SIGPIPE);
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
