// SPDX-License-Identifier: Apache-2.0
// libsodium set-up, and the key types of the age format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "secret/secret.hpp"

namespace age {

// Initialises libsodium once; every entry point that touches it calls this first.
void ensureSodium();

inline constexpr std::size_t kFileKeySize = 16;
inline constexpr std::size_t kSymmetricKeySize = 32;  // ChaCha20-Poly1305 and HMAC keys

using FileKey = secret::Key<kFileKeySize>;
using SymmetricKey = secret::Key<kSymmetricKeySize>;

inline std::string_view asView(const std::uint8_t* p, std::size_t n) {
    return {reinterpret_cast<const char*>(p), n};
}

}  // namespace age
