#pragma once
// Seed-proof primitives: two mesh peers that hold the same subnet seed prove
// it to each other without sending it. Each derives a per-subnet mesh key
// from the seed, the subnet name and the epoch, and answers the other's fresh
// nonce with an HMAC tag over both identities and both nonces. Everything
// here is pure (no I/O, no state) and callable from any thread; the message
// sequence that uses it lives with the network host.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto/secret.h"  // SecretArray, SecretBytes, wipe_bytes

namespace kiv {

inline constexpr std::size_t MK_LEN = 32;
inline constexpr std::size_t PROOF_NONCE_LEN = 32;
inline constexpr std::size_t PROOF_TAG_LEN = 32;

using MeshKey = SecretArray<MK_LEN>;
using ProofNonce = SecretArray<PROOF_NONCE_LEN>;
using ProofTag = std::array<std::uint8_t, PROOF_TAG_LEN>;
using NodeKeyBytes = std::array<std::uint8_t, 32>;

// A fresh nonce from the operating system's random source.
ProofNonce fresh_nonce();

// ProofRole: which side of a mesh connection a proof is made for.
enum class ProofRole : std::uint8_t {
    Dialer = 0,    // opened the connection
    Acceptor = 1,  // accepted it
};

// The fixed labels mixed into the derivations. Every peer must use exactly
// these bytes; none carries a length prefix.
inline constexpr std::string_view MESH_KEY_LABEL = "kiv-core/mesh-key/0";
inline constexpr std::string_view PROOF_LABEL = "kiv-core/mesh-seed-proof/0";
inline constexpr std::string_view DIALER_LABEL = "dialer";
inline constexpr std::string_view ACCEPTOR_LABEL = "acceptor";

namespace detail {
constexpr bool is_printable_ascii(std::string_view text) {
    for (char c : text) {
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}
}  // namespace detail

static_assert(MESH_KEY_LABEL.size() == 19 && detail::is_printable_ascii(MESH_KEY_LABEL));
static_assert(PROOF_LABEL.size() == 26 && detail::is_printable_ascii(PROOF_LABEL));
static_assert(DIALER_LABEL.size() == 6 && detail::is_printable_ascii(DIALER_LABEL));
static_assert(ACCEPTOR_LABEL.size() == 8 && detail::is_printable_ascii(ACCEPTOR_LABEL));

// The 6-byte dialer label or the 8-byte acceptor label.
std::string_view role_label(ProofRole role);

// ProofInput: what one proof tag covers. Both sides build the same input,
// the dialer's items always first; only the role label tells the two sides'
// tags apart.
struct ProofInput {
    std::string subnet;
    std::uint64_t epoch = 0;
    NodeKeyBytes dialer_key{};
    NodeKeyBytes acceptor_key{};
    ProofNonce dialer_nonce;
    ProofNonce acceptor_nonce;
};

// The mesh key of one (seed, subnet name, epoch): HKDF-SHA256 without salt
// over the seed (any length), with the mesh-key label, the name (length
// prefixed) and the epoch as info.
MeshKey mesh_key(std::span<const std::uint8_t> seed, std::string_view subnet, std::uint64_t epoch);

// HMAC-SHA256 under the mesh key over the proof label, the role label and the
// input's fields. `role` is the role of the side whose proof it is.
ProofTag proof_tag(const ProofInput& input, const MeshKey& key, ProofRole role);

// True when `received` equals proof_tag of the same arguments; compared in
// constant time, and a value of another length than 32 bytes is unequal.
bool verify_proof_tag(const ProofInput& input, const MeshKey& key, ProofRole role,
                      std::span<const std::uint8_t> received);

// SeedProofMsg: one message of the seed-proof exchange, a tag byte followed
// by big-endian fields. The two reserved kinds belong to the codec only; the
// exchange never sends them.
class SeedProofMsg {
public:
    struct Reserved0 {
        std::array<std::uint8_t, 32> bytes{};
        bool operator==(const Reserved0&) const = default;
    };
    struct Reserved1 {
        std::array<std::uint8_t, 32> bytes{};
        bool operator==(const Reserved1&) const = default;
    };
    struct Offer {
        ProofNonce nonce;
        std::vector<std::string> subnets;
        bool operator==(const Offer&) const = default;
    };
    struct ProofEntry {
        std::uint64_t epoch = 0;
        ProofTag tag{};
        bool operator==(const ProofEntry&) const = default;
    };
    struct Proofs {
        std::vector<ProofEntry> entries;
        bool operator==(const Proofs&) const = default;
    };
    using Body = std::variant<Reserved0, Reserved1, Offer, Proofs>;

    // The decoder's only failure: the bytes are not a valid message.
    struct Invalid {
        bool operator==(const Invalid&) const = default;
    };

    SeedProofMsg(Body body) : body_(std::move(body)) {}

    const Body& body() const { return body_; }
    Body& body() { return body_; }
    template <class T>
    const T* get() const { return std::get_if<T>(&body_); }
    template <class T>
    T* get() { return std::get_if<T>(&body_); }

    // The tag byte and the body. Never fails; counts are not limited here
    // (the reader's frame limit bounds what can travel).
    std::vector<std::uint8_t> encode() const;

    // Errors: Invalid for empty input, an unknown tag, a reserved kind whose
    // body is not exactly 32 bytes, an Offer or Proofs that is short, runs
    // past the end, has bytes left over, names a subnet in invalid UTF-8, or
    // (Proofs) claims more than 2 entries. A huge claimed count reserves at
    // most 64 names before it is refused.
    static std::expected<SeedProofMsg, Invalid> decode(std::span<const std::uint8_t> bytes);

    bool operator==(const SeedProofMsg&) const = default;

private:
    Body body_;
};

inline constexpr std::size_t PROOFS_DECODE_MAX = 2;

// ProofWriter / ProofReader: the big-endian field codec shared by the
// seed-proof messages and the exchange's roster and re-key messages. Texts
// and byte fields are a u32 length followed by the bytes.
// The writer's buffer may hold secrets (nonces, seeds): a buffer it outgrows
// is wiped before it is released, and so is one never taken.
class ProofWriter {
public:
    explicit ProofWriter(std::size_t reserve = 0) { out_.reserve(reserve); }
    ~ProofWriter() { wipe_bytes(out_); }
    ProofWriter(const ProofWriter&) = delete;
    ProofWriter& operator=(const ProofWriter&) = delete;
    void u8(std::uint8_t v) {
        room(1);
        out_.push_back(v);
    }
    void u32(std::uint32_t v);
    void u64(std::uint64_t v);
    void raw(std::span<const std::uint8_t> bytes) {
        room(bytes.size());
        out_.insert(out_.end(), bytes.begin(), bytes.end());
    }
    void raw(std::string_view bytes);
    // Length (the low 32 bits) then the bytes.
    void field(std::span<const std::uint8_t> bytes);
    void field(std::string_view text);
    std::vector<std::uint8_t> take() { return std::move(out_); }

private:
    // Makes room for `n` more bytes without leaving a copy behind.
    void room(std::size_t n);
    std::vector<std::uint8_t> out_;
};

// Every read answers none when the input is too short; nothing is consumed then.
class ProofReader {
public:
    explicit ProofReader(std::span<const std::uint8_t> in) : in_(in) {}
    std::optional<std::uint32_t> u32();
    std::optional<std::uint64_t> u64();
    std::optional<std::span<const std::uint8_t>> raw(std::size_t n);
    // A length-prefixed byte field.
    std::optional<std::span<const std::uint8_t>> field();
    // A length-prefixed text; none also when it is not valid UTF-8.
    std::optional<std::string> text();
    std::size_t remaining() const { return in_.size() - pos_; }
    bool done() const { return pos_ == in_.size(); }

private:
    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
};

}  // namespace kiv
