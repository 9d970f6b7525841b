#include "base/diag.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "base/utf8.h"

namespace kiv {

namespace diag_detail {

void write_line(std::string_view line) noexcept {
    // The line and its end in one call, without building a copy.
    iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {const_cast<char*>("\n"), 1}};
    for (;;) {
        const ssize_t n = ::writev(STDERR_FILENO, parts, 2);
        if (n < 0 && errno == EINTR) continue;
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
