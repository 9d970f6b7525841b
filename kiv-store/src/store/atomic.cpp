#include "store/atomic.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>

#include "base/file.h"
#include "base/utf8.h"

namespace kiv {

namespace {

void real_sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// The path without trailing "/" and "/." (lexically; a root stays).
std::string strip_trailing(std::string s) {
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

}  // namespace

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
    const std::string stripped = strip_trailing(target.string());
    const std::size_t slash = stripped.rfind('/');
    const std::string name = slash == std::string::npos ? stripped : stripped.substr(slash + 1);
    if (name.empty() || name == "..") return target / "epoch.tmp";
    const std::string parent = stripped.substr(0, stripped.size() - name.size());
    if (!is_valid_utf8(name)) return std::filesystem::path(parent + "epoch.tmp");
    return std::filesystem::path(parent + name + ".tmp");
}

IoResult<void> replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                            std::string_view content, const RetryPolicy& rename, OnRenameFailure on_failure,
                            const RetrySleep& sleep, const TempFileRules& temp_rules) {
    const auto failed = [&](IoError error) {
        return std::unexpected(file_failure("cannot save", target, std::move(error)));
    };
    unsigned mode = 0600;
    if (temp_rules.keep_target_mode) {
        auto kept = file_permissions(target);
        if (!kept) return failed(std::move(kept.error()));
        mode = kept->value_or(mode);
    }
    // The lock on the temporary file keeps every other writer of this target
    // out of it until the rename has moved it away; it is released when
    // `locked` goes, after the folder is flushed.
    auto locked = LockedFile::acquire(temp, temp_rules.lock_wait);
    if (!locked) return std::unexpected(lock_failure(target, temp, std::move(locked.error())));
    // From here the file at `temp` is ours. It goes while the lock is still
    // held: a writer waiting for the lock then finds its file gone from the
    // name and opens the name again, as after a rename.
    if (auto written = locked->rewrite(content, mode); !written) {
        // Partly written, perhaps with part of a seed in it.
        (void)remove_file(temp);
        return failed(std::move(written.error()));
    }
    auto renamed = retry_with(rename, [&] { return rename_path(temp, target); }, sleep ? sleep : RetrySleep(real_sleep));
    if (!renamed) {
        if (on_failure == OnRenameFailure::RemoveTemp) (void)remove_file(temp);
        return failed(std::move(renamed.error()));
    }
    if (auto synced = sync_folder(temp.parent_path()); !synced) return failed(std::move(synced.error()));
    return {};
}

IoError file_failure(std::string_view doing, const std::filesystem::path& file, IoError error) {
    error.text = std::string(doing) + " " + file.string() + ": " + error.text;
    return error;
}

IoError lock_failure(const std::filesystem::path& file, const std::filesystem::path& lock, IoError error) {
    if (error.kind == IoKind::TimedOut) {
        return IoError::make(IoKind::TimedOut, file.string() + " is locked by another process");
    }
    error.text = lock.string() + ": " + error.text;
    return error;
}

IoResult<void> write_atomic(const std::filesystem::path& target, std::string_view content) {
    return replace_file(target, temp_path_for(target), content, RetryPolicy{});
}

IoResult<void> rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to) {
    return retry_io(10, [&] { return rename_path(from, to); });
}

IoResult<void> retry_io(std::uint32_t max_attempts, const std::function<IoResult<void>()>& op) {
    return retry_io(max_attempts, op, real_sleep);
}

IoResult<void> retry_io(std::uint32_t max_attempts, const std::function<IoResult<void>()>& op,
                        const RetrySleep& sleep) {
    return retry_with(RetryPolicy{max_attempts, retry_backoff, is_retryable}, op, sleep);
}

IoResult<void> retry_with(const RetryPolicy& policy, const std::function<IoResult<void>()>& op,
                          const RetrySleep& sleep) {
    std::uint32_t failed = 0;
    for (;;) {
        auto result = op();
        if (result) return result;
        ++failed;
        if (failed >= policy.max_attempts) return result;
        if (!policy.retryable(result.error())) return result;
        sleep(policy.pause(failed));
    }
}

bool is_retryable(const IoError& error) {
    if (error.os_code != 0) {
        return error.os_code == EACCES || error.os_code == EPERM || error.os_code == EBUSY;
    }
    return error.kind == IoKind::PermissionDenied;
}

std::chrono::milliseconds retry_backoff(std::uint32_t failed) {
    const std::uint64_t ms = std::min<std::uint64_t>(2 * static_cast<std::uint64_t>(failed), 50);
    return std::chrono::milliseconds(ms);
}

}  // namespace kiv
