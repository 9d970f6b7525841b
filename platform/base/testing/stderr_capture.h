#pragma once
// Test support: collects what this process writes to standard error while an
// object lives, whichever thread writes it, in a temporary file; the old
// standard error comes back when it goes; and the lines in such text that
// lack a tag. Header-only; tests only.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::testing {

class StderrCapture {
public:
    StderrCapture() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kiv-stderr-XXXXXX").string();
        fd_ = ::mkostemp(tmpl.data(), O_APPEND | O_CLOEXEC);
        saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        if (fd_ < 0 || saved_ < 0 || ::dup2(fd_, STDERR_FILENO) < 0) {
            std::perror("stderr capture");
            std::abort();
        }
        ::unlink(tmpl.c_str());
    }
    ~StderrCapture() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::close(fd_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written so far.
    std::string text() const {
        std::string out;
        char buf[4096];
        ssize_t n;
        for (off_t at = 0; (n = ::pread(fd_, buf, sizeof buf, at)) > 0; at += n) out.append(buf, std::size_t(n));
        return out;
    }

private:
    int fd_ = -1;
    int saved_ = -1;
};

// The lines of `text` that hold `what` but begin with no tag (upper-case
// letters, digits and '_', then ':'), as every diagnostic line must.
inline std::vector<std::string> untagged_lines_with(std::string_view text, std::string_view what) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.find(what) == std::string_view::npos) continue;
        std::size_t tag = 0;
        while (tag < line.size() && (std::isupper(static_cast<unsigned char>(line[tag])) ||
                                     std::isdigit(static_cast<unsigned char>(line[tag])) || line[tag] == '_'))
            ++tag;
        if (tag == 0 || tag == line.size() || line[tag] != ':') out.emplace_back(line);
    }
    return out;
}

}  // namespace kiv::testing
