// SPDX-License-Identifier: Apache-2.0
// HMAC-SHA-256 and HKDF-SHA-256 (RFC 5869) for the age key schedule, over libsodium's HMAC.
//
// A value costs three HKDFs and one header MAC besides its X25519 multiplication. An HMAC key
// is kept as libsodium's state after the key's padded block, so that the key blocks are hashed
// once per key and each message starts from a copy.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "secret/secret.hpp"

namespace age {

inline constexpr std::size_t kHmacSize = crypto_auth_hmacsha256_BYTES;

class HmacKey {
public:
    explicit HmacKey(std::string_view key);
    HmacKey(const HmacKey&) = delete;
    HmacKey& operator=(const HmacKey&) = delete;

    // HMAC of the concatenation of the parts.
    void mac(std::span<std::uint8_t, kHmacSize> out, std::string_view a, std::string_view b = {},
             std::string_view c = {}) const;

private:
    secret::Wiped<crypto_auth_hmacsha256_state> state_;
};

// HKDF-SHA-256: fills `out` (at most 255 * 32 bytes). An empty salt is the all-zero salt.
void hkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info, std::span<std::uint8_t> out);

}  // namespace age
