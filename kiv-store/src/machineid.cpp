/*
 * Derives a machine identifier and hashes it with SHA-256 into lowercase hex. The source is the
 * first non-empty system machine-id file; failing that, it is an id kept in the identity folder,
 * which is created from throwaway_key_hex when absent. System bytes are made valid UTF-8 before
 * trimming.
 */
#include "machineid.h"

#include <array>

#include <sodium.h>

#include "atomic.h"
#include "base/file.h"
#include "identity.h"
#include "perch.h"
#include "release.h"
#include "storefile.h"

namespace kiv {

namespace {

constexpr std::size_t SOURCE_LIMIT = 256;

// The bytes as valid UTF-8: every byte that does not start a well-formed
// sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t len = 1;
        const auto c = static_cast<unsigned char>(bytes[i]);
        // The lead byte only picks a length to test, and is_valid_utf8 decides: for bytes C3 28,
        // the 2-byte test fails, C3 becomes the replacement, and 28 is then tried on its own.
        if (c >= 0xf0) len = 4;
        else if (c >= 0xe0) len = 3;
        else if (c >= 0xc0) len = 2;
        if (i + len <= bytes.size() && is_valid_utf8(bytes.substr(i, len))) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out.append("\xef\xbf\xbd");
            // Advancing only one byte keeps any valid sequence that starts inside the rejected
            // span.
            ++i;
        }
    }
    return out;
}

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
        const std::string text = lossy_utf8(*raw);
        const std::string_view trimmed = trim_unicode(text);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::nullopt;
}

std::optional<std::string> fallback_machine_id() {
    const std::filesystem::path dir = identity_dir();
    const std::filesystem::path path = dir / "machine-id";
    // A stored id that is unreadable, not UTF-8 or blank is replaced by a fresh one.
    if (auto text = read_file(path); text && is_valid_utf8(*text)) {
        const std::string_view trimmed = trim_unicode(*text);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    std::string fresh = throwaway_key_hex();
    (void)create_private_dirs(dir);
    if (!write_atomic(path, fresh)) return std::nullopt;
    return fresh;
}

std::string hash_machine_id(std::string_view source) {
    std::string text = "kiv-machine-id:";
    // Trimming again makes untrimmed and trimmed input hash to the same value.
    text.append(trim_unicode(source));
    return sha256_hex(text);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    ensure_sodium();
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
    return hex_lower(digest);
}

std::string sha256_hex(std::string_view bytes) {
    // Views the characters as bytes in place.
    return sha256_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace kiv
