/*
 * Loads the epoch counter from its file, falling back to 0 on any read, UTF-8 or parse failure.
 * The number is parsed by the same rule as environment count settings.
 */
#include "store/epoch.h"

#include "base/env.h"
#include "store/perch.h"
#include "store/storefile.h"

namespace kiv {

// The file's number is written as a count setting is.
std::optional<std::uint64_t> parse_epoch_text(std::string_view text) { return parse_env_count(text); }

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
