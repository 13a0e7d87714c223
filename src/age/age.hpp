// SPDX-License-Identifier: Apache-2.0
// The age v1 format for X25519 identities: identity parsing and decoding of encrypted values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The identities of one key text, in its order. A value opens with the first that matches.
class Identities {
public:
    Identities() = default;
    explicit Identities(Identity&& one) { list_.push_back(std::move(one)); }
    Identities(const Identities&) = delete;
    Identities& operator=(const Identities&) = delete;
    Identities(Identities&&) noexcept = default;
    Identities& operator=(Identities&&) = delete;

    void add(Identity&& id) { list_.push_back(std::move(id)); }
    std::size_t size() const { return list_.size(); }
    auto begin() const { return list_.begin(); }
    auto end() const { return list_.end(); }

private:
    std::vector<Identity> list_;
};

// Parses one Bech32 identity, nothing else around it.
// Failures begin "malformed secret key: ".
Result<Identity> parseIdentity(std::string_view keyText);

// Parses the key text into its identities.
Result<Identities> parseIdentities(std::string_view keyText);

// The room a plaintext's string holds: about its own size, or enough for its own standard
// base64 as well (capacity), so that it can be encoded in place.
enum class Room { Plaintext, Base64 };

// Decodes one encrypted value: "AGE-ENC:" + standard base64 of an unarmored age v1 file.
// Failures: "base64 decode: ...", "AGE decrypt: ..." for the header, or the payload
// reader's own message.
Result<std::string> decryptValue(const Identities& identities, std::string_view value, Room room);

// decryptValue for a value the caller gives up: its text is freed as soon as it is decoded,
// so that a large value is not held in memory twice.
Result<std::string> takeAndDecryptValue(const Identities& identities, std::string&& value, Room room);

inline constexpr std::string_view kMarker = "AGE-ENC:";

}  // namespace age
