/*
 * Derives the machine id by taking a source text from the OS's machine id files or, failing those,
 * from a fallback file in the identity folder, then hashing it with a fixed prefix. machine_id
 * tries read_machine_guid first and calls fallback_machine_id only when that yields nothing. On
 * first need the fallback creates its file with a throwaway_key_hex value, so later calls read
 * back the same text and give the same id.
 */
#include "store/machineid.h"

#include <array>

#include "base/diag.h"
#include "base/file.h"
#include "base/utf8.h"
#include "crypto/hash.h"
#include "store/atomic.h"
#include "store/perch.h"
#include "store/release.h"
#include "store/storefile.h"

namespace kiv {

namespace {

// Each OS source file is read up to this many bytes.
constexpr std::size_t SOURCE_LIMIT = 256;

}  // namespace

std::optional<std::string> machine_id() {
    auto source = read_machine_guid();
    if (!source) source = fallback_machine_id();
    if (!source) return std::nullopt;
    return hash_machine_id(*source);
}

std::optional<std::string> read_machine_guid() {
    static const std::array<std::filesystem::path, 2> sources = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
    return read_machine_guid_from(sources);
}

std::optional<std::string> read_machine_guid_from(std::span<const std::filesystem::path> sources) {
    for (const auto& path : sources) {
        // A system file: a symbolic link to it is followed.
        auto raw = read_regular_file(path, Links::Follow, SOURCE_LIMIT);
        if (!raw) continue;
        // Invalid bytes become replacement characters rather than rejecting the file, so a file
        // with odd bytes still yields a source.
        const std::string text = lossy_utf8(*raw, Utf8Repair::EachByte);
        const std::string_view trimmed = trim_unicode(text);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::nullopt;
}

std::optional<std::string> fallback_machine_id() {
    const std::filesystem::path dir = identity_dir();
    const std::filesystem::path path = dir / "machine-id";
    auto text = read_store_file(path);
    if (!text) {
        write_diag_line("MACHINE_ID_UNREADABLE: {}; left as it is, so this machine goes without a machine id",
                        text.error().text);
        return std::nullopt;
    }
    // No file (an empty inner value), text that is not UTF-8, or blank text all fall through to
    // writing a fresh value.
    if (*text && is_valid_utf8(**text)) {
        const std::string_view trimmed = trim_unicode(**text);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    std::string fresh = throwaway_key_hex();
    (void)create_private_dirs(dir);
    // The fresh value is returned only once it is written, so the next call reads the same text
    // back.
    if (!write_atomic(path, fresh)) return std::nullopt;
    return fresh;
}

std::string hash_machine_id(std::string_view source) {
    std::string text = "kiv-machine-id:";
    text.append(trim_unicode(source));
    return sha256_hex(text);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, SHA256_LEN> digest{};
    sha256(bytes, digest);
    return hex_lower(digest);
}

std::string sha256_hex(std::string_view bytes) { return sha256_hex(text_bytes(bytes)); }

}  // namespace kiv
