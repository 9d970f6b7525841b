/*
 * Tests the broker's sender/receiver channel pairs: bounded and unbounded queues, disconnection
 * when every sender or the receiver goes, deadline receives, and waking across threads. Each test
 * gets a pair from bounded_channel or unbounded_channel, then checks the expected-style results
 * and error kinds. Senders can be copied, and the channel closes only when the last copy goes.
 * Items queued before that close are still delivered.
 */
#include "broker/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/testing/wait.h"
#include "base/thread.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BoundedRefusesWhenFullAndTakesAgainAfterAReceive) {
    auto [tx, rx] = bounded_channel<int>(2);
    EXPECT_TRUE(tx.try_send(1).has_value());
    EXPECT_TRUE(tx.try_send(2).has_value());
    auto full = tx.try_send(3);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error(), SendError::Full);
    EXPECT_EQ(rx.recv(), 1);
    // The receive just above freed one of the two slots, so 4 fits, and FIFO order then yields 2
    // before 4.
    EXPECT_TRUE(tx.try_send(4).has_value());
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_EQ(rx.recv(), 4);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
}

TEST(Channel, UnboundedTakesEverything) {
    auto [tx, rx] = unbounded_channel<int>();
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.try_send(i).has_value());
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(rx.try_recv().value(), i);
}

TEST(Channel, TheLastSenderClosesAfterWhatIsQueued) {
    auto [tx, rx] = bounded_channel<std::string>(4);
    Sender<std::string> copy = tx;
    ASSERT_TRUE(tx.try_send("a").has_value());
    // Resetting one sender does not close the channel while copy still holds it.
    tx.reset();
    ASSERT_TRUE(copy.try_send("b").has_value());
    EXPECT_EQ(rx.try_recv().value(), "a");
    // Dropping the last sender closes the channel, but the queued "b" is still handed out before
    // the close is reported.
    copy = Sender<std::string>();  // the last sender goes
    EXPECT_EQ(rx.recv(), "b");
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
    // Even an hour-long wait returns at once with Disconnected rather than Timeout.
    EXPECT_EQ(rx.recv_for(1h).error(), RecvError::Disconnected);
}

TEST(Channel, AGoneReceiverDisconnectsEverySender) {
    auto [tx, rx] = bounded_channel<int>(1);
    Sender<int> copy = tx;
    ASSERT_TRUE(tx.try_send(1).has_value());
    { Receiver<int> gone = std::move(rx); }
    // The queue is full here, yet Disconnected, not Full, is reported once the receiver has been
    // destroyed.
    EXPECT_EQ(tx.try_send(2).error(), SendError::Disconnected);
    EXPECT_EQ(copy.try_send(2).error(), SendError::Disconnected);
    EXPECT_FALSE(copy.is_connected());
    EXPECT_EQ(Sender<int>().try_send(1).error(), SendError::Disconnected);
}

TEST(Channel, ReceiveWithADeadline) {
    auto [tx, rx] = unbounded_channel<int>();
    // A deadline of now on an empty queue times out instead of blocking.
    EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now()).error(), RecvError::Timeout);
    ASSERT_TRUE(tx.try_send(7).has_value());
    // A zero wait still returns an item that is already queued.
    EXPECT_EQ(rx.recv_for(0ms).value(), 7);
}

TEST(Channel, ABlockedReceiverWakesForAnItemAndForTheClose) {
    auto [tx, rx] = unbounded_channel<int>();
    auto results = std::make_shared<std::vector<std::optional<int>>>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto holder = std::make_shared<Receiver<int>>(std::move(rx));
    EXPECT_TRUE(spawn_thread("test thread", [holder, results, done] {
        results->push_back(holder->recv());
        results->push_back(holder->recv());
        done->store(true);
    }));
    ASSERT_TRUE(tx.try_send(5).has_value());
    tx.reset();
    // The thread's second recv returns only after tx.reset closes the channel, so done proves both
    // wakeups happened.
    ASSERT_TRUE(testing::wait_until([&] { return done->load(); }));
    ASSERT_EQ(results->size(), 2u);
    EXPECT_EQ((*results)[0], 5);
    EXPECT_EQ((*results)[1], std::nullopt);
}

TEST(Channel, ManySendersKeepEachOnesOrder) {
    auto [tx, rx] = unbounded_channel<std::pair<int, int>>();
    constexpr int THREADS = 4, EACH = 2000;
    for (int t = 0; t < THREADS; ++t) {
        // Each thread sends through its own copy, so the reset below leaves those copies as the
        // only senders, and the recv loop ends once all threads finish.
        EXPECT_TRUE(spawn_thread("test thread", [tx = tx, t]() mutable {
            for (int i = 0; i < EACH; ++i) (void)tx.try_send({t, i});
        }));
    }
    tx.reset();
    std::vector<int> next(THREADS, 0);
    int total = 0;
    while (auto item = rx.recv()) {
        // Only each sender's own order is checked: threads may interleave, but thread t's values
        // must arrive as 0, 1, 2 and so on.
        ASSERT_EQ(item->second, next[item->first]);
        ++next[item->first];
        ++total;
    }
    EXPECT_EQ(total, THREADS * EACH);
}

}  // namespace
}  // namespace kiv
