#include "net/pairing/clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <regex>
#include <thread>

#include "base/testing/child.h"
#include "base/testing/stderr_capture.h"
#include "base/testing/thread_faults.h"
#include "base/testing/wait.h"
#include "base/thread.h"
#include "rt/rt.h"
#include "rt/testing/guarded.h"
#include "support/sntp.h"
#include "udp/udp.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using Bytes = testing::SntpBytes;
using testing::entry_of;
using testing::FakeSntp;
using testing::loopback_socket;
using testing::reply_at;

// No test here may reach a real time server: the switch goes off before any
// test runs (its first value is kept for the test of the switch), and
// KIV_NTP_SERVER stays "off" except while a test points it at a fake server
// on loopback.
const bool SWITCH_AT_START = ntp_enabled();
const bool NTP_OFF = (set_ntp_enabled(false), ::setenv("KIV_NTP_SERVER", "off", 1), true);

constexpr std::uint64_t LOCAL_NOW = 1'700'000'000;

// The datagram waiting on `s`, if one arrives within `wait`.
std::optional<Bytes> pending_datagram(udp::Socket& s, std::chrono::milliseconds wait) {
    EXPECT_TRUE(s.set_timeouts(wait));
    Bytes buf(128);
    auto got = s.recv_from(buf);
    if (!got) return std::nullopt;
    buf.resize(got->first);
    return buf;
}

// Turns the switch on with KIV_NTP_SERVER as given (null: unset) for one
// test; back to "off" with the switch off afterwards.
class NtpEnv {
public:
    explicit NtpEnv(const char* server, bool on = true) {
        if (server != nullptr) {
            ::setenv("KIV_NTP_SERVER", server, 1);
        } else {
            ::unsetenv("KIV_NTP_SERVER");
        }
        set_ntp_enabled(on);
    }
    ~NtpEnv() {
        ::setenv("KIV_NTP_SERVER", "off", 1);
        set_ntp_enabled(false);
    }
    NtpEnv(const NtpEnv&) = delete;
    NtpEnv& operator=(const NtpEnv&) = delete;
};

TEST(NtpSwitch, StartsOnAndKeepsTheLastValueSetFromAnyThread) {
    EXPECT_TRUE(SWITCH_AT_START);
    set_ntp_enabled(true);
    EXPECT_TRUE(ntp_enabled());
    std::thread([] { set_ntp_enabled(false); }).join();
    EXPECT_FALSE(ntp_enabled());
    set_ntp_enabled(false);
    EXPECT_FALSE(ntp_enabled());
}

TEST(UnixNowSecs, FollowsTheSystemClock) {
    const auto before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::uint64_t now = unix_now_secs();
    EXPECT_GE(now, static_cast<std::uint64_t>(before));
    EXPECT_GT(now, 1'600'000'000u);  // after September 2020
}

TEST(SntpPacket, RequestIsAVersion4ClientPacket) {
    Bytes expected(48, 0);
    expected[0] = 0x23;
    const auto request = sntp_request();
    EXPECT_EQ(Bytes(request.begin(), request.end()), expected);
}

TEST(SntpPacket, ReplyNeedsTheTransmitSecondsAndATimeAfter1970) {
    Bytes first_second = reply_at(0);
    Bytes before_1970(48, 0);
    before_1970[40] = 0x83;  // 0x83AA7E7F = 2,208,988,799
    before_1970[41] = 0xAA;
    before_1970[42] = 0x7E;
    before_1970[43] = 0x7F;
    Bytes era_end(44, 0xff);
    struct Case {
        const char* what;
        Bytes received;
        std::optional<std::uint64_t> expected;
    };
    const Case cases[] = {
        {"43 bytes", reply_at(LOCAL_NOW, 43), std::nullopt},
        {"44 bytes", reply_at(LOCAL_NOW, 44), LOCAL_NOW},
        {"48 bytes", reply_at(LOCAL_NOW), LOCAL_NOW},
        {"nothing", {}, std::nullopt},
        {"the first second of 1970", first_second, 0},
        {"one second before 1970", before_1970, std::nullopt},
        {"the last second of the era", era_end, 0xffffffffu - NTP_TO_UNIX_SECS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse_sntp_reply(c.received), c.expected);
    }
}

TEST(QuerySntpServer, AsksALoopbackServerAndReadsItsReply) {
    struct Case {
        const char* what;
        Bytes reply;
        std::optional<std::uint64_t> expected;
    };
    const Case cases[] = {
        {"a whole reply", reply_at(LOCAL_NOW + 120), LOCAL_NOW + 120},
        {"a 44-byte reply", reply_at(LOCAL_NOW, 44), LOCAL_NOW},
        {"a 43-byte reply", reply_at(LOCAL_NOW, 43), std::nullopt},
        {"a longer datagram is cut to 48 bytes", reply_at(LOCAL_NOW, 90), LOCAL_NOW},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSntp server(c.reply);
        // The server answers at once, a short reply too: the client's bound
        // only guards the test, so a slow answer on a busy machine still counts.
        EXPECT_EQ(query_sntp_server(server.entry(), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        testing::WAIT_LIMIT)),
                  c.expected);
        const auto request = sntp_request();
        EXPECT_EQ(server.request(), Bytes(request.begin(), request.end()));
    }
}

TEST(QuerySntpServer, MalformedEntriesGiveNothing) {
    for (const char* entry : {"", "127.0.0.1", "127.0.0.1:", ":123", "127.0.0.1:0", "127.0.0.1:70000"}) {
        SCOPED_TRACE(entry);
        EXPECT_EQ(query_sntp_server(entry, SNTP_TIMEOUT), std::nullopt);
    }
}

TEST(NtpOffsetFrom, TheFirstServerThatAnswersGivesTheOffset) {
    const auto local = [] { return LOCAL_NOW; };
    for (const std::int64_t skew : {120, -120}) {
        SCOPED_TRACE(skew);
        FakeSntp server(reply_at(static_cast<std::uint64_t>(static_cast<std::int64_t>(LOCAL_NOW) + skew)));
        udp::Socket never_asked = loopback_socket();
        EXPECT_EQ(ntp_offset_from({"not-an-entry", server.entry(), entry_of(never_asked)}, local), skew);
        EXPECT_TRUE(server.request().has_value());
        EXPECT_EQ(pending_datagram(never_asked, 50ms), std::nullopt);
    }
    EXPECT_EQ(ntp_offset_from({}, local), std::nullopt);
}

TEST(NtpServers, TheSwitchAndTheVariableChooseTheServers) {
    const std::vector<std::string> builtin(BUILTIN_NTP_SERVERS.begin(), BUILTIN_NTP_SERVERS.end());
    struct Case {
        const char* what;
        const char* variable;  // null: unset
        bool on;
        std::optional<std::vector<std::string>> expected;
    };
    const Case cases[] = {
        {"switch off", "127.0.0.1:123", false, std::nullopt},
        {"switch off, variable unset", nullptr, false, std::nullopt},
        {"off", "off", true, std::nullopt},
        {"unset", nullptr, true, builtin},
        {"not UTF-8", "\xff:123", true, builtin},
        {"one entry", "127.0.0.1:123", true, std::vector<std::string>{"127.0.0.1:123"}},
        {"empty", "", true, std::vector<std::string>{""}},
        {"off is case-sensitive", "OFF", true, std::vector<std::string>{"OFF"}},
        {"off is not trimmed", " off", true, std::vector<std::string>{" off"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NtpEnv env(c.variable, c.on);
        EXPECT_EQ(ntp_servers(), c.expected);
    }
    ASSERT_EQ(builtin.size(), 2u);
    for (const auto& server : builtin) EXPECT_TRUE(server.ends_with(":123")) << server;
}

TEST(QueryNtpOffset, OffAsksNobody) {
    NtpEnv env("off");
    EXPECT_EQ(query_ntp_offset(), std::nullopt);
}

// Runs a refresh on the caller, so the caller sees its answer.
IoResult<void> run_here(std::function<void()> refresh) {
    refresh();
    return {};
}

// A monotonic clock that moves only when a test moves it.
struct ManualClock {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    NtpOffsetCache::Clock fn() {
        return [this] { return now; };
    }
};

TEST(NtpOffsetCache, RefreshesOncePerLifetimeCountedFromBeforeTheQuery) {
    ManualClock clock;
    const auto start = clock.now;
    struct Step {
        std::chrono::seconds at;             // since the first call
        std::optional<std::int64_t> answer;  // what a query made now would give
        std::int64_t expected;
        int queries;  // queries made so far
    };
    const Step steps[] = {
        {0s, 120, 120, 1},  {899s, 7, 120, 1}, {900s, std::nullopt, 0, 2},  // no answer caches 0 ...
        {1799s, 5, 0, 2},                                                   // ... for a whole lifetime
        {1800s, -5, -5, 3},
    };
    int queries = 0;
    std::optional<std::int64_t> answer;
    NtpOffsetCache cache(
        [&]() -> std::optional<std::int64_t> {
            ++queries;
            clock.now += 30s;  // a slow query must not stretch the lifetime
            return answer;
        },
        clock.fn(), run_here);
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at.count());
        clock.now = start + s.at;
        answer = s.answer;
        EXPECT_EQ(cache.offset(), s.expected);
        EXPECT_EQ(queries, s.queries);
    }
}

// A query that hangs until the test lets it go (a minute at most, so that a
// fault fails the test instead of hanging it).
struct HeldQuery {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    int queries = 0;

    // The query of a cache: waits for release, then answers `answer`.
    static NtpOffsetCache::Query answering(std::shared_ptr<HeldQuery> held, std::int64_t answer) {
        return [held, answer]() -> std::optional<std::int64_t> {
            std::unique_lock lock(held->m);
            ++held->queries;
            held->cv.notify_all();
            held->cv.wait_for(lock, testing::WAIT_LIMIT, [&] { return held->released; });
            return answer;
        };
    }
    void release() {
        std::lock_guard lock(m);
        released = true;
        cv.notify_all();
    }
    int asked() {
        std::lock_guard lock(m);
        return queries;
    }
};

TEST(NtpOffsetCache, CallersDuringARefreshTakeTheLastOffsetWithoutWaitingAndShareOneQuery) {
    constexpr int CALLERS = 8;
    ManualClock clock;
    auto held = std::make_shared<HeldQuery>();
    NtpOffsetCache cache(HeldQuery::answering(held, 42), clock.fn(), run_on_own_thread);

    // Every caller, the one that starts the refresh included, is back at once
    // with the offset cached before it; the query hangs meanwhile.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::int64_t> seen;
    std::vector<std::jthread> callers;
    for (int i = 0; i < CALLERS; ++i) {
        callers.emplace_back([&] {
            const std::int64_t got = cache.offset();
            std::lock_guard lock(m);
            seen.push_back(got);
            cv.notify_all();
        });
    }
    bool all_back = false;
    {
        std::unique_lock lock(m);
        all_back = cv.wait_for(lock, testing::WAIT_LIMIT, [&] { return seen.size() == CALLERS; });
    }
    const int asked_meanwhile = held->asked();
    held->release();  // lets callers that wait (a fault) finish, so the test ends
    callers.clear();
    ASSERT_TRUE(all_back) << "callers waited for the query";
    EXPECT_EQ(seen, std::vector<std::int64_t>(CALLERS, 0));
    EXPECT_LE(asked_meanwhile, 1);

    // The answer is used once the refresh is over, and no second query went out.
    EXPECT_TRUE(testing::wait_until([&] { return cache.offset() == 42; }));
    EXPECT_EQ(held->asked(), 1);
}

TEST(NtpOffsetCache, ARefreshStillRunningWhenTheCacheGoesEndsOnItsOwn) {
    ManualClock clock;
    auto held = std::make_shared<HeldQuery>();
    struct Ended {
        std::mutex m;
        std::condition_variable cv;
        bool ended = false;
    };
    auto ended = std::make_shared<Ended>();
    // A thread of its own per refresh, as the process-wide cache has, that
    // says when the refresh is over.
    auto run = [ended](std::function<void()> refresh) {
        return spawn_thread("test refresh", [ended, refresh = std::move(refresh)] {
            refresh();
            std::lock_guard lock(ended->m);
            ended->ended = true;
            ended->cv.notify_all();
        });
    };
    {
        NtpOffsetCache cache(HeldQuery::answering(held, 42), clock.fn(), run);
        EXPECT_EQ(cache.offset(), 0);
        std::unique_lock lock(held->m);
        ASSERT_TRUE(held->cv.wait_for(lock, testing::WAIT_LIMIT, [&] { return held->queries == 1; }));
    }
    held->release();
    std::unique_lock lock(ended->m);
    EXPECT_TRUE(ended->cv.wait_for(lock, testing::WAIT_LIMIT, [&] { return ended->ended; }));
}

// Queries that each wait until the test lets them answer, the n-th with
// answers[n] (a minute at most, so that a fault fails the test instead of
// hanging it).
struct GatedQueries {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::int64_t> answers;
    int asked = 0;
    int released = 0;

    static NtpOffsetCache::Query of(std::shared_ptr<GatedQueries> gate) {
        return [gate]() -> std::optional<std::int64_t> {
            std::unique_lock lock(gate->m);
            const int mine = gate->asked++;
            gate->cv.notify_all();
            gate->cv.wait_for(lock, testing::WAIT_LIMIT, [&] { return gate->released > mine; });
            return gate->answers.at(static_cast<std::size_t>(mine));
        };
    }
    void release_next() {
        std::lock_guard lock(m);
        ++released;
        cv.notify_all();
    }
    bool asked_reach(int n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, testing::WAIT_LIMIT, [&] { return asked >= n; });
    }
};

// The offset a ceremony clock adds to the system clock (give or take the
// second that may tick between the two readings).
std::int64_t offset_of(const CeremonyClock& clock) {
    return static_cast<std::int64_t>(clock()) - static_cast<std::int64_t>(unix_now_secs());
}

// A refresh that cannot start (no thread for it) keeps the offset cached,
// leaves the cache due for the next use, and keeps no ceremony waiting for an
// answer that will not come; each such use says so in one tagged line.
TEST(NtpOffsetCache, ARefreshThatCannotStartIsTriedAtTheNextUse) {
    auto runtime = rt::Runtime::start("clock-test", 1).value();
    ManualClock clock;
    auto queries = std::make_shared<std::atomic<int>>(0);
    NtpOffsetCache cache(
        [queries]() -> std::optional<std::int64_t> {
            ++*queries;
            return 30;
        },
        clock.fn(), run_on_own_thread);
    {
        testing::StderrCapture err;
        testing::RefuseThreadStarts refuse({"time-server query"});
        auto waited = testing::join(runtime->spawn(cache.ceremony_clock(testing::WAIT_LIMIT)));
        ASSERT_TRUE(waited.has_value());
        EXPECT_NEAR(offset_of(*waited), 0, 1);
        EXPECT_EQ(cache.offset(), 0);
        EXPECT_EQ(refuse.refused(), 2u);
        const std::regex line(
            "NTP_REFRESH_FAIL: failed to spawn thread for the time-server query: [^\n]+; the ceremony clock keeps "
            "its offset of 0s and the next use asks again\n");
        const std::string text = err.text();
        EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), line), std::sregex_iterator()), 2)
            << text;
    }
    EXPECT_EQ(queries->load(), 0);
    // The refresh runs on a thread of its own now: its answer comes in time.
    EXPECT_TRUE(testing::wait_until([&] { return cache.offset() == 30; }));
    EXPECT_EQ(queries->load(), 1);
}

// A refresh whose query fails with a throw (an allocation that failed) ends
// that refresh alone, in one tagged line: the offset stays as cached, and the
// next use asks again.
TEST(NtpOffsetCache, ARefreshWhoseQueryThrowsIsTriedAtTheNextUse) {
    ManualClock clock;
    auto queries = std::make_shared<std::atomic<int>>(0);
    NtpOffsetCache cache(
        [queries]() -> std::optional<std::int64_t> {
            if (++*queries == 1) throw std::bad_alloc();
            return 30;
        },
        clock.fn(), run_on_own_thread);
    testing::StderrCapture err;
    EXPECT_EQ(cache.offset(), 0);
    const std::string line =
        "NTP_REFRESH_FAIL: std::bad_alloc; the ceremony clock keeps its offset of 0s and the next use asks again\n";
    ASSERT_TRUE(testing::wait_until([&] { return err.text() == line; })) << err.text();
    EXPECT_TRUE(testing::wait_until([&] { return cache.offset() == 30; }));
    EXPECT_EQ(queries->load(), 2);
    // The refresh's thread takes the offset before it writes its line.
    const std::string both =
        line + "NTP_TOTP_OFFSET: ceremony clock corrected by 30s (system clock skewed; OS clock untouched)\n";
    EXPECT_TRUE(testing::wait_until([&] { return err.text() == both; })) << err.text();
}

TEST(NtpOffsetCache, ACeremonyStartedBeforeTheFirstAnswerWaitsForItWithoutHoldingItsWorker) {
    // One worker: a ceremony that held it while waiting would stall every other task.
    auto runtime = rt::Runtime::start("clock-test", 1).value();
    ManualClock clock;
    auto gate = std::make_shared<GatedQueries>();
    gate->answers = {120, -5};
    NtpOffsetCache cache(GatedQueries::of(gate), clock.fn(), run_on_own_thread);

    auto first = runtime->spawn(cache.ceremony_clock());
    ASSERT_TRUE(gate->asked_reach(1));
    auto other = runtime->spawn([]() -> rt::Task<int> { co_return 7; }());
    EXPECT_EQ(testing::join(other).value_or(0), 7);
    EXPECT_FALSE(first.is_finished());
    gate->release_next();
    auto first_clock = testing::join(first);
    ASSERT_TRUE(first_clock.has_value());
    EXPECT_NEAR(offset_of(*first_clock), 120, 1);

    // A refresh a lifetime later is not waited for: a ceremony that starts
    // during it takes the offset cached, and each keeps its own to its end.
    clock.now += NTP_CACHE_LIFETIME;
    auto during = testing::join(runtime->spawn(cache.ceremony_clock()));
    ASSERT_TRUE(during.has_value());
    ASSERT_TRUE(gate->asked_reach(2));
    gate->release_next();
    EXPECT_TRUE(testing::wait_until([&] { return cache.offset() == -5; }));
    auto after = testing::join(runtime->spawn(cache.ceremony_clock()));
    ASSERT_TRUE(after.has_value());
    EXPECT_NEAR(offset_of(*during), 120, 1);
    EXPECT_NEAR(offset_of(*after), -5, 1);
    EXPECT_NEAR(offset_of(*first_clock), 120, 1);
}

TEST(NtpOffsetCache, ACeremonyWaitsForTheFirstAnswerNoLongerThanItsBound) {
    auto runtime = rt::Runtime::start("clock-test", 1).value();
    ManualClock clock;
    auto gate = std::make_shared<GatedQueries>();
    gate->answers = {120};
    NtpOffsetCache cache(GatedQueries::of(gate), clock.fn(), run_on_own_thread);
    auto cut_off = testing::join(runtime->spawn(cache.ceremony_clock(50ms)));
    ASSERT_TRUE(cut_off.has_value());
    EXPECT_NEAR(offset_of(*cut_off), 0, 1);
    // The answer that comes later is there for the ceremonies after.
    gate->release_next();
    EXPECT_TRUE(testing::wait_until([&] { return cache.offset() == 120; }));
    auto later = testing::join(runtime->spawn(cache.ceremony_clock(50ms)));
    ASSERT_TRUE(later.has_value());
    EXPECT_NEAR(offset_of(*later), 120, 1);
}

// With the correction off a refresh asks nobody and caches 0 for its whole
// lifetime, as a query without an answer does: turning the correction on
// takes effect at the next refresh, and turning it off leaves a fresh offset
// until its lifetime ends. A ceremony that starts while it is off waits for
// nothing.
TEST(NtpOffsetCache, WithTheCorrectionOffARefreshCachesZeroForItsLifetime) {
    auto runtime = rt::Runtime::start("clock-test", 1).value();
    ManualClock clock;
    const auto start = clock.now;
    std::atomic<bool> on{false};
    std::optional<std::int64_t> answer;
    int queries = 0;
    NtpOffsetCache cache(
        [&]() -> std::optional<std::int64_t> {
            ++queries;
            return on ? answer : std::nullopt;
        },
        clock.fn(), run_here, [&] { return on.load(); });

    auto while_off = testing::join(runtime->spawn(cache.ceremony_clock(testing::WAIT_LIMIT)));
    ASSERT_TRUE(while_off.has_value());
    EXPECT_NEAR(offset_of(*while_off), 0, 1);
    struct Step {
        std::chrono::seconds at;  // since the first use
        bool on;
        std::optional<std::int64_t> answer;  // what a query made now would give
        std::int64_t expected;
        int queries;  // queries made so far
    };
    const Step steps[] = {
        {1s, true, 120, 0, 0},         // the first use, while off, cached 0 for a lifetime
        {900s, true, 120, 120, 1},     // the next refresh asks
        {910s, false, 7, 120, 1},      // off: the fresh offset stays ...
        {1800s, false, 7, 0, 1},       // ... until its lifetime ends, and 0 is cached without asking
        {1801s, true, 7, 0, 1},        // on again: 0 stays for that lifetime
        {2700s, true, -5, -5, 2},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at.count());
        clock.now = start + s.at;
        on = s.on;
        answer = s.answer;
        EXPECT_EQ(cache.offset(), s.expected);
        EXPECT_EQ(queries, s.queries);
    }
}

TEST(NtpOffsetCache, AServerThatNeverAnswersIsAskedOncePerLifetime) {
    udp::Socket silent = loopback_socket();
    NtpEnv env(entry_of(silent).c_str());
    ManualClock clock;
    int queries = 0;
    NtpOffsetCache cache(
        [&] {
            ++queries;
            return query_ntp_offset();
        },
        clock.fn(), run_here);
    EXPECT_EQ(cache.offset(), 0);  // after the receive timeout
    const auto request = sntp_request();
    EXPECT_EQ(pending_datagram(silent, 5s), Bytes(request.begin(), request.end()));
    clock.now += NTP_CACHE_LIFETIME - 1s;
    EXPECT_EQ(cache.offset(), 0);
    EXPECT_EQ(queries, 1);
    EXPECT_EQ(pending_datagram(silent, 50ms), std::nullopt);
}

TEST(NtpOffsetCache, ANonZeroCorrectionIsReportedOncePerRefresh) {
    struct Case {
        std::optional<std::int64_t> answer;
        std::string expected;
    };
    const Case cases[] = {
        {120, "NTP_TOTP_OFFSET: ceremony clock corrected by 120s (system clock skewed; OS clock untouched)\n"},
        {-120, "NTP_TOTP_OFFSET: ceremony clock corrected by -120s (system clock skewed; OS clock untouched)\n"},
        {0, ""},
        {std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        auto child = testing::capture_child(STDERR_FILENO, [&] {
            ManualClock clock;
            NtpOffsetCache cache([&] { return c.answer; }, clock.fn(), run_here);
            const std::int64_t want = c.answer.value_or(0);
            const bool ok = cache.offset() == want && cache.offset() == want;
            ::_exit(ok ? 0 : 1);
        });
        EXPECT_EQ(child.exit_code(), 0);
        EXPECT_EQ(child.out, c.expected);
    }
}

TEST(CeremonyClock, SaturatesAtBothEnds) {
    constexpr auto MAX_VALUE = std::numeric_limits<std::uint64_t>::max();
    constexpr auto MIN_VALUE = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::uint64_t secs;
        std::int64_t offset;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {100, 120, 220},     {100, -30, 70},      {100, -100, 0},
        {100, -101, 0},      {5, MIN_VALUE, 0},        {MAX_VALUE, MIN_VALUE, MAX_VALUE - (std::uint64_t{1} << 63)},
        {MAX_VALUE - 5, 5, MAX_VALUE}, {MAX_VALUE - 5, 6, MAX_VALUE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(offset_secs(c.secs, c.offset), c.expected);
    }
    ManualClock clock;
    NtpOffsetCache behind([] { return -static_cast<std::int64_t>(unix_now_secs()) - 120; }, clock.fn(), run_here);
    EXPECT_EQ(behind.now_secs(), 0u);
}

TEST(CeremonyClock, WithTheSwitchOffIsTheSystemClock) {
    ASSERT_FALSE(ntp_enabled());
    auto runtime = rt::Runtime::start("clock-test", 1).value();
    auto clock = testing::join(runtime->spawn(ceremony_clock()));
    ASSERT_TRUE(clock.has_value());
    const std::uint64_t before = unix_now_secs();
    const std::uint64_t now = (*clock)();
    EXPECT_GE(now, before);
    EXPECT_LE(now, unix_now_secs());
    EXPECT_EQ(cached_ntp_offset(), 0);
}

}  // namespace
}  // namespace kiv
