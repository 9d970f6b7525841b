// Spawn bursts: several clients send "spawn" requests of a short-lived
// program to a real broker (with a network host on loopback) as fast as the
// replies come, while other clients time "net-status" round trips and a
// fresh client connects again and again for one round trip each. The same
// round trips are first timed with no burst, in the same run. Each run
// prints the spawns per second, the observers' median and 99th percentile
// idle and during the burst with their ratios, and the fresh clients'
// median, 99th percentile and slowest; the summary gives the medians over
// the runs.
//
//   bench-spawn_bench [--runs 5] [--spawns 200] [--spawners 4] [--observers 2] [--trips 2000]
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/testing/temp_dir.h"
#include "base/thread.h"
#include "bench.h"
#include "broker/broker.h"
#include "client/brain.h"
#include "keys/identity.h"
#include "net/nethost.h"
#include "net/pairing/clock.h"
#include "proto/msg.h"

namespace {

using kiv::bench::Clock;

template <class T>
T expect(kiv::IoResult<T> r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "%s: %s\n", what, r.error().text.c_str());
        kiv::bench::finish(1);
    }
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

double micros_since(Clock::time_point t0) { return kiv::bench::seconds_since(t0) * 1e6; }

// One "spawn" of the short-lived program, waited for until "spawned"; its
// output and even its "exit" may come first and are passed over.
void spawn_one(kiv::BrainClient& client) {
    kiv::json::Value req{{"program", "/bin/true"}, {"args", kiv::json::Value::array()}, {"rows", 24}, {"cols", 80}};
    expect(client.request("spawn", std::move(req)), "spawn request");
    for (;;) {
        auto ev = expect(client.next_event_blocking(), "spawn reply");
        if (std::holds_alternative<kiv::Spawned>(ev)) return;
        if (auto* err = std::get_if<kiv::BrainError>(&ev)) {
            std::fprintf(stderr, "spawn: %s\n", err->message.c_str());
            kiv::bench::finish(1);
        }
    }
}

// Asks for the listing until no session is left, so that the next phase
// starts without the last burst's children still ending.
void wait_no_sessions(kiv::BrainClient& client) {
    for (;;) {
        expect(client.request("sessions", nullptr), "sessions request");
        for (;;) {
            auto ev = expect(client.next_event_blocking(), "sessions reply");
            if (auto* reply = std::get_if<kiv::SessionsReply>(&ev)) {
                if (reply->sessions.empty()) return;
                break;
            }
        }
        std::this_thread::yield();
    }
}

// Round-trip samples in microseconds: of the observers, and of fresh clients
// (connect plus their first round trip).
struct Samples {
    std::vector<double> observed;
    std::vector<double> fresh;
};

// Runs each observer while `more` (of its count of round trips so far) says
// so, and fresh clients one after another while `more_fresh` (of their count)
// does.
template <class More, class MoreFresh>
Samples time_round_trips(std::vector<kiv::BrainClient>& observers, const std::string& broker_name, More more,
                         MoreFresh more_fresh) {
    std::vector<std::vector<double>> each(observers.size());
    std::vector<double> fresh;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < observers.size(); ++i) {
        threads.emplace_back([&, i] {
            for (long n = 0; more(n); ++n) {
                auto t0 = Clock::now();
                (void)expect(observers[i].net_status(), "net-status");
                each[i].push_back(micros_since(t0));
            }
        });
    }
    threads.emplace_back([&] {
        for (long n = 0; more_fresh(n); ++n) {
            auto t0 = Clock::now();
            auto client = expect(kiv::BrainClient::connect(broker_name), "fresh connect");
            (void)expect(client.net_status(), "fresh net-status");
            fresh.push_back(micros_since(t0));
        }
    });
    for (auto& t : threads) t.join();
    Samples out;
    for (auto& v : each) out.observed.insert(out.observed.end(), v.begin(), v.end());
    out.fresh = std::move(fresh);
    return out;
}

struct Figures {
    double load = 0;
    double spawns_per_second = 0;
    double idle_median = 0, idle_p99 = 0, burst_median = 0, burst_p99 = 0;
    double fresh_idle_median = 0, fresh_burst_median = 0, fresh_burst_p99 = 0, fresh_burst_max = 0;
};

}  // namespace

int main(int argc, char** argv) {
    kiv::set_ntp_enabled(false);
    const long runs = kiv::bench::option(argc, argv, "--runs", 5);
    const long spawns = kiv::bench::option(argc, argv, "--spawns", 200);
    const long spawner_count = kiv::bench::option(argc, argv, "--spawners", 4);
    const long observer_count = kiv::bench::option(argc, argv, "--observers", 2);
    const long trips = kiv::bench::option(argc, argv, "--trips", 2000);

    // Released by hand at the end: the program ends with _exit.
    auto folder = std::make_unique<kiv::testing::TempDir>("kiv-spawn-bench");
    auto host = expect(kiv::NetHost::start(kiv::NetHostConfig::make(kiv::generate_identity())), "net host start");
    const std::string broker_name = kiv::bench::private_socket_name("spawn");
    auto broker = expect(kiv::Broker::bind(broker_name, folder->path() / "effects.log", std::move(host)), "bind broker");
    kiv::bench::start_thread("serve", [broker] { (void)kiv::Broker::serve(broker); });

    std::vector<kiv::BrainClient> spawners;
    for (long i = 0; i < spawner_count; ++i) spawners.push_back(expect(kiv::BrainClient::connect(broker_name), "connect"));
    std::vector<kiv::BrainClient> observers;
    for (long i = 0; i < observer_count; ++i) observers.push_back(expect(kiv::BrainClient::connect(broker_name), "connect"));
    auto lister = expect(kiv::BrainClient::connect(broker_name), "connect");
    for (auto& o : observers) (void)expect(o.net_status(), "net-status");
    spawn_one(spawners.front());
    wait_no_sessions(lister);

    std::printf("spawn bursts of %ld \"/bin/true\" from %ld clients; %ld observers timing net-status, %ld trips each "
                "when idle; one fresh client after another\n",
                spawns, spawner_count, observer_count, trips);
    std::vector<Figures> all;
    for (long run = 1; run <= runs; ++run) {
        Figures f;
        const std::string load = kiv::bench::load_average();
        f.load = kiv::bench::load_now();

        Samples idle = time_round_trips(
            observers, broker_name, [&](long n) { return n < trips; }, [&](long n) { return n < trips / 10; });

        std::atomic<bool> bursting{true};
        std::vector<std::thread> threads;
        const auto t0 = Clock::now();
        for (long i = 0; i < spawner_count; ++i) {
            const long share = spawns / spawner_count + (i < spawns % spawner_count ? 1 : 0);
            threads.emplace_back([&client = spawners[static_cast<std::size_t>(i)], share] {
                for (long n = 0; n < share; ++n) spawn_one(client);
            });
        }
        std::thread watch([&] {
            for (auto& t : threads) t.join();
            f.spawns_per_second = static_cast<double>(spawns) / kiv::bench::seconds_since(t0);
            bursting = false;
        });
        auto during = [&](long) { return bursting.load(); };
        Samples burst = time_round_trips(observers, broker_name, during, during);
        watch.join();
        wait_no_sessions(lister);

        f.idle_median = kiv::bench::median(idle.observed);
        f.idle_p99 = kiv::bench::percentile(idle.observed, 0.99);
        f.burst_median = kiv::bench::median(burst.observed);
        f.burst_p99 = kiv::bench::percentile(burst.observed, 0.99);
        f.fresh_idle_median = kiv::bench::median(idle.fresh);
        f.fresh_burst_median = kiv::bench::median(burst.fresh);
        f.fresh_burst_p99 = kiv::bench::percentile(burst.fresh, 0.99);
        f.fresh_burst_max = kiv::bench::percentile(burst.fresh, 1.0);
        std::printf(
            "run %ld (load %s): %.0f spawns/s | observers idle median %.1f us p99 %.1f us, burst median %.1f us "
            "p99 %.1f us (%zu trips), ratio median %.2f p99 %.2f | fresh client idle median %.1f us, burst median "
            "%.1f us p99 %.1f us max %.1f us (%zu clients)\n",
            run, load.c_str(), f.spawns_per_second, f.idle_median, f.idle_p99, f.burst_median, f.burst_p99,
            burst.observed.size(), f.burst_median / f.idle_median, f.burst_p99 / f.idle_p99, f.fresh_idle_median,
            f.fresh_burst_median, f.fresh_burst_p99, f.fresh_burst_max, burst.fresh.size());
        std::fflush(stdout);
        all.push_back(f);
    }

    auto over_runs = [&](double Figures::*field) {
        std::vector<double> v;
        for (const Figures& f : all) v.push_back(f.*field);
        return kiv::bench::median(std::move(v));
    };
    std::printf(
        "median of %ld runs (load %.2f): %.0f spawns/s | observers idle median %.1f us p99 %.1f us, burst median "
        "%.1f us p99 %.1f us, ratio median %.2f p99 %.2f | fresh client idle median %.1f us, burst median %.1f us "
        "p99 %.1f us max %.1f us\n",
        runs, over_runs(&Figures::load), over_runs(&Figures::spawns_per_second), over_runs(&Figures::idle_median),
        over_runs(&Figures::idle_p99), over_runs(&Figures::burst_median), over_runs(&Figures::burst_p99),
        over_runs(&Figures::burst_median) / over_runs(&Figures::idle_median),
        over_runs(&Figures::burst_p99) / over_runs(&Figures::idle_p99), over_runs(&Figures::fresh_idle_median),
        over_runs(&Figures::fresh_burst_median), over_runs(&Figures::fresh_burst_p99),
        over_runs(&Figures::fresh_burst_max));
    folder.reset();
    kiv::bench::finish(0);
}
