#pragma once
// Channel: a multi-producer, single-consumer queue between threads, bounded
// or unbounded. Sending never blocks: a full queue or a gone receiver is
// reported to the sender. The channel closes when its last Sender is released;
// the receiver then gets what is still queued and after that the end.
// A receiver that is released makes every later send fail as disconnected,
// which is how a sender learns that the consuming thread has ended.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kiv {

// Why a send did not queue its item (the item is then dropped).
enum class SendError { Full, Disconnected };
// Why a receive gave no item: nothing queued yet (try_recv), the deadline
// passed, or the channel is closed and drained.
enum class RecvError { Empty, Timeout, Disconnected };

namespace channel_detail {

template <class T>
struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    std::optional<std::size_t> capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;

    bool closed() const { return senders == 0; }
};

}  // namespace channel_detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& o) : state_(o.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~Sender() { reset(); }

    // Queues the item without waiting. Errors: Full (a bounded queue holds
    // its capacity), Disconnected (the receiver is gone, or this sender was
    // released).
    std::expected<void, SendError> try_send(T item) {
        if (!state_) return std::unexpected(SendError::Disconnected);
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return std::unexpected(SendError::Disconnected);
            if (state_->capacity && state_->items.size() >= *state_->capacity)
                return std::unexpected(SendError::Full);
            state_->items.push_back(std::move(item));
        }
        state_->ready.notify_one();
        return {};
    }

    // Releases this sender; the last one closes the channel.
    void reset() {
        if (!state_) return;
        bool last = false;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->ready.notify_all();
        state_.reset();
    }

    bool is_connected() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_alive;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::optional<std::size_t>);
    explicit Sender(std::shared_ptr<channel_detail::State<T>> s) : state_(std::move(s)) {}
    std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // Blocks until an item is queued (returned) or the channel is closed and
    // drained (none).
    std::optional<T> recv() {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->closed(); });
        return take(lock);
    }

    // As recv, but gives up at the deadline. Errors: Timeout, Disconnected
    // (closed and drained).
    template <class Clock, class Duration>
    std::expected<T, RecvError> recv_until(std::chrono::time_point<Clock, Duration> deadline) {
        std::unique_lock lock(state_->mutex);
        bool woke = state_->ready.wait_until(lock, deadline,
                                             [&] { return !state_->items.empty() || state_->closed(); });
        if (!woke) return std::unexpected(RecvError::Timeout);
        auto item = take(lock);
        if (!item) return std::unexpected(RecvError::Disconnected);
        return std::move(*item);
    }

    template <class Rep, class Period>
    std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
        return recv_until(std::chrono::steady_clock::now() + timeout);
    }

    // An item already queued. Errors: Empty, Disconnected (closed and drained).
    std::expected<T, RecvError> try_recv() {
        std::unique_lock lock(state_->mutex);
        auto item = take(lock);
        if (item) return std::move(*item);
        return std::unexpected(state_->closed() ? RecvError::Disconnected : RecvError::Empty);
    }

    std::size_t queued() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::optional<std::size_t>);
    explicit Receiver(std::shared_ptr<channel_detail::State<T>> s) : state_(std::move(s)) {}

    std::optional<T> take(std::unique_lock<std::mutex>&) {
        if (state_->items.empty()) return std::nullopt;
        T item = std::move(state_->items.front());
        state_->items.pop_front();
        return item;
    }

    // Queued items are released with the receiver: nothing will read them.
    void release() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->items);
        }
        state_.reset();
    }

    std::shared_ptr<channel_detail::State<T>> state_;
};

// A new channel holding at most `capacity` items, or any number without one.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::optional<std::size_t> capacity) {
    auto state = std::make_shared<channel_detail::State<T>>();
    state->capacity = capacity;
    return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
    return make_channel<T>(capacity);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    return make_channel<T>(std::nullopt);
}

}  // namespace kiv
