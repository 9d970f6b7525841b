/*
 * Implements the seed-proof primitives and their byte codec. mesh_key runs HKDF-SHA256 over the
 * seed with an info string built by ProofWriter, and proof_tag feeds the same length-prefixed,
 * big-endian encodings into an HMAC, so both peers must write the fields in exactly this order to
 * get equal tags. The Encoder and SeedProofMsg::decode build on ProofWriter and ProofReader. The
 * first message byte selects the variant, and the rest is read with a reader whose failed reads
 * leave its position unchanged.
 */
#include "net/mesh/seedproof.h"

#include <algorithm>

#include "base/utf8.h"
#include "crypto/hash.h"
#include "crypto/secret.h"

namespace kiv {

ProofNonce fresh_nonce() {
    ProofNonce nonce;
    random_bytes(nonce.mutable_span());
    return nonce;
}

std::string_view role_label(ProofRole role) {
    return role == ProofRole::Dialer ? DIALER_LABEL : ACCEPTOR_LABEL;
}

MeshKey mesh_key(std::span<const std::uint8_t> seed, std::string_view subnet, std::uint64_t epoch) {
    // The info is the label, a 4-byte length, the name and an 8-byte epoch, hence 12 extra bytes.
    // With the 19-byte label and subnet "home" that is 19 + 4 + 4 + 8 = 35 bytes, reserved up
    // front.
    ProofWriter info(MESH_KEY_LABEL.size() + 12 + subnet.size());
    info.raw(MESH_KEY_LABEL);
    info.field(subnet);
    info.u64(epoch);
    MeshKey okm;
    // Empty salt; the output fills the whole 32-byte mesh key.
    hkdf_sha256({}, seed, info.take(), okm.mutable_span());
    return okm;
}

ProofTag proof_tag(const ProofInput& input, const MeshKey& key, ProofRole role) {
    // Order matters on both sides: the labels without prefix, the subnet length-prefixed, the
    // epoch big-endian, then the dialer's key and nonce before the acceptor's whatever the role;
    // only the role label differs between the two sides' tags.
    HmacSha256 mac(key.span());
    mac.update(PROOF_LABEL);
    mac.update(role_label(role));
    mac.update_field(input.subnet);
    mac.update_u64(input.epoch);
    mac.update(input.dialer_key);
    mac.update(input.acceptor_key);
    mac.update(input.dialer_nonce.span());
    mac.update(input.acceptor_nonce.span());
    ProofTag tag{};
    mac.finish(tag);
    return tag;
}

bool verify_proof_tag(const ProofInput& input, const MeshKey& key, ProofRole role,
                      std::span<const std::uint8_t> received) {
    // The length is checked first, so a 31- or 33-byte value is refused without computing a tag
    // and constant_time_equal only ever compares 32 bytes with 32 bytes.
    if (received.size() != PROOF_TAG_LEN) return false;
    const ProofTag expected = proof_tag(input, key, role);
    return constant_time_equal(expected, received);
}

void ProofWriter::room(std::size_t n) {
    // Enough spare capacity means no reallocation and so no stale copy to wipe.
    if (out_.capacity() - out_.size() >= n) return;
    std::vector<std::uint8_t> bigger;
    // Grows to the larger of double the capacity and the exact need: capacity 10, size 8, n 4
    // gives max(20, 12) = 20. The bytes are copied, the old buffer is wiped, then the swap
    // releases it.
    bigger.reserve(std::max(out_.capacity() * 2, out_.size() + n));
    bigger.assign(out_.begin(), out_.end());
    wipe_bytes(out_);
    out_.swap(bigger);
}

void ProofWriter::u32(std::uint32_t v) {
    room(4);
    // Big-endian: 0x01020304 is written as 01 02 03 04; room(4) first keeps the pushes from
    // reallocating.
    for (int i = 0; i < 4; ++i) out_.push_back(std::uint8_t(v >> (24 - 8 * i)));
}

void ProofWriter::u64(std::uint64_t v) {
    room(8);
    for (int i = 0; i < 8; ++i) out_.push_back(std::uint8_t(v >> (56 - 8 * i)));
}

void ProofWriter::raw(std::string_view bytes) { raw(text_bytes(bytes)); }

void ProofWriter::field(std::span<const std::uint8_t> bytes) {
    // The length is the low 32 bits of the size, read back with ProofReader::u32.
    u32(static_cast<std::uint32_t>(bytes.size()));
    raw(bytes);
}

void ProofWriter::field(std::string_view text) { field(text_bytes(text)); }

std::optional<std::span<const std::uint8_t>> ProofReader::raw(std::size_t n) {
    // A short read returns none before pos_ moves, so nothing is consumed.
    if (remaining() < n) return std::nullopt;
    auto out = in_.subspan(pos_, n);
    pos_ += n;
    return out;
}

std::optional<std::uint32_t> ProofReader::u32() {
    auto b = raw(4);
    if (!b) return std::nullopt;
    return (std::uint32_t((*b)[0]) << 24) | (std::uint32_t((*b)[1]) << 16) | (std::uint32_t((*b)[2]) << 8) |
           std::uint32_t((*b)[3]);
}

std::optional<std::uint64_t> ProofReader::u64() {
    auto b = raw(8);
    if (!b) return std::nullopt;
    std::uint64_t v = 0;
    for (std::uint8_t x : *b) v = (v << 8) | x;
    return v;
}

std::optional<std::span<const std::uint8_t>> ProofReader::field() {
    // The start is saved so that a length followed by too few bytes rewinds past the length too,
    // leaving the whole field unread.
    const std::size_t start = pos_;
    auto len = u32();
    if (!len) return std::nullopt;
    auto bytes = raw(*len);
    if (!bytes) {
        pos_ = start;
        return std::nullopt;
    }
    return bytes;
}

std::optional<std::string> ProofReader::text() {
    const std::size_t start = pos_;
    auto bytes = field();
    if (!bytes) return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // Invalid UTF-8 also rewinds to before the length prefix.
    if (!is_valid_utf8(text)) {
        pos_ = start;
        return std::nullopt;
    }
    return std::string(text);
}

namespace {

constexpr std::uint8_t TAG_RESERVED0 = 0;
constexpr std::uint8_t TAG_RESERVED1 = 1;
constexpr std::uint8_t TAG_OFFER = 2;
constexpr std::uint8_t TAG_PROOFS = 3;
// Caps the up-front reserve for a claimed name count; the count itself is limited only by the
// bytes actually present.
constexpr std::size_t OFFER_NAMES_RESERVE_MAX = 64;

struct Encoder {
    std::vector<std::uint8_t> operator()(const SeedProofMsg::Reserved0& m) const { return reserved(TAG_RESERVED0, m.bytes); }
    std::vector<std::uint8_t> operator()(const SeedProofMsg::Reserved1& m) const { return reserved(TAG_RESERVED1, m.bytes); }

    std::vector<std::uint8_t> operator()(const SeedProofMsg::Offer& m) const {
        // 1 tag byte + 32 nonce bytes + 4 count bytes = 37; 16 bytes per name is only an estimate,
        // and room() grows past it.
        ProofWriter w(37 + 16 * m.subnets.size());
        w.u8(TAG_OFFER);
        w.raw(m.nonce.span());
        w.u32(static_cast<std::uint32_t>(m.subnets.size()));
        for (const auto& name : m.subnets) w.field(name);
        return w.take();
    }

    std::vector<std::uint8_t> operator()(const SeedProofMsg::Proofs& m) const {
        // 1 tag byte + 4 count bytes, then 8 epoch + 32 tag bytes per entry, so two entries give
        // 85.
        ProofWriter w(5 + 40 * m.entries.size());
        w.u8(TAG_PROOFS);
        w.u32(static_cast<std::uint32_t>(m.entries.size()));
        for (const auto& e : m.entries) {
            w.u64(e.epoch);
            w.raw(e.tag);
        }
        return w.take();
    }

    static std::vector<std::uint8_t> reserved(std::uint8_t tag, const std::array<std::uint8_t, 32>& bytes) {
        ProofWriter w(33);
        w.u8(tag);
        w.raw(bytes);
        return w.take();
    }
};

}  // namespace

std::vector<std::uint8_t> SeedProofMsg::encode() const { return std::visit(Encoder{}, body_); }

std::expected<SeedProofMsg, SeedProofMsg::Invalid> SeedProofMsg::decode(std::span<const std::uint8_t> bytes) {
    const auto invalid = std::unexpected(Invalid{});
    if (bytes.empty()) return invalid;
    const std::uint8_t tag = bytes[0];
    ProofReader r(bytes.subspan(1));

    switch (tag) {
        case TAG_RESERVED0:
        case TAG_RESERVED1: {
            // A reserved body must be exactly 32 bytes after the tag, which makes the unchecked
            // dereference of raw(32) below always hold a value.
            if (r.remaining() != 32) return invalid;
            std::array<std::uint8_t, 32> body{};
            std::ranges::copy(*r.raw(32), body.begin());
            if (tag == TAG_RESERVED0) return SeedProofMsg(Reserved0{body});
            return SeedProofMsg(Reserved1{body});
        }
        case TAG_OFFER: {
            // 36 = 32 nonce bytes + 4 count bytes. Checking this first lets the nonce and count
            // reads below be dereferenced unchecked.
            if (r.remaining() < 36) return invalid;
            Offer offer;
            std::ranges::copy(*r.raw(PROOF_NONCE_LEN), offer.nonce.mutable_span().begin());
            const std::uint32_t count = *r.u32();
            // A claimed count of four billion reserves only 64 names; the loop then fails at the
            // first missing text.
            offer.subnets.reserve(std::min<std::size_t>(count, OFFER_NAMES_RESERVE_MAX));
            for (std::uint32_t i = 0; i < count; ++i) {
                auto name = r.text();
                if (!name) return invalid;
                offer.subnets.push_back(std::move(*name));
            }
            // Bytes left after the last name make the message invalid, so an encoding decodes only
            // when nothing trails it.
            if (!r.done()) return invalid;
            return SeedProofMsg(std::move(offer));
        }
        case TAG_PROOFS: {
            auto count = r.u32();
            // At most PROOFS_DECODE_MAX (2) entries, the current and previous epoch that
            // make_proofs produces; a larger count is refused before any entry is read.
            if (!count || *count > PROOFS_DECODE_MAX) return invalid;
            Proofs proofs;
            for (std::uint32_t i = 0; i < *count; ++i) {
                auto epoch = r.u64();
                auto tag_bytes = r.raw(PROOF_TAG_LEN);
                if (!epoch || !tag_bytes) return invalid;
                ProofEntry entry{*epoch, {}};
                std::ranges::copy(*tag_bytes, entry.tag.begin());
                proofs.entries.push_back(entry);
            }
            if (!r.done()) return invalid;
            return SeedProofMsg(std::move(proofs));
        }
        default:
            return invalid;
    }
}

}  // namespace kiv
