/*
 * Reads the epoch counter file and parses its trimmed text as an unsigned decimal; any read, UTF-8
 * or parse failure gives 0, with the path still kept.
 */
#include "epoch.h"

#include "perch.h"
#include "storefile.h"

namespace kiv {

std::optional<std::uint64_t> parse_epoch_text(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Rejects any digit that would carry the value past UINT64_MAX: with value
        // 1844674407370955161, digit 5 gives exactly 2^64 - 1 and passes, while digit 6 fails.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

EpochCounter load_epoch() {
    return load_epoch_from(epoch_path());
}

EpochCounter load_epoch_from(const std::filesystem::path& path) {
    EpochCounter counter{path, 0};
    auto text = read_file(path);
    if (!text || !is_valid_utf8(*text)) return counter;
    counter.value = parse_epoch_text(trim_unicode(*text)).value_or(0);
    return counter;
}

std::uint64_t epoch_value(const EpochCounter& counter) {
    return counter.value;
}

}  // namespace kiv
