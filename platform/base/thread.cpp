/*
 * Starts detached POSIX threads with a chosen stack size and runs each body under run_guarded.
 * run_guarded turns any escaping exception, a stop_thread stop included, into one diagnostic line
 * and a false result. spawn_thread hands a heap Start to thread_main, which frees it when the body
 * ends. Two process-wide atomic hooks can refuse starts by name and watch each thread's entry.
 */
#include "base/thread.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <exception>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "base/diag.h"

namespace kiv {
namespace {

// Internal carrier of a stop; never crosses an API: only run_guarded catches it.
struct ThreadStop {
    std::string text;
};

}  // namespace

// It throws, so the rest of the body is skipped up to the catch in run_guarded.
void stop_thread(std::string text) { throw ThreadStop{std::move(text)}; }

std::string failure_text(const std::exception_ptr& failure) {
    try {
        // Rethrowing recovers the stored exception's type; a stop gives its own text unchanged.
        std::rethrow_exception(failure);
    } catch (const ThreadStop& stop) {
        return stop.text;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "thread stopped by an unknown failure";
    }
}

bool run_guarded(const std::function<void()>& body) noexcept {
    try {
        body();
        return true;
    } catch (...) {
        // Every exception is caught here, which keeps the noexcept promise; the failure is
        // reported as text and never propagated.
        write_diag_line("{}", failure_text(std::current_exception()));
    }
    return false;
}

namespace {

std::atomic<ThreadStartFault> start_fault{nullptr};

IoError start_failure(std::string_view what, int err) {
    return IoError::from_errno(err, fmt::format("failed to spawn thread for the {}", what));
}

std::atomic<ThreadEntryWatch> entry_watch{nullptr};

struct Start {
    std::string what;  // for the entry watch only
    std::function<void()> body;
};

void* thread_main(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    if (ThreadEntryWatch entered = entry_watch.load()) entered(start->what);
    run_guarded(start->body);
    return nullptr;
}

}  // namespace

void set_thread_start_fault(ThreadStartFault refuse) noexcept { start_fault.store(refuse); }

void set_thread_entry_watch(ThreadEntryWatch entered) noexcept { entry_watch.store(entered); }

IoResult<void> spawn_thread(std::string_view what, std::function<void()> body) {
    return spawn_thread(what, SHALLOW_STACK, std::move(body));
}

IoResult<void> spawn_thread(std::string_view what, ThreadStack stack, std::function<void()> body) {
    // A hook that returns true fails the start as EAGAIN, before anything is allocated.
    if (ThreadStartFault refuse = start_fault.load(); refuse && refuse(what))
        return std::unexpected(start_failure(what, EAGAIN));
    std::unique_ptr<Start> start;
    try {
        // The name is copied only if an entry watch is set at this point; a watch installed later
        // sees an empty name.
        start = std::make_unique<Start>(Start{entry_watch.load() ? std::string(what) : std::string(), std::move(body)});
    } catch (const std::bad_alloc&) {
        return std::unexpected(start_failure(what, ENOMEM));
    }
    // A plain pthread, since std::thread cannot be given a stack size.
    pthread_attr_t attr;
    if (int err = pthread_attr_init(&attr); err != 0) return std::unexpected(start_failure(what, err));
    int err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Sizes below PTHREAD_STACK_MIN would make the call fail, so they are raised to it.
    if (err == 0) err = pthread_attr_setstacksize(&attr, std::max<std::size_t>(stack.bytes, PTHREAD_STACK_MIN));
    pthread_t thread;
    if (err == 0) err = pthread_create(&thread, &attr, &thread_main, start.get());
    pthread_attr_destroy(&attr);
    if (err != 0) return std::unexpected(start_failure(what, err));
    // Ownership passes to thread_main only after a successful create. Any earlier return destroys
    // the Start, and with it the body, in the calling thread.
    start.release();  // the thread owns it now
    return {};
}

void set_thread_name(const std::string& name) {
    // Linux limits a thread name to 15 bytes plus the terminator; a longer name makes
    // pthread_setname_np fail.
    std::string n = name.substr(0, 15);
    pthread_setname_np(pthread_self(), n.c_str());
}

}  // namespace kiv
