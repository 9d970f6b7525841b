#include "store/release.h"

#include "keys/identity.h"

namespace kiv {

std::string throwaway_key_hex() {
    // The key pair ends its life at the end of this block; its destructor
    // overwrites the secret bytes.
    const Identity pair = generate_identity();
    return public_key_hex(public_key(pair));
}

}  // namespace kiv
