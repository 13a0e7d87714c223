// SPDX-License-Identifier: Apache-2.0
// The STREAM payload: 64 KiB plaintext chunks sealed with ChaCha20-Poly1305.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "age/crypto.hpp"
#include "error.hpp"

namespace age {

inline constexpr std::size_t kPayloadNonceSize = 16;

// The STREAM chunks: each is up to 64 KiB of plaintext sealed with a 16-byte tag; every chunk
// but the last is full, and the last carries a flag in its nonce.
inline constexpr std::size_t kChunkSize = 64 * 1024;
inline constexpr std::size_t kChunkTagSize = 16;  // Poly1305
inline constexpr std::size_t kEncChunkSize = kChunkSize + kChunkTagSize;

// Decrypts and authenticates the chunks that begin at file[chunksStart] under the payload key.
// The plaintext is made in place in `file`, which becomes the result; on failure the buffer
// is wiped and nothing of the plaintext is returned.
Result<std::string> readPayload(const SymmetricKey& key, std::string&& file, std::size_t chunksStart);

}  // namespace age
