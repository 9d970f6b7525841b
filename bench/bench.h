#pragma once
// What the benchmark programs share: order statistics of samples, the
// machine's load, CPU time per thread and per process, private socket names,
// and the end of the program (brokers are never stopped, so it ends with
// _exit once its output is flushed).
#include <sched.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/thread.h"

namespace kiv::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The middle sample, or the mean of the two middle ones for an even count; 0 without samples.
inline double median(std::vector<double> samples) {
    if (samples.empty()) return 0.0;
    std::sort(samples.begin(), samples.end());
    std::size_t n = samples.size();
    return n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2.0;
}

// The sample at fraction `p` (0 to 1) of the sorted samples, by nearest rank; 0 without samples.
inline double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0.0;
    std::sort(samples.begin(), samples.end());
    auto rank = static_cast<std::size_t>(p * static_cast<double>(samples.size()) + 0.999999);
    return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

// The 1-, 5- and 15-minute load averages as "l1 l5 l15".
inline std::string load_average() {
    double avg[3] = {0, 0, 0};
    if (::getloadavg(avg, 3) != 3) return "unknown";
    return fmt::format("{:.2f} {:.2f} {:.2f}", avg[0], avg[1], avg[2]);
}

// The 1-minute load average alone, for the summaries.
inline double load_now() {
    double avg[1] = {0};
    return ::getloadavg(avg, 1) == 1 ? avg[0] : 0.0;
}

inline pid_t this_thread_id() { return static_cast<pid_t>(::gettid()); }

// CPU seconds (user and system) of every live thread of this process, by
// thread id. The kernel counts in clock ticks (10 ms on most machines), and a
// thread that has ended is gone from the list.
using ThreadTimes = std::map<pid_t, double>;

inline ThreadTimes thread_times() {
    static const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    ThreadTimes out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(entry.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        // The name in parentheses may hold spaces: the fields start after the last ')'.
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 2));
        std::vector<std::string> f;
        for (std::string s; fields >> s;) f.push_back(s);
        // After the name: state is field 3 of stat(5), utime 14 and stime 15.
        if (f.size() < 13) continue;
        auto tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
        out[tid] = static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) * tick;
    }
    return out;
}

// Takes a later snapshot into `seen`; a thread that has ended since keeps the
// last time read, so sampling now and then loses at most one interval of it.
inline void merge_latest(ThreadTimes& seen, const ThreadTimes& now) {
    for (const auto& [tid, secs] : now) seen[tid] = secs;
}

// The threads of `after` that are not in `before`, in ascending id order
// (which is their start order while ids do not wrap around).
inline std::vector<pid_t> new_threads(const ThreadTimes& before, const ThreadTimes& after) {
    std::vector<pid_t> out;
    for (const auto& [tid, secs] : after) {
        if (!before.contains(tid)) out.push_back(tid);
    }
    return out;
}

// CPU seconds a set of threads used between two snapshots (a thread missing
// from `before` started in between and counts from zero).
inline double cpu_between(const ThreadTimes& before, const ThreadTimes& after, const std::vector<pid_t>& tids) {
    double sum = 0;
    for (pid_t tid : tids) {
        auto a = after.find(tid);
        if (a == after.end()) continue;
        auto b = before.find(tid);
        sum += a->second - (b == before.end() ? 0.0 : b->second);
    }
    return sum;
}

// CPU seconds of the whole process, ended threads included.
inline double process_cpu_seconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
    return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// A socket name of this process alone: "kiv-bench-{pid}-{tag}.sock".
inline std::string private_socket_name(std::string_view tag) {
    return fmt::format("kiv-bench-{}-{}.sock", ::getpid(), tag);
}

// The CPUs this thread may run on, in ascending order.
inline std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> out;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return out;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) out.push_back(cpu);
    }
    return out;
}

// Restricts thread `tid` of this process (0: the calling one) to `cpus`.
// False if the kernel refused.
inline bool pin_thread(pid_t tid, const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    return ::sched_setaffinity(tid, sizeof set, &set) == 0;
}

// Flushes the standard streams and ends the process at once.
[[noreturn]] inline void finish(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(status);
}

// Starts a detached thread of the benchmark; one that cannot start ends the
// run, saying why.
inline void start_thread(std::string_view what, std::function<void()> body) {
    if (auto started = kiv::spawn_thread(what, std::move(body)); !started) {
        std::fprintf(stderr, "%s\n", started.error().text.c_str());
        finish(1);
    }
}

// The value of "--name N" among the arguments, or `fallback`.
inline long option(int argc, char** argv, std::string_view name, long fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (argv[i] == name) return std::strtol(argv[i + 1], nullptr, 10);
    }
    return fallback;
}

}  // namespace kiv::bench
