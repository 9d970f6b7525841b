#pragma once
// Lower-case hexadecimal text of bytes: the one writer behind node ids, peer
// ids and stored seeds.
#include <cstdint>
#include <span>
#include <string>

namespace kiv {

// Two lower-case hex characters per byte, no separator. The result is
// allocated once at its final size, so a secret passed in leaves no copy in a
// released buffer (the caller wipes the returned text).
inline std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

}  // namespace kiv
