#pragma once
// Secret values in memory: the crypto library's start-up, random bytes, a
// wipe the compiler cannot drop, a comparison whose time does not depend on
// the bytes, and byte holders that wipe themselves. None of the holders has a
// printable form, so a secret cannot reach a log by accident.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kiv {

// Initialises libsodium once per process; every module that uses libsodium
// calls it first. Stops the calling thread when the library cannot start (no
// random source).
void ensure_sodium();

// Fills `out` from the operating system's random source. Stops the calling
// thread when the crypto library cannot start.
void random_bytes(std::span<std::uint8_t> out);

// Overwrites the bytes with zeros in a way the compiler cannot drop.
void wipe_bytes(std::span<std::uint8_t> bytes) noexcept;
inline void wipe_bytes(std::vector<std::uint8_t>& bytes) noexcept { wipe_bytes(std::span(bytes)); }

// Whether `a` and `b` hold the same bytes, in a time that depends only on
// their length, so that checking a received tag tells its sender nothing
// about how close it came. Lengths are not secret: spans of different lengths
// are unequal at once.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

// SecretArray: N secret bytes (a key, a nonce, a scalar) that are overwritten
// with zeros when released or moved from.
template <std::size_t N>
class SecretArray {
public:
    SecretArray() = default;
    explicit SecretArray(std::span<const std::uint8_t, N> bytes) {
        for (std::size_t i = 0; i < N; ++i) bytes_[i] = bytes[i];
    }
    SecretArray(const SecretArray&) = default;
    SecretArray& operator=(const SecretArray&) = default;
    SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) { wipe_bytes(other.bytes_); }
    SecretArray& operator=(SecretArray&& other) noexcept {
        if (this != &other) {
            bytes_ = other.bytes_;
            wipe_bytes(other.bytes_);
        }
        return *this;
    }
    ~SecretArray() { wipe_bytes(bytes_); }

    std::span<const std::uint8_t, N> span() const { return bytes_; }
    std::span<std::uint8_t, N> mutable_span() { return bytes_; }
    const std::array<std::uint8_t, N>& bytes() const { return bytes_; }
    bool operator==(const SecretArray&) const = default;

private:
    std::array<std::uint8_t, N> bytes_{};
};

// SecretBytes: secret bytes of any length (a subnet seed), overwritten with
// zeros when released, replaced or moved from.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
    explicit SecretBytes(std::vector<std::uint8_t>&& bytes) noexcept : bytes_(std::move(bytes)) {}
    SecretBytes(const SecretBytes&) = default;
    SecretBytes& operator=(const SecretBytes& other) {
        if (this != &other) {
            wipe_bytes(bytes_);
            bytes_ = other.bytes_;
        }
        return *this;
    }
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            wipe_bytes(bytes_);
            bytes_ = std::move(other.bytes_);
            other.bytes_.clear();
        }
        return *this;
    }
    ~SecretBytes() { wipe_bytes(bytes_); }

    std::span<const std::uint8_t> span() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }
    bool operator==(const SecretBytes&) const = default;

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace kiv
