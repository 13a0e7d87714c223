// SPDX-License-Identifier: Apache-2.0
// The STREAM payload: 64 KiB plaintext chunks sealed with ChaCha20-Poly1305.
#pragma once

#include <cstddef>
#include <string>

#include "age/crypto.hpp"
#include "error.hpp"

namespace age {

inline constexpr std::size_t kPayloadNonceSize = 16;

// Decrypts and authenticates the chunks that begin at file[chunksStart] under the payload key.
// The plaintext is made in place in `file`, which becomes the result; on failure the buffer
// is wiped and nothing of the plaintext is returned.
Result<std::string> readPayload(const SymmetricKey& key, std::string&& file, std::size_t chunksStart);

}  // namespace age
