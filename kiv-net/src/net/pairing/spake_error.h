#pragma once
// SpakeError: why the pairing key exchange failed. Its own header because the
// ceremony wire error carries it, while the key exchange that produces it
// lives elsewhere.
#include <cstdint>
#include <string>
#include <utility>

namespace kiv {

class SpakeError {
public:
    enum class Kind : std::uint8_t { Handshake = 0, ConfirmFailed = 1 };

    // The SPAKE2 primitive refused a message: "bad side", "corrupt message"
    // or "invalid length".
    static SpakeError handshake(std::string detail) { return SpakeError(Kind::Handshake, std::move(detail)); }
    // A confirmation tag did not verify (a wrong code, or any other mismatch
    // between the two sides); it does not say which input differed.
    static SpakeError confirm_failed() { return SpakeError(Kind::ConfirmFailed, {}); }

    Kind kind() const { return kind_; }
    // The primitive's text (Handshake); empty otherwise.
    const std::string& detail() const { return detail_; }

    // "SPAKE2 handshake failed: {}" or "key confirmation failed — pairing aborted".
    std::string fmt() const {
        if (kind_ == Kind::Handshake) return "SPAKE2 handshake failed: " + detail_;
        return "key confirmation failed \u2014 pairing aborted";
    }

    bool operator==(const SpakeError&) const = default;

private:
    SpakeError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

}  // namespace kiv
