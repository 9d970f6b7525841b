#pragma once
// Standard base64 (A-Z, a-z, 0-9, '+', '/') with '=' padding, no line breaks.
// Byte data travels as such text in the members ending "_b64".
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::json {

std::string encode_b64(std::span<const std::uint8_t> bytes);
std::string encode_b64(std::string_view bytes);
// The same text appended to `out`, for a writer that builds a larger text
// around it without a string of its own for the base64.
void append_b64(std::string& out, std::span<const std::uint8_t> bytes);

// Whether every character of `text` is a base64 symbol or '=' (a text that
// needs no escaping in JSON); says nothing of its length or padding.
bool is_b64_text(std::string_view text);

// Why a text is not padded standard base64. Offsets count bytes from 0.
struct B64Error {
    enum class Kind { InvalidSymbol, InvalidLength, InvalidPadding, InvalidLastSymbol };
    Kind kind = Kind::InvalidPadding;
    std::uint8_t byte = 0;    // InvalidSymbol, InvalidLastSymbol
    std::size_t offset = 0;   // InvalidSymbol, InvalidLastSymbol
    std::size_t length = 0;   // InvalidLength: the text's whole length

    // "Invalid symbol {}, offset {}.", "Invalid input length: {}", "Invalid padding",
    // "Invalid last symbol {}, offset {}."
    std::string fmt() const;
    bool operator==(const B64Error&) const = default;
};

// Decodes exactly the padded standard form; all bytes or an error, never part.
// Faults are checked in a fixed order: a stray last character, the full groups,
// the last group's symbols and '=' places, its length, its padding, and the
// unused bits of its last symbol.
std::expected<std::vector<std::uint8_t>, B64Error> decode_b64(std::string_view text);

}  // namespace kiv::json
