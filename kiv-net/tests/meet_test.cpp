#include "net/pairing/meet.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <regex>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/child.h"
#include "base/testing/stderr_capture.h"
#include "base/testing/temp_dir.h"
#include "base/testing/thread_faults.h"
#include "base/testing/wait.h"
#include "base/thread.h"
#include "crypto/hash.h"
#include "json/value.h"
#include "net/nethost.h"
#include "net/pairing/clock.h"
#include "rt/rt.h"
#include "rt/testing/guarded.h"
#include "support/accept.h"
#include "support/pairing.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every endpoint here is on loopback; no time server is asked.
const bool NTP_OFF = (set_ntp_enabled(false), true);

using testing::unique_name;

IdentityPublicKey meet_id(std::string_view subnet, std::uint64_t step) {
    return public_key(meet_identity(rendezvous_secret(subnet, step)));
}

std::string no_address(const IdentityPublicKey& id) {
    return "rendezvous meet: connect failed: no address known for endpoint " + public_key_hex(id);
}

NetEndpoint bind_loopback(std::vector<std::string> alpns) {
    auto ep = NetEndpoint::bind_now(generate_identity(), RelayChoice::disabled(), true, alpns, BindMode::loopback());
    if (!ep) {
        ADD_FAILURE() << ep.error().fmt();
        std::abort();
    }
    return std::move(*ep);
}

std::vector<std::byte> bytes_of(std::string_view text) {
    std::vector<std::byte> out;
    for (char c : text) out.push_back(std::byte(c));
    return out;
}

// A reply as a meet endpoint frames it: the declared length, then `body`.
std::vector<std::byte> framed(std::uint32_t declared, std::string_view body) {
    std::vector<std::byte> out;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::byte(static_cast<std::uint8_t>(declared >> shift)));
    auto rest = bytes_of(body);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

std::vector<std::byte> whole(std::string_view body) { return framed(static_cast<std::uint32_t>(body.size()), body); }

// The bound of a test's own probes: a guard only, so that a probe that was
// answered never times out on the prober's side on a busy machine (and then
// counts twice, its retry too).
constexpr auto PROBE_GUARD = std::chrono::duration_cast<std::chrono::nanoseconds>(testing::WAIT_LIMIT);

class MeetTest : public ::testing::Test {
protected:
    template <class T>
    T run(rt::Task<T> task) {
        auto r = testing::block_on(*rt_, std::move(task));
        if (!r) {
            ADD_FAILURE() << r.error().fmt();
            std::abort();
        }
        if constexpr (!std::is_void_v<T>) return std::move(*r);
    }

    // The probe's failure text, or "answered".
    // Only ever compared with "no address": an endpoint that is there fails
    // that comparison however its probe ends.
    std::string probe_error(const NetEndpoint& joiner, const IdentityPublicKey& id) {
        auto r = run(meet_probe_task(joiner, id, 2s));
        return r ? std::string("answered") : r.error().fmt();
    }

    // Probes the meet endpoint of `id` until one answers (its task may not
    // have bound it yet); the last failure's text when none has by the
    // wait's guard.
    std::expected<PeerAddr, std::string> probe_until_answered(const NetEndpoint& joiner, const IdentityPublicKey& id) {
        std::optional<PeerAddr> found;
        std::string last;
        testing::wait_until([&] {
            auto r = run(meet_probe_task(joiner, id, PROBE_GUARD));
            if (!r) {
                last = r.error().fmt();
                return false;
            }
            found = std::move(*r);
            return true;
        });
        if (!found) return std::unexpected(last);
        return std::move(*found);
    }

    // Probes until no endpoint of `id` is known any more; false when one
    // still is at the wait's guard.
    bool probe_until_gone(const NetEndpoint& joiner, const IdentityPublicKey& id) {
        return testing::wait_until([&] { return probe_error(joiner, id) == no_address(id); });
    }

    std::shared_ptr<rt::Runtime> rt_ = rt::Runtime::start("meet-test", 2).value();
};

// ---------------------------------------------------------------- identity and texts

TEST(MeetIdentityTest, TheKeyIsSha256OfTheFixedLabelAndTheSecret) {
    ASSERT_TRUE(NTP_OFF);
    const RendezvousSecret secret = rendezvous_secret("office", 1234);
    // The label's bytes are part of what every machine must agree on.
    std::vector<std::uint8_t> input(secret.begin(), secret.end());
    const std::string_view label = "kiv-core/pair-meet-endpoint-key/0";
    input.insert(input.begin(), label.begin(), label.end());
    std::array<std::uint8_t, SHA256_LEN> key{};
    sha256(input, key);
    EXPECT_EQ(public_key(meet_identity(secret)), public_key(identity_from_secret(key)));
    EXPECT_EQ(public_key(meet_identity(secret)), meet_id("office", 1234));
    EXPECT_NE(meet_id("office", 1234), meet_id("office", 1235));
    EXPECT_NE(meet_id("office", 1234), meet_id("home", 1234));
}

TEST(MeetErrorTest, Texts) {
    struct Case {
        MeetError error;
        MeetError::Kind kind;
        std::string text;
    } cases[] = {
        {MeetError::endpoint(EndpointError::bind("meet endpoint closed")), MeetError::Kind::Endpoint,
         "rendezvous meet: endpoint bind failed: meet endpoint closed"},
        {MeetError::endpoint(EndpointError::connect("timed out")), MeetError::Kind::Endpoint,
         "rendezvous meet: connect failed: timed out"},
        {MeetError::protocol("meet probe timed out"), MeetError::Kind::Protocol,
         "rendezvous meet protocol error: meet probe timed out"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.fmt(), c.text);
    }
}

TEST(AttachedSubnetNamesTest, StoredOrderWithoutTheDetachedWhateverTheSeed) {
    auto store = [](std::vector<std::string> names) {
        SubnetStore s;
        for (auto& n : names) {
            SubnetRecord r;
            r.name = n;
            r.seed_hex = "not a seed";
            s.subnets.push_back(r);
        }
        return s;
    };
    struct Case {
        std::vector<std::string> subnets;
        std::set<std::string> detached;
        std::vector<std::string> served;
    } cases[] = {
        {{}, {}, {}},
        {{}, {"a"}, {}},
        {{"c", "a", "b"}, {}, {"c", "a", "b"}},
        {{"c", "a", "b"}, {"a", "z"}, {"c", "b"}},
        {{"c", "a", "b"}, {"a", "b", "c"}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(attached_subnet_names(AttachmentStore{c.detached}, store(c.subnets)), c.served);
    }
}

// ---------------------------------------------------------------- the prober's side

// A meet endpoint of the test's making: takes one probe, answers it with
// `reply` as its whole send side (unless `answer` is false: then it never
// answers), and gives how the prober closed the connection.
rt::Task<quic::CloseInfo> scripted_meet(NetEndpoint ep, std::vector<std::byte> reply, bool answer) {
    auto incoming = co_await endpoint_accept(ep);
    if (!incoming) co_return quic::CloseInfo{quic::CloseInfo::Kind::Failed, 0, "no attempt"};
    auto conn = co_await incoming->accept();
    if (!conn) co_return quic::CloseInfo{quic::CloseInfo::Kind::Failed, 0, "no handshake"};
    auto stream = co_await conn->accept_bi();
    if (!stream) co_return quic::CloseInfo{quic::CloseInfo::Kind::Failed, 0, "no stream"};
    (void)co_await stream->recv.read_to_end(MEET_PROBE_MAX);
    if (answer) {
        (void)co_await stream->send.write_all(reply);
        (void)co_await stream->send.finish();
    }
    co_return co_await conn->closed();
}

TEST_F(MeetTest, TheProberTakesRepliesUpTo4096BytesAndNamesEachFailure) {
    NetEndpoint joiner = bind_loopback({std::string(ALPN_NET), std::string(ALPN_PAIR)});
    PeerAddr holder = bind_loopback({std::string(ALPN_PAIR)}).addr();
    const std::string holder_json = *json::to_compact(peer_addr_to_json(holder));
    // The holder's address, padded with a member the reader ignores to exactly 4096 bytes.
    std::string padded = holder_json.substr(0, holder_json.size() - 1) + ",\"pad\":\"\"}";
    padded.insert(padded.size() - 2, std::string(4096 - padded.size(), 'x'));
    ASSERT_EQ(padded.size(), 4096u);
    const std::string not_json = peer_addr_from_json_text("hello").error().fmt();

    struct Case {
        std::string what;
        std::vector<std::byte> reply;
        bool answer;
        std::chrono::nanoseconds bound;
        std::string error;  // empty: the holder's address comes back
    } cases[] = {
        {"plain", whole(holder_json), true, MEET_PROBE_BOUND, ""},
        {"exactly 4096", whole(padded), true, MEET_PROBE_BOUND, ""},
        {"4097", framed(4097, padded + "x"), true, MEET_PROBE_BOUND,
         "rendezvous meet protocol error: meet reply too large: 4097"},
        {"short length", bytes_of(std::string_view("\0\0", 2)), true, MEET_PROBE_BOUND,
         "rendezvous meet protocol error: read len: unexpected end of stream"},
        {"short body", framed(100, "{\"id\":"), true, MEET_PROBE_BOUND,
         "rendezvous meet protocol error: read addr: unexpected end of stream"},
        {"no JSON", whole("hello"), true, MEET_PROBE_BOUND, "rendezvous meet protocol error: decode addr: " + not_json},
        {"no address", whole("{\"id\":\"zz\",\"addrs\":[]}"), true, MEET_PROBE_BOUND,
         "rendezvous meet protocol error: decode addr: invalid hex"},
        {"silent", {}, false, 300ms, "rendezvous meet protocol error: meet probe timed out"},
    };
    for (auto& c : cases) {
        NetEndpoint meet = bind_loopback({std::string(ALPN_PAIR_MEET)});
        auto served = rt_->spawn(scripted_meet(meet, c.reply, c.answer));
        auto got = run(meet_probe_task(joiner, meet.public_key(), c.bound));
        if (!c.answer) {
            // A bound that passed before the first packet left may leave it nothing to accept.
            served.abort();
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().fmt(), c.error);
            continue;
        }
        auto closed = testing::join(served);
        ASSERT_TRUE(closed.has_value()) << c.what;
        if (c.error.empty()) {
            ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().fmt();
            EXPECT_EQ(*got, holder) << c.what;
            EXPECT_EQ(closed->kind, quic::CloseInfo::Kind::PeerApplication) << c.what;
            EXPECT_EQ(closed->code, 0u) << c.what;
            EXPECT_EQ(closed->reason, "met") << c.what;
        } else {
            ASSERT_FALSE(got.has_value()) << c.what;
            EXPECT_EQ(got.error().fmt(), c.error) << c.what;
            EXPECT_NE(closed->reason, "met") << c.what;
        }
    }
}

// ---------------------------------------------------------------- the meet endpoint's side

struct RawProbeResult {
    std::expected<PeerAddr, std::string> answer;
    bool respond_waited_for_the_close = false;
};

// Probes `meet` with `probe` as its whole send side; after reading the answer
// it notes whether `respond` is still waiting, then closes with "met".
rt::Task<RawProbeResult> raw_probe(NetEndpoint ep, PeerAddr meet, std::vector<std::byte> probe,
                                   rt::JoinHandle<std::expected<void, MeetError>> respond) {
    RawProbeResult out{std::unexpected(std::string("no connection"))};
    auto conn = co_await connect(ep, meet, ALPN_PAIR_MEET);
    if (!conn) co_return out;
    auto stream = co_await conn->open_bi();
    if (!stream) co_return out;
    if (!probe.empty()) (void)co_await stream->send.write_all(probe);
    (void)co_await stream->send.finish();
    std::array<std::byte, 4> len_bytes{};
    if (auto got = co_await stream->recv.read_exact(len_bytes); !got) {
        out.answer = std::unexpected(got.error().text);
        co_return out;
    }
    std::uint32_t len = 0;
    for (std::byte b : len_bytes) len = (len << 8) | std::to_integer<std::uint32_t>(b);
    std::vector<std::byte> body(len);
    if (auto got = co_await stream->recv.read_exact(body); !got) {
        out.answer = std::unexpected(got.error().text);
        co_return out;
    }
    auto rest = co_await stream->recv.read_to_end(0);
    auto addr = peer_addr_from_json_text(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!rest || !addr) co_return out;
    out.answer = *addr;
    out.respond_waited_for_the_close = !respond.is_finished();
    conn->close(0, "met");
    co_return out;
}

TEST_F(MeetTest, AProbeOfAnyLengthUpTo4096IsAnsweredAlikeAndLongerIsRefused) {
    NetEndpoint joiner = bind_loopback({std::string(ALPN_NET), std::string(ALPN_PAIR)});
    PeerAddr holder = bind_loopback({std::string(ALPN_PAIR)}).addr();
    NetEndpoint meet = bind_loopback({std::string(ALPN_PAIR_MEET)});
    struct Case {
        std::size_t len;
        std::string error;  // of meet_respond; empty: answered
    } cases[] = {
        {0, ""},
        {1, ""},
        {3, ""},
        {4096, ""},
        {4097, "rendezvous meet protocol error: read probe: stream longer than 4096 bytes"},
    };
    for (const auto& c : cases) {
        std::vector<std::byte> probe(c.len, std::byte{0x5a});
        if (c.len == 1) probe[0] = std::byte{MEET_PROBE_BYTE};
        auto respond = rt_->spawn(meet_respond(meet, holder));
        RawProbeResult probed = run(raw_probe(joiner, meet.addr(), probe, respond));
        auto served = testing::join(respond);
        ASSERT_TRUE(served.has_value()) << c.len;
        if (c.error.empty()) {
            EXPECT_TRUE(served->has_value()) << c.len << ": " << served->error().fmt();
            ASSERT_TRUE(probed.answer.has_value()) << c.len << ": " << probed.answer.error();
            EXPECT_EQ(*probed.answer, holder) << c.len;
            EXPECT_TRUE(probed.respond_waited_for_the_close) << c.len;
        } else {
            ASSERT_FALSE(served->has_value()) << c.len;
            EXPECT_EQ(served->error().fmt(), c.error);
            EXPECT_FALSE(probed.answer.has_value()) << c.len;
        }
    }
}

TEST_F(MeetTest, AProberThatOpensNoStreamIsAServeErrorAndTheNextIsServed) {
    NetEndpoint joiner = bind_loopback({std::string(ALPN_NET)});
    PeerAddr holder = bind_loopback({std::string(ALPN_PAIR)}).addr();
    NetEndpoint meet = bind_loopback({std::string(ALPN_PAIR_MEET)});
    auto respond = rt_->spawn(meet_respond(meet, holder));
    auto conn = run(connect(joiner, meet.addr(), ALPN_PAIR_MEET));
    ASSERT_TRUE(conn.has_value()) << conn.error().fmt();
    conn->close(0, "bye");
    auto served = testing::join(respond);
    ASSERT_TRUE(served.has_value());
    ASSERT_FALSE(served->has_value());
    EXPECT_TRUE(std::regex_match(served->error().fmt(),
                                 std::regex("rendezvous meet protocol error: (accept_bi|connecting): .+")))
        << served->error().fmt();

    respond = rt_->spawn(meet_respond(meet, holder));
    auto answer = run(meet_probe(joiner, meet.addr()));
    ASSERT_TRUE(answer.has_value()) << answer.error().fmt();
    EXPECT_EQ(*answer, holder);
    EXPECT_TRUE(testing::join(respond).value().has_value());
}

// Where a prober stops: right after its handshake, halfway through its probe
// (a byte sent, its send side never finished), or holding the whole answer
// without closing.
enum class Stall { AfterTheHandshake, InTheProbe, BeforeTheClose };

// A stalled prober's connection and stream, kept open by the test.
struct Stalled {
    quic::Connection conn;
    std::optional<quic::BiStream> stream;
};

rt::Task<std::optional<Stalled>> stalled_probe(NetEndpoint ep, PeerAddr meet, Stall where) {
    auto conn = co_await connect(ep, meet, ALPN_PAIR_MEET);
    if (!conn) co_return std::nullopt;
    if (where == Stall::AfterTheHandshake) co_return Stalled{std::move(*conn), std::nullopt};
    auto stream = co_await conn->open_bi();
    if (!stream) co_return std::nullopt;
    const std::array<std::byte, 1> probe{std::byte{MEET_PROBE_BYTE}};
    if (!co_await stream->send.write_all(probe)) co_return std::nullopt;
    if (where == Stall::BeforeTheClose) {
        if (!co_await stream->send.finish()) co_return std::nullopt;
        std::array<std::byte, 4> len_bytes{};
        if (!co_await stream->recv.read_exact(len_bytes)) co_return std::nullopt;
        std::uint32_t len = 0;
        for (std::byte b : len_bytes) len = (len << 8) | std::to_integer<std::uint32_t>(b);
        std::vector<std::byte> body(len);
        if (!co_await stream->recv.read_exact(body)) co_return std::nullopt;
    }
    co_return Stalled{std::move(*conn), std::move(*stream)};
}

std::size_t count_of(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++n;
    return n;
}

TEST_F(MeetTest, ProbersThatStallHoldUpNoOtherAndAreDroppedAtTheBound) {
    testing::StderrCapture lines;
    NetEndpoint host = bind_loopback({std::string(ALPN_PAIR)});
    NetEndpoint joiner = bind_loopback({std::string(ALPN_NET)});
    const std::string name = unique_name("stall");
    const PeerAddr meet{meet_id(name, 11), {}};
    // Far beyond what four handshakes take on a busy machine.
    constexpr auto BOUND = 10s;
    auto task = rt_->spawn(run_meet_task(
        MeetTaskArgs{RelayChoice::disabled(), name, 11, true, BindMode::loopback(), host.addr(), BOUND}));
    ASSERT_TRUE(probe_until_answered(joiner, meet.id).has_value());

    std::vector<Stalled> stalled;
    for (Stall where : {Stall::AfterTheHandshake, Stall::InTheProbe, Stall::BeforeTheClose}) {
        auto held = run(rt::timeout(testing::WAIT_LIMIT, stalled_probe(joiner, meet, where)));
        ASSERT_TRUE(held.has_value() && held->has_value()) << "stall " << static_cast<int>(where);
        stalled.push_back(std::move(**held));
    }
    // Answered while all three are still held: served one after another, it
    // would have waited for them to be dropped at their bound.
    auto answer = run(meet_probe_task(joiner, meet.id, PROBE_GUARD));
    ASSERT_TRUE(answer.has_value()) << answer.error().fmt();
    EXPECT_EQ(*answer, host.addr());
    for (const Stalled& s : stalled) {
        EXPECT_FALSE(run(rt::timeout(0ns, s.conn.closed())).has_value()) << "answered only once a stall was dropped";
    }

    for (const Stalled& s : stalled) {
        auto closed = run(rt::timeout(testing::WAIT_LIMIT, s.conn.closed()));
        ASSERT_TRUE(closed.has_value()) << "a stalled prober was never dropped";
        EXPECT_NE(closed->reason, "met");
    }
    // The two that never had their answer failed; the one that had it counts
    // as answered, beside the first probe and the one after the stalls.
    const std::string timed_out =
        "PAIR_MEET_SERVE_ERR:" + name + ": rendezvous meet protocol error: meet probe timed out\n";
    const std::string answered = "PAIR_MEET_ANSWERED:" + name + " step=11\n";
    auto all_written = [&] {
        const std::string text = lines.text();
        return count_of(text, timed_out) == 2 && count_of(text, answered) == 3;
    };
    testing::wait_until(all_written);
    const std::string text = lines.text();
    EXPECT_EQ(count_of(text, timed_out), 2u) << text;
    EXPECT_EQ(count_of(text, answered), 3u) << text;
    EXPECT_EQ(count_of(text, "PAIR_MEET_SERVE_ERR:"), 2u) << text;
    task.abort();
}

// A silent prober: its connection, held and never used, or the connect
// error's text when it was turned away before its handshake was through.
rt::Task<std::expected<quic::Connection, std::string>> silent_probe(NetEndpoint ep, PeerAddr meet) {
    auto conn = co_await connect(ep, meet, ALPN_PAIR_MEET);
    if (!conn) co_return std::unexpected(conn.error().fmt());
    co_return std::move(*conn);
}

// A prober that tries again after each failure, with the pause a joiner
// makes between its lookups, until `limit` has passed.
rt::Task<std::expected<PeerAddr, std::string>> probe_as_a_joiner(NetEndpoint ep, IdentityPublicKey meet,
                                                                 std::chrono::nanoseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto r = co_await meet_probe_task(ep, meet, PROBE_GUARD);
        if (r) co_return std::move(*r);
        if (std::chrono::steady_clock::now() >= give_up) co_return std::unexpected(r.error().fmt());
        co_await rt::sleep(PairingTimes{}.rendezvous_pause);
    }
}

// Anyone who can reach a meet endpoint may flood it with attempts that never
// probe: at most MEET_PROBES_AT_ONCE of them are served at a time, each until
// its bound or its prober's close; the rest are closed at once, so what the
// flood costs does not grow with it, and a prober that tries again, as a
// joiner does, gets its answer once a slot is free. (That served attempts
// end at their bound, ProbersThatStall... shows.) The bound here is the
// test's guard, far beyond what the flood takes on any machine, so no slot
// frees before the flood is over and the count of those turned away is known.
TEST_F(MeetTest, SilentProbersAreServedAtMost32AtATimeAndARealProberGetsThrough) {
    constexpr int SILENT = 200;
    constexpr auto BOUND = std::chrono::duration_cast<std::chrono::nanoseconds>(testing::WAIT_LIMIT);
    testing::StderrCapture lines;
    NetEndpoint host = bind_loopback({std::string(ALPN_PAIR)});
    NetEndpoint joiner = bind_loopback({std::string(ALPN_NET)});
    const std::string name = unique_name("flood");
    const PeerAddr meet{meet_id(name, 13), {}};
    auto task = rt_->spawn(run_meet_task(
        MeetTaskArgs{RelayChoice::disabled(), name, 13, true, BindMode::loopback(), host.addr(), BOUND}));
    ASSERT_TRUE(probe_until_answered(joiner, meet.id).has_value());

    std::vector<quic::Connection> held;
    std::vector<std::string> refused_at_connect;
    std::optional<rt::JoinHandle<std::expected<PeerAddr, std::string>>> real;
    const auto flood_began = std::chrono::steady_clock::now();
    for (int i = 0; i < SILENT; ++i) {
        if (i == SILENT / 2) {
            // The real prober arrives among them.
            real = rt_->spawn(probe_as_a_joiner(joiner, meet.id, testing::WAIT_LIMIT));
        }
        auto conn = run(rt::timeout(testing::WAIT_LIMIT, silent_probe(joiner, meet)));
        ASSERT_TRUE(conn.has_value()) << "attempt " << i << " never ended";
        if (*conn) {
            held.push_back(std::move(**conn));
        } else {
            refused_at_connect.push_back(conn->error());
        }
    }
    ASSERT_LT(std::chrono::steady_clock::now() - flood_began, BOUND) << "the flood outlasted the served attempts";

    // The ones turned away are closed at once with the reason; the others are
    // held, so the count of each is known here.
    std::size_t busy = 0;
    const auto count_busy = [&] {
        busy = 0;
        for (const quic::Connection& c : held) {
            auto gone = run(rt::timeout(0ns, c.closed()));
            if (gone && gone->reason == MEET_BUSY_REASON) ++busy;
        }
        return busy + refused_at_connect.size() == SILENT - MEET_PROBES_AT_ONCE;
    };
    EXPECT_TRUE(testing::wait_until(count_busy)) << busy << " closed as busy, " << refused_at_connect.size()
                                                 << " refused in their handshake";
    // Turned away in its handshake, a prober learns that it was, and the
    // reason too once its handshake got far enough to read it.
    for (const std::string& e : refused_at_connect) EXPECT_TRUE(e.starts_with("connect failed: closed by peer")) << e;
    EXPECT_FALSE(real->is_finished()) << "the real prober was served while every slot was taken";

    // The served ones hang up; their slots go to whoever tries next.
    for (const quic::Connection& c : held) c.close(0, "hanging up");
    auto real_answer = testing::join(*real);
    ASSERT_TRUE(real_answer.has_value());
    ASSERT_TRUE(real_answer->has_value()) << real_answer->error();
    EXPECT_EQ(**real_answer, host.addr());
    // Each served attempt was one task that ended with its prober's close;
    // one line tells of the stretch in which the endpoint turned attempts
    // away.
    const std::string served_error = "PAIR_MEET_SERVE_ERR:" + name + ": rendezvous meet protocol error: accept_bi: ";
    const std::string busy_line = "PAIR_MEET_SERVE_ERR:" + name +
                                  ": rendezvous meet protocol error: meet busy: 32 probes being served, turning "
                                  "further ones away\n";
    const std::string answered = "PAIR_MEET_ANSWERED:" + name + " step=13\n";
    EXPECT_TRUE(testing::wait_until([&] {
        const std::string text = lines.text();
        return count_of(text, served_error) == MEET_PROBES_AT_ONCE && count_of(text, answered) == 2;
    }));
    const std::string text = lines.text();
    EXPECT_EQ(count_of(text, served_error), MEET_PROBES_AT_ONCE) << text;
    EXPECT_EQ(count_of(text, busy_line), 1u) << text;
    EXPECT_EQ(count_of(text, "PAIR_MEET_SERVE_ERR:"), MEET_PROBES_AT_ONCE + 1) << text;
    EXPECT_EQ(count_of(text, answered), 2u) << text;
    task.abort();
}

// ---------------------------------------------------------------- the lookup

// Serves probes on `meet` with `answer` one after another, until aborted.
rt::Task<void> serve_probes(NetEndpoint meet, PeerAddr answer) {
    for (;;) (void)co_await meet_respond(meet, answer);
}

TEST_F(MeetTest, ALookupFindsTheMeetEndpointByIdAloneAndConnectsToTheAnswerForPairing) {
    NetEndpoint host = bind_loopback({std::string(ALPN_NET), std::string(ALPN_PAIR)});
    NetEndpoint joiner = bind_loopback({std::string(ALPN_NET), std::string(ALPN_PAIR)});
    const std::string name = unique_name("lookup");
    struct Case {
        std::uint64_t meet_step;
        std::uint64_t joiner_step;
    } cases[] = {{1000, 999}, {1000, 1000}, {1000, 1001}, {0, 0}, {0, 1}};
    std::map<std::uint64_t, rt::JoinHandle<void>> serving;
    for (std::uint64_t step : {1000, 0}) {
        auto meet = run(bind_meet_endpoint(RelayChoice::disabled(), name, step, true, BindMode::loopback()));
        ASSERT_TRUE(meet.has_value()) << meet.error().fmt();
        EXPECT_EQ(meet->public_key(), meet_id(name, step));
        serving[step] = rt_->spawn(serve_probes(*meet, host.addr()));
    }
    for (const auto& c : cases) {
        auto accepted = rt_->spawn(testing::accept_and_hold(host));
        auto conn = run(rendezvous_lookup(joiner, name, c.joiner_step));
        ASSERT_TRUE(conn.has_value()) << c.meet_step << "/" << c.joiner_step << ": " << conn.error().fmt();
        EXPECT_EQ(conn->alpn(), ALPN_PAIR);
        EXPECT_EQ(public_key_hex(remote_public_key(*conn)), host.id_hex());
        auto seen = testing::join(accepted);
        ASSERT_TRUE(seen.has_value() && seen->has_value());
        EXPECT_EQ((*seen)->alpn(), ALPN_PAIR);
        EXPECT_EQ(public_key_hex(remote_public_key(**seen)), joiner.id_hex());
    }

    // Two steps away nothing answers: the error is the last probe's.
    auto none = run(rendezvous_lookup(joiner, name, 1002));
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(none.error().fmt() == no_address(meet_id(name, 1001)) ||
                none.error().fmt() == no_address(meet_id(name, 1002)) ||
                none.error().fmt() == no_address(meet_id(name, 1003)))
        << none.error().fmt();
    for (auto& [step, handle] : serving) handle.abort();
}

TEST_F(MeetTest, ALookupWhoseAnswerCannotBeReachedFailsWithTheConnectError) {
    NetEndpoint joiner = bind_loopback({std::string(ALPN_NET)});
    // An id alone, and no endpoint of that id is bound anywhere.
    const PeerAddr gone{public_key(generate_identity()), {}};
    const std::string name = unique_name("unreachable");
    auto meet = run(bind_meet_endpoint(RelayChoice::disabled(), name, 50, true, BindMode::loopback()));
    ASSERT_TRUE(meet.has_value());
    auto serving = rt_->spawn(serve_probes(*meet, gone));
    auto conn = run(rendezvous_lookup(joiner, name, 50));
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().kind(), MeetError::Kind::Endpoint);
    EXPECT_EQ(conn.error().fmt(), "rendezvous meet: connect failed: no address known for endpoint " +
                                      public_key_hex(gone.id));
    serving.abort();
}

// ---------------------------------------------------------------- the meet host

// HandClock: the clock and the step ends of a meet host, moved by the test:
// the host's wait at the end of a step returns only when the test says so.
class HandClock {
public:
    explicit HandClock(std::uint64_t now) : st_(std::make_shared<State>()) { st_->now = now; }

    MeetHostEnv env(fs::path identity_dir) const {
        return MeetHostEnv{clock_source([st = st_] { return st->read_now(); }),
                           [st = st_](std::uint64_t) { return hold(st); },
                           [identity_dir] {
                               AttachmentStore attachments = load_attachment_from(identity_dir / "attachment.json");
                               return attached_subnet_names(attachments,
                                                            load_subnets_from(identity_dir / "subnet.json"));
                           }};
    }

    // Waits until the host has come to the end of its `n`-th step (so its
    // tasks for that step are spawned); false after a minute.
    bool reached(std::size_t n) {
        std::unique_lock lock(st_->m);
        return st_->cv.wait_for(lock, 1min, [&] { return st_->waits >= n; });
    }

    // Sets the clock to `now` and ends the step the host waits in.
    void advance(std::uint64_t now) {
        std::optional<rt::Completion<bool>> gate;
        {
            std::lock_guard lock(st_->m);
            st_->now = now;
            gate = std::move(st_->gate);
            st_->gate.reset();
        }
        if (gate) gate->set(true);
    }

private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        std::uint64_t now = 0;
        std::size_t waits = 0;
        std::optional<rt::Completion<bool>> gate;
        std::uint64_t read_now() {
            std::lock_guard lock(m);
            return now;
        }
    };

    static rt::Task<void> hold(std::shared_ptr<State> st) {
        rt::Completion<bool> gate;
        {
            std::lock_guard lock(st->m);
            st->gate = gate;
            ++st->waits;
        }
        st->cv.notify_all();
        (void)co_await gate.wait();
    }

    std::shared_ptr<State> st_;
};

void save_subnets(const fs::path& identity_dir, const std::vector<std::string>& names) {
    SubnetStore store;
    const SubnetSeed seed{};
    for (const auto& n : names) ASSERT_TRUE(add_subnet(store, n, seed, 1).has_value());
    ASSERT_TRUE(save_subnets_to(store, identity_dir / "subnet.json").has_value());
}

TEST_F(MeetTest, TheMeetHostServesEachAttachedSubnetForOneStepAndRereadsTheFilesAtTheNext) {
    testing::TempDir dir("meet-host");
    const fs::path identity = dir.path() / "identity";
    NetEndpoint host = bind_loopback({std::string(ALPN_NET), std::string(ALPN_PAIR)});
    NetEndpoint joiner = bind_loopback({std::string(ALPN_NET)});
    const std::string a = unique_name("a");
    const std::string b = unique_name("b");
    const std::uint64_t s = 4000;
    HandClock clock(s * 30 + 5);
    auto meet_host = rt_->spawn(
        run_meet_host(RelayChoice::disabled(), host, true, BindMode::loopback(), clock.env(identity)));

    // No "subnet.json": nothing is bound.
    ASSERT_TRUE(clock.reached(1));
    EXPECT_EQ(probe_error(joiner, meet_id(a, s)), no_address(meet_id(a, s)));

    // The files are read again at the next step: only the attached subnet is served.
    save_subnets(identity, {a, b});
    testing::put_file(identity / "attachment.json", "{\"detached\":[\"" + b + "\"]}");
    clock.advance((s + 1) * 30 + 29);
    ASSERT_TRUE(clock.reached(2));
    auto answered = probe_until_answered(joiner, meet_id(a, s + 1));
    ASSERT_TRUE(answered.has_value()) << answered.error();
    EXPECT_EQ(*answered, host.addr());
    EXPECT_EQ(probe_error(joiner, meet_id(b, s + 1)), no_address(meet_id(b, s + 1)));

    // Every subnet detached: the last step's endpoint goes, and no other comes.
    testing::put_file(identity / "attachment.json", "{\"detached\":[\"" + a + "\",\"" + b + "\"]}");
    clock.advance((s + 2) * 30);
    ASSERT_TRUE(clock.reached(3));
    EXPECT_TRUE(probe_until_gone(joiner, meet_id(a, s + 1)));
    EXPECT_EQ(probe_error(joiner, meet_id(a, s + 2)), no_address(meet_id(a, s + 2)));

    fs::remove(identity / "attachment.json");
    clock.advance((s + 3) * 30 + 1);
    ASSERT_TRUE(clock.reached(4));
    for (const auto& name : {a, b}) {
        auto r = probe_until_answered(joiner, meet_id(name, s + 3));
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(*r, host.addr());
    }

    // Aborting the meet host takes its step's endpoints with it.
    meet_host.abort();
    EXPECT_TRUE(probe_until_gone(joiner, meet_id(a, s + 3)));
    EXPECT_TRUE(probe_until_gone(joiner, meet_id(b, s + 3)));
}

TEST_F(MeetTest, AHostOnAFixedPortBindsItsMeetEndpointsToTheDefaultAddresses) {
    testing::TempDir dir("meet-port");
    const fs::path identity = dir.path() / "identity";
    const std::string name = unique_name("port");
    save_subnets(identity, {name});
    NetEndpoint host = bind_loopback({std::string(ALPN_PAIR)});
    NetEndpoint joiner = bind_loopback({std::string(ALPN_NET)});
    // The port is taken on loopback, so binding it on every address would fail.
    const std::uint16_t taken = host.addr().ip_addrs()[0].port;
    HandClock clock(77 * 30);
    spawn_meet_host(rt_->handle(), host, RelayChoice::disabled(), true, BindMode::fixed_port(taken),
                    clock.env(identity));
    ASSERT_TRUE(clock.reached(1));
    auto answered = probe_until_answered(joiner, meet_id(name, 77));
    ASSERT_TRUE(answered.has_value()) << answered.error();
    EXPECT_EQ(*answered, host.addr());
}

// A step that cannot run (no thread for the subnet names' read or for a
// meet endpoint's loop; a stop or an allocation failure in the names' read;
// an allocation failure in the step itself) fails alone, in one tagged line:
// the meet host lives on, and at the next step its meet endpoint is up again
// and a rendezvous lookup through it reaches the host for pairing.
TEST_F(MeetTest, AStepThatCannotRunFailsAloneAndTheNextStepServes) {
    // Makes the first call of `inner` throw what `fail` throws instead.
    const auto once = [](auto inner, std::function<void()> fail) {
        return [inner, fail, armed = std::make_shared<std::atomic<bool>>(true)](auto... args) {
            if (armed->exchange(false)) fail();
            return inner(args...);
        };
    };
    const auto out_of_memory = [] { throw std::bad_alloc(); };
    struct Case {
        std::string what;
        std::vector<std::string> refused;
        std::function<void(MeetHostEnv&)> fault;
        std::string line;  // what the failed step writes (the start of it when the error ends in a system text)
    };
    const std::string name = unique_name("no-thread");
    const std::uint64_t s = 5000;
    const std::string no_thread = "failed to spawn thread for the ";
    const std::string no_endpoint = "; no meet endpoint until the next step\n";
    const Case cases[] = {
        {"no thread for the subnet names", {std::string(MEET_SUBNETS_WORK)}, nullptr,
         fmt::format("PAIR_MEET_STEP_FAIL: step={}: {}{}: ", s, no_thread, MEET_SUBNETS_WORK)},
        {"no thread for the endpoint loop", {"endpoint loop"}, nullptr,
         fmt::format("PAIR_MEET_BIND_FAIL:{}: endpoint bind failed: {}endpoint loop: ", name, no_thread)},
        {"a stop in the subnet names' read", {},
         [&](MeetHostEnv& env) {
             env.attached_subnets = once(env.attached_subnets, [] { stop_thread("no names here"); });
         },
         fmt::format("PAIR_MEET_STEP_FAIL: step={}: the {} stopped: no names here{}", s, MEET_SUBNETS_WORK,
                     no_endpoint)},
        {"an allocation failure in the subnet names' read", {},
         [&](MeetHostEnv& env) { env.attached_subnets = once(env.attached_subnets, out_of_memory); },
         fmt::format("PAIR_MEET_STEP_FAIL: step={}: the {} stopped: std::bad_alloc{}", s, MEET_SUBNETS_WORK,
                     no_endpoint)},
        {"an allocation failure in the step", {},
         [&](MeetHostEnv& env) { env.wait = once(env.wait, out_of_memory); },
         fmt::format("PAIR_MEET_STEP_FAIL: step={}: std::bad_alloc{}", s, no_endpoint)},
    };
    testing::TempDir dir("meet-no-thread");
    const fs::path identity = dir.path() / "identity";
    save_subnets(identity, {name});
    NetEndpoint host = bind_loopback({std::string(ALPN_NET), std::string(ALPN_PAIR)});
    NetEndpoint joiner = bind_loopback({std::string(ALPN_NET), std::string(ALPN_PAIR)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::StderrCapture err;
        HandClock clock(s * 30 + 5);
        MeetHostEnv env = clock.env(identity);
        if (c.fault) c.fault(env);
        auto refuse = std::make_optional<testing::RefuseThreadStarts>(c.refused);
        auto meet_host = rt_->spawn(run_meet_host(RelayChoice::disabled(), host, true, BindMode::loopback(), env));
        ASSERT_TRUE(testing::wait_until([&] { return err.text().find(c.line) != std::string::npos; })) << err.text();
        ASSERT_TRUE(clock.reached(1));
        EXPECT_EQ(refuse->refused(), c.refused.size());
        // The failed step's meet endpoint, if it came up at all, went with it.
        EXPECT_TRUE(probe_until_gone(joiner, meet_id(name, s)));
        refuse.reset();

        clock.advance((s + 1) * 30 + 5);
        ASSERT_TRUE(clock.reached(2));
        auto answered = probe_until_answered(joiner, meet_id(name, s + 1));
        ASSERT_TRUE(answered.has_value()) << answered.error();
        EXPECT_EQ(*answered, host.addr());
        EXPECT_NE(err.text().find(fmt::format("PAIR_MEET_UP:{} step={} id={} ", name, s + 1,
                                              public_key_hex(meet_id(name, s + 1)))),
                  std::string::npos)
            << err.text();
        auto accepted = rt_->spawn(testing::accept_and_hold(host));
        auto conn = run(rendezvous_lookup(joiner, name, s + 1));
        ASSERT_TRUE(conn.has_value()) << conn.error().fmt();
        EXPECT_EQ(conn->alpn(), ALPN_PAIR);
        auto seen = testing::join(accepted);
        ASSERT_TRUE(seen.has_value() && seen->has_value());
        EXPECT_EQ(public_key_hex(remote_public_key(**seen)), joiner.id_hex());
        EXPECT_EQ(testing::untagged_lines_with(err.text(), no_thread), std::vector<std::string>{}) << err.text();
        meet_host.abort();
        EXPECT_TRUE(probe_until_gone(joiner, meet_id(name, s + 1)));
    }
}

// ---------------------------------------------------------------- lines and the network host, in children

// Runs only as the child of TheMeetTaskWritesOneLinePerEvent.
TEST_F(MeetTest, ChildRunsMeetTasks) {
    const char* name_env = std::getenv("KIV_MEET_TEST_LINES");
    if (name_env == nullptr) GTEST_SKIP() << "runs as a child only";
    const std::string name = name_env;
    NetEndpoint host = bind_loopback({std::string(ALPN_PAIR)});
    NetEndpoint joiner = bind_loopback({std::string(ALPN_NET)});
    const std::uint16_t taken = host.addr().ip_addrs()[0].port;
    run(run_meet_task(MeetTaskArgs{RelayChoice::disabled(), name, 7, true, BindMode::fixed_port(taken), host.addr()}));

    auto task = rt_->spawn(
        run_meet_task(MeetTaskArgs{RelayChoice::disabled(), name, 7, true, BindMode::loopback(), host.addr()}));
    ASSERT_TRUE(probe_until_answered(joiner, meet_id(name, 7)).has_value());
    auto conn = run(connect(joiner, PeerAddr{meet_id(name, 7), {}}, ALPN_PAIR_MEET));
    ASSERT_TRUE(conn.has_value());
    // A prober's close reason shows in the serve error, on that line alone.
    conn->close(0, "bye\nforged)");
    // Probes are served side by side: the closed prober's line may come
    // before or after the next one's.
    ASSERT_TRUE(probe_until_answered(joiner, meet_id(name, 7)).has_value());
    task.abort();
}

TEST(MeetLinesTest, TheMeetTaskWritesOneLinePerEvent) {
    const std::string name = unique_name("lines");
    testing::ChildOutput child = testing::rerun_self_test("MeetTest.ChildRunsMeetTasks",
                                                         {{"KIV_MEET_TEST_LINES", name.c_str()}});
    ASSERT_EQ(child.exit_code(), 0) << child.out;
    const std::string id = public_key_hex(meet_id(name, 7));
    const std::string answered = "PAIR_MEET_ANSWERED:" + name + " step=7\n";
    const std::string closed = "PAIR_MEET_SERVE_ERR:" + name +
                               ": rendezvous meet protocol error: (accept_bi: [^\n]+ \\(bye\\\\nforged\\)\\)|"
                               "connecting: [^\n]+)\n";
    // The last probe's line may not be out yet when the task is aborted.
    const std::string lines =
        "PAIR_MEET_BIND_FAIL:" + name + ": endpoint bind failed: bind 0\\.0\\.0\\.0:[0-9]+: [^\n]+\n" +
        "PAIR_MEET_UP:" + name + " step=7 id=" + id + " addr=PeerAddr \\{ id: " + id +
        ", addrs: \\[Ip\\(127\\.0\\.0\\.1:[0-9]+\\), Ip\\(\\[::1\\]:[0-9]+\\)\\] \\}\n" + answered +
        "(" + closed + "(" + answered + ")?|" + answered + closed + ")";
    EXPECT_TRUE(std::regex_match(child.out, std::regex(lines))) << child.out;
}

// Every file under `dir` with its content.
std::map<std::string, std::string> files_under(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        out[e.path().string()] = e.is_regular_file() ? testing::slurp(e.path()) : "<folder>";
    return out;
}

// Runs only as the child of ANetworkHostServesTheDataFoldersSubnetsWithoutWritingThere.
TEST_F(MeetTest, ChildStartsANetworkHost) {
    const char* name_env = std::getenv("KIV_MEET_TEST_HOST");
    if (name_env == nullptr) GTEST_SKIP() << "runs as a child only";
    auto host = NetHost::start(NetHostConfig::make(generate_identity()));
    ASSERT_TRUE(host.has_value()) << host.error().text;
    NetEndpoint joiner = bind_loopback({std::string(ALPN_NET)});
    // A lookup just as the host changes steps may find nothing; the next finds the new step's endpoint.
    std::optional<quic::Connection> found;
    std::string last;
    const CeremonyClock now = run(ceremony_clock());
    ASSERT_TRUE(testing::wait_until([&] {
        auto conn = run(rendezvous_lookup(joiner, name_env, totp_step(now())));
        if (!conn) {
            last = conn.error().fmt();
            return false;
        }
        found = std::move(*conn);
        return true;
    })) << last;
    EXPECT_EQ(found->alpn(), ALPN_PAIR);
    EXPECT_EQ(public_key_hex(remote_public_key(*found)), (*host)->node_id_hex());
}

TEST(MeetHostDataFolderTest, ANetworkHostServesTheDataFoldersSubnetsWithoutWritingThere) {
    testing::TempDir home("meet-home");
    const std::string name = unique_name("home");
    save_subnets(home.path() / "identity", {name});
    const auto before = files_under(home.path());
    testing::ChildOutput child = testing::rerun_self_test(
        "MeetTest.ChildStartsANetworkHost", {{"KIV_HOME", home.path().c_str()}, {"KIV_MEET_TEST_HOST", name.c_str()}});
    EXPECT_EQ(child.exit_code(), 0) << child.out;
    EXPECT_NE(child.out.find("PAIR_MEET_UP:" + name + " step="), std::string::npos) << child.out;
    EXPECT_EQ(files_under(home.path()), before);
}

}  // namespace
}  // namespace kiv
