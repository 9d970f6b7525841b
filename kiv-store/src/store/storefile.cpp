#include "store/storefile.h"

#include <cerrno>

#include <fmt/format.h>

#include "base/unix_time.h"
#include "crypto/secret.h"

namespace kiv {

IoResult<std::string> read_file(const std::filesystem::path& path) {
    return read_regular_file(path, Links::NoFollow);
}

IoResult<std::filesystem::path> set_aside(const std::filesystem::path& path) {
    const std::string stem = fmt::format("{}.unreadable-{}", path.string(), unix_now_secs());
    for (int n = 0;; ++n) {
        std::filesystem::path to = n == 0 ? stem : fmt::format("{}-{}", stem, n);
        auto moved = rename_no_replace(path, to);
        if (moved) return to;
        if (moved.error().os_code != EEXIST) return std::unexpected(std::move(moved.error()));
    }
}

void wipe_string(std::string& text) {
    text.resize(text.capacity());
    wipe_bytes(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    text.clear();
}

std::expected<std::string, std::string> store_pretty_text(const json::Value& value) {
    return json::to_pretty(value);
}

IoResult<std::optional<std::string>> read_store_file(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (text) return std::optional<std::string>(std::move(*text));
    if (text.error().os_code == ENOENT) return std::nullopt;
    return std::unexpected(file_failure("cannot read", path, std::move(text.error())));
}

namespace {

// Makes the store file's folder, private, when missing (create_private_dirs).
// Errors: file_failure "cannot save {path}: {cause}" with its error.
IoResult<void> create_store_folder(const std::filesystem::path& path) {
    if (!path.has_parent_path()) return {};
    auto made = create_private_dirs(path.parent_path());
    if (!made) return std::unexpected(file_failure("cannot save", path, std::move(made.error())));
    return {};
}

}  // namespace

IoResult<void> replace_store_file(const std::filesystem::path& path, std::string_view text,
                                  bool (*readable)(std::string_view text)) {
    if (auto made = create_store_folder(path); !made) return made;
    auto old = read_store_file(path);
    if (!old) return std::unexpected(std::move(old.error()));
    if (*old) {
        const bool keep_aside = !readable(**old);
        wipe_string(**old);
        if (keep_aside) {
            auto moved = set_aside(path);
            // Another save may have set it aside first; only a file still
            // there and not moved away must stop the save.
            if (!moved && moved.error().os_code != ENOENT) {
                return std::unexpected(file_failure("cannot save", path, std::move(moved.error())));
            }
        }
    }
    return write_atomic(path, text);
}

IoResult<LockedFile> lock_store_file(const std::filesystem::path& path, std::chrono::milliseconds wait) {
    if (auto made = create_store_folder(path); !made) return std::unexpected(std::move(made.error()));
    const std::filesystem::path lock(path.string() + ".lock");
    auto held = LockedFile::acquire(lock, wait);
    if (!held) return std::unexpected(lock_failure(path, lock, std::move(held.error())));
    return held;
}

void wipe_value(json::Value& value) {
    if (value.is_string()) {
        wipe_string(value.get_ref<std::string&>());
    } else if (value.is_array() || value.is_object()) {
        for (auto& child : value) wipe_value(child);
    }
}

}  // namespace kiv
