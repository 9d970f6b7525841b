#pragma once
// The joining side of pairing, and what it shares with the seed holder's
// responder host (net/pairing/responder.h). A joiner knows a subnet's name
// and a code it was told; it reaches a machine that holds the subnet's seed
// (at an address it was given, or through the rendezvous meet), runs the
// initiator role of the ceremony with it and, when that succeeds, stores
// the subnet record and the roster it came away with.
//
// Both hosts take from outside, through PairingEnv, the ceremony clock,
// this machine's label and id, the data folder's files and the time limits,
// so that tests can give their own; the roles of the ceremony know none of
// them.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/value.h"
#include "net/endpoint.h"
#include "net/pairing/clock.h"
#include "net/pairing/codes.h"
#include "net/pairing/frames.h"
#include "quic/quic.h"
#include "rt/task.h"
#include "store/atomic.h"
#include "store/roster.h"
#include "store/subnet.h"

namespace kiv {

// PairError: why a join failed, as the "pair-joined" reply reports it.
class PairError {
public:
    enum class Kind { NoSeedHolder, WrongCode, RateLimited, UnknownSubnet, ClockSkew, Other };

    // No seed holder could be reached; `cause` is the last failure's text.
    static PairError no_seed_holder(std::string cause) { return PairError(Kind::NoSeedHolder, std::move(cause)); }
    static PairError wrong_code() { return PairError(Kind::WrongCode, std::monostate{}); }
    // Seconds when the responder said how long its lock lasts; none when it
    // was busy with another ceremony.
    static PairError rate_limited(std::optional<std::uint64_t> secs) { return PairError(Kind::RateLimited, secs); }
    static PairError unknown_subnet(std::string subnet) { return PairError(Kind::UnknownSubnet, std::move(subnet)); }
    static PairError clock_skew() { return PairError(Kind::ClockSkew, std::monostate{}); }
    static PairError other(std::string text) { return PairError(Kind::Other, std::move(text)); }

    Kind kind() const { return kind_; }
    // The seconds of RateLimited, when it carries them.
    std::optional<std::uint64_t> retry_after_secs() const;
    // "no-seed-holder", "wrong-code", "rate-limited", "unknown-subnet",
    // "clock-skew" or "other".
    std::string_view class_name() const;
    // "no seed-holder found: {}", "pairing confirmation failed (wrong
    // code?)", "rate-limited — retry in {}s" or "responder busy with another
    // ceremony", "responder holds no subnet '{}'", "TOTP step rejected —
    // check this machine's clock", or Other's text alone.
    std::string fmt() const;

    bool operator==(const PairError&) const = default;

private:
    using Detail = std::variant<std::monostate, std::string, std::optional<std::uint64_t>>;
    PairError(Kind kind, Detail detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    Detail detail_;
};

// PairJoinOutcome: the detail text of a join that succeeded ("joined subnet
// '{}'"), or why it failed.
using PairJoinOutcome = std::expected<std::string, PairError>;

// How a ceremony's error shows to the joiner: Io and Protocol become Other
// with their text (without the display prefix), Refused becomes RateLimited
// (with the seconds of a rate-limited verdict, without for a busy one),
// StepOutsideWindow ClockSkew, UnknownSubnet UnknownSubnet with its name,
// and every key-exchange failure WrongCode.
PairError pair_error_from_wire(const WireError& error);

// MachineNames: this machine's label and id, each absent when unknown.
struct MachineNames {
    std::optional<std::string> label;
    std::optional<std::string> machine_id;
};

// This machine's names as the store knows them: machine_label and
// machine_id, asked anew at each call (the id may create its fallback file
// in the data folder then, or write a line naming one it cannot read).
MachineNames this_machine();

// PairingTimes: the time limits of the pairing hosts.
struct PairingTimes {
    std::chrono::nanoseconds ceremony_bound = std::chrono::seconds(60);        // one role run, either side
    std::chrono::nanoseconds retry_pause = std::chrono::milliseconds(1200);    // before the previous-step retry
    std::chrono::nanoseconds rendezvous_limit = std::chrono::seconds(75);      // lookups go on at least this long
    std::chrono::nanoseconds rendezvous_pause = std::chrono::milliseconds(500);  // between two lookups
    std::chrono::nanoseconds close_wait = std::chrono::seconds(10);            // a responder's wait for the close
    std::chrono::milliseconds store_lock_wait = STORE_LOCK_WAIT;             // each wait for a store file's lock
};

// PairFiles: the data-folder files the pairing hosts read and write.
struct PairFiles {
    std::filesystem::path subnets;     // "subnet.json"
    std::filesystem::path roster;      // "roster.json"
    std::filesystem::path peer_addrs;  // "peer-addrs.json"
    std::filesystem::path attachment;  // "attachment.json"
    std::filesystem::path epoch;       // "epoch"
    std::filesystem::path registry;    // the registry folder

    // The files of the data folder as the environment names it now.
    static PairFiles current();
};

// PairingEnv: what the pairing hosts take from outside. `make` gives the
// ceremony clock (ceremony_clock), this machine's names (this_machine), the
// data folder of the environment (looked up at each use) and the product's
// time limits.
struct PairingEnv {
    CeremonyClockSource clock;               // asked once per join and per ceremony, as it starts
    std::function<MachineNames()> machine;   // asked once per join and per ceremony
    std::function<PairFiles()> files;        // asked once per join and per ceremony
    PairingTimes times;

    static PairingEnv make();
};

// What a host records of this machine in each subnet it holds.
struct SelfEntry {
    std::string label;       // empty when unknown
    std::string machine_id;  // empty when unknown
    std::uint64_t lease_epoch = 0;
    std::string last_seen;   // decimal Unix seconds
};

// This machine's entry from its names, the epoch file's value (0 when it
// gives none) and `now`.
SelfEntry self_entry(const MachineNames& names, const PairFiles& files, std::uint64_t now);

// "ceremony exceeded {}s" with the ceremony bound in whole seconds.
std::string ceremony_exceeded(const PairingTimes& times);

// The peer's key as 64 lower-case hex characters.
std::string remote_key_hex(const quic::Connection& conn);

// The address as JSON; none when it lists no transport address.
std::optional<json::Value> peer_addr_json(const PeerAddr& addr);

// Stores `addr` under `key_hex` in the peer-address file at `path` (written
// only when the stored value changes; the file's lock waited for at most
// `lock_wait`). An address without transport addresses stores nothing. A
// failed write prints "PEER_ADDR_SEED_FAIL:{key}: {error}" and is not
// reported further.
void record_peer_addr(const PeerAddr& addr, std::string_view key_hex, const std::filesystem::path& path,
                      std::chrono::milliseconds lock_wait = STORE_LOCK_WAIT);

// The joiner's record of the seed holder it paired with, whose key is
// `key_hex` and whose connection shows `addr`: the holder's own member record
// of `subnet` (normally come with the Seed frame) gets the address and nothing
// else changes; without one, a member with empty label and machine id, the
// address, `now` as last seen and lease epoch 0 is added. Nothing changes when
// the address lists no transport address. In memory only.
void record_responder_entry(RosterStore& roster, std::string_view subnet, std::string_view key_hex,
                            const PeerAddr& addr, std::uint64_t now);

// This machine's member record, without address, in every subnet of
// `subnets` (in stored order), replacing any record of the same subnet and
// key whatever its lease epoch. In memory only.
void put_self_entries(RosterStore& roster, const SubnetStore& subnets, std::string_view own_key_hex,
                      const SelfEntry& self);

// JoinedCeremony: what a successful initiator run leaves to be stored.
struct JoinedCeremony {
    std::string subnet;         // as requested
    SubnetStore subnets;        // what the ceremony gave: the subnet's record
    RosterStore roster;         // what the ceremony gave: the holder's records of the subnet
    std::string holder_key_hex;
    PeerAddr holder_addr;       // as the connection shows it
    std::string own_key_hex;
};

// Stores a join into the files as they are at that moment, each in one
// update under its lock (waited for at most `lock_wait`, after which the
// error says the file "is locked by another process"): the holder's address
// in the peer-address file; the subnet's record added to the subnet file
// (one of that name held already keeps its seed and epoch); then, in the
// roster file, the holder's records merged (merge_seed_roster), its address
// (record_responder_entry) and this machine's records in every subnet the
// subnet file now holds (`self`).
// Errors, each ending the store there: Other "seed save: {}" with the subnet
// store's error, also "subnet not found: {}" when the saved file lacks the
// subnet (the roster is not saved); Other "roster save: {}" with the
// roster's error (the subnet stays saved). Success: "joined subnet '{}'".
PairJoinOutcome store_join(JoinedCeremony joined, const SelfEntry& self, const PairFiles& files,
                           std::uint64_t now, std::chrono::milliseconds lock_wait = STORE_LOCK_WAIT);

// A connection with ALPN "kiv-core/pair/0" to a seed holder of `subnet`:
// with `responder_addr` one connect there, no retry; without, rendezvous
// lookups around the step of `now` (read at each), repeated every
// rendezvous pause of `times` until one finds a holder, for at least its
// rendezvous limit. Errors: NoSeedHolder with the connect error's text, or
// with the last lookup's.
rt::Task<std::expected<quic::Connection, PairError>> connect_responder(NetEndpoint endpoint, std::string subnet,
                                                                      std::optional<PeerAddr> responder_addr,
                                                                      PairingTimes times, CeremonyClock now);

// What the joiner's threads for its file work are for (spawn_thread's `what`).
inline constexpr std::string_view JOINER_NAMES_WORK = "joiner's machine names";
inline constexpr std::string_view JOINER_STORE_WORK = "joiner's store of the join";

// One join, on the runtime of `endpoint`'s network host: takes its clock
// (env.clock) for the whole join, connects (connect_responder), runs the
// initiator under the ceremony bound with an
// intro when both machine names are known, and stores what it gave
// (store_join); the files are read only then, so that joins and other writers
// that change them meanwhile are not undone. This machine's names and all the
// file work run off the runtime's workers (rt::run_blocking), so a store lock
// held elsewhere holds up no connection of the host, each wait for it bounded
// by the store lock wait of env.times. When the ceremony fails in its
// key exchange the code may belong to the step before: the connection is let
// go and, after the retry pause, a new one runs the initiator once more one
// step back; when that succeeds "(code had just rotated — accepted against the
// previous step)" goes to standard error. Errors: connect_responder's; Other
// "ceremony exceeded {}s" (the bound in whole seconds) when the first run is
// cut off; WrongCode when the retry fails in any way, its connect included;
// pair_error_from_wire of any other ceremony failure; those of store_join;
// Other with spawn_thread's error when the names get no thread (nothing is
// asked of a holder then), or with it followed by "; the join did not finish
// on this machine and can be run again" when the store gets none (the holder
// may have recorded this machine; nothing is stored here). Nothing is stored
// before the ceremony has succeeded.
rt::Task<PairJoinOutcome> run_joiner(NetEndpoint endpoint, std::string subnet, PairingCode code,
                                     std::optional<PeerAddr> responder_addr, PairingEnv env);

}  // namespace kiv
