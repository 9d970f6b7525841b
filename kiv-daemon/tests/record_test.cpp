#include "broker/record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/testing/child.h"
#include "base/testing/lock_holder.h"
#include "base/testing/stderr_capture.h"
#include "base/testing/temp_dir.h"
#include "base/testing/thread_faults.h"
#include "base/testing/wait.h"
#include "base/thread.h"
#include "store/info.h"
#include "store/perch.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The record writers running in this process, by their threads' name.
std::size_t record_writers() { return testing::threads_named("kiv-record"); }

// Tries again soon, so that the writer meets a held lock many times over
// while a test holds it; the catch-up is far beyond any test's wait.
constexpr RecordPacing EAGER{100ms, 1ms, 10min, 10min};

// A data folder with the records of the endpoints given, each driven by
// "old" and viewed by 5, and the writer's pacing for the test. Whatever a
// test leaves unwritten is given up before the next one begins.
struct Records {
    testing::TempDir tmp{"kiv-record"};
    explicit Records(std::initializer_list<const char*> endpoints, RecordPacing pacing = EAGER) {
        ::setenv("KIV_HOME", tmp.path().c_str(), 1);
        set_record_pacing(pacing);
        for (const char* ep : endpoints) {
            const fs::path perch = *perch_dir(ep);
            fs::create_directories(perch);
            InfoJson info;
            info.id = ep;
            info.pid = std::uint32_t{1};
            info.driven_by = "old";
            info.viewer_count = 5;
            EXPECT_TRUE(write_info(perch, info).has_value());
        }
    }
    ~Records() {
        set_record_pacing(RecordPacing{0ms});
        (void)flush_session_records();
        set_record_pacing(RecordPacing{});
        ::unsetenv("KIV_HOME");
    }
    static fs::path perch(const char* ep) { return *perch_dir(ep); }
    static std::string text(const char* ep) { return testing::slurp(perch(ep) / "info.json"); }
    static bool reaches(const char* ep, const std::string& want) {
        return testing::wait_until([&] { return text(ep) == want; });
    }
};

// The publisher of the record of `ep`, which a test expects to be had.
RecordPublisher publisher_of(std::string_view ep) {
    auto opened = RecordPublisher::open(ep);
    EXPECT_TRUE(opened.has_value()) << opened.error().text;
    return opened ? std::move(*opened) : RecordPublisher{};
}

// The number of times `what` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string record_of(const char* ep, const std::string& members) {
    return fmt::format(R"({{"id":"{}","started":"","pid":1,"session_id":"","state":""{}}})", ep, members);
}

TEST(RecordPublisher, TheLatestStateReachesTheRecordOnceAnotherProcessLetsGoOfItsLock) {
    Records records{"ep"};
    const std::string before = Records::text("ep");
    std::optional<testing::LockHolder> other(std::in_place, Records::perch("ep") / ".info.lock");
    {
        RecordPublisher publisher = publisher_of("ep");
        publisher.set_viewer_count(1);
        publisher.set_driven_by("a");
        publisher.set_input_backpressure(true);
        publisher.set_viewer_count(0);
        publisher.set_driven_by("b");
        publisher.set_input_backpressure(false);
        publisher.set_viewer_count(3);
        publisher.set_driven_by(std::nullopt);
        // An update of our own gives up on the held lock after its wait, and the writer's tries with it.
        auto mine = update_info(Records::perch("ep"), [](InfoJson&) {}, 50ms);
        ASSERT_FALSE(mine.has_value());
        EXPECT_EQ(mine.error().kind, IoKind::TimedOut);
        EXPECT_EQ(Records::text("ep"), before);

        other.reset();
        EXPECT_TRUE(Records::reaches("ep", record_of("ep", R"(,"viewer_count":3)"))) << Records::text("ep");
    }
}

// Whatever the order in which notes and writes meet, the record never goes
// back to an older state, and the last one noted is the one it keeps. Two
// publishers of one record, and those of other records, share one writer.
TEST(RecordPublisher, NoOlderStateLandsAfterANewerOneAndOneWriterServesEveryRecord) {
    Records records{"ep", "a1", "a2", "a3"};
    constexpr std::uint32_t LAST = 300;
    std::atomic<bool> backwards{false};
    std::jthread watcher([&] {
        std::uint32_t seen_count = 0;
        std::uint32_t seen_name = 0;
        ASSERT_TRUE(testing::wait_until([&] {
            auto now = read_info(Records::perch("ep"));
            if (!now) return false;
            const std::uint32_t count = now->viewer_count.value_or(0);
            const std::string name = now->driven_by.value_or("");
            const std::uint32_t named = name == "old" ? 5 : static_cast<std::uint32_t>(std::stoul(name.substr(1)));
            if (count < seen_count || named < seen_name) backwards = true;
            seen_count = count;
            seen_name = named;
            return count == LAST && named == LAST;
        }));
    });
    {
        RecordPublisher counts = publisher_of("ep");
        RecordPublisher names = publisher_of("ep");
        std::vector<RecordPublisher> others;
        for (const char* ep : {"a1", "a2", "a3"}) others.emplace_back(publisher_of(ep)).set_viewer_count(9);
        for (std::uint32_t i = 6; i <= LAST; ++i) {
            names.set_driven_by(fmt::format("n{}", i));
            counts.set_viewer_count(i);
        }
        EXPECT_EQ(record_writers(), 1u);
        for (const char* ep : {"a1", "a2", "a3"})
            EXPECT_TRUE(Records::reaches(ep, record_of(ep, R"(,"driven_by":"old","viewer_count":9)")));
    }
    watcher.join();
    EXPECT_FALSE(backwards.load());
    EXPECT_EQ(Records::text("ep"), record_of("ep", fmt::format(R"(,"driven_by":"n{}","viewer_count":{})", LAST, LAST)));
    EXPECT_EQ(record_writers(), 1u);
}

// A failure that a try later mends is tried again, not dropped: the perch
// folder removed and made again, a record briefly unreadable, a lock held
// elsewhere. Each case breaks the record, notes a change, mends the record
// without a note of its own, and expects the change to land.
TEST(RecordPublisher, AFailureALaterTryMendsIsTriedAgain) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& perch)> mend;  // runs with the record broken
        std::function<void(const fs::path& perch)> brk;
    };
    const std::string intact = record_of("ep", R"(,"driven_by":"old","viewer_count":5)");
    std::optional<testing::LockHolder> holder;
    const Case cases[] = {
        {"folder removed and made again",
         [&](const fs::path& perch) {
             fs::create_directories(perch);
             std::ofstream(perch / "info.json") << intact;
         },
         [](const fs::path& perch) { fs::remove_all(perch); }},
        {"record briefly unreadable",
         [&](const fs::path& perch) { std::ofstream(perch / "info.json") << intact; },
         [](const fs::path& perch) { std::ofstream(perch / "info.json") << "{not json"; }},
        {"lock held elsewhere", [&](const fs::path&) { holder.reset(); },
         [&](const fs::path& perch) { holder.emplace(perch / ".info.lock"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Records records{"ep"};
        RecordPublisher publisher = publisher_of("ep");
        // Written once, so the writer knows the record is there.
        publisher.set_viewer_count(6);
        ASSERT_TRUE(Records::reaches("ep", record_of("ep", R"(,"driven_by":"old","viewer_count":6)")));
        c.brk(Records::perch("ep"));
        publisher.set_viewer_count(7);
        c.mend(Records::perch("ep"));
        EXPECT_TRUE(Records::reaches("ep", record_of("ep", R"(,"driven_by":"old","viewer_count":7)")))
            << Records::text("ep");
    }
}

// The session has ended while another process holds the lock: its last
// state still lands if the lock is let go within the catch-up, and a
// publisher made meanwhile takes the same record on.
TEST(RecordPublisher, AnEndedSessionsLastStateLandsWhenTheLockIsFreedInTime) {
    Records records{"ep"};
    std::optional<testing::LockHolder> other(std::in_place, Records::perch("ep") / ".info.lock");
    std::optional<RecordPublisher> ended(publisher_of("ep"));
    ended->set_viewer_count(1);
    ended->set_input_backpressure(true);
    ended.reset();
    {
        RecordPublisher next = publisher_of("ep");
        next.set_viewer_count(2);
        other.reset();
        EXPECT_TRUE(Records::reaches("ep", record_of("ep", R"(,"driven_by":"old","viewer_count":2,"input_backpressure":true)")))
            << Records::text("ep");
    }
}

// What an ended session left, while its record stays broken beyond the
// catch-up, is given up in one line that names the file once and the cause
// of its last try, whether the cause names the file itself (a lock held
// elsewhere), names none (a record that cannot be read) or names another
// (the temporary file it is saved through); the record is left as it was.
// The catch-up is over at once, so the state is given up at the first look
// that comes after a failed try of it.
TEST(RecordPublisher, AStateGivenUpIsNamedInOneLineWithItsCause) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& perch)> brk;
        std::function<std::string(const std::string& file)> line;
    };
    std::optional<testing::LockHolder> other;
    const std::string tail = "; the state noted for it is given up\n";
    const Case cases[] = {
        {"lock held elsewhere", [&](const fs::path& perch) { other.emplace(perch / ".info.lock"); },
         [&](const std::string& file) {
             return fmt::format("RECORD_UPDATE_DROPPED: {} is locked by another process{}", file, tail);
         }},
        {"record unreadable", [](const fs::path& perch) { std::ofstream(perch / "info.json") << "{not json"; },
         [&](const std::string& file) {
             return fmt::format("RECORD_UPDATE_DROPPED: {}: info.json absent or unreadable{}", file, tail);
         }},
        {"temporary file a folder", [](const fs::path& perch) { fs::create_directory(perch / "info.json.tmp"); },
         [&](const std::string& file) {
             return fmt::format("RECORD_UPDATE_DROPPED: {}: {}.tmp: {}{}", file, file,
                                IoError::from_errno(EISDIR).text, tail);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Records records({"ep"}, {100ms, 1ms, 0ms});
        c.brk(Records::perch("ep"));
        const std::string broken = Records::text("ep");
        testing::StderrCapture err;
        publisher_of("ep").set_viewer_count(1);
        EXPECT_TRUE(testing::wait_until([&] { return err.text().find("RECORD_UPDATE_DROPPED:") != std::string::npos; }));
        EXPECT_EQ(err.text(), c.line((Records::perch("ep") / "info.json").string()));
        EXPECT_EQ(Records::text("ep"), broken);
        other.reset();
    }
}

// A session that ends while the writer is trying its last state, which then
// fails, still has that state tried again and, given up, named: the try's
// failure is no reason to forget it. Each record here takes a while to read
// and is unreadable, so the ends fall inside tries at many points across
// them; each state is tried before it is given up, so each line names the
// cause.
TEST(RecordPublisher, ASessionEndingDuringAFailedTryKeepsItsState) {
    constexpr int ENDPOINTS = 40;
    std::vector<std::string> names;
    for (int i = 0; i < ENDPOINTS; ++i) names.push_back(fmt::format("ep{}", i));
    Records records({}, {100ms, 1ms, 20ms});
    for (const std::string& ep : names) {
        fs::create_directories(Records::perch(ep.c_str()));
        std::ofstream(Records::perch(ep.c_str()) / "info.json") << std::string(16 * 1024, ' ') << "not json";
    }
    testing::StderrCapture err;
    std::mt19937 random(7);
    for (const std::string& ep : names) {
        RecordPublisher ended = publisher_of(ep);
        ended.set_viewer_count(1);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    }
    EXPECT_TRUE(testing::wait_until([&] { return occurrences(err.text(), "RECORD_UPDATE_DROPPED:") == names.size(); }))
        << err.text();
    for (const std::string& ep : names)
        EXPECT_THAT(err.text(), HasSubstr(fmt::format("RECORD_UPDATE_DROPPED: {}: info.json absent or unreadable; ",
                                                      (Records::perch(ep.c_str()) / "info.json").string())));
}

// A flush that comes as the writer wakes for a session's end, while the
// state it tries fails, keeps that state to the end: given up with its line
// and the flush saying so, never forgotten by the writer's look over the
// records meanwhile. The record is unreadable and takes a while to read,
// and the writer tries again every millisecond, so its looks fall inside the
// flush's tries at many points across the rounds.
TEST(RecordPublisher, AFlushOverlappingTheWritersWakeLosesNothing) {
    constexpr int ROUNDS = 100;
    Records records({"ep"}, {0ms, 1ms, 10min});
    std::ofstream(Records::perch("ep") / "info.json") << std::string(16 * 1024, ' ') << "not json";
    const std::string line = fmt::format("RECORD_UPDATE_DROPPED: {}: info.json absent or unreadable; ",
                                         (Records::perch("ep") / "info.json").string());
    testing::StderrCapture err;
    int kept = 0;
    for (int round = 1; round <= ROUNDS; ++round) {
        publisher_of("ep").set_viewer_count(static_cast<std::uint32_t>(round));
        if (!flush_session_records()) ++kept;
        if (occurrences(err.text(), line) != static_cast<std::size_t>(round)) break;
    }
    EXPECT_EQ(kept, ROUNDS);
    EXPECT_EQ(occurrences(err.text(), line), static_cast<std::size_t>(ROUNDS)) << err.text();
    EXPECT_EQ(occurrences(err.text(), "RECORD_UPDATE_DROPPED:"), static_cast<std::size_t>(ROUNDS));
}

// Once every publisher has gone and nothing is left to write, the writer
// thread ends; the next note starts another.
TEST(RecordPublisher, AWriterWithNothingLeftEndsAndTheNextNoteStartsOne) {
    Records records({"ep"}, {100ms, 1ms, 10min, 1ms});
    {
        RecordPublisher publisher = publisher_of("ep");
        publisher.set_viewer_count(1);
        EXPECT_TRUE(Records::reaches("ep", record_of("ep", R"(,"driven_by":"old","viewer_count":1)")));
    }
    EXPECT_TRUE(testing::wait_until([] { return record_writers() == 0; }));
    RecordPublisher next = publisher_of("ep");
    next.set_viewer_count(2);
    EXPECT_TRUE(Records::reaches("ep", record_of("ep", R"(,"driven_by":"old","viewer_count":2)")));
    EXPECT_EQ(record_writers(), 1u);
}

// A record that is not there is looked for once per change and not waited
// for: a flush has nothing to wait for, writes nothing and says nothing.
TEST(RecordPublisher, AMissingRecordCostsOnlyTheLook) {
    Records records{};
    testing::StderrCapture err;
    RecordPublisher publisher = publisher_of("absent");
    publisher.set_viewer_count(1);
    publisher.set_driven_by("x");
    EXPECT_TRUE(flush_session_records());
    EXPECT_FALSE(fs::exists(Records::perch("absent")));
    EXPECT_EQ(err.text(), "");
}

// The flush of a host that ends in order: what is noted is written before
// it returns, once a lock held elsewhere is let go within the wait; a lock
// kept beyond it gives the state up, and the flush says so.
TEST(RecordPublisher, AFlushWritesWhatIsNotedOrGivesItUpAtItsBound) {
    {
        Records records({"ep"}, {std::chrono::duration_cast<std::chrono::milliseconds>(testing::WAIT_LIMIT), 10min,
                                 10min});
        std::optional<testing::LockHolder> other(std::in_place, Records::perch("ep") / ".info.lock");
        RecordPublisher publisher = publisher_of("ep");
        publisher.set_viewer_count(8);
        std::jthread release([&] {
            std::this_thread::sleep_for(50ms);
            other.reset();
        });
        EXPECT_TRUE(flush_session_records());
        EXPECT_EQ(Records::text("ep"), record_of("ep", R"(,"driven_by":"old","viewer_count":8)"));
    }
    {
        Records records({"ep"}, {50ms, 10min, 10min});
        testing::StderrCapture err;
        testing::LockHolder other(Records::perch("ep") / ".info.lock");
        const std::string before = Records::text("ep");
        RecordPublisher publisher = publisher_of("ep");
        publisher.set_viewer_count(9);
        EXPECT_FALSE(flush_session_records());
        EXPECT_EQ(Records::text("ep"), before);
        EXPECT_THAT(err.text(), HasSubstr("RECORD_UPDATE_DROPPED: "));
    }
}

// What the try seam of the tests below does: it counts the tries, and in
// the first one once armed, the publisher notes a newer state (and, when the
// seam owns it, goes, as its session ends) and the other process lets go of
// the lock.
struct DuringATry {
    static inline std::atomic<int> tries{0};
    static inline std::atomic<bool> armed{false};
    static inline const RecordPublisher* publisher = nullptr;
    static inline std::optional<RecordPublisher> ending;
    static inline std::optional<testing::LockHolder> other;
    static void seam() {
        ++tries;
        if (!armed.exchange(false)) return;
        if (ending) {
            ending->set_viewer_count(2);
            ending.reset();
        } else {
            publisher->set_viewer_count(2);
        }
        other.reset();
    }
    DuringATry() {
        tries = 0;
        armed = false;
        set_record_try_seam(&seam);
    }
    ~DuringATry() {
        set_record_try_seam(nullptr);
        other.reset();
        ending.reset();
        publisher = nullptr;
    }
};

// A live publisher notes while the flush's last try before its bound is
// under way, and that try fails on a lock held elsewhere, which is then let
// go: the flush tries the newer state before it gives anything up, and it
// lands.
TEST(RecordPublisher, AStateNotedDuringAFlushsLastTryIsTriedBeforeItIsGivenUp) {
    // No wait for a flush, so its first try is its last before the bound;
    // the writer tries a failed state again only after the test.
    Records records({"ep"}, {0ms, 10min, 10min});
    DuringATry during;
    DuringATry::other.emplace(Records::perch("ep") / ".info.lock");
    testing::StderrCapture err;
    RecordPublisher publisher = publisher_of("ep");
    DuringATry::publisher = &publisher;
    publisher.set_viewer_count(1);
    // The writer's own try fails on the lock; the next try is the flush's.
    ASSERT_TRUE(testing::wait_until([] { return DuringATry::tries.load() >= 1; }));
    DuringATry::armed = true;
    EXPECT_TRUE(flush_session_records());
    EXPECT_FALSE(DuringATry::armed.load()) << "the seam never ran in the flush";
    EXPECT_EQ(Records::text("ep"), record_of("ep", R"(,"driven_by":"old","viewer_count":2)"));
    EXPECT_EQ(err.text(), "");
}

// The same for the writer thread: a session's last state, noted while a
// try of the record was under way, is not given up at the end of its
// catch-up before a try of its own; here that try finds the lock let go and
// the state lands.
TEST(RecordPublisher, AnEndedSessionsStateNotedDuringATryIsTriedBeforeItIsGivenUp) {
    // The catch-up is over at once: a state is given up at the first look
    // after a try failed on it.
    Records records({"ep"}, {0ms, 1ms, 0ms});
    DuringATry during;
    DuringATry::other.emplace(Records::perch("ep") / ".info.lock");
    testing::StderrCapture err;
    DuringATry::ending.emplace(publisher_of("ep"));
    DuringATry::ending->set_viewer_count(1);
    ASSERT_TRUE(testing::wait_until([] { return DuringATry::tries.load() >= 1; }));
    DuringATry::armed = true;
    EXPECT_TRUE(Records::reaches("ep", record_of("ep", R"(,"driven_by":"old","viewer_count":2)")))
        << Records::text("ep") << err.text();
    EXPECT_FALSE(DuringATry::armed.load());
    EXPECT_EQ(err.text(), "");
}

// Runs only as the child of ARecordThatCanHaveNoWriterHasNoPublisher: a
// process whose record writer has never run.
TEST(RecordPublisher, ChildWithoutAWriterThread) {
    if (std::getenv("KIV_RECORD_TEST_CHILD") == nullptr) GTEST_SKIP() << "runs as a child only";
    ::dup2(STDERR_FILENO, STDOUT_FILENO);  // the parent shows gtest's report, not only a status
    Records records{"ep"};
    const std::string before = Records::text("ep");
    {
        testing::RefuseThreadStarts refuse({"session record writer"});
        auto refused = RecordPublisher::open("ep");
        ASSERT_FALSE(refused.has_value());
        EXPECT_THAT(refused.error().text, HasSubstr("failed to spawn thread for the session record writer"));
        EXPECT_EQ(refuse.refused(), 1u);
        // No record to publish needs no writer.
        EXPECT_TRUE(RecordPublisher::open("").has_value());
        EXPECT_TRUE(flush_session_records());
        EXPECT_EQ(record_writers(), 0u);
    }
    EXPECT_EQ(Records::text("ep"), before);
    // Threads can be had again: the next publisher comes with the writer,
    // and another of the same record needs no thread of its own.
    RecordPublisher first = publisher_of("ep");
    {
        testing::RefuseThreadStarts refuse({"session record writer"});
        RecordPublisher second = publisher_of("ep");
        first.set_driven_by("a");
        second.set_viewer_count(2);
        EXPECT_TRUE(Records::reaches("ep", record_of("ep", R"(,"driven_by":"a","viewer_count":2)"))) << Records::text("ep");
        EXPECT_EQ(refuse.refused(), 0u);
    }
    EXPECT_EQ(record_writers(), 1u);
}

// A record that can have no writer thread has no publisher, so nothing is
// ever noted for it to wait without a writer; once threads can be had again
// its publisher comes with the writer.
TEST(RecordPublisher, ARecordThatCanHaveNoWriterHasNoPublisher) {
    testing::ChildOutput child =
        testing::rerun_self_test("RecordPublisher.ChildWithoutAWriterThread", {{"KIV_RECORD_TEST_CHILD", "1"}});
    EXPECT_EQ(child.exit_code(), 0) << child.out;
}

}  // namespace
}  // namespace kiv
