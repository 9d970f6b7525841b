// Remote streams of the network host, between two processes over loopback so
// that each side's heap is its own: what an idle stream holds on the side
// that opened it and on the side that accepted it (64 streams that carried
// one byte each), and what 60 KiB chunks cost the accepting side on their
// way from the connection into the stream log: heap allocations and bytes
// allocated per chunk, log entries per chunk and the throughput, over five
// runs of 256 chunks (medians, with the load average of each run). The
// chunks go once back to back and once paced, each sent when the one before
// is in the log, so that every read has to wait for its bytes.
//
// "Heap via new" counts what this program's operator new hands out; "all
// heap" is what the C allocator reports in use, the QUIC library's own
// allocations included.
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "bench.h"
#include "crypto/secret.h"
#include "json/parse.h"
#include "json/value.h"
#include "keys/identity.h"
#include "net/nethost.h"
#include "net/pairing/clock.h"

namespace {

std::atomic<std::uint64_t> g_news{0};
std::atomic<std::uint64_t> g_new_bytes{0};
std::atomic<std::int64_t> g_live{0};

void* counted_new(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    g_news.fetch_add(1, std::memory_order_relaxed);
    g_new_bytes.fetch_add(n, std::memory_order_relaxed);
    g_live.fetch_add(static_cast<std::int64_t>(::malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
}

void counted_delete(void* p) noexcept {
    if (p == nullptr) return;
    g_live.fetch_sub(static_cast<std::int64_t>(::malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

// The array and no-throw forms forward to these; aligned ones are not counted.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) { return counted_new(n); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
#pragma GCC diagnostic pop

namespace {

using kiv::bench::Clock;
using kiv::bench::median;
using kiv::bench::seconds_since;
using namespace std::chrono_literals;

constexpr int IDLE_STREAMS = 64;
constexpr int RUNS = 5;
constexpr int CHUNKS = 256;
constexpr std::size_t CHUNK = 60 * 1024;
// Long enough for the endpoints' buffer pools to give back what they no
// longer use, so only what the streams hold stays.
constexpr auto SETTLE = 3s;

struct Heap {
    std::int64_t via_new = 0;
    std::int64_t all = 0;
};

Heap heap_now() {
    struct mallinfo2 mi = ::mallinfo2();
    return {g_live.load(std::memory_order_relaxed), static_cast<std::int64_t>(mi.uordblks + mi.hblkhd)};
}

void write_line(int fd, const std::string& line) {
    std::string s = line + "\n";
    for (std::size_t off = 0; off < s.size();) {
        ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n <= 0) kiv::bench::finish(1);
        off += static_cast<std::size_t>(n);
    }
}

std::string read_line(int fd) {
    std::string s;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') s.push_back(c);
    return s;
}

template <class T>
T expect(std::expected<T, kiv::IoError> r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "%s: %s\n", what, r.error().text.c_str());
        kiv::bench::finish(1);
    }
    return std::move(*r);
}

void expect_sent(kiv::IoResult<void> r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "%s: %s\n", what, r.error().text.c_str());
        kiv::bench::finish(1);
    }
}

std::shared_ptr<kiv::NetHost> start_host() {
    return expect(kiv::NetHost::start(kiv::NetHostConfig::make(kiv::generate_identity())), "net host start");
}

// Polls `done` every millisecond (this is no test: nothing here may take long).
template <class F>
void poll_until(F done) {
    auto deadline = Clock::now() + 60s;
    while (!done()) {
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "gave up waiting\n");
            kiv::bench::finish(1);
        }
        std::this_thread::sleep_for(1ms);
    }
}

// Counts what a stream's log reports without allocating anything.
class Counter final : public kiv::NetSubscriber {
public:
    kiv::NetOffer stream_data(const kiv::NetStreamChunk& chunk, kiv::NetFeed&) override {
        std::lock_guard lock(m_);
        bytes_ += chunk.bytes->size();
        ++entries_;
        cv_.notify_all();
        return kiv::NetOffer::Taken;
    }
    kiv::NetOffer stream_end(const kiv::NetStreamEnd&, kiv::NetFeed&) override {
        std::lock_guard lock(m_);
        ended_ = true;
        cv_.notify_all();
        return kiv::NetOffer::Taken;
    }
    kiv::NetOffer presence(const kiv::NetPresenceRecord&, kiv::NetFeed&) override { return kiv::NetOffer::Taken; }
    kiv::NetOffer missed(const kiv::NetMissed&, kiv::NetFeed&) override { return kiv::NetOffer::Taken; }
    void taken_over(const kiv::NetSlotLost&) override {}

    // Waits until `entries` entries came, or the end.
    void wait_entries(std::size_t entries) {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return entries_ >= entries || ended_; });
    }
    // Waits until `bytes` bytes came, or the end.
    void wait_bytes(std::size_t bytes) {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return bytes_ >= bytes || ended_; });
    }
    void wait_end() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return ended_; });
    }
    std::size_t entries() {
        std::lock_guard lock(m_);
        return entries_;
    }
    std::size_t bytes() {
        std::lock_guard lock(m_);
        return bytes_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::size_t entries_ = 0;
    std::size_t bytes_ = 0;
    bool ended_ = false;
};

// The side that dials and opens every stream.
[[noreturn]] void opener(int in, int out) {
    auto host = start_host();
    auto addr = kiv::json::parse(read_line(in));
    if (!addr) kiv::bench::finish(1);
    auto conn = expect(host->dial(*addr), "dial");
    const std::vector<std::uint8_t> one = {'x'};
    // What the first stream makes once (tables, queues) is no stream's.
    auto warm = expect(host->open_stream(conn.conn_id), "open");
    expect_sent(host->send_stream(warm, one, false), "send");
    write_line(out, "ready");
    if (read_line(in) != "go") kiv::bench::finish(1);

    const Heap base = heap_now();
    for (int i = 0; i < IDLE_STREAMS; ++i) {
        auto id = expect(host->open_stream(conn.conn_id), "open");
        expect_sent(host->send_stream(id, one, false), "send");
    }
    write_line(out, "opened");
    if (read_line(in) != "measure") kiv::bench::finish(1);
    const Heap idle = heap_now();
    write_line(out, fmt::format("{} {}", (idle.via_new - base.via_new) / IDLE_STREAMS,
                                (idle.all - base.all) / IDLE_STREAMS));

    std::vector<std::uint8_t> chunk(CHUNK);
    kiv::random_bytes(chunk);
    for (bool paced : {false, true}) {
        for (int run = 0; run < RUNS; ++run) {
            auto id = expect(host->open_stream(conn.conn_id), "open");
            expect_sent(host->send_stream(id, one, false), "send");
            write_line(out, "chunks");
            if (read_line(in) != "go") kiv::bench::finish(1);
            for (int k = 0; k < CHUNKS; ++k) {
                expect_sent(host->send_stream(id, chunk, false), "send");
                if (paced && read_line(in) != "next") kiv::bench::finish(1);
            }
            expect_sent(host->send_stream(id, {}, true), "finish");
        }
    }
    (void)read_line(in);  // the accepting side is done with us
    kiv::bench::finish(0);
}

struct Run {
    double load = 0;
    double allocs_per_chunk = 0;
    double bytes_per_payload = 0;
    double entries_per_chunk = 0;
    double mbs = 0;
};

}  // namespace

int main() {
    kiv::set_ntp_enabled(false);
    kiv::ensure_sodium();
    // Released by hand at the end: the program ends with _exit.
    auto home = std::make_unique<kiv::testing::TempDir>("kiv-netstream-bench");
    ::setenv("KIV_HOME", home->path().c_str(), 1);
    int down[2];
    int up[2];
    if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) return 1;
    // Before any thread starts, so the child begins with this one alone.
    pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) opener(down[0], up[1]);
    const int in = up[0];
    const int out = down[1];

    auto host = start_host();
    write_line(out, *kiv::json::to_compact(host->local_addr()));
    if (read_line(in) != "ready") kiv::bench::finish(1);
    std::set<std::uint64_t> seen;
    auto logged_all = [&](std::size_t want) {
        poll_until([&] {
            std::size_t logged = 0;
            for (const kiv::NetStreamInfo& r : host->list_streams()) logged += r.next_seq >= 1 ? 1 : 0;
            return logged == want;
        });
        for (const kiv::NetStreamInfo& r : host->list_streams()) seen.insert(r.stream_id);
    };
    logged_all(1);
    std::this_thread::sleep_for(SETTLE);
    const Heap base = heap_now();
    write_line(out, "go");
    if (read_line(in) != "opened") kiv::bench::finish(1);
    logged_all(1 + IDLE_STREAMS);
    std::this_thread::sleep_for(SETTLE);
    const Heap idle = heap_now();
    write_line(out, "measure");
    const std::string opener_idle = read_line(in);
    long opener_new = 0;
    long opener_all = 0;
    if (std::sscanf(opener_idle.c_str(), "%ld %ld", &opener_new, &opener_all) != 2) kiv::bench::finish(1);

    // One run of CHUNKS chunks on a fresh stream of the opening side.
    auto chunk_run = [&](bool paced) {
        if (read_line(in) != "chunks") kiv::bench::finish(1);
        std::uint64_t id = 0;
        poll_until([&] {
            for (const kiv::NetStreamInfo& r : host->list_streams())
                if (!seen.contains(r.stream_id) && r.next_seq >= 1) id = r.stream_id;
            return id != 0;
        });
        seen.insert(id);
        auto counter = std::make_shared<Counter>();
        if (!host->subscribe_stream(id, counter, 0)) kiv::bench::finish(1);
        counter->wait_entries(1);
        Run r;
        r.load = kiv::bench::load_now();
        const std::uint64_t news = g_news.load();
        const std::uint64_t bytes = g_new_bytes.load();
        const std::size_t entries = counter->entries();
        const auto t0 = Clock::now();
        write_line(out, "go");
        for (int k = 0; paced && k < CHUNKS; ++k) {
            counter->wait_bytes(1 + (k + 1) * CHUNK);
            write_line(out, "next");
        }
        counter->wait_end();
        const double secs = seconds_since(t0);
        const double payload = static_cast<double>(CHUNKS) * static_cast<double>(CHUNK);
        if (counter->bytes() != 1 + CHUNKS * CHUNK) {
            std::fprintf(stderr, "the log holds %zu bytes\n", counter->bytes());
            kiv::bench::finish(1);
        }
        r.allocs_per_chunk = static_cast<double>(g_news.load() - news) / CHUNKS;
        r.bytes_per_payload = static_cast<double>(g_new_bytes.load() - bytes) / payload;
        r.entries_per_chunk = static_cast<double>(counter->entries() - entries) / CHUNKS;
        r.mbs = payload / secs / 1e6;
        return r;
    };
    std::vector<Run> streamed;
    std::vector<Run> paced;
    for (int run = 0; run < RUNS; ++run) streamed.push_back(chunk_run(false));
    for (int run = 0; run < RUNS; ++run) paced.push_back(chunk_run(true));
    write_line(out, "done");
    int status = 0;
    ::waitpid(child, &status, 0);

    std::printf("idle remote stream, bytes per stream (%d streams, one byte each):\n", IDLE_STREAMS);
    std::printf("  opening side:   heap via new %6ld  all heap %6ld\n", opener_new, opener_all);
    std::printf("  accepting side: heap via new %6lld  all heap %6lld\n",
                static_cast<long long>((idle.via_new - base.via_new) / IDLE_STREAMS),
                static_cast<long long>((idle.all - base.all) / IDLE_STREAMS));
    std::printf("%d KiB chunks into the accepting side's stream log, %d per run:\n", static_cast<int>(CHUNK >> 10),
                CHUNKS);
    std::printf("chunks  run  load   allocs/chunk  allocated/payload  log entries/chunk    MB/s\n");
    for (const auto* set : {&streamed, &paced}) {
        const char* name = set == &streamed ? "streamed" : "paced";
        for (std::size_t i = 0; i < set->size(); ++i) {
            const Run& r = (*set)[i];
            std::printf("%-8s %3zu  %5.2f  %12.2f  %17.3f  %17.2f  %6.1f\n", name, i + 1, r.load, r.allocs_per_chunk,
                        r.bytes_per_payload, r.entries_per_chunk, r.mbs);
        }
    }
    for (const auto* set : {&streamed, &paced}) {
        auto col = [&](auto f) {
            std::vector<double> v;
            for (const Run& r : *set) v.push_back(f(r));
            return v;
        };
        std::printf("medians, %s: %.2f allocations and %.3f x the payload allocated per chunk, %.2f log entries per "
                    "chunk, %.1f MB/s\n",
                    set == &streamed ? "streamed" : "paced",
                    median(col([](const Run& r) { return r.allocs_per_chunk; })),
                    median(col([](const Run& r) { return r.bytes_per_payload; })),
                    median(col([](const Run& r) { return r.entries_per_chunk; })),
                    median(col([](const Run& r) { return r.mbs; })));
    }
    std::printf("load average at the end: %s\n", kiv::bench::load_average().c_str());
    home.reset();
    kiv::bench::finish(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1);
}
