#include "storefile.h"

#include <cerrno>

#include <fmt/format.h>

#include "atomic.h"
#include "base/unix_time.h"
#include "crypto/secret.h"

namespace kiv {

bool is_valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        char32_t cp;
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3f);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
            (cp >= 0xd800 && cp <= 0xdfff)) {
            return false;
        }
        i += len;
    }
    return true;
}

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

// Decodes the code point starting at `i` of valid UTF-8; sets `len`.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        len = 1;
        return c;
    }
    len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    char32_t cp = c & (len == 2 ? 0x1f : len == 3 ? 0x0f : 0x07);
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    }
    return cp;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len;
        if (!is_white_space(decode_at(text, begin, len))) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
        std::size_t len;
        if (!is_white_space(decode_at(text, start, len))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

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

IoResult<void> replace_store_file(const std::filesystem::path& path, std::string_view text,
                                  bool (*readable)(std::string_view text)) {
    if (auto kind = path_kind(path, Links::NoFollow); kind && *kind == PathKind::Regular) {
        auto old = read_file(path);
        const bool keep_aside = !old || !readable(*old);
        if (old) wipe_string(*old);
        if (keep_aside) {
            auto moved = set_aside(path);
            // Another save may have set it aside first; only a file still
            // there and not moved away must stop the save.
            if (!moved && moved.error().os_code != ENOENT) return std::unexpected(std::move(moved.error()));
        }
    }
    return write_atomic(path, text);
}

IoResult<LockedFile> lock_store_file(const std::filesystem::path& path) {
    if (path.has_parent_path()) {
        if (auto made = create_private_dirs(path.parent_path()); !made) return std::unexpected(std::move(made.error()));
    }
    return LockedFile::acquire(std::filesystem::path(path.string() + ".lock"));
}

void wipe_value(json::Value& value) {
    if (value.is_string()) {
        wipe_string(value.get_ref<std::string&>());
    } else if (value.is_array() || value.is_object()) {
        for (auto& child : value) wipe_value(child);
    }
}

}  // namespace kiv
