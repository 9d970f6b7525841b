#include "crypto/secret.h"

#include <sodium.h>

#include <mutex>

#include "base/thread.h"

namespace kiv {

void ensure_sodium() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = sodium_init() >= 0; });
    if (!ok) stop_thread("the crypto library could not start (no random source)");
}

void wipe_bytes(std::span<std::uint8_t> bytes) noexcept {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

}  // namespace kiv
