#include "quic/detail/stream.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace kiv::quic::detail {

template <class T>
void WipingAllocator<T>::deallocate(T* p, std::size_t n) noexcept {
    sodium_memzero(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
}
template struct WipingAllocator<std::uint8_t>;

void SendBuffer::append(std::span<const std::uint8_t> data) {
    const auto* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        if (chunks_.empty() || chunks_.back().size() == kChunk) {
            chunks_.emplace_back();
            chunks_.back().reserve(kChunk);
        }
        auto& b = chunks_.back();
        std::size_t take = std::min(kChunk - b.size(), left);
        b.insert(b.end(), p, p + take);  // within the reserved capacity: no reallocation
        p += take;
        left -= take;
    }
    end_ += data.size();
}

std::size_t SendBuffer::gather(std::uint64_t offset, std::span<std::span<const std::uint8_t>> out) const {
    std::size_t n = 0;
    while (offset < end_ && n < out.size()) {
        std::size_t idx = static_cast<std::size_t>((offset - front_) / kChunk);
        std::size_t in = static_cast<std::size_t>((offset - front_) % kChunk);
        const auto& ch = chunks_[idx];
        std::size_t avail = static_cast<std::size_t>(std::min<std::uint64_t>(ch.size() - in, end_ - offset));
        out[n++] = std::span<const std::uint8_t>(ch.data() + in, avail);
        offset += avail;
    }
    return n;
}

bool SendBuffer::release_acked(std::uint64_t acked) {
    bool freed = false;
    while (!chunks_.empty() && chunks_.front().size() == kChunk && front_ + kChunk <= acked) {
        chunks_.pop_front();
        front_ += kChunk;
        freed = true;
    }
    return freed;
}

void RecvBuffer::push(std::span<const std::uint8_t> data) {
    if (!data.empty()) chunks_.emplace_back(data.begin(), data.end());
}

std::size_t RecvBuffer::read(std::span<std::byte> out) {
    std::size_t n = 0;
    while (n < out.size() && !chunks_.empty()) {
        auto& front = chunks_.front();
        std::size_t take = std::min(front.size() - front_read_, out.size() - n);
        std::memcpy(out.data() + n, front.data() + front_read_, take);
        n += take;
        front_read_ += take;
        if (front_read_ == front.size()) {
            chunks_.pop_front();
            front_read_ = 0;
        }
    }
    return n;
}

std::uint64_t RecvBuffer::clear() {
    std::uint64_t unread = 0;
    for (const auto& c : chunks_) unread += c.size();
    unread -= front_read_;
    chunks_.clear();
    front_read_ = 0;
    return unread;
}

}  // namespace kiv::quic::detail
