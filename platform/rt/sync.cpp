/*
 * The lock path of AsyncMutex. A free lock is taken at once only when nobody is queued. Otherwise
 * the awaiter queues itself with its waker. release hands the lock to the front waiter without
 * ever unlocking it. An awaiter destroyed before resuming either leaves the queue or releases a
 * lock that was already handed to it.
 */
#include "rt/sync.h"

#include <algorithm>

namespace kiv::rt {

AsyncMutex::LockAwaiter::~LockAwaiter() {
    // There is nothing to undo if it never queued, or if it resumed and its Guard now owns the
    // lock.
    if (!queued_ || resumed_) return;
    bool pass_on = false;
    {
        std::lock_guard lock(m_->m_);
        auto it = std::find(m_->queue_.begin(), m_->queue_.end(), this);
        if (it != m_->queue_.end()) {
            m_->queue_.erase(it);
            if (m_->queue_.empty()) m_->queue_ = {};
        } else {
            pass_on = granted_;  // handed over, but the task died before resuming
        }
    }
    // This runs after the lock_guard scope ends because release locks m_ again.
    if (pass_on) m_->release();
}

bool AsyncMutex::LockAwaiter::await_ready() {
    std::lock_guard lock(m_->m_);
    if (m_->locked_ || !m_->queue_.empty()) return false;
    m_->locked_ = true;
    granted_ = true;
    return true;
}

bool AsyncMutex::LockAwaiter::await_suspend(std::coroutine_handle<> h) {
    auto w = detail::current_waker(h);
    std::lock_guard lock(m_->m_);
    // The state is checked again under m_ because it may have changed since await_ready.
    if (!m_->locked_ && m_->queue_.empty()) {
        m_->locked_ = true;
        granted_ = true;
        return false;
    }
    waker_ = std::move(w);
    m_->queue_.push_back(this);
    queued_ = true;
    return true;
}

AsyncMutex::Guard AsyncMutex::LockAwaiter::await_resume() {
    resumed_ = true;
    return Guard(m_);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(m_);
    if (locked_ || !queue_.empty()) return std::nullopt;
    locked_ = true;
    return Guard(this);
}

bool AsyncMutex::is_locked() {
    std::lock_guard lock(m_);
    return locked_;
}

std::size_t AsyncMutex::waiters() {
    std::lock_guard lock(m_);
    return queue_.size();
}

void AsyncMutex::release() {
    detail::Waker w;
    {
        std::lock_guard lock(m_);
        if (queue_.empty()) {
            locked_ = false;
            return;
        }
        // Hand the lock straight to the first waiter: it stays locked.
        LockAwaiter* next = queue_.front();
        queue_.erase(queue_.begin());
        // The empty vector is replaced so that an idle mutex keeps no heap storage.
        if (queue_.empty()) queue_ = {};  // the room of a burst of waiters goes with it
        next->granted_ = true;
        w = std::move(next->waker_);
        next->waker_.reset();
    }
    // The waker is used outside m_; it only queues the resumption on the waiter's own task.
    w.wake();
}

}  // namespace kiv::rt
