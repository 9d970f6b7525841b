// seedproofx tests: the seed-proof exchange that admits a mesh connection.
#include "net/mesh/seedproofx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "json/engine.h"
#include "quic/quic.h"
#include "rt/duplex.h"
#include "rt/runtime.h"
#include "rt/testing/guarded.h"

namespace kiv {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Names = std::set<std::string>;

// Each call generates a new identity, so two calls give two different keys.
NodeKeyBytes node_key() { return public_key_bytes(generate_identity().public_key()); }

// The store's JSON form shows every field of a roster (an absent address is
// left out, a null one written), so equal forms mean equal rosters.
json::Value form(const RosterStore& r) { return json::encode(r); }

// 32 bytes all equal to v; sides holding the same v can prove the subnet to each other.
SecretBytes seed_of(std::uint8_t v) { return SecretBytes(Bytes(32, v)); }

MeshSubnet subnet(std::string name, std::uint8_t seed, std::uint64_t epoch,
                  std::optional<std::pair<std::uint8_t, std::uint64_t>> prev = std::nullopt) {
    // The optional pair gives the previous seed's fill byte and epoch: subnet("home", 2, 2, {1,
    // 1}) holds seed 2 at epoch 2 and seed 1 at epoch 1, so a peer at subnet("home", 1, 1) matches
    // only through the previous seed.
    MeshSubnet s{std::move(name), seed_of(seed), epoch, std::nullopt};
    if (prev) s.previous = PreviousSeed{seed_of(prev->first), prev->second};
    return s;
}

// ---- roster and re-key messages -------------------------------------------

RosterStore sample_roster() {
    // Two members and one tombstone; the second member has empty text fields, no address, a UTF-8
    // label and lease epoch 0, so both full and empty fields must cross.
    RosterStore r;
    r.members.push_back({"aa", "home", "desk", "m1", json::Value{{"id", "aa"}, {"addrs", {1, 2}}},
                         "2026-01-01", 7});
    r.members.push_back({"bb", "home", "caf\xc3\xa9", "", std::nullopt, "", 0});
    r.tombstones.push_back({"cc", "home", "2025-12-31"});
    return r;
}

TEST(RosterMessage, RoundTripsMembersAndTombstones) {
    const RosterStore r = sample_roster();
    auto back = decode_roster_message(encode_roster_message(r));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(form(*back), form(r));
    auto empty = decode_roster_message(encode_roster_message(RosterStore{}));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(form(*empty), form(RosterStore{}));
    // An empty store is a member count of 0 and a tombstone count of 0: two u32 fields, 8 zero
    // bytes.
    EXPECT_EQ(encode_roster_message(RosterStore{}), Bytes(8, 0));
}

TEST(RosterMessage, AnAddressThatCannotBeWrittenTravelsAsNone) {
    RosterStore r;
    // The address is a JSON string holding byte 0xff, which is not valid UTF-8; the member still
    // travels, with no address, instead of the whole message failing.
    r.members.push_back({"aa", "home", "", "", json::Value("\xff"), "", 1});
    auto back = decode_roster_message(encode_roster_message(r));
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->members.size(), 1u);
    EXPECT_FALSE(back->members[0].address.has_value());
}

void be32(Bytes& b, std::uint32_t v) {
    // Big-endian u32, most significant byte first.
    for (int i = 3; i >= 0; --i) b.push_back(std::uint8_t(v >> (8 * i)));
}
void text(Bytes& b, std::string_view s) {
    // A u32 length, then the bytes with no terminator.
    be32(b, static_cast<std::uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}
// One member with the given address bytes and no tombstones.
Bytes one_member(std::string_view address, std::string_view label = "x") {
    // Member count 1, six text fields, an 8-byte lease epoch, then a tombstone count of 0.
    Bytes b;
    be32(b, 1);
    text(b, "aa");
    text(b, "home");
    text(b, label);
    text(b, "m");
    text(b, address);
    text(b, "t");
    // The lease epoch: eight zero bytes.
    b.insert(b.end(), 8, 0);
    be32(b, 0);
    return b;
}

TEST(RosterMessage, DefectsRejectTheWholeMessage) {
    // Any one defect must reject the whole message, not just drop the member that holds it.
    Bytes trailing = one_member("");
    trailing.push_back(0);
    Bytes cut = one_member("");
    // Cutting 5 bytes removes the 4-byte tombstone count and the last byte of the lease epoch, so
    // the read fails inside that epoch.
    cut.resize(cut.size() - 5);
    Bytes huge;
    // The count claims 0xffffffff members, but only a single text field follows.
    be32(huge, 0xffffffff);
    text(huge, "aa");
    struct Case {
        const char* what;
        Bytes input;
        bool ok;
    };
    // The address must be exactly one JSON value, nested fewer than 128 deep, with no byte-order
    // mark; the 127 and 128 rows mark that boundary.
    const std::vector<Case> cases = {
        {"well formed, no address", one_member(""), true},
        {"well formed, address", one_member("{\"id\":\"aa\"}"), true},
        {"empty input", {}, false},
        {"address not JSON", one_member("{\"id\""), false},
        {"address of two JSON values", one_member("1 2"), false},
        {"address nested 127 deep", one_member(std::string(127, '[') + std::string(127, ']')), true},
        {"address nested 128 deep", one_member(std::string(128, '[') + std::string(128, ']')), false},
        {"address with a byte-order mark", one_member("\xef\xbb\xbf{}"), false},
        {"label not UTF-8", one_member("", "\xc3"), false},
        {"trailing byte", trailing, false},
        {"lease epoch cut short", cut, false},
        {"member count far beyond the bytes", huge, false},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_roster_message(c.input).has_value(), c.ok) << c.what;
}

TEST(RekeyMessage, RoundTripsAndRejectsDefects) {
    // Seeds may have any length (three bytes here), and the epoch may be the u64 maximum.
    std::vector<RekeyEntry> entries;
    entries.push_back({"home", seed_of(5), 9});
    entries.push_back({"work", SecretBytes(Bytes{1, 2, 3}), 0xffffffffffffffff});
    const Bytes encoded = encode_rekey_message(entries);
    EXPECT_EQ(decode_rekey_message(encoded), entries);
    // An empty list decodes to an empty vector, which is distinct from a failed decode.
    EXPECT_EQ(decode_rekey_message(encode_rekey_message({})), std::vector<RekeyEntry>{});

    Bytes trailing = encoded;
    trailing.push_back(0);
    EXPECT_FALSE(decode_rekey_message(trailing).has_value());
    EXPECT_FALSE(decode_rekey_message(std::span(encoded).first(encoded.size() - 1)).has_value());
    // Three bytes cannot hold the u32 entry count.
    EXPECT_FALSE(decode_rekey_message(Bytes{0, 0, 0}).has_value());
    // One entry whose name is a UTF-8 surrogate; the seed and epoch are well formed, so the name
    // is the only defect.
    Bytes bad_name;
    be32(bad_name, 1);
    text(bad_name, "\xed\xa0\x80");
    text(bad_name, "s");
    bad_name.insert(bad_name.end(), 8, 0);
    EXPECT_FALSE(decode_rekey_message(bad_name).has_value());
}

// ---- pure steps --------------------------------------------------------------

TEST(AgreeSubnets, KeepsHeldNamesSortedWithoutRepeats) {
    const SubnetMap map = subnet_map({subnet("a", 1, 1), subnet("b", 2, 1)});
    // Names the map does not hold ("x") and repeats are dropped, and the rest come out sorted.
    EXPECT_EQ(agree_subnets({"b", "a", "b", "x"}, map), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(agree_subnets({"x"}, map).empty());
    // Byte order, not locale order: upper case before lower, ASCII before UTF-8.
    const SubnetMap mixed = subnet_map({subnet("b", 1, 1), subnet("B", 1, 1), subnet("\xc3\xa9", 1, 1)});
    // Byte values: "B" is 0x42, "b" is 0x62, and the UTF-8 letter starts with 0xC3.
    EXPECT_EQ(agree_subnets({"\xc3\xa9", "b", "B"}, mixed), (std::vector<std::string>{"B", "b", "\xc3\xa9"}));
}

TEST(SubnetMap, TheLaterEntryOfANameWins) {
    // With two entries for "a", the map keeps the later one: seed 2 at epoch 5.
    const SubnetMap map = subnet_map({subnet("a", 1, 1), subnet("a", 2, 5)});
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at("a").epoch, 5u);
    EXPECT_EQ(map.at("a").seed, seed_of(2));
}

TEST(SubnetVerdict, PolicyTable) {
    using P = ProofPolicy;
    using V = SubnetVerdict;
    struct Case {
        P policy;
        bool current, previous;
        V verdict;
    };
    // With AllowPrevious, a current proof gives Proven and a previous-only proof gives Behind.
    // CurrentOnly ignores previous proofs, and Refuse gives Nothing even when both prove.
    const std::vector<Case> cases = {
        {P::AllowPrevious, true, false, V::Proven},   {P::AllowPrevious, true, true, V::Proven},
        {P::AllowPrevious, false, true, V::Behind},   {P::AllowPrevious, false, false, V::Nothing},
        {P::Refuse, true, true, V::Nothing},          {P::Refuse, false, true, V::Nothing},
        {P::CurrentOnly, true, false, V::Proven},     {P::CurrentOnly, false, true, V::Nothing},
        {P::CurrentOnly, false, false, V::Nothing},
    };
    for (const auto& c : cases) {
        // The policy and flags are streamed so a failing row can be identified.
        EXPECT_EQ(subnet_verdict(c.policy, {c.current, c.previous}), c.verdict)
            << int(c.policy) << c.current << c.previous;
    }
}

ProofParties parties(const NodeKeyBytes& d, const NodeKeyBytes& a) {
    // Each call draws new nonces for both sides.
    return ProofParties{d, a, fresh_nonce(), fresh_nonce()};
}

TEST(CheckProofs, TriesEveryEntryAndNeedsTheMatchingEpochAndPeerRole) {
    const NodeKeyBytes d = node_key(), a = node_key();
    const ProofParties p = parties(d, a);
    // "home" has current seed 1 at epoch 2 and previous seed 9 at epoch 1.
    const SubnetMap map = subnet_map({subnet("home", 1, 2, std::pair{9, 1})});
    auto matched = match_subnets({"home"}, map, p);
    ASSERT_TRUE(matched.has_value());
    const MatchedSubnet& m = (*matched)[0];
    // One entry per seed held, current first: epochs 2 then 1.
    const SeedProofMsg::Proofs own = make_proofs(m, ProofRole::Acceptor);
    ASSERT_EQ(own.entries.size(), 2u);
    EXPECT_EQ(own.entries[0].epoch, 2u);
    EXPECT_EQ(own.entries[1].epoch, 1u);

    // A side's own proofs, checked under the role that made them, match both entries.
    const ProofMatch both = check_proofs(m, own, ProofRole::Acceptor);
    EXPECT_TRUE(both.current && both.previous);
    // The same tags checked under the other role match nothing, because the role label is in each
    // tag.
    const ProofMatch wrong_role = check_proofs(m, own, ProofRole::Dialer);
    EXPECT_FALSE(wrong_role.current || wrong_role.previous);

    // A bad entry with the right epoch does not end the search.
    SeedProofMsg::Proofs noisy;
    // The first entry has the right epoch 2 but an all-zero tag; the check must go on to the
    // genuine second entry.
    noisy.entries.push_back({2, ProofTag{}});
    noisy.entries.push_back(own.entries[0]);
    EXPECT_TRUE(check_proofs(m, noisy, ProofRole::Acceptor).current);
    // The right tag under another epoch does not count.
    SeedProofMsg::Proofs relabelled;
    // A genuine tag paired with epoch 3, which no held seed has, does not count as the current
    // proof.
    relabelled.entries.push_back({3, own.entries[0].tag});
    EXPECT_FALSE(check_proofs(m, relabelled, ProofRole::Acceptor).current);
    EXPECT_FALSE(match_subnets({"home", "gone"}, map, p).has_value());
}

// ---- the state machine, two sides in memory ------------------------------------

struct StoreLog {
    // Every store callback appends here, so tests can count and inspect the calls after the run;
    // the log is shared through a shared_ptr, so it outlives the copies of the store.
    std::vector<std::pair<std::string, std::string>> policy_calls;
    std::vector<RosterStore> merged;
    std::vector<RekeyEntry> stored;
    std::vector<Names> snapshot_proven;
    std::vector<json::Value> snapshot_addr;
};

SeedProofStore recording_store(std::shared_ptr<StoreLog> log, RosterStore to_send,
                               ProofPolicy policy = ProofPolicy::AllowPrevious) {
    SeedProofStore s;
    // Always returns to_send, whatever proven set and address the exchange passes; both are
    // logged.
    s.roster_snapshot = [log, to_send](const Names& proven, const json::Value& addr) {
        log->snapshot_proven.push_back(proven);
        log->snapshot_addr.push_back(addr);
        return to_send;
    };
    s.roster_merge = [log](std::vector<RosterEntry> m, std::vector<Tombstone> t) {
        log->merged.push_back(RosterStore{std::move(m), std::move(t)});
    };
    // Gives the same policy for every subnet and peer, and records each question.
    s.policy = [log, policy](std::string_view subnet, std::string_view peer) {
        log->policy_calls.emplace_back(std::string(subnet), std::string(peer));
        return policy;
    };
    s.store_seed = [log](std::string_view subnet, std::span<const std::uint8_t> seed, std::uint64_t epoch) {
        // The span only refers to the caller's bytes, so they are copied into SecretBytes to keep
        // them after the call.
        log->stored.push_back({std::string(subnet), SecretBytes(seed), epoch});
    };
    return s;
}

struct SideSpec {
    // A side whose store is nullopt runs no roster or re-key steps; the address defaults to JSON
    // null.
    std::vector<MeshSubnet> subnets;
    std::optional<SeedProofStore> store = std::nullopt;
    json::Value addr = nullptr;
};

struct SideResult {
    SeedProofExchange::Done done;
    std::vector<Bytes> sent;  // payloads in order
};

// Changes what the peer reads of a side's n-th frame (none: the frame was
// refused, as one announcing 0 or more than 65536 bytes is).
using Tamper = std::function<void(int side, std::size_t index, std::optional<Bytes>& frame)>;

// Runs both sides to the end in memory: frames queue per direction; a read
// on an empty queue whose writer finished or ended gets none (end of stream).
std::pair<SideResult, SideResult> run_in_memory(const SideSpec& ds, const SideSpec& as,
                                                const Tamper& tamper = {}) {
    // New keys for every run; each side gets the other's key as its peer, and its own fresh nonce.
    const NodeKeyBytes dk = node_key(), ak = node_key();
    SeedProofExchange sides[2] = {
        SeedProofExchange(ProofRole::Dialer, dk, ak, ds.subnets, ds.store, ds.addr, fresh_nonce()),
        SeedProofExchange(ProofRole::Acceptor, ak, dk, as.subnets, as.store, as.addr, fresh_nonce()),
    };
    // start gives the first action: Send for the dialer (its Offer) and Receive for the acceptor,
    // as the scripted tests check.
    SeedProofExchange::Action action[2] = {sides[0].start(), sides[1].start()};
    // inbox[i] holds the frames waiting for side i; a nullopt entry stands for a frame the reader
    // refused.
    std::deque<std::optional<Bytes>> inbox[2];
    SideResult result[2];
    bool ended[2] = {false, false};
    // The guard bounds the loop; it ends once both sides have reached Done.
    for (int guard = 0; guard < 1000 && !(ended[0] && ended[1]); ++guard) {
        bool progressed = false;
        for (int i = 0; i < 2; ++i) {
            if (ended[i]) continue;
            if (auto* send = std::get_if<SeedProofExchange::Send>(&action[i])) {
                // The payload is recorded before tampering, so sent shows what the side wrote, not
                // what its peer read.
                result[i].sent.push_back(send->payload);
                std::optional<Bytes> frame = std::move(send->payload);
                // The index is zero-based: 0 is the Offer, 1 the first Proofs, and so on.
                if (tamper) tamper(i, result[i].sent.size() - 1, frame);
                inbox[1 - i].push_back(std::move(frame));
                // Every write is reported as successful in memory.
                action[i] = sides[i].on_sent(true);
                progressed = true;
            } else if (std::holds_alternative<SeedProofExchange::Receive>(action[i])) {
                if (!inbox[i].empty()) {
                    std::optional<Bytes> frame = std::move(inbox[i].front());
                    inbox[i].pop_front();
                    action[i] = sides[i].on_received(std::move(frame));
                    progressed = true;
                } else if (ended[1 - i]) {
                    action[i] = sides[i].on_received(std::nullopt);
                    progressed = true;
                }
            } else {
                // A Done is recorded once, and the side is skipped from then on.
                result[i].done = std::get<SeedProofExchange::Done>(action[i]);
                ended[i] = true;
                progressed = true;
            }
        }
        // Neither side could act in a full pass, so each waits on the other; waiting longer cannot
        // help.
        if (!progressed) ADD_FAILURE() << "both sides wait to read";
        if (!progressed) break;
    }
    return {result[0], result[1]};
}

TEST(SeedProofExchangeInMemory, StoresSwapRostersAndTheSideAheadSendsItsSeed) {
    auto dlog = std::make_shared<StoreLog>(), alog = std::make_shared<StoreLog>();
    // The dialer holds seed 1 at epoch 1; the acceptor holds seed 2 at epoch 2 with seed 1 as the
    // previous seed. The dialer's proof matches only the acceptor's previous seed (Behind), while
    // the acceptor's previous-epoch proof matches the dialer's current seed (Proven).
    RosterStore d_roster = sample_roster();
    RosterStore a_roster;
    a_roster.tombstones.push_back({"dd", "home", "s"});
    SideSpec d{{subnet("home", 1, 1)}, recording_store(dlog, d_roster), json::Value{{"id", "d"}}};
    SideSpec a{{subnet("home", 2, 2, std::pair{1, 1})}, recording_store(alog, a_roster)};
    auto [dr, ar] = run_in_memory(d, a);

    EXPECT_EQ(dr.done.result, Names{"home"});
    EXPECT_EQ(ar.done.result, Names{});  // ahead: "home" is only behind
    EXPECT_TRUE(dr.done.finish && ar.done.finish);
    // Offer, Proofs, roster, re-key from each side.
    EXPECT_EQ(dr.sent.size(), 4u);
    EXPECT_EQ(ar.sent.size(), 4u);

    // Each side merges the roster it received exactly once.
    ASSERT_EQ(alog->merged.size(), 1u);
    EXPECT_EQ(form(alog->merged[0]), form(d_roster));
    ASSERT_EQ(dlog->merged.size(), 1u);
    EXPECT_EQ(form(dlog->merged[0]), form(a_roster));
    // The snapshot is taken with the side's own proven set and address; the acceptor's set is
    // empty because "home" is only behind there.
    EXPECT_EQ(dlog->snapshot_proven, std::vector<Names>{Names{"home"}});
    EXPECT_EQ(dlog->snapshot_addr[0], (json::Value{{"id", "d"}}));
    EXPECT_EQ(alog->snapshot_proven, std::vector<Names>{Names{}});

    ASSERT_EQ(dlog->stored.size(), 1u);
    // The dialer stores the acceptor's current seed 2 at epoch 2 from the re-key message.
    EXPECT_EQ(dlog->stored[0], (RekeyEntry{"home", seed_of(2), 2}));
    EXPECT_TRUE(alog->stored.empty());
    // The fourth frame is the dialer's re-key message, and it lists nothing because the dialer is
    // ahead in no subnet.
    EXPECT_EQ(decode_rekey_message(dr.sent[3]), std::vector<RekeyEntry>{});

    // The policy is asked once per matched subnet with the peer's key hex.
    ASSERT_EQ(dlog->policy_calls.size(), 1u);
    EXPECT_EQ(dlog->policy_calls[0].first, "home");
    // 64 characters: the peer's 32-byte key written in hex.
    EXPECT_EQ(dlog->policy_calls[0].second.size(), 64u);
}

TEST(SeedProofExchangeInMemory, DefectiveStoreFramesAreIgnoredAndTheResultStands) {
    // Frames of each side: 0 Offer, 1 Proofs, 2 roster, 3 re-key. The acceptor
    // is one epoch ahead, so its re-key message carries a seed for the dialer.
    using Change = std::function<void(std::optional<Bytes>&)>;
    // refused drops the frame, cut_short leaves only a count of 1 with nothing after it, and
    // trailing_byte appends a zero.
    const Change refused = [](std::optional<Bytes>& f) { f.reset(); };
    const Change cut_short = [](std::optional<Bytes>& f) { f = Bytes{0, 0, 0, 1}; };
    const Change trailing_byte = [](std::optional<Bytes>& f) { f->push_back(0); };
    struct Case {
        const char* what;
        int side;
        std::size_t index;
        Change change;
        std::size_t dialer_merged, dialer_stored, acceptor_merged;
    };
    // A damaged roster means its receiver merges nothing, and a damaged acceptor re-key means the
    // dialer stores nothing. The dialer's re-key lists nothing anyway, so damaging it changes no
    // count.
    const std::vector<Case> cases = {
        {"acceptor's roster refused", 1, 2, refused, 0, 1, 1},
        {"acceptor's roster cut short", 1, 2, cut_short, 0, 1, 1},
        {"acceptor's roster with a trailing byte", 1, 2, trailing_byte, 0, 1, 1},
        {"acceptor's re-key refused", 1, 3, refused, 1, 0, 1},
        {"acceptor's re-key with a trailing byte", 1, 3, trailing_byte, 1, 0, 1},
        {"dialer's roster refused", 0, 2, refused, 1, 1, 0},
        {"dialer's roster cut short", 0, 2, cut_short, 1, 1, 0},
        {"dialer's re-key cut short", 0, 3, cut_short, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto dlog = std::make_shared<StoreLog>(), alog = std::make_shared<StoreLog>();
        SideSpec d{{subnet("home", 1, 1)}, recording_store(dlog, sample_roster())};
        SideSpec a{{subnet("home", 2, 2, std::pair{1, 1})}, recording_store(alog, sample_roster())};
        // Only the one frame chosen by side and index is changed.
        auto [dr, ar] = run_in_memory(d, a, [&c](int side, std::size_t index, std::optional<Bytes>& frame) {
            if (side == c.side && index == c.index) c.change(frame);
        });
        EXPECT_EQ(dr.done.result, Names{"home"});
        EXPECT_EQ(ar.done.result, Names{});
        EXPECT_TRUE(dr.done.finish && ar.done.finish);
        EXPECT_EQ(dr.sent.size(), 4u);
        EXPECT_EQ(ar.sent.size(), 4u);
        EXPECT_EQ(dlog->merged.size(), c.dialer_merged);
        EXPECT_EQ(dlog->stored.size(), c.dialer_stored);
        EXPECT_EQ(alog->merged.size(), c.acceptor_merged);
        EXPECT_TRUE(alog->stored.empty());
    }
}

TEST(SeedProofExchangeInMemory, PoliciesOfTheStoreDecide) {
    auto dlog = std::make_shared<StoreLog>(), alog = std::make_shared<StoreLog>();
    // Dialer refuses everything; the acceptor (one epoch ahead) only takes current proofs.
    SideSpec d{{subnet("home", 1, 1), subnet("work", 5, 1)}, recording_store(dlog, {}, ProofPolicy::Refuse)};
    SideSpec a{{subnet("home", 2, 2, std::pair{1, 1}), subnet("work", 5, 1)},
               recording_store(alog, {}, ProofPolicy::CurrentOnly)};
    auto [dr, ar] = run_in_memory(d, a);
    // Every verdict on the dialer is Nothing, and its result is nullopt, unlike the empty set of a
    // side that is only ahead.
    EXPECT_EQ(dr.done.result, std::nullopt);
    EXPECT_EQ(ar.done.result, Names{"work"});  // "home" is neither proven nor behind
    EXPECT_TRUE(dlog->stored.empty());         // nothing behind: the re-key list is empty
    // The policy is asked once for each of the two matched subnets.
    EXPECT_EQ(dlog->policy_calls.size(), 2u);
}

TEST(SeedProofExchangeInMemory, OnlyOneSideWithAStoreKeepsBothResults) {
    for (bool dialer_has_store : {true, false}) {
        auto log = std::make_shared<StoreLog>();
        SideSpec d{{subnet("home", 1, 1)}};
        SideSpec a{{subnet("home", 1, 1)}};
        (dialer_has_store ? d : a).store = recording_store(log, sample_roster());
        auto [dr, ar] = run_in_memory(d, a);
        EXPECT_EQ(dr.done.result, Names{"home"}) << dialer_has_store;
        EXPECT_EQ(ar.done.result, Names{"home"}) << dialer_has_store;
        // With no store on the peer, no roster or seed ever reaches the side that has one.
        EXPECT_TRUE(log->merged.empty());
        EXPECT_TRUE(log->stored.empty());
    }
}

TEST(SeedProofExchangeInMemory, DuplicateNamesAreOfferedTwiceAndTheLaterSeedIsUsed) {
    // The dialer offers "home" twice; the map keeps the later entry, seed 1 at epoch 1, which
    // matches the acceptor, and the earlier seed 9 plays no part.
    SideSpec d{{subnet("home", 9, 9), subnet("home", 1, 1)}};
    SideSpec a{{subnet("home", 1, 1)}};
    auto [dr, ar] = run_in_memory(d, a);
    auto offer = SeedProofMsg::decode(dr.sent[0]);
    ASSERT_TRUE(offer.has_value());
    EXPECT_EQ(offer->get<SeedProofMsg::Offer>()->subnets, (std::vector<std::string>{"home", "home"}));
    auto answer = SeedProofMsg::decode(ar.sent[0]);
    // The acceptor's answer is the agreed list, so the repeat is removed.
    EXPECT_EQ(answer->get<SeedProofMsg::Offer>()->subnets, (std::vector<std::string>{"home"}));
    EXPECT_EQ(dr.done.result, Names{"home"});
    EXPECT_EQ(ar.done.result, Names{"home"});
}

// ---- one side against scripted frames ------------------------------------------

SeedProofMsg offer_msg(std::vector<std::string> names) {
    // Each message gets a new nonce.
    return SeedProofMsg(SeedProofMsg::Offer{fresh_nonce(), std::move(names)});
}

TEST(SeedProofExchangeScripted, DialerRefusesAnswersItCannotUse) {
    const NodeKeyBytes dk = node_key(), ak = node_key();
    const std::vector<MeshSubnet> subnets = {subnet("a", 1, 1)};
    struct Case {
        const char* what;
        std::optional<Bytes> answer;
        bool finish;
    };
    // An answer that decodes as an Offer but is unusable ends the exchange with finish true; a
    // wrong kind, an undecodable frame or a failed read ends it with finish false.
    const std::vector<Case> cases = {
        {"an empty agreed list", offer_msg({}).encode(), true},
        {"a name the dialer did not offer", offer_msg({"a", "z"}).encode(), true},
        {"Reserved0 instead of an Offer", SeedProofMsg(SeedProofMsg::Reserved0{}).encode(), false},
        {"Proofs instead of an Offer", SeedProofMsg(SeedProofMsg::Proofs{}).encode(), false},
        {"an undecodable frame", Bytes{2, 0}, false},
        {"a failed read", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SeedProofExchange x(ProofRole::Dialer, dk, ak, subnets, std::nullopt, nullptr, fresh_nonce());
        // The dialer sends its Offer first and then waits for the answer.
        ASSERT_TRUE(std::holds_alternative<SeedProofExchange::Send>(x.start()));
        ASSERT_TRUE(std::holds_alternative<SeedProofExchange::Receive>(x.on_sent(true)));
        auto end = x.on_received(c.answer);
        auto* done = std::get_if<SeedProofExchange::Done>(&end);
        ASSERT_NE(done, nullptr) << c.what;
        EXPECT_FALSE(done->result.has_value()) << c.what;
        EXPECT_EQ(done->finish, c.finish) << c.what;
    }
}

TEST(SeedProofExchangeScripted, BadProofsFramesEndTheExchangeButBadStoreFramesAreIgnored) {
    const NodeKeyBytes dk = node_key(), ak = node_key();
    const std::vector<MeshSubnet> subnets = {subnet("a", 1, 1)};
    // Three entries are more than Proofs decoding accepts, so this frame decodes to nothing.
    const Bytes three = SeedProofMsg(SeedProofMsg::Proofs{{{1, {}}, {1, {}}, {1, {}}}}).encode();

    // Acceptor: the peer's Proofs frame is replaced.
    for (const Bytes& bad : {three, SeedProofMsg(SeedProofMsg::Reserved1{}).encode(), Bytes{}}) {
        SeedProofExchange x(ProofRole::Acceptor, ak, dk, subnets, std::nullopt, nullptr, fresh_nonce());
        ASSERT_TRUE(std::holds_alternative<SeedProofExchange::Receive>(x.start()));
        // The acceptor reads the dialer's Offer for "a" and answers with its own.
        ASSERT_TRUE(std::holds_alternative<SeedProofExchange::Send>(x.on_received(offer_msg({"a"}).encode())));
        ASSERT_TRUE(std::holds_alternative<SeedProofExchange::Receive>(x.on_sent(true)));
        auto end = x.on_received(bad);
        ASSERT_TRUE(std::holds_alternative<SeedProofExchange::Done>(end));
        EXPECT_FALSE(std::get<SeedProofExchange::Done>(end).result.has_value());
        EXPECT_FALSE(std::get<SeedProofExchange::Done>(end).finish);
    }

    // A write failure of an Offer or Proofs ends it at once, without finishing.
    {
        SeedProofExchange x(ProofRole::Dialer, dk, ak, subnets, std::nullopt, nullptr, fresh_nonce());
        (void)x.start();
        auto end = x.on_sent(false);
        ASSERT_TRUE(std::holds_alternative<SeedProofExchange::Done>(end));
        EXPECT_FALSE(std::get<SeedProofExchange::Done>(end).finish);
    }
}

TEST(SeedProofExchangeScripted, AnInvalidPeerKeyEndsAtStart) {
    // y = 2 has no x on the curve: that encoding is no point.
    NodeKeyBytes not_a_point{};
    not_a_point[0] = 2;
    SeedProofExchange x(ProofRole::Acceptor, node_key(), not_a_point, {subnet("a", 1, 1)}, std::nullopt, nullptr,
                        fresh_nonce());
    // The peer key is checked in start, so the exchange ends before any frame is sent.
    auto end = x.start();
    ASSERT_TRUE(std::holds_alternative<SeedProofExchange::Done>(end));
    EXPECT_FALSE(std::get<SeedProofExchange::Done>(end).result.has_value());
}

// ---- over the duplex pipe ----------------------------------------------------

// What one side wrote through its end of the pipe.
struct Tapped {
    Bytes bytes;               // what was written whole, as the peer could read it
    bool write_failed = false;  // some write found the peer gone
};

// One end of the pipe that keeps a copy of everything written through it.
class TapStream final : public rt::ByteStream {
public:
    TapStream(rt::DuplexStream inner, std::shared_ptr<Tapped> written)
        : inner_(std::move(inner)), written_(std::move(written)) {}
    // Reads pass straight through; only writes are copied.
    rt::Task<IoResult<std::size_t>> read_some(std::span<std::byte> buf) override { return inner_.read_some(buf); }
    rt::Task<IoResult<void>> write_all(std::span<const std::byte> data) override {
        auto r = co_await inner_.write_all(data);
        // Bytes are copied only after the inner write succeeds, so a failed write leaves nothing
        // in bytes and sets the flag.
        if (r) {
            for (std::byte b : data) written_->bytes.push_back(std::to_integer<std::uint8_t>(b));
        } else {
            written_->write_failed = true;
        }
        co_return r;
    }
    rt::Task<IoResult<void>> finish() override { return inner_.finish(); }

private:
    rt::DuplexStream inner_;
    std::shared_ptr<Tapped> written_;
};

// The frames on the wire. A frame goes out as its header and then its
// payload: a side whose peer went away between the two leaves a header with
// no payload at the end, which the peer never read as a frame.
std::vector<Bytes> split_frames(const Tapped& wire) {
    // Frames use the same u32-length-prefixed form that field reads, so repeated field reads split
    // the concatenated wire into payloads.
    std::vector<Bytes> frames;
    ProofReader r(wire.bytes);
    while (!r.done()) {
        auto payload = r.field();
        // A header with too few payload bytes after it is only expected when some write failed.
        if (!payload) {
            if (!wire.write_failed) ADD_FAILURE() << "torn frame on the wire";
            break;
        }
        frames.emplace_back(payload->begin(), payload->end());
    }
    return frames;
}

struct PipeRun {
    std::optional<Names> dialer, acceptor;
    std::vector<Bytes> dialer_frames, acceptor_frames;
    // The keys are kept so a test can rebuild the ProofInput and check tags taken from the wire.
    NodeKeyBytes dialer_key{}, acceptor_key{};
};

// Runs one side and releases its end of the pipe when it is done, as the
// owner of a network stream does.
rt::Task<std::optional<Names>> owning_run(std::unique_ptr<rt::ByteStream> stream, SeedProofExchange exchange) {
    // One stream serves as both the reader and the writer.
    auto result = co_await run_seed_proof(*stream, *stream, std::move(exchange));
    // Releasing this end before returning lets the peer see the stream end if it is still reading.
    stream.reset();
    co_return result;
}

PipeRun run_over_pipe(const SideSpec& ds, const SideSpec& as) {
    auto runtime = rt::Runtime::start("proof-test", 2).value();
    // Two connected ends: what one side writes, the other reads.
    auto [d_end, a_end] = rt::duplex();
    auto d_wire = std::make_shared<Tapped>(), a_wire = std::make_shared<Tapped>();
    PipeRun run;
    run.dialer_key = node_key();
    run.acceptor_key = node_key();
    // Both sides are spawned to run at once; each read waits on the other side's write.
    auto d = runtime->spawn(owning_run(
        std::make_unique<TapStream>(std::move(d_end), d_wire),
        SeedProofExchange(ProofRole::Dialer, run.dialer_key, run.acceptor_key, ds.subnets, ds.store, ds.addr,
                          fresh_nonce())));
    auto a = runtime->spawn(owning_run(
        std::make_unique<TapStream>(std::move(a_end), a_wire),
        SeedProofExchange(ProofRole::Acceptor, run.acceptor_key, run.dialer_key, as.subnets, as.store, as.addr,
                          fresh_nonce())));
    auto dr = testing::join(d);
    auto ar = testing::join(a);
    EXPECT_TRUE(dr.has_value());
    EXPECT_TRUE(ar.has_value());
    if (dr) run.dialer = *dr;
    if (ar) run.acceptor = *ar;
    // The wires are split only after both sides have finished, so every write is in them.
    run.dialer_frames = split_frames(*d_wire);
    run.acceptor_frames = split_frames(*a_wire);
    return run;
}

std::vector<std::string> offered_names(const Bytes& frame) {
    auto msg = SeedProofMsg::decode(frame);
    // A frame that does not decode as an Offer is reported and gives no names.
    if (!msg || !msg->get<SeedProofMsg::Offer>()) {
        ADD_FAILURE() << "not an Offer";
        return {};
    }
    return msg->get<SeedProofMsg::Offer>()->subnets;
}

TEST(SeedProofOverPipe, ExchangeTable) {
    struct Case {
        const char* what;
        std::vector<MeshSubnet> dialer, acceptor;
        std::optional<Names> dialer_result, acceptor_result;
        std::vector<std::string> agreed;
    };
    // With different seeds, both sides end with nullopt; with no common subnet, the acceptor
    // answers an empty list and no Proofs follow.
    const std::vector<Case> cases = {
        {"same seed: both proven", {subnet("home", 1, 1)}, {subnet("home", 1, 1)}, Names{"home"}, Names{"home"},
         {"home"}},
        {"different seeds: both none", {subnet("home", 1, 1)}, {subnet("home", 2, 1)}, std::nullopt, std::nullopt,
         {"home"}},
        {"offer b,a,b,x against {a,b}",
         {subnet("b", 2, 1), subnet("a", 1, 1), subnet("b", 2, 1), subnet("x", 9, 1)},
         {subnet("a", 1, 1), subnet("b", 2, 1)}, Names{"a", "b"}, Names{"a", "b"}, {"a", "b"}},
        {"peer one epoch ahead", {subnet("home", 1, 1)}, {subnet("home", 2, 2, std::pair{1, 1})}, Names{"home"},
         Names{}, {"home"}},
        {"no common subnet", {subnet("a", 1, 1)}, {subnet("b", 1, 1)}, std::nullopt, std::nullopt, {}},
        {"dialer without subnets", {}, {subnet("a", 1, 1)}, std::nullopt, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const PipeRun run = run_over_pipe({c.dialer}, {c.acceptor});
        EXPECT_EQ(run.dialer, c.dialer_result);
        EXPECT_EQ(run.acceptor, c.acceptor_result);
        // One Offer each, then one Proofs per agreed subnet each.
        ASSERT_EQ(run.dialer_frames.size(), 1 + c.agreed.size());
        ASSERT_EQ(run.acceptor_frames.size(), 1 + c.agreed.size());
        std::vector<std::string> own;
        for (const auto& s : c.dialer) own.push_back(s.name);
        // The dialer offers all its names in its own order, repeats included.
        EXPECT_EQ(offered_names(run.dialer_frames[0]), own);
        // The acceptor's answer is the agreed list: sorted, without repeats, and only names it
        // holds.
        EXPECT_EQ(offered_names(run.acceptor_frames[0]), c.agreed);
    }
}

TEST(SeedProofOverPipe, TheIthProofsBelongToTheIthAgreedName) {
    // The dialer offers b, a, b, x, and the agreed list is a, b, so the dialer sends its Offer and
    // then Proofs for "a" and for "b".
    const PipeRun run = run_over_pipe({{subnet("b", 2, 1), subnet("a", 1, 1), subnet("b", 2, 1), subnet("x", 9, 1)}},
                                      {{subnet("a", 1, 1), subnet("b", 2, 1)}});
    ASSERT_EQ(run.dialer_frames.size(), 3u);
    auto d_offer = SeedProofMsg::decode(run.dialer_frames[0]);
    auto a_offer = SeedProofMsg::decode(run.acceptor_frames[0]);
    ASSERT_TRUE(d_offer && a_offer);
    ProofInput in;
    in.subnet = "a";
    in.epoch = 1;
    in.dialer_key = run.dialer_key;
    in.acceptor_key = run.acceptor_key;
    // The nonces are taken from the two Offers on the wire.
    in.dialer_nonce = d_offer->get<SeedProofMsg::Offer>()->nonce;
    in.acceptor_nonce = a_offer->get<SeedProofMsg::Offer>()->nonce;
    EXPECT_NE(in.dialer_nonce, in.acceptor_nonce);
    const auto seed = seed_of(1);
    // Seed 1 at epoch 1 is the key for "a". The first Proofs frame of each side verifying under it
    // shows that the frame belongs to "a", the first agreed name, not "b", the first offered.
    const MeshKey key = mesh_key(seed.span(), "a", 1);
    auto first = SeedProofMsg::decode(run.dialer_frames[1]);
    ASSERT_TRUE(first && first->get<SeedProofMsg::Proofs>());
    const auto& entries = first->get<SeedProofMsg::Proofs>()->entries;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(verify_proof_tag(in, key, ProofRole::Dialer, entries[0].tag));
    auto acceptor_first = SeedProofMsg::decode(run.acceptor_frames[1]);
    ASSERT_TRUE(acceptor_first && acceptor_first->get<SeedProofMsg::Proofs>());
    EXPECT_TRUE(
        verify_proof_tag(in, key, ProofRole::Acceptor, acceptor_first->get<SeedProofMsg::Proofs>()->entries[0].tag));
}

TEST(SeedProofOverPipe, StoreStepsRunOnlyWhenBothSidesHaveAStore) {
    // Both with stores, the acceptor one epoch ahead: rosters cross, the
    // dialer receives the current seed, and the frames are 4 more per side.
    {
        auto dlog = std::make_shared<StoreLog>(), alog = std::make_shared<StoreLog>();
        // The dialer is at epoch 1; the acceptor is at epoch 2 with seed 1 as its previous seed.
        const PipeRun run = run_over_pipe({{subnet("home", 1, 1)}, recording_store(dlog, sample_roster())},
                                          {{subnet("home", 2, 2, std::pair{1, 1})}, recording_store(alog, {})});
        EXPECT_EQ(run.dialer, Names{"home"});
        EXPECT_EQ(run.acceptor, Names{});
        // Offer, Proofs, roster and re-key, where a side without a store sends only Offer and
        // Proofs.
        EXPECT_EQ(run.dialer_frames.size(), 4u);
        EXPECT_EQ(run.acceptor_frames.size(), 4u);
        ASSERT_EQ(alog->merged.size(), 1u);
        EXPECT_EQ(form(alog->merged[0]), form(sample_roster()));
        ASSERT_EQ(dlog->stored.size(), 1u);
        EXPECT_EQ(dlog->stored[0], (RekeyEntry{"home", seed_of(2), 2}));
    }
    // Only one side with a store: its reads end, nothing is merged or
    // stored, and both keep the results of their proofs.
    for (bool dialer_has_store : {true, false}) {
        SCOPED_TRACE(dialer_has_store);
        auto log = std::make_shared<StoreLog>();
        SideSpec d{{subnet("home", 1, 1)}}, a{{subnet("home", 1, 1)}};
        (dialer_has_store ? d : a).store = recording_store(log, sample_roster());
        const PipeRun run = run_over_pipe(d, a);
        EXPECT_EQ(run.dialer, Names{"home"});
        EXPECT_EQ(run.acceptor, Names{"home"});
        EXPECT_TRUE(log->merged.empty());
        EXPECT_TRUE(log->stored.empty());
    }
}

// ---- over QUIC on loopback ----------------------------------------------------

quic::EndpointConfig loopback_config() {
    quic::EndpointConfig cfg;
    // Each endpoint gets its own random seed; port 0 on loopback leaves the port to the system,
    // and the idle timeout is 60 seconds.
    random_bytes(cfg.seed);
    cfg.alpns = {"kiv-core/net/0"};
    cfg.bind_addrs = {quic::SocketAddr::loopback_v4(0)};
    auto transport = std::make_shared<quic::TransportConfig>();
    transport->max_idle_timeout = std::chrono::seconds(60);
    cfg.transport = transport;
    return cfg;
}

using QuicResults = std::pair<std::optional<Names>, std::optional<Names>>;

rt::Task<std::optional<Names>> accept_and_prove(quic::Endpoint ep, std::vector<MeshSubnet> subnets) {
    auto incoming = co_await ep.accept();
    // A failed accept at either step ends this side with nullopt.
    if (!incoming) co_return std::nullopt;
    auto conn = co_await incoming->accept();
    if (!conn) co_return std::nullopt;
    // The acceptor runs with no store and a null address.
    co_return co_await seed_proof(*conn, ep.id(), ProofRole::Acceptor, std::move(subnets), std::nullopt,
                                  nullptr);
}

rt::Task<std::optional<QuicResults>> dial_and_prove(quic::Endpoint dialer, quic::Endpoint acceptor,
                                                    std::vector<MeshSubnet> d_subnets,
                                                    std::vector<MeshSubnet> a_subnets) {
    // The accept is spawned before connecting, so the acceptor is already waiting.
    auto accepting = rt::spawn(accept_and_prove(acceptor, std::move(a_subnets)));
    auto conn = co_await dialer.connect(acceptor.id(), acceptor.local_addrs(), "kiv-core/net/0");
    if (!conn) {
        ADD_FAILURE() << conn.error().text;
        // No connection will arrive, so the waiting accept task is stopped.
        accepting.abort();
        co_return std::nullopt;
    }
    // The dialer passes an address but no store, so no store steps run over QUIC.
    json::Value own_addr = json::Value::object();
    own_addr["id"] = "dialer";
    auto d = co_await seed_proof(*conn, dialer.id(), ProofRole::Dialer, std::move(d_subnets),
                                 std::nullopt, std::move(own_addr));
    auto a = co_await accepting.join();  // the connection stays open until both are done
    if (!a) co_return std::nullopt;
    co_return QuicResults{d, *a};
}

TEST(SeedProofOverQuic, ExchangeOnTheFirstBidirectionalStream) {
    ensure_sodium();
    auto runtime = rt::Runtime::start("proof-test", 2).value();
    struct Case {
        const char* what;
        std::vector<MeshSubnet> dialer, acceptor;
        QuicResults expected;
    };
    const std::vector<Case> cases = {
        {"same seed", {subnet("home", 1, 1)}, {subnet("home", 1, 1)}, {Names{"home"}, Names{"home"}}},
        {"different seeds", {subnet("home", 1, 1)}, {subnet("home", 2, 1)}, {std::nullopt, std::nullopt}},
        {"peer one epoch ahead", {subnet("home", 1, 1)}, {subnet("home", 2, 2, std::pair{1, 1})},
         {Names{"home"}, Names{}}},
        {"no common subnet", {subnet("a", 1, 1)}, {subnet("b", 1, 1)}, {std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // New endpoints for every case, so no connection carries over.
        auto d_ep = quic::Endpoint::bind(loopback_config());
        auto a_ep = quic::Endpoint::bind(loopback_config());
        ASSERT_TRUE(d_ep && a_ep);
        // The outer result is whether the task ran; the inner optional is nullopt when a
        // connection failed.
        auto r = testing::block_on(*runtime, dial_and_prove(*d_ep, *a_ep, c.dialer, c.acceptor));
        ASSERT_TRUE(r.has_value()) << r.error().fmt();
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ(**r, c.expected);
    }
}

// Writes `wire` into one end, finishes it, and reads one frame at the other.
std::optional<Bytes> read_frame_from(const Bytes& wire) {
    auto runtime = rt::Runtime::start("proof-test", 1).value();
    auto result = testing::block_on(*runtime, [](Bytes wire) -> rt::Task<std::optional<Bytes>> {
        // The pipe is sized to hold all of wire, since this one task writes everything before it
        // reads.
        auto [w, r] = rt::duplex(wire.size() + 1);
        EXPECT_TRUE(co_await w.write_all(std::as_bytes(std::span(wire))));
        (void)co_await w.finish();
        co_return co_await read_proof_frame(r, PROOF_FRAME_LIMIT);
    }(wire));
    EXPECT_TRUE(result.has_value());
    return result ? *result : std::nullopt;
}

// A frame header: the payload length as four big-endian bytes.
Bytes header(std::uint32_t len) {
    Bytes b;
    be32(b, len);
    return b;
}

TEST(ProofFrames, LengthLimitsAndShortStreams) {
    // Exactly 65536 bytes is accepted, while 65537, a body shorter than its header, half a header
    // and an empty stream all give nullopt.
    Bytes full = header(65536);
    full.insert(full.end(), 65536, 7);
    Bytes over = header(65537);
    over.insert(over.end(), 65537, 7);
    Bytes short_body = header(3);
    short_body.insert(short_body.end(), {1, 2});
    Bytes one = header(1);
    one.push_back(9);
    one.push_back(8);  // the next frame's first byte stays unread

    EXPECT_EQ(read_frame_from(full), Bytes(65536, 7));
    EXPECT_EQ(read_frame_from(one), Bytes{9});
    // A frame announcing zero bytes is refused even though the stream is well formed.
    EXPECT_EQ(read_frame_from(header(0)), std::nullopt);
    EXPECT_EQ(read_frame_from(over), std::nullopt);
    EXPECT_EQ(read_frame_from(short_body), std::nullopt);
    EXPECT_EQ(read_frame_from({0, 0}), std::nullopt);
    EXPECT_EQ(read_frame_from({}), std::nullopt);
}

TEST(ProofFrames, WriteReportsABrokenPipe) {
    auto runtime = rt::Runtime::start("proof-test", 1).value();
    auto ok = testing::block_on(*runtime, []() -> rt::Task<std::pair<bool, bool>> {
        auto [w, r] = rt::duplex();
        // The first write is read whole; then the reading end is dropped and the second write must
        // report failure.
        const Bytes payload = {1, 2, 3};
        const bool first = co_await write_proof_frame(w, payload);
        auto got = co_await read_proof_frame(r, PROOF_FRAME_LIMIT);
        EXPECT_EQ(got, payload);
        { auto gone = std::move(r); }
        const bool second = co_await write_proof_frame(w, payload);
        co_return std::pair{first, second};
    }());
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(ok->first);
    EXPECT_FALSE(ok->second);
}

}  // namespace
}  // namespace kiv
