#pragma once
// Thread entry discipline. An invariant failure that normal operation cannot
// reach "stops the thread with a text": stop_thread raises it, and the guard
// at the entry of every thread we start prints the text to standard error and
// ends that thread only. Threads we start are detached; nothing joins them.
#include <exception>
#include <functional>
#include <string>

namespace kiv {

// Ends the calling thread (when it runs under run_guarded) with `text`.
[[noreturn]] void stop_thread(std::string text);

// Runs `body`, catching a stop_thread (and any stray exception): its text goes
// to standard error as one line. Returns false when the body was stopped.
bool run_guarded(const std::function<void()>& body) noexcept;

// The text of a failure caught by a catch-all handler: a stop's own text, an
// exception's what(), or "thread stopped by an unknown failure".
std::string failure_text(const std::exception_ptr& failure);

// Starts a detached plain thread running `body` under run_guarded. A thread
// that cannot start prints "failed to spawn thread" and aborts the process.
void spawn_thread(std::function<void()> body);

// Sets the calling thread's name (Linux keeps at most 15 bytes).
void set_thread_name(const std::string& name);

}  // namespace kiv
