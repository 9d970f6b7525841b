#include "spake2/spake2.h"

#include <sodium.h>

#include <algorithm>

#include "base/thread.h"
#include "crypto/hash.h"

namespace kiv {

namespace {

using Element = std::array<std::uint8_t, SPAKE2_ELEMENT_LEN>;
using Scalar = SecretArray<SPAKE2_SCALAR_LEN>;
// A point that would let an onlooker test password guesses if it leaked
// (x·G, w·M, the unblinded element, K).
using SecretPoint = SecretArray<SPAKE2_ELEMENT_LEN>;

// The blinding points of side A (M) and side B (N), as published for this
// construction.
constexpr Element M_POINT = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f,
                             0x8c, 0x78, 0x54, 0x96, 0x3b, 0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6,
                             0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
constexpr Element N_POINT = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72,
                             0xea, 0xf9, 0xc3, 0xc6, 0x32, 0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65,
                             0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

constexpr std::string_view PASSWORD_INFO = "SPAKE2 pw";
constexpr std::size_t PASSWORD_OKM_LEN = 48;

const Element& blinding_point(Spake2Side side) { return side == Spake2Side::A ? M_POINT : N_POINT; }

Spake2Side other_side(Spake2Side side) { return side == Spake2Side::A ? Spake2Side::B : Spake2Side::A; }

// 48 bytes keep the bias of the reduction modulo the group order negligible.
Scalar password_scalar(std::span<const std::uint8_t> password) {
    SecretArray<PASSWORD_OKM_LEN> okm;
    hkdf_sha256({}, password, text_bytes(PASSWORD_INFO), okm.mutable_span());
    // The output is read as a big-endian number; libsodium reduces 64
    // little-endian bytes.
    SecretArray<64> wide;
    std::reverse_copy(okm.span().begin(), okm.span().end(), wide.mutable_span().begin());
    Scalar w;
    crypto_core_ed25519_scalar_reduce(w.mutable_span().data(), wide.span().data());
    return w;
}

Scalar random_scalar() {
    ensure_sodium();
    SecretArray<64> wide;
    Scalar x;
    // A zero scalar would make the element the blinding point alone; the
    // redraw is never expected to happen.
    do {
        randombytes_buf(wide.mutable_span().data(), wide.span().size());
        crypto_core_ed25519_scalar_reduce(x.mutable_span().data(), wide.span().data());
    } while (sodium_is_zero(x.span().data(), x.span().size()));
    return x;
}

bool is_zero(const Scalar& s) { return sodium_is_zero(s.span().data(), s.span().size()) != 0; }

// For group operations on points already known to be valid.
void must(int rc) {
    if (rc != 0) stop_thread("SPAKE2: group arithmetic failed on valid points");
}

// w·P for a blinding point P. libsodium refuses a zero scalar (its result
// is the identity), so that case is the caller's.
void blind(const Scalar& w, const Element& point, SecretPoint& out) {
    must(crypto_scalarmult_ed25519_noclamp(out.mutable_span().data(), w.span().data(), point.data()));
}

}  // namespace

std::string_view spake2_error_text(Spake2Error error) {
    switch (error) {
        case Spake2Error::InvalidLength: return "invalid length";
        case Spake2Error::BadSide: return "bad side";
        case Spake2Error::CorruptMessage: return "corrupt message";
    }
    return "corrupt message";
}

Spake2 Spake2::start(Spake2Side side, std::span<const std::uint8_t> password, std::span<const std::uint8_t> id_a,
                     std::span<const std::uint8_t> id_b) {
    const Scalar x = random_scalar();
    return start_with_scalar(side, x.span(), password, id_a, id_b);
}

Spake2 Spake2::start_with_scalar(Spake2Side side, std::span<const std::uint8_t, SPAKE2_SCALAR_LEN> scalar,
                                 std::span<const std::uint8_t> password, std::span<const std::uint8_t> id_a,
                                 std::span<const std::uint8_t> id_b) {
    ensure_sodium();
    Spake2 s;
    s.side_ = side;
    s.scalar_ = Scalar(scalar);
    s.password_scalar_ = password_scalar(password);
    sha256(password, s.password_hash_.mutable_span());
    sha256(id_a, s.id_a_hash_);
    sha256(id_b, s.id_b_hash_);

    SecretPoint xg;
    must(crypto_scalarmult_ed25519_base_noclamp(xg.mutable_span().data(), s.scalar_.span().data()));
    Element element{};
    if (is_zero(s.password_scalar_)) {
        std::ranges::copy(xg.span(), element.begin());
    } else {
        SecretPoint wm;
        blind(s.password_scalar_, blinding_point(side), wm);
        must(crypto_core_ed25519_add(element.data(), xg.span().data(), wm.span().data()));
    }
    s.message_[0] = static_cast<std::uint8_t>(side);
    std::ranges::copy(element, s.message_.begin() + 1);
    return s;
}

std::expected<Spake2Key, Spake2Error> Spake2::finish(std::span<const std::uint8_t> other) && {
    // Moving out leaves this object with zero scalars, which no later finish
    // can use, and wipes the secrets when `spent` goes.
    const Spake2 spent = std::move(*this);
    return spent.derive(other);
}

std::expected<Spake2Key, Spake2Error> Spake2::derive(std::span<const std::uint8_t> other) const {
    if (other.size() != SPAKE2_MESSAGE_LEN) return std::unexpected(Spake2Error::InvalidLength);
    const Spake2Side peer = other_side(side_);
    if (other[0] != static_cast<std::uint8_t>(peer)) return std::unexpected(Spake2Error::BadSide);
    Element theirs{};
    std::copy_n(other.begin() + 1, SPAKE2_ELEMENT_LEN, theirs.begin());
    // is_valid_point refuses non-canonical encodings, points off the curve or
    // outside the prime-order subgroup, and every point of small order (the
    // identity among them).
    if (crypto_core_ed25519_is_valid_point(theirs.data()) != 1) return std::unexpected(Spake2Error::CorruptMessage);
    const std::span<const std::uint8_t> mine = std::span(message_).subspan(1);
    if (std::ranges::equal(theirs, mine)) return std::unexpected(Spake2Error::CorruptMessage);

    SecretPoint unblinded;
    if (is_zero(password_scalar_)) {
        unblinded = SecretPoint(std::span<const std::uint8_t, SPAKE2_ELEMENT_LEN>(theirs));
    } else {
        SecretPoint wp;
        blind(password_scalar_, blinding_point(peer), wp);
        must(crypto_core_ed25519_sub(unblinded.mutable_span().data(), theirs.data(), wp.span().data()));
    }
    // Fails for a zero scalar (a spent state) and when the unblinded point is
    // the identity, which only a message built from the password itself gives.
    SecretPoint k;
    if (crypto_scalarmult_ed25519_noclamp(k.mutable_span().data(), scalar_.span().data(),
                                          unblinded.span().data()) != 0) {
        return std::unexpected(Spake2Error::CorruptMessage);
    }

    // SHA-256 over H(password) | H(id A) | H(id B) | X | Y | K, X being side A's element.
    const std::span<const std::uint8_t> x_elem = side_ == Spake2Side::A ? mine : std::span<const std::uint8_t>(theirs);
    const std::span<const std::uint8_t> y_elem = side_ == Spake2Side::A ? std::span<const std::uint8_t>(theirs) : mine;
    SecretArray<6 * 32> transcript;
    auto out = transcript.mutable_span().begin();
    out = std::ranges::copy(password_hash_.span(), out).out;
    out = std::ranges::copy(id_a_hash_, out).out;
    out = std::ranges::copy(id_b_hash_, out).out;
    out = std::ranges::copy(x_elem, out).out;
    out = std::ranges::copy(y_elem, out).out;
    std::ranges::copy(k.span(), out);
    Spake2Key key;
    sha256(transcript.span(), key.mutable_span());
    return key;
}

}  // namespace kiv
