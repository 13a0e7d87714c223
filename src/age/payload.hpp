// The STREAM payload: 64 KiB plaintext chunks sealed with ChaCha20-Poly1305.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"

namespace age {

inline constexpr std::size_t kPayloadNonceSize = 16;

// Decrypts and authenticates the whole payload after its nonce under the 32-byte payload key.
// On failure nothing of the plaintext is returned.
Result<std::string> readPayload(const std::uint8_t* key, std::string_view chunks);

}  // namespace age
