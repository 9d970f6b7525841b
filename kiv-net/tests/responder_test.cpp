#include "net/pairing/responder.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/child.h"
#include "base/thread.h"
#include "base/testing/stderr_capture.h"
#include "base/testing/temp_dir.h"
#include "base/testing/thread_faults.h"
#include "base/testing/wait.h"
#include "json/engine.h"
#include "net/pairing/clock.h"
#include "rt/rt.h"
#include "rt/testing/guarded.h"
#include "store/peeraddrs.h"
#include "support/pairing.h"
#include "support/run.h"

namespace kiv {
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

// Every clock here is the test's own; no time server is asked.
const bool NTP_OFF = (set_ntp_enabled(false), true);

// ---------------------------------------------------------------- records

TEST(ResponderRecords, TheJoinersRecordComesFromItsIntroAndItsConnection) {
    ASSERT_TRUE(NTP_OFF);
    const PeerAddr seen = loopback_addr(4400);
    const json::Value seen_json = peer_addr_to_json(seen);
    const RosterEntry held{"jj", "home", "old", "m-old", std::nullopt, "1", 0};
    struct Case {
        std::string what;
        std::vector<RosterEntry> before;
        std::optional<HelloIntro> intro;
        PeerAddr addr;
        std::vector<RosterEntry> after;
    } cases[] = {
        {"intro and address", {}, HelloIntro{"desk", "m-1"}, seen, {{"jj", "home", "desk", "m-1", seen_json, "5000", 0}}},
        {"no intro", {}, std::nullopt, seen, {{"jj", "home", "", "", seen_json, "5000", 0}}},
        {"no transport address", {}, HelloIntro{"desk", "m-1"}, PeerAddr{seen.id, {}},
         {{"jj", "home", "desk", "m-1", std::nullopt, "5000", 0}}},
        {"a record held already stays", {held}, HelloIntro{"desk", "m-1"}, seen, {held}},
    };
    for (const auto& c : cases) {
        RosterStore roster{c.before, {}};
        record_joiner_entry(roster, "home", "jj", c.intro, c.addr, 5000);
        EXPECT_EQ(roster_json(roster), roster_json(RosterStore{c.after, {}})) << c.what;
    }
}

TEST(ResponderRecords, APairedJoinerIsRecordedWithItsLines) {
    const std::string key(64, 'b');
    const std::string old_key(64, 'a');
    const PeerAddr seen = loopback_addr(4500);
    enum class Block { Nothing, PeerAddrs, Roster };
    struct Case {
        std::string what;
        std::optional<HelloIntro> intro;
        Block block;
        std::vector<std::string> lines;  // beginnings, in order
        bool saved;
    } cases[] = {
        {"no intro: no repair", std::nullopt, Block::Nothing, {"PAIRED: joiner " + key + " recorded in subnet 'home'\n"},
         true},
        {"an intro repairs the machine's older key",
         HelloIntro{"desk", "m-1"},
         Block::Nothing,
         {"MACHINE_REKEYED:home machine 'desk' (id m-1\u2026): last seen as aaaaaaaa\u2026, now presents bbbbbbbb\u2026",
          "PAIRED: joiner " + key + " recorded in subnet 'home'\n"},
         true},
        {"the address cannot be stored", std::nullopt, Block::PeerAddrs,
         {"PEER_ADDR_SEED_FAIL:" + key + ": ", "PAIRED: joiner " + key + " recorded in subnet 'home'\n"}, true},
        {"the roster cannot be saved", std::nullopt, Block::Roster, {"PAIRING_ROSTER_SAVE_FAIL: roster store io: "},
         false},
    };
    for (const auto& c : cases) {
        testing::TempDir dir("record-joiner");
        PairFiles files = pair_files_in(dir.path());
        fs::create_directories(files.registry);
        testing::put_file(files.registry / "home.json",
                          fmt::format(R"({{"by_id": {{"x": [{{"node": "{}", "status": "Active", "epoch": 1, )"
                                      R"("node_label": "desk", "machine_id": "m-1"}}]}}}})",
                                      old_key));
        if (c.block == Block::PeerAddrs) {
            testing::put_file(dir.path() / "blocked", "");
            files.peer_addrs = dir.path() / "blocked" / "peer-addrs.json";
        }
        if (c.block == Block::Roster) {
            fs::create_directories(files.roster);
        } else {
            ASSERT_TRUE(save_roster_to(RosterStore{{}, {{key, "home", "1"}, {key, "lab", "2"}}}, files.roster));
        }
        const RosterEntry own{"hh", "home", "holder", "m-h", std::nullopt, "4000", 1};
        std::string text;
        {
            testing::StderrCapture err;
            record_paired_joiner(ResponderOutcome{key, "home", c.intro}, seen,
                                 [&](RosterStore& roster) { roster.members.push_back(own); }, files, 5000);
            text = err.text();
        }
        std::size_t at = 0;
        for (const std::string& line : c.lines) {
            EXPECT_EQ(text.compare(at, line.size(), line), 0) << c.what << ": " << text;
            at = text.find('\n', at);
            at = at == std::string::npos ? text.size() : at + 1;
        }
        EXPECT_EQ(at, text.size()) << c.what << ": " << text;

        // This host's records, then the joiner's; the joiner's own tombstone
        // in the subnet is gone; a repaired older key has one.
        const RosterStore saved = load_roster_from(files.roster);
        RosterStore expected{{own, {key, "home", c.intro ? c.intro->label : "", c.intro ? c.intro->machine_id : "",
                                    peer_addr_to_json(seen), "5000", 0}},
                             {{key, "lab", "2"}}};
        if (c.intro) {
            ASSERT_FALSE(saved.tombstones.empty()) << c.what;
            expected.tombstones.push_back({old_key, "home", saved.tombstones.back().stamp});
        }
        EXPECT_EQ(roster_json(saved), roster_json(c.saved ? expected : RosterStore{})) << c.what;
    }
}

// ---------------------------------------------------------------- one connection

// Holder: a seed holder of "home" and "lab" ("gone" is detached) in a folder
// of its own, with a clock from 3000 (step 100), that serves the next pairing
// connection it accepts with run_responder.
struct Holder {
    testing::PairSeed seed = testing::pair_seed(0x33);
    testing::TempDir dir{"responder-holder"};
    Identity id = generate_identity();
    NetEndpoint ep = bind_loopback(id, ALPN_PAIR);
    std::shared_ptr<PairingSlot> slot = std::make_shared<PairingSlot>();
    PairingEnv env = testing::pairing_env_in(dir.path(), testing::ticking_clock(3000), {"holder", "m-h"});
    PairFiles files = pair_files_in(dir.path());

    Holder() {
        testing::hold_subnet(files, "home", seed, 6);
        testing::hold_subnet(files, "lab", testing::pair_seed(1), 2);
        testing::hold_subnet(files, "gone", testing::pair_seed(2), 2);
        testing::put_file(files.attachment, R"({"detached": ["gone"]})");
    }

    rt::JoinHandle<void> serve_one() { return runtime()->spawn(serve(ep, slot, env)); }

    static rt::Task<void> serve(NetEndpoint ep, std::shared_ptr<PairingSlot> slot, PairingEnv env) {
        auto incoming = co_await endpoint_accept(ep);
        if (!incoming) co_return;
        auto conn = co_await incoming->accept();
        if (conn) co_await run_responder(std::move(*conn), ep.public_key(), std::move(slot), std::move(env));
    }
};

// The joining side's end of a test connection.
struct JoinerEnd {
    Identity id = generate_identity();
    NetEndpoint ep = bind_loopback(id, ALPN_NET);
    SubnetStore subnets;
    RosterStore roster;

    quic::Connection connect_to(const Holder& holder) {
        auto conn = run([](NetEndpoint ep, PeerAddr at) -> rt::Task<std::expected<quic::Connection, EndpointError>> {
            co_return co_await connect(ep, at, ALPN_PAIR);
        }(ep, holder.ep.addr()));
        if (!conn) {
            ADD_FAILURE() << conn.error().fmt();
            std::abort();
        }
        return std::move(*conn);
    }

    std::expected<void, WireError> initiate(const quic::Connection& conn, std::string subnet, const std::string& code) {
        return run(run_initiator_wire(conn, public_key(id), std::move(subnet), code, subnets, roster, 3000, 0,
                                      HelloIntro{"desk", "m-j"}));
    }
    std::expected<void, WireError> initiate(CeremonyLink& link, std::string subnet, const std::string& code) {
        return run(run_initiator_wire(link, public_key(id), std::move(subnet), code, subnets, roster, 3000, 0,
                                      HelloIntro{"desk", "m-j"}));
    }
};

TEST(ResponderOverQuic, PairsRecordsAndLetsGoOfTheSlotBeforeWaitingForTheClose) {
    Holder holder;
    JoinerEnd joiner;
    testing::StderrCapture err;
    auto serving = holder.serve_one();
    quic::Connection conn = joiner.connect_to(holder);
    auto joined = joiner.initiate(conn, "home", code_at(holder.seed, 100));
    ASSERT_TRUE(joined.has_value()) << joined.error().fmt();

    // The joiner still holds the connection: the responder waits for its
    // close, but without the slot.
    ASSERT_TRUE(testing::wait_until([&] { return !holder.slot->mutex.is_locked(); }));
    EXPECT_FALSE(serving.is_finished());
    const std::string joiner_hex = public_key_hex(public_key(joiner.id));
    EXPECT_EQ(err.text(), "PAIRED: joiner " + joiner_hex + " recorded in subnet 'home'\n");

    const std::string holder_hex = public_key_hex(public_key(holder.id));
    const RosterStore roster = load_roster_from(holder.files.roster);
    ASSERT_EQ(roster.members.size(), 3u);
    // Its own records in the attached subnets went out in the Seed frame.
    EXPECT_EQ(std::tie(roster.members[0].pubkey_hex, roster.members[0].subnet, roster.members[0].label),
              std::make_tuple(holder_hex, "home", "holder"));
    EXPECT_EQ(std::tie(roster.members[1].pubkey_hex, roster.members[1].subnet), std::make_tuple(holder_hex, "lab"));
    EXPECT_EQ(std::tie(roster.members[2].pubkey_hex, roster.members[2].subnet, roster.members[2].label,
                       roster.members[2].machine_id),
              std::make_tuple(joiner_hex, "home", "desk", "m-j"));
    EXPECT_EQ(roster.members[2].address, load_peer_addrs_from(holder.files.peer_addrs).addrs.at(joiner_hex));
    ASSERT_EQ(joiner.roster.members.size(), 1u);
    EXPECT_EQ(joiner.roster.members[0].pubkey_hex, holder_hex);

    conn.close(0, "done");
    EXPECT_TRUE(testing::join(serving).has_value());
}

TEST(ResponderOverQuic, AFailedCeremonyIsALineAndSavesNothing) {
    Holder holder;
    JoinerEnd joiner;
    testing::StderrCapture err;
    auto serving = holder.serve_one();
    quic::Connection conn = joiner.connect_to(holder);
    // A detached subnet is not held as far as pairing goes.
    auto joined = joiner.initiate(conn, "gone", code_at(holder.seed, 100));
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error().kind(), WireError::Kind::UnknownSubnet);
    conn.close(0, "done");
    EXPECT_TRUE(testing::join(serving).has_value());
    EXPECT_EQ(err.text(), "PAIRING_ATTEMPT_FAIL: pairing rejected: unknown subnet gone\n");
    EXPECT_FALSE(fs::exists(holder.files.roster));
}

// The environment variable that makes ResponderRosterWriter.Child add its
// member to the roster file it names.
constexpr const char* ROSTER_WRITER_VAR = "KIV_RESPONDER_TEST_ROSTER";

// Runs only as another program's writer of a holder's roster: one update
// adding a member of "lab".
TEST(ResponderRosterWriter, Child) {
    const char* path = std::getenv(ROSTER_WRITER_VAR);
    if (path == nullptr) GTEST_SKIP() << "runs as a child only";
    auto updated = update_roster(path, [](RosterStore& roster) {
        (void)upsert_member(roster, RosterEntry{"ww", "lab", "writer", "m-w", std::nullopt, "1", 0});
    });
    ASSERT_TRUE(updated.has_value()) << updated.error().fmt();
}

// A ceremony stream that runs `before` just ahead of its fifth write: the
// initiator writes each frame in two, so that is the start of its Confirm.
// By then the responder has loaded its files, and it records nothing before
// it has the Confirm.
class BeforeConfirmStream final : public rt::ByteStream {
public:
    BeforeConfirmStream(std::unique_ptr<rt::ByteStream> inner, std::function<void()> before)
        : inner_(std::move(inner)), before_(std::move(before)) {}
    rt::Task<IoResult<std::size_t>> read_some(std::span<std::byte> buf) override { return inner_->read_some(buf); }
    rt::Task<IoResult<void>> write_all(std::span<const std::byte> data) override {
        if (++writes_ == 5) before_();
        return inner_->write_all(data);
    }
    rt::Task<IoResult<void>> finish() override { return inner_->finish(); }

private:
    std::unique_ptr<rt::ByteStream> inner_;
    std::function<void()> before_;
    int writes_ = 0;
};

class BeforeConfirmLink final : public CeremonyLink {
public:
    BeforeConfirmLink(quic::Connection conn, std::function<void()> before)
        : inner_(std::move(conn)), before_(std::move(before)) {}
    quic::PeerId remote_id() const override { return inner_.remote_id(); }
    rt::Task<std::expected<std::unique_ptr<rt::ByteStream>, std::string>> open_bi() override {
        auto opened = co_await inner_.open_bi();
        if (!opened) co_return std::unexpected(std::move(opened.error()));
        co_return std::make_unique<BeforeConfirmStream>(std::move(*opened), before_);
    }
    rt::Task<std::expected<std::unique_ptr<rt::ByteStream>, std::string>> accept_bi() override {
        return inner_.accept_bi();
    }
    void close(std::uint64_t code, std::string_view reason) override { inner_.close(code, reason); }

private:
    QuicCeremonyLink inner_;
    std::function<void()> before_;
};

// Another program updates the holder's roster while a ceremony runs: the
// holder records its joiner into the roster as it is then.
TEST(ResponderOverQuic, ARosterChangedDuringTheCeremonyKeepsTheChange) {
    Holder holder;
    JoinerEnd joiner;
    testing::StderrCapture err;
    auto serving = holder.serve_one();
    quic::Connection conn = joiner.connect_to(holder);
    testing::ChildOutput writer;
    BeforeConfirmLink link(conn, [&] {
        writer = testing::rerun_self_test("ResponderRosterWriter.Child",
                                          {{ROSTER_WRITER_VAR, holder.files.roster.c_str()}});
    });
    auto joined = joiner.initiate(link, "home", code_at(holder.seed, 100));
    ASSERT_TRUE(joined.has_value()) << joined.error().fmt();
    EXPECT_EQ(writer.exit_code(), 0) << writer.out;
    ASSERT_TRUE(testing::wait_until([&] { return !holder.slot->mutex.is_locked(); }));
    const std::string joiner_hex = public_key_hex(public_key(joiner.id));
    EXPECT_EQ(err.text(), "PAIRED: joiner " + joiner_hex + " recorded in subnet 'home'\n");

    const RosterStore roster = load_roster_from(holder.files.roster);
    std::vector<std::pair<std::string, std::string>> keys;
    for (const RosterEntry& m : roster.members) keys.emplace_back(m.subnet, m.pubkey_hex);
    const std::string holder_hex = public_key_hex(public_key(holder.id));
    EXPECT_EQ(keys, (std::vector<std::pair<std::string, std::string>>{
                        {"lab", "ww"}, {"home", holder_hex}, {"lab", holder_hex}, {"home", joiner_hex}}));
    conn.close(0, "done");
    EXPECT_TRUE(testing::join(serving).has_value());
}

// A roster past what one Seed frame carries (about 200 members with
// addresses) cannot be handed over: the holder sees it before it sends, and
// nothing of the ceremony counts as a pairing.
TEST(ResponderOverQuic, ARosterTooLargeForOneSeedFrameFailsTheCeremonyOnBothSides) {
    Holder holder;
    const RosterStore big = testing::roster_of_home(300);
    ASSERT_TRUE(save_roster_to(big, holder.files.roster).has_value());
    const std::string roster_before = testing::slurp(holder.files.roster);
    JoinerEnd joiner;
    testing::StderrCapture err;
    auto serving = holder.serve_one();
    quic::Connection conn = joiner.connect_to(holder);
    auto joined = joiner.initiate(conn, "home", code_at(holder.seed, 100));
    EXPECT_TRUE(testing::join(serving).has_value());

    const std::string why = "roster too large for one Seed frame: ";
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error().kind(), WireError::Kind::Io);
    EXPECT_EQ(joined.error().text().rfind("read len: connection lost: closed by peer with code 2 (" + why, 0), 0u)
        << joined.error().fmt();
    EXPECT_TRUE(joiner.subnets.subnets.empty());
    const std::string lines = err.text();
    EXPECT_EQ(lines.rfind("PAIRING_ATTEMPT_FAIL: pairing wire protocol error: " + why, 0), 0u) << lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    EXPECT_EQ(testing::slurp(holder.files.roster), roster_before);
    EXPECT_FALSE(fs::exists(holder.files.peer_addrs));
    ASSERT_NE(holder.slot->limiter.entry("home"), nullptr);
    EXPECT_EQ(holder.slot->limiter.entry("home")->failures, 1u);
    EXPECT_FALSE(holder.slot->limiter.entry("home")->active);
}

// A joiner that opens its stream, says Hello for "home" at step 100 and
// reads the Announce, then says nothing more.
rt::Task<std::string> hello_then_silence(quic::Connection conn) {
    auto stream = co_await conn.open_bi();
    if (!stream) co_return "open_bi: " + stream.error().text;
    const auto hello = CeremonyFrame::encode_hello("home", 100, std::nullopt);
    if (auto sent = co_await write_ceremony_frame(stream->send, hello); !sent) co_return sent.error().fmt();
    auto announce = co_await read_ceremony_frame(stream->recv);
    if (!announce) co_return announce.error().fmt();
    (void)co_await conn.closed();
    co_return std::string(announce->kind_name());
}

TEST(ResponderOverQuic, ACeremonyPastItsBoundIsCutOffAndTellsTheLimiterNothing) {
    Holder holder;
    // Far beyond what the Hello and the Announce take on a busy machine
    // (most of a second seen on a loaded sanitizer build), which both come
    // within it: only the silence after them is cut off.
    holder.env.times.ceremony_bound = 5s;
    holder.env.times.close_wait = 100ms;
    JoinerEnd joiner;
    testing::StderrCapture err;
    auto serving = holder.serve_one();
    quic::Connection conn = joiner.connect_to(holder);
    auto silent = runtime()->spawn(hello_then_silence(conn));
    EXPECT_TRUE(testing::join(serving).has_value());
    EXPECT_EQ(err.text(), "PAIRING_TIMEOUT: ceremony exceeded 5s\n");
    EXPECT_FALSE(holder.slot->mutex.is_locked());
    ASSERT_NE(holder.slot->limiter.entry("home"), nullptr);
    EXPECT_TRUE(holder.slot->limiter.entry("home")->active);
    EXPECT_FALSE(fs::exists(holder.files.roster));
    conn.close(0, "done");
    EXPECT_EQ(testing::join(silent).value_or(""), "Announce");
}

// A joiner that says Hello for "home" at step 100, reads the Announce and
// then closes its connection with `reason`.
rt::Task<void> hello_then_close(quic::Connection conn, std::string reason) {
    auto stream = co_await conn.open_bi();
    if (!stream) co_return;
    const auto hello = CeremonyFrame::encode_hello("home", 100, std::nullopt);
    if (!co_await write_ceremony_frame(stream->send, hello)) co_return;
    (void)co_await read_ceremony_frame(stream->recv);
    conn.close(0, reason);
}

// ---------------------------------------------------------------- lines

// Whatever a joiner has a say in can neither end a line of the holder's
// standard error nor add one of its own.
TEST(ResponderLines, AJoinersTextIsEscapedInEveryLineThatShowsIt) {
    const std::string key(64, 'b');
    const std::string forged = "\nPAIRED: joiner " + key + " recorded in subnet 'home'";
    const std::string shown = "\\nPAIRED: joiner " + key + " recorded in subnet 'home'";
    const std::string paired = "PAIRED: joiner " + key + " recorded in subnet 'home'\n";
    const std::string machine_id = "m-1\x1b[2J";

    // A ceremony with a real joiner, which `join` plays on its connection.
    const auto ceremony = [](const std::function<void(JoinerEnd&, quic::Connection&, const Holder&)>& join) {
        Holder holder;
        JoinerEnd joiner;
        testing::StderrCapture err;
        auto serving = holder.serve_one();
        quic::Connection conn = joiner.connect_to(holder);
        join(joiner, conn, holder);
        conn.close(0, "done");
        EXPECT_TRUE(testing::join(serving).has_value());
        return err.text();
    };
    // The recording of a paired joiner whose machine the registry knows under an older key.
    const auto recording = [&](const ResponderOutcome& outcome) {
        testing::TempDir dir("joiner-lines");
        const PairFiles files = pair_files_in(dir.path());
        fs::create_directories(files.registry);
        const json::Value registry = {
            {"by_id",
             {{"x",
               {{{"node", std::string(64, 'a')},
                 {"status", "Active"},
                 {"epoch", 1},
                 {"node_label", "desk" + forged},
                 {"machine_id", machine_id}}}}}}};
        testing::put_file(files.registry / "home.json", registry.dump());
        testing::StderrCapture err;
        record_paired_joiner(outcome, loopback_addr(4600), [](RosterStore&) {},
                             files, 5000);
        return err.text();
    };

    struct Case {
        std::string what;
        std::function<std::string()> lines;  // what standard error got
        std::string expected;
    };
    const Case cases[] = {
        {"the subnet name of a Hello",
         [&] {
             return ceremony([&](JoinerEnd& joiner, quic::Connection& conn, const Holder& holder) {
                 EXPECT_FALSE(joiner.initiate(conn, "nosuch" + forged, code_at(holder.seed, 100)).has_value());
             });
         },
         "PAIRING_ATTEMPT_FAIL: pairing rejected: unknown subnet nosuch" + shown + "\n"},
        {"the joiner's close reason",
         [&] {
             return ceremony([&](JoinerEnd&, quic::Connection& conn, const Holder&) {
                 run(hello_then_close(conn, "gone" + forged));
             });
         },
         "PAIRING_ATTEMPT_FAIL: pairing wire io: read len: connection lost: closed by peer with code 0 (gone" + shown +
             ")\n"},
        {"the joiner's label and machine id",
         [&] { return recording(ResponderOutcome{key, "home", HelloIntro{"desk" + forged, machine_id}}); },
         "MACHINE_REKEYED:home machine 'desk" + shown +
             "' (id m-1\\u{1b}[2J\u2026): last seen as aaaaaaaa\u2026, now presents bbbbbbbb\u2026 (roster "
             "tombstoned \u2014 awareness only, not a block)\n" +
             paired},
        {"the subnet of the recording", [&] { return recording(ResponderOutcome{key, "ho\nme", std::nullopt}); },
         "PAIRED: joiner " + key + " recorded in subnet 'ho\\nme'\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.lines(), c.expected) << c.what;
}

// How a turned-away joiner's connection ended (none when it did not end
// within half the guard), and the error of the first stream step that
// failed ("" when none did or no stream was opened).
struct TurnedAway {
    std::optional<quic::CloseInfo> why;
    std::string stream_error;
};

rt::Task<TurnedAway> closed_after(quic::Connection conn, bool open_stream) {
    std::string stream_error;
    if (open_stream) {
        auto opened = co_await conn.open_bi();
        if (!opened) {
            stream_error = "open_bi: " + opened.error().text;
        } else {
            const auto hello = CeremonyFrame::encode_hello("home", 100, std::nullopt);
            if (auto sent = co_await write_ceremony_frame(opened->send, hello); !sent) {
                stream_error = sent.error().fmt();
            } else if (auto got = co_await read_ceremony_frame(opened->recv); !got) {
                stream_error = got.error().fmt();
            }
        }
    }
    auto closed = co_await rt::timeout(std::chrono::seconds(testing::WAIT_LIMIT) / 2, conn.closed());
    std::optional<quic::CloseInfo> why;
    if (closed) why = std::move(*closed);
    co_return TurnedAway{std::move(why), std::move(stream_error)};
}

TEST(ResponderOverQuic, WithTheSlotTakenTheConnectionIsClosedAsBusyAtOnce) {
    for (const bool opens_stream : {true, false}) {
        SCOPED_TRACE(opens_stream ? "the joiner opens its stream" : "the joiner never opens one");
        Holder holder;
        // Far past the test's own wait for the close: a holder that waited
        // for anything of the joiner's before it closed would fail the test.
        holder.env.times.close_wait = std::chrono::hours(1);
        JoinerEnd joiner;
        testing::StderrCapture err;
        auto taken = holder.slot->mutex.try_lock();
        ASSERT_TRUE(taken.has_value());
        auto serving = holder.serve_one();
        quic::Connection conn = joiner.connect_to(holder);
        const TurnedAway away = run(closed_after(conn, opens_stream));
        conn.close(0, "done");  // lets a holder that still waits go, so that the test ends
        ASSERT_TRUE(away.why.has_value()) << "the holder did not close the connection";
        EXPECT_EQ(away.why->kind, quic::CloseInfo::Kind::PeerApplication);
        EXPECT_EQ(away.why->code, 1u);
        EXPECT_EQ(away.why->reason, "pairing busy");
        // The joiner learns why on its stream, whichever step of it the close meets.
        if (opens_stream) {
            EXPECT_TRUE(away.stream_error.ends_with("connection lost: closed by peer with code 1 (pairing busy)"))
                << away.stream_error;
        }
        EXPECT_TRUE(testing::join(serving).has_value());
        EXPECT_EQ(err.text(), "");
        EXPECT_EQ(holder.slot->limiter.entry("home"), nullptr);
        EXPECT_FALSE(fs::exists(holder.files.roster));
        EXPECT_FALSE(fs::exists(holder.files.peer_addrs));
    }
}

// A connection the holder cannot serve (its file work gets no thread or
// fails, or a failure is thrown in its turn) fails alone: one tagged line,
// and a close whose reason says why, which the joiner's error shows. The
// same holder then pairs the next joiner.
TEST(ResponderOverQuic, AConnectionTheHolderCannotServeIsClosedWithWhy) {
    const std::string no_thread = "failed to spawn thread for the " + std::string(RESPONDER_READ_WORK) + ": ";
    struct Case {
        std::string what;
        std::function<void(PairingEnv&)> fault;  // none: the file reads get no thread
        std::string why;                         // the beginning of the holder's error
    };
    const Case cases[] = {
        {"no thread for the file reads", nullptr, no_thread},
        {"a stop in the file reads",
         [](PairingEnv& env) { env.machine = []() -> MachineNames { stop_thread("no names here"); }; },
         "the " + std::string(RESPONDER_READ_WORK) + " stopped: no names here"},
        {"an allocation failure in the connection's turn",
         [](PairingEnv& env) { env.clock = []() -> rt::Task<CeremonyClock> { throw std::bad_alloc(); }; },
         "std::bad_alloc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Holder holder;
        const PairingEnv good = holder.env;
        std::string lines;
        {
            testing::StderrCapture err;
            std::optional<testing::RefuseThreadStarts> refuse;
            if (c.fault) {
                c.fault(holder.env);
            } else {
                refuse.emplace(std::vector<std::string>{std::string(RESPONDER_READ_WORK)});
            }
            JoinerEnd joiner;
            auto serving = holder.serve_one();
            quic::Connection conn = joiner.connect_to(holder);
            auto joined = joiner.initiate(conn, "home", code_at(holder.seed, 100));
            EXPECT_TRUE(testing::join(serving).has_value());
            ASSERT_FALSE(joined.has_value());
            EXPECT_EQ(joined.error().kind(), WireError::Kind::Io);
            const std::string closed =
                "connection lost: closed by peer with code 3 (the seed holder cannot serve this join: " + c.why;
            EXPECT_NE(joined.error().text().find(closed), std::string::npos) << joined.error().text();
            // What the joiner's "pair-joined" reply would carry as its detail.
            EXPECT_NE(pair_error_from_wire(joined.error()).fmt().find(closed), std::string::npos);
            lines = err.text();
        }
        EXPECT_EQ(lines.rfind("PAIRING_ATTEMPT_FAIL: " + c.why, 0), 0u) << lines;
        EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
        EXPECT_FALSE(holder.slot->mutex.is_locked());
        EXPECT_EQ(holder.slot->limiter.entry("home"), nullptr);
        EXPECT_FALSE(fs::exists(holder.files.roster));

        holder.env = good;
        JoinerEnd next;
        auto serving = holder.serve_one();
        quic::Connection conn = next.connect_to(holder);
        auto joined = next.initiate(conn, "home", code_at(holder.seed, 100));
        EXPECT_TRUE(joined.has_value()) << joined.error().fmt();
        conn.close(0, "done");
        EXPECT_TRUE(testing::join(serving).has_value());
    }
}

}  // namespace
}  // namespace kiv
