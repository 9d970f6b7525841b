#include "broker/broker_net.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/child.h"
#include "base/testing/stderr_capture.h"
#include "base/testing/temp_dir.h"
#include "base/testing/thread_faults.h"
#include "base/testing/wait.h"
#include "base/thread.h"
#include "broker/broker.h"
#include "client/brain.h"
#include "net/nethost.h"
#include "net/pairing/clock.h"
#include "net/pairing/codes.h"
#include "net/pairing/frames.h"
#include "net/pairing/joiner.h"
#include "rt/rt.h"
#include "rt/testing/guarded.h"
#include "store/peeraddrs.h"
#include "store/perch.h"
#include "store/roster.h"
#include "store/subnet.h"

// "pair-join" end to end: a joiner broker in this process and a seed holder
// broker in a child process, each with its own data folder, a brain client
// on the joiner, and both sides on one ceremony clock that the test sets.

namespace kiv {
namespace {

namespace fs = std::filesystem;
using json::Value;

constexpr const char* HOLDER_SOCKET_VAR = "KIV_PAIRJOIN_TEST_HOLDER_SOCKET";
constexpr const char* CLOCK_VAR = "KIV_PAIRJOIN_TEST_CLOCK";

// Every endpoint here is on loopback; no time server is asked.
const bool NTP_OFF = (set_ntp_enabled(false), true);

// The test's folder. Its "joiner" folder is this program's data folder, so
// KIV_HOME is set here, before any thread starts; a holder child keeps the
// KIV_HOME its parent gives it.
const fs::path* const ROOT = []() -> const fs::path* {
    if (std::getenv(HOLDER_SOCKET_VAR) != nullptr) return nullptr;
    static testing::TempDir root("kiv-pairjoin");
    ::setenv("KIV_HOME", (root.path() / "joiner").c_str(), 1);
    return &root.path();
}();

const MachineNames HOLDER_NAMES{"holder-box", "holder-machine-id"};
const MachineNames JOINER_NAMES{"joiner-box", "joiner-machine-id"};

std::uint64_t system_secs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// SharedClock: the ceremony clock of both sides, read from a file of the
// test's at every reading: "B 0" stands still at B, "B A" runs on from B
// since second A of the system clock. The cases set it so that the step
// never changes and a subnet's lock passes only when a case needs it to.
class SharedClock {
public:
    explicit SharedClock(fs::path path) : path_(std::move(path)) {}

    void stand_at(std::uint64_t at) const { write(at, 0); }
    void run_from(std::uint64_t at) const { write(at, system_secs()); }

    std::uint64_t now() const {
        std::ifstream in(path_);
        std::uint64_t at = 0;
        std::uint64_t since = 0;
        if (!(in >> at >> since)) {
            std::fprintf(stderr, "no shared clock in %s\n", path_.c_str());
            std::abort();
        }
        return since == 0 ? at : at + (system_secs() - since);
    }
    std::function<std::uint64_t()> reader() const {
        return [clock = *this] { return clock.now(); };
    }

private:
    // Replaced whole, so that a reader never sees half a value.
    void write(std::uint64_t at, std::uint64_t since) const {
        const fs::path tmp = path_.string() + ".tmp";
        testing::put_file(tmp, fmt::format("{} {}\n", at, since));
        fs::rename(tmp, path_);
    }
    fs::path path_;
};

std::string socket_name(std::string_view who) {
    static std::atomic<unsigned> counter{0};
    return fmt::format("kiv-pairjoin-{}-{}-{}.sock", who, ::getpid(), counter++);
}

// A broker on `socket` whose network host's pairing hosts read `clock` and
// introduce the machine as `names`, with its journal in `folder`; served on a
// thread of its own, never stopped. Its pairing files are those of the data
// folder unless `files` are given.
std::shared_ptr<Broker> start_broker(const std::string& socket, const fs::path& folder, const SharedClock& clock,
                                     const MachineNames& names, std::optional<PairFiles> files = std::nullopt) {
    fs::create_directories(folder);
    NetHostConfig config = NetHostConfig::make(generate_identity());
    config.pairing.clock = clock_source(clock.reader());
    config.pairing.machine = [names] { return names; };
    if (files) config.pairing.files = [files = *files] { return files; };
    auto host = NetHost::start(std::move(config));
    if (!host) {
        ADD_FAILURE() << "net host start: " << host.error().text;
        return nullptr;
    }
    auto broker = Broker::bind(socket, folder / "effects.log", std::move(*host));
    if (!broker) {
        ADD_FAILURE() << "bind broker: " << broker.error().text;
        return nullptr;
    }
    EXPECT_TRUE(spawn_thread("serve", [b = *broker] { (void)Broker::serve(b); }));
    return *broker;
}

// Runs only as a seed holder of the PairJoin cases: serves until its
// standard input ends.
TEST(PairJoinHolder, Child) {
    const char* socket = std::getenv(HOLDER_SOCKET_VAR);
    if (socket == nullptr) GTEST_SKIP() << "runs as a child only";
    const SharedClock clock(std::getenv(CLOCK_VAR));
    auto broker = start_broker(socket, home_dir(), clock, HOLDER_NAMES);
    ASSERT_NE(broker, nullptr);
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    std::fflush(stderr);
    ::_exit(0);
}

// A brain client of the broker on `socket`, once it is there; a holder child
// that ended first fails the test with what it wrote.
std::optional<BrainClient> connect_brain(const std::string& socket, testing::SelfTestChild* child,
                                         const fs::path& child_stderr) {
    std::optional<BrainClient> brain;
    bool ended = false;
    const bool done = testing::wait_until([&] {
        if (auto client = BrainClient::connect(socket)) {
            brain = std::move(*client);
            return true;
        }
        int status = 0;
        if (child != nullptr && child->ended(status)) {
            ADD_FAILURE() << "the holder ended with status " << status << ":\n" << testing::slurp(child_stderr);
            ended = true;
        }
        return ended;
    });
    if (!done) ADD_FAILURE() << "no broker ever listened on " << socket;
    return brain;
}

// The broker's reply, within the guard: a broker that never answers ends the
// program there.
NetStatusReply net_status(BrainClient& brain) {
    auto status = testing::within_guard([&] { return brain.net_status(); });
    if (!status) {
        ADD_FAILURE() << status.error().text;
        return {};
    }
    return *status;
}

// Sends "pair-join" and waits for its reply, within the guard.
PairJoinReply pair_join(BrainClient& brain, Value payload) {
    if (auto sent = brain.request("pair-join", std::move(payload)); !sent) {
        ADD_FAILURE() << sent.error().text;
        return {};
    }
    return testing::within_guard([&]() -> PairJoinReply {
        for (;;) {
            auto ev = brain.next_event_blocking();
            if (!ev) {
                ADD_FAILURE() << ev.error().text;
                return {};
            }
            if (auto* reply = std::get_if<PairJoinReply>(&*ev)) return *reply;
            if (auto* error = std::get_if<BrainError>(&*ev)) {
                ADD_FAILURE() << error->message;
                return {};
            }
        }
    });
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The holder reports a ceremony on its own time: the joiner may have its
// answer first. Waits until the holder's standard error holds `what`
// `n` times and says whether it came to that; the wait's guard fails it.
bool holder_wrote(const fs::path& holder_stderr, const std::string& what, std::size_t n) {
    std::size_t seen = 0;
    if (!testing::wait_until([&] { return (seen = count(testing::slurp(holder_stderr), what)) >= n; })) {
        ADD_FAILURE() << "the holder never wrote " << what << " " << n << " times:\n" << testing::slurp(holder_stderr);
        return false;
    }
    EXPECT_EQ(seen, n) << what;
    return seen == n;
}

const RosterEntry* member(const RosterStore& roster, std::string_view subnet, std::string_view key) {
    for (const RosterEntry& m : roster.members)
        if (m.subnet == subnet && m.pubkey_hex == key) return &m;
    return nullptr;
}

// The address's id, or "" when it is no address.
std::string addr_id(const std::optional<Value>& addr) {
    if (!addr) return "";
    auto peer = peer_addr_from_json(*addr);
    return peer ? public_key_hex(peer->id) : "";
}

std::shared_ptr<rt::Runtime> runtime() {
    static auto rt = rt::Runtime::start("pairjoin-test", 1).value();
    return rt;
}

using PairSeed = std::array<std::uint8_t, PAIRING_SEED_LEN>;

// Holder: a seed holder broker in a child process (PairJoinHolder.Child)
// whose data folder holds one subnet, and what its network status says.
struct Holder {
    fs::path home;
    fs::path ids;  // its identity folder
    fs::path stderr_path;
    std::unique_ptr<testing::SelfTestChild> child;
    NetStatusReply status;
    std::string hex;  // its node id
    std::optional<PeerAddr> addr;
};

// A subnet name that no other test program uses.
std::string unique_subnet(std::string_view what) {
    return fmt::format("{}-{}-{}", what, ::getpid(), public_key_hex(public_key(generate_identity())).substr(0, 8));
}

// Starts a holder named `who` under the test's folder, on the shared clock,
// holding `subnet` with `seed` and `epoch`; none (and a failure) when it does
// not come up.
std::unique_ptr<Holder> start_holder(const std::string& who, const std::string& subnet, const PairSeed& seed,
                                     std::uint64_t epoch) {
    auto holder = std::make_unique<Holder>();
    holder->home = *ROOT / who;
    holder->ids = holder->home / "identity";
    holder->stderr_path = *ROOT / (who + "-stderr");
    fs::create_directories(holder->ids);
    SubnetStore held;
    if (!add_subnet(held, subnet, seed, epoch) || !save_subnets_to(held, holder->ids / "subnet.json")) {
        ADD_FAILURE() << "the holder's subnet was not saved";
        return nullptr;
    }
    const std::string socket = socket_name(who);
    const std::string clock_file = (*ROOT / "clock").string();
    holder->child = testing::start_self_test(
        "PairJoinHolder.Child",
        {{"KIV_HOME", holder->home.c_str()}, {HOLDER_SOCKET_VAR, socket.c_str()}, {CLOCK_VAR, clock_file.c_str()}},
        holder->stderr_path.string());
    auto brain = connect_brain(socket, holder->child.get(), holder->stderr_path);
    if (!brain) return nullptr;
    holder->status = net_status(*brain);
    auto addr = peer_addr_from_json(holder->status.addr);
    if (!holder->status.node_id_hex || !addr) {
        ADD_FAILURE() << "the holder's status shows no node id or address";
        return nullptr;
    }
    holder->hex = *holder->status.node_id_hex;
    holder->addr = std::move(*addr);
    return holder;
}

// A ceremony the test opens with the holder and then leaves hanging: its
// Hello was answered, so the holder holds its pairing slot until the
// connection goes.
struct HangingCeremony {
    quic::Connection conn;
    quic::BiStream stream;
};

rt::Task<std::expected<HangingCeremony, std::string>> open_hanging_ceremony(NetEndpoint ep, PeerAddr holder,
                                                                            std::string subnet, std::uint64_t step) {
    auto conn = co_await connect(ep, holder, ALPN_PAIR);
    if (!conn) co_return std::unexpected(conn.error().fmt());
    auto stream = co_await conn->open_bi();
    if (!stream) co_return std::unexpected(stream.error().text);
    const auto hello = CeremonyFrame::encode_hello(subnet, step, std::nullopt);
    if (auto sent = co_await write_ceremony_frame(stream->send, hello); !sent) co_return std::unexpected(sent.error().fmt());
    auto answer = co_await read_ceremony_frame(stream->recv);
    if (!answer) co_return std::unexpected(answer.error().fmt());
    if (answer->get<CeremonyFrame::Announce>() == nullptr)
        co_return std::unexpected(fmt::format("the holder answered {}", answer->kind_name()));
    co_return HangingCeremony{std::move(*conn), std::move(*stream)};
}

TEST(PairJoin, EndToEndBetweenTwoBrokers) {
    ASSERT_NE(ROOT, nullptr);
    const fs::path joiner_ids = home_dir() / "identity";
    const SharedClock clock(*ROOT / "clock");
    // A step of its own, far from the real one; every case stays inside it.
    const std::uint64_t step = totp_step(system_secs()) + 1000;
    const std::uint64_t step_start = step * TOTP_STEP_SECS;
    clock.stand_at(step_start + 1);

    // The holder's one subnet, whose name no other test program uses.
    const std::string subnet = unique_subnet("pj");
    PairSeed seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0x3c + 7 * i);
    const auto code = [&](std::uint64_t at) { return std::string(code_for_step(seed, at).text()); };

    auto started = start_holder("holder", subnet, seed, 7);
    ASSERT_NE(started, nullptr);
    auto& holder = started->child;
    const fs::path& holder_stderr = started->stderr_path;
    const fs::path& holder_ids = started->ids;
    const NetStatusReply& holder_status = started->status;
    const std::string& holder_hex = started->hex;
    const std::optional<PeerAddr> holder_addr = started->addr;

    const std::string joiner_socket = socket_name("joiner");
    ASSERT_NE(start_broker(joiner_socket, home_dir(), clock, JOINER_NAMES), nullptr);
    auto brain = connect_brain(joiner_socket, nullptr, {});
    ASSERT_TRUE(brain.has_value());
    const std::string joiner_hex = *net_status(*brain).node_id_hex;
    const std::string paired_line = "PAIRED: joiner " + joiner_hex + " recorded in subnet '" + subnet + "'\n";
    const auto join_once = [&](std::string name, const std::string& with_code, std::optional<Value> at) {
        Value payload{{"subnet", std::move(name)}, {"code", with_code}};
        if (at) payload["responder_addr"] = std::move(*at);
        return pair_join(*brain, std::move(payload));
    };
    // The holder lets go of its slot only once it has recorded the join
    // before, which the joiner does not wait for: a join it turns away as
    // busy then is asked again.
    const auto join = [&](const std::string& name, const std::string& with_code, const std::optional<Value>& at) {
        PairJoinReply got;
        EXPECT_TRUE(testing::wait_until([&] {
            got = join_once(name, with_code, at);
            return got.class_ != "other" || got.detail.find("pairing busy") == std::string::npos;
        })) << got.detail;
        return got;
    };
    const PairJoinReply joined{true, std::nullopt, std::nullopt, "joined subnet '" + subnet + "'"};

    // The main path, through the meet host and at the given address alike.
    struct Found {
        const char* how;
        std::optional<Value> at;
    };
    const Found found[] = {{"rendezvous", std::nullopt}, {"direct", holder_status.addr}};
    std::size_t pairings = 0;
    for (const Found& f : found) {
        SCOPED_TRACE(f.how);
        EXPECT_EQ(join(subnet, code(step), f.at), joined);
        ++pairings;

        const SubnetStore subnets = load_subnets_from(joiner_ids / "subnet.json");
        ASSERT_EQ(subnets.subnets.size(), 1u);
        EXPECT_EQ(subnets.subnets[0].name, subnet);
        EXPECT_EQ(subnets.subnets[0].seed_hex, encode_seed_hex(seed));
        EXPECT_EQ(subnets.subnets[0].epoch, 7u);

        const RosterStore roster = load_roster_from(joiner_ids / "roster.json");
        EXPECT_EQ(roster.members.size(), 2u);
        const RosterEntry* held_by = member(roster, subnet, holder_hex);
        ASSERT_NE(held_by, nullptr);
        EXPECT_EQ(held_by->label, "holder-box");
        EXPECT_EQ(held_by->machine_id, "holder-machine-id");
        EXPECT_EQ(addr_id(held_by->address), holder_hex);
        const RosterEntry* self = member(roster, subnet, joiner_hex);
        ASSERT_NE(self, nullptr);
        EXPECT_EQ(self->label, "joiner-box");
        EXPECT_EQ(self->machine_id, "joiner-machine-id");
        EXPECT_FALSE(self->address.has_value());

        const PeerAddrStore addrs = load_peer_addrs_from(joiner_ids / "peer-addrs.json");
        ASSERT_EQ(addrs.addrs.count(holder_hex), 1u);
        EXPECT_EQ(addr_id(addrs.addrs.at(holder_hex)), holder_hex);

        ASSERT_TRUE(holder_wrote(holder_stderr, paired_line, pairings));
        const RosterStore holder_roster = load_roster_from(holder_ids / "roster.json");
        const RosterEntry* joiner_entry = member(holder_roster, subnet, joiner_hex);
        ASSERT_NE(joiner_entry, nullptr);
        EXPECT_EQ(joiner_entry->label, "joiner-box");
        EXPECT_EQ(joiner_entry->machine_id, "joiner-machine-id");
        EXPECT_EQ(addr_id(joiner_entry->address), joiner_hex);
        EXPECT_NE(member(holder_roster, subnet, holder_hex), nullptr);
    }

    // Refusals that leave the holder's limiter as it was. The holder's
    // transport addresses under another key cannot be reached as a seed holder.
    PeerAddr elsewhere = *holder_addr;
    elsewhere.id = public_key(generate_identity());
    struct Refused {
        const char* what;
        std::string subnet;
        Value at;
        std::string cls;
        std::string detail_start;
    };
    const Refused refused[] = {
        {"unknown subnet", "no-such-" + subnet, holder_status.addr, "unknown-subnet",
         "responder holds no subnet 'no-such-" + subnet + "'"},
        {"unreachable address", subnet, peer_addr_to_json(elsewhere), "no-seed-holder",
         "no seed-holder found: connect failed: "},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.what);
        const PairJoinReply got = join(r.subnet, code(step), r.at);
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.class_, r.cls);
        EXPECT_EQ(got.retry_after_secs, std::nullopt);
        EXPECT_EQ(got.detail.rfind(r.detail_start, 0), 0u) << got.detail;
        EXPECT_EQ(got.detail.find("rendezvous"), std::string::npos) << got.detail;
    }

    // A code of the step before: the first ceremony fails and locks the
    // subnet for a second, so the clock runs while the joiner pauses.
    {
        clock.run_from(step_start + 2);
        testing::StderrCapture joiner_err;
        EXPECT_EQ(join(subnet, code(step - 1), holder_status.addr), joined);
        ++pairings;
        EXPECT_NE(joiner_err.text().find("(code had just rotated \u2014 accepted against the previous step)\n"),
                  std::string::npos)
            << joiner_err.text();
        EXPECT_TRUE(holder_wrote(holder_stderr, paired_line, pairings));
    }

    // From here the clock stands: the lock of a failure lasts.
    const std::uint64_t stood = clock.now() + 1;
    ASSERT_LT(stood + 2, step_start + TOTP_STEP_SECS);
    clock.stand_at(stood);
    {
        SCOPED_TRACE("wrong code");
        const std::string wrong = code(step) == "000000" ? "000001" : "000000";
        const std::size_t fails_before = count(testing::slurp(holder_stderr), "PAIRING_ATTEMPT_FAIL: ");
        EXPECT_EQ(join(subnet, wrong, holder_status.addr),
                  (PairJoinReply{false, "wrong-code", std::nullopt, "pairing confirmation failed (wrong code?)"}));
        // The first ceremony and the retry, which the lock turns away.
        EXPECT_TRUE(holder_wrote(holder_stderr, "PAIRING_ATTEMPT_FAIL: ", fails_before + 2));
    }
    EXPECT_EQ(join(subnet, code(step), holder_status.addr),
              (PairJoinReply{false, "rate-limited", 1, "rate-limited \u2014 retry in 1s"}));

    // Past the lock, a ceremony that hangs holds the holder's slot: another
    // joiner is turned away on its connection.
    clock.stand_at(stood + 2);
    auto other = NetEndpoint::bind_now(generate_identity(), RelayChoice::disabled(), true, {std::string(ALPN_NET)},
                                       BindMode::loopback());
    ASSERT_TRUE(other.has_value()) << other.error().fmt();
    auto hanging = testing::block_on(*runtime(), open_hanging_ceremony(*other, *holder_addr, subnet, step));
    ASSERT_TRUE(hanging.has_value());
    ASSERT_TRUE(hanging->has_value()) << hanging->error();
    {
        SCOPED_TRACE("busy");
        const PairJoinReply got = join_once(subnet, code(step), holder_status.addr);
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.class_, "other");
        EXPECT_EQ(got.retry_after_secs, std::nullopt);
        EXPECT_NE(got.detail.find("pairing busy"), std::string::npos) << got.detail;
    }
    EXPECT_EQ(count(testing::slurp(holder_stderr), paired_line), pairings);
    EXPECT_EQ(holder->end(), 0) << testing::slurp(holder_stderr);
}

// Two control connections of one broker join two holders at the same time:
// each join is stored, neither undoes the other.
TEST(PairJoin, TwoJoinsAtOnceToTwoHoldersKeepBoth) {
    ASSERT_NE(ROOT, nullptr);
    const SharedClock clock(*ROOT / "clock");
    const std::uint64_t step = totp_step(system_secs()) + 2000;
    clock.stand_at(step * TOTP_STEP_SECS + 1);

    struct Side {
        std::string subnet;
        PairSeed seed{};
        std::unique_ptr<Holder> holder;
        std::optional<BrainClient> brain;
        PairJoinReply reply;
    };
    Side sides[2];
    for (int i = 0; i < 2; ++i) {
        Side& side = sides[i];
        side.subnet = unique_subnet(i == 0 ? "pja" : "pjb");
        for (std::size_t b = 0; b < side.seed.size(); ++b) side.seed[b] = static_cast<std::uint8_t>(0x11 * (i + 1) + 5 * b);
        side.holder = start_holder(fmt::format("both-holder-{}", i), side.subnet, side.seed, 3);
        ASSERT_NE(side.holder, nullptr);
    }

    // A joiner of its own, whose files no other case has touched.
    const fs::path joiner_ids = *ROOT / "both-joiner" / "identity";
    const PairFiles files{joiner_ids / "subnet.json",     joiner_ids / "roster.json", joiner_ids / "peer-addrs.json",
                          joiner_ids / "attachment.json", joiner_ids / "epoch",       joiner_ids / "registry"};
    const std::string joiner_socket = socket_name("both-joiner");
    ASSERT_NE(start_broker(joiner_socket, *ROOT / "both-joiner", clock, JOINER_NAMES, files), nullptr);
    for (Side& side : sides) {
        side.brain = connect_brain(joiner_socket, nullptr, {});
        ASSERT_TRUE(side.brain.has_value());
    }

    std::vector<std::thread> joins;
    for (Side& side : sides) {
        joins.emplace_back([&side, step] {
            side.reply = pair_join(*side.brain, Value{{"subnet", side.subnet},
                                                      {"code", std::string(code_for_step(side.seed, step).text())},
                                                      {"responder_addr", side.holder->status.addr}});
        });
    }
    for (auto& t : joins) t.join();

    const SubnetStore subnets = load_subnets_from(files.subnets);
    const RosterStore roster = load_roster_from(files.roster);
    const PeerAddrStore addrs = load_peer_addrs_from(files.peer_addrs);
    EXPECT_EQ(subnets.subnets.size(), 2u);
    for (Side& side : sides) {
        SCOPED_TRACE(side.subnet);
        EXPECT_EQ(side.reply, (PairJoinReply{true, std::nullopt, std::nullopt, "joined subnet '" + side.subnet + "'"}));
        const SubnetRecord* record = find_subnet(subnets, side.subnet);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->seed_hex, encode_seed_hex(side.seed));
        const RosterEntry* held_by = member(roster, side.subnet, side.holder->hex);
        ASSERT_NE(held_by, nullptr);
        EXPECT_EQ(addr_id(held_by->address), side.holder->hex);
        EXPECT_EQ(addrs.addrs.count(side.holder->hex), 1u);
        EXPECT_TRUE(holder_wrote(side.holder->stderr_path, "PAIRED: joiner ", 1));
        EXPECT_EQ(side.holder->child->end(), 0) << testing::slurp(side.holder->stderr_path);
    }
}

// A join whose own file work gets no thread answers with what failed and
// why: before it asked a holder, the thread it lacked; after the holder had
// what it needed to record this machine, also that the join did not finish
// here and can be run again. Nothing is stored, no line goes untagged, and
// the same join succeeds once threads can be had.
TEST(PairJoin, AJoinWithoutAThreadSaysWhatFailedAndWhy) {
    ASSERT_NE(ROOT, nullptr);
    const SharedClock clock(*ROOT / "clock");
    const std::uint64_t step = totp_step(system_secs()) + 3000;
    clock.stand_at(step * TOTP_STEP_SECS + 1);
    const std::string subnet = unique_subnet("pjt");
    PairSeed seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0x2d + 3 * i);
    auto holder = start_holder("no-thread-holder", subnet, seed, 4);
    ASSERT_NE(holder, nullptr);
    const std::string no_thread = "failed to spawn thread for the ";
    struct Case {
        std::string refused;
        std::string detail_end;  // after the system's text
        std::size_t recorded;    // how many more times the holder records a joiner
    };
    const Case cases[] = {
        {std::string(JOINER_NAMES_WORK), "", 0},
        {std::string(JOINER_STORE_WORK), "; the join did not finish on this machine and can be run again", 1},
    };
    const Value payload{{"subnet", subnet},
                        {"code", std::string(code_for_step(seed, step).text())},
                        {"responder_addr", holder->status.addr}};
    std::size_t pairings = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refused);
        // A joiner of its own, whose files no other case has touched.
        const fs::path joiner_ids = *ROOT / ("no-thread-joiner-" + std::to_string(pairings)) / "identity";
        const PairFiles files{joiner_ids / "subnet.json",     joiner_ids / "roster.json", joiner_ids / "peer-addrs.json",
                              joiner_ids / "attachment.json", joiner_ids / "epoch",       joiner_ids / "registry"};
        const std::string socket = socket_name("no-thread-joiner");
        ASSERT_NE(start_broker(socket, joiner_ids.parent_path(), clock, JOINER_NAMES, files), nullptr);
        auto brain = connect_brain(socket, nullptr, {});
        ASSERT_TRUE(brain.has_value());
        const std::string paired_line =
            "PAIRED: joiner " + *net_status(*brain).node_id_hex + " recorded in subnet '" + subnet + "'\n";
        PairJoinReply got;
        {
            testing::StderrCapture err;
            testing::RefuseThreadStarts refuse({c.refused});
            got = pair_join(*brain, payload);
            EXPECT_EQ(refuse.refused(), 1u);
            EXPECT_EQ(testing::untagged_lines_with(err.text(), no_thread), std::vector<std::string>{}) << err.text();
        }
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.class_, "other");
        EXPECT_EQ(got.retry_after_secs, std::nullopt);
        EXPECT_EQ(got.detail.rfind(no_thread + c.refused + ": ", 0), 0u) << got.detail;
        EXPECT_TRUE(got.detail.ends_with(c.detail_end)) << got.detail;
        EXPECT_FALSE(fs::exists(files.subnets)) << "the failed join stored its subnet";
        EXPECT_FALSE(fs::exists(files.roster)) << "the failed join stored its roster";
        pairings += c.recorded;
        if (c.recorded > 0) {
            EXPECT_TRUE(holder_wrote(holder->stderr_path, paired_line, c.recorded));
        }

        // The holder may still hold its slot for the join before: a busy answer is asked again.
        EXPECT_TRUE(testing::wait_until([&] {
            got = pair_join(*brain, payload);
            return got.class_ != "other" || got.detail.find("pairing busy") == std::string::npos;
        })) << got.detail;
        EXPECT_EQ(got, (PairJoinReply{true, std::nullopt, std::nullopt, "joined subnet '" + subnet + "'"}));
        EXPECT_NE(find_subnet(load_subnets_from(files.subnets), subnet), nullptr);
        ++pairings;
        EXPECT_TRUE(holder_wrote(holder->stderr_path, paired_line, c.recorded + 1));
    }
    EXPECT_EQ(count(testing::slurp(holder->stderr_path), "PAIRED: joiner "), pairings);
    EXPECT_EQ(testing::untagged_lines_with(testing::slurp(holder->stderr_path), no_thread), std::vector<std::string>{});
    EXPECT_EQ(holder->child->end(), 0) << testing::slurp(holder->stderr_path);
}

}  // namespace
}  // namespace kiv
