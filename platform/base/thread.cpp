#include "base/thread.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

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

void spawn_thread(std::function<void()> body) {
    try {
        std::thread t([body = std::move(body)] { run_guarded(body); });
        t.detach();
    } catch (const std::system_error&) {
        write_diag_line("failed to spawn thread");
        std::abort();
    }
}

void set_thread_name(const std::string& name) {
    std::string n = name.substr(0, 15);
    pthread_setname_np(pthread_self(), n.c_str());
}

}  // namespace kiv
