/*
 * Checks read_to_end and read_exact over an in-memory duplex pipe. In each test a spawned writer
 * task writes a fixed text and finishes its end while the reading task drains the other end, then
 * joins the writer. Each test runs on a two-worker runtime and is driven to completion with
 * testing::block_on.
 */
#include "rt/stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "rt/duplex.h"
#include "rt/runtime.h"
#include "rt/testing/guarded.h"

namespace kiv::rt {
namespace {

// Each char goes through unsigned char so it keeps its 0–255 value as a byte.
std::vector<std::byte> bytes(const std::string& s) {
    std::vector<std::byte> v(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) v[i] = std::byte(static_cast<unsigned char>(s[i]));
    return v;
}

// Writes `sent` into a fresh pipe, finishes, and reads it back with `limit`.
Task<IoResult<std::vector<std::byte>>> to_end(std::string sent, std::size_t limit) {
    auto [a, b] = duplex(4);  // a small buffer: the reader sees several chunks
    auto data = bytes(sent);
    // The lambda captures nothing and takes its data by value, so the coroutine frame owns its own
    // copy and does not depend on the lambda object, which goes away at once.
    auto writer = [](DuplexStream* a, std::vector<std::byte> data) -> Task<void> {
        (void)co_await a->write_all(data);
        (void)co_await a->finish();
    };
    // The writer runs as a separate task so that writing and reading proceed side by side through
    // the 4-byte buffer.
    auto w = spawn(writer(&a, data));
    auto r = co_await read_to_end(b, limit);
    (void)co_await w.join();
    co_return r;
}

TEST(Stream, ReadToEndHonoursItsLimit) {
    auto rt = Runtime::start("rt-test", 2).value();
    struct Case {
        std::string sent;
        std::size_t limit;
        bool ok;
    };
    // {"hello", 5} shows the limit is inclusive: exactly 5 bytes pass, while "hello!" (6 bytes)
    // fails. SIZE_MAX acts as no effective bound, and the empty case with limit 0 succeeds.
    const Case cases[] = {{"", 0, true}, {"hello", 5, true}, {"hello", 100, true}, {"hello!", 5, false},
                          {"hello", SIZE_MAX, true}};
    for (const auto& c : cases) {
        auto r = testing::block_on(*rt, to_end(c.sent, c.limit)).value();
        ASSERT_EQ(r.has_value(), c.ok) << c.sent;
        if (c.ok) {
            EXPECT_EQ(*r, bytes(c.sent));
        } else {
            EXPECT_EQ(r.error().kind, IoKind::InvalidData);
            // The text names 5 because "hello!" with limit 5 is the only failing case.
            EXPECT_EQ(r.error().text, "stream longer than 5 bytes");
        }
    }
}

TEST(Stream, ReadExactFillsTheBufferOrReportsAnEarlyEnd) {
    auto rt = Runtime::start("rt-test", 2).value();
    auto body = []() -> Task<std::vector<std::string>> {
        auto [a, b] = duplex(3);
        auto writer = [](DuplexStream* a) -> Task<void> {
            auto d = bytes("abcdefg");
            (void)co_await a->write_all(d);
            (void)co_await a->finish();
        };
        auto w = spawn(writer(&a));
        std::vector<std::string> out;
        // Four bytes: the first read takes "abcd", so the second read asks for 4 when only 3
        // remain.
        std::vector<std::byte> four(4);
        auto r1 = co_await read_exact(b, four);
        out.push_back(r1 ? std::string(reinterpret_cast<const char*>(four.data()), 4) : r1.error().text);
        auto r2 = co_await read_exact(b, four);  // only "efg" is left
        out.push_back(r2 ? "read" : r2.error().text);
        // An early end is reported by its kind, UnexpectedEof, as well as by its text.
        out.push_back(!r2 && r2.error().kind == IoKind::UnexpectedEof ? "eof" : "other");
        (void)co_await w.join();
        co_return out;
    };
    EXPECT_EQ(testing::block_on(*rt, body()).value(),
              (std::vector<std::string>{"abcd", "unexpected end of stream", "eof"}));
}

}  // namespace
}  // namespace kiv::rt
