#include "net/netlog.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/heap_count.h"
#include "support/recorder.h"

namespace kiv {
namespace {

using testing::Recorder;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(StreamLogTest, ReplayFromZeroThenLiveWithoutGapOrRepeat) {
    StreamLog log(3, STREAM_LOG_CAP);
    for (const char* s : {"a", "b", "c"}) log.append(bytes_of(s));
    auto c = Recorder::make();
    log.subscribe(c, 0);
    log.append(bytes_of("d"));
    for (const char* want : {"data:0:a", "data:1:b", "data:2:c", "data:3:d"}) EXPECT_EQ(c->next(), want);
    log.finish();
    EXPECT_EQ(c->next(), "eof:4");
    EXPECT_TRUE(c->quiet());
}

TEST(StreamLogTest, FromBeyondNextSeqReplaysNothingButTheEnd) {
    StreamLog log(1, STREAM_LOG_CAP);
    log.append(bytes_of("x"));
    auto live = Recorder::make();
    log.subscribe(live, 9);
    log.append(bytes_of("y"));
    EXPECT_EQ(live->next(), "data:1:y");
    log.finish();
    EXPECT_EQ(live->next(), "eof:2");

    auto late = Recorder::make();
    log.subscribe(late, 100);
    EXPECT_EQ(late->next(), "eof:2");
    EXPECT_TRUE(late->quiet());
}

TEST(StreamLogTest, AfterFiveThousandChunksReplayKeepsTheLast4096) {
    StreamLog log(5, STREAM_LOG_CAP);
    for (int i = 0; i < 5000; ++i) log.append(bytes_of(std::to_string(i)));
    EXPECT_EQ(log.snapshot().first_held_seq, 904u);
    auto c = Recorder::make();
    log.subscribe(c, 0);
    for (int seq = 904; seq < 5000; ++seq) {
        std::string got = c->next();
        if (got != fmt::format("data:{}:{}", seq, seq)) {
            ADD_FAILURE() << "at " << seq << ": " << got;
            break;
        }
    }
    EXPECT_TRUE(c->quiet());

    // The end carries the count of every chunk ever appended, not of those still held.
    log.finish();
    EXPECT_EQ(c->next(), "eof:5000");
    auto late = Recorder::make();
    log.subscribe(late, 4998);
    for (const char* want : {"data:4998:4998", "data:4999:4999", "eof:5000"}) EXPECT_EQ(late->next(), want);
    EXPECT_TRUE(late->quiet());
    StreamLog::Snapshot snap = log.snapshot();
    EXPECT_EQ(snap.next_seq, 5000u);
    EXPECT_TRUE(snap.finished);
}

TEST(StreamLogTest, ASecondSubscriberTakesTheSlotAndTheFirstsUnsubscribeLeavesIt) {
    StreamLog log(2, STREAM_LOG_CAP);
    auto first = Recorder::make();
    auto second = Recorder::make();
    log.subscribe(first, 0);
    log.append(bytes_of("one"));
    log.subscribe(second, 0);
    log.unsubscribe(first);
    log.append(bytes_of("two"));
    EXPECT_EQ(first->next(), "data:0:one");
    EXPECT_TRUE(first->quiet());
    EXPECT_EQ(second->next(), "data:0:one");
    EXPECT_EQ(second->next(), "data:1:two");
    log.unsubscribe(second);
    log.append(bytes_of("three"));
    EXPECT_TRUE(second->quiet());
}

// A subscriber that refuses an event, live or in the replay, is out of the
// slot at once: it is offered nothing more until it subscribes again.
TEST(StreamLogTest, ASubscriberThatRefusesLosesTheSlot) {
    StreamLog log(6, STREAM_LOG_CAP);
    auto live = Recorder::make(1);
    log.subscribe(live, 0);
    log.append(bytes_of("a"));
    log.append(bytes_of("b"));  // refused: out of the slot
    live->allow(5);
    log.append(bytes_of("c"));  // no longer offered
    log.finish();
    EXPECT_EQ(live->next(), "data:0:a");
    EXPECT_TRUE(live->quiet());

    auto replayed = Recorder::make(2);
    log.subscribe(replayed, 0);  // refuses "c" and so never hears the end
    EXPECT_EQ(replayed->next(), "data:0:a");
    EXPECT_EQ(replayed->next(), "data:1:b");
    EXPECT_TRUE(replayed->quiet());
    replayed->allow(2);
    log.subscribe(replayed, 2);
    EXPECT_EQ(replayed->next(), "data:2:c");
    EXPECT_EQ(replayed->next(), "eof:3");
}

// A host keeps every stream's log as long as it lives, so what a log holds
// beside its own object and its chunks is counted: an empty log holds
// nothing, and a finished or full one no more slots than it has chunks.
TEST(StreamLogTest, ALogHoldsNoRoomBeyondItsChunks) {
    struct Case {
        const char* name;
        std::size_t cap;
        int appends;
        bool finish;
        std::size_t held;  // chunks the log ends with
    };
    const Case cases[] = {
        {"empty", STREAM_LOG_CAP, 0, false, 0},
        {"finished after five chunks", STREAM_LOG_CAP, 5, true, 5},
        {"finished after 300 chunks", STREAM_LOG_CAP, 300, true, 300},
        {"full and still open", 64, 200, false, 64},
    };
    const std::vector<std::uint8_t> chunk = bytes_of("0123456789");
    // What one chunk's bytes cost on the heap, made the way a log makes them.
    const std::int64_t before_chunk = testing::heap_bytes_live();
    auto sample = std::make_shared<const std::vector<std::uint8_t>>(chunk.begin(), chunk.end());
    const std::int64_t per_chunk = testing::heap_bytes_live() - before_chunk;
    // A slot is a seq and a shared reference; allow one allocator block's rounding.
    constexpr std::int64_t SLOT = sizeof(std::uint64_t) + sizeof(std::shared_ptr<int>);
    constexpr std::int64_t ROUNDING = 32;

    for (const Case& c : cases) {
        const std::int64_t before = testing::heap_bytes_live();
        auto log = std::make_unique<StreamLog>(1, c.cap);
        // The object alone, as the allocator sized it, and not what it allocated when it was made.
        const auto object = static_cast<std::int64_t>(::malloc_usable_size(log.get()));
        for (int i = 0; i < c.appends; ++i) log->append(chunk);
        if (c.finish) log->finish();
        const auto held = static_cast<std::int64_t>(c.held);
        const std::int64_t slots = testing::heap_bytes_live() - before - object - held * per_chunk;
        EXPECT_LE(slots, held * SLOT + (held > 0 ? ROUNDING : 0)) << c.name;
    }
}

TEST(PresenceLogTest, ASubscriberThatRefusesLosesTheSlot) {
    PresenceLog log;
    log.push("connected", 1, "ab");
    auto c = Recorder::make(1);
    log.subscribe(c, 0);
    c->allow(1);
    log.push("connected", 2, "ab");  // taken: the replay was not refused
    log.push("disconnected", 1, "ab");
    c->allow(1);
    log.push("disconnected", 2, "ab");
    EXPECT_EQ(c->next(), "presence:connected:1");
    EXPECT_EQ(c->next(), "presence:connected:2");
    EXPECT_TRUE(c->quiet());
}

TEST(PresenceLogTest, ReplaysFromSeqAndKeepsTheLastEvents) {
    PresenceLog log(3);
    for (std::uint64_t id = 1; id <= 4; ++id) log.push("connected", id, "ab");
    std::vector<NetPresenceRecord> held = log.events();
    ASSERT_EQ(held.size(), 3u);
    EXPECT_EQ(held.front(), (NetPresenceRecord{1, "connected", 2, "ab"}));
    auto c = Recorder::make();
    log.subscribe(c, 2);
    log.push("disconnected", 4, "ab");
    EXPECT_EQ(c->next(), "presence:connected:3");
    EXPECT_EQ(c->next(), "presence:connected:4");
    EXPECT_EQ(c->next(), "presence:disconnected:4");
    auto other = Recorder::make();
    log.unsubscribe(other);  // not the subscriber: the slot stays
    log.push("connected", 5, "ab");
    EXPECT_EQ(c->next(), "presence:connected:5");
    log.unsubscribe(c);
    log.push("disconnected", 5, "ab");
    EXPECT_TRUE(c->quiet());
}

}  // namespace
}  // namespace kiv
