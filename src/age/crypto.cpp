// SPDX-License-Identifier: Apache-2.0
#include "age/crypto.hpp"

#include <sodium.h>

#include <cstdlib>

namespace age {

static_assert(kSymmetricKeySize == crypto_aead_chacha20poly1305_ietf_KEYBYTES);
static_assert(kSymmetricKeySize == crypto_auth_hmacsha256_BYTES);

void ensureSodium() {
    // sodium_init only fails when the system offers no randomness source; nothing can work then.
    static const bool ready = sodium_init() >= 0;
    if (!ready) std::abort();
}

}  // namespace age
