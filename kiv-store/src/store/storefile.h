#pragma once
// Helpers shared by the store files: whole-file reads, the reads of an
// update (which tell a missing file from one that cannot be read now), and
// setting aside a file whose content is refused so that a later save never
// destroys it.
// Private folders come from base/file.h, UTF-8 checks and trimming from
// base/utf8.h.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/io_error.h"
#include "base/utf8.h"
#include "json/engine.h"
#include "json/value.h"
#include "store/atomic.h"

namespace kiv {

// The whole content of the regular file at `path`, read without following a
// symbolic link and without waiting on a FIFO or device (read_regular_file);
// anything but a regular file is unreadable. No copy of it is left in a
// buffer released on the way (store files may hold seeds).
// Errors: those of read_regular_file (kind not found for a missing file).
IoResult<std::string> read_file(const std::filesystem::path& path);

// Moves an existing file aside to its name + ".unreadable-" + Unix seconds
// (with "-1", "-2", ... added when that name is taken), never replacing
// another file. Errors: the operating system's error of the rename.
IoResult<std::filesystem::path> set_aside(const std::filesystem::path& path);

// Overwrites the string's whole buffer with zeros and empties it.
void wipe_string(std::string& text);

// Reads a store file's text as T by the store rules: valid UTF-8, one JSON
// value (object or positional array) with only white space around it, no
// byte-order mark, a member that the record names never given twice.
template <class T>
std::optional<T> decode_store_text(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    auto r = json::decode_text<T>(text, json::Duplicates::keep_all);
    if (!r) return std::nullopt;
    return std::move(*r);
}

// Pretty text (two-space indentation) of a store value.
// Errors: the JSON writer's text (a string that is not UTF-8).
std::expected<std::string, std::string> store_pretty_text(const json::Value& value);

// The text of a store file as an update (load, change, save) must see it:
// none when nothing is at the path, else the whole content of the regular
// file there (read_file).
// Errors: every other failure to read it (descriptors run out, no
// permission, a device error, a folder, link or FIFO at the path), with the
// kind and OS code of the cause and the text "cannot read {path}: {cause}".
IoResult<std::optional<std::string>> read_store_file(const std::filesystem::path& path);

// The store in a file for an update: empty when nothing is there or when
// decode_store_text refuses the content (the save then sets it aside).
// Errors: those of read_store_file; the update must then change nothing.
template <class T>
IoResult<T> read_store(const std::filesystem::path& path) {
    auto text = read_store_file(path);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return T{};
    std::optional<T> store = decode_store_text<T>(**text);
    wipe_string(**text);
    if (!store) return T{};
    return std::move(*store);
}

// Creates the file's folder (create_private_dirs) and replaces the store
// file with `text` through write_atomic. An existing file whose text
// `readable` refuses is first set aside (see set_aside), so its content is
// never lost to the replacement. Every error names the file.
// Errors: those of read_store_file (nothing is changed then: a file that
// cannot be read now may be readable later); those of write_atomic;
// file_failure "cannot save {path}: {cause}" with the error of creating the
// folder or of setting the file aside.
IoResult<void> replace_store_file(const std::filesystem::path& path, std::string_view text,
                                  bool (*readable)(std::string_view text));

// The lock of a store file's updates (load, change, save): an exclusive lock
// on the file's name + ".lock" beside it (a LockedFile: created with mode 0600
// when missing, never through a symbolic link, never removed), taken after
// the file's folder is created (0700). Every update of the file, in this
// process and in others, holds it, so they take turns and each one loads
// what the one before saved. Waits at most `wait` for another holder; hold
// it only for the update itself.
// Errors: file_failure "cannot save {path}: {cause}" with the error of
// create_private_dirs; lock_failure (atomic.h) of LockedFile::acquire: the
// lock file's path before the cause, or kind timed out "{path} is locked by
// another process".
IoResult<LockedFile> lock_store_file(const std::filesystem::path& path,
                                     std::chrono::milliseconds wait = STORE_LOCK_WAIT);

// Overwrites every string held in the value (member names excluded) with zeros.
void wipe_value(json::Value& value);

}  // namespace kiv
