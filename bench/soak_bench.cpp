// Memory soak: a broker with a network host (broker A, in a process of its
// own so that its memory is its own) is driven by mixed brain clients for a
// given time, then left idle with every client gone. The clients, a second
// broker B and short-lived peer hosts run in this process:
//   - session clients: spawn "/bin/cat", attach a viewer, send inputs (every
//     other one with an op id and its "applied"), kill, wait for "exit";
//   - mesh stream clients: A dials B by op id (the dial replayed now and
//     then, a new one every 90 streams), opens streams on it by op id and
//     sends three journaled chunks on each; B opens streams to A and sends
//     one chunk each;
//   - loopback clients: streams on A's loopback connection, one chunk each;
//   - a stream reader: lists A's streams and subscribes to finished ones;
//   - control clients: connect, "net-status", "sessions", disconnect;
//   - peer churn: a fresh host dials A, opens a stream to it, sends, goes.
// Every interval it prints broker A's resident memory, the heap in use
// (mallinfo2: allocated bytes, arena and mmap), the free bytes the
// allocator keeps, its number of arenas and A's threads; then the same idle,
// after the clients have gone, and once more after malloc_trim(0). The stream
// payload A keeps by design (every chunk that reached its stream logs) is
// counted and shown apart.
//
//   bench-soak_bench [--seconds 300] [--idle 30] [--every 10] [--sessions 2] [--streamers 1] [--pace 100]
//                    [--stream-pace 1000] [--wrap "heaptrack -o /tmp/soak"]
//
// --pace is the pause in milliseconds between two rounds of each session and
// control client, --stream-pace the same for each stream client;
// --wrap runs broker A's process under that command (a heap profiler); its
// words are split at spaces.
//
// Broker A is this program again: "--broker NAME FOLDER" serves on the
// socket name and answers the parent's commands on descriptors 3 and 4.
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/testing/temp_dir.h"
#include "base/thread.h"
#include "bench.h"
#include "broker/broker.h"
#include "client/brain.h"
#include "json/b64.h"
#include "keys/identity.h"
#include "net/nethost.h"
#include "net/pairing/clock.h"
#include "proto/msg.h"

namespace {

using kiv::bench::Clock;
using namespace std::chrono_literals;

int g_out = STDOUT_FILENO;
pid_t g_broker_pid = 0;

[[noreturn]] void die(const std::string& text) {
    std::string line = text + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    if (g_broker_pid > 0) ::kill(g_broker_pid, SIGKILL);
    kiv::bench::finish(1);
}

template <class T>
T expect(kiv::IoResult<T> r, const char* what) {
    if (!r) die(std::string(what) + ": " + r.error().text);
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// ---------------------------------------------------------------- broker A's own process

// What broker A reports of its memory.
struct MemStats {
    double rss_kb = 0, anon_kb = 0;
    double threads = 0;
    double arena = 0, hblkhd = 0, uordblks = 0, fordblks = 0;
    double arenas = 0;

    double in_use() const { return uordblks + hblkhd; }
};

// The value after "Name:" in /proc/self/status.
double status_field(const std::string& status, std::string_view name) {
    auto at = status.find(std::string(name) + ":");
    if (at == std::string::npos) return 0;
    return std::strtod(status.c_str() + at + name.size() + 1, nullptr);
}

// The number of arenas malloc_info lists (one <heap> each).
int arena_count() {
    char* buf = nullptr;
    std::size_t len = 0;
    FILE* mem = ::open_memstream(&buf, &len);
    if (mem == nullptr) return 0;
    ::malloc_info(0, mem);
    std::fclose(mem);
    int count = 0;
    for (std::string_view s(buf, len); (s.find("<heap nr=") != std::string_view::npos);) {
        s.remove_prefix(s.find("<heap nr=") + 1);
        ++count;
    }
    std::free(buf);
    return count;
}

std::string stats_line() {
    std::ifstream in("/proc/self/status");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string status = ss.str();
    struct mallinfo2 mi = ::mallinfo2();
    return fmt::format("{} {} {} {} {} {} {} {}\n", status_field(status, "VmRSS"), status_field(status, "RssAnon"),
                       status_field(status, "Threads"), mi.arena, mi.hblkhd, mi.uordblks, mi.fordblks,
                       arena_count());
}

// Broker A: binds, serves, and answers the parent's commands on `cmd`:
// 's' its figures, 't' the same after malloc_trim(0). The end of `cmd` ends it.
[[noreturn]] void broker_main(const std::string& name, const std::filesystem::path& folder, int cmd, int reply) {
    kiv::set_ntp_enabled(false);
    ::fcntl(cmd, F_SETFD, FD_CLOEXEC);
    ::fcntl(reply, F_SETFD, FD_CLOEXEC);
    // The broker writes a line per output chunk to standard error.
    int err = ::open((folder / "broker-a.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    auto host = kiv::NetHost::start(kiv::NetHostConfig::make(kiv::generate_identity()));
    if (!host) ::_exit(2);
    std::filesystem::create_directories(folder / "a");
    auto broker = kiv::Broker::bind(name, folder / "a" / "effects.log", std::move(*host));
    if (!broker) ::_exit(3);
    kiv::bench::start_thread("serve", [b = *broker] { (void)kiv::Broker::serve(b); });
    for (char c = 0; ::read(cmd, &c, 1) == 1;) {
        if (c == 't') ::malloc_trim(0);
        std::string line = stats_line();
        if (::write(reply, line.data(), line.size()) < 0) break;
    }
    ::_exit(0);
}

// The parent's end of broker A's command pipe.
class BrokerProbe {
public:
    BrokerProbe(int cmd, int reply) : cmd_(cmd), reply_(reply) {}

    MemStats ask(char what) {
        std::lock_guard lock(mutex_);
        if (::write(cmd_, &what, 1) != 1) die("broker A is gone");
        std::string line;
        for (char c = 0; c != '\n';) {
            if (::read(reply_, &c, 1) != 1) die("broker A is gone");
            line += c;
        }
        MemStats m;
        std::istringstream in(line);
        in >> m.rss_kb >> m.anon_kb >> m.threads >> m.arena >> m.hblkhd >> m.uordblks >> m.fordblks >> m.arenas;
        return m;
    }

private:
    std::mutex mutex_;
    int cmd_, reply_;
};

// ---------------------------------------------------------------- the clients

struct Counts {
    std::atomic<std::uint64_t> sessions{0}, inputs{0}, mesh_streams{0}, reverse_streams{0}, loopback_streams{0},
        subscriptions{0}, control_conns{0}, peers{0}, errors{0};
    // Stream payload that reached A's stream logs, kept there by design.
    std::atomic<std::uint64_t> logged_bytes{0};
};

std::atomic<std::uint64_t> g_next_op{1};
std::uint64_t next_op() { return g_next_op.fetch_add(1, std::memory_order_relaxed); }

std::string payload(std::size_t n, std::mt19937& rng) {
    std::string s(n, 'x');
    for (char& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
}

// Reads events until one of type T that `pred` accepts (returned), an
// "error" or the end of the connection (none). A gap in a numbered kind is
// no reason to stop.
template <class T, class Pred>
std::optional<T> await(kiv::BrainClient& client, Counts& counts, Pred pred) {
    for (;;) {
        auto ev = client.next_event_blocking();
        if (!ev) {
            if (ev.error().kind == kiv::IoKind::InvalidData) continue;
            return std::nullopt;
        }
        if (auto* hit = std::get_if<T>(&*ev); hit && pred(*hit)) return std::move(*hit);
        if (std::holds_alternative<kiv::BrainError>(*ev)) {
            counts.errors.fetch_add(1, std::memory_order_relaxed);
            return std::nullopt;
        }
    }
}

template <class T>
std::optional<T> await(kiv::BrainClient& client, Counts& counts) {
    return await<T>(client, counts, [](const T&) { return true; });
}

// Reads events until stream `id` has ended, by its finish ("net-stream-eof")
// or otherwise (a notice that ends the subscription: a reset, a lost
// connection, a takeover; one of chunks missed carries `missed_from` and
// goes on), an "error" or the end of the connection.
void await_end(kiv::BrainClient& client, Counts& counts, std::uint64_t id) {
    for (;;) {
        auto ev = client.next_event_blocking();
        if (!ev) {
            if (ev.error().kind == kiv::IoKind::InvalidData) continue;
            return;
        }
        if (const auto* eof = std::get_if<kiv::NetStreamEof>(&*ev); eof && eof->stream_id == id) return;
        if (const auto* notice = std::get_if<kiv::NetSubscriptionNotice>(&*ev);
            notice && notice->stream_id == id && !notice->missed_from) {
            return;
        }
        if (std::holds_alternative<kiv::BrainError>(*ev)) {
            counts.errors.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
}

kiv::BrainClient connect(const std::string& name) {
    for (int i = 0; i < 300; ++i) {
        if (auto c = kiv::BrainClient::connect(name)) return std::move(*c);
        std::this_thread::sleep_for(10ms);
    }
    die("cannot connect to " + name);
}

void session_round(const std::string& a, Counts& counts, std::mt19937& rng) {
    auto ctl = connect(a);
    kiv::json::Value spawn{{"program", "/bin/cat"}, {"args", kiv::json::Value::array()}, {"rows", 24}, {"cols", 80}};
    expect(ctl.request("spawn", std::move(spawn)), "spawn");
    auto spawned = await<kiv::Spawned>(ctl, counts);
    if (!spawned) return;
    const std::uint64_t id = spawned->session_id;
    counts.sessions.fetch_add(1, std::memory_order_relaxed);

    auto viewer = connect(a);
    expect(viewer.request("subscribe", {{"session_id", id}, {"from_seq", 0}, {"intent", "viewer"}}), "subscribe");
    (void)await<kiv::SubscribedReply>(viewer, counts);

    for (int i = 0; i < 20; ++i) {
        kiv::json::Value req{{"session_id", id}, {"data_b64", kiv::json::encode_b64(payload(64, rng) + "\n")}};
        const bool journaled = i % 2 == 0;
        if (journaled) req["op_id"] = next_op();
        expect(ctl.request("input", std::move(req)), "input");
        if (journaled) (void)await<kiv::AppliedEvent>(ctl, counts);
        counts.inputs.fetch_add(1, std::memory_order_relaxed);
    }
    expect(ctl.request("resize", {{"session_id", id}, {"rows", 30}, {"cols", 100}}), "resize");
    expect(ctl.request("kill", {{"session_id", id}}), "kill");
    auto is_ours = [id](const kiv::ExitEvent& e) { return e.session_id == id; };
    (void)await<kiv::ExitEvent>(ctl, counts, is_ours);
    (void)await<kiv::ExitEvent>(viewer, counts, is_ours);
}

// A's streams to B, by op id, on a connection A dials by op id (every tenth
// round replays that dial). A peer grants 100 streams at a time and B never
// ends its halves, so A dials anew after 90 streams.
void mesh_rounds(const std::string& a, const kiv::json::Value& b_addr, Counts& counts, std::mt19937& rng,
                 const std::atomic<bool>& stop, std::chrono::milliseconds pace) {
    auto client = connect(a);
    std::uint64_t dial_op = next_op();
    auto dialed = expect(client.net_dial(b_addr, dial_op), "A dials B");
    for (long round = 0; !stop.load(); ++round) {
        if (round % 90 == 89) {
            dial_op = next_op();
            dialed = expect(client.net_dial(b_addr, dial_op), "A dials B again");
        } else if (round % 10 == 9) {
            (void)expect(client.net_dial(b_addr, dial_op), "A replays its dial");
        }
        expect(client.request("net-stream-open", {{"conn_id", dialed.conn_id}, {"op_id", next_op()}}), "open");
        auto opened = await<kiv::NetStreamOpened>(client, counts);
        if (!opened) continue;
        counts.mesh_streams.fetch_add(1, std::memory_order_relaxed);
        for (int k = 0; k < 3; ++k) {
            kiv::json::Value req{{"stream_id", opened->stream_id},
                                 {"data_b64", kiv::json::encode_b64(payload(4096, rng))},
                                 {"op_id", next_op()},
                                 {"finish", k == 2}};
            expect(client.request("net-stream-send", std::move(req)), "send");
            (void)await<kiv::NetSent>(client, counts);
        }
        std::this_thread::sleep_for(pace);
    }
}

// Opens a stream on the connection and sends one chunk of `size` bytes with
// its end, counted in `streams` and in the payload A logs.
void stream_one_chunk(kiv::BrainClient& client, std::uint64_t conn_id, std::size_t size, Counts& counts,
                      std::mt19937& rng, std::atomic<std::uint64_t>& streams) {
    expect(client.request("net-stream-open", {{"conn_id", conn_id}}), "open");
    auto opened = await<kiv::NetStreamOpened>(client, counts);
    if (!opened) return;
    const std::string data = payload(size, rng);
    expect(client.request("net-stream-send", {{"stream_id", opened->stream_id},
                                              {"data_b64", kiv::json::encode_b64(data)},
                                              {"op_id", next_op()},
                                              {"finish", true}}),
           "send");
    if (await<kiv::NetSent>(client, counts)) {
        streams.fetch_add(1, std::memory_order_relaxed);
        counts.logged_bytes.fetch_add(data.size(), std::memory_order_relaxed);
    }
}

// B's streams to A: one chunk each, logged by A; a new connection after 90
// streams, as above.
void reverse_rounds(const std::string& b, const kiv::json::Value& a_addr, Counts& counts, std::mt19937& rng,
                    const std::atomic<bool>& stop, std::chrono::milliseconds pace) {
    auto client = connect(b);
    auto dialed = expect(client.net_dial(a_addr, std::nullopt), "B dials A");
    for (long round = 0; !stop.load(); ++round) {
        if (round % 90 == 89) dialed = expect(client.net_dial(a_addr, std::nullopt), "B dials A again");
        stream_one_chunk(client, dialed.conn_id, 1024, counts, rng, counts.reverse_streams);
        std::this_thread::sleep_for(pace);
    }
}

// Streams on A's loopback connection: the partner logs what is sent.
void loopback_rounds(const std::string& a, Counts& counts, std::mt19937& rng, const std::atomic<bool>& stop,
                     std::chrono::milliseconds pace) {
    while (!stop.load()) {
        auto client = connect(a);
        expect(client.request("net-dial-loopback", nullptr), "dial loopback");
        auto dialed = await<kiv::NetDialed>(client, counts);
        if (!dialed) continue;
        for (int i = 0; i < 20 && !stop.load(); ++i) {
            stream_one_chunk(client, dialed->conn_id, 2048, counts, rng, counts.loopback_streams);
            std::this_thread::sleep_for(pace);
        }
    }
}

// Lists A's streams and subscribes to a few finished ones not seen yet:
// the replay gives their data and end at once. A new connection every round.
void reader_rounds(const std::string& a, Counts& counts, const std::atomic<bool>& stop) {
    std::uint64_t seen_up_to = 0;
    while (!stop.load()) {
        auto client = connect(a);
        expect(client.request("net-streams", nullptr), "net-streams");
        auto listed = await<kiv::NetStreamsReply>(client, counts);
        if (!listed) continue;
        std::uint64_t highest = seen_up_to;
        int taken = 0;
        for (const kiv::NetStreamInfo& s : listed->streams) {
            if (s.stream_id <= seen_up_to || !s.finished || taken >= 8) continue;
            highest = std::max(highest, s.stream_id);
            ++taken;
            expect(client.request("net-stream-subscribe", {{"stream_id", s.stream_id}, {"from_seq", 0}}), "sub");
            const std::uint64_t id = s.stream_id;
            await_end(client, counts, id);
            counts.subscriptions.fetch_add(1, std::memory_order_relaxed);
        }
        seen_up_to = highest;
        expect(client.request("net-presence-subscribe", {{"from_seq", 0}}), "presence");
        std::this_thread::sleep_for(500ms);
    }
}

void control_rounds(const std::string& a, Counts& counts, const std::atomic<bool>& stop,
                    std::chrono::milliseconds pace) {
    while (!stop.load()) {
        auto client = connect(a);
        (void)expect(client.net_status(), "net-status");
        expect(client.request("sessions", nullptr), "sessions");
        (void)await<kiv::SessionsReply>(client, counts);
        counts.control_conns.fetch_add(1, std::memory_order_relaxed);
        std::this_thread::sleep_for(pace);
    }
}

// A fresh host at a time dials A, opens a stream to it and sends one chunk,
// then goes, closing its connection.
void peer_rounds(const kiv::json::Value& a_addr, Counts& counts, std::mt19937& rng, const std::atomic<bool>& stop) {
    while (!stop.load()) {
        {
            auto peer = expect(kiv::NetHost::start(kiv::NetHostConfig::make(kiv::generate_identity())), "peer");
            auto conn = expect(peer->dial(a_addr), "peer dials A");
            auto stream = expect(peer->open_stream(conn.conn_id), "peer opens a stream");
            const std::string data = payload(1024, rng);
            const std::vector<std::uint8_t> bytes(data.begin(), data.end());
            (void)expect(peer->send_stream(stream, bytes, true), "peer sends");
            counts.logged_bytes.fetch_add(data.size(), std::memory_order_relaxed);
            counts.peers.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::sleep_for(500ms);
        }
        std::this_thread::sleep_for(1500ms);
    }
}

// ---------------------------------------------------------------- figures

constexpr double MB = 1e6;

std::string figures(const MemStats& m) {
    return fmt::format(
        "rss {:.1f} MB (anon {:.1f}) | heap in use {:.1f} MB (arenas {:.1f} MB, mmap {:.1f} MB), free kept in "
        "arenas {:.1f} MB, {:.0f} arenas | {:.0f} threads",
        m.rss_kb * 1024 / MB, m.anon_kb * 1024 / MB, m.in_use() / MB, m.uordblks / MB, m.hblkhd / MB, m.fordblks / MB,
        m.arenas, m.threads);
}

std::string activity(const Counts& c) {
    return fmt::format("sessions {} inputs {} | streams mesh {} from B {} loopback {} peers {} | subscriptions {} "
                       "control conns {} errors {}",
                       c.sessions.load(), c.inputs.load(), c.mesh_streams.load(), c.reverse_streams.load(),
                       c.loopback_streams.load(), c.peers.load(), c.subscriptions.load(), c.control_conns.load(),
                       c.errors.load());
}

void say(const std::string& text) {
    std::string line = text + "\n";
    (void)!::write(g_out, line.data(), line.size());
}

// The words of "--wrap TEXT", split at spaces; none without the option.
std::vector<std::string> wrap_words(int argc, char** argv) {
    std::vector<std::string> out;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) != "--wrap") continue;
        std::istringstream in(argv[i + 1]);
        for (std::string w; in >> w;) out.push_back(w);
    }
    return out;
}

// Starts broker A's process: this program with "--broker", under the wrap
// command if any, with its command pipe as descriptors 3 and 4.
pid_t start_broker_process(const std::vector<std::string>& wrap, const std::string& name,
                           const std::filesystem::path& folder, int cmd, int reply) {
    std::vector<std::string> words = wrap;
    for (std::string w : {std::string("/proc/self/exe"), std::string("--broker"), name, folder.string()})
        words.push_back(std::move(w));
    // The program's own path, read before the fork: /proc/self/exe of a wrap command is not ours.
    std::error_code ec;
    words[wrap.size()] = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    std::vector<char*> args;
    for (std::string& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    // Descriptors 3 and 4 are the pipe's ends, kept across the exec (copied
    // out of the way first: either may be 3 or 4 already).
    int c = ::fcntl(cmd, F_DUPFD_CLOEXEC, 10), r = ::fcntl(reply, F_DUPFD_CLOEXEC, 10);
    if (c < 0 || r < 0 || ::dup2(c, 3) < 0 || ::dup2(r, 4) < 0) ::_exit(126);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--broker") broker_main(argv[2], argv[3], 3, 4);
    const long seconds = kiv::bench::option(argc, argv, "--seconds", 300);
    const long idle = kiv::bench::option(argc, argv, "--idle", 30);
    const long every = std::max(1L, kiv::bench::option(argc, argv, "--every", 10));
    const long session_clients = kiv::bench::option(argc, argv, "--sessions", 2);
    const long streamers = kiv::bench::option(argc, argv, "--streamers", 1);
    const auto pace = std::chrono::milliseconds(kiv::bench::option(argc, argv, "--pace", 100));
    const auto stream_pace = std::chrono::milliseconds(kiv::bench::option(argc, argv, "--stream-pace", 1000));

    // Released by hand at the end: the program ends with _exit.
    auto folder = std::make_unique<kiv::testing::TempDir>("kiv-soak-bench");
    std::filesystem::create_directories(folder->path() / "home");
    ::setenv("KIV_HOME", (folder->path() / "home").c_str(), 1);
    const std::string a_name = kiv::bench::private_socket_name("soak-a");

    int cmd[2], reply[2];
    if (::pipe2(cmd, O_CLOEXEC) != 0 || ::pipe2(reply, O_CLOEXEC) != 0) die("pipe");
    g_broker_pid = start_broker_process(wrap_words(argc, argv), a_name, folder->path(), cmd[0], reply[1]);
    if (g_broker_pid < 0) die("fork");
    ::close(cmd[0]);
    ::close(reply[1]);
    BrokerProbe probe(cmd[1], reply[0]);

    kiv::set_ntp_enabled(false);
    // Broker B's per-chunk lines would drown the figures: standard error
    // goes to a file, the figures to a copy of standard output.
    g_out = ::dup(STDOUT_FILENO);
    int err = ::open((folder->path() / "broker-b.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err >= 0) ::dup2(err, STDERR_FILENO);

    auto b_host = expect(kiv::NetHost::start(kiv::NetHostConfig::make(kiv::generate_identity())), "B's host");
    std::filesystem::create_directories(folder->path() / "b");
    const std::string b_name = kiv::bench::private_socket_name("soak-b");
    auto b_broker = expect(kiv::Broker::bind(b_name, folder->path() / "b" / "effects.log", b_host), "bind B");
    kiv::bench::start_thread("serve", [b_broker] { (void)kiv::Broker::serve(b_broker); });

    kiv::json::Value a_addr, b_addr;
    {
        auto a = connect(a_name);
        a_addr = expect(a.net_status(), "A's status").addr;
        auto b = connect(b_name);
        b_addr = expect(b.net_status(), "B's status").addr;
    }

    // The bench ends by itself even when a client waits for a reply that never comes.
    std::thread([limit = seconds + idle + 120] {
        std::this_thread::sleep_for(std::chrono::seconds(limit));
        die("soak stalled: still running after its time and two minutes");
    }).detach();

    say(fmt::format("soak of broker A (pid {}): {} s of mixed clients ({} session clients, {} of each stream "
                    "client; pace {} ms, streams {} ms), then {} s idle",
                    g_broker_pid, seconds, session_clients, streamers, pace.count(), stream_pace.count(), idle));
    const MemStats start = probe.ask('s');
    say(fmt::format("start (load {}): {}", kiv::bench::load_average(), figures(start)));

    Counts counts;
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    std::uint32_t seed = 1;
    auto rng_for = [&seed] { return std::mt19937(seed++); };
    for (long i = 0; i < session_clients; ++i) {
        clients.emplace_back([&, rng = rng_for()]() mutable {
            while (!stop.load()) {
                session_round(a_name, counts, rng);
                std::this_thread::sleep_for(pace);
            }
        });
    }
    for (long i = 0; i < streamers; ++i) {
        clients.emplace_back(
            [&, rng = rng_for()]() mutable { mesh_rounds(a_name, b_addr, counts, rng, stop, stream_pace); });
        clients.emplace_back(
            [&, rng = rng_for()]() mutable { reverse_rounds(b_name, a_addr, counts, rng, stop, stream_pace); });
        clients.emplace_back([&, rng = rng_for()]() mutable { loopback_rounds(a_name, counts, rng, stop, stream_pace); });
    }
    clients.emplace_back([&] { reader_rounds(a_name, counts, stop); });
    clients.emplace_back([&] { control_rounds(a_name, counts, stop, pace); });
    clients.emplace_back([&, rng = rng_for()]() mutable { peer_rounds(a_addr, counts, rng, stop); });

    const auto t0 = Clock::now();
    for (long t = every; t <= seconds; t += every) {
        std::this_thread::sleep_until(t0 + std::chrono::seconds(t));
        say(fmt::format("t={}s (load {}): {} | {}", t, kiv::bench::load_average(), figures(probe.ask('s')),
                        activity(counts)));
    }
    stop = true;
    for (auto& c : clients) c.join();
    const MemStats stopped = probe.ask('s');
    say(fmt::format("clients gone: {} | {}", figures(stopped), activity(counts)));

    const auto t1 = Clock::now();
    for (long t = every; t <= idle; t += every) {
        std::this_thread::sleep_until(t1 + std::chrono::seconds(t));
        say(fmt::format("idle {}s (load {}): {}", t, kiv::bench::load_average(), figures(probe.ask('s'))));
    }
    const MemStats rested = probe.ask('s');
    std::size_t streams = 0;
    {
        auto a = connect(a_name);
        expect(a.request("net-streams", nullptr), "net-streams");
        if (auto listed = await<kiv::NetStreamsReply>(a, counts)) streams = listed->streams.size();
    }
    const MemStats trimmed = probe.ask('t');
    say(fmt::format("after malloc_trim(0): {}", figures(trimmed)));

    const double ran = static_cast<double>(seconds);
    const double logged = static_cast<double>(counts.logged_bytes.load());
    say(fmt::format("A's stream table: {} streams holding {:.2f} MB of payload (kept by design)", streams,
                    logged / MB));
    say(fmt::format(
        "growth start to idle end: rss {:+.1f} MB ({:+.1f} KB/s of soak), heap in use {:+.1f} MB, free kept in "
        "arenas {:+.1f} MB, arenas {:+.0f}; heap in use beyond the logged payload {:+.1f} MB ({:.0f} B per stream); "
        "malloc_trim gave back {:.1f} MB",
        (rested.rss_kb - start.rss_kb) * 1024 / MB, (rested.rss_kb - start.rss_kb) * 1024 / 1000 / ran,
        (rested.in_use() - start.in_use()) / MB, (rested.fordblks - start.fordblks) / MB,
        rested.arenas - start.arenas, (rested.in_use() - start.in_use() - logged) / MB,
        streams ? (rested.in_use() - start.in_use() - logged) / static_cast<double>(streams) : 0.0,
        (rested.rss_kb - trimmed.rss_kb) * 1024 / MB));

    // The end of its command pipe ends broker A.
    ::close(cmd[1]);
    ::waitpid(g_broker_pid, nullptr, 0);
    folder.reset();
    kiv::bench::finish(0);
}
