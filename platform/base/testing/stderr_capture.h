#pragma once
// Test support: collects what this process writes to standard error while an
// object lives, whichever thread writes it, in a temporary file; the old
// standard error comes back when it goes. Header-only; tests only.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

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

}  // namespace kiv::testing
