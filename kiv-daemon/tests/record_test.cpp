#include "broker/record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/testing/lock_holder.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"
#include "store/info.h"
#include "store/perch.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The record writers running in this process, by their threads' name.
std::size_t record_writers() {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::ifstream comm(it->path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "kiv-record") ++n;
    }
    return n;
}

// A data folder with the record of endpoint "ep", driven by "old" and
// viewed by 5. Writers of earlier records have ended before it is made.
struct Record {
    testing::TempDir tmp{"kiv-record"};
    fs::path perch;
    Record() {
        EXPECT_TRUE(testing::wait_until([] { return record_writers() == 0; }));
        ::setenv("KIV_HOME", tmp.path().c_str(), 1);
        perch = *perch_dir("ep");
        fs::create_directories(perch);
        InfoJson info;
        info.id = "ep";
        info.pid = std::uint32_t{1};
        info.driven_by = "old";
        info.viewer_count = 5;
        EXPECT_TRUE(write_info(perch, info).has_value());
    }
    ~Record() {
        EXPECT_TRUE(testing::wait_until([] { return record_writers() == 0; }));
        ::unsetenv("KIV_HOME");
    }
    std::string text() const { return testing::slurp(perch / "info.json"); }
    bool reaches(const std::string& want) const {
        return testing::wait_until([&] { return text() == want; });
    }
};

constexpr const char* BASE = R"({"id":"ep","started":"","pid":1,"session_id":"","state":"")";

// Tries again at once, so that the writer gives up on the held lock many
// times over while the test holds it.
constexpr RecordPacing EAGER{1ms, 1ms, 60s};

TEST(RecordPublisher, TheLatestStateReachesTheRecordOnceAnotherProcessLetsGoOfItsLock) {
    Record record;
    const std::string before = record.text();
    std::optional<testing::LockHolder> other(std::in_place, record.perch / ".info.lock");
    {
        RecordPublisher publisher("ep", EAGER);
        publisher.set_viewer_count(1);
        publisher.set_driven_by("a");
        publisher.set_input_backpressure(true);
        publisher.set_viewer_count(0);
        publisher.set_driven_by("b");
        publisher.set_input_backpressure(false);
        publisher.set_viewer_count(3);
        publisher.set_driven_by(std::nullopt);
        // An update of our own gives up on the held lock after its wait, and the writer's tries with it.
        auto mine = update_info(record.perch, [](InfoJson&) {}, 50ms);
        ASSERT_FALSE(mine.has_value());
        EXPECT_EQ(mine.error().kind, IoKind::TimedOut);
        EXPECT_EQ(record.text(), before);
        EXPECT_TRUE(testing::wait_until([] { return record_writers() == 1; }));

        other.reset();
        EXPECT_TRUE(record.reaches(std::string(BASE) + R"(,"viewer_count":3})")) << record.text();
    }
}

// Whatever the order in which notes and writes meet, the record never goes
// back to an older state, and the last one noted is the one it keeps. Two
// publishers of one record share its one writer.
TEST(RecordPublisher, NoOlderStateLandsAfterANewerOne) {
    Record record;
    constexpr std::uint32_t LAST = 300;
    std::atomic<bool> backwards{false};
    std::jthread watcher([&] {
        std::uint32_t seen_count = 0;
        std::uint32_t seen_name = 0;
        ASSERT_TRUE(testing::wait_until([&] {
            auto now = read_info(record.perch);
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
        RecordPublisher counts("ep");
        RecordPublisher names("ep");
        EXPECT_TRUE(testing::wait_until([] { return record_writers() == 1; }));
        for (std::uint32_t i = 6; i <= LAST; ++i) {
            names.set_driven_by(fmt::format("n{}", i));
            counts.set_viewer_count(i);
        }
    }
    watcher.join();
    EXPECT_FALSE(backwards.load());
    EXPECT_TRUE(testing::wait_until([] { return record_writers() == 0; }));
    EXPECT_EQ(record.text(), std::string(BASE) + fmt::format(R"(,"driven_by":"n{}","viewer_count":{}}})", LAST, LAST));
}

// The session has ended while another process holds the lock: its last
// state still lands if the lock is let go within the catch-up, and a
// publisher made meanwhile takes the same writer on.
TEST(RecordPublisher, AnEndedSessionsLastStateLandsWhenTheLockIsFreedInTime) {
    Record record;
    std::optional<testing::LockHolder> other(std::in_place, record.perch / ".info.lock");
    std::optional<RecordPublisher> ended(std::in_place, "ep", EAGER);
    ended->set_viewer_count(1);
    ended->set_input_backpressure(true);
    ended.reset();
    {
        RecordPublisher next("ep");
        EXPECT_TRUE(testing::wait_until([] { return record_writers() == 1; }));
        next.set_viewer_count(2);
        other.reset();
        EXPECT_TRUE(record.reaches(std::string(BASE) + R"(,"driven_by":"old","viewer_count":2,"input_backpressure":true})"))
            << record.text();
    }
}

// A writer that cannot write what its ended session left ends all the
// same, long before its catch-up would: while the lock stays held elsewhere
// once the catch-up is over, and at once when there is no record to write.
TEST(RecordPublisher, TheWriterOfAnEndedSessionEnds) {
    Record record;
    {
        std::optional<testing::LockHolder> other(std::in_place, record.perch / ".info.lock");
        const std::string before = record.text();
        {
            RecordPublisher ended("ep", RecordPacing{1ms, 1ms, 50ms});
            ended.set_viewer_count(1);
            ASSERT_TRUE(testing::wait_until([] { return record_writers() == 1; }));
        }
        EXPECT_TRUE(testing::wait_until([] { return record_writers() == 0; })) << "the writer waits on the lock";
        other.reset();
        EXPECT_EQ(record.text(), before);
    }
    fs::remove(record.perch / "info.json");
    {
        RecordPublisher ended("ep", RecordPacing{1ms, 1ms, 10min});
        ended.set_viewer_count(1);
        ASSERT_TRUE(testing::wait_until([] { return record_writers() == 1; }));
    }
    EXPECT_TRUE(testing::wait_until([] { return record_writers() == 0; })) << "a missing record is tried again";
    EXPECT_FALSE(fs::exists(record.perch / "info.json"));
}

}  // namespace
}  // namespace kiv
