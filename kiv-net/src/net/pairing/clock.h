#pragma once
// The ceremony clock. Pairing codes change every 30 seconds, so two machines
// must agree on the time to pair; this clock reads the local Unix seconds and
// adds a correction asked of an SNTP server, remembered for 15 minutes. The
// local clock itself is left alone. A ceremony takes its clock when it
// starts (ceremony_clock) and keeps the one offset to its end; one that
// starts while the process's first query is still out waits for its answer,
// as a task, never holding the thread that runs it.
//
// The correction has a process-wide switch that starts on; with it off no
// time server is ever asked. A network host bound to loopback turns it off,
// any other bind mode turns it on, so the host started last decides.
// KIV_NTP_SERVER chooses the server: unset (or not UTF-8) means the two
// built-in public servers in order, "off" means none, anything else is the
// one "host:port" entry to ask.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/io_error.h"
#include "base/unix_time.h"  // unix_now_secs: the system clock it corrects
#include "rt/sync.h"
#include "rt/task.h"

namespace kiv {

// Stores the process-wide time-server correction switch.
void set_ntp_enabled(bool on);

// The switch as last stored; true before any call to set_ntp_enabled.
bool ntp_enabled();

inline constexpr std::array<std::string_view, 2> BUILTIN_NTP_SERVERS = {"time.cloudflare.com:123", "pool.ntp.org:123"};
// Bounds the name lookup, the send and the receive of one server's query, each.
inline constexpr std::chrono::milliseconds SNTP_TIMEOUT{1500};
inline constexpr std::chrono::seconds NTP_CACHE_LIFETIME{900};
// Seconds from 1900-01-01, where SNTP counts from, to 1970-01-01.
inline constexpr std::uint64_t NTP_TO_UNIX_SECS = 2'208'988'800;
inline constexpr std::size_t SNTP_PACKET_LEN = 48;
// A reply must reach at least to the end of the transmit seconds.
inline constexpr std::size_t SNTP_MIN_REPLY_LEN = 44;

// The client request: version 4, mode 3, everything else zero.
std::array<std::uint8_t, SNTP_PACKET_LEN> sntp_request();

// The transmit time of a received reply as Unix seconds; none when fewer than
// 44 bytes arrived or the time lies before 1970. Bytes after the transmit
// seconds are not looked at.
std::optional<std::uint64_t> parse_sntp_reply(std::span<const std::uint8_t> received);

// Asks one server ("host:port") over IPv4 from a fresh socket on a port the
// system picks; only a datagram from the address the request went to is
// taken, cut to 48 bytes. `timeout` bounds the name lookup, the send and the
// receive each.
// None for any failure: a malformed entry, resolution, the socket, a timeout,
// a short or too early reply.
std::optional<std::uint64_t> query_sntp_server(std::string_view server, std::chrono::milliseconds timeout);

// The servers query_ntp_offset asks, in order, as the switch and
// KIV_NTP_SERVER say; none when it asks nobody.
std::optional<std::vector<std::string>> ntp_servers();

// Server time minus local time from the first of `servers` that answers
// (each asked with SNTP_TIMEOUT), `unix_now` read after its answer; the
// others are passed over silently. None when no server answers.
std::optional<std::int64_t> ntp_offset_from(const std::vector<std::string>& servers,
                                            const std::function<std::uint64_t()>& unix_now);

// ntp_offset_from (ntp_servers (), unix_now_secs), or none when ntp_servers
// gives none. Blocks for up to 4.5 s per server.
std::optional<std::int64_t> query_ntp_offset();

// The longest one query_ntp_offset can take: the name lookup, the send and
// the receive of each built-in server. A ceremony waits no longer than this
// for the first answer.
inline constexpr std::chrono::milliseconds NTP_QUERY_BOUND = 3 * BUILTIN_NTP_SERVERS.size() * SNTP_TIMEOUT;

// CeremonyClock: Unix seconds as one ceremony reads them, from its start to
// its end.
using CeremonyClock = std::function<std::uint64_t()>;

// CeremonyClockSource: where a ceremony gets its clock when it starts;
// asking may wait.
using CeremonyClockSource = std::function<rt::Task<CeremonyClock>()>;

// A source that hands out `clock` itself, at once: for a host that keeps a
// clock of its own (tests).
CeremonyClockSource clock_source(CeremonyClock clock);

// `secs` moved by `offset`, held between 0 and the largest u64.
std::uint64_t offset_secs(std::uint64_t secs, std::int64_t offset);

// The runner of the process-wide cache below: a thread of its own for each
// refresh (spawn_thread). Errors: those of spawn_thread.
IoResult<void> run_on_own_thread(std::function<void()> refresh);

// NtpOffsetCache: one cached time-server offset. The offset is asked for on
// the first use and again on the first use at least NTP_CACHE_LIFETIME after
// the previous refresh began, measured on `clock`; a refresh that gets no
// answer caches 0 for the same lifetime. A refresh runs through `run`, away
// from its caller (the process-wide cache gives it a thread of its own), and
// one at a time: offset () gives the offset cached before it (0 before the
// first answer) without waiting, so a query that hangs holds up no thread;
// settled_offset () lets a task wait for the first refresh's answer. A
// refresh that finds a non-zero offset writes one NTP_TOTP_OFFSET line with
// it to standard error. Safe to use from any thread and task; a refresh
// still running when the cache goes ends on its own, but the cache must
// outlive the tasks that wait on it.
class NtpOffsetCache {
public:
    using Query = std::function<std::optional<std::int64_t>()>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Starts the work of one refresh. One that runs it at once, on the
    // caller, makes the caller wait for the refresh and see its answer. A
    // refresh it could not start (its error), or whose query threw (its
    // failure text), is as if it had not been due:
    // the offset stays as cached, the next use tries again, and a task that
    // waits for the first answer gets the cached offset now; one
    // "NTP_REFRESH_FAIL: {error}; the ceremony clock keeps its offset of {}s
    // and the next use asks again" line tells of it.
    using Runner = std::function<IoResult<void>(std::function<void()>)>;
    // Whether the correction is on now. A refresh due while it is off asks
    // nobody and starts no thread: it caches 0 at once for a whole lifetime,
    // as a query without an answer does, so turning the correction on takes
    // effect at the next refresh. An offset cached before it went off stays
    // for the rest of its lifetime. None: always on.
    using Enabled = std::function<bool()>;

    // The process-wide cache uses query_ntp_offset, the steady clock,
    // run_on_own_thread and ntp_enabled; tests inject them.
    NtpOffsetCache(Query query, Clock clock, Runner run, Enabled enabled = {})
        : st_(std::make_shared<State>(std::move(query), std::move(clock))),
          run_(std::move(run)),
          enabled_(std::move(enabled)) {}
    NtpOffsetCache(const NtpOffsetCache&) = delete;
    NtpOffsetCache& operator=(const NtpOffsetCache&) = delete;

    // The cached offset in seconds; a stale one starts a refresh first.
    std::int64_t offset();

    // offset (), except while this cache's first refresh is still out: then
    // the task waits for its answer, at most `bound`, and gets the offset
    // cached when the bound passes (0) should none have come. Later
    // refreshes are not waited for. Blocks no thread.
    rt::Task<std::int64_t> settled_offset(std::chrono::nanoseconds bound = NTP_QUERY_BOUND);

    // A clock with the one offset of settled_offset (bound): unix_now_secs
    // moved by it, saturating, at every reading.
    rt::Task<CeremonyClock> ceremony_clock(std::chrono::nanoseconds bound = NTP_QUERY_BOUND);

    // unix_now_secs () moved by offset (), saturating; the system clock is
    // read first.
    std::uint64_t now_secs();

private:
    // Shared with a running refresh.
    struct State {
        State(Query q, Clock c) : query(std::move(q)), clock(std::move(c)) {}
        const Query query;
        const Clock clock;
        std::mutex mu;
        std::int64_t offset = 0;
        std::optional<std::chrono::steady_clock::time_point> fetched_at;
        bool refreshing = false;
        bool settled = false;                             // a first refresh has ended
        std::vector<rt::Completion<std::int64_t>> waiting;  // for the first refresh
    };
    // A refresh that could not start, or whose query threw (`why`): the
    // offset stays as cached, the cache is due again at the next use
    // (`fetched_before` is the fetch time the refresh replaced), and the
    // ceremonies waiting for a first answer take the cached offset now; one
    // NTP_REFRESH_FAIL line. Gives that offset.
    static std::int64_t refresh_failed(State& st, std::optional<std::chrono::steady_clock::time_point> fetched_before,
                                       const std::string& why);
    // Starts a refresh when the offset is stale. The offset cached now, or,
    // when `wait_first` and the first refresh is still out, the cell its
    // answer will reach.
    std::variant<std::int64_t, rt::Completion<std::int64_t>> take(bool wait_first);

    std::shared_ptr<State> st_;
    Runner run_;
    Enabled enabled_;
};

// The process-wide cache; it lives until the process ends.
NtpOffsetCache& process_ntp_cache();

// process_ntp_cache ().offset ().
std::int64_t cached_ntp_offset();

// The clock of a ceremony that starts now: process_ntp_cache
// ().ceremony_clock (). Every pairing host takes its clock from here.
rt::Task<CeremonyClock> ceremony_clock();

}  // namespace kiv
