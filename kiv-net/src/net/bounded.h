#pragma once
// Bounded operations of the network host: an operation run under a bound of
// time (the host's dial timeout) fails with the bound's error when the bound
// passes first, and the standard notation of a duration that error shows.
#include <chrono>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "base/io_error.h"
#include "rt/task.h"
#include "rt/time.h"

namespace kiv {

// The standard notation of a duration: "10s", "1.5s", "800ms", "812.5ms",
// "250µs", "0ns" (a number without trailing zeros and the largest unit that
// keeps it at least one).
std::string duration_text(std::chrono::nanoseconds d);

// The error of a bounded operation whose bound passed first (kind other):
// "broker QUIC op exceeded the {bound} bound (peer unresponsive) — failing as
// an ordinary per-peer error".
IoError bound_error(std::chrono::nanoseconds bound);

// Runs `op` under `bound`; `commit` turns its value into the result with no
// waiting point in between, and runs exactly when the result is reported as
// success, so a bound that fires leaves nothing committed. The operation wins
// a tie with the bound. Errors: the operation's own, the commit's own, or
// bound_error(bound).
template <class T, class Commit>
rt::Task<std::invoke_result_t<Commit, T>> bounded_commit(std::chrono::nanoseconds bound, rt::Task<IoResult<T>> op,
                                                         Commit commit) {
    using R = std::invoke_result_t<Commit, T>;
    auto r = co_await rt::timeout(bound, std::move(op));
    if (!r) co_return R(std::unexpected(bound_error(bound)));
    if (!*r) co_return R(std::unexpected(std::move(r->error())));
    co_return commit(std::move(**r));
}

// `bounded_commit` for an operation without a value to commit.
rt::Task<IoResult<void>> bounded(std::chrono::nanoseconds bound, rt::Task<IoResult<void>> op);

}  // namespace kiv
