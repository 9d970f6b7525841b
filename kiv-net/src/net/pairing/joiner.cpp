/*
 * Runs the joining side of pairing and shares helpers with the responder host. run_joiner reads
 * this machine's names and the ceremony clock, reaches a seed holder through connect_responder,
 * and runs the initiator role under the ceremony bound through initiate_bounded. When the key
 * exchange fails it retries once, one step back. On success it hands a JoinedCeremony to
 * store_join, which updates the peer-address, subnet and roster files under their locks off the
 * runtime's workers. Ceremony errors reach the caller through pair_error_from_wire, and PairError
 * gives them their class name and text.
 */
#include "net/pairing/joiner.h"

#include <utility>

#include <fmt/format.h>

#include "base/diag.h"
#include "base/file.h"
#include "net/pairing/clock.h"
#include "net/pairing/meet.h"
#include "net/pairing/roles.h"
#include "net/registry.h"
#include "rt/blocking.h"
#include "rt/time.h"
#include "store/attachment.h"
#include "store/epoch.h"
#include "store/machineid.h"
#include "store/peeraddrs.h"
#include "store/perch.h"

namespace kiv {

std::optional<std::uint64_t> PairError::retry_after_secs() const {
    // Only RateLimited holds this alternative. A busy refusal stores nullopt in it, so it answers
    // none just as the string and monostate kinds do.
    if (const auto* secs = std::get_if<std::optional<std::uint64_t>>(&detail_)) return *secs;
    return std::nullopt;
}

std::string_view PairError::class_name() const {
    switch (kind_) {
        case Kind::NoSeedHolder: return "no-seed-holder";
        case Kind::WrongCode: return "wrong-code";
        case Kind::RateLimited: return "rate-limited";
        case Kind::UnknownSubnet: return "unknown-subnet";
        case Kind::ClockSkew: return "clock-skew";
        case Kind::Other: break;
    }
    return "other";
}

// NoSeedHolder, UnknownSubnet and Other are built with a string detail, which is the only case
// where `text` is dereferenced.
std::string PairError::fmt() const {
    const auto* text = std::get_if<std::string>(&detail_);
    switch (kind_) {
        case Kind::NoSeedHolder: return "no seed-holder found: " + *text;
        case Kind::WrongCode: return "pairing confirmation failed (wrong code?)";
        case Kind::RateLimited:
            // The seconds decide the wording: rate_limited(30) reads "rate-limited — retry in
            // 30s", and rate_limited(nullopt) reads as a busy responder.
            if (auto secs = retry_after_secs()) return fmt::format("rate-limited \u2014 retry in {}s", *secs);
            return "responder busy with another ceremony";
        case Kind::UnknownSubnet: return "responder holds no subnet '" + *text + "'";
        case Kind::ClockSkew: return "TOTP step rejected \u2014 check this machine's clock";
        case Kind::Other: break;
    }
    return *text;
}

PairError pair_error_from_wire(const WireError& error) {
    switch (error.kind()) {
        case WireError::Kind::Io:
        case WireError::Kind::Protocol: return PairError::other(error.text());
        case WireError::Kind::Refused: {
            const LimiterVerdict* verdict = error.verdict();
            // A busy verdict, or a missing one, gives RateLimited without seconds.
            if (verdict && verdict->kind() == LimiterVerdict::Kind::RateLimited)
                return PairError::rate_limited(verdict->secs_left());
            return PairError::rate_limited(std::nullopt);
        }
        case WireError::Kind::StepOutsideWindow: return PairError::clock_skew();
        case WireError::Kind::UnknownSubnet: return PairError::unknown_subnet(error.text());
        // Spake leaves the switch and falls to the WrongCode return below, so every key-exchange
        // failure reads as a wrong code.
        case WireError::Kind::Spake: break;
    }
    return PairError::wrong_code();
}

PairFiles PairFiles::current() {
    return PairFiles{subnet_path(), roster_path(), peer_addrs_path(), attachment_path(), epoch_path(), registry_folder()};
}

MachineNames this_machine() { return MachineNames{machine_label(), machine_id()}; }

PairingEnv PairingEnv::make() {
    // The lambda calls ceremony_clock at each ask. `files` is a function, so the data folder is
    // looked up anew at each use, and `times` keeps its defaults.
    return PairingEnv{[] { return ceremony_clock(); }, this_machine, PairFiles::current, {}};
}

SelfEntry self_entry(const MachineNames& names, const PairFiles& files, std::uint64_t now) {
    // Absent names become empty strings and now=1000 gives last_seen "1000". The lease epoch is
    // read from the epoch file named in `files`.
    return SelfEntry{names.label.value_or(""), names.machine_id.value_or(""),
                     epoch_value(load_epoch_from(files.epoch)), std::to_string(now)};
}

std::string ceremony_exceeded(const PairingTimes& times) {
    // duration_cast truncates, so a 60s bound prints "ceremony exceeded 60s" and a 1500ms bound
    // prints "1s".
    return fmt::format("ceremony exceeded {}s",
                       std::chrono::duration_cast<std::chrono::seconds>(times.ceremony_bound).count());
}

std::string remote_key_hex(const quic::Connection& conn) { return public_key_hex(remote_public_key(conn)); }

std::optional<json::Value> peer_addr_json(const PeerAddr& addr) {
    if (addr.addrs.empty()) return std::nullopt;
    return peer_addr_to_json(addr);
}

void record_peer_addr(const PeerAddr& addr, std::string_view key_hex, const std::filesystem::path& path,
                      std::chrono::milliseconds lock_wait) {
    auto json = peer_addr_json(addr);
    if (!json) return;
    // A failed write is only printed. The join goes on without the holder's address in this file.
    if (auto stored = remember_peer_addr(path, key_hex, std::move(*json), lock_wait); !stored)
        write_diag_line("PEER_ADDR_SEED_FAIL:{}: {}", key_hex, stored.error().text);
}

void record_responder_entry(RosterStore& roster, std::string_view subnet, std::string_view key_hex,
                            const PeerAddr& addr, std::uint64_t now) {
    auto json = peer_addr_json(addr);
    if (!json) return;
    // The first record of this subnet and key gets only the new address, and its label, machine
    // id, epoch and last seen stay as they are.
    for (RosterEntry& member : roster.members) {
        if (member.subnet == subnet && member.pubkey_hex == key_hex) {
            member.address = std::move(*json);
            return;
        }
    }
    (void)upsert_member(roster, RosterEntry{std::string(key_hex), std::string(subnet), "", "", std::move(*json),
                                            std::to_string(now), 0});
}

void put_self_entries(RosterStore& roster, const SubnetStore& subnets, std::string_view own_key_hex,
                      const SelfEntry& self) {
    // Every subnet in `subnets` gets the record, not only the one just joined. put_member replaces
    // a record whatever its lease epoch.
    for (const SubnetRecord& record : subnets.subnets)
        put_member(roster, record.name, own_key_hex, self.label, self.machine_id, std::nullopt, self.last_seen,
                   self.lease_epoch);
}

PairJoinOutcome store_join(JoinedCeremony joined, const SelfEntry& self, const PairFiles& files,
                           std::uint64_t now, std::chrono::milliseconds lock_wait) {
    // The peer address is written first, and its failure does not stop the join.
    record_peer_addr(joined.holder_addr, joined.holder_key_hex, files.peer_addrs, lock_wait);
    auto held = update_subnets(
        files.subnets,
        [&](SubnetStore& store) {
            for (const SubnetRecord& record : joined.subnets.subnets)
                if (find_subnet(store, record.name) == nullptr) store.subnets.push_back(record);
        },
        lock_wait);
    if (!held) return std::unexpected(PairError::other("seed save: " + held.error().fmt()));
    // The check runs on the file as saved, after the update. A missing subnet ends the store
    // before the roster is touched.
    if (find_subnet(*held, joined.subnet) == nullptr)
        return std::unexpected(PairError::other("seed save: " + SubnetError::not_found(joined.subnet).fmt()));
    auto saved = update_roster(
        files.roster,
        [&](RosterStore& roster) {
            // The holder's records are merged first so that record_responder_entry finds the
            // holder's own record. This machine's records come last, so they override any record
            // of its key that the holder sent.
            merge_seed_roster(roster, joined.subnet, joined.roster.members, joined.roster.tombstones);
            record_responder_entry(roster, joined.subnet, joined.holder_key_hex, joined.holder_addr, now);
            put_self_entries(roster, *held, joined.own_key_hex, self);
        },
        lock_wait);
    if (!saved) return std::unexpected(PairError::other("roster save: " + saved.error().fmt()));
    return "joined subnet '" + joined.subnet + "'";
}

rt::Task<std::expected<quic::Connection, PairError>> connect_responder(NetEndpoint endpoint, std::string subnet,
                                                                      std::optional<PeerAddr> responder_addr,
                                                                      PairingTimes times, CeremonyClock now) {
    if (responder_addr) {
        auto conn = co_await connect(endpoint, *responder_addr, ALPN_PAIR);
        if (!conn) co_return std::unexpected(PairError::no_seed_holder(conn.error().fmt()));
        co_return std::move(*conn);
    }
    const auto started = std::chrono::steady_clock::now();
    // Each pass reads the clock again, so the lookup follows the step as it turns during the wait.
    for (;;) {
        auto conn = co_await rendezvous_lookup(endpoint, subnet, totp_step(now()));
        if (conn) co_return std::move(*conn);
        // Judged only after a failed pass, so the last pass may run past the limit.
        if (std::chrono::steady_clock::now() - started >= times.rendezvous_limit)
            co_return std::unexpected(PairError::no_seed_holder(conn.error().fmt()));
        // The pause keeps lookups from running back to back, and the limit is checked before it.
        co_await rt::sleep(times.rendezvous_pause);
    }
}

namespace {

inline constexpr std::string_view ROTATED_LINE = "(code had just rotated \u2014 accepted against the previous step)";

// What one bounded initiator run gave: success, the role's error, or none
// when the bound passed first.
using Initiated = std::expected<void, std::optional<WireError>>;

// `code`, `subnets` and `roster` point at run_joiner's parameter and locals, which must outlive
// every use of this side. Both initiator runs fill the same stores.
struct JoinerSide {
    IdentityPublicKey own_key;
    std::string subnet;
    const PairingCode* code;
    SubnetStore* subnets;
    RosterStore* roster;
    std::optional<HelloIntro> intro;
    CeremonyClock now;  // the join's, for every step of it
};

rt::Task<Initiated> initiate_bounded(quic::Connection conn, const JoinerSide& side, const PairingEnv& env,
                                     std::uint64_t step_back) {
    // side.now() is read once per run, and step_back shifts the step the code is checked against
    // (0 first, 1 on the retry).
    auto run = co_await rt::timeout(env.times.ceremony_bound,
                                    run_initiator_wire(std::move(conn), side.own_key, side.subnet, side.code->text(),
                                                       *side.subnets, *side.roster, side.now(), step_back, side.intro));
    // An empty timeout result means the bound passed first. This becomes the none error that
    // run_joiner reports as "ceremony exceeded".
    if (!run) co_return std::unexpected(std::nullopt);
    if (!*run) co_return std::unexpected(std::move(run->error()));
    co_return Initiated{};
}

}  // namespace

rt::Task<PairJoinOutcome> run_joiner(NetEndpoint endpoint, std::string subnet, PairingCode code,
                                     std::optional<PeerAddr> responder_addr, PairingEnv env) {
    // The ceremony fills these with what the holder gives; store_join adds
    // that to the files as they are once the ceremony is over.
    SubnetStore subnets;
    RosterStore roster;
    auto asked = co_await rt::run_blocking(std::string(JOINER_NAMES_WORK), env.machine);
    if (!asked) co_return std::unexpected(PairError::other(asked.error().text));
    const MachineNames names = std::move(*asked);
    std::optional<HelloIntro> intro;
    // The intro is sent only when both names are known; with either missing the Hello carries
    // none.
    if (names.label && names.machine_id) intro = HelloIntro{*names.label, *names.machine_id};
    // The clock is taken once here and serves every step of this join, the retry and the stored
    // timestamp included.
    CeremonyClock now = co_await env.clock();
    const JoinerSide side{endpoint.public_key(), subnet, &code, &subnets, &roster, std::move(intro), std::move(now)};

    auto first_conn = co_await connect_responder(endpoint, subnet, responder_addr, env.times, side.now);
    if (!first_conn) co_return std::unexpected(std::move(first_conn.error()));
    std::optional<quic::Connection> conn = std::move(*first_conn);
    auto first = co_await initiate_bounded(*conn, side, env, 0);
    if (!first) {
        // A run cut off by the bound is not retried.
        if (!first.error()) co_return std::unexpected(PairError::other(ceremony_exceeded(env.times)));
        // Only a key-exchange failure can mean a code from the previous step. Every other error is
        // mapped and returned at once.
        if (first.error()->kind() != WireError::Kind::Spake)
            co_return std::unexpected(pair_error_from_wire(*first.error()));
        // A code read just before the step turned belongs to the step before.
        conn.reset();
        co_await rt::sleep(env.times.retry_pause);
        auto again = co_await connect_responder(endpoint, subnet, responder_addr, env.times, side.now);
        // Any failure on the retry path, its connect included, is reported as WrongCode instead of
        // the underlying error.
        if (!again) co_return std::unexpected(PairError::wrong_code());
        conn = std::move(*again);
        if (auto second = co_await initiate_bounded(*conn, side, env, 1); !second)
            co_return std::unexpected(PairError::wrong_code());
        write_diag_line(ROTATED_LINE);
    }
    // The timestamp is read after the ceremony, so it marks the store rather than the start.
    const std::uint64_t stored_at = side.now();
    JoinedCeremony joined{std::move(subnet),   std::move(subnets), std::move(roster),
                          remote_key_hex(*conn), peer_addr(*conn),   public_key_hex(side.own_key)};
    // Named, not a temporary of the co_await: g++ 12 may destroy those twice.
    auto store = [joined = std::move(joined), names, files = env.files, stored_at,
                  wait = env.times.store_lock_wait]() mutable {
        // The files are named inside the blocking task, so the paths are those at store time, and
        // self_entry reads the epoch file of that same set.
        const PairFiles at = files();
        return store_join(std::move(joined), self_entry(names, at, stored_at), at, stored_at, wait);
    };
    // The connection stays open until this task returns, which the responder waits for.
    auto stored = co_await rt::run_blocking(std::string(JOINER_STORE_WORK), std::move(store));
    // This error is run_blocking's own failure to get a thread. store_join's errors arrive inside
    // *stored and pass through unchanged below.
    if (!stored) {
        co_return std::unexpected(PairError::other(
            stored.error().text + "; the join did not finish on this machine and can be run again"));
    }
    co_return std::move(*stored);
}

}  // namespace kiv
