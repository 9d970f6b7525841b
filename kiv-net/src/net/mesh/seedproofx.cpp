// seedproofx: the seed-proof exchange that admits a mesh connection.
#include "net/mesh/seedproofx.h"

#include <algorithm>

#include "json/parse.h"

namespace kiv {

namespace {

// Compact JSON text, or nothing when the value cannot be written (a string
// that is not valid UTF-8).
std::string address_text(const std::optional<json::Value>& address) {
    // No address writes an empty text, and decode_roster_message reads an empty field back as no
    // address, so an unwritable value travels as none too.
    if (!address) return {};
    auto text = json::to_compact(*address);
    return text ? std::move(*text) : std::string{};
}

// The endpoint key as an Ed25519 public key, none when it is no curve point.
std::optional<IdentityPublicKey> checked_key(const NodeKeyBytes& bytes) {
    // Only whether the bytes form a curve point is kept; the error itself is dropped.
    auto key = public_key_from_bytes(bytes);
    if (!key) return std::nullopt;
    return *key;
}

ProofKeySet key_set(std::string_view name, std::span<const std::uint8_t> seed, std::uint64_t epoch,
                    const ProofParties& parties) {
    // The epoch is kept twice: in the input, where it enters the tag, and in set.epoch, which is
    // compared with a received entry's epoch.
    ProofKeySet set;
    set.input.subnet = std::string(name);
    set.input.epoch = epoch;
    set.input.dialer_key = parties.dialer_key;
    set.input.acceptor_key = parties.acceptor_key;
    set.input.dialer_nonce = parties.dialer_nonce;
    set.input.acceptor_nonce = parties.acceptor_nonce;
    set.epoch = epoch;
    // The mesh key is derived once per key set, and each proof made or checked for this subnet and
    // epoch reuses it.
    set.key = mesh_key(seed, name, epoch);
    return set;
}

bool any_entry_verifies(const ProofKeySet& set, const SeedProofMsg::Proofs& received, ProofRole peer_role) {
    for (const auto& entry : received.entries) {
        // An entry counts only when its epoch equals this key set's epoch and its tag verifies;
        // entry order does not matter.
        if (entry.epoch == set.epoch && verify_proof_tag(set.input, set.key, peer_role, entry.tag)) return true;
    }
    return false;
}

ProofRole other(ProofRole role) { return role == ProofRole::Dialer ? ProofRole::Acceptor : ProofRole::Dialer; }

}  // namespace

std::vector<std::uint8_t> encode_roster_message(const RosterStore& roster) {
    ProofWriter w;
    // Members then tombstones, each list preceded by a u32 count; every text is a length-prefixed
    // field and lease_epoch an 8-byte big-endian value.
    w.u32(static_cast<std::uint32_t>(roster.members.size()));
    for (const auto& m : roster.members) {
        w.field(m.pubkey_hex);
        w.field(m.subnet);
        w.field(m.label);
        w.field(m.machine_id);
        w.field(address_text(m.address));
        w.field(m.last_seen);
        w.u64(m.lease_epoch);
    }
    w.u32(static_cast<std::uint32_t>(roster.tombstones.size()));
    for (const auto& t : roster.tombstones) {
        w.field(t.pubkey_hex);
        w.field(t.subnet);
        w.field(t.stamp);
    }
    return w.take();
}

std::optional<RosterStore> decode_roster_message(std::span<const std::uint8_t> bytes) {
    ProofReader r(bytes);
    RosterStore roster;
    // Counts are not trusted for reserving: each entry must be present in
    // full, so a huge count fails at the first missing field.
    auto members = r.u32();
    if (!members) return std::nullopt;
    for (std::uint32_t i = 0; i < *members; ++i) {
        RosterEntry m;
        auto pubkey = r.text();
        // Each read runs only if the one before succeeded, so the single check after the last read
        // covers the whole chain; any failure drops the entire roster.
        auto subnet = pubkey ? r.text() : std::nullopt;
        auto label = subnet ? r.text() : std::nullopt;
        auto machine = label ? r.text() : std::nullopt;
        auto address = machine ? r.field() : std::nullopt;
        if (!address) return std::nullopt;
        // An empty field means no address; a non-empty one must parse as JSON or the whole message
        // is refused.
        if (!address->empty()) {
            auto parsed = json::parse(
                std::string_view(reinterpret_cast<const char*>(address->data()), address->size()));
            if (!parsed) return std::nullopt;
            m.address = std::move(*parsed);
        }
        auto last_seen = r.text();
        auto lease = last_seen ? r.u64() : std::nullopt;
        if (!lease) return std::nullopt;
        m.pubkey_hex = std::move(*pubkey);
        m.subnet = std::move(*subnet);
        m.label = std::move(*label);
        m.machine_id = std::move(*machine);
        m.last_seen = std::move(*last_seen);
        m.lease_epoch = *lease;
        roster.members.push_back(std::move(m));
    }
    auto tombstones = r.u32();
    if (!tombstones) return std::nullopt;
    for (std::uint32_t i = 0; i < *tombstones; ++i) {
        auto pubkey = r.text();
        auto subnet = pubkey ? r.text() : std::nullopt;
        auto stamp = subnet ? r.text() : std::nullopt;
        if (!stamp) return std::nullopt;
        roster.tombstones.push_back({std::move(*pubkey), std::move(*subnet), std::move(*stamp)});
    }
    // Leftover bytes after the tombstones refuse the message.
    if (!r.done()) return std::nullopt;
    return roster;
}

std::vector<std::uint8_t> encode_rekey_message(const std::vector<RekeyEntry>& entries) {
    ProofWriter w;
    w.u32(static_cast<std::uint32_t>(entries.size()));
    for (const auto& e : entries) {
        w.field(e.subnet);
        // The seed is a plain length-prefixed byte field; the writer wipes buffers it outgrows,
        // and the vector it hands over is the caller's to wipe.
        w.field(e.seed.span());
        w.u64(e.epoch);
    }
    return w.take();
}

std::optional<std::vector<RekeyEntry>> decode_rekey_message(std::span<const std::uint8_t> bytes) {
    ProofReader r(bytes);
    std::vector<RekeyEntry> entries;
    auto count = r.u32();
    if (!count) return std::nullopt;
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto subnet = r.text();
        auto seed = subnet ? r.field() : std::nullopt;
        auto epoch = seed ? r.u64() : std::nullopt;
        if (!epoch) return std::nullopt;
        // The frame holding these seed bytes is wiped by the guard in on_received once decoding is
        // over.
        entries.push_back({std::move(*subnet), SecretBytes(*seed), *epoch});
    }
    if (!r.done()) return std::nullopt;
    return entries;
}

SubnetMap subnet_map(const std::vector<MeshSubnet>& subnets) {
    SubnetMap map;
    // insert_or_assign means a repeated name keeps the last subnet given with that name.
    for (const auto& s : subnets) map.insert_or_assign(s.name, s);
    return map;
}

std::vector<std::string> agree_subnets(const std::vector<std::string>& offered, const SubnetMap& map) {
    // Keeps the offered names this side also holds, sorted and without repeats: offered [b, a, b,
    // z] with local {a, b} gives [a, b]. This sorted list is what the acceptor sends back, so both
    // sides pair proofs with names in the same order.
    std::vector<std::string> agreed;
    for (const auto& name : offered) {
        if (map.contains(name)) agreed.push_back(name);
    }
    std::ranges::sort(agreed);  // std::string orders by unsigned bytes
    agreed.erase(std::unique(agreed.begin(), agreed.end()), agreed.end());
    return agreed;
}

std::optional<std::vector<MatchedSubnet>> match_subnets(const std::vector<std::string>& agreed,
                                                        const SubnetMap& map, const ProofParties& parties) {
    std::vector<MatchedSubnet> matched;
    matched.reserve(agreed.size());
    for (const auto& name : agreed) {
        auto it = map.find(name);
        // A name outside the map yields no match at all rather than a shorter list, since proofs
        // are paired with names by position.
        if (it == map.end()) return std::nullopt;
        const MeshSubnet& s = it->second;
        MatchedSubnet m{name, key_set(name, s.seed.span(), s.epoch, parties), std::nullopt};
        // A subnet that keeps a previous seed also gets a key set for that seed and its epoch.
        if (s.previous) m.previous = key_set(name, s.previous->seed.span(), s.previous->epoch, parties);
        matched.push_back(std::move(m));
    }
    return matched;
}

SeedProofMsg::Proofs make_proofs(const MatchedSubnet& subnet, ProofRole own_role) {
    SeedProofMsg::Proofs proofs;
    // The current entry comes first, then the previous one if any, so at most 2 entries, the
    // decoder's limit.
    proofs.entries.push_back({subnet.current.epoch, proof_tag(subnet.current.input, subnet.current.key, own_role)});
    if (subnet.previous) {
        proofs.entries.push_back(
            {subnet.previous->epoch, proof_tag(subnet.previous->input, subnet.previous->key, own_role)});
    }
    return proofs;
}

ProofMatch check_proofs(const MatchedSubnet& subnet, const SeedProofMsg::Proofs& received, ProofRole peer_role) {
    ProofMatch match;
    match.current = any_entry_verifies(subnet.current, received, peer_role);
    // The previous seed only counts when this side keeps one.
    match.previous = subnet.previous && any_entry_verifies(*subnet.previous, received, peer_role);
    return match;
}

// AllowPrevious: current wins, and previous alone means the peer is behind. CurrentOnly ignores
// previous. Refuse gives Nothing whatever matched.
SubnetVerdict subnet_verdict(ProofPolicy policy, ProofMatch match) {
    switch (policy) {
        case ProofPolicy::AllowPrevious:
            if (match.current) return SubnetVerdict::Proven;
            if (match.previous) return SubnetVerdict::Behind;
            return SubnetVerdict::Nothing;
        case ProofPolicy::CurrentOnly:
            return match.current ? SubnetVerdict::Proven : SubnetVerdict::Nothing;
        case ProofPolicy::Refuse:
            break;
    }
    return SubnetVerdict::Nothing;
}

ProofVerdicts verify_peer_proofs(const std::vector<MatchedSubnet>& matched,
                                 const std::vector<SeedProofMsg::Proofs>& received, ProofRole peer_role,
                                 const std::optional<SeedProofStore>& store, std::string_view peer_key_hex) {
    ProofVerdicts verdicts;
    // Proofs are paired with names by position; the exchange collects one Proofs per matched
    // subnet, so there both sizes are equal.
    const std::size_t n = std::min(matched.size(), received.size());
    for (std::size_t i = 0; i < n; ++i) {
        const ProofPolicy policy =
            store ? store->policy(matched[i].name, peer_key_hex) : ProofPolicy::AllowPrevious;
        switch (subnet_verdict(policy, check_proofs(matched[i], received[i], peer_role))) {
            case SubnetVerdict::Proven:
                verdicts.proven.insert(matched[i].name);
                break;
            case SubnetVerdict::Behind:
                verdicts.behind.push_back(matched[i].name);
                break;
            case SubnetVerdict::Nothing:
                break;
        }
    }
    return verdicts;
}

std::optional<std::set<std::string>> proof_outcome(const ProofVerdicts& verdicts) {
    // Neither proven nor behind gives none. A peer that is only behind gets an empty but present
    // set.
    if (verdicts.proven.empty() && verdicts.behind.empty()) return std::nullopt;
    return verdicts.proven;
}

std::vector<RekeyEntry> rekey_list(const std::vector<std::string>& behind, const SubnetMap& map) {
    std::vector<RekeyEntry> entries;
    for (const auto& name : behind) {
        auto it = map.find(name);
        // For each subnet the peer was behind on, this side's current seed and epoch are sent;
        // names missing from the map are skipped.
        if (it != map.end()) entries.push_back({name, it->second.seed, it->second.epoch});
    }
    return entries;
}

SeedProofExchange::SeedProofExchange(ProofRole role, const NodeKeyBytes& own_key, const NodeKeyBytes& peer_key,
                                     const std::vector<MeshSubnet>& subnets, std::optional<SeedProofStore> store,
                                     json::Value own_addr, ProofNonce own_nonce)
    : role_(role),
      peer_key_(checked_key(peer_key)),
      peer_key_hex_(peer_key_ ? public_key_hex(*peer_key_) : std::string{}),
      map_(subnet_map(subnets)),
      store_(std::move(store)),
      own_addr_(std::move(own_addr)) {
    // Own names keep the given order, and the dialer offers them as they stand.
    own_names_.reserve(subnets.size());
    for (const auto& s : subnets) own_names_.push_back(s.name);
    // The parties are always stored dialer first, so both sides build the same ProofInput. Only
    // the own nonce is known now; the peer's arrives with its offer.
    if (role_ == ProofRole::Dialer) {
        parties_.dialer_key = own_key;
        parties_.acceptor_key = peer_key;
        parties_.dialer_nonce = std::move(own_nonce);
    } else {
        parties_.dialer_key = peer_key;
        parties_.acceptor_key = own_key;
        parties_.acceptor_nonce = std::move(own_nonce);
    }
}

SeedProofExchange::~SeedProofExchange() = default;

bool SeedProofExchange::peer_key_valid() const { return peer_key_.has_value(); }

SeedProofExchange::Action SeedProofExchange::done(bool finish, bool with_outcome) {
    // Finished makes any later start, on_sent or on_received end with done(false, false).
    step_ = Step::Finished;
    matched_.clear();  // key sets and nonces live no longer than needed
    received_.clear();
    // finish tells the runner to finish the send side; with_outcome chooses between the verdicts'
    // outcome and none.
    return Done{finish, with_outcome ? proof_outcome(verdicts_) : std::nullopt};
}

SeedProofExchange::Action SeedProofExchange::start() {
    // start acts once. An invalid peer key ends the exchange before any frame is written and
    // without finishing the stream.
    if (step_ != Step::Start) return done(false, false);
    if (!peer_key_) return done(false, false);
    if (role_ == ProofRole::Dialer) {
        step_ = Step::SendOffer;
        // The dialer opens with its nonce and every one of its subnet names.
        return Send{SeedProofMsg(SeedProofMsg::Offer{parties_.dialer_nonce, own_names_}).encode()};
    }
    // The acceptor writes nothing until it has read the dialer's offer.
    step_ = Step::ReadOffer;
    return Receive{};
}

SeedProofExchange::Action SeedProofExchange::on_sent(bool ok) {
    // Dialer order: send offer, read offer, send then read one Proofs per matched subnet, verify,
    // then with a store send roster, read roster, send re-key, read re-key. The acceptor mirrors
    // it: read offer, send offer, read proofs, send proofs, verify, read roster, send roster, read
    // re-key, send re-key.
    switch (step_) {
        case Step::SendOffer:
            if (!ok) return done(false, false);
            if (role_ == ProofRole::Dialer) {
                step_ = Step::ReadOffer;
                return Receive{};
            }
            // On the acceptor the offer just sent completes both offers.
            return after_offer_exchanged();
        case Step::SendProofs:
            if (!ok) return done(false, false);
            ++proofs_sent_;
            // One Proofs frame per matched subnet, in agreed order.
            if (proofs_sent_ < matched_.size()) return next_own_proofs();
            if (role_ == ProofRole::Dialer) {
                step_ = Step::ReadProofs;
                return Receive{};
            }
            // The acceptor verifies after sending its own proofs, which it sends only after
            // reading all of the dialer's.
            return verify_then_store_steps();
        case Step::SendRoster:
            // A failed roster write ends the roster step only.
            if (role_ == ProofRole::Dialer && ok) {
                step_ = Step::ReadRoster;
                return Receive{};
            }
            // A dialer whose roster write failed skips reading the peer's roster and goes on to
            // re-key.
            if (role_ == ProofRole::Dialer) return send_rekey();
            // The acceptor moves on to the re-key read whether or not its roster write succeeded.
            step_ = Step::ReadRekey;
            return Receive{};
        case Step::SendRekey:
            if (role_ == ProofRole::Dialer && ok) {
                step_ = Step::ReadRekey;
                return Receive{};
            }
            // A failed dialer re-key write ends with the verdicts, just as the acceptor's last
            // write does.
            return done(true, true);
        default:
            return done(false, false);
    }
}

SeedProofExchange::Action SeedProofExchange::on_received(std::optional<std::vector<std::uint8_t>> payload) {
    // Frames may carry seeds; the buffer is wiped whatever the step makes of it.
    struct Wipe {
        std::optional<std::vector<std::uint8_t>>& p;
        ~Wipe() {
            if (p) wipe_bytes(*p);
        }
    } wipe{payload};

    // Any failure while reading an offer or proofs ends with no outcome; the roster and re-key
    // reads only take what decodes.
    switch (step_) {
        case Step::ReadOffer: {
            if (!payload) return done(false, false);
            auto msg = SeedProofMsg::decode(*payload);
            if (!msg) return done(false, false);
            auto* offer = msg->get<SeedProofMsg::Offer>();
            if (!offer) return done(false, false);
            if (role_ == ProofRole::Dialer) {
                // The dialer takes the acceptor's nonce, and the acceptor's list as the final
                // agreed list.
                parties_.acceptor_nonce = std::move(offer->nonce);
                agreed_ = std::move(offer->subnets);
                // An empty list from the acceptor, or a name the dialer does not hold, finishes
                // the stream with no outcome.
                if (agreed_.empty()) return done(true, false);
                for (const auto& name : agreed_) {
                    if (!map_.contains(name)) return done(true, false);
                }
                return after_offer_exchanged();
            }
            parties_.dialer_nonce = std::move(offer->nonce);
            // The acceptor narrows the dialer's offer to the shared names and answers with its own
            // nonce and that list.
            agreed_ = agree_subnets(offer->subnets, map_);
            step_ = Step::SendOffer;
            return Send{SeedProofMsg(SeedProofMsg::Offer{parties_.acceptor_nonce, agreed_}).encode()};
        }
        case Step::ReadProofs: {
            if (!payload) return done(false, false);
            auto msg = SeedProofMsg::decode(*payload);
            if (!msg) return done(false, false);
            auto* proofs = msg->get<SeedProofMsg::Proofs>();
            if (!proofs) return done(false, false);
            received_.push_back(std::move(*proofs));
            // Waits for one Proofs frame per matched subnet before acting.
            if (received_.size() < matched_.size()) return Receive{};
            if (role_ == ProofRole::Dialer) return verify_then_store_steps();
            // Only now, with all the dialer's proofs in hand, does the acceptor start sending its
            // own.
            proofs_sent_ = 0;
            return next_own_proofs();
        }
        case Step::ReadRoster: {
            // A missing or undecodable roster is skipped and the exchange goes on. store_ is set
            // here, because verify_then_store_steps finishes at once without a store.
            if (payload) {
                if (auto roster = decode_roster_message(*payload)) {
                    store_->roster_merge(std::move(roster->members), std::move(roster->tombstones));
                }
            }
            if (role_ == ProofRole::Dialer) return send_rekey();
            return send_roster();
        }
        case Step::ReadRekey: {
            if (payload) {
                if (auto entries = decode_rekey_message(*payload)) {
                    // Each re-key entry is handed to the store as received.
                    for (const auto& e : *entries) store_->store_seed(e.subnet, e.seed.span(), e.epoch);
                }
            }
            if (role_ == ProofRole::Dialer) return done(true, true);
            return send_rekey();
        }
        default:
            return done(false, false);
    }
}

// Both offers are known: the agreed list is final and the proofs can be made.
SeedProofExchange::Action SeedProofExchange::after_offer_exchanged() {
    if (agreed_.empty()) return done(true, false);  // acceptor: nothing in common
    // match_subnets fails only for a name outside map_. The dialer has checked every name already,
    // and the acceptor's list was built from its own map.
    auto matched = match_subnets(agreed_, map_, parties_);
    if (!matched) return done(true, false);
    matched_ = std::move(*matched);
    // The dialer sends its proofs first.
    if (role_ == ProofRole::Dialer) {
        proofs_sent_ = 0;
        return next_own_proofs();
    }
    step_ = Step::ReadProofs;
    return Receive{};
}

SeedProofExchange::Action SeedProofExchange::next_own_proofs() {
    step_ = Step::SendProofs;
    // proofs_sent_ indexes matched_. on_sent advances it and calls back here until each matched
    // subnet has had its frame.
    return Send{SeedProofMsg(make_proofs(matched_[proofs_sent_], role_)).encode()};
}

SeedProofExchange::Action SeedProofExchange::verify_then_store_steps() {
    // The peer's tags carry the opposite role label, hence other(role_). Key sets and received
    // proofs are cleared as soon as the verdicts are made.
    verdicts_ = verify_peer_proofs(matched_, received_, other(role_), store_, peer_key_hex_);
    matched_.clear();
    received_.clear();
    // Without a store there is no roster or re-key step, so the outcome is returned at once.
    if (!store_) return done(true, true);
    if (role_ == ProofRole::Dialer) return send_roster();
    step_ = Step::ReadRoster;
    return Receive{};
}

SeedProofExchange::Action SeedProofExchange::send_roster() {
    step_ = Step::SendRoster;
    // The store builds the snapshot from the proven subnet names and this side's own address.
    return Send{encode_roster_message(store_->roster_snapshot(verdicts_.proven, own_addr_))};
}

SeedProofExchange::Action SeedProofExchange::send_rekey() {
    step_ = Step::SendRekey;
    // The list holds seeds only for subnets the peer was behind on; an empty list still goes out
    // as a 4-byte zero count.
    return Send{encode_rekey_message(rekey_list(verdicts_.behind, map_))};
}

rt::Task<bool> write_proof_frame(rt::ByteWriter& out, std::span<const std::uint8_t> payload) {
    const auto len = static_cast<std::uint32_t>(payload.size());
    // A big-endian u32 length: a 300-byte payload gets the header 00 00 01 2C.
    const std::array<std::uint8_t, 4> header = {std::uint8_t(len >> 24), std::uint8_t(len >> 16),
                                                std::uint8_t(len >> 8), std::uint8_t(len)};
    // Returns false if either write fails, even when the header alone went out.
    if (!co_await out.write_all(std::as_bytes(std::span(header)))) co_return false;
    co_return (co_await out.write_all(std::as_bytes(payload))).has_value();
}

rt::Task<std::optional<std::vector<std::uint8_t>>> read_proof_frame(rt::ByteReader& in, std::size_t limit) {
    std::array<std::uint8_t, 4> header{};
    if (!co_await rt::read_exact(in, std::as_writable_bytes(std::span(header)))) co_return std::nullopt;
    const std::size_t len = (std::size_t(header[0]) << 24) | (std::size_t(header[1]) << 16) |
                            (std::size_t(header[2]) << 8) | std::size_t(header[3]);
    // Zero is refused because every message here encodes to at least 4 bytes; a length above limit
    // is refused before anything is allocated.
    if (len == 0 || len > limit) co_return std::nullopt;
    std::vector<std::uint8_t> payload(len);
    if (!co_await rt::read_exact(in, std::as_writable_bytes(std::span(payload)))) {
        // A partial payload may hold seed bytes, so it is wiped before release.
        wipe_bytes(payload);
        co_return std::nullopt;
    }
    co_return payload;
}

rt::Task<std::optional<std::set<std::string>>> run_seed_proof(rt::ByteReader& in, rt::ByteWriter& out,
                                                              SeedProofExchange exchange) {
    // Drives the exchange: each Action says to write a frame, read one or stop, and each I/O
    // result is fed back for the next Action.
    SeedProofExchange::Action action = exchange.start();
    for (;;) {
        if (auto* send = std::get_if<SeedProofExchange::Send>(&action)) {
            const bool ok = co_await write_proof_frame(out, send->payload);
            wipe_bytes(send->payload);  // offers carry nonces, re-key messages seeds
            action = exchange.on_sent(ok);
        } else if (std::holds_alternative<SeedProofExchange::Receive>(action)) {
            // A failed or refused read passes none, and each step decides what that means.
            action = exchange.on_received(co_await read_proof_frame(in, PROOF_FRAME_LIMIT));
        } else {
            auto& done = std::get<SeedProofExchange::Done>(action);
            // A failed finish changes nothing: the verdict is already made.
            if (done.finish) (void)co_await out.finish();
            co_return std::move(done.result);
        }
    }
}

rt::Task<std::optional<std::set<std::string>>> seed_proof(quic::Connection conn, NodeKeyBytes own_key,
                                                          ProofRole role, std::vector<MeshSubnet> subnets,
                                                          std::optional<SeedProofStore> store,
                                                          json::Value own_addr) {
    // The peer key is the connection's authenticated remote id, and every exchange gets a fresh
    // nonce.
    SeedProofExchange exchange(role, own_key, conn.remote_id(), subnets, std::move(store), std::move(own_addr),
                               fresh_nonce());
    subnets.clear();  // the exchange holds its own copy; seeds go as soon as possible
    // An invalid peer key returns before any stream is opened or accepted.
    if (!exchange.peer_key_valid()) co_return std::nullopt;
    // Two statements, not one conditional expression: g++ 12 mishandles a
    // co_await in each arm of ?: (the stream is reset as it is handed over).
    IoResult<quic::BiStream> stream = std::unexpected(IoError{});
    // The dialer opens the bidirectional stream and the acceptor waits for it, so both sides use
    // the same stream.
    if (role == ProofRole::Dialer) {
        stream = co_await conn.open_bi();
    } else {
        stream = co_await conn.accept_bi();
    }
    // Without a stream there is no outcome.
    if (!stream) co_return std::nullopt;
    co_return co_await run_seed_proof(stream->recv, stream->send, std::move(exchange));
}

}  // namespace kiv
