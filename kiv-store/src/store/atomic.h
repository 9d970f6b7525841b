#pragma once
// Atomic replacement of a file: the new content goes to a temporary file
// beside the target, is flushed to disk, and a rename moves it over the
// target, so a reader finds the old or the new content, never a partial one.
// The rename is retried briefly while the system refuses it as busy or
// denied. Replacements of one target through one temporary file take turns,
// in this process and across processes, and the one that renames last wins.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/io_error.h"

namespace kiv {

// Whether retry_io may try again: for an OS error, exactly EACCES, EPERM and
// EBUSY; for an error without an OS code, exactly kind permission denied.
bool is_retryable(const IoError& error);

// The pause after `failed` failed attempts: min(2 * failed, 50) milliseconds.
std::chrono::milliseconds retry_backoff(std::uint32_t failed);

// RetryPolicy: how an operation is tried again: at most `max_attempts`
// attempts, `pause(k)` slept after the k-th failed one (k from 1), and an
// error that `retryable` refuses ends the attempts at once.
struct RetryPolicy {
    std::uint32_t max_attempts = 10;
    std::chrono::milliseconds (*pause)(std::uint32_t failed) = retry_backoff;
    bool (*retryable)(const IoError& error) = is_retryable;
};

// How long a store update waits for a lock that another writer holds: far
// beyond what one load, change and save takes, even with a slow flush, yet
// short against what waits on the update (a pairing ceremony, the next
// joiner at a seed holder).
inline constexpr std::chrono::milliseconds STORE_LOCK_WAIT{2000};

// The failure of taking `lock`, the lock that guards writes of `file`, with
// both named: a wait that ran out is kind timed out "{file} is locked by
// another process"; any other failure keeps its kind and OS code and gets
// the lock's path before its text.
IoError lock_failure(const std::filesystem::path& file, const std::filesystem::path& lock, IoError error);

// `error` of an operation on `file` with the file named, as the store's
// texts name the file they failed on: the kind and OS code stay, and the text
// becomes "{doing} {file}: {cause}" ("cannot read", "cannot save").
IoError file_failure(std::string_view doing, const std::filesystem::path& file, IoError error);

// Pause used between attempts; tests pass their own to observe the pauses.
using RetrySleep = std::function<void(std::chrono::milliseconds)>;

// Runs `op` until it succeeds or `policy` stops it. Errors: the error of the
// last attempt.
IoResult<void> retry_with(const RetryPolicy& policy, const std::function<IoResult<void>()>& op,
                          const RetrySleep& sleep);

// retry_with the store's policy for `max_attempts` attempts (retry_backoff,
// is_retryable), sleeping for real unless `sleep` is given.
IoResult<void> retry_io(std::uint32_t max_attempts, const std::function<IoResult<void>()>& op);
IoResult<void> retry_io(std::uint32_t max_attempts, const std::function<IoResult<void>()>& op,
                        const RetrySleep& sleep);

// Renames `from` over `to` with at most 10 attempts (retry_io).
// Errors: the error of the last attempt.
IoResult<void> rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to);

// The temporary path of a replacement of `target`: its last component (trailing
// "/" and "/." ignored) + ".tmp" beside it; a target without a last component
// (empty, a root, ending in "..") or whose last component is not valid UTF-8
// uses the name "epoch" and gets "epoch.tmp" appended.
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Replaces `target` with `content` through the temporary file `temp`, which
// must lie in the target's folder. Under an exclusive lock on the temporary
// file, it is written (never through a symbolic link, with the mode that
// `temp_rules` says) and flushed, renamed over the target with the attempts
// of `rename`, and the folder is flushed after the rename, so that a
// replacement reported done survives a power cut. Creates no folder. `sleep`
// replaces the real pause between rename attempts (tests observe the pauses
// through it).
// Errors: lock_failure of opening or locking the temporary file (kind timed
// out when the lock stayed taken for the whole wait `temp_rules` allows; a
// temporary file that was not ours to lock is left as it is); every other
// one is file_failure "cannot save {target}: {cause}" with the OS error of
// looking at the target's mode, of writing or flushing the temporary file
// (EFBIG past the file-size limit; the file is then removed, under the lock
// still), of the last rename attempt (the temporary file is then removed or
// kept as `on_failure` says) or of flushing the folder (the target then
// already holds the new content).
// What a failed rename leaves behind: the store removes its temporary file,
// the registry keeps it for the next attempt to overwrite.
enum class OnRenameFailure { RemoveTemp, KeepTemp };

// TempFileRules: how long replace_file waits for the temporary file's lock,
// and which mode the new file gets. The store's files may hold seeds and are
// always private; files that other programs also write keep the mode they
// were given.
struct TempFileRules {
    std::chrono::milliseconds lock_wait = STORE_LOCK_WAIT;
    bool keep_target_mode = false;  // an existing regular target's permission bits, else 0600
};

IoResult<void> replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                            std::string_view content, const RetryPolicy& rename,
                            OnRenameFailure on_failure = OnRenameFailure::RemoveTemp, const RetrySleep& sleep = {},
                            const TempFileRules& temp_rules = {});

// replace_file through temp_path_for(target) with the store's policy: 10
// rename attempts, pauses of retry_backoff, is_retryable errors retried, the
// temporary file's lock waited for at most STORE_LOCK_WAIT.
IoResult<void> write_atomic(const std::filesystem::path& target, std::string_view content);

}  // namespace kiv
