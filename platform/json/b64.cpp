#include "json/b64.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace kiv::json {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Symbol values by byte, -1 outside the alphabet ('=' included); a table,
// as every character of every chunk passes through it.
constexpr std::array<std::int8_t, 256> SYMBOLS = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
    return t;
}();

int symbol(unsigned char c) { return SYMBOLS[c]; }

// A full group's symbols already shifted to their places, one table per
// place; a character outside the alphabet sets the top bit, so a group is
// decoded and checked with four lookups and one test.
constexpr std::uint32_t BAD_GROUP = 0x80000000u;
using PlaceTable = std::array<std::uint32_t, 256>;
constexpr std::array<PlaceTable, 4> PLACES = [] {
    std::array<PlaceTable, 4> t{};
    for (int place = 0; place < 4; ++place) {
        for (int c = 0; c < 256; ++c) {
            const int s = SYMBOLS[static_cast<std::size_t>(c)];
            t[place][c] = s < 0 ? BAD_GROUP : static_cast<std::uint32_t>(s) << (18 - 6 * place);
        }
    }
    return t;
}();

// The two symbols of each 12-bit value, so a full group is encoded with two
// lookups instead of four.
constexpr std::array<char, 2 * 4096> PAIRS = [] {
    std::array<char, 2 * 4096> t{};
    for (std::size_t v = 0; v < 4096; ++v) {
        t[2 * v] = ALPHABET[v >> 6];
        t[2 * v + 1] = ALPHABET[v & 63];
    }
    return t;
}();

std::unexpected<B64Error> bad_symbol(std::string_view text, std::size_t at) {
    return std::unexpected(B64Error{B64Error::Kind::InvalidSymbol, static_cast<std::uint8_t>(text[at]), at, 0});
}

}  // namespace

std::string B64Error::fmt() const {
    switch (kind) {
        case Kind::InvalidSymbol: return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
        case Kind::InvalidLength: return fmt::format("Invalid input length: {}", length);
        case Kind::InvalidPadding: return "Invalid padding";
        case Kind::InvalidLastSymbol: return fmt::format("Invalid last symbol {}, offset {}.", byte, offset);
    }
    return "Invalid padding";
}

void append_b64(std::string& out, std::span<const std::uint8_t> bytes) {
    // Sized once and filled in place: appending character by character costs
    // more than the encoding itself.
    const std::size_t at = out.size();
    out.resize(at + (bytes.size() + 2) / 3 * 4);
    char* p = out.data() + at;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        std::memcpy(p, &PAIRS[2 * (n >> 12)], 2);
        std::memcpy(p + 2, &PAIRS[2 * (n & 0xFFF)], 2);
        p += 4;
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t n = bytes[i] << 16;
        *p++ = ALPHABET[(n >> 18) & 63];
        *p++ = ALPHABET[(n >> 12) & 63];
        *p++ = '=';
        *p++ = '=';
    } else if (rest == 2) {
        std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
        *p++ = ALPHABET[(n >> 18) & 63];
        *p++ = ALPHABET[(n >> 12) & 63];
        *p++ = ALPHABET[(n >> 6) & 63];
        *p++ = '=';
    }
}

bool is_b64_text(std::string_view text) {
    for (const char c : text) {
        if (c != '=' && symbol(static_cast<unsigned char>(c)) < 0) return false;
    }
    return true;
}

std::string encode_b64(std::span<const std::uint8_t> bytes) {
    std::string out;
    append_b64(out, bytes);
    return out;
}

std::string encode_b64(std::string_view bytes) {
    return encode_b64(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::vector<std::uint8_t>, B64Error> decode_b64(std::string_view text) {
    const std::size_t len = text.size();
    if (len == 0) return std::vector<std::uint8_t>{};
    const std::size_t rem = len % 4;
    // 1. one character over a multiple of 4 that is neither '=' nor a symbol
    if (rem == 1) {
        auto c = static_cast<unsigned char>(text[len - 1]);
        if (c != '=' && symbol(c) < 0) return bad_symbol(text, len - 1);
    }
    const std::size_t last_start = rem == 0 ? len - 4 : len - rem;
    // Sized once and filled in place, and a group's four symbols checked with
    // one test: every byte of every output chunk a client reads passes here.
    std::vector<std::uint8_t> out(last_start / 4 * 3);
    std::uint8_t* p = out.data();
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    // 2. every full group before the last
    for (std::size_t g = 0; g < last_start; g += 4) {
        const std::uint32_t n = PLACES[0][in[g]] | PLACES[1][in[g + 1]] | PLACES[2][in[g + 2]] | PLACES[3][in[g + 3]];
        if (n & BAD_GROUP) {
            for (std::size_t k = 0; k < 4; ++k) {
                if (symbol(in[g + k]) < 0) return bad_symbol(text, g + k);
            }
        }
        *p++ = static_cast<std::uint8_t>(n >> 16);
        *p++ = static_cast<std::uint8_t>(n >> 8);
        *p++ = static_cast<std::uint8_t>(n);
    }
    // 3. the last group: symbols, then '=' only in its third and fourth place
    const std::size_t glen = len - last_start;
    int vals[4] = {0, 0, 0, 0};
    std::size_t symbols = 0, pads = 0, first_pad = 0;
    for (std::size_t k = 0; k < glen; ++k) {
        std::size_t at = last_start + k;
        auto c = static_cast<unsigned char>(text[at]);
        if (c == '=') {
            if (k < 2) return bad_symbol(text, at);
            if (pads == 0) first_pad = at;
            ++pads;
            continue;
        }
        if (pads > 0) return bad_symbol(text, first_pad);
        int s = symbol(c);
        if (s < 0) return bad_symbol(text, at);
        vals[symbols++] = s;
    }
    // 4. a single symbol cannot make a byte
    if (symbols == 1) return std::unexpected(B64Error{B64Error::Kind::InvalidLength, 0, 0, len});
    // 5. symbols and padding fill the group
    if (symbols + pads != 4) return std::unexpected(B64Error{B64Error::Kind::InvalidPadding, 0, 0, 0});
    // 6. bits of the last symbol beyond the last byte must be zero
    std::size_t last_sym_at = last_start + symbols - 1;
    int last = vals[symbols - 1];
    if ((symbols == 2 && (last & 0x0F) != 0) || (symbols == 3 && (last & 0x03) != 0))
        return std::unexpected(B64Error{B64Error::Kind::InvalidLastSymbol,
                                        static_cast<std::uint8_t>(text[last_sym_at]), last_sym_at, 0});
    std::uint32_t n = (vals[0] << 18) | (vals[1] << 12) | (vals[2] << 6) | vals[3];
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (symbols >= 3) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (symbols == 4) out.push_back(static_cast<std::uint8_t>(n));
    return out;
}

}  // namespace kiv::json
