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
    // dropped, and the process not ended by SIGXFSZ. Lines come often (one
    // per chunk of session output), so a thread keeps the signal held from
    // its first line on, at no cost per line (every child starts with an
    // empty mask); a write that raised it takes it off at once.
    thread_local const bool held = (hold_on_this_thread(SIGXFSZ), true);
    (void)held;
    for (;;) {
        const ssize_t n = ::writev(STDERR_FILENO, parts, 2);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EFBIG) take_pending(SIGXFSZ);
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
