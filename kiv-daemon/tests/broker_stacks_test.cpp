#include "broker/broker.h"

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/stack_watch.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"
#include "base/thread.h"
#include "client/brain.h"
#include "json/b64.h"
#include "json/parse.h"
#include "net/nethost.h"
#include "net/pairing/clock.h"

// The broker's threads on the stacks they start with. Each of the deepest
// paths known runs here on real brokers: frames nested as deep as the reader
// takes, through the handlers that walk them, on a connection thread; a
// dial's TLS handshake and a stream on the runtime workers and the endpoint
// loop; a session's threads answering its child. Each must leave at least
// half of its thread's stack untouched, in this build whatever it is.

namespace kiv {
namespace {

using json::Value;
using testing::WatchThreadStacks;

// Every endpoint here is on loopback; no time server is asked.
const bool NTP_OFF = (set_ntp_enabled(false), true);

// Watches from before any broker starts, so that its runtime workers and
// endpoint loop are seen from their first instruction; never ends, since the
// brokers' threads run on until the process exits.
WatchThreadStacks& watch() {
    static WatchThreadStacks* w = new WatchThreadStacks;
    return *w;
}

// The data folder of every broker here, set before any thread starts.
const testing::TempDir& home() {
    static const testing::TempDir* dir = [] {
        static testing::TempDir d("kiv-stacks");
        ::setenv("KIV_HOME", d.path().c_str(), 1);
        return &d;
    }();
    return *dir;
}
const bool HOME_SET = (home(), true);

// A broker with a network host on loopback, served on a thread of its own
// and never stopped; its socket name, or none when it could not start.
std::optional<std::string> start_broker(std::string_view who) {
    static std::atomic<unsigned> counter{0};
    (void)watch();
    const std::string socket = fmt::format("kiv-stacks-{}-{}-{}.sock", who, ::getpid(), counter++);
    auto host = NetHost::start(NetHostConfig::make(generate_identity()));
    if (!host) {
        ADD_FAILURE() << "net host start: " << host.error().text;
        return std::nullopt;
    }
    auto broker = Broker::bind(socket, home().path() / (socket + ".effects"), std::move(*host));
    if (!broker) {
        ADD_FAILURE() << "bind broker: " << broker.error().text;
        return std::nullopt;
    }
    EXPECT_TRUE(spawn_thread("serve", [b = *broker] { (void)Broker::serve(b); }));
    return socket;
}

BrainClient connect(const std::string& socket) {
    std::optional<BrainClient> brain;
    const bool connected = testing::wait_until([&] {
        auto c = BrainClient::connect(socket);
        if (c) brain = std::move(*c);
        return c.has_value();
    });
    if (!connected) {
        std::fprintf(stderr, "no broker ever listened on %s\n", socket.c_str());
        std::abort();
    }
    return std::move(*brain);
}

// A value nested `levels` deep (arrays in arrays, the innermost empty).
Value nested(int levels) {
    Value v = Value::array();
    for (int i = 1; i < levels; ++i) {
        Value outer = Value::array();
        outer.push_back(std::move(v));
        v = std::move(outer);
    }
    return v;
}

// The next event that is not numbered output, within the guard.
BrainEvent next_reply(BrainClient& brain) {
    return testing::within_guard([&]() -> BrainEvent {
        for (;;) {
            auto ev = brain.next_event_blocking();
            if (!ev) {
                ADD_FAILURE() << ev.error().text;
                return BrainOther{};
            }
            if (!std::holds_alternative<BrainOutput>(*ev)) return std::move(*ev);
        }
    });
}

// The threads for `what` had the stack chosen for them (or one the C
// library reuses, at most four times that size), and went at most half as
// deep as the room below their first frame.
void expect_margin(std::string_view what, ThreadStack chosen) {
    const WatchThreadStacks::Use use = watch().use(what);
    ASSERT_GT(use.threads, 0u) << what;
    EXPECT_GE(use.size, chosen.bytes) << what;
    EXPECT_LE(use.size, 4 * chosen.bytes) << what;
    EXPECT_LE(use.deepest * 2, use.room) << what << ": " << use.deepest << " of " << use.room << " bytes";
    std::fprintf(stderr, "%.*s: %zu threads, deepest %zu KiB of %zu KiB below the first frame (stack %zu KiB)\n",
                 static_cast<int>(what.size()), what.data(), use.threads, use.deepest / 1024, use.room / 1024,
                 use.size / 1024);
}

// The envelope is one level and a payload object another, so a member's
// value may nest 125 levels deeper and the whole payload 126.
constexpr int MEMBER_DEPTH = json::MAX_DEPTH - 2;
constexpr int PAYLOAD_DEPTH = json::MAX_DEPTH - 1;

TEST(BrokerStacks, FramesAsDeepAsTheReaderTakesLeaveHalfTheConnectionStack) {
    auto broker = start_broker("deep");
    ASSERT_TRUE(broker);
    struct Case {
        const char* kind;
        Value payload;
        const char* error;  // how the reply's error begins; null: the broker closes the connection
    };
    // A peer address of no known address with a deep member of its own: taken
    // as it is, so it goes on through the effect journal and the dial.
    const Value deep_addr{{"id", std::string(64, 'a')}, {"addrs", Value::array()}, {"x", nested(MEMBER_DEPTH - 1)}};
    const Case cases[] = {
        {"net-dial", Value{{"addr", nested(MEMBER_DEPTH)}}, "bad net-dial addr: "},
        {"net-dial", Value{{"addr", nested(MEMBER_DEPTH)}, {"op_id", 7}}, "bad net-dial addr: "},
        {"net-dial", Value{{"addr", deep_addr}, {"op_id", 9}}, "net-dial failed: connect failed: no address known"},
        {"pair-join", Value{{"subnet", "s"}, {"code", "123456"}, {"responder_addr", nested(MEMBER_DEPTH)}},
         "bad pair-join responder_addr: "},
        {"spawn", Value{{"program", "sh"}, {"env", nested(MEMBER_DEPTH)}}, "bad spawn payload: "},
        {"spawn", nested(PAYLOAD_DEPTH), "bad spawn payload: "},
        {"no-such-kind", nested(PAYLOAD_DEPTH), "unknown command kind"},
        // One level deeper than the reader takes: refused as it parses.
        {"net-status", nested(PAYLOAD_DEPTH + 1), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        BrainClient brain = connect(*broker);
        ASSERT_TRUE(brain.request(c.kind, c.payload));
        if (c.error == nullptr) {
            auto end = testing::within_guard([&] { return brain.next_event_blocking(); });
            EXPECT_FALSE(end.has_value());
            continue;
        }
        BrainEvent reply = next_reply(brain);
        ASSERT_TRUE(std::holds_alternative<BrainError>(reply));
        const std::string& message = std::get<BrainError>(reply).message;
        EXPECT_EQ(message.rfind(c.error, 0), 0u) << message;
    }
    expect_margin("connection", DEEP_STACK);
}

TEST(BrokerStacks, ADialAndAStreamLeaveHalfTheRuntimeAndLoopStacks) {
    auto a = start_broker("a");
    auto b = start_broker("b");
    ASSERT_TRUE(a && b);
    BrainClient brain_a = connect(*a);
    BrainClient brain_b = connect(*b);
    auto status = testing::within_guard([&] { return brain_b.net_status(); });
    ASSERT_TRUE(status) << status.error().text;
    auto dialed = testing::within_guard([&] { return brain_a.net_dial(status->addr, std::nullopt); });
    ASSERT_TRUE(dialed) << dialed.error().text;

    ASSERT_TRUE(brain_a.request("net-stream-open", Value{{"conn_id", dialed->conn_id}}));
    BrainEvent opened = next_reply(brain_a);
    ASSERT_TRUE(std::holds_alternative<NetStreamOpened>(opened));
    const std::string chunk(60 * 1024, 's');
    ASSERT_TRUE(brain_a.request("net-stream-send", Value{{"stream_id", std::get<NetStreamOpened>(opened).stream_id},
                                                         {"data_b64", json::encode_b64(chunk)},
                                                         {"finish", true},
                                                         {"op_id", 1}}));
    BrainEvent sent = next_reply(brain_a);
    ASSERT_TRUE(std::holds_alternative<NetSent>(sent)) << (std::holds_alternative<BrainError>(sent)
                                                               ? std::get<BrainError>(sent).message
                                                               : "another reply");

    expect_margin("runtime worker", DEEP_STACK);
    expect_margin("endpoint loop", DEEP_STACK);
}

TEST(BrokerStacks, ASessionsThreadsLeaveHalfTheirStacks) {
    auto broker = start_broker("session");
    ASSERT_TRUE(broker);
    BrainClient brain = connect(*broker);
    // The child asks where the cursor is, so that its reader answers, and
    // reads the answer before it ends.
    const std::string script = "stty raw -echo; printf 'ready\\033[6n'; head -c 6 >/dev/null; exit 3";
    ASSERT_TRUE(brain.request(
        "spawn", Value{{"program", "sh"}, {"args", {"-c", script}}, {"rows", 24}, {"cols", 80}}));
    bool spawned = false;
    std::optional<ExitEvent> exit;
    while (!exit) {
        BrainEvent ev = next_reply(brain);
        if (std::holds_alternative<Spawned>(ev)) spawned = true;
        else if (std::holds_alternative<ExitEvent>(ev)) exit = std::get<ExitEvent>(ev);
        else if (std::holds_alternative<BrainError>(ev)) FAIL() << std::get<BrainError>(ev).message;
    }
    EXPECT_TRUE(spawned);
    EXPECT_EQ(exit->code, 3);
    for (const char* what : {"output reader", "exit watcher", "input writer", "connection's sender"})
        expect_margin(what, SHALLOW_STACK);
}

}  // namespace
}  // namespace kiv
