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
    // What is no longer held is told before the replay, not skipped in silence.
    EXPECT_EQ(c->next(), "not-held:5:0:904");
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
    EXPECT_EQ(c->next(), "taken:5:5000");
    StreamLog::Snapshot snap = log.snapshot();
    EXPECT_EQ(snap.next_seq, 5000u);
    EXPECT_TRUE(snap.finished);
}

// A subscriber taken over and told to go on from seq 2 comes back after
// the log has moved past it: it is told which chunks are no longer held and
// where the replay goes on, and only then gets the replay. Told while it has
// no room, the notice waits for room like a chunk, and the log takes no
// chunk meanwhile, so what the notice says stays true.
TEST(StreamLogTest, AResubscribePastTheOldestChunkIsToldWhatIsNoLongerHeld) {
    auto log = std::make_shared<StreamLog>(8, 3);
    auto first = Recorder::make();
    log->subscribe(first, 0);
    log->append(bytes_of("a"));
    log->append(bytes_of("b"));
    log->subscribe(Recorder::make(), 2);
    for (const char* s : {"c", "d", "e", "f"}) log->append(bytes_of(s));  // seq 2..5; 3..5 held
    for (const char* want : {"data:0:a", "data:1:b", "taken:8:2"}) EXPECT_EQ(first->next(), want);

    auto back = Recorder::make(0);
    log->subscribe(back, 2);
    EXPECT_TRUE(back->quiet());
    EXPECT_FALSE(log->append(bytes_of("g")));  // the notice is owed first
    back->allow(10);
    for (const char* want : {"not-held:8:2:3", "data:3:d", "data:4:e", "data:5:f"}) EXPECT_EQ(back->next(), want);
    EXPECT_TRUE(log->append(bytes_of("g")));
    EXPECT_EQ(back->next(), "data:6:g");
    EXPECT_TRUE(back->quiet());

    // From the oldest chunk held, or beyond the log, nothing is missed.
    for (std::uint64_t from : {4, 9}) {
        auto fine = Recorder::make();
        log->subscribe(fine, from);
        log->finish();
        const std::string want = from == 4 ? "data:4:e" : "eof:7";
        EXPECT_EQ(fine->next(), want) << from;
    }
}

// A stream that ended otherwise than by its peer's finish says how, to its
// subscriber and on every later replay, after every chunk it logged; it is
// listed as finished all the same. The first end marked is the one kept.
TEST(StreamLogTest, AnEndSaysHowTheStreamEnded) {
    struct Case {
        NetStreamEndCause cause;
        const char* reason;
        const char* told;
    };
    const Case cases[] = {
        {NetStreamEndCause::Finished, "", "eof:2"},
        {NetStreamEndCause::Reset, "stream reset by peer with code 0", "reset:2 stream reset by peer with code 0"},
        {NetStreamEndCause::ConnectionLost, "connection lost: idle timeout",
         "connection-lost:2 connection lost: idle timeout"},
    };
    for (const Case& c : cases) {
        auto log = std::make_shared<StreamLog>(9, STREAM_LOG_CAP);
        auto live = Recorder::make(1);
        log->subscribe(live, 0);
        log->append(bytes_of("a"));
        log->append(bytes_of("b"));  // owed: the end waits behind it
        log->finish(c.cause, c.reason);
        log->finish();
        live->allow(10);
        for (const char* want : {"data:0:a", "data:1:b", c.told}) EXPECT_EQ(live->next(), want) << c.told;
        auto late = Recorder::make();
        log->subscribe(late, 2);
        EXPECT_EQ(late->next(), c.told);
        EXPECT_TRUE(log->snapshot().finished) << c.told;
    }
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
    // Told where it could go on from, not left waiting.
    EXPECT_EQ(first->next(), "taken:2:1");
    EXPECT_TRUE(first->quiet());
    EXPECT_EQ(second->next(), "data:0:one");
    EXPECT_EQ(second->next(), "data:1:two");
    log.unsubscribe(second);
    log.append(bytes_of("three"));
    EXPECT_TRUE(second->quiet());
}

// A subscriber without room keeps its slot: the log takes no new chunk while
// it is owed one (so the stream's reader waits), and once the subscriber has
// room it gets every chunk it is owed, in order, then the end. Only a gone
// subscriber leaves the slot, and then the log takes chunks again.
TEST(StreamLogTest, ASubscriberWithoutRoomKeepsItsSlotAndHoldsUpTheLog) {
    auto log = std::make_shared<StreamLog>(6, STREAM_LOG_CAP);
    auto live = Recorder::make(1);
    log->subscribe(live, 0);
    EXPECT_TRUE(log->append(bytes_of("a")));
    EXPECT_TRUE(log->append(bytes_of("b")));  // logged, but the subscriber has no room for it
    EXPECT_FALSE(log->append(bytes_of("c")));  // refused: "b" is still owed
    EXPECT_EQ(log->snapshot().next_seq, 2u);
    bool woken = false;
    ASSERT_TRUE(log->wait_for_room([&] { woken = true; }));
    live->allow(1);  // room for "b": owed nothing more, so the reader is woken
    EXPECT_TRUE(woken);
    EXPECT_FALSE(log->wait_for_room([] {}));
    EXPECT_TRUE(log->append(bytes_of("c")));  // no room again: owed
    log->finish();                             // the end waits behind "c"
    EXPECT_EQ(live->next(), "data:0:a");
    EXPECT_EQ(live->next(), "data:1:b");
    EXPECT_TRUE(live->quiet());
    live->allow(5);
    EXPECT_EQ(live->next(), "data:2:c");
    EXPECT_EQ(live->next(), "eof:3");
    EXPECT_TRUE(live->quiet());

    // A replay that does not fit goes on as the subscriber has room.
    auto replayed = Recorder::make(2);
    log->subscribe(replayed, 0);
    EXPECT_EQ(replayed->next(), "data:0:a");
    EXPECT_EQ(replayed->next(), "data:1:b");
    EXPECT_TRUE(replayed->quiet());
    replayed->allow(1);
    EXPECT_EQ(replayed->next(), "data:2:c");
    replayed->allow(1);
    EXPECT_EQ(replayed->next(), "eof:3");
}

// What releases a reader waiting on a subscriber without room: the slot
// taken by another subscriber, the subscriber's unsubscribe, or its
// connection gone (it answers Gone once fed). Each leaves the log taking
// chunks again (the new subscriber is up to date).
TEST(StreamLogTest, AWaitingReaderIsReleasedWhenItsSubscriberGoes) {
    struct Case {
        const char* name;
        void (*release)(StreamLog& log, const std::shared_ptr<Recorder>& stuck);
        const char* told;  // what the stuck subscriber hears last
    };
    const Case cases[] = {
        {"another subscriber takes the slot",
         [](StreamLog& log, const std::shared_ptr<Recorder>&) { log.subscribe(Recorder::make(), 1); }, "taken:7:1"},
        {"the subscriber unsubscribes",
         [](StreamLog& log, const std::shared_ptr<Recorder>& stuck) { log.unsubscribe(stuck); }, "data:0:a"},
        {"the subscriber's connection ends",
         [](StreamLog&, const std::shared_ptr<Recorder>& stuck) { stuck->close(); }, "data:0:a"},
    };
    for (const Case& c : cases) {
        auto log = std::make_shared<StreamLog>(7, STREAM_LOG_CAP);
        auto stuck = Recorder::make(1);
        log->subscribe(stuck, 0);
        log->append(bytes_of("a"));
        log->append(bytes_of("b"));
        ASSERT_FALSE(log->append(bytes_of("c"))) << c.name;
        int woken = 0;
        ASSERT_TRUE(log->wait_for_room([&] { ++woken; })) << c.name;
        c.release(*log, stuck);
        EXPECT_EQ(woken, 1) << c.name;
        EXPECT_TRUE(log->append(bytes_of("c"))) << c.name;
        EXPECT_EQ(stuck->next(), "data:0:a") << c.name;
        if (std::string_view(c.told) != "data:0:a") {
            EXPECT_EQ(stuck->next(), c.told) << c.name;
        }
        EXPECT_TRUE(stuck->quiet()) << c.name;
    }
}

// A host keeps every stream's log as long as it lives, so what a log holds
// beside its own object and its chunks is counted: an empty log holds
// nothing, and a finished or full one no more slots than it has chunks.
// It runs in a process of its own: blocks that earlier tests freed can hand
// a chunk a larger block than it asked for, which would count as the log's.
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

// Pushes never wait for a subscriber without room: it keeps its slot and,
// once it has room, gets what the log still holds of what it is owed, after
// one "lost" for the events that left the log before it had room for them.
// A subscriber that another one replaces is told where it could go on from.
TEST(PresenceLogTest, ASubscriberWithoutRoomGetsWhatIsStillHeldAndHearsWhatWasLost) {
    auto log = std::make_shared<PresenceLog>(3);
    log->push("connected", 1, "ab");  // seq 0
    auto c = Recorder::make(1);
    log->subscribe(c, 0);
    log->push("connected", 2, "ab");  // seq 1: no room
    log->push("disconnected", 1, "ab");
    EXPECT_EQ(c->next(), "presence:connected:1");
    EXPECT_TRUE(c->quiet());
    c->allow(10);  // everything owed is still held
    EXPECT_EQ(c->next(), "presence:connected:2");
    EXPECT_EQ(c->next(), "presence:disconnected:1");
    EXPECT_TRUE(c->quiet());

    auto slow = Recorder::make(0);
    log->subscribe(slow, 3);  // up to date, and owed the next pushes
    for (std::uint64_t id = 3; id <= 7; ++id) log->push("connected", id, "ab");  // seq 3..7; 5..7 held
    slow->allow(10);
    EXPECT_EQ(slow->next(), "lost:3:5");
    for (const char* want : {"presence:connected:5", "presence:connected:6", "presence:connected:7"}) {
        EXPECT_EQ(slow->next(), want);
    }
    log->push("disconnected", 7, "ab");
    EXPECT_EQ(slow->next(), "presence:disconnected:7");
    log->subscribe(c, 9);
    EXPECT_EQ(slow->next(), "taken:presence:9");
    EXPECT_TRUE(slow->quiet());
}

// A presence subscription from a seq the log no longer holds is told so
// first (not as fallen behind), then gets what is held; one from the oldest
// event held is told nothing.
TEST(PresenceLogTest, ASubscriptionFromASeqNoLongerHeldIsToldSoFirst) {
    PresenceLog log(2);
    for (std::uint64_t id = 1; id <= 4; ++id) log.push("connected", id, "ab");  // seq 0..3; 2..3 held
    auto late = Recorder::make();
    log.subscribe(late, 1);
    for (const char* want : {"not-held:presence:1:2", "presence:connected:3", "presence:connected:4"}) {
        EXPECT_EQ(late->next(), want);
    }
    EXPECT_TRUE(late->quiet());
    auto fine = Recorder::make();
    log.subscribe(fine, 2);
    EXPECT_EQ(fine->next(), "presence:connected:3");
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
