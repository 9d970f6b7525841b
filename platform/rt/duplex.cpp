/*
 * Implements the in-memory pipe. Each direction is a PipeBuf shared by one DuplexReader and one
 * DuplexWriter and guarded by its mutex. A reader takes bytes through try_take; when none are
 * waiting and the write side is open, it parks its waker in the buffer's reader slot through
 * PipeWait. A writer puts a whole write in once fits() allows it; otherwise it records the size in
 * want and parks in the writer slot. A side that frees room, adds bytes or leaves wakes the other
 * slot, and always does so after releasing the lock.
 */
#include "rt/duplex.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace kiv::rt {
namespace detail {

// One direction: the bytes written and not yet read, with one reader and
// one writer.
struct PipeBuf {
    PipeBuf(std::size_t capacity, std::shared_ptr<BufferPool> pool)
        : cap(std::max<std::size_t>(capacity, 1)), bytes(std::move(pool)) {}

    std::mutex m;
    std::size_t cap;
    PooledBytes bytes;
    std::size_t len = 0;   // bytes waiting
    std::size_t want = 0;  // the size of the write waiting for room
    bool write_closed = false;
    bool reader_gone = false;
    Waker reader;
    Waker writer;

    bool readable() const { return len > 0 || write_closed; }
    // A write fits beside the waiting bytes, or into an empty buffer whatever its size. With cap
    // 65536 and len 60000, a 10000-byte write waits (10000 > 5536), and a 100000-byte write waits
    // until len is 0. The min keeps the subtraction from wrapping when such a large write has
    // pushed len past cap.
    bool fits(std::size_t n) const { return len == 0 || n <= cap - std::min(len, cap); }
    // The writer is also released when the reader has left or the write side is closed, so
    // write_all re-checks and fails instead of sleeping on.
    bool writable() const { return fits(want) || reader_gone || write_closed; }

    std::size_t take(std::span<std::byte> out) {
        std::size_t n = bytes.read(out.first(std::min(out.size(), len)));
        len -= n;
        return n;
    }

    void put(std::span<const std::byte> in) {
        bytes.push({reinterpret_cast<const std::uint8_t*>(in.data()), in.size()});
        len += in.size();
    }
};

namespace {

// Waits until `ready` holds for the pipe, registered in `slot`.
class PipeWait {
public:
    PipeWait(PipeBuf& p, Waker PipeBuf::*slot, bool (PipeBuf::*ready)() const) : p_(p), slot_(slot), ready_(ready) {}
    PipeWait(const PipeWait&) = delete;
    PipeWait& operator=(const PipeWait&) = delete;
    // A frame destroyed while suspended, as by an abort, removes its waker. It does so only if the
    // slot still holds that same waker and not a newer one.
    ~PipeWait() {
        if (!waiting_) return;
        std::lock_guard lock(p_.m);
        if ((p_.*slot_).same_as(waker_)) (p_.*slot_).reset();
    }
    bool await_ready() {
        std::lock_guard lock(p_.m);
        return (p_.*ready_)();
    }
    bool await_suspend(std::coroutine_handle<> h) {
        auto w = current_waker(h);
        std::lock_guard lock(p_.m);
        // Checked again under the lock so a change between await_ready and here is not missed;
        // returning false resumes at once.
        if ((p_.*ready_)()) return false;
        waker_ = w;
        p_.*slot_ = std::move(w);
        waiting_ = true;
        return true;
    }
    void await_resume() { waiting_ = false; }

private:
    PipeBuf& p_;
    Waker PipeBuf::*slot_;
    bool (PipeBuf::*ready_)() const;
    Waker waker_;
    bool waiting_ = false;
};

// Leaves the slot empty, so a later state change does not wake the same waiter a second time.
Waker take_waker(Waker& w) {
    Waker out = std::move(w);
    w.reset();
    return out;
}

// Takes the next bytes waiting in `p`, at most `max` (> 0), into `into(n)`,
// and wakes the writer: n, or 0 at the end; nothing while the reader has to
// wait for bytes.
template <class Into>
std::optional<std::size_t> try_take(PipeBuf& p, std::size_t max, Into into) {
    Waker w;
    std::size_t n = 0;
    {
        std::lock_guard lock(p.m);
        if (p.len == 0) {
            if (p.write_closed) return 0;
            return std::nullopt;
        }
        // Taking bytes frees room, so the writer's waker is taken here and woken only after the
        // lock is released.
        n = p.take(into(std::min(max, p.len)));
        w = take_waker(p.writer);
    }
    w.wake();
    return n;
}

}  // namespace
}  // namespace detail

DuplexReader::DuplexReader(DuplexReader&& o) noexcept : p_(std::move(o.p_)) {}
DuplexReader& DuplexReader::operator=(DuplexReader&& o) noexcept {
    if (this != &o) {
        release();
        p_ = std::move(o.p_);
    }
    return *this;
}
DuplexReader::~DuplexReader() { release(); }

void DuplexReader::release() {
    if (!p_) return;
    detail::Waker w;
    {
        std::lock_guard lock(p_->m);
        p_->reader_gone = true;
        (void)p_->bytes.clear();  // nobody will read it
        p_->len = 0;
        // A writer waiting for room wakes, finds reader_gone and returns broken pipe.
        w = detail::take_waker(p_->writer);
    }
    w.wake();
    p_.reset();
}

Task<IoResult<std::size_t>> DuplexReader::read_some(std::span<std::byte> buf) {
    if (!p_) co_return io_fail(IoKind::BrokenPipe, "pipe half moved away");
    if (buf.empty()) co_return 0;
    // The local copy keeps the buffer alive across suspensions, whatever happens to p_ in the
    // meantime.
    auto p = p_;
    for (;;) {
        if (auto n = detail::try_take(*p, buf.size(), [buf](std::size_t got) { return buf.first(got); })) co_return *n;
        co_await detail::PipeWait(*p, &detail::PipeBuf::reader, &detail::PipeBuf::readable);
    }
}

Task<IoResult<std::optional<std::vector<std::byte>>>> DuplexReader::read_chunk(std::size_t max) {
    if (!p_) co_return io_fail(IoKind::BrokenPipe, "pipe half moved away");
    auto p = p_;
    std::vector<std::byte> out;
    // Sizes the vector to exactly the count try_take asks for, so out holds only the bytes taken.
    auto into = [&out](std::size_t n) {
        out.resize(n);
        return std::span(out);
    };
    for (;;) {
        if (auto n = detail::try_take(*p, std::max<std::size_t>(max, 1), into)) {
            // 0 from try_take means end of stream, which is reported as no chunk.
            if (*n == 0) co_return std::optional<std::vector<std::byte>>{};
            co_return std::optional<std::vector<std::byte>>(std::move(out));
        }
        co_await detail::PipeWait(*p, &detail::PipeBuf::reader, &detail::PipeBuf::readable);
    }
}

DuplexWriter::DuplexWriter(DuplexWriter&& o) noexcept : p_(std::move(o.p_)) {}
DuplexWriter& DuplexWriter::operator=(DuplexWriter&& o) noexcept {
    if (this != &o) {
        release();
        p_ = std::move(o.p_);
    }
    return *this;
}
DuplexWriter::~DuplexWriter() { release(); }

void DuplexWriter::release() {
    if (!p_) return;
    // Dropping the writer closes its direction, so the reader gets end of stream after the
    // buffered bytes.
    shutdown_write();
    p_.reset();
}

void DuplexWriter::shutdown_write() {
    if (!p_) return;
    detail::Waker w;
    {
        std::lock_guard lock(p_->m);
        p_->write_closed = true;
        // Wakes a reader waiting on an empty buffer so it returns 0, the end.
        w = detail::take_waker(p_->reader);
    }
    w.wake();
}

Task<IoResult<void>> DuplexWriter::finish() {
    shutdown_write();
    co_return IoResult<void>{};
}

Task<IoResult<void>> DuplexWriter::write_all(std::span<const std::byte> data) {
    if (!p_) co_return io_fail(IoKind::BrokenPipe, "pipe half moved away");
    auto p = p_;
    for (;;) {
        detail::Waker w;
        bool joined = false;
        {
            std::lock_guard lock(p->m);
            // These checks run before the empty-data case, so even an empty write fails on a
            // closed or abandoned pipe.
            if (p->write_closed) co_return io_fail(IoKind::BrokenPipe, "write after shutdown");
            if (p->reader_gone) co_return io_fail(IoKind::BrokenPipe, "broken pipe");
            if (data.empty()) co_return IoResult<void>{};
            joined = p->fits(data.size());
            if (joined) {
                p->put(data);
                w = detail::take_waker(p->reader);
            } else {
                // Recorded so writable() knows how much room this write needs.
                p->want = data.size();
            }
        }
        if (joined) {
            w.wake();
            co_return IoResult<void>{};
        }
        // After waking, the loop runs every check again, since the wake may come from the reader
        // leaving rather than from freed room.
        co_await detail::PipeWait(*p, &detail::PipeBuf::writer, &detail::PipeBuf::writable);
    }
}

std::shared_ptr<BufferPool> duplex_pool() {
    // Created on the first call and shared by every pipe that uses the default pool.
    static const auto pool = std::make_shared<BufferPool>(std::function<void()>{}, DUPLEX_POOL_IDLE_BYTES);
    return pool;
}

std::pair<DuplexStream, DuplexStream> duplex(std::size_t capacity, std::shared_ptr<BufferPool> pool) {
    // The first end writes a_to_b and reads b_to_a, and the second end the reverse, so each end
    // reads what the other writes.
    auto a_to_b = std::make_shared<detail::PipeBuf>(capacity, pool);
    auto b_to_a = std::make_shared<detail::PipeBuf>(capacity, std::move(pool));
    return {DuplexStream(DuplexReader(b_to_a), DuplexWriter(a_to_b)),
            DuplexStream(DuplexReader(a_to_b), DuplexWriter(b_to_a))};
}

}  // namespace kiv::rt
