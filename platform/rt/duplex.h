#pragma once
// duplex(): an in-memory bidirectional byte pipe of two ends, each direction
// buffering at most `capacity` bytes, or one larger write. A write joins its
// direction whole: it waits until all its bytes fit beside those still
// unread, a write larger than the capacity until none are, so a write
// aborted while it waits has put nothing in the pipe; finishing (shutting down) the write half, or dropping it, gives the
// reader the end of the stream after the buffered bytes; dropping the read
// half gives the writer BrokenPipe "broken pipe". A direction keeps its bytes
// in buffers of a pool (rt/buffer_pool.h), taken as bytes come and given back
// as they are read, so a pipe with nothing in it holds no buffer.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "rt/buffer_pool.h"
#include "rt/stream.h"

namespace kiv::rt {

namespace detail {
struct PipeBuf;
}

// DuplexReader: the read half of one end.
class DuplexReader final : public ByteReader {
public:
    explicit DuplexReader(std::shared_ptr<detail::PipeBuf> p) : p_(std::move(p)) {}
    DuplexReader(DuplexReader&&) noexcept;
    DuplexReader& operator=(DuplexReader&&) noexcept;
    ~DuplexReader() override;

    // Errors: BrokenPipe "pipe half moved away" on a moved-from half.
    Task<IoResult<std::size_t>> read_some(std::span<std::byte> buf) override;
    // The bytes waiting, at most `max` (0 is taken as 1), once there are
    // some; none at the end. Nothing is held for them while it waits.
    // Errors: as read_some.
    Task<IoResult<std::optional<std::vector<std::byte>>>> read_chunk(std::size_t max);

private:
    void release();
    std::shared_ptr<detail::PipeBuf> p_;
};

// DuplexWriter: the write half of one end.
class DuplexWriter final : public ByteWriter {
public:
    explicit DuplexWriter(std::shared_ptr<detail::PipeBuf> p) : p_(std::move(p)) {}
    DuplexWriter(DuplexWriter&&) noexcept;
    DuplexWriter& operator=(DuplexWriter&&) noexcept;
    ~DuplexWriter() override;

    // Puts all of `data` in the pipe at once (see duplex()). Errors:
    // BrokenPipe "broken pipe" when the reader is gone (also while waiting
    // for room), BrokenPipe "write after shutdown" after finish.
    Task<IoResult<void>> write_all(std::span<const std::byte> data) override;
    // Shuts the direction down; repeating it is harmless. Never fails.
    Task<IoResult<void>> finish() override;
    void shutdown_write();

private:
    void release();
    std::shared_ptr<detail::PipeBuf> p_;
};

// DuplexStream: one end of the pipe, readable and writable.
class DuplexStream final : public ByteStream {
public:
    DuplexStream(DuplexReader r, DuplexWriter w) : r_(std::move(r)), w_(std::move(w)) {}

    Task<IoResult<std::size_t>> read_some(std::span<std::byte> buf) override { return r_.read_some(buf); }
    Task<IoResult<void>> write_all(std::span<const std::byte> data) override { return w_.write_all(data); }
    Task<IoResult<void>> finish() override { return w_.finish(); }
    void shutdown_write() { w_.shutdown_write(); }

    // The two halves, to be used (and dropped) separately.
    std::pair<DuplexReader, DuplexWriter> split() && { return {std::move(r_), std::move(w_)}; }

private:
    DuplexReader r_;
    DuplexWriter w_;
};

inline constexpr std::size_t DUPLEX_CAPACITY = 65536;
inline constexpr std::size_t DUPLEX_POOL_IDLE_BYTES = 1u << 20;

// The pool pipes take their buffers from unless given another: one for the
// process, never trimmed, so it keeps at most DUPLEX_POOL_IDLE_BYTES idle.
std::shared_ptr<BufferPool> duplex_pool();

// Two connected ends: what one end writes, the other reads. A capacity of
// 0 is taken as 1.
std::pair<DuplexStream, DuplexStream> duplex(std::size_t capacity = DUPLEX_CAPACITY,
                                             std::shared_ptr<BufferPool> pool = duplex_pool());

}  // namespace kiv::rt
