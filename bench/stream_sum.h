#pragma once
// StreamSum, the checksum the stream benchmarks verify their bytes with.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace kiv::bench {

// StreamSum: an order-sensitive checksum of a byte stream, whatever the
// sizes of the pieces it arrives in (64-bit words at stream offsets that are
// multiples of 8, folded FNV style).
class StreamSum {
public:
    void add(std::span<const std::byte> d) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(d.data());
        std::size_t n = d.size();
        total_ += n;
        while (fill_ > 0 && n > 0) {
            word_ |= std::uint64_t{*p++} << (8 * fill_);
            --n;
            if (++fill_ == 8) fold();
        }
        while (n >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            h_ = (h_ ^ w) * 0x100000001b3ull;
            p += 8;
            n -= 8;
        }
        while (n > 0) {
            word_ |= std::uint64_t{*p++} << (8 * fill_);
            --n;
            if (++fill_ == 8) fold();
        }
    }
    std::uint64_t value() const { return ((h_ ^ word_) * 0x100000001b3ull) ^ total_; }
    std::size_t total() const { return total_; }

private:
    void fold() {
        h_ = (h_ ^ word_) * 0x100000001b3ull;
        word_ = 0;
        fill_ = 0;
    }
    std::uint64_t h_ = 0xcbf29ce484222325ull;
    std::uint64_t word_ = 0;
    unsigned fill_ = 0;
    std::size_t total_ = 0;
};

}  // namespace kiv::bench
