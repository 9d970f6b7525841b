#include "quic/detail/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kiv::quic::detail {
namespace {

std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = 12345;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return v;
}

// Everything gather hands out from `offset` on, range by range as a sender
// would take it.
std::vector<std::uint8_t> gather_all(const SendBuffer& b, std::uint64_t offset) {
    std::vector<std::uint8_t> out;
    while (offset < b.end()) {
        std::span<const std::uint8_t> ranges[3];
        std::size_t n = b.gather(offset, ranges);
        if (n == 0) break;
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_LE(ranges[i].size(), SendBuffer::CHUNK);
            out.insert(out.end(), ranges[i].begin(), ranges[i].end());
            offset += ranges[i].size();
        }
    }
    return out;
}

using Size = rt::BufferPool::Size;

// Uneven pieces cross chunk boundaries; every offset reads back its own
// bytes; acknowledgements release whole chunks, and the partly filled last
// one only once everything is acknowledged; every chunk goes back to the pool.
TEST(SendBufferTest, GathersExactBytesFromAnyOffsetAndReleasesWholeChunks) {
    const auto data = pattern(3 * SendBuffer::CHUNK + 777);
    auto pool = std::make_shared<rt::BufferPool>();
    SendBuffer b(pool);
    std::size_t off = 0, piece = 1;
    while (off < data.size()) {
        std::size_t n = std::min(piece, data.size() - off);
        b.append(std::span(data).subspan(off, n));
        off += n;
        piece = piece * 7 % 40009 + 1;
    }
    EXPECT_EQ(b.end(), data.size());
    EXPECT_EQ(b.held(), data.size());
    for (std::uint64_t start : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{SendBuffer::CHUNK - 1},
                                std::uint64_t{SendBuffer::CHUNK}, std::uint64_t{2 * SendBuffer::CHUNK + 5}}) {
        auto got = gather_all(b, start);
        ASSERT_EQ(got.size(), data.size() - start) << start;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + static_cast<std::ptrdiff_t>(start))) << start;
    }

    EXPECT_FALSE(b.release_acked(SendBuffer::CHUNK - 1));
    EXPECT_EQ(b.held(), data.size());
    EXPECT_TRUE(b.release_acked(2 * SendBuffer::CHUNK + 10));
    EXPECT_EQ(b.held(), data.size() - 2 * SendBuffer::CHUNK);
    auto rest = gather_all(b, 2 * SendBuffer::CHUNK + 10);
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), data.begin() + 2 * SendBuffer::CHUNK + 10));
    EXPECT_TRUE(b.release_acked(data.size() - 1));
    EXPECT_EQ(b.held(), 777u);
    EXPECT_FALSE(b.release_acked(data.size() - 1));
    EXPECT_TRUE(b.release_acked(data.size()));
    EXPECT_EQ(b.held(), 0u);
    EXPECT_EQ(pool->idle(Size::Large), 4u);

    // Bytes after a full acknowledgement start a new chunk at the end offset.
    b.append(std::span(data).first(10));
    EXPECT_EQ(b.end(), data.size() + 10);
    auto more = gather_all(b, data.size());
    EXPECT_TRUE(std::equal(more.begin(), more.end(), data.begin()));
    EXPECT_EQ(more.size(), 10u);
    EXPECT_EQ(pool->idle(Size::Large), 3u);
}

TEST(SendBufferTest, ChunksStillHeldGoBackToThePoolWithTheBuffer) {
    auto pool = std::make_shared<rt::BufferPool>();
    {
        SendBuffer b(pool);
        b.append(pattern(2 * SendBuffer::CHUNK + 1));
        EXPECT_EQ(pool->idle(Size::Large), 0u);
    }
    EXPECT_EQ(pool->idle(Size::Large), 3u);
}

}  // namespace
}  // namespace kiv::quic::detail
