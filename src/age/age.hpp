// SPDX-License-Identifier: Apache-2.0
// The age v1 format for X25519 identities: identity parsing and decoding of encrypted values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"
#include "secret/secret.hpp"

namespace age {

// An X25519 identity: the secret scalar, wiped on destruction, and its public key.
class Identity {
public:
    using Key = std::array<std::uint8_t, 32>;
    using SecretKey = secret::Key<32>;

    explicit Identity(SecretKey&& secretKey);  // derives the public key
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;
    Identity(Identity&& other) noexcept = default;
    Identity& operator=(Identity&&) = delete;

    const Key& secret() const { return secret_.bytes(); }
    const Key& publicKey() const { return public_; }

private:
    SecretKey secret_;
    Key public_{};
};

// Parses the key text (one Bech32 identity, nothing else).
// Failures begin "malformed secret key: ".
Result<Identity> parseIdentity(std::string_view keyText);

// The room a plaintext's string holds: about its own size, or enough for its own standard
// base64 as well (capacity), so that it can be encoded in place.
enum class Room { Plaintext, Base64 };

// Decodes one encrypted value: "AGE-ENC:" + standard base64 of an unarmored age v1 file.
// Failures: "base64 decode: ...", "AGE decrypt: ..." for the header, or the payload
// reader's own message.
Result<std::string> decryptValue(const Identity& identity, std::string_view value, Room room);

// decryptValue for a value the caller gives up: its text is freed as soon as it is decoded,
// so that a large value is not held in memory twice.
Result<std::string> takeAndDecryptValue(const Identity& identity, std::string&& value, Room room);

inline constexpr std::string_view kMarker = "AGE-ENC:";

}  // namespace age
