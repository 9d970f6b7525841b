#pragma once
// Descriptor clean-up for a forked child before exec: the child keeps only
// 0-2 (and one report pipe that is close-on-exec itself).

namespace kiv {

// The highest descriptor number the process can hold, plus one; read before
// the fork (it is not async-signal-safe).
int descriptor_limit() noexcept;

// Closes every descriptor from 3 up except `keep` (-1 keeps none). Async-
// signal-safe; where close_range is not available it closes one by one
// below `limit`.
void close_from_three_except(int keep, int limit) noexcept;

}  // namespace kiv
