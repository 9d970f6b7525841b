#pragma once
// Random installation text drawn through a throwaway key pair: only the hex
// text of its public key is kept, and the pair, secret included, is released
// (wiped) before the function returns, so no secret key is ever stored.
#include <string>

namespace kiv {

// 64 lower-case hex characters, different at every call. Stops the calling
// thread when the operating system's random source fails.
std::string throwaway_key_hex();

}  // namespace kiv
