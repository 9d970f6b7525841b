#pragma once
// The epoch counter: one unsigned number in the file "epoch" of the identity
// folder, the lease epoch of this machine's own roster entries. Read only;
// kiv-core never writes it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kiv {

// EpochCounter: the value read from one epoch file (0 when it gives none).
struct EpochCounter {
    std::filesystem::path path;
    std::uint64_t value = 0;
};

// The file's trimmed text as an unsigned 64-bit decimal: an optional "+" and
// one or more ASCII digits, at most 2^64 - 1; none for anything else.
std::optional<std::uint64_t> parse_epoch_text(std::string_view text);

// load_epoch_from(epoch_path()).
EpochCounter load_epoch();

// Never fails: a missing, unreadable, non-UTF-8 or unparsable file gives 0.
EpochCounter load_epoch_from(const std::filesystem::path& path);

std::uint64_t epoch_value(const EpochCounter& counter);

}  // namespace kiv
