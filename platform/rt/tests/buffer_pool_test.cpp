#include "rt/buffer_pool.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "base/testing/freed_watch.h"

namespace kiv::rt {
namespace {

using Size = BufferPool::Size;

// A buffer that comes back is wiped before anyone gets it again, and none
// of the blocks the pool frees (over its cap, by trim, at its end) still
// holds what was written.
TEST(BufferPoolTest, ReturnedBuffersAreWipedWhetherKeptOrFreed) {
    ASSERT_GE(sodium_init(), 0);
    static std::array<std::uint8_t, 16> secret;
    randombytes_buf(secret.data(), secret.size());
    testing::FreedWatch watch(secret);
    {
        BufferPool pool;
        const std::size_t over_cap = BufferPool::MAX_IDLE_BYTES / BufferPool::LARGE + 3;
        std::vector<std::uint8_t*> taken;
        for (std::size_t i = 0; i < over_cap; ++i) {
            auto* p = pool.take(Size::Large);
            for (std::size_t off = 0; off + secret.size() <= BufferPool::LARGE; off += secret.size())
                std::memcpy(p + off, secret.data(), secret.size());
            taken.push_back(p);
        }
        for (auto* p : taken) pool.give(p, Size::Large, BufferPool::LARGE);
        EXPECT_EQ(pool.idle(Size::Large), BufferPool::MAX_IDLE_BYTES / BufferPool::LARGE);
        // The pool hands back what waited last; it must read as zeros.
        auto* again = pool.take(Size::Large);
        EXPECT_TRUE(std::all_of(again, again + BufferPool::LARGE, [](std::uint8_t b) { return b == 0; }));
        pool.give(again, Size::Large, 0);
        (void)pool.trim();
        (void)pool.trim();
    }
    EXPECT_EQ(watch.hits(), 0);
}

// Only the written part needs wiping; the rest was never written.
TEST(BufferPoolTest, ThePartWrittenIsWiped) {
    BufferPool pool;
    auto* p = pool.take(Size::Small);
    std::memset(p, 0, BufferPool::SMALL);
    std::memset(p, 0xab, 100);
    pool.give(p, Size::Small, 100);
    auto* q = pool.take(Size::Small);
    ASSERT_EQ(q, p);
    EXPECT_TRUE(std::all_of(q, q + BufferPool::SMALL, [](std::uint8_t b) { return b == 0; }));
    pool.give(q, Size::Small, 0);
}

// What waited through a whole trim period is freed; what was needed
// meanwhile stays; an empty pool has nothing more to trim. The owner hears
// once when buffers start to wait.
TEST(BufferPoolTest, TrimFreesWhatStayedIdleForAWholePeriod) {
    int notified = 0;
    BufferPool pool([&] { ++notified; });
    std::vector<std::uint8_t*> taken;
    for (int i = 0; i < 6; ++i) taken.push_back(pool.take(Size::Small));
    for (auto* p : taken) pool.give(p, Size::Small, 0);
    auto* large = pool.take(Size::Large);
    pool.give(large, Size::Large, 0);
    EXPECT_EQ(notified, 1);
    EXPECT_TRUE(pool.trim());  // the period started with nothing idle: all stays
    EXPECT_EQ(pool.idle(Size::Small), 6u);
    // Two are used during the next period: four waited through it.
    auto* a = pool.take(Size::Small);
    auto* b = pool.take(Size::Small);
    pool.give(a, Size::Small, 0);
    pool.give(b, Size::Small, 0);
    EXPECT_TRUE(pool.trim());
    EXPECT_EQ(pool.idle(Size::Small), 2u);
    EXPECT_EQ(pool.idle(Size::Large), 0u);
    EXPECT_FALSE(pool.trim());
    EXPECT_EQ(pool.idle(Size::Small), 0u);
    EXPECT_EQ(notified, 1);
    // A buffer coming back after the pool emptied asks for trimming again.
    pool.give(pool.take(Size::Large), Size::Large, 0);
    EXPECT_EQ(notified, 2);
}

// A pool made to keep less keeps no more idle than that; what it cannot keep
// is freed, and counts as lent no longer.
TEST(BufferPoolTest, KeepsAtMostItsOwnCapIdle) {
    BufferPool pool({}, 2 * BufferPool::SMALL);
    std::vector<std::uint8_t*> taken;
    for (int i = 0; i < 5; ++i) taken.push_back(pool.take(Size::Small));
    EXPECT_EQ(pool.lent(Size::Small), 5u);
    for (auto* p : taken) pool.give(p, Size::Small, 0);
    EXPECT_EQ(pool.idle(Size::Small), 2u);
    EXPECT_EQ(pool.lent(Size::Small), 0u);
    EXPECT_EQ(pool.lent(Size::Large), 0u);
}

std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return v;
}

TEST(PooledBytesTest, ReadsInArrivalOrderAcrossPiecesAndCountsWhatClearDrops) {
    const auto data = pattern(100000);
    auto pool = std::make_shared<BufferPool>();
    PooledBytes b(pool);
    EXPECT_TRUE(b.empty());
    b.push({});
    EXPECT_TRUE(b.empty());
    for (std::size_t off = 0; off < data.size(); off += 16000)
        b.push(std::span(data).subspan(off, std::min<std::size_t>(16000, data.size() - off)));
    std::vector<std::byte> got;
    std::vector<std::byte> buf(7000);
    while (got.size() < 50000) {
        std::size_t n = b.read(buf);
        ASSERT_GT(n, 0u);
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    ASSERT_EQ(got.size(), 56000u);
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(static_cast<std::uint8_t>(got[i]), data[i]) << i;
    // Pieces are packed: 100000 bytes fill seven buffers, three of them read.
    EXPECT_EQ(pool->idle(Size::Small), 3u);
    EXPECT_EQ(pool->lent(Size::Small), 4u);
    EXPECT_EQ(b.clear(), data.size() - got.size());
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.read(buf), 0u);
    EXPECT_EQ(pool->idle(Size::Small), 7u);
    EXPECT_EQ(pool->lent(Size::Small), 0u);
}

// read_into moves the oldest bytes across pieces onto the end of a vector
// that grows by exactly as many; each piece goes back as it empties.
TEST(PooledBytesTest, ReadIntoAppendsExactlyTheBytesItTakes) {
    const auto data = pattern(40000);
    auto pool = std::make_shared<BufferPool>();
    PooledBytes b(pool);
    b.push(std::span(data).first(20000));
    b.push(std::span(data).subspan(20000));
    EXPECT_EQ(b.size(), 40000u);
    std::vector<std::uint8_t> out = {0xee};
    EXPECT_EQ(b.read_into(out, 30000), 30000u);
    EXPECT_EQ(out.size(), 30001u);
    EXPECT_EQ(out.capacity(), 30001u);
    EXPECT_EQ(out[0], 0xee);
    EXPECT_TRUE(std::equal(out.begin() + 1, out.end(), data.begin()));
    EXPECT_EQ(b.size(), 10000u);
    EXPECT_EQ(pool->idle(Size::Small), 1u);
    std::vector<std::uint8_t> rest;
    EXPECT_EQ(b.read_into(rest, 1u << 20), 10000u);
    EXPECT_EQ(rest.capacity(), 10000u);
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), data.begin() + 30000));
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.read_into(rest, 10), 0u);
    EXPECT_EQ(pool->lent(Size::Small), 0u);
}

// A reader that always leaves some bytes behind still reads every byte in
// order, and the buffers it holds stay those of the bytes waiting.
TEST(PooledBytesTest, AReaderThatNeverCatchesUpReadsEverythingInOrder) {
    const auto data = pattern(1000000);
    auto pool = std::make_shared<BufferPool>();
    PooledBytes b(pool);
    std::vector<std::uint8_t> got;
    std::size_t pushed = 0;
    while (pushed < data.size()) {
        std::size_t n = std::min<std::size_t>(5000, data.size() - pushed);
        b.push(std::span(data).subspan(pushed, n));
        pushed += n;
        (void)b.read_into(got, 4000);
        ASSERT_LE(pool->lent(Size::Small), b.size() / BufferPool::SMALL + 2);
    }
    (void)b.read_into(got, data.size());
    EXPECT_TRUE(got == data);
}

}  // namespace
}  // namespace kiv::rt
