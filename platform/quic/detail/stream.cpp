/*
 * Keeps a stream's unacknowledged send bytes in pool chunks, with the invariant held() == end_ -
 * front_ and every chunk full but the last. append fills the last chunk and takes a new one when
 * it is full, gather hands ngtcp2 spans into the chunks, release_acked gives chunks back as
 * acknowledgements advance, and drop gives back everything.
 */
#include "quic/detail/stream.h"

#include <algorithm>
#include <cstring>

namespace kiv::quic::detail {

namespace {
constexpr auto CHUNK_SIZE = rt::BufferPool::Size::Large;
}  // namespace

SendBuffer::~SendBuffer() { drop(); }

void SendBuffer::drop() {
    std::size_t left = held();
    for (auto* c : chunks_) {
        // Only the last chunk can be partly filled, so each chunk is given back with the bytes it
        // really holds: every chunk but the last reports CHUNK.
        std::size_t used = std::min(left, CHUNK);
        pool_->give(c, CHUNK_SIZE, used);
        left -= used;
    }
    chunks_.clear();
    // With front_ equal to end_, held() is zero, so the next append starts a fresh chunk at offset
    // end_.
    front_ = end_;
}

void SendBuffer::append(std::span<const std::uint8_t> data) {
    const auto* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        // A new chunk is taken only when the held bytes fill every chunk exactly, which includes
        // holding nothing at all.
        if (held() == chunks_.size() * CHUNK) chunks_.push_back(pool_->take(CHUNK_SIZE));
        std::size_t fill = held() - (chunks_.size() - 1) * CHUNK;
        std::size_t take = std::min(CHUNK - fill, left);
        std::memcpy(chunks_.back() + fill, p, take);
        p += take;
        left -= take;
        end_ += take;
    }
}

std::size_t SendBuffer::gather(std::uint64_t offset, std::span<std::span<const std::uint8_t>> out) const {
    std::size_t n = 0;
    while (offset < end_ && n < out.size()) {
        // Positions are counted from front_, so an offset before the first held byte would give a
        // wrong index; each span stops at its chunk's end or at end_.
        std::size_t idx = static_cast<std::size_t>((offset - front_) / CHUNK);
        std::size_t in = static_cast<std::size_t>((offset - front_) % CHUNK);
        std::size_t avail = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK - in, end_ - offset));
        out[n++] = std::span<const std::uint8_t>(chunks_[idx] + in, avail);
        offset += avail;
    }
    return n;
}

bool SendBuffer::release_acked(std::uint64_t acked) {
    bool freed = false;
    // held() >= CHUNK means the front chunk is full, so a partly filled last chunk is never freed
    // here while its bytes are still unacknowledged.
    while (!chunks_.empty() && front_ + CHUNK <= acked && held() >= CHUNK) {
        pool_->give(chunks_.front(), CHUNK_SIZE, CHUNK);
        chunks_.pop_front();
        front_ += CHUNK;
        freed = true;
    }
    if (!chunks_.empty() && acked >= end_) {
        // Everything is acknowledged: the partly filled chunk goes too, and
        // the next byte starts a new one.
        pool_->give(chunks_.front(), CHUNK_SIZE, held());
        chunks_.pop_front();
        front_ = end_;
        freed = true;
    }
    return freed;
}

}  // namespace kiv::quic::detail
