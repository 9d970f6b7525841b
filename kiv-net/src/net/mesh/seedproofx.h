// seedproofx: the seed-proof exchange that admits a mesh connection.
#pragma once
// The seed-proof exchange: how a network host with a subnet source admits a
// mesh connection. Over the connection's first bidirectional stream the
// peers list the subnets each holds, keep those both hold, and for every one
// of them show knowledge of its seed (mesh keys and proof tags of
// net/mesh/seedproof.h). With a seed-proof store the same stream then carries
// a roster swap and the current seeds of subnets on which the peer proved
// only the previous one.
//
// The protocol is SeedProofExchange, a state machine that takes bytes and
// answers what to do next; run_seed_proof drives it over a byte stream.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.h"
#include "keys/identity.h"
#include "net/mesh/seedproof.h"
#include "quic/quic.h"
#include "rt/stream.h"
#include "rt/task.h"
#include "store/roster.h"

namespace kiv {

// The previous key set of a subnet: the seed before its last change.
struct PreviousSeed {
    SecretBytes seed;
    std::uint64_t epoch = 0;
};

// MeshSubnet: one subnet whose membership a host proves.
struct MeshSubnet {
    std::string name;
    SecretBytes seed;
    std::uint64_t epoch = 0;
    std::optional<PreviousSeed> previous;
};

// MeshSubnetSource: yields the subnets a host proves, asked afresh for every
// dial and every accepted mesh connection. Shared; callable from any thread.
using MeshSubnetSource = std::function<std::vector<MeshSubnet>()>;

// ProofPolicy: how a seed-proof store judges one subnet of one peer.
enum class ProofPolicy : std::uint8_t {
    AllowPrevious = 0,  // the current or the previous key set admits
    Refuse = 1,         // never proven
    CurrentOnly = 2,    // only the current key set admits
};

// SeedProofStore: the four callables a host may plug into every exchange.
// All four are set or the store is absent. They are called from runtime
// workers, one at a time per exchange, and concurrently across exchanges.
// The rosters swapped are the store's own records (roster.h).
struct SeedProofStore {
    // The roster to send, given what this exchange proved and this host's
    // own address (null when it cannot be expressed).
    std::function<RosterStore(const std::set<std::string>& proven, const json::Value& own_addr)> roster_snapshot;
    std::function<void(std::vector<RosterEntry> members, std::vector<Tombstone> tombstones)> roster_merge;
    // Policy for one subnet and the peer's key as 64 lower-case hex characters.
    std::function<ProofPolicy(std::string_view subnet, std::string_view peer_key_hex)> policy;
    std::function<void(std::string_view subnet, std::span<const std::uint8_t> seed, std::uint64_t epoch)>
        store_seed;
};

// RekeyEntry: the current seed of a subnet, sent to a peer that proved only
// the previous one.
struct RekeyEntry {
    std::string subnet;
    SecretBytes seed;
    std::uint64_t epoch = 0;
    bool operator==(const RekeyEntry&) const = default;
};

// Every frame on the seed-proof stream carries at most this many bytes.
inline constexpr std::size_t PROOF_FRAME_LIMIT = 65536;

// Roster and re-key messages (no kind byte; texts and byte fields are a u32
// length and the bytes). Encoding never fails; an address that cannot be
// written as JSON travels as no address. Decoding answers none for any defect:
// a field cut short, invalid UTF-8, an address the JSON reader refuses (not
// one JSON value, a byte-order mark, nesting beyond json::MAX_DEPTH), or
// bytes left over. A repeated member name in an address keeps its first
// position and its last value.
std::vector<std::uint8_t> encode_roster_message(const RosterStore& roster);
std::optional<RosterStore> decode_roster_message(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> encode_rekey_message(const std::vector<RekeyEntry>& entries);
std::optional<std::vector<RekeyEntry>> decode_rekey_message(std::span<const std::uint8_t> bytes);

// Subnet name to subnet; a later entry of the same name wins.
using SubnetMap = std::map<std::string, MeshSubnet, std::less<>>;
SubnetMap subnet_map(const std::vector<MeshSubnet>& subnets);

// The acceptor's answer to an offer: the offered names it holds, sorted by
// their bytes, without repeats.
std::vector<std::string> agree_subnets(const std::vector<std::string>& offered, const SubnetMap& map);

// ProofKeySet: one key set of one subnet with the input its tags cover.
struct ProofKeySet {
    ProofInput input;
    std::uint64_t epoch = 0;
    MeshKey key;
};

// MatchedSubnet: an agreed subnet with its current and (when the subnet has
// one) previous key set.
struct MatchedSubnet {
    std::string name;
    ProofKeySet current;
    std::optional<ProofKeySet> previous;
};

// The identity items every input of one exchange shares.
struct ProofParties {
    NodeKeyBytes dialer_key{};
    NodeKeyBytes acceptor_key{};
    ProofNonce dialer_nonce;
    ProofNonce acceptor_nonce;
};

// Key sets of the agreed names, in order; none when a name is not in the map.
std::optional<std::vector<MatchedSubnet>> match_subnets(const std::vector<std::string>& agreed,
                                                        const SubnetMap& map, const ProofParties& parties);

// This side's Proofs for one subnet: current first, then previous if any.
SeedProofMsg::Proofs make_proofs(const MatchedSubnet& subnet, ProofRole own_role);

// What the peer's proof list shows for one subnet.
struct ProofMatch {
    bool current = false;
    bool previous = false;
};
ProofMatch check_proofs(const MatchedSubnet& subnet, const SeedProofMsg::Proofs& received, ProofRole peer_role);

enum class SubnetVerdict { Proven, Behind, Nothing };
SubnetVerdict subnet_verdict(ProofPolicy policy, ProofMatch match);

// The verification result: subnets the peer proved, and (in matched order)
// those on which it proved only the previous key set.
struct ProofVerdicts {
    std::set<std::string> proven;
    std::vector<std::string> behind;
};
ProofVerdicts verify_peer_proofs(const std::vector<MatchedSubnet>& matched,
                                 const std::vector<SeedProofMsg::Proofs>& received, ProofRole peer_role,
                                 const std::optional<SeedProofStore>& store, std::string_view peer_key_hex);

// None when nothing was proven and nothing is behind; else the proven set
// (possibly empty).
std::optional<std::set<std::string>> proof_outcome(const ProofVerdicts& verdicts);

// The current seed of every subnet in `behind` that the map holds, in order.
std::vector<RekeyEntry> rekey_list(const std::vector<std::string>& behind, const SubnetMap& map);

// SeedProofExchange: one side of one exchange as a state machine without
// I/O. The driver asks start() for the first action, performs it, and reports
// its outcome with on_sent or on_received, which give the next action, until
// a Done. Every Send and Receive is one frame on the proof stream.
class SeedProofExchange {
public:
    struct Send {
        std::vector<std::uint8_t> payload;  // the frame's payload (no length)
    };
    struct Receive {};
    struct Done {
        bool finish = false;  // finish the send half before releasing the stream
        std::optional<std::set<std::string>> result;
    };
    using Action = std::variant<Send, Receive, Done>;

    // `peer_key` is the peer's authenticated endpoint key; an invalid
    // Ed25519 key ends the exchange at start() with none. `own_nonce` is
    // this side's fresh nonce.
    SeedProofExchange(ProofRole role, const NodeKeyBytes& own_key, const NodeKeyBytes& peer_key,
                      const std::vector<MeshSubnet>& subnets, std::optional<SeedProofStore> store,
                      json::Value own_addr, ProofNonce own_nonce);
    SeedProofExchange(SeedProofExchange&&) noexcept = default;
    SeedProofExchange& operator=(SeedProofExchange&&) noexcept = default;
    ~SeedProofExchange();

    // False when the peer key is no Ed25519 point: start() then ends at once.
    bool peer_key_valid() const;

    Action start();
    // The outcome of the last Send: whether the whole frame was written.
    Action on_sent(bool ok);
    // The outcome of the last Receive: the frame's payload, or none when the
    // read failed, the stream ended or the length was 0 or above the limit.
    Action on_received(std::optional<std::vector<std::uint8_t>> payload);

private:
    enum class Step {
        Start,
        SendOffer,
        ReadOffer,
        SendProofs,
        ReadProofs,
        SendRoster,
        ReadRoster,
        SendRekey,
        ReadRekey,
        Finished,
    };

    Action done(bool finish, bool with_outcome);
    Action after_offer_exchanged();
    Action next_own_proofs();
    Action verify_then_store_steps();
    Action send_roster();
    Action send_rekey();

    ProofRole role_;
    std::optional<IdentityPublicKey> peer_key_;  // none when no Ed25519 point
    std::string peer_key_hex_;                   // its node id text, "" when none
    SubnetMap map_;
    std::vector<std::string> own_names_;
    std::optional<SeedProofStore> store_;
    json::Value own_addr_;
    ProofParties parties_;
    std::vector<std::string> agreed_;
    std::vector<MatchedSubnet> matched_;
    std::vector<SeedProofMsg::Proofs> received_;
    std::size_t proofs_sent_ = 0;
    ProofVerdicts verdicts_;
    Step step_ = Step::Start;
};

// Writes the 4-byte big-endian length, then the payload, each with a
// write-all; true when both writes succeeded. Neither flushes nor finishes.
rt::Task<bool> write_proof_frame(rt::ByteWriter& out, std::span<const std::uint8_t> payload);

// Reads one frame: none when the length is 0 or above `limit`, or when any
// read fails or the stream ends early. Allocates exactly the announced
// length, after checking it.
rt::Task<std::optional<std::vector<std::uint8_t>>> read_proof_frame(rt::ByteReader& in, std::size_t limit);

// Runs one side of the exchange on the proof stream's two halves, which the
// caller owns and releases afterwards (that release is what a peer waiting on
// a failed exchange sees). Finishes the send half where the exchange says so.
// The result is the subnets the peer proved, or none when the proof failed;
// no reason is given. Sets no timeout: a dial bounds it from outside, an
// accepted connection ends by its idle timeout.
rt::Task<std::optional<std::set<std::string>>> run_seed_proof(rt::ByteReader& in, rt::ByteWriter& out,
                                                              SeedProofExchange exchange);

// The seed proof on a mesh connection: as dialer it opens the connection's
// first bidirectional stream, as acceptor it accepts the next one the peer
// opens, runs the exchange on it with a fresh nonce and the peer's
// authenticated key, and releases the stream. `own_addr` (null when it cannot
// be expressed) is only handed to the store's roster snapshot. None when the
// stream cannot be opened or accepted or the proof fails; a present but
// empty set is a success.
rt::Task<std::optional<std::set<std::string>>> seed_proof(quic::Connection conn, NodeKeyBytes own_key,
                                                          ProofRole role, std::vector<MeshSubnet> subnets,
                                                          std::optional<SeedProofStore> store,
                                                          json::Value own_addr);

}  // namespace kiv
