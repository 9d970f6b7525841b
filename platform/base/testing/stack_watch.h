#pragma once
// Test support: how deep the threads we start go into their stacks. While a
// WatchThreadStacks lives, every thread started (spawn_thread) notes its
// stack's range and where its own frames begin on entry: what lies above
// them (the thread's static thread-local storage, large under a sanitizer)
// is not room for its work. Its depth is how far below that start the
// stack's lowest page ever touched lies, which the kernel tells by residency
// (mincore): a fresh stack's pages become resident as they are first
// touched, and a reused one had everything below its last owner's final
// frame given back. A thread's depth is taken at its end, and from those
// still running when asked. One lives at a time. Header-only; tests only.
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread.h"

namespace kiv::testing {

class WatchThreadStacks {
public:
    // What the threads for one purpose used: the deepest any went below its
    // first frame, the least room any had below it, and the smallest stack
    // any had (all 0 when none was started).
    struct Use {
        std::size_t deepest = 0;
        std::size_t room = 0;
        std::size_t size = 0;
        std::size_t threads = 0;
    };

    WatchThreadStacks() {
        {
            std::lock_guard lock(state().mutex);
            state().threads.clear();
        }
        set_thread_entry_watch(&entered);
    }
    ~WatchThreadStacks() {
        set_thread_entry_watch(nullptr);
        std::lock_guard lock(state().mutex);
        // A thread still running measures itself no more.
        for (Thread& t : state().threads) t.alive = false;
    }
    WatchThreadStacks(const WatchThreadStacks&) = delete;
    WatchThreadStacks& operator=(const WatchThreadStacks&) = delete;

    Use use(std::string_view what) const {
        std::lock_guard lock(state().mutex);
        Use u;
        for (Thread& t : state().threads) {
            if (t.what != what) continue;
            if (t.alive) t.deepest = std::max(t.deepest, depth(t));
            u.deepest = std::max(u.deepest, t.deepest);
            u.room = u.threads == 0 ? t.start - t.low : std::min(u.room, t.start - t.low);
            u.size = u.threads == 0 ? t.size : std::min(u.size, t.size);
            ++u.threads;
        }
        return u;
    }

    // How many of the threads for `what` have ended.
    std::size_t ended(std::string_view what) const {
        std::lock_guard lock(state().mutex);
        return static_cast<std::size_t>(std::count_if(state().threads.begin(), state().threads.end(),
                                                      [&](const Thread& t) { return t.what == what && t.ended; }));
    }

    // The stack of the calling thread: its size, and how deep it has gone
    // below its top.
    static Use own() {
        Thread t = range();
        t.start = t.low + t.size;
        return Use{depth(t), t.size, t.size, 1};
    }

private:
    struct Thread {
        std::string what;
        std::uintptr_t low = 0;
        std::size_t size = 0;
        std::uintptr_t start = 0;  // where the thread's own frames begin
        std::size_t deepest = 0;
        bool alive = true;  // measured when asked
        bool ended = false;
        pthread_t id{};
    };
    struct State {
        std::mutex mutex;
        std::vector<Thread> threads;
    };
    // Never destroyed: a detached thread may end while the process exits.
    static State& state() {
        static State* s = new State;
        return *s;
    }

    static Thread range() {
        Thread t;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return t;
        void* low = nullptr;
        std::size_t size = 0;
        pthread_attr_getstack(&attr, &low, &size);
        pthread_attr_destroy(&attr);
        t.low = reinterpret_cast<std::uintptr_t>(low);
        t.size = size;
        t.id = pthread_self();
        return t;
    }

    // How far below the thread's first frame its stack's lowest resident page lies.
    static std::size_t depth(const Thread& t) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::uintptr_t low = t.low / page * page;
        const std::size_t pages = (t.start - low + page - 1) / page;
        std::vector<unsigned char> resident(pages);
        if (pages == 0 || mincore(reinterpret_cast<void*>(low), pages * page, resident.data()) != 0) return 0;
        for (std::size_t i = 0; i < pages; ++i)
            if (resident[i] & 1) return t.start - (low + i * page);
        return 0;
    }

    // Takes the thread's depth as it ends (thread-local destructors run on
    // its own stack, before the stack is given back).
    struct AtExit {
        bool armed = false;
        ~AtExit() {
            if (!armed) return;
            std::lock_guard lock(state().mutex);
            for (Thread& t : state().threads) {
                if (!t.alive || !pthread_equal(t.id, pthread_self())) continue;
                t.deepest = std::max(t.deepest, depth(t));
                t.alive = false;
                t.ended = true;
            }
        }
    };

    static void entered(std::string_view what) {
        Thread t = range();
        t.start = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        t.what = std::string(what);
        {
            std::lock_guard lock(state().mutex);
            state().threads.push_back(std::move(t));
        }
        static thread_local AtExit at_exit;
        at_exit.armed = true;
    }
};

}  // namespace kiv::testing
