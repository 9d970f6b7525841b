#pragma once
// Atomic replacement of a store file: the new content goes to a temporary
// file beside the target (its name + ".tmp"), is flushed to disk, and a
// rename moves it over the target, so a reader finds the old or the new
// content, never a partial one. The rename is retried briefly while the
// system refuses it as busy or denied.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "base/io_error.h"

namespace kiv {

// The temporary path of a replacement of `target`: its last component (trailing
// "/" and "/." ignored) + ".tmp" beside it; a target without a last component
// (empty, a root, ending in "..") or whose last component is not valid UTF-8
// uses the name "epoch" and gets "epoch.tmp" appended.
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Replaces `target` with `content`. The temporary file is created with mode
// 0600 without following a symbolic link, written whole and flushed before the
// rename. Two replacements of one target in this process take turns. Creates
// no folder. Errors: the operating system's error of creating, writing or
// flushing the temporary file (it then stays on disk), or of the last rename
// attempt (the temporary file is then removed).
IoResult<void> write_atomic(const std::filesystem::path& target, std::string_view content);

// Renames `from` over `to` with at most 10 attempts (retry_io).
// Errors: the error of the last attempt.
IoResult<void> rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to);

// Pause used between attempts; tests pass their own to observe the pauses.
using RetrySleep = std::function<void(std::chrono::milliseconds)>;

// RenameRetries: how a replacement retries its rename. `pauses[k]` is slept
// after the failed attempt k, so there are at most pauses.size() + 1
// attempts; `any_error` tries every failure again (else only those
// is_retryable accepts); `keep_temp` leaves the temporary file in place when
// the last attempt fails (else it is removed).
struct RenameRetries {
    std::span<const std::chrono::milliseconds> pauses;
    bool any_error = false;
    bool keep_temp = false;
};

// Replaces `target` with `content` through the temporary file `tmp` (which
// belongs in the target's folder): `tmp` is created with mode 0600 without
// following a symbolic link, written whole and flushed, then renamed over the
// target as `retries` says, pausing through `sleep`. Two replacements through
// one temporary path in this process take turns. Creates no folder.
// Errors: the operating system's error of creating, writing or flushing the
// temporary file (it then stays on disk), or of the last rename attempt.
IoResult<void> replace_through(const std::filesystem::path& target, const std::filesystem::path& tmp,
                               std::string_view content, const RenameRetries& retries, const RetrySleep& sleep);

// Runs `op` until it succeeds, `max_attempts` have failed, or an error is not
// retryable; sleeps retry_backoff(failed so far) between attempts.
// Errors: the error of the last attempt.
IoResult<void> retry_io(std::uint32_t max_attempts, const std::function<IoResult<void>()>& op);
IoResult<void> retry_io(std::uint32_t max_attempts, const std::function<IoResult<void>()>& op,
                        const RetrySleep& sleep);

// Whether retry_io may try again: for an OS error, exactly EACCES, EPERM and
// EBUSY; for an error without an OS code, exactly kind permission denied.
bool is_retryable(const IoError& error);

// The pause after `failed` failed attempts: min(2 * failed, 50) milliseconds.
std::chrono::milliseconds retry_backoff(std::uint32_t failed);

}  // namespace kiv
