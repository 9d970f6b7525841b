#include "broker/broker_sessions.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/fd_limit.h"
#include "base/testing/child.h"
#include "base/testing/lock_holder.h"
#include "base/testing/stderr_capture.h"
#include "base/testing/temp_dir.h"
#include "base/testing/thread_faults.h"
#include "base/testing/wait.h"
#include "base/thread.h"
#include "broker/effect.h"
#include "broker/record.h"
#include "broker/session.h"
#include "json/b64.h"
#include "proto/codec.h"
#include "proto/msg.h"
#include "proto/transport.h"
#include "store/info.h"
#include "store/perch.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using json::Value;

using testing::TempDir;

// Session records go to a data folder of this program's own. It is set before
// any thread starts: broker threads read the environment (and copy it into
// every child they spawn), so no test may change it later.
const TempDir& test_home() {
    static TempDir home("kiv-sessions-home");
    return home;
}
const bool HOME_SET = (::setenv("KIV_HOME", test_home().path().c_str(), 1), true);

// A netless broker on a fresh socket name, served on its own thread; a test
// may shorten the time after which a controller that takes nothing is detached.
struct Served {
    TempDir dir;
    std::string name;
    std::shared_ptr<Broker> broker;

    explicit Served(std::chrono::milliseconds controller_stall = OutputLog::CONTROLLER_STALL) {
        static std::atomic<unsigned> counter{0};
        name = fmt::format("kiv-sessions-test-{}-{}.sock", ::getpid(), counter++);
        auto bound = Broker::bind_with_ring_cap(name, dir.path() / "effects.log", nullptr, Broker::DEFAULT_RING_CAP,
                                                controller_stall);
        EXPECT_TRUE(bound.has_value()) << (bound ? "" : bound.error().text);
        broker = *bound;
        EXPECT_TRUE(spawn_thread("serve", [b = broker] { (void)Broker::serve(b); }));
    }
};

// One brain connection; output frames are gathered per session apart from
// the other frames, so tests can wait for either.
struct Client {
    LocalStream s;
    std::map<std::uint64_t, std::string> output;
    std::map<std::uint64_t, std::uint64_t> next_seq;
    bool gaps_allowed = false;  // a controller that falls behind loses output
    // The kinds of every frame read that names a session, by session.
    std::map<std::uint64_t, std::vector<std::string>> heard;

    explicit Client(Served& served) {
        auto c = connect_local(served.name);
        EXPECT_TRUE(c.has_value());
        s = std::move(*c);
        // A frame that never comes fails the test instead of hanging it.
        EXPECT_TRUE(testing::guard_reads(s.fd()));
        EXPECT_TRUE(send_hello(s, Role::Brain).has_value());
    }

    void send(std::string_view kind, Value payload = nullptr) {
        ASSERT_TRUE(write_frame(s, Envelope::make(kind, std::move(payload))).has_value());
    }

    Envelope read_any() {
        auto e = read_frame(s);
        EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().text);
        if (!e) return Envelope::make("read failed");
        if (e->payload.is_object() && e->payload.contains("session_id"))
            heard[e->payload.at("session_id").get<std::uint64_t>()].push_back(e->kind);
        if (e->kind == "output") {
            std::uint64_t sid = e->payload.at("session_id").get<std::uint64_t>();
            std::uint64_t seq = e->payload.at("seq").get<std::uint64_t>();
            if (!gaps_allowed) {
                EXPECT_EQ(seq, next_seq[sid]) << "output gap";
            }
            next_seq[sid] = seq + 1;
            auto bytes = json::decode_b64(e->payload.at("data_b64").get<std::string>());
            EXPECT_TRUE(bytes.has_value());
            if (bytes) output[sid].append(bytes->begin(), bytes->end());
        }
        return std::move(*e);
    }

    // Frames read ahead while waiting for a reply.
    std::deque<Envelope> pending;

    // The next frame that is not "output" (output is gathered meanwhile), or
    // none once `by` has passed (also while output keeps coming).
    std::optional<Envelope> next_by(std::chrono::steady_clock::time_point by) {
        if (!pending.empty()) {
            Envelope e = std::move(pending.front());
            pending.pop_front();
            return e;
        }
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(by - std::chrono::steady_clock::now());
            pollfd ready{s.fd(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            Envelope e = read_any();
            if (e.kind != "output") return e;
        }
    }

    // As next_by, within the guard: a frame that never comes fails the test
    // with "read failed".
    Envelope next() {
        auto e = next_by(std::chrono::steady_clock::now() + testing::WAIT_LIMIT);
        if (e) return std::move(*e);
        ADD_FAILURE() << "no frame within the guard";
        return Envelope::make("read failed");
    }

    Envelope exchange(std::string_view kind, Value payload = nullptr) {
        send(kind, std::move(payload));
        return next();
    }

    // Reads until the session's output holds `text` `times` times; any other
    // frame that comes meanwhile is passed over.
    void wait_output(std::uint64_t sid, std::string_view text, std::size_t times = 1) {
        while (count(output[sid], text) < times) {
            Envelope e = read_any();
            ASSERT_NE(e.kind, "read failed") << "output so far: " << output[sid];
        }
    }

    static std::size_t count(std::string_view hay, std::string_view needle) {
        std::size_t n = 0;
        for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
        return n;
    }

    // Spawns and reads until "spawned", gathering output (and even "exit")
    // that comes first.
    std::uint64_t spawn(Value payload) {
        Envelope e = exchange("spawn", std::move(payload));
        while (e.kind == "exit") e = next();
        EXPECT_EQ(e.kind, "spawned") << e.payload.dump();
        if (e.kind != "spawned") return 0;
        EXPECT_TRUE(e.payload.at("pid").is_number());
        return e.payload.at("session_id").get<std::uint64_t>();
    }

    // Subscribes; the viewer's first "size" may come before the reply and is
    // kept for next().
    Envelope subscribe(Value payload) {
        send("subscribe", std::move(payload));
        for (;;) {
            Envelope e = read_any();
            if (e.kind == "output") continue;
            if (e.kind != "size") return e;
            pending.push_back(std::move(e));
        }
    }

    Value sessions() {
        Envelope e = exchange("sessions");
        EXPECT_EQ(e.kind, "sessions-reply");
        return e.payload.at("sessions");
    }

    // Asks for the listing until the session is gone from it.
    void wait_gone(std::uint64_t sid) {
        EXPECT_TRUE(testing::wait_until([&] {
            for (const auto& s : sessions())
                if (s.at("session_id").get<std::uint64_t>() == sid) return false;
            return true;
        })) << "session " << sid << " is still listed";
    }
};

Value spawn_req(std::string program, std::vector<std::string> args, Value extra = Value::object()) {
    Value v{{"program", std::move(program)}, {"args", std::move(args)}, {"rows", 24}, {"cols", 80}};
    for (auto& [k, val] : extra.items()) v[k] = val;
    return v;
}

std::string error_text(const Envelope& e) {
    EXPECT_EQ(e.kind, "error") << e.payload.dump();
    return e.payload.value("message", std::string("<no message>"));
}

std::string b64(std::string_view s) { return json::encode_b64(s); }

// A session record for `endpoint` in its perch folder, with `info` in it (its
// id set to the endpoint); the folder.
fs::path put_record(const std::string& endpoint, InfoJson info = {}) {
    const fs::path perch = *perch_dir(endpoint);
    fs::create_directories(perch);
    info.id = endpoint;
    EXPECT_TRUE(write_info(perch, info).has_value());
    return perch;
}

// The controller that `c`'s session listing shows for session `sid`.
Value listed_controller(Client& c, std::uint64_t sid) {
    for (const auto& s : c.sessions()) {
        if (s.at("session_id").get<std::uint64_t>() == sid) return s.at("controller_by");
    }
    return Value("<missing>");
}

TEST(SessionSpawn, OutputThenExitWithItsCodeAndTheIdsGoOn) {
    Served served;
    Client c(served);
    // "spawned" may come after the output and even after "exit".
    c.send("spawn", spawn_req("sh", {"-c", "printf hello; exit 3"}));
    std::optional<std::uint64_t> spawned;
    std::optional<Envelope> exit;
    while (!spawned || !exit) {
        Envelope e = c.next();
        if (e.kind == "spawned") spawned = e.payload.at("session_id").get<std::uint64_t>();
        else if (e.kind == "exit") exit = e;
        else ADD_FAILURE() << e.kind;
    }
    EXPECT_EQ(*spawned, 1u);
    EXPECT_EQ(exit->payload, (Value{{"session_id", 1}, {"code", 3}}));
    // The output came before the exit, and a client told of the exit no
    // longer finds the session.
    EXPECT_EQ(c.output[1], "hello");
    EXPECT_EQ(c.sessions(), Value::array());
    EXPECT_EQ(error_text(c.exchange("input", Value{{"session_id", 1}, {"data_b64", b64("x")}})), "no such session 1");

    EXPECT_EQ(error_text(c.exchange("spawn", spawn_req("/nonexistent/kiv-no-such-program", {}))).rfind("spawn failed: ", 0), 0u);
    std::uint64_t next = c.spawn(spawn_req("sh", {"-c", "exit 0"}));
    EXPECT_EQ(next, 2u);
}

// "exit" is a session's last event: a client that reads only once the
// session has ended gets all of its output first, then "exit".
TEST(SessionSpawn, ExitComesAfterAllOutputAlsoToAClientThatReadsLate) {
    Served served;
    Client late(served), other(served);
    constexpr std::size_t BYTES = 2'000'000;  // far more than the late client's socket holds
    late.send("spawn", spawn_req("sh", {"-c", fmt::format("head -c {} /dev/zero | tr '\\0' y; exit 4", BYTES)}));
    // The other client's listing shows the session once spawned, and no more once it ended.
    ASSERT_TRUE(testing::wait_until([&] { return other.sessions().size() == 1; }));
    ASSERT_TRUE(testing::wait_until([&] { return other.sessions().empty(); }));
    for (;;) {
        Envelope e = late.next();
        if (e.kind == "spawned") continue;
        ASSERT_EQ(e.kind, "exit");
        EXPECT_EQ(e.payload, (Value{{"session_id", 1}, {"code", 4}}));
        break;
    }
    EXPECT_EQ(late.output[1].size(), BYTES);
    EXPECT_EQ(late.output[1].find_first_not_of('y'), std::string::npos);

    // A child that ends right after it writes: its last output is read after
    // its end, and still comes first.
    for (std::uint64_t sid = 2; sid < 100; ++sid) {
        other.send("spawn", spawn_req("printf", {"%0100d", "0"}));
        for (;;) {
            Envelope e = other.next();
            if (e.kind == "spawned") continue;
            ASSERT_EQ(e.kind, "exit");
            ASSERT_EQ(other.output[sid], std::string(100, '0')) << "session " << sid;
            break;
        }
    }
}

// Holds every session's output reader with its chunk in hand, before the
// chunk reaches the log, until released (or until the guard). One lives at a
// time.
class HeldOutput {
public:
    HeldOutput() {
        {
            std::lock_guard lock(state().mutex);
            state().held = true;
            state().chunks = 0;
        }
        set_output_hold(&hold);
    }
    ~HeldOutput() {
        release();
        set_output_hold(nullptr);
    }
    HeldOutput(const HeldOutput&) = delete;
    HeldOutput& operator=(const HeldOutput&) = delete;

    void release() {
        {
            std::lock_guard lock(state().mutex);
            state().held = false;
        }
        state().released.notify_all();
    }
    // How many chunks were held back so far.
    std::size_t chunks_held() const {
        std::lock_guard lock(state().mutex);
        return state().chunks;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable released;
        bool held = false;
        std::size_t chunks = 0;
    };
    static State& state() {
        static State s;
        return s;
    }
    static void hold() {
        std::unique_lock lock(state().mutex);
        if (!state().held) return;
        ++state().chunks;
        state().released.wait_for(lock, testing::WAIT_LIMIT, [] { return !state().held; });
    }
};

// "exit" follows the child's last output even when the output reader takes
// long to hand it on: here the reader holds it back for half the broker's
// bound on the wait for the reader, and nothing of the session comes
// meanwhile.
TEST(SessionExit, ExitWaitsForTheOutputTheReaderHoldsBack) {
    Served served;
    Client c(served);
    HeldOutput held;
    const std::uint64_t sid = c.spawn(spawn_req("sh", {"-c", "printf last; exit 5"}));
    ASSERT_NE(sid, 0u);
    // The child has ended once its session is no longer listed.
    c.wait_gone(sid);
    EXPECT_TRUE(testing::wait_until([&] { return held.chunks_held() == 1; }));
    pollfd ready{c.s.fd(), POLLIN, 0};
    const auto longest = READER_END_BOUND / 2;
    EXPECT_EQ(::poll(&ready, 1, static_cast<int>(longest.count())), 0) << "the session's exit came before its output";
    held.release();
    const Envelope exit = c.next();
    EXPECT_EQ(exit.kind, "exit");
    EXPECT_EQ(exit.payload, (Value{{"session_id", sid}, {"code", 5}}));
    EXPECT_EQ(c.output[sid], "last");
}

// A reader that holds the child's last output past the broker's bound from
// the child's end is taken to be stuck: "exit" goes without that output, and
// a line says so first.
TEST(SessionExit, AReaderHeldPastTheBoundLetsTheExitGoAndALineSaysSo) {
    testing::StderrCapture err;
    Served served;
    Client c(served);
    HeldOutput held;
    const std::uint64_t sid = c.spawn(spawn_req("sh", {"-c", "printf last; exit 5"}));
    ASSERT_NE(sid, 0u);
    const Envelope exit = c.next();
    EXPECT_EQ(exit.payload, (Value{{"session_id", sid}, {"code", 5}})) << exit.kind;
    EXPECT_EQ(held.chunks_held(), 1u);
    EXPECT_EQ(c.output[sid], "");
    EXPECT_NE(err.text().find(fmt::format("SESSION_OUTPUT_CUT: session {}: the output reader had not handed on the "
                                          "child's last output {} ms after its end; \"exit\" goes without what it "
                                          "still holds\n",
                                          sid, READER_END_BOUND.count())),
              std::string::npos)
        << err.text();
}

// Keeps every session's output reader from reading (with nothing in its
// hand) but for the reads allowed, until released (or until the guard). One
// lives at a time.
class HeldReads {
public:
    HeldReads() {
        {
            std::lock_guard lock(state().mutex);
            state().held = true;
            state().allowed = 0;
        }
        set_read_hold(&hold);
    }
    ~HeldReads() {
        release();
        set_read_hold(nullptr);
    }
    HeldReads(const HeldReads&) = delete;
    HeldReads& operator=(const HeldReads&) = delete;

    void allow(std::size_t reads) {
        {
            std::lock_guard lock(state().mutex);
            state().allowed += reads;
        }
        state().changed.notify_all();
    }
    void release() {
        {
            std::lock_guard lock(state().mutex);
            state().held = false;
        }
        state().changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        std::size_t allowed = 0;
    };
    static State& state() {
        static State s;
        return s;
    }
    static void hold() {
        std::unique_lock lock(state().mutex);
        state().changed.wait_for(lock, testing::WAIT_LIMIT, [] { return !state().held || state().allowed > 0; });
        if (state().held && state().allowed > 0) --state().allowed;
    }
};

// Kills the process group the session's child led, with whatever it left
// behind in it.
struct ReapGroup {
    std::optional<pid_t> group;
    ~ReapGroup() {
        if (group) ::kill(-*group, SIGKILL);
    }
};

// More of the child's output than the line discipline's buffer holds (4095
// bytes, all a byte count of it shows) is still in the terminal at the
// child's end, which a process it left behind holds open, and the reader
// takes it only late: "exit" still comes after all of it.
TEST(SessionExit, OutputPastTheLineBufferComesBeforeExitWhileTheTerminalIsHeld) {
    Served served;
    Client c(served), other(served);
    HeldReads held;
    constexpr std::size_t BYTES = 8000;
    c.send("spawn", spawn_req("sh", {"-c", fmt::format("trap '' HUP; sleep 300 & head -c {} /dev/zero | tr '\\0' x; "
                                                        "printf END; exit 4",
                                                        BYTES)}));
    const Envelope spawned = c.next();
    ASSERT_EQ(spawned.kind, "spawned") << spawned.payload.dump();
    const auto sid = spawned.payload.at("session_id").get<std::uint64_t>();
    const ReapGroup reap{spawned.payload.at("pid").get<pid_t>()};
    other.wait_gone(sid);
    // One read takes at most the line discipline's buffer; the rest stays
    // in the terminal for half the broker's bound.
    held.allow(1);
    const auto early = c.next_by(std::chrono::steady_clock::now() + READER_END_BOUND / 2);
    EXPECT_FALSE(early) << early->kind << " came with " << c.output[sid].size() << " bytes of output";
    EXPECT_LT(c.output[sid].size(), BYTES);
    held.release();
    const Envelope exit = c.next();
    EXPECT_EQ(exit.payload, (Value{{"session_id", sid}, {"code", 4}})) << exit.kind;
    EXPECT_TRUE(c.output[sid] == std::string(BYTES, 'x') + "END") << c.output[sid].size();
}

// A process the child left behind that keeps the terminal open, silent, or
// writing, or never reading the answers to the child's cursor queries, holds
// up "exit" only until the reader has handed on what the child wrote, never
// until the broker's bound, which a line would tell; the child's own output
// comes first, and nothing of the session follows the exit.
TEST(SessionExit, AProcessLeftHoldingTheTerminalDelaysExitOnlyBriefly) {
    TempDir dir;
    const fs::path ticks = dir.path() / "ticks";
    struct Case {
        const char* what;
        std::string left_behind;  // a command the child leaves running, its hangup ignored
        std::string before_end;   // what the child does last
        int code;
        bool writes;              // it writes to the terminal, and then a line to `ticks`
    };
    const Case cases[] = {
        {"silent", "sleep 300", "true", 2, false},
        {"writing", fmt::format("while :; do printf .; echo >> '{}'; sleep 0.05; done", ticks.string()), "true", 2,
         true},
        // Raw, as a full-screen program would be: the input is not cut
        // short at a line's length but fills, and then takes nothing.
        {"4000 cursor queries nobody reads the answers to", "sleep 300",
         "stty raw -echo; printf '\\033[6n%.0s' $(seq 4000)", 3, false},
    };
    auto tick_count = [&] { return Client::count(testing::slurp(ticks), "\n"); };
    testing::StderrCapture err;
    Served served;
    Client c(served), other(served);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        c.send("spawn", spawn_req("sh", {"-c", fmt::format("trap '' HUP; ({}) & {}; printf child-done; exit {}",
                                                            k.left_behind, k.before_end, k.code)}));
        std::optional<std::uint64_t> sid;
        ReapGroup reap;
        std::optional<Envelope> exit;
        while (!sid) {
            Envelope e = c.next();
            if (e.kind == "spawned") {
                sid = e.payload.at("session_id").get<std::uint64_t>();
                // What the child left behind shares its process group.
                reap.group = e.payload.at("pid").get<pid_t>();
            } else if (e.kind == "exit") {
                exit = std::move(e);
            } else {
                FAIL() << e.kind;
            }
        }
        if (!exit) exit = c.next();
        EXPECT_EQ(exit->payload, (Value{{"session_id", *sid}, {"code", k.code}})) << exit->kind;
        // Written before the exit goes, when the bound passed first.
        EXPECT_EQ(err.text().find(fmt::format("SESSION_OUTPUT_CUT: session {}:", *sid)), std::string::npos)
            << "the exit waited out the broker's bound";
        EXPECT_NE(c.output[*sid].find("child-done"), std::string::npos) << c.output[*sid].size();
        if (!k.writes) continue;
        // It has written to the terminal since the exit once it has ticked
        // twice more; the next session's exit then comes behind whatever
        // was queued for this one.
        const std::size_t heard = c.heard[*sid].size();
        const std::size_t ticked = tick_count();
        ASSERT_TRUE(testing::wait_until([&] { return tick_count() >= ticked + 2; }));
        const std::uint64_t next = c.spawn(spawn_req("sh", {"-c", "exit 0"}));
        for (Envelope e = c.next(); e.kind != "exit"; e = c.next()) ASSERT_NE(e.kind, "read failed");
        c.wait_gone(next);
        EXPECT_EQ(c.heard[*sid].size(), heard) << "the session was heard of after its exit";
    }
}

// The threads of this program, the broker's among them.
std::size_t thread_count() {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// The open descriptors of this program, and of them those that are the
// master side of a terminal.
struct Descriptors {
    std::size_t open = 0;
    std::set<int> terminals;
};
Descriptors descriptors() {
    Descriptors out;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        ++out.open;
        std::error_code link_ec;
        if (fs::read_symlink(it->path(), link_ec) == "/dev/ptmx") out.terminals.insert(std::stoi(it->path().filename()));
    }
    return out;
}

// Whether a thread of this program waits in poll for room to write to one of
// `fds`, as /proc tells it: the call's descriptors are read from the
// thread's memory at the address the call was given.
bool waiting_to_write(const std::set<int>& fds) {
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0) return false;
    bool waiting = false;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && !waiting && it != fs::directory_iterator();
         it.increment(ec)) {
        std::istringstream call(testing::slurp(it->path() / "syscall"));
        long number = -1;
        std::string at_text, count_text;
        if (!(call >> number >> at_text >> count_text) || (number != SYS_poll && number != SYS_ppoll)) continue;
        const std::uint64_t at = std::stoull(at_text, nullptr, 16);
        const std::uint64_t count = std::min<std::uint64_t>(std::stoull(count_text, nullptr, 16), 8);
        for (std::uint64_t i = 0; i < count && !waiting; ++i) {
            pollfd p{};
            const auto offset = static_cast<off_t>(at + i * sizeof p);
            waiting = ::pread(mem, &p, sizeof p, offset) == sizeof p && fds.contains(p.fd) && (p.events & POLLOUT) != 0;
        }
    }
    ::close(mem);
    return waiting;
}

// A child leaves behind a process that holds the terminal and never reads
// it, and ends: "exit" comes with the child's code, and the session lets go
// of its terminal and of its threads, whatever still waits on the terminal
// (an input write for room in the full input, or the output reader for
// output that never comes), so the broker is back to the threads and
// descriptors it had before the session.
TEST(SessionExit, AChildsEndReleasesItsTerminalWhateverWaitsOnIt) {
    struct Case {
        const char* what;
        const char* left_behind;  // a command the child leaves running, its hangup ignored
        bool input;               // more input than the terminal takes is sent first
    };
    const Case cases[] = {
        {"writing, with an input write waiting for room", "while :; do head -c 20000 /dev/zero | tr '\\0' y; sleep 0.02; done",
         true},
        {"silent, with the output reader waiting", "sleep 300", false},
    };
    TempDir dir;
    Served served;
    Client c(served);
    ASSERT_EQ(c.sessions(), Value::array());  // the connection is served
    const std::size_t idle_threads = thread_count();
    const Descriptors before = descriptors();
    // The connection's sender starts with its first session and stays; the
    // rest of a session that took no input goes with it.
    const std::uint64_t first = c.spawn(spawn_req("cat", {}));
    c.send("kill", Value{{"session_id", first}});
    ASSERT_EQ(c.next().kind, "exit");
    const std::size_t threads = idle_threads + 1;
    ASSERT_TRUE(testing::wait_until([&] { return thread_count() <= threads && descriptors().open <= before.open; }));

    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const fs::path go = dir.path() / k.what;
        // Raw, so the input is not cut short at a line's length but fills,
        // from "ready" on.
        c.send("spawn", spawn_req("sh", {"-c", fmt::format("trap '' HUP; stty raw -echo; printf ready; ({}) & "
                                                            "while [ ! -e '{}' ]; do sleep 0.01; done; exit 3",
                                                            k.left_behind, go.string())}));
        const Envelope spawned = c.next();
        ASSERT_EQ(spawned.kind, "spawned") << spawned.payload.dump();
        const auto sid = spawned.payload.at("session_id").get<std::uint64_t>();
        const ReapGroup reap{spawned.payload.at("pid").get<pid_t>()};
        c.wait_output(sid, "ready");
        if (k.input) {
            c.send("input", Value{{"session_id", sid}, {"data_b64", b64(std::string(128 * 1024, 'i'))}});
            ASSERT_TRUE(testing::wait_until([&] {
                std::set<int> terminal;
                for (int fd : descriptors().terminals)
                    if (!before.terminals.contains(fd)) terminal.insert(fd);
                return waiting_to_write(terminal);
            })) << "the input write never waited";
        }
        { std::ofstream(go).put('\n'); }

        const Envelope exit = c.next();
        EXPECT_EQ(exit.payload, (Value{{"session_id", sid}, {"code", 3}})) << exit.kind;
        std::size_t threads_now = 0;
        std::size_t open_now = 0;
        EXPECT_TRUE(testing::wait_until([&] {
            threads_now = thread_count();
            open_now = descriptors().open;
            return threads_now <= threads && open_now <= before.open;
        })) << threads_now << " threads and " << open_now << " descriptors, " << threads << " and " << before.open
            << " before the session";
    }
}

TEST(SessionSpawn, TheChildGetsExactlyTheRequestedCommand) {
    Served served;
    Client c(served);
    TempDir folder;
    // No shell sees the arguments: "$HOME" and the quote reach printf unchanged.
    std::uint64_t sid = c.spawn(spawn_req("printf", {"[%s][%s]", "a b", "$HOME'"}));
    c.wait_output(sid, "[a b][$HOME']");
    std::uint64_t sid2 = c.spawn(spawn_req("sh", {"-c", "printf '<%s|%s>' \"$KIV_T_VALUE\" \"$(pwd)\""},
                                           Value{{"env", Value{{"KIV_T_VALUE", "v=1 x"}}},
                                                 {"cwd", fs::canonical(folder.path()).string()}}));
    c.wait_output(sid2, fmt::format("<v=1 x|{}>", fs::canonical(folder.path()).string()));
}

TEST(SessionSpawn, UnsafeOrBadRequestsAreRefused) {
    Served served;
    Client c(served);
    struct Case {
        Value payload;
        std::string text;
    };
    const std::string refused = "spawn failed: failed to spawn a child under the pty: ";
    const Case cases[] = {
        {Value{{"program", "sh"}, {"cols", 80}}, "bad spawn payload: missing field `rows`"},
        {spawn_req("sh", {}, Value{{"env", Value{{"A=B", "x"}}}}),
         refused + "an environment variable name holds \"=\" or NUL"},
        {spawn_req("sh", {}, Value{{"env", Value{{std::string("A\0B", 3), "x"}}}}),
         refused + "an environment variable name holds \"=\" or NUL"},
        {spawn_req("sh", {}, Value{{"env", Value{{"A", std::string("x\0y", 3)}}}}),
         refused + "an environment variable value holds NUL"},
        {spawn_req("sh", {std::string("-c\0x", 4)}), refused + "an argument holds NUL"},
        {spawn_req(std::string("sh\0", 3), {}), refused + "the program name holds NUL"},
        {spawn_req("sh", {}, Value{{"cwd", std::string("/\0tmp", 5)}}), refused + "the working folder holds NUL"},
    };
    for (const Case& k : cases) EXPECT_EQ(error_text(c.exchange("spawn", k.payload)), k.text) << k.payload.dump();
    // None of them used up a session id.
    EXPECT_EQ(c.spawn(spawn_req("sh", {"-c", "exit 0"})), 1u);
}

TEST(SessionRequests, UnknownSessionsAndBadFields) {
    Served served;
    Client c(served);
    EXPECT_EQ(error_text(c.exchange("input", Value{{"session_id", 999}, {"data_b64", b64("x")}})), "no such session 999");
    EXPECT_EQ(error_text(c.exchange("resize", Value{{"session_id", 999}, {"rows", 1}, {"cols", 1}})),
              "no such session 999");
    EXPECT_EQ(error_text(c.exchange("kill", Value{{"session_id", 999}})), "no such session 999");
    EXPECT_EQ(error_text(c.exchange("subscribe", Value{{"session_id", 999}, {"from_seq", 0}})), "no such session 999");
    EXPECT_EQ(error_text(c.exchange("input", Value{{"session_id", 1}, {"data_b64", "****"}})),
              "bad input base64: Invalid symbol 42, offset 0.");
    EXPECT_EQ(error_text(c.exchange("endpoint-input", Value{{"endpoint", "e"}, {"data_b64", "a"}})).rfind(
                  "bad endpoint-input base64: ", 0),
              0u);
    EXPECT_EQ(error_text(c.exchange("kill", Value::object())), "bad kill payload: missing field `session_id`");
    // Unsubscribing from an unknown session answers nothing.
    c.send("unsubscribe", Value{{"session_id", 999}});
    EXPECT_EQ(c.exchange("brain-restart").payload, (Value{{"honored", false}}));
    EXPECT_EQ(c.exchange("endpoint-input", Value{{"endpoint", "nobody"}, {"data_b64", b64("x")}}).payload,
              (Value{{"endpoint", "nobody"}, {"delivered", false}}));
}

TEST(SessionInput, OpIdsAreDeliveredOnceAndAckFalseAnswersNothing) {
    Served served;
    Client c(served);
    // Without echo only cat writes, so two lines cannot interleave in the
    // output and each delivery shows exactly once.
    std::uint64_t sid = c.spawn(spawn_req("sh", {"-c", "stty -echo; printf ready; exec cat"}));
    c.wait_output(sid, "ready");
    auto input = [&](std::string text, std::optional<std::uint64_t> op, std::optional<bool> ack = std::nullopt) {
        Value v{{"session_id", sid}, {"data_b64", b64(text)}};
        if (op) v["op_id"] = *op;
        if (ack) v["ack"] = *ack;
        c.send("input", v);
    };
    input("one\n", 5);
    EXPECT_EQ(c.next().payload, (Value{{"session_id", sid}, {"op_id", 5}, {"applied_now", true}}));
    input("one\n", 5);
    EXPECT_EQ(c.next().payload, (Value{{"session_id", sid}, {"op_id", 5}, {"applied_now", false}}));
    input("two\n", 6, false);
    input("two\n", 6, false);
    input("end\n", std::nullopt, true);
    // Nothing answered the last three: the next reply is the listing's.
    EXPECT_EQ(c.exchange("sessions").kind, "sessions-reply");
    c.wait_output(sid, "end");
    EXPECT_EQ(Client::count(c.output[sid], "one"), 1u);
    EXPECT_EQ(Client::count(c.output[sid], "two"), 1u);
    // Raw injection by the empty endpoint reaches a session spawned without one.
    EXPECT_EQ(c.exchange("endpoint-input", Value{{"endpoint", ""}, {"data_b64", b64("inj\n")}}).payload,
              (Value{{"endpoint", ""}, {"delivered", true}}));
    c.wait_output(sid, "inj");
    c.send("kill", Value{{"session_id", sid}});
    EXPECT_EQ(c.next().kind, "exit");
}

// Runs only as the child of AnOpThatTheFullQueueDroppedIsNotRecordedAsApplied,
// started with an input queue depth of 1.
TEST(SessionInput, ChildFillsItsInputQueue) {
    if (std::getenv("KIV_SESSIONS_TEST_QUEUE_CHILD") == nullptr) GTEST_SKIP() << "runs as a child only";
    ::dup2(STDERR_FILENO, STDOUT_FILENO);  // the parent shows gtest's report, not only a status
    Served served;
    const fs::path perch = put_record("bp");
    Client c(served);
    // The child never reads, so the terminal's input fills and the writer blocks.
    std::uint64_t sid = c.spawn(spawn_req("sh", {"-c", "stty raw -echo; printf ready; exec sleep 1000"},
                                          Value{{"endpoint", "bp"}}));
    c.wait_output(sid, "ready");
    const std::string big(65536, 'z');
    std::optional<std::uint64_t> dropped;
    for (std::uint64_t op = 1; op < 1000 && !dropped; ++op) {
        Envelope e = c.exchange("input", Value{{"session_id", sid}, {"data_b64", b64(big)}, {"op_id", op}});
        if (e.kind == "applied") {
            EXPECT_EQ(e.payload, (Value{{"session_id", sid}, {"op_id", op}, {"applied_now", true}}));
            continue;
        }
        EXPECT_EQ(error_text(e), "input enqueue failed: input queue is full");
        dropped = op;
    }
    ASSERT_TRUE(dropped.has_value());
    EXPECT_FALSE(served.broker->journal()->is_applied(EffectKey{sid, *dropped}));
    EXPECT_TRUE(served.broker->journal()->is_applied(EffectKey{sid, *dropped - 1}));
    EXPECT_TRUE(testing::wait_until([&] { return read_info(perch)->input_backpressure == true; }));
    // A retry runs the delivery again: delivered now, or refused again while the queue is full.
    Envelope retry = c.exchange("input", Value{{"session_id", sid}, {"data_b64", b64("x")}, {"op_id", *dropped}});
    if (retry.kind == "applied") {
        EXPECT_EQ(retry.payload, (Value{{"session_id", sid}, {"op_id", *dropped}, {"applied_now", true}}));
    } else {
        EXPECT_EQ(error_text(retry), "input enqueue failed: input queue is full");
    }
    c.send("kill", Value{{"session_id", sid}});
    EXPECT_EQ(c.next().kind, "exit");
}

// The queue depth comes from the environment, which only a new process may
// start with: this program's broker threads read it all the time.
TEST(SessionInput, AnOpThatTheFullQueueDroppedIsNotRecordedAsApplied) {
    testing::ChildOutput child = testing::rerun_self_test(
        "SessionInput.ChildFillsItsInputQueue", {{"KIV_INPUT_QUEUE_DEPTH", "1"}, {"KIV_SESSIONS_TEST_QUEUE_CHILD", "1"}});
    EXPECT_EQ(child.exit_code(), 0) << child.out;
}

TEST(SessionResize, OnlyTheControllerResizesAndViewersHearTheSize) {
    Served served;
    Client ctl(served), viewer(served);
    std::uint64_t sid = ctl.spawn(spawn_req("sh", {"-c", "stty size; read x; stty size; read y"}));
    ctl.wait_output(sid, "24 80");
    Envelope sub = viewer.subscribe(Value{{"session_id", sid}, {"from_seq", 0}, {"intent", "viewer"}});
    EXPECT_EQ(sub.payload, (Value{{"session_id", sid}, {"role", "viewer"}}));
    EXPECT_EQ(viewer.next().payload, (Value{{"session_id", sid}, {"rows", 24}, {"cols", 80}}));
    EXPECT_EQ(error_text(viewer.exchange("resize", Value{{"session_id", sid}, {"rows", 30}, {"cols", 100}})),
              "resize is controller-exclusive: only the interactive controller may resize");
    ctl.send("resize", Value{{"session_id", sid}, {"rows", 30}, {"cols", 100}});
    Envelope size = viewer.next();
    EXPECT_EQ(size.kind, "size");
    EXPECT_EQ(size.payload, (Value{{"session_id", sid}, {"rows", 30}, {"cols", 100}}));
    // Input from a connection that is not the controller is served as well.
    viewer.send("input", Value{{"session_id", sid}, {"data_b64", b64("\n")}});
    ctl.wait_output(sid, "30 100");
    ctl.send("kill", Value{{"session_id", sid}});
    EXPECT_EQ(ctl.next().kind, "exit");
    EXPECT_EQ(viewer.next().kind, "exit");
    ctl.wait_gone(sid);
    EXPECT_EQ(error_text(ctl.exchange("kill", Value{{"session_id", sid}})), fmt::format("no such session {}", sid));
}

TEST(SessionControl, AClosedConnectionDetachesAndAnotherTakesControl) {
    Served served;
    const fs::path perch = put_record("ep");

    Client spawner(served);
    std::uint64_t sid = spawner.spawn(spawn_req("cat", {}, Value{{"endpoint", "ep"}}));
    auto listed_by = [&](Client& c) { return listed_controller(c, sid); };
    EXPECT_EQ(listed_by(spawner), Value(nullptr));
    {
        Client first(served);
        EXPECT_EQ(first.exchange("subscribe", Value{{"session_id", sid}, {"from_seq", 0}, {"by", "alice"}}).payload,
                  (Value{{"session_id", sid}, {"role", "controller"}}));
        EXPECT_EQ(listed_by(first), Value("alice"));
        EXPECT_TRUE(testing::wait_until([&] { return read_info(perch)->driven_by == "alice"; }));
        Client other(served);
        EXPECT_EQ(other.exchange("subscribe", Value{{"session_id", sid}, {"from_seq", 0}, {"by", "bob"}}).payload,
                  (Value{{"session_id", sid}, {"role", "busy_controlled"}, {"by", "alice"}}));
    }
    // Both connections are gone; their clean-up releases the controller.
    EXPECT_TRUE(testing::wait_until([&] { return listed_by(spawner) == Value(nullptr); }));
    EXPECT_TRUE(testing::wait_until([&] { return !read_info(perch)->driven_by; }));
    Client next(served);
    EXPECT_EQ(next.exchange("subscribe", Value{{"session_id", sid}, {"from_seq", 0}, {"by", "bob"}}).payload,
              (Value{{"session_id", sid}, {"role", "controller"}}));
    next.send("input", Value{{"session_id", sid}, {"data_b64", b64("back\n")}});
    next.wait_output(sid, "back", 2);
    EXPECT_EQ(listed_by(next), Value("bob"));
    next.send("kill", Value{{"session_id", sid}});
    EXPECT_EQ(next.next().kind, "exit");
}

// Another program holding a session record's lock holds up no request: not
// the spawn of the record's own session, a subscribe, a connection's end nor
// the spawn after it. Every reply below comes while the lock is held (it is
// let go only after them all), and once it is free the record catches up
// with where the session is by then. The record's lock wait is far beyond
// the guard on each reply, so an update that waited for the lock before the
// reply went would fail the test rather than just slow it.
TEST(SessionRecord, ALockHeldElsewhereHoldsUpNoRequestAndTheRecordCatchesUp) {
    set_record_pacing(RecordPacing{std::chrono::duration_cast<std::chrono::milliseconds>(2 * testing::WAIT_LIMIT)});
    struct Restore {
        ~Restore() { set_record_pacing(RecordPacing{}); }
    } restore;
    Served served;
    InfoJson info;
    info.driven_by = "before";
    info.viewer_count = 9;
    const fs::path perch = put_record("held", info);
    const std::string before = testing::slurp(perch / "info.json");
    testing::LockHolder holder(perch / ".info.lock");

    Client spawner(served);
    const std::uint64_t sid = spawner.spawn(spawn_req("cat", {}, Value{{"endpoint", "held"}}));
    ASSERT_NE(sid, 0u) << "no reply to the spawn while the lock was held";
    auto listed_by = [&](Client& c) { return listed_controller(c, sid); };
    {
        // Controller and viewer at once, then gone.
        Client gone(served);
        EXPECT_EQ(gone.exchange("subscribe", Value{{"session_id", sid}, {"from_seq", 0}, {"by", "alice"}}).payload,
                  (Value{{"session_id", sid}, {"role", "controller"}}));
        EXPECT_EQ(gone.subscribe(Value{{"session_id", sid}, {"from_seq", 0}, {"intent", "viewer"}}).payload,
                  (Value{{"session_id", sid}, {"role", "viewer"}}));
    }
    // The end of its connection has detached it once the listing shows no controller.
    ASSERT_TRUE(testing::wait_until([&] { return listed_by(spawner) == Value(nullptr); }));
    Client other(served);
    const std::uint64_t next = other.spawn(spawn_req("cat", {}));
    Client carol(served), viewer(served);
    EXPECT_EQ(carol.exchange("subscribe", Value{{"session_id", sid}, {"from_seq", 0}, {"by", "carol"}}).payload,
              (Value{{"session_id", sid}, {"role", "controller"}}));
    EXPECT_EQ(viewer.subscribe(Value{{"session_id", sid}, {"from_seq", 0}, {"intent", "viewer"}}).payload,
              (Value{{"session_id", sid}, {"role", "viewer"}}));
    EXPECT_EQ(testing::slurp(perch / "info.json"), before) << "the record was written under a lock held elsewhere";

    holder.release();
    EXPECT_TRUE(testing::wait_until([&] {
        auto now = read_info(perch);
        return now && now->driven_by == "carol" && now->viewer_count == 1u;
    })) << testing::slurp(perch / "info.json");

    carol.send("kill", Value{{"session_id", sid}});
    EXPECT_EQ(carol.next().kind, "exit");
    other.send("kill", Value{{"session_id", next}});
    EXPECT_EQ(other.next().kind, "exit");
}

// Whether the folder watch `watch` (inotify, non-blocking) has reported
// `name` removed by now; reads what is there and never waits.
bool removal_reported(int watch, std::string_view name) {
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const ssize_t n = ::read(watch, buf, sizeof buf);
        if (n <= 0) return false;
        for (const char* at = buf; at < buf + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            if ((event->mask & IN_DELETE) != 0 && event->len > 0 && name == event->name) return true;
            at += sizeof(inotify_event) + event->len;
        }
    }
}

// Runs only as the child of ARecordPastTheFileSizeLimitLeavesTheBrokerServing:
// a broker whose files may not grow past 2 KiB, with SIGXFSZ left to its
// default action, as every process of ours has it.
TEST(SessionRecord, ChildWritesARecordPastTheFileSizeLimit) {
    if (std::getenv("KIV_SESSIONS_TEST_FSIZE_CHILD") == nullptr) GTEST_SKIP() << "runs as a child only";
    ::dup2(STDERR_FILENO, STDOUT_FILENO);  // the parent shows gtest's report, not only a status
    const rlimit limit{2048, RLIM_INFINITY};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    Served served;
    const fs::path perch = put_record("fsize");
    // A removal of the record's temporary file is a write of it that failed.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, perch.c_str(), IN_DELETE), 0);

    Client spawner(served);
    const std::uint64_t sid = spawner.spawn(spawn_req("cat", {}, Value{{"endpoint", "fsize"}}));
    const std::string long_by(3000, 'b');
    {
        Client big(served);
        EXPECT_EQ(big.exchange("subscribe", Value{{"session_id", sid}, {"from_seq", 0}, {"by", long_by}}).payload,
                  (Value{{"session_id", sid}, {"role", "controller"}}));
        // The record with this controller does not fit under the limit.
        EXPECT_TRUE(testing::wait_until([&] { return removal_reported(watch, "info.json.tmp"); }))
            << "the record's write never failed";
        EXPECT_EQ(listed_controller(spawner, sid), Value(long_by));
        auto kept = read_info(perch);
        ASSERT_TRUE(kept.has_value()) << testing::slurp(perch / "info.json");
        EXPECT_FALSE(kept->driven_by.has_value());
    }
    ASSERT_TRUE(testing::wait_until([&] { return listed_controller(spawner, sid) == Value(nullptr); }));
    Client carol(served);
    EXPECT_EQ(carol.exchange("subscribe", Value{{"session_id", sid}, {"from_seq", 0}, {"by", "carol"}}).payload,
              (Value{{"session_id", sid}, {"role", "controller"}}));
    EXPECT_TRUE(testing::wait_until([&] {
        auto now = read_info(perch);
        return now && now->driven_by == "carol";
    })) << testing::slurp(perch / "info.json");
    EXPECT_FALSE(fs::exists(perch / "info.json.tmp"));
    carol.send("kill", Value{{"session_id", sid}});
    EXPECT_EQ(carol.next().kind, "exit");
    ::close(watch);
}

// A client's `by` that makes its session's record larger than the broker's
// file-size limit allows only fails the record's write: the broker is not
// ended by SIGXFSZ and goes on serving, and the record stays whole and
// catches up once it fits again. The limit needs a process of its own.
TEST(SessionRecord, ARecordPastTheFileSizeLimitLeavesTheBrokerServing) {
    testing::ChildOutput child = testing::rerun_self_test("SessionRecord.ChildWritesARecordPastTheFileSizeLimit",
                                                          {{"KIV_SESSIONS_TEST_FSIZE_CHILD", "1"}});
    ASSERT_TRUE(WIFEXITED(child.status)) << "ended by signal " << WTERMSIG(child.status) << "\n" << child.out;
    EXPECT_EQ(child.exit_code(), 0) << child.out;
}

// A viewer and a controller that read nothing while their session pours out
// far more than their sockets and queues hold keep their connections, also
// once the controller has been detached for taking nothing too long (a time
// shortened here). The viewer is evicted: reading again, it gets what was
// queued for it, in order, then "viewer_evicted". The controller gets its
// queued output (with gaps where its queue was full) and is still the
// controller of its other session.
TEST(SessionPause, AViewerAndAControllerPausedPastTheStallKeepTheirConnections) {
    Served served(std::chrono::milliseconds(100));
    const fs::path perch = put_record("paused");
    Client ctl(served), viewer(served);
    ctl.gaps_allowed = true;
    const std::uint64_t quiet = ctl.spawn(spawn_req("cat", {}));
    // It pours until it is killed, so output still comes when the stall time is up.
    const std::uint64_t busy =
        ctl.spawn(spawn_req("sh", {"-c", "read x; exec cat /dev/zero"}, Value{{"endpoint", "paused"}}));
    // A controller with a name shows in the session record, and so does its detach.
    EXPECT_EQ(ctl.exchange("subscribe", Value{{"session_id", busy}, {"from_seq", 0}, {"by", "ctl"}}).payload,
              (Value{{"session_id", busy}, {"role", "controller"}}));
    Envelope sub = viewer.subscribe(Value{{"session_id", busy}, {"from_seq", 0}, {"intent", "viewer"}});
    EXPECT_EQ(sub.payload, (Value{{"session_id", busy}, {"role", "viewer"}}));
    EXPECT_TRUE(testing::wait_until([&] {
        auto now = read_info(perch);
        return now && now->driven_by == "ctl" && now->viewer_count == 1u;
    }));
    ctl.send("input", Value{{"session_id", busy}, {"data_b64", b64("go\n")}});
    // Neither reads until the record shows the viewer evicted and the controller detached.
    ASSERT_TRUE(testing::wait_until([&] {
        auto now = read_info(perch);
        return now && !now->driven_by && !now->viewer_count;
    }));

    EXPECT_EQ(viewer.next().kind, "size");
    Envelope evicted = viewer.next();  // the queued output is gathered on the way
    EXPECT_EQ(evicted.kind, "viewer_evicted");
    EXPECT_EQ(evicted.payload, (Value{{"session_id", busy}}));
    EXPECT_GT(viewer.next_seq[busy], 0u);
    EXPECT_EQ(viewer.exchange("sessions").kind, "sessions-reply");

    ctl.send("resize", Value{{"session_id", quiet}, {"rows", 30}, {"cols", 100}});
    Envelope listed = ctl.exchange("sessions");  // an error here would be the resize's
    EXPECT_EQ(listed.kind, "sessions-reply") << listed.payload.dump();
    EXPECT_GT(ctl.next_seq[busy], 0u);
    for (const auto& s : listed.payload.at("sessions")) {
        if (s.at("session_id") == busy) {
            EXPECT_EQ(s.at("controller_by"), Value(nullptr));
        }
    }

    ctl.send("kill", Value{{"session_id", busy}});
    ctl.send("kill", Value{{"session_id", quiet}});
    for (;;) {
        Envelope e = ctl.next();
        ASSERT_EQ(e.kind, "exit") << e.payload.dump();
        if (e.payload.at("session_id") == quiet) break;
    }
}

// Bytes that wait in the socket for its client to read them.
int unread_bytes(const LocalStream& s) {
    int n = 0;
    return ::ioctl(s.fd(), FIONREAD, &n) == 0 ? n : -1;
}

// A connection whose client has stopped reading, with its socket full, holds
// no broker thread but its own: when 400 sessions it controls are killed, the
// broker is back to the threads it had before they were spawned, give or
// take a few, and a viewer of every session hears each "exit" at once.
TEST(SessionPause, SessionsOfAConnectionThatReadsNothingEndWithoutHoldingThreads) {
    constexpr std::uint64_t SESSIONS = 400;
    // The paused connection's sender and the watcher's, the filler session's
    // three threads, and a few to spare for threads that are ending.
    constexpr std::size_t LEEWAY = 12;
    // Each session holds four descriptors (three on its terminal and its
    // hang-up), more than the usual soft limit allows.
    auto fd_limit = raise_descriptor_limit();
    ASSERT_TRUE(fd_limit.has_value()) << fd_limit.error().text;
    if (*fd_limit < 4 * SESSIONS + 256) GTEST_SKIP() << "the descriptor limit is " << *fd_limit;
    Served served;
    Client paused(served), watcher(served);
    ASSERT_EQ(watcher.sessions(), Value::array());  // both connections are served now
    const std::size_t baseline = thread_count();

    for (std::uint64_t i = 0; i < SESSIONS; ++i) ASSERT_EQ(paused.spawn(spawn_req("cat", {})), i + 1);
    // From here on the paused client reads nothing. Spawned last, this
    // session pours out far more than the paused socket holds.
    paused.send("spawn", spawn_req("sh", {"-c", "head -c 4000000 /dev/zero; exec cat"}));
    const std::uint64_t filler = SESSIONS + 1;
    ASSERT_TRUE(testing::wait_until([&] { return watcher.sessions().size() == filler; }));
    for (std::uint64_t sid = 1; sid <= SESSIONS; ++sid) {
        Envelope sub = watcher.subscribe(Value{{"session_id", sid}, {"from_seq", 0}, {"intent", "viewer"}});
        ASSERT_EQ(sub.payload, (Value{{"session_id", sid}, {"role", "viewer"}}));
    }
    ASSERT_TRUE(testing::wait_until([&] { return unread_bytes(paused.s) > 128 * 1024; }));

    for (std::uint64_t sid = 1; sid <= SESSIONS; ++sid) watcher.send("kill", Value{{"session_id", sid}});
    std::set<std::uint64_t> exited;
    while (exited.size() < SESSIONS) {
        Envelope e = watcher.next();
        if (e.kind == "size") continue;
        ASSERT_EQ(e.kind, "exit") << e.payload.dump();
        exited.insert(e.payload.at("session_id").get<std::uint64_t>());
    }
    std::size_t threads = 0;
    EXPECT_TRUE(testing::wait_until([&] { return (threads = thread_count()) <= baseline + LEEWAY; }))
        << threads << " threads, " << baseline << " before the sessions";
    watcher.send("kill", Value{{"session_id", filler}});
}

TEST(SessionListing, ResumeSeqCountsWhatTheControllerReceived) {
    Served served;
    Client c(served);
    std::uint64_t sid = c.spawn(spawn_req("sh", {"-c", "printf 0; read x; printf 1; read y"}));
    c.wait_output(sid, "0");
    std::uint64_t received = c.next_seq[sid];
    // The count is raised right after each write; ask until it caught up.
    Value list;
    ASSERT_TRUE(testing::wait_until([&] {
        list = c.sessions();
        return list.size() != 1 || list[0].at("resume_seq").get<std::uint64_t>() >= received;
    }));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].at("endpoint"), "");
    EXPECT_EQ(list[0].at("resume_seq").get<std::uint64_t>(), c.next_seq[sid]);
    c.send("kill", Value{{"session_id", sid}});
    EXPECT_EQ(c.next().kind, "exit");
}

// Endpoint names are bounded where they enter: two sessions with 9 MB names
// would make every later listing too large for one frame.
TEST(SessionListing, OversizeSessionTextsAreRefusedAndTheListingStillAnswers) {
    Served served;
    Client c(served);
    for (std::size_t size : {std::size_t{9} << 20, std::size_t{9} << 20, MAX_SESSION_TEXT_LEN + 1}) {
        ASSERT_EQ(error_text(c.exchange("spawn", spawn_req("sh", {"-c", "read x"},
                                                           Value{{"endpoint", std::string(size, 'e')}}))),
                  fmt::format("bad spawn endpoint: {} bytes, more than {}", size, MAX_SESSION_TEXT_LEN));
    }
    const std::string longest(MAX_SESSION_TEXT_LEN, 'e');
    std::uint64_t sid = c.spawn(spawn_req("sh", {"-c", "read x"}, Value{{"endpoint", longest}}));
    EXPECT_EQ(sid, 1u) << "a refused spawn uses up no session id";
    // A `by` is kept as the session's controller_by and listed as well.
    Client other(served);
    for (std::size_t size : {std::size_t{9} << 20, MAX_SESSION_TEXT_LEN + 1}) {
        ASSERT_EQ(error_text(other.subscribe(
                      Value{{"session_id", sid}, {"from_seq", 0}, {"by", std::string(size, 'b')}})),
                  fmt::format("bad subscribe by: {} bytes, more than {}", size, MAX_SESSION_TEXT_LEN));
    }
    const std::string longest_by(MAX_SESSION_TEXT_LEN, 'b');
    ASSERT_EQ(other.subscribe(Value{{"session_id", sid}, {"from_seq", 0}, {"by", longest_by}}).kind, "subscribed");
    Value list = c.sessions();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].at("endpoint"), longest);
    EXPECT_EQ(list[0].at("controller_by"), longest_by);
    // The exit goes to the session's controller, which is now the other client.
    other.send("kill", Value{{"session_id", sid}});
    EXPECT_EQ(other.next().kind, "exit");
}

// Runs only as the child of LinesOfSubscribeAndInject, with the switch on.
TEST(SessionTrace, ChildSubscribesAndInjects) {
    if (std::getenv("KIV_SESSIONS_TEST_TRACE_CHILD") == nullptr) GTEST_SKIP() << "runs as a child only";
    Served served;
    Client c(served);
    std::uint64_t sid = c.spawn(spawn_req("sh", {"-c", "printf ready; read x"}));
    c.wait_output(sid, "ready");
    Client v(served);
    EXPECT_EQ(v.subscribe(Value{{"session_id", sid}, {"from_seq", 0}, {"intent", "viewer"}}).kind,
              "subscribed");
    // The reply goes out before the handler's last trace line; a second request on
    // the same connection is answered only after that line, so none is lost at exit.
    v.send("sessions");
    while (v.next().kind != "sessions-reply") {
    }
    EXPECT_EQ(c.exchange("endpoint-input", Value{{"endpoint", "nobody"}, {"data_b64", b64("x")}}).kind,
              "endpoint-injected");
    c.send("kill", Value{{"session_id", sid}});
    EXPECT_EQ(c.next().kind, "exit");
}

TEST(SessionTrace, LinesOfSubscribeAndInject) {
    testing::ChildOutput child = testing::rerun_self_test(
        "SessionTrace.ChildSubscribesAndInjects", {{"KIV_WEDGE_TRACE", ""}, {"KIV_SESSIONS_TEST_TRACE_CHILD", "1"}});
    std::string err = child.out;
    ASSERT_TRUE(child.exit_code() == 0) << err;
    // The lines of each handler, with measured numbers masked. The two
    // requests run on different connections, so only each handler's own
    // lines keep an order.
    std::vector<std::string> sub, inj;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        line = std::regex_replace(line, std::regex("_us=[0-9]+"), "_us=N");
        line = std::regex_replace(line, std::regex("drain_appends(_so_far)?=[0-9]+"), "drain_appends$1=D");
        if (line.rfind("WEDGE_TRACE subscribe", 0) == 0) sub.push_back(line);
        if (line.rfind("WEDGE_TRACE inject", 0) == 0) inj.push_back(line);
    }
    EXPECT_EQ(sub, (std::vector<std::string>{
                       "WEDGE_TRACE subscribe sid=1 sessions_lock_wait_us=N",
                       "WEDGE_TRACE subscribe sid=1 log_lock_wait_us=N resolve_us=N drain_appends_so_far=D",
                       "WEDGE_TRACE subscribe sid=1 reply_send_us=N",
                   }));
    EXPECT_EQ(inj, (std::vector<std::string>{
                       "WEDGE_TRACE inject ENTER endpoint=nobody drain_appends=D",
                       "WEDGE_TRACE inject LOCK endpoint=nobody sessions_lock_wait_us=N sessions_n=1 "
                       "endpoint_present=false",
                       "WEDGE_TRACE inject ACK delivered=false endpoint=nobody (None-branch: endpoint NOT resolved "
                       "\u2192 registration/visibility race or reaped)",
                   }));
    // The drain count moves while the switch is on: the session's output was drained.
    EXPECT_EQ(err.find("drain_appends_so_far=0"), std::string::npos);
}

// A client's text with a line end, which would start a forged line, and an
// escape, which would steer a terminal; `marker` tells the texts apart.
std::string client_text(std::string_view marker) { return fmt::format("{}\nFORGED: {}\x1b[2J", marker, marker); }
std::string shown_text(std::string_view marker) { return fmt::format("{}\\nFORGED: {}\\u{{1b}}[2J", marker, marker); }

std::string translation_helper(const char* name) {
    return (fs::path(__FILE__).parent_path() / "translation_helpers" / name).string();
}

// Runs only as the child of ClientTextIsEscapedInEveryLine, with the trace
// switch on: every line that shows a client's text is written once.
TEST(SessionDiag, ChildSendsClientTexts) {
    if (std::getenv("KIV_SESSIONS_TEST_DIAG_CHILD") == nullptr) GTEST_SKIP() << "runs as a child only";
    Served served;
    Client c(served);
    const auto inject = [&](std::string_view marker) {
        EXPECT_EQ(c.exchange("endpoint-input", Value{{"endpoint", client_text(marker)}, {"data_b64", b64("x")}}).kind,
                  "endpoint-injected");
    };
    std::vector<std::uint64_t> sids;
    sids.push_back(c.spawn(spawn_req("cat", {}, Value{{"endpoint", client_text("ep-raw")}})));
    inject("ep-raw");
    sids.push_back(c.spawn(spawn_req("cat", {}, Value{{"endpoint", client_text("ep-translated")},
                                                      {"translation_binary", translation_helper("type_back.sh")}})));
    inject("ep-translated");
    sids.push_back(
        c.spawn(spawn_req("cat", {}, Value{{"translation_binary", "/nonexistent/" + client_text("program")}})));
    inject("ep-nobody");
    for (std::uint64_t sid : sids) {
        c.send("kill", Value{{"session_id", sid}});
        EXPECT_EQ(c.next().kind, "exit");
    }
}

TEST(SessionDiag, ClientTextIsEscapedInEveryLine) {
    testing::ChildOutput child = testing::rerun_self_test(
        "SessionDiag.ChildSendsClientTexts", {{"KIV_WEDGE_TRACE", ""}, {"KIV_SESSIONS_TEST_DIAG_CHILD", "1"}});
    ASSERT_TRUE(child.exit_code() == 0) << child.out;
    struct Row {
        const char* marker;
        std::vector<std::string> lines;  // measured numbers masked
    };
    const auto enter = [](const char* m) {
        return "WEDGE_TRACE inject ENTER endpoint=" + shown_text(m) + " drain_appends=D";
    };
    const auto lock = [](const char* m, int sessions, bool present) {
        return fmt::format(
            "WEDGE_TRACE inject LOCK endpoint={} sessions_lock_wait_us=N sessions_n={} endpoint_present={}",
            shown_text(m), sessions, present);
    };
    const Row rows[] = {
        {"ep-raw",
         {enter("ep-raw"), lock("ep-raw", 1, true),
          "ENDPOINT_INJECT:" + shown_text("ep-raw") + " (1 bytes, idle-direct \u2014 activity not yet gated)"}},
        {"ep-translated",
         {enter("ep-translated"), lock("ep-translated", 2, true),
          "ENDPOINT_INJECT:" + shown_text("ep-translated") + " (1 bytes \u2192 translation binary)"}},
        {"program",
         {"TRANSLATION_SPAWN_FAILED:/nonexistent/" + shown_text("program") +
          ": No such file or directory (os error 2) \u2014 degrading to raw inject"}},
        {"ep-nobody",
         {enter("ep-nobody"), lock("ep-nobody", 3, false),
          "WEDGE_TRACE inject ACK delivered=false endpoint=" + shown_text("ep-nobody") +
              " (None-branch: endpoint NOT resolved \u2192 registration/visibility race or reaped)"}},
    };
    std::vector<std::string> lines;
    std::istringstream in(child.out);
    for (std::string line; std::getline(in, line);) {
        line = std::regex_replace(line, std::regex("_us=[0-9]+"), "_us=N");
        line = std::regex_replace(line, std::regex("drain_appends=[0-9]+"), "drain_appends=D");
        EXPECT_NE(line.rfind("FORGED", 0), 0u) << line;
        lines.push_back(std::move(line));
    }
    for (const Row& row : rows) {
        std::vector<std::string> got;
        const std::string forged = fmt::format("FORGED: {}", row.marker);
        for (const std::string& line : lines)
            if (line.find(forged) != std::string::npos) got.push_back(line);
        EXPECT_EQ(got, row.lines) << row.marker;
    }
}

// The children of this process that are not reaped yet (zombies included):
// the processes whose parent it is.
std::size_t children() {
    const std::string self = std::to_string(::getpid());
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string stat = testing::slurp(it->path() / "stat");
        // pid (comm) state ppid ...: the name may hold anything, so read from its end.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state, ppid;
        if (rest >> state >> ppid && ppid == self) ++n;
    }
    return n;
}

// A broker that cannot have a thread for some purpose fails the request that
// needed it, and only that request: the client hears why, a spawn leaves no
// child (the translation program included), no session and no change to its
// record behind, and once threads can be had again the same client does what
// failed without a restart of anything. A connection that gets no thread is
// closed at once with a line, and the listener goes on. The error is all the
// spawner hears of a session that never was, also of a child that writes
// from its first moment.
TEST(ThreadStart, EachThreadThatCannotStartFailsOnlyItsRequest) {
    enum class Ask { Connect, Spawn, SpawnTranslated, Subscribe };
    struct Case {
        std::vector<std::string> refused;
        Ask ask;
        std::string error;    // how the reply's error text begins
        bool writes = false;  // the refused spawn's child writes from its first moment
    };
    const std::string no_thread = "failed to spawn thread for the ";
    const Case cases[] = {
        {{"connection"}, Ask::Connect, ""},
        {{"connection's sender"}, Ask::Spawn, "spawn failed: " + no_thread + "connection's sender: "},
        {{"input writer"}, Ask::Spawn, "spawn failed: " + no_thread + "input writer: "},
        // The spawn that would start the process's record writer, none running.
        {{"session record writer"}, Ask::Spawn, "spawn failed: " + no_thread + "session record writer: "},
        {{"output reader"}, Ask::Spawn, "drain failed: surface i/o failed: " + no_thread + "output reader: "},
        {{"exit watcher"}, Ask::Spawn, "spawn failed: " + no_thread + "exit watcher: "},
        {{"translation output reader"}, Ask::SpawnTranslated,
         "spawn failed: " + no_thread + "translation output reader: "},
        {{"inject worker"}, Ask::SpawnTranslated, "spawn failed: " + no_thread + "inject worker: "},
        // Nor can the killed child's reaper start: the spawn reaps it itself.
        {{"input writer", "reaper"}, Ask::Spawn, "spawn failed: " + no_thread + "input writer: "},
        // A child that writes from its first moment, for the failures that
        // come once its output could be read.
        {{"output reader"}, Ask::Spawn, "drain failed: surface i/o failed: " + no_thread + "output reader: ", true},
        {{"exit watcher"}, Ask::Spawn, "spawn failed: " + no_thread + "exit watcher: ", true},
        {{"translation output reader"}, Ask::SpawnTranslated,
         "spawn failed: " + no_thread + "translation output reader: ", true},
        {{"inject worker"}, Ask::SpawnTranslated, "spawn failed: " + no_thread + "inject worker: ", true},
        {{"connection's sender"}, Ask::Subscribe, "subscribe failed: " + no_thread + "connection's sender: "},
    };
    const std::string translation =
        (fs::path(__FILE__).parent_path() / "translation_helpers" / "drain_input.sh").string();
    InfoJson info;
    info.driven_by = "before";
    const fs::path perch = put_record("no-thread", info);
    const std::string record = testing::slurp(perch / "info.json");
    Served served;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refused.front() + (c.refused.size() > 1 ? " and " + c.refused.back() : "") +
                     (c.writes ? ", a writing child" : ""));
        Value extra{{"endpoint", "no-thread"}};
        if (c.ask == Ask::SpawnTranslated) extra["translation_binary"] = translation;
        const Value req = spawn_req("cat", {}, extra);
        const Value refused_req = c.writes ? spawn_req("yes", {}, extra) : req;
        // Children of the rows before are gone first, so that the count
        // below is of this row's alone.
        ASSERT_TRUE(testing::wait_until([] { return children() == 0; }));
        std::optional<Client> spawner;
        std::uint64_t sid = 0;
        if (c.ask == Ask::Subscribe) {
            spawner.emplace(served);
            sid = spawner->spawn(req);
        }
        const std::size_t before = children();
        if (c.refused.front() == "session record writer") {
            // A writer stays only while it has records, so none is left to
            // serve this row's spawn once the rows before are written.
            set_record_pacing(RecordPacing{.idle_end = std::chrono::milliseconds(0)});
            ASSERT_TRUE(testing::wait_until([] { return testing::threads_named("kiv-record") == 0; }));
            set_record_pacing(RecordPacing{});
        }
        std::optional<Client> client;
        {
            testing::StderrCapture err;
            testing::RefuseThreadStarts refuse(c.refused);
            if (c.ask == Ask::Connect) {
                auto conn = connect_local(served.name);
                ASSERT_TRUE(conn.has_value());
                ASSERT_TRUE(testing::guard_reads(conn->fd()));
                (void)send_hello(*conn, Role::Brain);
                auto frame = read_frame(*conn);
                ASSERT_FALSE(frame.has_value());
                EXPECT_EQ(frame.error().kind, IoKind::UnexpectedEof) << frame.error().text;
                EXPECT_TRUE(testing::wait_until([&] { return refuse.refused() == 1; }));
                EXPECT_TRUE(testing::wait_until([&] {
                    return err.text().find(fmt::format("CONNECTION_DROPPED: {}: {}connection: ",
                                                       localsock::socket_path(served.name).value(), no_thread)) !=
                           std::string::npos;
                })) << err.text();
            } else {
                client.emplace(served);
                const Envelope reply = c.ask == Ask::Subscribe
                                           ? client->exchange("subscribe", Value{{"session_id", sid},
                                                                                 {"from_seq", 0},
                                                                                 {"intent", "viewer"}})
                                           : client->exchange("spawn", refused_req);
                EXPECT_EQ(error_text(reply).rfind(c.error, 0), 0u) << error_text(reply);
                EXPECT_EQ(refuse.refused(), c.refused.size());
                if (c.refused.size() > 1) {
                    EXPECT_EQ(children(), before) << "reaped before the reply";
                }
            }
        }
        EXPECT_TRUE(testing::wait_until([&] { return children() == before; })) << "a child is left";
        if (!client) client.emplace(served);
        if (c.ask == Ask::Subscribe) {
            EXPECT_EQ(listed_controller(*client, sid), Value(nullptr));
            Envelope sub = client->subscribe(Value{{"session_id", sid}, {"from_seq", 0}, {"intent", "viewer"}});
            EXPECT_EQ(sub.payload, (Value{{"session_id", sid}, {"role", "viewer"}}));
            EXPECT_EQ(client->next().kind, "size");
            spawner->send("kill", Value{{"session_id", sid}});
            EXPECT_EQ(spawner->next().kind, "exit");
            continue;
        }
        EXPECT_EQ(client->sessions(), Value::array());
        EXPECT_TRUE(flush_session_records());
        EXPECT_EQ(testing::slurp(perch / "info.json"), record) << "the record heard of a session that never was";
        // Threads can be had again: the same client spawns, on the broker that went on.
        sid = client->spawn(req);
        ASSERT_NE(sid, 0u);
        EXPECT_TRUE(testing::wait_until([&] { return !read_info(perch)->driven_by; }));
        client->send("kill", Value{{"session_id", sid}});
        EXPECT_EQ(client->next().kind, "exit");
        client->wait_gone(sid);
        // The later session's events reach the client only behind whatever
        // was queued for it before.
        for (const auto& [heard_sid, kinds] : client->heard) {
            if (heard_sid == sid) continue;
            std::map<std::string, std::size_t> seen;
            for (const std::string& kind : kinds) ++seen[kind];
            std::string counts;
            for (const auto& [kind, n] : seen) counts += fmt::format(" {} x{}", kind, n);
            ADD_FAILURE() << "the spawner heard of session " << heard_sid << ", which never was:" << counts;
        }
        ASSERT_TRUE(put_record("no-thread", info) == perch);
    }
}

}  // namespace
}  // namespace kiv
