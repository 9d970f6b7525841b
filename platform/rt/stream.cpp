/*
 * Two helpers built on ByteReader::read_some. read_exact keeps reading into the rest of the span
 * until the span is full, and turns an end of stream before that into UnexpectedEof. read_to_end
 * grows a vector until the reader reports the end, and fails with InvalidData once more than
 * `limit` bytes have arrived.
 */
#include "rt/stream.h"

#include <fmt/format.h>

#include <algorithm>

namespace kiv::rt {

Task<IoResult<void>> read_exact(ByteReader& r, std::span<std::byte> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        auto n = co_await r.read_some(buf.subspan(got));
        if (!n) co_return std::unexpected(std::move(n.error()));
        if (*n == 0) co_return io_fail(IoKind::UnexpectedEof, "unexpected end of stream");
        got += *n;
    }
    co_return IoResult<void>{};
}

Task<IoResult<std::vector<std::byte>>> read_to_end(ByteReader& r, std::size_t limit) {
    constexpr std::size_t CHUNK = 65536;
    std::vector<std::byte> out;
    for (;;) {
        // Room for one byte past the limit shows an over-long stream (no
        // overflow for a limit of SIZE_MAX).
        std::size_t left = limit - out.size();
        // With limit 100 and 90 bytes held, left is 10 and want is 11. An 11-byte read makes the
        // size 101, which is over the limit, so the call fails.
        std::size_t want = left < CHUNK ? left + 1 : CHUNK;
        std::size_t at = out.size();
        out.resize(at + want);
        auto n = co_await r.read_some(std::span(out).subspan(at, want));
        if (!n) co_return std::unexpected(std::move(n.error()));
        // Trims the unfilled tail of the requested room, so `out` holds only the bytes actually
        // read.
        out.resize(at + *n);
        if (*n == 0) co_return out;
        if (out.size() > limit) co_return io_fail(IoKind::InvalidData, fmt::format("stream longer than {} bytes", limit));
    }
}

}  // namespace kiv::rt
