#pragma once
// Frames: a 4-byte big-endian body length (at most MAX_FRAME_LEN) followed by the
// compact JSON of one Envelope. read_frame/write_frame work on any byte stream
// with the two small interfaces below (the local-socket stream has both); they
// keep no state and take no locks. Every thread writing a shared connection
// must hold one lock around the whole write_frame (two writes: length, body).
#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/io_error.h"
#include "crypto/secret.h"  // wipe_bytes
#include "proto/frame.h"
#include "store/storefile.h"  // wipe_string

namespace kiv {

// The largest body either side reads or writes (16 MiB); 0 passes the size rule.
inline constexpr std::size_t MAX_FRAME_LEN = 16 * 1024 * 1024;
// How far read_frame's buffer runs ahead of the body bytes that have arrived.
inline constexpr std::size_t FRAME_READ_STEP = 64 * 1024;

// read(buf) -> bytes read, 0 at end of stream; Interrupted errors are retried.
template <class S>
concept ByteSource = requires(S& s, std::span<std::uint8_t> buf) {
    { s.read(buf) } -> std::same_as<IoResult<std::size_t>>;
};
// write(buf) -> bytes accepted; flush() pushes anything buffered.
template <class S>
concept ByteSink = requires(S& s, std::span<const std::uint8_t> buf) {
    { s.write(buf) } -> std::same_as<IoResult<std::size_t>>;
    { s.flush() } -> std::same_as<IoResult<void>>;
};

// The compact JSON body of an envelope. Errors: invalid data with the JSON
// writer's message (a string that is not UTF-8).
IoResult<std::string> envelope_json(const Envelope& env);

// The whole frame (length prefix and body) of an envelope, for writers that send
// it with one call. Errors: those of envelope_json; invalid data "frame too
// large: {} bytes" when the body exceeds MAX_FRAME_LEN.
IoResult<std::string> encode_frame(const Envelope& env);

// The frame of an "output" event, the same bytes as encode_frame of
// output_event_envelope(session_id, seq, bytes), written straight into one
// buffer: its only text is base64, which never needs escaping, so the JSON
// tree and its writer are skipped (the output path builds one per chunk).
// Errors: invalid data "frame too large: {} bytes" when the body exceeds
// MAX_FRAME_LEN.
IoResult<std::string> encode_output_frame(std::uint64_t session_id, std::uint64_t seq,
                                          std::span<const std::uint8_t> bytes);

// Reads an envelope from a frame body by the envelope's reading rules (a
// repeated envelope member is refused, a repeated payload member keeps its first
// position and last value). Errors: invalid data with the reader's message.
// A body in the exact form of encode_output_frame is read without the JSON
// reader, with the same result.
IoResult<Envelope> decode_envelope(std::string_view body);

// "frame too large: {} bytes"
IoError frame_too_large(std::uint64_t len);

namespace detail {

template <ByteSource S>
IoResult<void> read_exact(S& s, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        auto r = s.read(std::span<std::uint8_t>(p, n));
        if (!r) {
            if (r.error().kind == IoKind::Interrupted) continue;
            return std::unexpected(std::move(r.error()));
        }
        if (*r == 0) return io_fail(IoKind::UnexpectedEof, "unexpected end of stream");
        p += *r;
        n -= *r;
    }
    return {};
}

template <ByteSink S>
IoResult<void> write_all(S& s, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        auto r = s.write(std::span<const std::uint8_t>(p, n));
        if (!r) {
            if (r.error().kind == IoKind::Interrupted) continue;
            return std::unexpected(std::move(r.error()));
        }
        if (*r == 0) return io_fail(IoKind::WriteZero, "failed to write whole buffer");
        p += *r;
        n -= *r;
    }
    return {};
}

// The body length a frame's 4-byte head announces (big-endian).
inline std::uint32_t frame_length(const std::uint8_t* head) {
    return (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) | (std::uint32_t{head[2]} << 8) |
           std::uint32_t{head[3]};
}

}  // namespace detail

// Reads exactly one frame, blocking until it has arrived whole. The body's
// buffer grows as its bytes arrive, never past twice what has arrived plus
// FRAME_READ_STEP, so a peer that announces a large frame and sends little of
// it costs little memory. Errors:
// unexpected end of file (the stream ends before or inside the frame, a clean
// close included); invalid data "frame too large: {} bytes" (the body is left
// unread and nothing is allocated); invalid data with the reader's message (the
// body is no envelope; the frame is consumed); any other read error unchanged.
template <ByteSource S>
IoResult<Envelope> read_frame(S& s) {
    std::uint8_t head[4];
    if (auto r = detail::read_exact(s, head, 4); !r) return std::unexpected(std::move(r.error()));
    const std::uint32_t len = detail::frame_length(head);
    if (len > MAX_FRAME_LEN) return std::unexpected(frame_too_large(len));
    // A request may carry a secret (a pairing code): every buffer that held
    // body bytes is wiped before it is released, a grown-out one included.
    std::string body;
    while (body.size() < len) {
        const std::size_t have = body.size();
        const std::size_t step = std::min<std::size_t>(len - have, FRAME_READ_STEP);
        // Doubling keeps the copies of a large body few; the buffer still never
        // holds more than twice what has arrived plus one step.
        if (body.capacity() < have + step) {
            std::string grown;
            grown.reserve(std::min<std::size_t>(len, std::max(2 * have, have + step)));
            grown.assign(body);
            wipe_string(body);
            body.swap(grown);
        }
        body.resize(have + step);
        if (auto r = detail::read_exact(s, reinterpret_cast<std::uint8_t*>(body.data()) + have, step); !r) {
            wipe_string(body);
            return std::unexpected(std::move(r.error()));
        }
    }
    auto env = decode_envelope(body);
    wipe_string(body);
    return env;
}

// Writes the envelope as one frame (length and body in one write) and
// flushes. Errors: invalid data "frame too large: {} bytes" or the writer's
// message, with nothing written; write-zero when a write accepts nothing; any
// write or flush error unchanged (the peer may then hold a partial frame).
template <ByteSink S>
IoResult<void> write_frame(S& s, const Envelope& env) {
    auto frame = encode_frame(env);
    if (!frame) return std::unexpected(std::move(frame.error()));
    if (auto r = detail::write_all(s, reinterpret_cast<const std::uint8_t*>(frame->data()), frame->size()); !r)
        return r;
    return s.flush();
}

// BufferedFrameReader: read_frame through a buffer of its own. One read takes in as
// much as has arrived, so a frame whose length and body arrive together, and
// every frame queued behind it, costs no further read. The buffer grows with
// the bytes that arrive, by the same bound as read_frame's. What it has
// buffered belongs to it: nothing else may read the source while it is in use.
// Like read_frame it keeps no copy of a body once it is decoded, and wipes
// every buffer it lets go of.
class BufferedFrameReader {
public:
    static constexpr std::size_t BUFFER = 64 * 1024;

    BufferedFrameReader() = default;
    BufferedFrameReader(BufferedFrameReader&& other) noexcept
        : buf_(std::move(other.buf_)), start_(std::exchange(other.start_, 0)), end_(std::exchange(other.end_, 0)) {}
    BufferedFrameReader& operator=(BufferedFrameReader&& other) noexcept {
        if (this != &other) {
            wipe_bytes(buf_);
            buf_ = std::move(other.buf_);
            start_ = std::exchange(other.start_, 0);
            end_ = std::exchange(other.end_, 0);
        }
        return *this;
    }
    ~BufferedFrameReader() { wipe_bytes(buf_); }

    // The next frame, with the errors of read_frame; after "frame too large"
    // the body is left in the source or the buffer, unread.
    template <ByteSource S>
    IoResult<Envelope> read(S& s) {
        if (auto r = fill(s, 4); !r) return std::unexpected(std::move(r.error()));
        const std::uint32_t len = detail::frame_length(buf_.data() + start_);
        if (len > MAX_FRAME_LEN) {
            start_ += 4;
            return std::unexpected(frame_too_large(len));
        }
        if (auto r = fill(s, 4 + std::size_t{len}); !r) return std::unexpected(std::move(r.error()));
        const std::span<std::uint8_t> body(buf_.data() + start_ + 4, len);
        start_ += 4 + std::size_t{len};
        auto env = decode_envelope(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
        // A request may carry a secret (a pairing code); the envelope has its own copy.
        wipe_bytes(body);
        if (start_ == end_) {
            start_ = end_ = 0;
            // A large frame's room is given back once it is consumed.
            if (buf_.size() > BUFFER) replace_buffer(BUFFER);
        }
        return env;
    }

private:
    // Reads until at least `need` bytes are buffered from start_ on.
    template <ByteSource S>
    IoResult<void> fill(S& s, std::size_t need) {
        if (end_ - start_ >= need) return {};
        if (start_ > 0) {
            std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(start_),
                      buf_.begin() + static_cast<std::ptrdiff_t>(end_), buf_.begin());
            end_ -= start_;
            start_ = 0;
        }
        if (buf_.size() < BUFFER) replace_buffer(BUFFER);
        while (end_ < need) {
            // Room grows with what has arrived, as in read_frame, not with
            // what a length prefix announces.
            if (end_ == buf_.size()) replace_buffer(std::min(need, std::max(2 * end_, end_ + FRAME_READ_STEP)));
            auto r = s.read(std::span<std::uint8_t>(buf_.data() + end_, buf_.size() - end_));
            if (!r) {
                if (r.error().kind == IoKind::Interrupted) continue;
                return std::unexpected(std::move(r.error()));
            }
            if (*r == 0) return io_fail(IoKind::UnexpectedEof, "unexpected end of stream");
            end_ += *r;
        }
        return {};
    }

    // A buffer of `size` bytes holding the buffered ones; the old one is wiped.
    void replace_buffer(std::size_t size) {
        std::vector<std::uint8_t> other(size);
        std::copy(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(end_), other.begin());
        wipe_bytes(buf_);
        buf_.swap(other);
    }

    std::vector<std::uint8_t> buf_;
    std::size_t start_ = 0;  // the first byte not yet handed out
    std::size_t end_ = 0;    // one past the last byte read
};

}  // namespace kiv
