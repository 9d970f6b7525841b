// Session output throughput: a child that writes 256 MiB to its terminal,
// read four ways in each run:
//   - straight from its pseudo-terminal by the terminal layer's reader (no broker);
//   - by the spawning controller through a broker, with no viewers;
//   - the same with 32 viewers that read as fast as they can;
//   - the same with 32 viewers that read one event every 2 ms.
// Every reader is a brain client in this process. Each run prints the bytes
// per second delivered to the controller (and its ratio to the direct read),
// chunks the controller lost, what each viewer received before any eviction,
// the broker's CPU seconds per GiB of session output with the share of its
// reader (which runs the drain) and sender threads, and the load average.
//
//   bench-output_bench [--runs 3] [--mib 256] [--viewers 32]
//
// The child is this program again: "--child N" waits for one input byte,
// writes N bytes (the last one 'Z', which occurs nowhere else) and waits for
// a second byte before it exits, so the broker's threads are still there when
// their CPU time is read.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "base/thread.h"
#include "bench.h"
#include "broker/broker.h"
#include "broker/broker_sessions.h"
#include "client/brain.h"
#include "json/b64.h"
#include "net/pairing/clock.h"
#include "proto/msg.h"
#include "term/pty.h"
#include "term/reader.h"

namespace {

using kiv::bench::Clock;
using kiv::bench::ThreadTimes;
using namespace std::chrono_literals;

constexpr std::uint8_t READY = 'R';
constexpr std::uint8_t LAST = 'Z';
constexpr double MB = 1e6;
constexpr double GIB = 1024.0 * 1024.0 * 1024.0;
// A scenario in which no reader moved for this long has stalled.
constexpr auto IDLE_LIMIT = 3s;

int g_err = STDERR_FILENO;  // our own diagnostics; fd 2 takes the broker's per-chunk lines

[[noreturn]] void die(const std::string& text) {
    std::string line = text + "\n";
    (void)!::write(g_err, line.data(), line.size());
    kiv::bench::finish(1);
}

template <class T, class E>
T expect(std::expected<T, E> r, const char* what) {
    if (!r) {
        if constexpr (std::is_same_v<E, kiv::IoError>) die(std::string(what) + ": " + r.error().text);
        else die(what);
    }
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// ---------------------------------------------------------------- the child

[[noreturn]] void child_main(std::uint64_t total) {
    termios t{};
    ::tcgetattr(0, &t);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);  // the go byte is neither echoed nor held for a line
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);          // bytes pass unchanged, so counts are exact
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::tcsetattr(0, TCSANOW, &t);
    char c = 0;
    (void)!::write(1, &READY, 1);
    (void)!::read(0, &c, 1);
    std::vector<char> block(64 * 1024);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 25);
    for (std::uint64_t sent = 0; sent < total;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), total - sent));
        if (sent + n == total) block[n - 1] = static_cast<char>(LAST);
        ssize_t w = ::write(1, block.data(), n);
        if (w <= 0) ::_exit(2);
        sent += static_cast<std::uint64_t>(w);
    }
    (void)!::read(0, &c, 1);
    ::_exit(0);
}

std::string self_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) die("cannot read /proc/self/exe");
    return p.string();
}

// ---------------------------------------------------------------- readers

// Tally: what one reader got of the session's output.
struct Tally {
    std::atomic<std::uint64_t> bytes{0};  // output bytes, the ready byte included
    std::uint64_t next_seq = 0;
    std::uint64_t lost = 0;  // chunks missing from the numbering
    std::optional<std::uint64_t> evicted_at;  // bytes held when "viewer_evicted" came
    bool got_last = false;
    bool got_exit = false;
    Clock::time_point last_output;
    std::atomic<bool> done{false};  // the last chunk, an eviction or the exit came

    void take(const kiv::Envelope& env) {
        if (env.kind == "output") {
            auto ev = kiv::json::decode<kiv::OutputEvent>(env.payload);
            if (!ev) die("bad output event");
            auto data = kiv::json::decode_b64(ev->data_b64);
            if (!data) die("bad output base64");
            if (ev->seq > next_seq) lost += ev->seq - next_seq;
            next_seq = ev->seq + 1;
            last_output = Clock::now();
            bytes.fetch_add(data->size(), std::memory_order_relaxed);
            if (!data->empty() && data->back() == LAST) got_last = true;
        } else if (env.kind == "viewer_evicted") {
            evicted_at = bytes.load();
        } else if (env.kind == "exit") {
            got_exit = true;
        }
        if (got_last || evicted_at || got_exit) done.store(true);
    }
};

// Reads envelopes into the tally until one of `kind` (returned) arrives.
kiv::Envelope read_until(kiv::BrainClient& client, Tally& tally, std::string_view kind) {
    for (;;) {
        auto env = expect(client.read_envelope(std::nullopt), "read");
        tally.take(env);
        if (env.kind == kind) return env;
        if (env.kind == "error") die("broker error: " + env.payload.dump());
    }
}

enum class Pace { Full, Slow };

// Reader: one brain client with its tally, read on a thread of its own.
struct Reader {
    explicit Reader(kiv::BrainClient c) : client(std::move(c)) {}
    kiv::BrainClient client;
    Tally tally;
    std::atomic<pid_t> tid{0};
    std::atomic<bool> ended{false};
};

// Reads until the exit, an eviction or the end of the connection; an evicted
// viewer is sent nothing more (not even the exit).
void start_reading(const std::shared_ptr<Reader>& r, Pace pace) {
    kiv::bench::start_thread("viewer reader", [r, pace] {
        r->tid.store(kiv::bench::this_thread_id());
        while (!r->tally.got_exit && !r->tally.evicted_at) {
            auto env = r->client.read_envelope(std::nullopt);
            if (!env) break;
            r->tally.take(*env);
            if (pace == Pace::Slow && env->kind == "output") std::this_thread::sleep_for(2ms);
        }
        r->ended.store(true);
    });
}

// A brain client, and the broker's thread that serves its connection.
struct Connected {
    kiv::BrainClient client;
    pid_t conn_thread = 0;
};

Connected connect_and_wait(const std::string& socket) {
    ThreadTimes before = kiv::bench::thread_times();
    auto c = expect(kiv::BrainClient::connect(socket), "brain connect");
    // Once this is answered the connection thread exists.
    Tally ignored;
    expect(c.request("sessions", nullptr), "sessions");
    (void)read_until(c, ignored, "sessions-reply");
    auto fresh = kiv::bench::new_threads(before, kiv::bench::thread_times());
    return {std::move(c), fresh.empty() ? 0 : fresh.back()};
}

void send_input(kiv::BrainClient& c, std::uint64_t sid, std::string_view bytes) {
    kiv::InputReq req;
    req.session_id = sid;
    req.data_b64 = kiv::json::encode_b64(bytes);
    expect(c.request("input", kiv::json::encode(req)), "input");
}

// ---------------------------------------------------------------- scenarios

// Figures of one scenario.
struct Outcome {
    double secs = 0;
    std::uint64_t delivered = 0;  // bytes of the child's output the controller got
    std::uint64_t chunks = 0;
    std::uint64_t lost = 0;
    bool stalled = false;
    // CPU seconds: the broker's threads, its output reader (which runs the
    // drain), the controller's sender, the viewers' senders, the connection
    // threads; the readers of this program (the main thread included).
    double broker_cpu = 0, reader_cpu = 0, sender_cpu = 0, viewer_senders_cpu = 0, viewer_sender_max = 0;
    double conn_cpu = 0, client_cpu = 0;
    std::vector<std::uint64_t> viewer_bytes;     // viewers never evicted
    std::vector<std::uint64_t> evicted_bytes;    // bytes each evicted viewer had at its eviction
    double mbps() const { return secs > 0 ? static_cast<double>(delivered) / MB / secs : 0.0; }
};

Outcome direct_pty(const std::string& self, std::uint64_t total) {
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        std::uint64_t bytes = 0;
        bool last = false;
        Clock::time_point last_at;
    };
    auto shared = std::make_shared<Shared>();
    auto pty = expect(kiv::spawn_program(self, {"--child", std::to_string(total)}, kiv::pty_size(24, 80),
                                         std::nullopt, {}),
                      "spawn child");
    ThreadTimes before = kiv::bench::thread_times();
    auto handle = expect(kiv::start_pty_reader(*pty, [shared](std::span<const std::byte> chunk) {
                             std::lock_guard lock(shared->m);
                             shared->bytes += chunk.size();
                             if (!chunk.empty() && chunk.back() == std::byte{LAST}) shared->last = true;
                             shared->last_at = Clock::now();
                             shared->cv.notify_all();
                         }),
                         "start reader");
    auto wait = [&](auto pred) {
        std::unique_lock lock(shared->m);
        if (!shared->cv.wait_for(lock, 600s, pred)) die("direct read stalled");
    };
    wait([&] { return shared->bytes >= 1; });
    ThreadTimes t0 = kiv::bench::thread_times();
    std::vector<pid_t> reader = kiv::bench::new_threads(before, t0);
    auto start = Clock::now();
    expect(kiv::write_input(*pty, std::string_view("g")), "go");
    wait([&] { return shared->last; });
    ThreadTimes t1 = kiv::bench::thread_times();
    Outcome out;
    {
        std::lock_guard lock(shared->m);
        out.delivered = shared->bytes - 1;
        out.secs = std::chrono::duration<double>(shared->last_at - start).count();
    }
    out.reader_cpu = kiv::bench::cpu_between(t0, t1, reader);
    expect(kiv::write_input(*pty, std::string_view("q")), "quit");
    (void)kiv::wait_pty(*pty);
    handle.thread.join();
    return out;
}

Outcome through_broker(const std::string& socket, const std::string& self, std::uint64_t total, long viewers,
                       Pace pace) {
    std::vector<pid_t> conn_threads;
    auto connect = [&] {
        Connected c = connect_and_wait(socket);
        conn_threads.push_back(c.conn_thread);
        return std::make_shared<Reader>(std::move(c.client));
    };
    auto kicker = connect();
    auto controller = connect();

    kiv::SpawnReq spawn;
    spawn.program = self;
    spawn.args = {"--child", std::to_string(total)};
    spawn.rows = 24;
    spawn.cols = 80;
    ThreadTimes before_spawn = kiv::bench::thread_times();
    expect(controller->client.request("spawn", kiv::json::encode(spawn)), "spawn");
    auto spawned = expect(
        kiv::json::decode<kiv::Spawned>(read_until(controller->client, controller->tally, "spawned").payload),
        "spawned");
    while (controller->tally.bytes.load() < 1) (void)read_until(controller->client, controller->tally, "output");
    // In start order: input writer, controller sender, exit watcher, output reader.
    std::vector<pid_t> session = kiv::bench::new_threads(before_spawn, kiv::bench::thread_times());
    if (session.size() != 4) die("spawn started " + std::to_string(session.size()) + " threads, not 4");
    const pid_t sender_tid = session[1], reader_tid = session[3];

    std::vector<std::shared_ptr<Reader>> watchers;
    std::vector<pid_t> viewer_senders;
    for (long i = 0; i < viewers; ++i) {
        auto v = connect();
        kiv::SubscribeReq sub;
        sub.session_id = spawned.session_id;
        sub.intent = kiv::AttachIntent::Viewer;
        ThreadTimes before = kiv::bench::thread_times();
        expect(v->client.request("subscribe", kiv::json::encode(sub)), "subscribe");
        (void)read_until(v->client, v->tally, "subscribed");
        for (pid_t tid : kiv::bench::new_threads(before, kiv::bench::thread_times())) viewer_senders.push_back(tid);
        watchers.push_back(std::move(v));
    }

    std::vector<std::shared_ptr<Reader>> all = watchers;
    all.push_back(controller);
    start_reading(controller, Pace::Full);
    for (auto& v : watchers) start_reading(v, pace);
    std::vector<pid_t> clients = {kiv::bench::this_thread_id()};
    for (auto& r : all) {
        while (r->tid.load() == 0) std::this_thread::sleep_for(1ms);
        clients.push_back(r->tid.load());
    }

    const double cpu0 = kiv::bench::process_cpu_seconds();
    const ThreadTimes t0 = kiv::bench::thread_times();
    const auto start = Clock::now();
    send_input(kicker->client, spawned.session_id, "g");

    Outcome out;
    std::uint64_t moved = 0;
    auto last_move = Clock::now();
    // Evicted viewers' senders end before the scenario does: sampled as it runs.
    ThreadTimes t1 = t0;
    for (int tick = 1;; ++tick) {
        std::this_thread::sleep_for(20ms);
        if (tick % 5 == 0) kiv::bench::merge_latest(t1, kiv::bench::thread_times());
        bool done = true;
        std::uint64_t sum = 0;
        for (auto& r : all) {
            done = done && r->tally.done.load();
            sum += r->tally.bytes.load();
        }
        if (done) break;
        if (sum != moved) {
            moved = sum;
            last_move = Clock::now();
        } else if (Clock::now() - last_move > IDLE_LIMIT) {
            out.stalled = true;
            break;
        }
    }
    const double cpu1 = kiv::bench::process_cpu_seconds();
    kiv::bench::merge_latest(t1, kiv::bench::thread_times());

    send_input(kicker->client, spawned.session_id, "q");
    for (auto& r : all) {
        for (int i = 0; i < 500 && !r->ended.load(); ++i) std::this_thread::sleep_for(10ms);
        if (!r->ended.load()) out.stalled = true;  // left blocked; the process ends with _exit
    }

    const Tally& ct = controller->tally;
    out.delivered = ct.bytes.load() - 1;
    out.secs = std::chrono::duration<double>(ct.last_output - start).count();
    out.chunks = ct.next_seq;
    out.lost = ct.lost;
    out.client_cpu = kiv::bench::cpu_between(t0, t1, clients);
    out.broker_cpu = (cpu1 - cpu0) - out.client_cpu;
    out.reader_cpu = kiv::bench::cpu_between(t0, t1, {reader_tid});
    out.sender_cpu = kiv::bench::cpu_between(t0, t1, {sender_tid});
    out.conn_cpu = kiv::bench::cpu_between(t0, t1, conn_threads);
    for (pid_t tid : viewer_senders) {
        double secs = kiv::bench::cpu_between(t0, t1, {tid});
        out.viewer_senders_cpu += secs;
        out.viewer_sender_max = std::max(out.viewer_sender_max, secs);
    }
    for (auto& v : watchers) {
        if (v->tally.evicted_at) out.evicted_bytes.push_back(*v->tally.evicted_at);
        else out.viewer_bytes.push_back(v->tally.bytes.load());
    }
    return out;
}

// ---------------------------------------------------------------- report

std::string spread(std::vector<std::uint64_t> v) {
    if (v.empty()) return "none";
    std::sort(v.begin(), v.end());
    return fmt::format("{} (bytes min {} median {} max {})", v.size(), v.front(), v[v.size() / 2], v.back());
}

void print_broker(const char* label, const Outcome& o, const Outcome& direct, std::uint64_t total) {
    const double gib = static_cast<double>(total) / GIB;
    std::printf("  %-22s controller %.1f MB/s (%.2f of direct), %llu chunks, %llu lost%s\n", label, o.mbps(),
                o.mbps() / direct.mbps(), static_cast<unsigned long long>(o.chunks),
                static_cast<unsigned long long>(o.lost), o.stalled ? "; some reader had not finished when none had moved for 3 s" : "");
    std::printf(
        "  %-22s broker CPU %.2f s/GiB: reader+drain %.2f, controller sender %.2f, viewer senders %.2f "
        "(max %.2f), connection threads %.2f, other %.2f; readers here %.2f s/GiB\n",
        "", o.broker_cpu / gib, o.reader_cpu / gib, o.sender_cpu / gib, o.viewer_senders_cpu / gib,
        o.viewer_sender_max / gib, o.conn_cpu / gib,
        (o.broker_cpu - o.reader_cpu - o.sender_cpu - o.viewer_senders_cpu - o.conn_cpu) / gib, o.client_cpu / gib);
    if (!o.viewer_bytes.empty() || !o.evicted_bytes.empty()) {
        std::printf("  %-22s viewers kept %s; evicted %s\n", "", spread(o.viewer_bytes).c_str(),
                    spread(o.evicted_bytes).c_str());
        // Evictions change how much the viewer senders write: their CPU per
        // GiB they wrote compares runs that kept different numbers of viewers.
        std::uint64_t got = 0;
        for (std::uint64_t b : o.viewer_bytes) got += b;
        for (std::uint64_t b : o.evicted_bytes) got += b;
        if (got > 0) {
            std::printf("  %-22s viewers got %.2f GiB in all; viewer senders %.3f s per GiB they got\n", "",
                        static_cast<double>(got) / GIB, o.viewer_senders_cpu / (static_cast<double>(got) / GIB));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--child") child_main(std::stoull(argv[2]));
    kiv::set_ntp_enabled(false);
    const long runs = kiv::bench::option(argc, argv, "--runs", 3);
    const long mib = kiv::bench::option(argc, argv, "--mib", 256);
    const long viewers = kiv::bench::option(argc, argv, "--viewers", 32);
    const std::uint64_t total = static_cast<std::uint64_t>(mib) << 20;

    // The broker writes a diagnostic line per output chunk to standard error;
    // it goes to /dev/null so that the terminal's speed stays out of the figures.
    g_err = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (g_err < 0 || null < 0 || ::dup2(null, STDERR_FILENO) < 0) die("cannot redirect standard error");
    ::close(null);

    // Released by hand at the end: the program ends with _exit.
    auto folder = std::make_unique<kiv::testing::TempDir>("kiv-output-bench");
    const std::string socket = kiv::bench::private_socket_name("output");
    auto broker = expect(kiv::Broker::bind_netless(socket, folder->path() / "effects.log"), "bind broker");
    kiv::bench::start_thread("serve", [broker] { (void)kiv::Broker::serve(broker); });
    const std::string self = self_path();

    std::printf("session output of %ld MiB, %ld viewers, %ld runs\n", mib, viewers, runs);
    struct Row {
        double load, direct, none, full, slow;
        double cpu_none, cpu_full, cpu_slow;
    };
    std::vector<Row> rows;
    const double gib = static_cast<double>(total) / GIB;
    for (long run = 1; run <= runs; ++run) {
        const std::string load = kiv::bench::load_average();
        const double load1 = kiv::bench::load_now();
        Outcome direct = direct_pty(self, total);
        Outcome none = through_broker(socket, self, total, 0, Pace::Full);
        Outcome full = through_broker(socket, self, total, viewers, Pace::Full);
        Outcome slow = through_broker(socket, self, total, viewers, Pace::Slow);
        std::printf("run %ld (load %s, after %s)\n", run, load.c_str(), kiv::bench::load_average().c_str());
        std::printf("  %-22s %.1f MB/s, reader CPU %.2f s/GiB\n", "direct pty", direct.mbps(), direct.reader_cpu / gib);
        print_broker("no viewers", none, direct, total);
        print_broker("viewers reading", full, direct, total);
        print_broker("viewers slow (2 ms)", slow, direct, total);
        std::fflush(stdout);
        rows.push_back({load1, direct.mbps(), none.mbps(), full.mbps(), slow.mbps(), none.broker_cpu / gib,
                        full.broker_cpu / gib, slow.broker_cpu / gib});
    }

    auto over_runs = [&](double Row::*field) {
        std::vector<double> v;
        for (const Row& r : rows) v.push_back(r.*field);
        return kiv::bench::median(std::move(v));
    };
    const double direct = over_runs(&Row::direct);
    std::printf(
        "median of %ld runs (load %.2f): direct %.1f MB/s | no viewers %.1f MB/s = %.2f (aim 0.8), %.2f broker "
        "CPU s/GiB | %ld viewers reading %.1f MB/s = %.2f (aim 0.5), %.2f s/GiB | slow viewers %.1f MB/s = "
        "%.2f, %.2f s/GiB\n",
        runs, over_runs(&Row::load), direct, over_runs(&Row::none), over_runs(&Row::none) / direct,
        over_runs(&Row::cpu_none), viewers, over_runs(&Row::full), over_runs(&Row::full) / direct,
        over_runs(&Row::cpu_full), over_runs(&Row::slow), over_runs(&Row::slow) / direct, over_runs(&Row::cpu_slow));
    folder.reset();
    kiv::bench::finish(0);
}
