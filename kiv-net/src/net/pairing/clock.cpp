#include "net/pairing/clock.h"

#include <atomic>
#include <limits>

#include "base/diag.h"
#include "base/env.h"
#include "base/thread.h"
#include "rt/time.h"
#include "udp/udp.h"

namespace kiv {

namespace {
// Relaxed: the switch guards no other data; a reader only needs some recent value.
std::atomic<bool> g_ntp_enabled{true};
}  // namespace

void set_ntp_enabled(bool on) { g_ntp_enabled.store(on, std::memory_order_relaxed); }

bool ntp_enabled() { return g_ntp_enabled.load(std::memory_order_relaxed); }

std::array<std::uint8_t, SNTP_PACKET_LEN> sntp_request() {
    std::array<std::uint8_t, SNTP_PACKET_LEN> request{};
    request[0] = 0x23;  // leap indicator 0, version 4, mode 3 (client)
    return request;
}

std::optional<std::uint64_t> parse_sntp_reply(std::span<const std::uint8_t> received) {
    if (received.size() < SNTP_MIN_REPLY_LEN) return std::nullopt;
    std::uint64_t ntp_secs = 0;
    for (std::size_t i = 40; i < 44; ++i) ntp_secs = (ntp_secs << 8) | received[i];
    if (ntp_secs < NTP_TO_UNIX_SECS) return std::nullopt;
    return ntp_secs - NTP_TO_UNIX_SECS;
}

std::optional<std::uint64_t> query_sntp_server(std::string_view server, std::chrono::milliseconds timeout) {
    auto sock = udp::Socket::bind(udp::Addr4::any());
    if (!sock || !sock->set_timeouts(timeout)) return std::nullopt;
    auto peer = udp::resolve_v4(server, timeout);
    // Connecting makes the socket drop datagrams from any other address.
    if (!peer || !sock->connect(*peer)) return std::nullopt;
    if (!sock->send(sntp_request())) return std::nullopt;
    std::array<std::uint8_t, SNTP_PACKET_LEN> reply{};
    auto got = sock->recv(reply);
    if (!got) return std::nullopt;
    return parse_sntp_reply(std::span(reply).first(*got));
}

std::optional<std::vector<std::string>> ntp_servers() {
    if (!ntp_enabled()) return std::nullopt;
    auto server = env_text(EnvVar::KivNtpServer);
    if (!server) return std::vector<std::string>(BUILTIN_NTP_SERVERS.begin(), BUILTIN_NTP_SERVERS.end());
    if (*server == "off") return std::nullopt;
    return std::vector<std::string>{std::move(*server)};
}

std::optional<std::int64_t> ntp_offset_from(const std::vector<std::string>& servers,
                                            const std::function<std::uint64_t()>& unix_now) {
    for (const auto& server : servers) {
        if (auto t = query_sntp_server(server, SNTP_TIMEOUT)) {
            return static_cast<std::int64_t>(*t) - static_cast<std::int64_t>(unix_now());
        }
    }
    return std::nullopt;
}

std::optional<std::int64_t> query_ntp_offset() {
    auto servers = ntp_servers();
    if (!servers) return std::nullopt;
    return ntp_offset_from(*servers, unix_now_secs);
}

std::uint64_t offset_secs(std::uint64_t secs, std::int64_t offset) {
    if (offset >= 0) {
        const auto up = static_cast<std::uint64_t>(offset);
        return secs > std::numeric_limits<std::uint64_t>::max() - up ? std::numeric_limits<std::uint64_t>::max()
                                                                     : secs + up;
    }
    // The magnitude of the most negative offset does not fit an i64.
    const std::uint64_t down = std::uint64_t{0} - static_cast<std::uint64_t>(offset);
    return secs < down ? 0 : secs - down;
}

namespace {

// Coroutines of their own, not lambdas: a lambda coroutine reads its captures
// from a closure that may be gone when the task runs, and g++ 12 may destroy
// a temporary of a co_await expression twice.
rt::Task<CeremonyClock> ready_clock(CeremonyClock clock) { co_return clock; }

rt::Task<std::int64_t> answer_of(rt::Completion<std::int64_t> cell) { co_return co_await cell.wait(); }

}  // namespace

CeremonyClockSource clock_source(CeremonyClock clock) {
    return [clock = std::move(clock)] { return ready_clock(clock); };
}

IoResult<void> run_on_own_thread(std::function<void()> refresh) {
    return spawn_thread("time-server query", std::move(refresh));
}

std::int64_t NtpOffsetCache::refresh_failed(State& st,
                                            std::optional<std::chrono::steady_clock::time_point> fetched_before,
                                            const std::string& why) {
    std::vector<rt::Completion<std::int64_t>> waiting;
    std::int64_t offset = 0;
    {
        std::lock_guard lock(st.mu);
        st.refreshing = false;
        st.fetched_at = fetched_before;
        waiting.swap(st.waiting);
        offset = st.offset;
    }
    write_diag_line("NTP_REFRESH_FAIL: {}; the ceremony clock keeps its offset of {}s and the next use asks again", why,
                    offset);
    for (const auto& w : waiting) (void)w.set(offset);
    return offset;
}

std::variant<std::int64_t, rt::Completion<std::int64_t>> NtpOffsetCache::take(bool wait_first) {
    const auto now = st_->clock();
    if (enabled_ && !enabled_()) {
        // A refresh with the correction off asks nobody, so it needs no
        // thread: it caches 0 at once, for a whole lifetime like any answer.
        // An offset still fresh stays until its lifetime ends.
        std::vector<rt::Completion<std::int64_t>> waiting;
        {
            std::lock_guard lock(st_->mu);
            if (st_->refreshing || (st_->fetched_at && now - *st_->fetched_at < NTP_CACHE_LIFETIME))
                return st_->offset;
            st_->offset = 0;
            st_->fetched_at = now;
            st_->settled = true;
            waiting.swap(st_->waiting);
        }
        for (const auto& w : waiting) (void)w.set(0);
        return std::int64_t{0};
    }
    std::optional<rt::Completion<std::int64_t>> waiter;
    std::optional<std::chrono::steady_clock::time_point> fetched_before;
    {
        std::lock_guard lock(st_->mu);
        const bool fresh = st_->refreshing || (st_->fetched_at && now - *st_->fetched_at < NTP_CACHE_LIFETIME);
        if (!fresh) {
            st_->refreshing = true;
            // The age counts from before the query, so a slow query does not
            // stretch the lifetime.
            fetched_before = std::exchange(st_->fetched_at, now);
        }
        if (wait_first && !st_->settled) waiter = st_->waiting.emplace_back();
        if (fresh) {
            if (waiter) return *waiter;
            return st_->offset;
        }
    }
    // The state, not this object: a query may outlive the cache.
    auto started = run_(std::function<void()>([st = st_, fetched_before] {
        std::optional<std::int64_t> answer;
        try {
            answer = st->query();
        } catch (...) {
            // A failure in the query (an allocation) ends this refresh alone.
            (void)refresh_failed(*st, fetched_before, failure_text(std::current_exception()));
            return;
        }
        const std::int64_t offset = answer.value_or(0);
        std::vector<rt::Completion<std::int64_t>> waiting;
        {
            std::lock_guard lock(st->mu);
            st->offset = offset;
            st->refreshing = false;
            st->settled = true;
            waiting.swap(st->waiting);
        }
        if (offset != 0) {
            write_diag_line(
                "NTP_TOTP_OFFSET: ceremony clock corrected by {}s (system clock skewed; OS clock untouched)", offset);
        }
        // A waiter whose bound has passed takes nothing; its cell just goes.
        for (const auto& w : waiting) (void)w.set(offset);
    }));
    if (!started) return refresh_failed(*st_, fetched_before, started.error().text);
    if (waiter) return *waiter;
    // A refresh run on the caller has answered by now.
    std::lock_guard lock(st_->mu);
    return st_->offset;
}

std::int64_t NtpOffsetCache::offset() { return std::get<std::int64_t>(take(false)); }

rt::Task<std::int64_t> NtpOffsetCache::settled_offset(std::chrono::nanoseconds bound) {
    auto taken = take(true);
    if (const auto* offset = std::get_if<std::int64_t>(&taken)) co_return *offset;
    rt::Task<std::int64_t> answer_task = answer_of(std::get<rt::Completion<std::int64_t>>(std::move(taken)));
    auto answer = co_await rt::timeout(bound, std::move(answer_task));
    if (answer) co_return *answer;
    std::lock_guard lock(st_->mu);
    co_return st_->offset;
}

rt::Task<CeremonyClock> NtpOffsetCache::ceremony_clock(std::chrono::nanoseconds bound) {
    const std::int64_t offset = co_await settled_offset(bound);
    co_return [offset] { return offset_secs(unix_now_secs(), offset); };
}

std::uint64_t NtpOffsetCache::now_secs() {
    const std::uint64_t secs = unix_now_secs();
    return offset_secs(secs, offset());
}

NtpOffsetCache& process_ntp_cache() {
    // Never destroyed: detached threads may read the clock while the process exits.
    static auto* const cache = new NtpOffsetCache(query_ntp_offset, std::chrono::steady_clock::now, run_on_own_thread, ntp_enabled);
    return *cache;
}

std::int64_t cached_ntp_offset() { return process_ntp_cache().offset(); }

rt::Task<CeremonyClock> ceremony_clock() { return process_ntp_cache().ceremony_clock(); }

}  // namespace kiv
