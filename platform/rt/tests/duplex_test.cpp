#include "rt/duplex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "rt/runtime.h"
#include "rt/testing/guarded.h"
#include "rt/time.h"

namespace kiv::rt {
namespace {

using namespace std::chrono_literals;

std::vector<std::byte> pattern(std::size_t n, unsigned seed) {
    std::vector<std::byte> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::byte((i * 131 + seed) & 0xff);
    return v;
}

Task<IoResult<void>> write_then_finish(ByteWriter* w, std::vector<std::byte> data) {
    auto r = co_await w->write_all(data);
    if (!r) co_return r;
    co_return co_await w->finish();
}

Task<IoResult<std::vector<std::byte>>> read_all(ByteReader* r) { co_return co_await read_to_end(*r, 1 << 30); }

TEST(Duplex, BytesCrossBothWaysExactlyThroughAFullBuffer) {
    auto rt = Runtime::start("rt-test", 2).value();
    auto [a, b] = duplex();
    auto ab = pattern(3 * DUPLEX_CAPACITY + 17, 1), ba = pattern(DUPLEX_CAPACITY + 5, 2);
    auto wa = rt->spawn(write_then_finish(&a, ab));
    auto wb = rt->spawn(write_then_finish(&b, ba));
    auto rb = rt->spawn(read_all(&b));
    auto ra = rt->spawn(read_all(&a));
    EXPECT_TRUE(testing::join(wa).value().has_value());
    EXPECT_TRUE(testing::join(wb).value().has_value());
    EXPECT_EQ(testing::join(rb).value().value(), ab);
    EXPECT_EQ(testing::join(ra).value().value(), ba);
}

TEST(Duplex, HoldsExactlyItsCapacityAndAWriteWaitsWhenFull) {
    auto rt = Runtime::start("rt-test", 2).value();
    auto body = []() -> Task<std::vector<bool>> {
        auto [a, b] = duplex();
        auto full = pattern(DUPLEX_CAPACITY, 3);
        std::vector<bool> seen;
        // 65,536 bytes go in with nobody reading ...
        seen.push_back((co_await timeout(0ns, a.write_all(full))).has_value());
        // ... and one more byte has to wait (a zero bound cannot wait).
        std::byte one[1] = {std::byte{7}};
        seen.push_back(!(co_await timeout(0ns, a.write_all(one))).has_value());
        std::byte got[1];
        auto n = co_await b.read_some(got);
        seen.push_back(n && *n == 1 && got[0] == full[0]);
        // Room for one byte again.
        seen.push_back((co_await timeout(0ns, a.write_all(one))).has_value());
        co_return seen;
    };
    EXPECT_EQ(testing::block_on(*rt, body()).value(), (std::vector<bool>{true, true, true, true}));
}

// A write joins the pipe whole or not yet: one that does not fit beside the
// bytes still unread waits with none of its own taken, so a write given up
// while it waits leaves the pipe as it was; one larger than the capacity
// joins once the pipe is empty.
TEST(Duplex, AWriteGivenUpWhileItWaitsPutsNothingInThePipe) {
    auto rt = Runtime::start("rt-test", 2).value();
    auto body = []() -> Task<std::vector<std::string>> {
        auto [a, b] = duplex(16);
        std::vector<std::string> seen;
        auto note = [&seen](const char* what, bool joined) { seen.push_back(std::string(what) + (joined ? " joined" : " waited")); };
        // A zero bound cannot wait: a write is given up unless it joins at once.
        note("10 into an empty pipe", (co_await timeout(0ns, a.write_all(pattern(10, 1)))).has_value());
        note("7 beside them", (co_await timeout(0ns, a.write_all(pattern(7, 2)))).has_value());
        note("6 beside them", (co_await timeout(0ns, a.write_all(pattern(6, 3)))).has_value());
        auto read = [&seen](DuplexStream& from, std::vector<std::byte> want) -> Task<void> {
            std::vector<std::byte> got(want.size() + 1);
            auto n = co_await from.read_some(got);
            got.resize(n.value_or(0));
            seen.push_back(got == want ? "read what joined" : "read " + std::to_string(got.size()) + " other bytes");
        };
        std::vector<std::byte> want = pattern(10, 1);
        const auto six = pattern(6, 3);
        want.insert(want.end(), six.begin(), six.end());
        co_await read(b, want);
        note("40 into the empty pipe", (co_await timeout(0ns, a.write_all(pattern(40, 4)))).has_value());
        note("1 beside them", (co_await timeout(0ns, a.write_all(pattern(1, 5)))).has_value());
        co_await read(b, pattern(40, 4));
        co_return seen;
    };
    EXPECT_EQ(testing::block_on(*rt, body()).value(),
              (std::vector<std::string>{"10 into an empty pipe joined", "7 beside them waited", "6 beside them joined",
                                        "read what joined", "40 into the empty pipe joined", "1 beside them waited",
                                        "read what joined"}));
}

TEST(Duplex, ShutdownGivesEndOfStreamAfterTheBufferedBytes) {
    auto rt = Runtime::start("rt-test", 2).value();
    auto body = []() -> Task<std::vector<std::size_t>> {
        auto [a, b] = duplex();
        std::byte data[3] = {std::byte{1}, std::byte{2}, std::byte{3}};
        (void)co_await a.write_all(data);
        a.shutdown_write();
        auto after = co_await a.write_all(data);
        std::vector<std::size_t> out;
        std::byte buf[8];
        out.push_back((co_await b.read_some(buf)).value_or(99));
        out.push_back((co_await b.read_some(buf)).value_or(99));
        out.push_back(after.has_value() ? 0 : (after.error().kind == IoKind::BrokenPipe ? 1 : 2));
        // The other direction still works.
        (void)co_await b.write_all(data);
        out.push_back((co_await a.read_some(buf)).value_or(99));
        co_return out;
    };
    EXPECT_EQ(testing::block_on(*rt, body()).value(), (std::vector<std::size_t>{3, 0, 1, 3}));
}

TEST(Duplex, DroppedReaderBreaksTheWriterEvenWhileItWaits) {
    auto rt = Runtime::start("rt-test", 2).value();
    auto [a, b] = duplex(16);
    auto [b_read, b_write] = std::move(b).split();
    auto big = pattern(100, 4);
    // Ten bytes wait unread, so the next write has to wait for room.
    ASSERT_TRUE(testing::block_on(*rt, a.write_all(pattern(10, 3))).value().has_value());
    auto waiting = rt->spawn(a.write_all(big));
    auto fill = [](DuplexReader* r) -> Task<bool> {
        std::byte one[1];
        auto n = co_await r->read_some(one);
        co_return n && *n == 1;
    };
    ASSERT_TRUE(testing::block_on(*rt, fill(&b_read)).value());
    { auto gone = std::move(b_read); }
    auto r = testing::join(waiting).value();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoKind::BrokenPipe);
    EXPECT_EQ(r.error().text, "broken pipe");
    // A later write fails at once; the peer's write half dropping ends a's reads.
    EXPECT_EQ(testing::block_on(*rt, a.write_all(big)).value().error().text, "broken pipe");
    { auto gone = std::move(b_write); }
    std::byte buf[4];
    EXPECT_EQ(testing::block_on(*rt, a.read_some(buf)).value().value(), 0u);
}

TEST(Duplex, AbortedReadLeavesThePipeUsable) {
    auto rt = Runtime::start("rt-test", 2).value();
    auto [a, b] = duplex();
    std::vector<std::byte> buf(8);
    auto pending = rt->spawn(b.read_some(buf));
    pending.abort();
    EXPECT_TRUE(testing::join(pending).error().is_cancelled());
    std::byte data[2] = {std::byte{5}, std::byte{6}};
    ASSERT_TRUE(testing::block_on(*rt, a.write_all(data)).value().has_value());
    EXPECT_EQ(testing::block_on(*rt, b.read_some(buf)).value().value(), 2u);
}

// A direction takes pool buffers as bytes come and gives each back once it
// is read out, so a pipe holds none while nothing waits in it: new, drained,
// after its reader went with bytes left, or dropped with bytes left.
TEST(Duplex, HoldsPoolBuffersOnlyWhileBytesWaitInIt) {
    auto rt = Runtime::start("rt-test", 2).value();
    auto pool = std::make_shared<BufferPool>();
    auto lent = [&] { return pool->lent(BufferPool::Size::Small) + pool->lent(BufferPool::Size::Large); };
    auto [a, b] = duplex(DUPLEX_CAPACITY, pool);
    EXPECT_EQ(lent(), 0u);

    auto few = pattern(10, 5);
    ASSERT_TRUE(testing::block_on(*rt, a.write_all(few)).value().has_value());
    EXPECT_EQ(lent(), 1u);
    auto [b_read, b_write] = std::move(b).split();
    EXPECT_EQ(testing::block_on(*rt, b_read.read_chunk(100)).value().value(), few);
    EXPECT_EQ(lent(), 0u);

    auto full = pattern(DUPLEX_CAPACITY, 6);
    ASSERT_TRUE(testing::block_on(*rt, a.write_all(full)).value().has_value());
    EXPECT_EQ(lent(), DUPLEX_CAPACITY / BufferPool::SMALL);
    std::byte one[1];
    ASSERT_EQ(testing::block_on(*rt, b_read.read_some(one)).value().value(), 1u);
    EXPECT_EQ(lent(), DUPLEX_CAPACITY / BufferPool::SMALL);  // the first buffer is still being read
    auto rest = testing::block_on(*rt, b_read.read_chunk(DUPLEX_CAPACITY)).value().value();
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(rest->size(), DUPLEX_CAPACITY - 1);
    EXPECT_EQ(lent(), 0u);

    // b's own direction, and a's reads of it, the same way.
    ASSERT_TRUE(testing::block_on(*rt, b_write.write_all(few)).value().has_value());
    EXPECT_EQ(lent(), 1u);
    auto [a_read, a_write] = std::move(a).split();
    { auto gone = std::move(a_read); }
    EXPECT_EQ(lent(), 0u);
    ASSERT_TRUE(testing::block_on(*rt, a_write.write_all(few)).value().has_value());
    EXPECT_EQ(lent(), 1u);
    { auto gone = std::move(a_write), gone_too = std::move(b_write); }
    { auto gone = std::move(b_read); }
    EXPECT_EQ(lent(), 0u);
    EXPECT_EQ(pool->idle(BufferPool::Size::Small), 4u);
}

// read_chunk hands out what waits, at most `max` (at least one byte), in
// order, then nothing at the end; a moved-from half says so.
TEST(Duplex, ReadChunkGivesWhatWaitsUpToItsMaximum) {
    struct Seen {
        std::vector<std::string> steps;
        std::vector<std::byte> bytes;
    };
    auto rt = Runtime::start("rt-test", 2).value();
    const auto data = pattern(6, 9);
    auto body = [](std::vector<std::byte> data) -> Task<Seen> {
        auto [a, b] = duplex();
        auto [r, w] = std::move(b).split();
        (void)co_await a.write_all(data);
        a.shutdown_write();
        Seen seen;
        for (std::size_t max : {4, 0, 100, 100}) {
            auto got = co_await r.read_chunk(max);
            if (!got) {
                seen.steps.push_back("error " + got.error().text);
            } else if (!*got) {
                seen.steps.push_back("end");
            } else {
                seen.steps.push_back(std::to_string((*got)->size()));
                seen.bytes.insert(seen.bytes.end(), (*got)->begin(), (*got)->end());
            }
        }
        DuplexReader moved = std::move(r);
        auto gone = co_await r.read_chunk(4);
        seen.steps.push_back(gone ? "read" : "error " + gone.error().text);
        co_return seen;
    };
    Seen seen = testing::block_on(*rt, body(data)).value();
    EXPECT_EQ(seen.steps, (std::vector<std::string>{"4", "1", "1", "end", "error pipe half moved away"}));
    EXPECT_EQ(seen.bytes, data);
}

}  // namespace
}  // namespace kiv::rt
