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
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kEncChunkSize = kChunkSize + kTagSize;

using ChunkNonce = std::array<unsigned char, 12>;

// An 11-byte big-endian chunk counter, then the last-chunk flag.
ChunkNonce chunkNonce(std::uint64_t counter, bool last);

// Opens the chunk c[0, n + tag) into m[0, n) (m may be c); false when its tag does not verify,
// and m[0, n) is zeroed then. With m null the tag is only checked.
bool openChunk(unsigned char* m, const unsigned char* c, std::size_t n, const ChunkNonce& nonce, const SymmetricKey& key);

// Decrypts and authenticates the chunks that begin at file[chunksStart] under the payload key.
// The plaintext is made in place in `file`, which becomes the result; on failure the buffer
// is wiped and nothing of the plaintext is returned.
Result<std::string> readPayload(const SymmetricKey& key, std::string&& file, std::size_t chunksStart);

}  // namespace age
