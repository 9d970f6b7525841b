#include "base/thread.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <new>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/diag.h"

namespace kiv {
namespace {

// Internal carrier of a stop; never crosses an API: only run_guarded catches it.
struct ThreadStop {
    std::string text;
};

}  // namespace

void stop_thread(std::string text) { throw ThreadStop{std::move(text)}; }

std::string failure_text(const std::exception_ptr& failure) {
    try {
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
        write_diag_line("{}", failure_text(std::current_exception()));
    }
    return false;
}

namespace {

std::atomic<ThreadStartFault> start_fault{nullptr};

IoError start_failure(std::string_view what, int err) {
    return IoError::from_errno(err, fmt::format("failed to spawn thread for the {}", what));
}

}  // namespace

void set_thread_start_fault(ThreadStartFault refuse) noexcept { start_fault.store(refuse); }

IoResult<void> spawn_thread(std::string_view what, std::function<void()> body) {
    if (ThreadStartFault refuse = start_fault.load(); refuse && refuse(what))
        return std::unexpected(start_failure(what, EAGAIN));
    try {
        std::thread t([body = std::move(body)] { run_guarded(body); });
        t.detach();
    } catch (const std::system_error& e) {
        return std::unexpected(start_failure(what, e.code().value()));
    } catch (const std::bad_alloc&) {
        return std::unexpected(start_failure(what, ENOMEM));
    }
    return {};
}

void set_thread_name(const std::string& name) {
    std::string n = name.substr(0, 15);
    pthread_setname_np(pthread_self(), n.c_str());
}

}  // namespace kiv
