/*
 * Starts libsodium once per process and wraps its random, wipe and comparison calls, keeping empty
 * spans away from them.
 */
#include "crypto/secret.h"

#include <sodium.h>

#include <mutex>

#include "base/thread.h"

namespace kiv {

void ensure_sodium() {
    static std::once_flag once;
    static bool ok = false;
    // call_once makes concurrent first calls wait for a single init; a failure is remembered and
    // stops every later caller.
    std::call_once(once, [] { ok = sodium_init() >= 0; });
    if (!ok) stop_thread("the crypto library could not start (no random source)");
}

void random_bytes(std::span<std::uint8_t> out) {
    ensure_sodium();
    // An empty span may have no data pointer, which the library must not get.
    if (!out.empty()) randombytes_buf(out.data(), out.size());
}

void wipe_bytes(std::span<std::uint8_t> bytes) noexcept {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    if (a.size() != b.size()) return false;
    return a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kiv
