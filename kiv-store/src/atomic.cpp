/*
 * Replaces a file's content by writing it to a private temporary file beside the target, syncing
 * it and renaming it over the target, retrying the rename on permission and busy errors with short
 * growing pauses. A process-wide table of mutexes keyed by the temporary path keeps two
 * replacements in this process from writing one temporary file at once. retry_io and
 * rename_with_retry apply the same retry rule to a single I/O step; pauses grow by 2 ms per
 * failure up to 50 ms.
 */
#include "atomic.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "storefile.h"

namespace kiv {

namespace {

// One mutex per temporary path in use, so that two replacements of one
// target in this process never write the same temporary file at once.
class TempLocks {
public:
    // The map holds weak pointers, so a mutex lives only while some caller holds the returned
    // pointer; callers asking with one key meanwhile get the same mutex.
    std::shared_ptr<std::mutex> acquire(const std::string& key) {
        std::lock_guard<std::mutex> guard(mu_);
        auto& slot = locks_[key];
        auto held = slot.lock();
        if (!held) {
            held = std::make_shared<std::mutex>();
            slot = held;
        }
        // Drop entries nobody holds any more so the map stays small.
        for (auto it = locks_.begin(); it != locks_.end();) {
            it = it->second.expired() ? locks_.erase(it) : std::next(it);
        }
        return held;
    }

private:
    std::mutex mu_;
    std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

TempLocks& temp_locks() {
    static TempLocks* locks = new TempLocks;  // never destroyed: used from detached threads
    return *locks;
}

// The path without trailing "/" and "/." (lexically; a root stays).
std::string strip_trailing(std::string s) {
    // Example: "a/b/./" becomes "a/b/.", then "a/b/", then "a/b"; "/" stays as it is and "./" ends
    // as an empty string.
    for (;;) {
        if (s.size() > 1 && s.back() == '/') {
            s.pop_back();
        } else if (s == ".") {
            return {};
        } else if (s.size() >= 2 && s.ends_with("/.")) {
            s.pop_back();
        } else {
            return s;
        }
    }
}

IoResult<void> write_all(int fd, std::string_view content) {
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_errno(errno);
        }
        // A zero-byte write is treated as failure so the loop cannot spin forever.
        if (n == 0) return io_fail(IoKind::WriteZero, "failed to write whole buffer");
        done += static_cast<std::size_t>(n);
    }
    return {};
}

void sleep_for_real(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

}  // namespace

// Example: "/data/roster.json/" strips to "/data/roster.json", name "roster.json", parent
// "/data/", giving "/data/roster.json.tmp".
std::filesystem::path temp_path_for(const std::filesystem::path& target) {
    const std::string stripped = strip_trailing(target.string());
    const std::size_t slash = stripped.rfind('/');
    const std::string name = slash == std::string::npos ? stripped : stripped.substr(slash + 1);
    if (name.empty() || name == "..") return target / "epoch.tmp";
    const std::string parent = stripped.substr(0, stripped.size() - name.size());
    if (!is_valid_utf8(name)) return std::filesystem::path(parent + "epoch.tmp");
    return std::filesystem::path(parent + name + ".tmp");
}

IoResult<void> write_atomic(const std::filesystem::path& target, std::string_view content) {
    // Built once: 2, 4, up to 18 ms, so write_atomic makes at most ten rename attempts.
    static const auto pauses = [] {
        std::array<std::chrono::milliseconds, 9> p{};
        for (std::uint32_t i = 0; i < p.size(); ++i) p[i] = retry_backoff(i + 1);
        return p;
    }();
    return replace_through(target, temp_path_for(target), content, RenameRetries{pauses}, sleep_for_real);
}

IoResult<void> replace_through(const std::filesystem::path& target, const std::filesystem::path& tmp,
                               std::string_view content, const RenameRetries& retries, const RetrySleep& sleep) {
    std::error_code ec;
    // The lock key is the absolute, normalized temporary path, so relative and absolute spellings
    // of one file share a mutex; if absolute fails, the path is used as given.
    std::filesystem::path key = std::filesystem::absolute(tmp, ec);
    if (ec) key = tmp;
    const auto lock = temp_locks().acquire(key.lexically_normal().string());
    std::lock_guard<std::mutex> guard(*lock);

    // O_NOFOLLOW makes the open fail when the temporary path is a symbolic link; O_TRUNC drops any
    // leftover content.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return io_errno(errno);
    // A leftover temporary file keeps its old mode through O_TRUNC; the new
    // content may hold a seed, so the file is made private either way.
    IoResult<void> written;
    if (::fchmod(fd, 0600) != 0) written = io_errno(errno);
    if (written) written = write_all(fd, content);
    if (written && ::fsync(fd) != 0) written = io_errno(errno);
    if (::close(fd) != 0 && written && errno != EINTR) written = io_errno(errno);
    // On any write failure the temporary file is left in place and the target is untouched.
    if (!written) return written;

    for (std::size_t attempt = 0;; ++attempt) {
        if (::rename(tmp.c_str(), target.c_str()) == 0) return {};
        auto failed = io_errno(errno);
        // Attempt 0 is the first rename; with nine pauses the tenth failure is final, and unless
        // any_error is set a failure that is_retryable rejects ends the loop at once.
        const bool last = attempt == retries.pauses.size() || (!retries.any_error && !is_retryable(failed.error()));
        if (last) {
            // keep_temp leaves the written file for the caller; otherwise it is removed.
            if (!retries.keep_temp) ::unlink(tmp.c_str());
            return failed;
        }
        sleep(retries.pauses[attempt]);
    }
}

IoResult<void> rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to) {
    return retry_io(10, [&]() -> IoResult<void> {
        if (::rename(from.c_str(), to.c_str()) != 0) return io_errno(errno);
        return {};
    });
}

IoResult<void> retry_io(std::uint32_t max_attempts, const std::function<IoResult<void>()>& op) {
    return retry_io(max_attempts, op, sleep_for_real);
}

IoResult<void> retry_io(std::uint32_t max_attempts, const std::function<IoResult<void>()>& op,
                        const RetrySleep& sleep) {
    std::uint32_t failed = 0;
    for (;;) {
        auto result = op();
        if (result) return result;
        ++failed;
        // max_attempts counts calls of op: 10 means at most ten calls and nine pauses; 0 acts as
        // 1.
        if (failed >= max_attempts) return result;
        if (!is_retryable(result.error())) return result;
        sleep(retry_backoff(failed));
    }
}

bool is_retryable(const IoError& error) {
    if (error.os_code != 0) {
        // Only these three OS codes are retried; an error without an OS code counts only when its
        // kind is PermissionDenied.
        return error.os_code == EACCES || error.os_code == EPERM || error.os_code == EBUSY;
    }
    return error.kind == IoKind::PermissionDenied;
}

std::chrono::milliseconds retry_backoff(std::uint32_t failed) {
    // Example: 1 failure gives 2 ms, 9 give 18 ms, 25 or more give the cap of 50 ms.
    const std::uint64_t ms = std::min<std::uint64_t>(2 * static_cast<std::uint64_t>(failed), 50);
    return std::chrono::milliseconds(ms);
}

}  // namespace kiv
