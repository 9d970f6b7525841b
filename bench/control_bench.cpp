// Control round trips: "net-status" answered by a real broker (with a network
// host on loopback) over its local socket, read with the brain client, next
// to a raw ping-pong of frames of the same two sizes over another local
// socket of the same kind, in the same run, with the threads as the
// scheduler places them, all on one CPU, and split over two CPUs (client on
// one, the serving side on the other). Each run prints, per placement, the
// median and the 99th percentile of both, their ratio, the CPU time per
// round trip of the whole process and the load average; the summary gives
// the medians over the runs.
//
//   bench-control_bench [--runs 5] [--trips 20000]
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "base/thread.h"
#include "bench.h"
#include "broker/broker.h"
#include "client/brain.h"
#include "keys/identity.h"
#include "net/nethost.h"
#include "net/pairing/clock.h"
#include "proto/codec.h"
#include "proto/msg.h"

namespace {

using kiv::bench::Clock;

struct Trips {
    std::vector<double> micros;  // one sample per round trip
    double cpu_micros_per_trip = 0;
};

// Times `trips` calls of `one` (a full round trip each, false on failure).
template <class F>
Trips time_trips(long trips, F&& one) {
    Trips out;
    out.micros.reserve(static_cast<std::size_t>(trips));
    const double cpu0 = kiv::bench::process_cpu_seconds();
    for (long i = 0; i < trips; ++i) {
        auto t0 = Clock::now();
        if (!one()) {
            std::fprintf(stderr, "round trip %ld failed\n", i);
            kiv::bench::finish(1);
        }
        out.micros.push_back(kiv::bench::seconds_since(t0) * 1e6);
    }
    out.cpu_micros_per_trip = (kiv::bench::process_cpu_seconds() - cpu0) * 1e6 / static_cast<double>(trips);
    return out;
}

template <class T>
T expect(kiv::IoResult<T> r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "%s: %s\n", what, r.error().text.c_str());
        kiv::bench::finish(1);
    }
    return std::move(*r);
}

// The far end of the raw ping-pong: answers every `request_len` bytes with
// the `reply` bytes until the connection ends.
void serve_raw(kiv::LocalListener& listener, std::size_t request_len, std::string reply) {
    auto conn = expect(kiv::accept_local(listener), "raw accept");
    std::vector<std::uint8_t> request(request_len);
    for (;;) {
        if (!kiv::detail::read_exact(conn, request.data(), request.size())) return;
        if (!kiv::detail::write_all(conn, reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size())) return;
    }
}

struct Figures {
    double load = 0;
    double broker_median = 0, broker_p99 = 0, raw_median = 0, raw_p99 = 0;
    double broker_cpu = 0, raw_cpu = 0;
};

}  // namespace

int main(int argc, char** argv) {
    kiv::set_ntp_enabled(false);
    const long runs = kiv::bench::option(argc, argv, "--runs", 5);
    const long trips = kiv::bench::option(argc, argv, "--trips", 20000);

    // Released by hand at the end: the program ends with _exit.
    auto folder = std::make_unique<kiv::testing::TempDir>("kiv-control-bench");

    auto host = expect(kiv::NetHost::start(kiv::NetHostConfig::make(kiv::generate_identity())), "net host start");
    const std::string broker_name = kiv::bench::private_socket_name("control");
    auto broker = expect(kiv::Broker::bind(broker_name, folder->path() / "effects.log", std::move(host)), "bind broker");
    kiv::bench::start_thread("serve", [broker] { (void)kiv::Broker::serve(broker); });
    auto brain = expect(kiv::BrainClient::connect(broker_name), "brain connect");

    // The raw side carries frames exactly as long as the broker's request and reply.
    auto first = expect(brain.net_status(), "net-status");
    const std::size_t request_len =
        expect(kiv::encode_frame(kiv::Envelope::make("net-status", nullptr)), "encode request").size();
    const std::string reply = expect(kiv::encode_frame(kiv::to_envelope(first)), "encode reply");
    const std::string raw_name = kiv::bench::private_socket_name("raw");
    auto raw_listener = std::make_shared<kiv::LocalListener>(expect(kiv::listen_local(raw_name), "raw listen"));
    kiv::bench::start_thread("raw server", [raw_listener, request_len, reply] { serve_raw(*raw_listener, request_len, reply); });
    auto raw = expect(kiv::connect_local(raw_name), "raw connect");
    const std::string request = expect(kiv::encode_frame(kiv::Envelope::make("net-status", nullptr)), "encode");
    std::vector<std::uint8_t> answer(reply.size());

    auto broker_trip = [&] { return brain.net_status().has_value(); };
    auto raw_trip = [&] {
        return kiv::detail::write_all(raw, reinterpret_cast<const std::uint8_t*>(request.data()), request.size()) &&
               kiv::detail::read_exact(raw, answer.data(), answer.size());
    };
    (void)time_trips(trips / 10, broker_trip);
    (void)time_trips(trips / 10, raw_trip);

    // Where the threads run decides much of a round trip on a virtual
    // machine: waking a thread on an idle CPU can cost far more than the work
    // (the host halts idle CPUs), and the scheduler may keep one pair of
    // threads on one CPU and split the next. So both sides are also timed
    // with every thread on one CPU (the work alone) and with the client on
    // one CPU and every serving thread on another (the work plus one
    // cross-CPU wake each way), besides as the scheduler places them.
    const std::vector<int> cpus = kiv::bench::allowed_cpus();
    const pid_t client = kiv::bench::this_thread_id();
    auto place = [&](const std::vector<int>& client_cpus, const std::vector<int>& serving_cpus) {
        for (const auto& [tid, secs] : kiv::bench::thread_times()) {
            (void)kiv::bench::pin_thread(tid, tid == client ? client_cpus : serving_cpus);
        }
    };
    struct Placement {
        const char* name;
        std::vector<int> client_cpus, serving_cpus;
    };
    std::vector<Placement> placements{{"as placed", cpus, cpus}};
    if (!cpus.empty()) placements.push_back({"one CPU", {cpus[0]}, {cpus[0]}});
    if (cpus.size() >= 2) placements.push_back({"two CPUs", {cpus[0]}, {cpus[1]}});

    std::printf("net-status round trips: request frame %zu bytes, reply frame %zu bytes, %ld trips per side per run\n",
                request_len, reply.size(), trips);
    std::vector<std::vector<Figures>> all(placements.size());
    for (long run = 1; run <= runs; ++run) {
        for (std::size_t p = 0; p < placements.size(); ++p) {
            place(placements[p].client_cpus, placements[p].serving_cpus);
            Figures f;
            const std::string load = kiv::bench::load_average();
            f.load = kiv::bench::load_now();
            Trips b = time_trips(trips, broker_trip);
            Trips r = time_trips(trips, raw_trip);
            f.broker_median = kiv::bench::median(b.micros);
            f.broker_p99 = kiv::bench::percentile(b.micros, 0.99);
            f.raw_median = kiv::bench::median(r.micros);
            f.raw_p99 = kiv::bench::percentile(r.micros, 0.99);
            f.broker_cpu = b.cpu_micros_per_trip;
            f.raw_cpu = r.cpu_micros_per_trip;
            std::printf(
                "run %ld, %-9s (load %s): broker median %.1f us p99 %.1f us | raw median %.1f us p99 %.1f us | "
                "ratio median %.2f p99 %.2f | CPU per trip broker %.1f us raw %.1f us\n",
                run, placements[p].name, load.c_str(), f.broker_median, f.broker_p99, f.raw_median, f.raw_p99,
                f.broker_median / f.raw_median, f.broker_p99 / f.raw_p99, f.broker_cpu, f.raw_cpu);
            std::fflush(stdout);
            all[p].push_back(f);
        }
    }

    for (std::size_t p = 0; p < placements.size(); ++p) {
        auto over_runs = [&](double Figures::*field) {
            std::vector<double> v;
            for (const Figures& f : all[p]) v.push_back(f.*field);
            return kiv::bench::median(std::move(v));
        };
        std::printf(
            "median of %ld runs, %-9s (load %.2f): broker median %.1f us p99 %.1f us | raw median %.1f us p99 %.1f us "
            "| ratio median %.2f p99 %.2f (aim: at most 1.5)\n",
            runs, placements[p].name, over_runs(&Figures::load), over_runs(&Figures::broker_median),
            over_runs(&Figures::broker_p99), over_runs(&Figures::raw_median), over_runs(&Figures::raw_p99),
            over_runs(&Figures::broker_median) / over_runs(&Figures::raw_median),
            over_runs(&Figures::broker_p99) / over_runs(&Figures::raw_p99));
    }
    folder.reset();
    kiv::bench::finish(0);
}
