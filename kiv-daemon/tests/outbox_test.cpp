#include "broker/outbox.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/testing/wait.h"
#include "base/thread.h"
#include "proto/codec.h"
#include "support/conn_pair.h"
#include "support/lane_refusals.h"

namespace kiv {
namespace {

using json::Value;
using Conn = testing::ConnPair;

SharedFrame frame(std::string_view lane, int n, std::size_t pad = 0) {
    return share_frame(encode_frame(Envelope::make("t", Value{{"lane", lane}, {"n", n}, {"pad", std::string(pad, 'p')}})));
}

OutboxItem item(std::string_view lane, int n, std::size_t pad = 0) { return OutboxItem::of_frame(frame(lane, n, pad)); }

// Holds the connection's sender at an item of its own, from before a test's
// first offer until release() or, at the latest, until it goes, so the
// test's lanes fill exactly as offered. The flag is shared with the item:
// the sender may look at it once more after the holder has gone.
struct HeldSender {
    std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
    OutboxLane gate;

    HeldSender(const ConnWriterRef& writer, std::size_t bound) : gate(Outbox::open_lane(writer, bound).value()) {
        EXPECT_TRUE(gate.offer(OutboxItem::writing([flag = released](ConnWriter&) {
                            (void)testing::wait_until([&] { return flag->load(); });
                            return ItemEnd::Written;
                        }))
                        .has_value());
    }
    HeldSender(const HeldSender&) = delete;
    HeldSender& operator=(const HeldSender&) = delete;
    ~HeldSender() { release(); }

    void release() { released->store(true); }
};

// "lane:n" of every frame up to the end of the stream.
std::vector<std::string> read_to_end(Conn& conn) {
    std::vector<std::string> out;
    for (;;) {
        auto e = read_frame(conn.client);
        if (!e) {
            EXPECT_EQ(e.error().kind, IoKind::UnexpectedEof) << e.error().text;
            return out;
        }
        out.push_back(e->payload.at("lane").get<std::string>() + ":" + std::to_string(e->payload.at("n").get<int>()));
    }
}

// With the sender held and a client that reads nothing, each lane takes up
// to its bound and then refuses, without waiting and without costing the
// other lane its room; an unbounded offer still goes in. Read at last,
// everything arrives whole and in the order it was queued, across lanes,
// and the client reads the end of the stream once the last holder let the
// connection go. The sender is held at an item of its own from before the
// first offer: left to run, it could take from a full lane between two
// offers on a busy machine, and a lane's room would depend on how far it got.
TEST(Outbox, LanesKeepTheirBoundsAndShareOneOrder) {
    Conn conn;
    constexpr std::size_t CAP = 8;
    constexpr std::size_t PAD = 16 * 1024;  // a few fill the socket
    HeldSender held(conn.writer, 1);
    std::vector<std::string> queued;
    auto offering = std::async(std::launch::async, [&] {
        OutboxLane a = Outbox::open_lane(conn.writer, CAP).value();
        OutboxLane b = Outbox::open_lane(conn.writer, CAP).value();
        int n = 0;
        for (; n < 10'000 && a.offer(item("a", n, PAD)); ++n) queued.push_back("a:" + std::to_string(n));
        EXPECT_EQ(a.offer(item("a", n)).error(), SendError::Full);
        EXPECT_TRUE(b.offer(item("b", 0)).has_value());
        queued.push_back("b:0");
        EXPECT_TRUE(a.offer_unbounded(item("a", -1)).has_value());
        queued.push_back("a:-1");
        for (int m = 1; b.offer(item("b", m)); ++m) queued.push_back("b:" + std::to_string(m));
        return n;
    });
    // A fault that makes an offer wait fails here instead of hanging.
    if (offering.wait_for(testing::WAIT_LIMIT) != std::future_status::ready) {
        ADD_FAILURE() << "an offer waited for the client";
        conn.writer->shut_down();
    }
    const int taken = offering.get();
    EXPECT_EQ(static_cast<std::size_t>(taken), CAP);
    held.release();
    held.gate = OutboxLane();
    conn.writer.reset();
    EXPECT_EQ(read_to_end(conn), queued);
}

// A closed lane refuses, but what it queued goes out, then its last item;
// an item that abandons its lane skips what the lane still holds, not what
// other lanes hold; `on_written` hears the seq of each written frame.
TEST(Outbox, ClosedAndAbandonedLanes) {
    Conn conn;
    std::mutex written_mutex;  // the sender hears of writes, this thread reads them
    std::vector<std::uint64_t> written;
    {
        // Holds the sender until everything below is queued.
        HeldSender held(conn.writer, 4);
        OutboxLane closing = Outbox::open_lane(conn.writer, 4, [&](std::uint64_t seq) {
            std::lock_guard lock(written_mutex);
            written.push_back(seq);
        }).value();
        OutboxLane dropped = Outbox::open_lane(conn.writer, 4).value();
        OutboxLane other = Outbox::open_lane(conn.writer, 4).value();
        ASSERT_TRUE(closing.offer(OutboxItem::of_frame(frame("c", 0), 7)).has_value());
        ASSERT_TRUE(dropped.offer(OutboxItem::writing([](ConnWriter& w) {
                               (void)w.write_all(*frame("d", 0));
                               return ItemEnd::Abandoned;
                           }))
                        .has_value());
        ASSERT_TRUE(other.offer(item("o", 0)).has_value());
        ASSERT_TRUE(dropped.offer(item("d", 1)).has_value());
        ASSERT_TRUE(closing.offer(OutboxItem::of_frame(frame("c", 1), 8)).has_value());
        closing.close(item("c", 2));
        EXPECT_EQ(closing.offer(item("c", 3)).error(), SendError::Disconnected);
        ASSERT_TRUE(other.offer(item("o", 1)).has_value());
        held.release();
    }
    conn.writer.reset();
    EXPECT_EQ(read_to_end(conn), (std::vector<std::string>{"c:0", "d:0", "o:0", "c:1", "c:2", "o:1"}));
    std::lock_guard lock(written_mutex);
    EXPECT_EQ(written, (std::vector<std::uint64_t>{7, 8}));
}

bool refused_as_disconnected(const std::expected<void, SendError>& offered) {
    return !offered.has_value() && offered.error() == SendError::Disconnected;
}

// The threads of this program.
std::set<pid_t> threads() {
    std::set<pid_t> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        out.insert(static_cast<pid_t>(std::stol(it->path().filename().string())));
    return out;
}

// A queue far longer than its first room, which grows while the sender takes
// from its front, and again after it has gone idle, keeps the order of what
// was queued; a sender that waits for the queue to fill wakes at the next
// offer.
TEST(Outbox, LongQueuesKeepTheirOrderAndAnIdleSenderWakes) {
    Conn conn;
    const std::set<pid_t> before = threads();
    OutboxLane lane = Outbox::open_lane(conn.writer, 100'000).value();
    std::vector<std::string> queued;
    int n = 0;
    auto offer_some = [&](int count, std::size_t pad) {
        for (int i = 0; i < count; ++i, ++n) {
            ASSERT_TRUE(lane.offer(item("q", n, pad)).has_value());
            queued.push_back("q:" + std::to_string(n));
        }
    };
    auto read_some = [&](std::size_t count) {
        std::vector<std::string> got;
        while (got.size() < count) {
            auto e = read_frame(conn.client);
            if (!e) {
                ADD_FAILURE() << e.error().text;
                break;
            }
            got.push_back(e->payload.at("lane").get<std::string>() + ":" + std::to_string(e->payload.at("n").get<int>()));
        }
        return got;
    };
    // Large enough that the socket fills and the sender stops in the middle.
    offer_some(3000, 512);
    EXPECT_EQ(read_some(queued.size()), queued);

    std::vector<pid_t> sender;
    for (pid_t tid : threads()) {
        if (!before.contains(tid)) sender.push_back(tid);
    }
    ASSERT_EQ(sender.size(), 1U);
    // With nothing queued the sender comes to wait for the next offer.
    ASSERT_TRUE(testing::wait_until([&] { return testing::blocked_in_syscall(sender.front(), {SYS_futex}); }));
    queued.clear();
    offer_some(1, 0);
    EXPECT_EQ(read_some(1), queued);

    queued.clear();
    offer_some(500, 0);
    EXPECT_EQ(read_some(queued.size()), queued);
}

// The connection's end ends its outbox: a shut-down writer's lanes refuse,
// and so do lanes opened after; a client that went away ends the sender at
// its first failed write, and every lane refuses from then on.
TEST(Outbox, TheConnectionsEndEndsItsOutbox) {
    Conn shut;
    OutboxLane before = Outbox::open_lane(shut.writer, 4).value();
    shut.writer->shut_down();
    EXPECT_EQ(before.offer(item("x", 0)).error(), SendError::Disconnected);
    EXPECT_EQ(Outbox::open_lane(shut.writer, 4).value().offer(item("x", 1)).error(), SendError::Disconnected);

    Conn gone;
    OutboxLane lane = Outbox::open_lane(gone.writer, 1'000'000).value();
    gone.client = localsock::Stream();
    EXPECT_TRUE(testing::wait_until([&] { return refused_as_disconnected(lane.offer(item("x", 2))); }));
    EXPECT_EQ(lane.offer(item("x", 3)).error(), SendError::Disconnected);

    // A sender stopped by a failure of its own ends the outbox too.
    Conn stopped;
    OutboxLane failing = Outbox::open_lane(stopped.writer, 4).value();
    ASSERT_TRUE(failing.offer(OutboxItem::writing([](ConnWriter&) -> ItemEnd { stop_thread("the item broke"); }))
                    .has_value());
    // The lane may fill before the sender takes the item that stops it: Full
    // until then.
    EXPECT_TRUE(testing::wait_until([&] { return refused_as_disconnected(failing.offer(item("x", 4))); }));
    EXPECT_EQ(failing.offer(item("x", 5)).error(), SendError::Disconnected);
}

// A lane that refused for want of room tells its producer once, when the
// sender has taken half of it, and not before; a lane that never refused
// is never told. A refusal outstanding when the connection ends is told
// then (its offers are Disconnected from there on), and only once.
TEST(Outbox, ALaneThatRefusedIsToldWhenItHasRoomOrTheConnectionEnds) {
    constexpr std::size_t CAP = 8;
    for (const bool end_first : {false, true}) {
        SCOPED_TRACE(end_first ? "the connection ends first" : "the client reads");
        Conn conn;
        HeldSender held(conn.writer, 1);
        std::atomic<int> told{0};
        std::atomic<int> told_quiet{0};
        OutboxLane lane = Outbox::open_lane(conn.writer, CAP, {}, [&] { told.fetch_add(1); }).value();
        OutboxLane quiet = Outbox::open_lane(conn.writer, CAP, {}, [&] { told_quiet.fetch_add(1); }).value();
        for (std::size_t n = 0; n < CAP; ++n) ASSERT_TRUE(lane.offer(item("a", static_cast<int>(n))).has_value());
        EXPECT_EQ(lane.offer(item("a", 99)).error(), SendError::Full);
        EXPECT_EQ(lane.offer(item("a", 99)).error(), SendError::Full);
        ASSERT_TRUE(quiet.offer(item("q", 0)).has_value());
        EXPECT_EQ(told.load(), 0);
        if (end_first) {
            conn.writer->shut_down();
            EXPECT_EQ(told.load(), 1);
            EXPECT_EQ(lane.offer(item("a", 100)).error(), SendError::Disconnected);
        } else {
            held.release();
            for (std::size_t n = 0; n < CAP / 2; ++n) {
                auto e = read_frame(conn.client);
                ASSERT_TRUE(e.has_value());
            }
            EXPECT_TRUE(testing::wait_until([&] { return told.load() > 0; }));
            EXPECT_TRUE(lane.offer(item("a", CAP)).has_value());
        }
        held.release();
        held.gate = OutboxLane();
        lane = OutboxLane();
        quiet = OutboxLane();
        conn.writer.reset();
        EXPECT_EQ(told.load(), 1);
        EXPECT_EQ(told_quiet.load(), 0);
    }
}

// A lane with a byte bound takes items, far fewer than its count allows,
// until the next one would take their weights past the bound, and is told
// once the sender has taken half of them; an empty lane takes one item
// heavier than its bound, and then no other.
TEST(Outbox, ALaneKeepsItsByteBound) {
    constexpr std::size_t PAD = 16 * 1024;
    Conn conn;
    testing::LaneRefusals refusals;
    HeldSender held(conn.writer, 1);
    const std::size_t each = item("a", 10, PAD).weight;
    ASSERT_GT(each, PAD);
    std::atomic<int> told{0};
    OutboxLane lane = Outbox::open_lane(conn.writer, 1000, {}, [&] { told.fetch_add(1); }, 5 * each + each / 2).value();
    for (int n = 10; n < 15; ++n) ASSERT_TRUE(lane.offer(item("a", n, PAD)).has_value()) << n;
    EXPECT_EQ(lane.offer(item("a", 15, PAD)).error(), SendError::Full);
    EXPECT_EQ(refusals.take(), (std::vector<testing::LaneRefusals::Held>{{5, 5 * each}}));
    OutboxLane narrow = Outbox::open_lane(conn.writer, 1000, {}, {}, each / 2).value();
    EXPECT_TRUE(narrow.offer(item("n", 10, PAD)).has_value());
    EXPECT_EQ(narrow.offer(item("n", 11)).error(), SendError::Full);
    EXPECT_EQ(refusals.take(), (std::vector<testing::LaneRefusals::Held>{{1, each}}));

    EXPECT_EQ(told.load(), 0);
    held.release();
    std::vector<std::string> got;
    for (std::size_t i = 0; i < 6; ++i) {
        auto e = read_frame(conn.client);
        ASSERT_TRUE(e.has_value()) << e.error().text;
        got.push_back(e->payload.at("lane").get<std::string>() + ":" + std::to_string(e->payload.at("n").get<int>()));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"a:10", "a:11", "a:12", "a:13", "a:14", "n:10"}));
    EXPECT_TRUE(testing::wait_until([&] { return told.load() > 0; }));
    EXPECT_TRUE(lane.offer(item("a", 15, PAD)).has_value());
    EXPECT_EQ(told.load(), 1);
}

}  // namespace
}  // namespace kiv
