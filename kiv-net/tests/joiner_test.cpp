/*
 * Tests the joining side of subnet pairing. It checks how wire errors map to PairError kinds,
 * texts and retry hints, and how roster, self and peer-address records are built. It checks how
 * store_join writes a finished ceremony to disk, and it runs whole joins over loopback QUIC
 * against a Holder fixture that serves pairing connections. The QUIC tests drive run_joiner
 * through a Joiner fixture with its own temp folder and a ticking clock from START. They check
 * both the returned outcome and what ended up in the joiner's files. Holder and Joiner each own a
 * temp dir, so no two tests share files.
 */
#include "net/pairing/joiner.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/stderr_capture.h"
#include "base/testing/temp_dir.h"
#include "json/engine.h"
#include "net/pairing/clock.h"
#include "net/pairing/meet.h"
#include "net/pairing/responder.h"
#include "rt/rt.h"
#include "store/peeraddrs.h"
#include "support/pairing.h"
#include "support/run.h"

namespace kiv {

// Lets gtest print a PairError through fmt() in failure messages instead of as raw bytes.
void PrintTo(const PairError& e, std::ostream* os) { *os << e.fmt(); }

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::bind_loopback;
using testing::code_at;
using testing::loopback_addr;
using testing::pair_files_in;
using testing::roster_json;
using testing::run;
using testing::runtime;
using testing::unique_name;

// Every clock here is the test's own; no time server is asked.
const bool NTP_OFF = (set_ntp_enabled(false), true);

// ---------------------------------------------------------------- errors

TEST(PairErrorTest, EveryVariantsClassTextAndSeconds) {
    // Reading NTP_OFF ties this test to the static initializer that turned NTP off; the value is
    // always true once that initializer has run.
    ASSERT_TRUE(NTP_OFF);
    // Each row pairs a constructor with its class name, fmt text and retry seconds. Only
    // rate_limited(8) carries seconds; rate_limited with nullopt is the busy case and gives the
    // busy text with no seconds.
    struct Case {
        PairError error;
        std::string_view cls;
        std::string text;
        std::optional<std::uint64_t> secs;
    } cases[] = {
        {PairError::no_seed_holder("connect failed: timed out"), "no-seed-holder",
         "no seed-holder found: connect failed: timed out", std::nullopt},
        {PairError::wrong_code(), "wrong-code", "pairing confirmation failed (wrong code?)", std::nullopt},
        {PairError::rate_limited(8), "rate-limited", "rate-limited \u2014 retry in 8s", 8},
        {PairError::rate_limited(std::nullopt), "rate-limited", "responder busy with another ceremony", std::nullopt},
        {PairError::unknown_subnet("lab"), "unknown-subnet", "responder holds no subnet 'lab'", std::nullopt},
        {PairError::clock_skew(), "clock-skew", "TOTP step rejected \u2014 check this machine's clock", std::nullopt},
        {PairError::other("read len: connection lost"), "other", "read len: connection lost", std::nullopt},
    };
    // The expected text is streamed as context so a failing row can be told apart from the others.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.class_name(), c.cls) << c.text;
        EXPECT_EQ(c.error.fmt(), c.text);
        EXPECT_EQ(c.error.retry_after_secs(), c.secs) << c.text;
    }
}

// pair_error_from_wire: io and protocol errors become Other with their text kept. A refusal with a
// rate-limit verdict keeps its seconds, and a busy refusal becomes rate_limited without seconds.
// Every spake error, a failed confirm or a corrupt handshake alike, becomes wrong_code.
TEST(PairErrorTest, CeremonyErrorsMapByKind) {
    struct Case {
        WireError wire;
        PairError pair;
    } cases[] = {
        {WireError::io("read len: connection lost"), PairError::other("read len: connection lost")},
        {WireError::protocol("expected Seed, got Abort"), PairError::other("expected Seed, got Abort")},
        {WireError::refused(LimiterVerdict::rate_limited(8)), PairError::rate_limited(8)},
        {WireError::refused(LimiterVerdict::busy()), PairError::rate_limited(std::nullopt)},
        {WireError::step_outside_window(), PairError::clock_skew()},
        {WireError::unknown_subnet("lab"), PairError::unknown_subnet("lab")},
        {WireError::spake(SpakeError::confirm_failed()), PairError::wrong_code()},
        {WireError::spake(SpakeError::handshake("corrupt message")), PairError::wrong_code()},
    };
    // Compared with PairError equality; the wire error's fmt names the failing row.
    for (const auto& c : cases) EXPECT_EQ(pair_error_from_wire(c.wire), c.pair) << c.wire.fmt();
}

// ---------------------------------------------------------------- records

TEST(JoinerRecords, TheHoldersRecordGetsTheAddressTheConnectionShows) {
    // seen stands for the address the connection reports; no_transport keeps its id but has no
    // transport addresses.
    const PeerAddr seen = loopback_addr(4100);
    const json::Value seen_json = peer_addr_to_json(seen);
    const PeerAddr no_transport{seen.id, {}};
    // Both records belong to key "hh" but to different subnets; holder already has the address
    // "old", which must be replaced.
    const RosterEntry holder{"hh", "home", "holder", "m-h", json::Value("old"), "1700", 4};
    const RosterEntry elsewhere{"hh", "work", "holder", "m-h", std::nullopt, "1700", 4};
    struct Case {
        std::string what;
        std::vector<RosterEntry> before;
        PeerAddr addr;
        std::vector<RosterEntry> after;
    } cases[] = {
        {"its own record gets the address, nothing else", {holder}, seen,
         {{"hh", "home", "holder", "m-h", seen_json, "1700", 4}}},
        {"without one a bare record is added", {elsewhere}, seen,
         {elsewhere, {"hh", "home", "", "", seen_json, "5000", 0}}},
        {"no transport address: nothing changes", {elsewhere}, no_transport, {elsewhere}},
    };
    // record_responder_entry(roster, "home", "hh", addr, 5000). With a matching (hh, home) record,
    // only its address changes, and last_seen "1700" and epoch 4 stay. Without one, a bare record
    // is appended with an empty label and machine id, last_seen "5000" from the time argument, and
    // epoch 0. With no transport address, not even the bare record is added.
    for (const auto& c : cases) {
        RosterStore roster{c.before, {}};
        record_responder_entry(roster, "home", "hh", c.addr, 5000);
        // Comparing the JSON form makes record order and every field count.
        EXPECT_EQ(roster_json(roster), roster_json(RosterStore{c.after, {}})) << c.what;
    }
    // peer_addr_json gives the same JSON as peer_addr_to_json when there are transport addresses,
    // and nullopt when there are none.
    EXPECT_EQ(peer_addr_json(seen), seen_json);
    EXPECT_FALSE(peer_addr_json(no_transport).has_value());
}

// put_self_entries writes this machine's record into each subnet in the subnet store.
TEST(JoinerRecords, SelfEntriesInEverySubnetHeldWhateverTheirEpoch) {
    SubnetStore subnets;
    (void)add_subnet(subnets, "home", testing::pair_seed(1), 1);
    (void)add_subnet(subnets, "lab", testing::pair_seed(2), 1);
    RosterStore roster;
    // The stale "lab" self record has epoch 99, higher than the new 3, and an address "a"; it is
    // overwritten anyway.
    roster.members = {{"me", "lab", "old", "m-old", json::Value("a"), "1", 99}, {"peer", "home", "p", "m-p", {}, "1", 1}};
    put_self_entries(roster, subnets, "me", SelfEntry{"desk", "m-1", 3, "5000"});
    // The lab self record is updated in place and its address drops to nullopt. The home self
    // record did not exist, so it is appended after the peer's. The peer's record is untouched.
    const RosterStore want{{{"me", "lab", "desk", "m-1", std::nullopt, "5000", 3},
                            {"peer", "home", "p", "m-p", {}, "1", 1},
                            {"me", "home", "desk", "m-1", std::nullopt, "5000", 3}},
                           {}};
    EXPECT_EQ(roster_json(roster), roster_json(want));

    testing::TempDir dir("self-entry");
    const PairFiles files = pair_files_in(dir.path());
    // The epoch file holds surrounding whitespace; it must still read as 12.
    testing::put_file(files.epoch, " 12\n");
    struct Case {
        MachineNames names;
        SelfEntry entry;
    } cases[] = {
        {{"desk", "m-1"}, {"desk", "m-1", 12, "77"}},
        {{std::nullopt, "m-1"}, {"", "m-1", 12, "77"}},
        {{"desk", std::nullopt}, {"desk", "", 12, "77"}},
    };
    // self_entry takes the label and machine id from MachineNames, and each missing name becomes
    // an empty string. The lease epoch comes from the epoch file, and last_seen is the time
    // argument as decimal text, here "77".
    for (const auto& c : cases) {
        SelfEntry got = self_entry(c.names, files, 77);
        EXPECT_EQ(std::tie(got.label, got.machine_id, got.lease_epoch, got.last_seen),
                  std::tie(c.entry.label, c.entry.machine_id, c.entry.lease_epoch, c.entry.last_seen));
    }
    // With no epoch file, the lease epoch is 0.
    EXPECT_EQ(self_entry({}, pair_files_in(dir.path() / "none"), 1).lease_epoch, 0u);
}

// record_peer_addr reports failures on stderr instead of returning them.
TEST(JoinerRecords, APeerAddressIsStoredOnlyWithATransportAddressAndAFailureIsALine) {
    testing::TempDir dir("peer-addr");
    const PeerAddr seen = loopback_addr(4200);
    const fs::path path = dir.path() / "peer-addrs.json";
    {
        testing::StderrCapture err;
        // Without a transport address nothing is written; the file is not even created.
        record_peer_addr(PeerAddr{seen.id, {}}, "k1", path);
        EXPECT_FALSE(fs::exists(path));
        record_peer_addr(seen, "k1", path);
        // A successful save prints nothing.
        EXPECT_EQ(err.text(), "");
    }
    EXPECT_EQ(load_peer_addrs_from(path).addrs.at("k1"), peer_addr_to_json(seen));

    // The file's folder is a file: nothing can be stored there.
    testing::put_file(dir.path() / "blocked", "");
    testing::StderrCapture err;
    // The parent of this path is a regular file, so the save cannot create it.
    const fs::path blocked = dir.path() / "blocked" / "peer-addrs.json";
    record_peer_addr(seen, "k2", blocked);
    // The failure is one stderr line: PEER_ADDR_SEED_FAIL:, the key, then "cannot save <path>: "
    // and the cause.
    EXPECT_EQ(err.text().rfind("PEER_ADDR_SEED_FAIL:k2: cannot save " + blocked.string() + ": ", 0), 0u)
        << err.text();
    EXPECT_EQ(err.text().back(), '\n');
}

// What a joiner holds after a ceremony for "home" with the holder "hh".
const PeerAddr HOLDER_ADDR = loopback_addr(4300);

// The ceremony result used by the store_join tests: subnet "home" with seed 7 at epoch 4, a roster
// holding hh's record without an address, holder key "hh" at HOLDER_ADDR, and own key "me".
JoinedCeremony joined_home() {
    SubnetStore subnets;
    (void)add_subnet(subnets, "home", testing::pair_seed(7), 4);
    RosterStore roster{{{"hh", "home", "holder", "m-h", std::nullopt, "1700", 2}}, {}};
    return JoinedCeremony{"home", std::move(subnets), std::move(roster), "hh", HOLDER_ADDR, "me"};
}

TEST(StoreJoin, SavesTheSeedThenTheRosterAndStopsAtTheFirstFailure) {
    // Each value breaks store_join at a different point, or breaks nothing.
    enum class Block { Nothing, SubnetFolder, RosterFile, NoRecordGiven };
    struct Case {
        Block block;
        std::string outcome;  // the detail, or the error's text
        bool subnet_saved;
        bool roster_saved;
    } cases[] = {
        {Block::Nothing, "joined subnet 'home'", true, true},
        {Block::SubnetFolder, "seed save: subnet store io: ", false, false},
        {Block::RosterFile, "roster save: roster store io: ", true, false},
        // Only a join whose subnet is in the file is a join.
        {Block::NoRecordGiven, "seed save: subnet not found: home", false, false},
    };
    // Each case gets a fresh temp dir, so nothing from one case is left for the next.
    for (const auto& c : cases) {
        testing::TempDir dir("store-join");
        PairFiles files = pair_files_in(dir.path());
        // A regular file in place of the folder makes the subnet save fail with an io error.
        if (c.block == Block::SubnetFolder) {
            testing::put_file(dir.path() / "blocked", "");
            files.subnets = dir.path() / "blocked" / "subnet.json";
        }
        // A directory at the roster path lets the seed save succeed and makes the roster save fail
        // after it.
        if (c.block == Block::RosterFile) fs::create_directories(files.roster);
        JoinedCeremony joined = joined_home();
        // With no "home" entry in the ceremony's subnets, store_join stops at "subnet not found:
        // home" before writing the seed.
        if (c.block == Block::NoRecordGiven) joined.subnets.subnets.clear();
        PairJoinOutcome got = store_join(std::move(joined), SelfEntry{"desk", "m-1", 3, "5000"}, files, 5000);
        // The outcome is the success detail or the error's text, so one prefix check covers both.
        const std::string text = got ? *got : got.error().fmt();
        EXPECT_EQ(text.substr(0, c.outcome.size()), c.outcome) << text;
        if (!got) {
            // Every storage failure is reported as Kind Other.
            EXPECT_EQ(got.error().kind(), PairError::Kind::Other);
        }
        if (c.block == Block::SubnetFolder) {
            EXPECT_EQ(text.rfind(c.outcome + "cannot save " + files.subnets.string() + ": ", 0), 0u) << text;
        }

        // The holder's address is stored before anything can fail.
        EXPECT_EQ(load_peer_addrs_from(files.peer_addrs).addrs.count("hh"), 1u) << c.outcome;
        const SubnetStore subnets = load_subnets_from(files.subnets);
        EXPECT_EQ(subnets.subnets.size(), c.subnet_saved ? 1u : 0u) << c.outcome;
        // load_roster_from gives no members both for a missing file and for the directory left by
        // the RosterFile case.
        if (!c.roster_saved) {
            EXPECT_TRUE(load_roster_from(files.roster).members.empty()) << c.outcome;
            continue;
        }
        const json::Value addr = peer_addr_to_json(HOLDER_ADDR);
        // The holder's record now carries HOLDER_ADDR, and the self entry is appended with epoch 3
        // and last_seen "5000".
        const RosterStore want{{{"hh", "home", "holder", "m-h", addr, "1700", 2},
                                {"me", "home", "desk", "m-1", std::nullopt, "5000", 3}},
                               {}};
        EXPECT_EQ(roster_json(load_roster_from(files.roster)), roster_json(want));
        // The seed is stored hex-encoded, with the epoch 4 the ceremony brought.
        EXPECT_EQ(subnets.subnets[0].seed_hex, encode_seed_hex(testing::pair_seed(7)));
        EXPECT_EQ(subnets.subnets[0].epoch, 4u);
    }
}

// What other joins and writers stored while the ceremony ran stays: the
// join is added to the files as they are when it is stored.
TEST(StoreJoin, AddsToWhatTheFilesHoldThen) {
    testing::TempDir dir("store-join");
    const PairFiles files = pair_files_in(dir.path());
    testing::hold_subnet(files, "lab", testing::pair_seed(3), 1);
    const RosterEntry lab_peer{"pp", "lab", "peer", "m-p", std::nullopt, "1600", 1};
    // Both lists of the roster must survive the join: the lab peer and the separate {"gone",
    // "lab", "9"} entry.
    ASSERT_TRUE(save_roster_to(RosterStore{{lab_peer}, {{"gone", "lab", "9"}}}, files.roster).has_value());
    ASSERT_TRUE(remember_peer_addr(files.peer_addrs, "pp", json::Value("pp-addr")).has_value());

    // store_join reads the files as they are now and adds to them; it does not overwrite them with
    // the ceremony's stores.
    PairJoinOutcome got = store_join(joined_home(), SelfEntry{"desk", "m-1", 3, "5000"}, files, 5000);
    ASSERT_TRUE(got.has_value()) << got.error().fmt();

    const SubnetStore subnets = load_subnets_from(files.subnets);
    // The subnet already held stays first, and "home" is appended.
    ASSERT_EQ(subnets.subnets.size(), 2u);
    EXPECT_EQ(subnets.subnets[0].name, "lab");
    EXPECT_EQ(subnets.subnets[1].name, "home");
    // This machine's records go into every subnet the file holds now.
    const RosterStore want{{lab_peer,
                            {"hh", "home", "holder", "m-h", peer_addr_to_json(HOLDER_ADDR), "1700", 2},
                            {"me", "lab", "desk", "m-1", std::nullopt, "5000", 3},
                            {"me", "home", "desk", "m-1", std::nullopt, "5000", 3}},
                           {{"gone", "lab", "9"}}};
    EXPECT_EQ(roster_json(load_roster_from(files.roster)), roster_json(want));
    const PeerAddrStore addrs = load_peer_addrs_from(files.peer_addrs);
    // The earlier "pp" address is kept beside the holder's new one.
    EXPECT_EQ(addrs.addrs.size(), 2u);
    EXPECT_EQ(addrs.addrs.count("pp"), 1u);
    EXPECT_EQ(addrs.addrs.count("hh"), 1u);
}

// ---------------------------------------------------------------- joins over QUIC

rt::Task<void> serve_pairing(NetEndpoint ep, std::shared_ptr<PairingSlot> slot, PairingEnv env) {
    // The loop accepts until endpoint_accept yields nothing. Each connection gets its own
    // responder in the TaskSet, so several can run at once, all sharing one slot and env.
    rt::TaskSet<void> responders;
    for (;;) {
        auto incoming = co_await endpoint_accept(ep);
        if (!incoming) co_return;
        auto conn = co_await incoming->accept();
        // A connection whose accept fails is dropped, and the loop goes on.
        if (conn) responders.spawn(run_responder(std::move(*conn), ep.public_key(), slot, env));
    }
}

// A pairing connection that is accepted and then never answered.
rt::Task<void> hold_silently(NetEndpoint ep) {
    auto incoming = co_await endpoint_accept(ep);
    if (!incoming) co_return;
    auto conn = co_await incoming->accept();
    // The connection is held open until it closes, with no reply; only the joiner's ceremony_bound
    // can end the join.
    if (conn) (void)co_await conn->closed();
}

// code_at(seed, 100) is the code of the step the ticking clock starts in, and 99 is the step
// before it.
constexpr std::uint64_t START = 3000;  // step 100

// Holder: a seed holder of "home" in a folder of its own, serving pairing
// connections as a network host does, with a clock from START.
struct Holder {
    // Members initialize in declaration order. dir must exist before env is built from it, and id
    // before ep binds with it.
    testing::PairSeed seed = testing::pair_seed(0x51);
    testing::TempDir dir{"joiner-holder"};
    Identity id = generate_identity();
    NetEndpoint ep = bind_loopback(id, ALPN_PAIR);
    // The slot is shared by every responder serve_pairing spawns; tests also set its limiter
    // directly.
    std::shared_ptr<PairingSlot> slot = std::make_shared<PairingSlot>();
    PairingEnv env = testing::pairing_env_in(dir.path(), testing::ticking_clock(START), {"holder", "m-h"});
    rt::JoinHandle<void> serving;

    explicit Holder(std::string subnet = "home") {
        // The holder's files get the subnet at epoch 6 before serving starts, so no connection
        // sees an empty store.
        testing::hold_subnet(pair_files_in(dir.path()), subnet, seed, 6);
        serving = runtime()->spawn(serve_pairing(ep, slot, env));
    }
    // Aborting stops the accept loop so it does not outlive the fixture's endpoint and folder.
    ~Holder() { serving.abort(); }
};

// Joiner: a joining side in a folder of its own, with a clock from START
// and no pause before its retry.
struct Joiner {
    testing::TempDir dir{"joiner-joiner"};
    // The joiner binds ALPN_NET, while the holder binds ALPN_PAIR.
    NetEndpoint ep = bind_loopback(generate_identity(), ALPN_NET);
    // The lambda reads this->dir, which is initialized first because it is declared first.
    PairingEnv env = [this] {
        PairingEnv e = testing::pairing_env_in(dir.path(), testing::ticking_clock(START), {"desk", "m-j"});
        // A zero pause makes the retry after a failed first ceremony happen at once.
        e.times.retry_pause = 0ms;
        return e;
    }();

    // run blocks until run_joiner finishes. A nullopt address makes the joiner look for the holder
    // by rendezvous instead.
    PairJoinOutcome join(std::string subnet, const std::string& code, std::optional<PeerAddr> at) {
        return run(run_joiner(ep, std::move(subnet), PairingCode::from_text(code), std::move(at), env));
    }
};

// A code that is neither step's code of `seed`.
std::string wrong_code(const testing::PairSeed& seed) {
    // Only steps 100 and 99 are checked, the two the tests show accepted. If both fixed candidates
    // collide, "x" is returned.
    for (std::string c : {"000000", "000001"})
        if (c != code_at(seed, 100) && c != code_at(seed, 99)) return c;
    return "x";
}

TEST(JoinerOverQuic, JoinsAndStoresTheSubnetTheRosterAndTheHoldersAddress) {
    Holder holder;
    Joiner joiner;
    testing::StderrCapture err;
    // A step-100 code passes on the first ceremony, so no rotation note is printed.
    PairJoinOutcome got = joiner.join("home", code_at(holder.seed, 100), holder.ep.addr());
    ASSERT_TRUE(got.has_value()) << got.error().fmt();
    EXPECT_EQ(*got, "joined subnet 'home'");
    EXPECT_EQ(err.text().find("(code had just rotated"), std::string::npos);

    const PairFiles files = pair_files_in(joiner.dir.path());
    const SubnetStore subnets = load_subnets_from(files.subnets);
    ASSERT_EQ(subnets.subnets.size(), 1u);
    EXPECT_EQ(subnets.subnets[0].seed_hex, encode_seed_hex(holder.seed));
    EXPECT_EQ(subnets.subnets[0].epoch, 6u);
    const std::string holder_hex = public_key_hex(holder.ep.public_key());
    const std::string own_hex = public_key_hex(joiner.ep.public_key());
    const RosterStore roster = load_roster_from(files.roster);
    // Exactly two members: the holder's record and this machine's own.
    ASSERT_EQ(roster.members.size(), 2u);
    // The holder's own record came in the Seed frame; its address is the connection's.
    EXPECT_EQ(roster.members[0].pubkey_hex, holder_hex);
    EXPECT_EQ(roster.members[0].label, "holder");
    // The roster's address equals the peer-address entry stored under the holder's key hex.
    EXPECT_EQ(roster.members[0].address, load_peer_addrs_from(files.peer_addrs).addrs.at(holder_hex));
    EXPECT_EQ(roster.members[1].pubkey_hex, own_hex);
    EXPECT_EQ(roster.members[1].label, "desk");
    EXPECT_EQ(roster.members[1].machine_id, "m-j");
}

TEST(JoinerOverQuic, ACodeOfThePreviousStepIsAcceptedOnTheRetry) {
    Holder holder;
    Joiner joiner;
    // The holder lets go of its pairing slot only after the failed first
    // ceremony has ended on its side; retried at once, the joiner could find
    // it still taken. The real pause leaves it that time.
    joiner.env.times.retry_pause = PairingTimes{}.retry_pause;
    testing::StderrCapture err;
    // A step-99 code fails the first ceremony and is accepted on the retry; stderr then carries
    // the rotation note.
    PairJoinOutcome got = joiner.join("home", code_at(holder.seed, 99), holder.ep.addr());
    ASSERT_TRUE(got.has_value()) << got.error().fmt();
    EXPECT_EQ(*got, "joined subnet 'home'");
    EXPECT_NE(err.text().find("(code had just rotated \u2014 accepted against the previous step)\n"),
              std::string::npos)
        << err.text();
    EXPECT_EQ(load_subnets_from(pair_files_in(joiner.dir.path()).subnets).subnets.size(), 1u);
}

TEST(JoinerOverQuic, AWrongCodeFailsAfterTheRetryAndStoresNothing) {
    Holder holder;
    Joiner joiner;
    testing::StderrCapture err;
    // The code fails both ceremonies. The error is wrong_code, and neither the subnet file nor the
    // roster file is created.
    PairJoinOutcome got = joiner.join("home", wrong_code(holder.seed), holder.ep.addr());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), PairError::wrong_code());
    EXPECT_EQ(err.text().find("(code had just rotated"), std::string::npos);
    EXPECT_FALSE(fs::exists(pair_files_in(joiner.dir.path()).subnets));
    EXPECT_FALSE(fs::exists(pair_files_in(joiner.dir.path()).roster));
}

TEST(JoinerOverQuic, RefusalsEndTheJoinWithoutARetry) {
    enum class Limiter { Free, Locked, Busy };
    struct Case {
        std::string subnet;
        Limiter limiter;
        PairError::Kind kind;
        std::string text;  // its beginning
    } cases[] = {
        {"lab", Limiter::Free, PairError::Kind::UnknownSubnet, "responder holds no subnet 'lab'"},
        {"home", Limiter::Locked, PairError::Kind::RateLimited, "rate-limited \u2014 retry in "},
        {"home", Limiter::Busy, PairError::Kind::RateLimited, "responder busy with another ceremony"},
    };
    for (const auto& c : cases) {
        // A fresh holder per case keeps limiter state from carrying over between rows.
        Holder holder;
        // Set before the join, while no responder runs.
        if (c.limiter == Limiter::Locked) {
            (void)holder.slot->limiter.try_begin("home", START + 100);
            holder.slot->limiter.failure("home", START + 100);
        }
        // A begun ceremony that is never ended leaves the slot busy, so the refusal has no
        // seconds.
        if (c.limiter == Limiter::Busy) (void)holder.slot->limiter.try_begin("home", START + 5);
        Joiner joiner;
        PairJoinOutcome got = joiner.join(c.subnet, code_at(holder.seed, 100), holder.ep.addr());
        ASSERT_FALSE(got.has_value()) << c.text;
        EXPECT_EQ(got.error().kind(), c.kind) << c.text;
        EXPECT_EQ(got.error().fmt().rfind(c.text, 0), 0u) << got.error().fmt();
        // Only the locked limiter yields retry seconds; an unknown subnet and a busy slot give
        // none.
        EXPECT_EQ(got.error().retry_after_secs().has_value(), c.limiter == Limiter::Locked) << c.text;
    }
}

TEST(JoinerOverQuic, AHolderWhoseRosterCannotBeSentSaysWhyAndNothingIsStored) {
    Holder holder;
    // A roster of 300 members does not fit in one Seed frame. The holder closes with code 2 and
    // gives that reason, and the joiner's length read fails with the close reason nested in an
    // Other error.
    const RosterStore big = testing::roster_of_home(300);
    ASSERT_TRUE(save_roster_to(big, pair_files_in(holder.dir.path()).roster).has_value());
    Joiner joiner;
    PairJoinOutcome got = joiner.join("home", code_at(holder.seed, 100), holder.ep.addr());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), PairError::Kind::Other);
    EXPECT_EQ(got.error().fmt().rfind("read len: connection lost: closed by peer with code 2 (roster too large for "
                                      "one Seed frame: ",
                                      0),
              0u)
        << got.error().fmt();
    EXPECT_FALSE(fs::exists(pair_files_in(joiner.dir.path()).subnets));
    EXPECT_FALSE(fs::exists(pair_files_in(joiner.dir.path()).roster));
}

TEST(JoinerOverQuic, AGivenAddressIsTriedOnceWithoutARendezvous) {
    Holder holder;
    Joiner joiner;
    // The holder's transport addresses under another id: the connect fails,
    // while a rendezvous, were it tried, has no meet endpoint to find anyway.
    PeerAddr elsewhere = holder.ep.addr();
    // A fresh key under the holder's transport addresses makes the connect fail.
    elsewhere.id = public_key(generate_identity());
    PairJoinOutcome got = joiner.join("home", code_at(holder.seed, 100), elsewhere);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), PairError::Kind::NoSeedHolder);
    // The error names a failed connect, not a rendezvous, so only the given address was tried.
    EXPECT_EQ(got.error().fmt().rfind("no seed-holder found: connect failed: ", 0), 0u) << got.error().fmt();
}

TEST(JoinerOverQuic, ARendezvousFindsTheHoldersMeetEndpoint) {
    const std::string subnet = unique_name("meet");
    Holder holder(subnet);
    // The meet host gets the holder's clock, a callback that only sleeps an hour, and a list that
    // names the test's subnet.
    MeetHostEnv meet{holder.env.clock, [](std::uint64_t) -> rt::Task<void> { co_await rt::sleep(1h); },
                     [subnet] { return std::vector<std::string>{subnet}; }};
    auto meeting = runtime()->spawn(
        run_meet_host(RelayChoice::disabled(), holder.ep, true, BindMode::loopback(), std::move(meet)));
    Joiner joiner;
    // No address is given, so the joiner must find the holder through rendezvous.
    PairJoinOutcome got = joiner.join(subnet, code_at(holder.seed, 100), std::nullopt);
    // Aborted before the assertions, since a failing ASSERT returns early and would leave the meet
    // host running.
    meeting.abort();
    ASSERT_TRUE(got.has_value()) << got.error().fmt();
    EXPECT_EQ(*got, "joined subnet '" + subnet + "'");
}

TEST(JoinerOverQuic, RendezvousLookupsGoOnUntilTheLimitAndReportTheLastFailure) {
    Joiner joiner;
    // With a 300ms limit and a 50ms pause, several lookups run before the join gives up.
    joiner.env.times.rendezvous_limit = 300ms;
    joiner.env.times.rendezvous_pause = 50ms;
    const std::string subnet = unique_name("nobody");
    // The code is never checked, because no holder is found.
    PairJoinOutcome got = joiner.join(subnet, "123456", std::nullopt);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), PairError::Kind::NoSeedHolder);
    // Only the last lookup's failure is reported: no address is known for the meet endpoint.
    EXPECT_EQ(got.error().fmt().rfind(
                  "no seed-holder found: rendezvous meet: connect failed: no address known for endpoint ", 0),
              0u)
        << got.error().fmt();
}

TEST(JoinerOverQuic, ACeremonyPastItsBoundEndsTheJoin) {
    Identity id = generate_identity();
    NetEndpoint silent = bind_loopback(id, ALPN_PAIR);
    auto holding = runtime()->spawn(hold_silently(silent));
    Joiner joiner;
    // The silent holder never answers, so the joiner's one-second bound is what ends the join.
    joiner.env.times.ceremony_bound = 1s;
    PairJoinOutcome got = joiner.join("home", "123456", silent.addr());
    holding.abort();
    // The error is exactly Other with the bound in its text.
    EXPECT_EQ(got, std::unexpected(PairError::other("ceremony exceeded 1s")));
}

}  // namespace
}  // namespace kiv
