/*
 * Exercises the info.json record in a perch folder. write_info lays out a fixed member order, and
 * the set_ helpers and update_info read, change and rewrite the record while holding a flock on
 * .info.lock. Reads accept an object or a positional array, an unreadable record is reported and
 * left byte for byte as it was, and an update never creates a record. The concurrency cases check
 * that the lock is taken per open descriptor, that waiting for it has a time limit, and that the
 * lock file is not opened through a symbolic link.
 */
#include "store/info.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testing/lock_holder.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh temporary folder as the perch, with helpers that read and write its
// info.json verbatim.
class InfoTest : public ::testing::Test {
protected:
    std::string text() const { return testing::slurp(perch_ / "info.json"); }
    void put(const std::string& content) const { testing::put_file(perch_ / "info.json", content); }
    testing::TempDir tmp_{"kiv-info"};
    fs::path perch_ = tmp_.path();
};

// The five required members in the written order, left unclosed so tests can append optional
// members and the closing brace.
constexpr const char* BASE = R"({"id":"e1","started":"1700000000","pid":42,"session_id":"7","state":"running")";

TEST_F(InfoTest, SettersAddAndRemoveTheirMembers) {
    InfoJson rec;
    rec.id = "e1";
    rec.started = "1700000000";
    rec.pid = PidValue(std::in_place_index<0>, 42u);
    rec.session_id = "7";
    rec.state = "running";
    ASSERT_TRUE(write_info(perch_, rec).has_value());
    // No optional member is written while it is unset.
    EXPECT_EQ(text(), std::string(BASE) + "}");

    ASSERT_TRUE(set_viewer_count(perch_, 3).has_value());
    EXPECT_EQ(text(), std::string(BASE) + R"(,"viewer_count":3})");
    ASSERT_TRUE(set_driven_by(perch_, "brain \"b\"").has_value());
    // driven_by lands before viewer_count whatever order the calls come in, and its inner quotes
    // are escaped.
    EXPECT_EQ(text(), std::string(BASE) + R"(,"driven_by":"brain \"b\"","viewer_count":3})");
    ASSERT_TRUE(set_input_backpressure(perch_, true).has_value());
    EXPECT_EQ(text(), std::string(BASE) + R"(,"driven_by":"brain \"b\"","viewer_count":3,"input_backpressure":true})");

    ASSERT_TRUE(set_viewer_count(perch_, 0).has_value());
    ASSERT_TRUE(set_driven_by(perch_, std::nullopt).has_value());
    ASSERT_TRUE(set_input_backpressure(perch_, false).has_value());
    EXPECT_EQ(text(), std::string(BASE) + "}") << "removed members are never written as null or false";
    // The lock file is created empty and stays in place after the updates.
    EXPECT_TRUE(fs::exists(perch_ / ".info.lock"));
    EXPECT_EQ(fs::file_size(perch_ / ".info.lock"), 0u);
}

TEST_F(InfoTest, UpdateRewritesCanonicalForm) {
    // Members out of order, one unknown, a null optional, a string pid and every carried member.
    put(R"( {"adapter":"ad","future":{"x":1},"cwd":null,"pid":"0042","state":"s","session_id":"9",)"
        R"("psyche_host_error":{"ts":"t","attempts":2,"reason":"r"},"started":"st","id":"i",)"
        R"("controllable":false,"parent_pid":1,"status":"ok","last_active_ms":5,"rest_state":"rs",)"
        R"("dormant_since_ms":6,"auto_suspend_after_ms":7,"resources":"res","home_subnet":"home"} )"
        "\n");
    // One update rewrites the whole file: the outer space and trailing newline go, the unknown
    // future member and the null cwd are dropped, the string pid keeps its leading zeros, and
    // psyche_host_error members come out in their own fixed order.
    ASSERT_TRUE(set_viewer_count(perch_, 2).has_value());
    EXPECT_EQ(text(),
              R"({"id":"i","started":"st","pid":"0042","session_id":"9","state":"s","parent_pid":1,)"
              R"("status":"ok","last_active_ms":5,"viewer_count":2,"rest_state":"rs","dormant_since_ms":6,)"
              R"("auto_suspend_after_ms":7,"resources":"res","home_subnet":"home","adapter":"ad",)"
              R"("psyche_host_error":{"reason":"r","ts":"t","attempts":2},"controllable":false})");
}

// In this positional record, null in the sixth place leaves parent_pid unset, and cwd comes
// seventh.
TEST_F(InfoTest, PositionalRecordIsRead) {
    put(R"(["i","st",4294967295,"9","s",null,"/w"])");
    auto rec = read_info(perch_);
    ASSERT_TRUE(rec.has_value());
    // Alternative 0 of the pid variant holds the number; 4294967295 is accepted here, while
    // 4294967296 is rejected in the cases below.
    EXPECT_EQ(std::get<0>(rec->pid), 4294967295u);
    EXPECT_EQ(rec->cwd, "/w");
    EXPECT_FALSE(rec->parent_pid.has_value());
}

TEST_F(InfoTest, UnreadableRecordsLeaveTheFileUntouched) {
    const std::string base = BASE;
    // Rejected: a pid that is not an unsigned 32-bit integer, a missing state, duplicate members,
    // wrongly typed optionals, a psyche_host_error without attempts, trailing text, a leading byte
    // prefix, bytes outside UTF-8, a short positional array, null and empty input.
    const std::string cases[] = {
        R"({"id":"e1","started":"1","pid":-1,"session_id":"7","state":"r"})",
        R"({"id":"e1","started":"1","pid":1.5,"session_id":"7","state":"r"})",
        R"({"id":"e1","started":"1","pid":null,"session_id":"7","state":"r"})",
        R"({"id":"e1","started":"1","pid":true,"session_id":"7","state":"r"})",
        R"({"id":"e1","started":"1","pid":4294967296,"session_id":"7","state":"r"})",
        R"({"id":"e1","started":"1","pid":1,"session_id":"7"})",
        base + R"(,"state":"again"})",
        base + R"(,"viewer_count":"3"})",
        base + R"(,"viewer_count":1.0})",
        base + R"(,"last_active_ms":-5})",
        base + R"(,"controllable":1})",
        base + R"(,"psyche_host_error":{"reason":"r","ts":"t"}})",
        base + R"(,"psyche_host_error":{"reason":"r","ts":"t","attempts":1,"ts":"u"}})",
        base + "} x",
        base + "}{}",
        "\xef\xbb\xbf" + base + "}",
        base + ",\"cwd\":\"\xff\"}",  // not UTF-8
        R"(["i","st",1,"9"])",
        "[]",
        "null",
        "",
    };
    for (const std::string& c : cases) {
        SCOPED_TRACE(c);
        put(c);
        EXPECT_FALSE(read_info(perch_).has_value());
        // An unreadable record makes the update fail with NotFound and the same text as a missing
        // record.
        auto r = set_viewer_count(perch_, 1);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, IoKind::NotFound);
        EXPECT_EQ(r.error().text, "info.json absent or unreadable");
        EXPECT_EQ(text(), c);
    }
}

TEST_F(InfoTest, MissingRecordOrFolder) {
    // With no info.json present, the lock file is still created but the record is not.
    auto r = set_driven_by(perch_, "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "info.json absent or unreadable");
    EXPECT_TRUE(fs::exists(perch_ / ".info.lock")) << "the lock file stays";
    EXPECT_FALSE(fs::exists(perch_ / "info.json")) << "an update never creates a record";

    const fs::path gone = perch_ / "gone";
    // A missing perch folder also fails with NotFound, and neither the folder nor a lock file
    // inside it is made.
    auto g = set_viewer_count(gone, 2);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().kind, IoKind::NotFound);
    EXPECT_FALSE(fs::exists(gone)) << "nothing is created";
}

TEST_F(InfoTest, ConcurrentUpdatesAllLand) {
    put(std::string(BASE) + "}");
    // Four threads of 25 increments each must leave viewer_count at exactly 100.
    constexpr int THREADS = 4;
    constexpr int EACH = 25;
    // A thread that keeps retaking the lock, flushing twice each time, can
    // hold the others off beyond the store's own wait on a slow disk; what
    // counts here is that no update is lost, so they wait up to the guard.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(testing::WAIT_LIMIT);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) {
                // Each update reads what the previous one wrote, so no increment is lost.
                auto r = update_info(
                    perch_, [](InfoJson& rec) { rec.viewer_count = rec.viewer_count.value_or(0) + 1; }, wait);
                EXPECT_TRUE(r.has_value());
            }
            if (t == 0) {
                // Only thread 0 sets driven_by, once, among the other threads' increments; the
                // value must survive their later rewrites.
                EXPECT_TRUE(update_info(perch_, [](InfoJson& rec) { put_driven_by(rec, "brain"); }, wait).has_value());
            }
        });
    }
    for (auto& th : threads) th.join();
    auto rec = read_info(perch_);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->viewer_count, static_cast<std::uint32_t>(THREADS * EACH));
    EXPECT_EQ(rec->driven_by, "brain");
}

// flock locks belong to each open file description, so a second open of the same file in this
// process must still wait for the lock.
TEST_F(InfoTest, LockExcludesAnotherDescriptorOfThisProcess) {
    put(std::string(BASE) + "}");
    const int fd = ::open((perch_ / ".info.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // The lock is held through this descriptor before the updater thread starts, so the updater
    // has to wait for it.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    std::thread updater([&] {
        EXPECT_TRUE(update_info(perch_, [](InfoJson& r) { r.viewer_count = r.viewer_count.value_or(0) + 1; }));
    });
    // Written while this descriptor holds the lock: the update can only see
    // it if it waited for the lock.
    std::ofstream(perch_ / "info.json", std::ios::binary) << std::string(BASE) << R"(,"viewer_count":5})";
    ::close(fd);
    updater.join();
    // The 5 written while the lock was held, plus the one increment, gives 6.
    EXPECT_EQ(read_info(perch_)->viewer_count, 6u);
}

// A lock another program never lets go of must not hold the broker's
// thread for good: the update gives up, names the record and changes nothing.
TEST_F(InfoTest, AnUpdateGivesUpOnALockHeldByAnotherProcess) {
    put(std::string(BASE) + "}");
    // The holder takes the lock on .info.lock; wrapping it in optional lets reset release it
    // before the retry.
    std::optional<testing::LockHolder> other(std::in_place, perch_ / ".info.lock");
    // A 50 ms wait makes the update give up with TimedOut; the message names info.json, not the
    // lock file.
    auto r = update_info(perch_, [](InfoJson& rec) { rec.viewer_count = 3; }, std::chrono::milliseconds(50));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoKind::TimedOut);
    EXPECT_EQ(r.error().text, (perch_ / "info.json").string() + " is locked by another process");
    EXPECT_EQ(text(), std::string(BASE) + "}");
    other.reset();
    // Once the lock is released, the same update succeeds.
    EXPECT_TRUE(set_viewer_count(perch_, 3));
    EXPECT_EQ(read_info(perch_)->viewer_count, 3u);
}

TEST_F(InfoTest, LockFileIsNeverOpenedThroughALink) {
    put(std::string(BASE) + "}");
    const fs::path elsewhere = tmp_.path() / "elsewhere";
    // The lock path is a dangling link whose target does not exist.
    fs::create_symlink(elsewhere, perch_ / ".info.lock");
    auto r = set_viewer_count(perch_, 1);
    ASSERT_FALSE(r.has_value());
    // ELOOP shows that opening the lock file refused to follow the link instead of creating its
    // target.
    EXPECT_EQ(r.error().os_code, ELOOP);
    EXPECT_FALSE(fs::exists(elsewhere)) << "nothing is created where the link points";
    EXPECT_EQ(text(), std::string(BASE) + "}");
}

}  // namespace
}  // namespace kiv
