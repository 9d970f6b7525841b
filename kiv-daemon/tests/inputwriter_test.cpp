#include "broker/inputwriter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/testing/child.h"
#include "base/testing/temp_dir.h"
#include "base/testing/thread_faults.h"
#include "base/testing/wait.h"
#include "broker/record.h"
#include "store/info.h"
#include "store/perch.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

TEST(InputQueueDepth, ParseTable) {
    struct Case {
        std::optional<std::string_view> value;
        std::size_t depth;
    };
    const std::string too_large = "1" + std::string(25, '0');
    const Case cases[] = {
        {std::nullopt, 4096}, {"0", 4096},  {"-3", 4096},  {"abc", 4096}, {" 8", 4096}, {"8 ", 4096},
        {too_large, 4096},    {"", 4096},   {"+", 4096},   {"++8", 4096}, {"8", 8},     {"+8", 8},
        {"0012", 12},         {"1", 1},     {"8x", 4096},  {"0x10", 4096},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_input_queue_depth(c.value), c.depth) << (c.value ? std::string(*c.value) : "<unset>");
    }
}

TEST(InputQueueDepth, ReadFromTheEnvironmentAtEachCall) {
    ::setenv("KIV_INPUT_QUEUE_DEPTH", "+8", 1);
    EXPECT_EQ(input_queue_depth(), 8u);
    ::setenv("KIV_INPUT_QUEUE_DEPTH", "x", 1);
    EXPECT_EQ(input_queue_depth(), 4096u);
    ::unsetenv("KIV_INPUT_QUEUE_DEPTH");
    EXPECT_EQ(input_queue_depth(), 4096u);
}

// A sink that holds the writer thread inside its first chunk until released.
struct GatedSink {
    std::mutex mutex;
    std::vector<std::string> chunks;
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
    std::atomic<std::size_t> count{0};

    InputSink fn(std::shared_ptr<GatedSink> self) {
        return [self](std::span<const std::uint8_t> bytes) {
            {
                std::lock_guard l(self->mutex);
                self->chunks.emplace_back(bytes.begin(), bytes.end());
            }
            self->entered.store(true);
            EXPECT_TRUE(testing::wait_until([&] { return self->open.load(); }));
            self->count.fetch_add(1);
        };
    }
};

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(InputWriterTest, AFullQueueDropsAndPublishesBackpressureOncePerChange) {
    const testing::TempDir tmp("kiv-inputwriter");
    const fs::path home = tmp.path();
    ::setenv("KIV_HOME", home.c_str(), 1);
    const fs::path perch = *perch_dir("ep");
    fs::create_directories(perch);
    InfoJson info;
    info.id = "ep";
    ASSERT_TRUE(write_info(perch, info).has_value());
    auto flag = [&] { return read_info(perch).value().input_backpressure; };
    auto set_flag = [&](std::optional<bool> v) {
        ASSERT_TRUE(update_info(perch, [v](InfoJson& r) { r.input_backpressure = v; }).has_value());
    };
    // The record is written on a thread of its own, in the order things were
    // noted for it (record.h): once a count noted after them shows, whatever
    // the writer noted before has landed.
    RecordPublisher fence = RecordPublisher::open("ep").value();
    std::uint32_t fences = 0;
    auto settled = [&] {
        fence.set_viewer_count(++fences);
        return testing::wait_until([&] {
            auto now = read_info(perch);
            return now && now->viewer_count == fences;
        });
    };

    ::setenv("KIV_INPUT_QUEUE_DEPTH", "2", 1);
    auto sink = std::make_shared<GatedSink>();
    auto writer = InputWriter::create(sink->fn(sink), "ep").value();
    ::unsetenv("KIV_INPUT_QUEUE_DEPTH");
    EXPECT_EQ(writer->depth(), 2u);

    EXPECT_EQ(writer->send(bytes("a")), InputSent::Queued);
    ASSERT_TRUE(testing::wait_until([&] { return sink->entered.load(); }));  // "a" is taken; the queue is empty
    EXPECT_EQ(writer->send(bytes("b")), InputSent::Queued);
    EXPECT_EQ(writer->send(bytes("c")), InputSent::Queued);
    ASSERT_TRUE(settled());
    EXPECT_EQ(flag(), std::nullopt);
    EXPECT_EQ(writer->send(bytes("d")), InputSent::DroppedFull);
    EXPECT_TRUE(writer->backpressure());
    ASSERT_TRUE(settled());
    EXPECT_EQ(flag(), true);
    // A second refusal is no change: nothing is written (the record keeps what we put there).
    set_flag(std::nullopt);
    EXPECT_EQ(writer->send(bytes("e")), InputSent::DroppedFull);
    ASSERT_TRUE(settled());
    EXPECT_EQ(flag(), std::nullopt);

    sink->open.store(true);
    ASSERT_TRUE(testing::wait_until([&] { return sink->count.load() >= 3; }));
    set_flag(true);
    EXPECT_EQ(writer->send(bytes("f")), InputSent::Queued);
    EXPECT_FALSE(writer->backpressure());
    ASSERT_TRUE(settled());
    EXPECT_EQ(flag(), std::nullopt);
    set_flag(true);
    EXPECT_EQ(writer->send(bytes("g")), InputSent::Queued);
    ASSERT_TRUE(settled());
    EXPECT_EQ(flag(), true);  // no change, nothing published

    // Released, the writer thread drains its queue, ends and lets go of the sink.
    std::weak_ptr<GatedSink> watch = sink;
    writer.reset();
    ASSERT_TRUE(testing::wait_until([&] { return sink->count.load() >= 5; }));
    {
        std::lock_guard l(sink->mutex);
        EXPECT_EQ(sink->chunks, (std::vector<std::string>{"a", "b", "c", "f", "g"}));
    }
    sink.reset();
    EXPECT_TRUE(testing::wait_until([&] { return watch.expired(); }));

    ::unsetenv("KIV_HOME");
}

TEST(InputWriterTest, ChunksReachTheSinkInOrderFromManySenders) {
    auto seen = std::make_shared<std::vector<std::string>>();
    auto mutex = std::make_shared<std::mutex>();
    {
        auto writer = InputWriter::create(
            [seen, mutex](std::span<const std::uint8_t> b) {
                std::lock_guard l(*mutex);
                seen->emplace_back(b.begin(), b.end());
            },
            "").value();
        std::vector<std::thread> senders;
        for (int t = 0; t < 3; ++t) {
            senders.emplace_back([writer, t] {
                for (int i = 0; i < 100; ++i) (void)writer->send(bytes(fmt::format("{}:{}", t, i)));
            });
        }
        for (auto& s : senders) s.join();
    }
    std::vector<std::string> got;
    ASSERT_TRUE(testing::wait_until([&] {
        std::lock_guard l(*mutex);
        if (seen->size() != 300) return false;
        got = *seen;
        return true;
    }));
    std::vector<int> next(3, 0);
    for (const auto& s : got) {
        int t = s[0] - '0';
        EXPECT_EQ(s.substr(2), std::to_string(next[t]));
        ++next[t];
    }
}

// Runs only as the child of ASessionWhoseRecordCanHaveNoWriterGetsNoInputWriter:
// a process whose record writer has never run.
TEST(InputWriterTest, ChildWithoutARecordWriter) {
    if (std::getenv("KIV_INPUTWRITER_TEST_CHILD") == nullptr) GTEST_SKIP() << "runs as a child only";
    ::dup2(STDERR_FILENO, STDOUT_FILENO);  // the parent shows gtest's report, not only a status
    const testing::TempDir tmp("kiv-inputwriter");
    ::setenv("KIV_HOME", tmp.path().c_str(), 1);
    fs::create_directories(*perch_dir("ep"));
    testing::RefuseThreadStarts refuse({"session record writer"});
    auto sink = std::make_shared<GatedSink>();
    std::weak_ptr<GatedSink> watch = sink;
    auto refused = InputWriter::create(sink->fn(sink), "ep");
    sink.reset();
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().text, ::testing::HasSubstr("failed to spawn thread for the session record writer"));
    EXPECT_TRUE(watch.expired());
    // A session without a record needs no record writer.
    EXPECT_TRUE(InputWriter::create([](std::span<const std::uint8_t>) {}, "").has_value());
    ::unsetenv("KIV_HOME");
}

// A session whose record can have no writer thread fails at its input
// writer, as it does without an input thread, so nothing it notes waits
// for a writer that is not there.
TEST(InputWriterTest, ASessionWhoseRecordCanHaveNoWriterGetsNoInputWriter) {
    testing::ChildOutput child = testing::rerun_self_test("InputWriterTest.ChildWithoutARecordWriter",
                                                          {{"KIV_INPUTWRITER_TEST_CHILD", "1"}});
    EXPECT_EQ(child.exit_code(), 0) << child.out;
}

}  // namespace
}  // namespace kiv
