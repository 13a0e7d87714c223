// SPDX-License-Identifier: Apache-2.0
// An age v1 file opened up to its payload.
#pragma once

#include <cstddef>
#include <string_view>

#include "age/age.hpp"
#include "age/crypto.hpp"
#include "error.hpp"

namespace age {

// The key for the payload chunks and where they begin.
struct Opened {
    SymmetricKey payloadKey;
    std::size_t chunksStart = 0;
};

// Reads the header at the start of `file`, finds the file key for the first identity that matches, checks the
// header MAC and derives the payload key from the nonce. Only the header and the nonce are
// read: a prefix of the file that holds them opens as the whole file does. Failures are
// decryptValue's, less its "AGE decrypt: ".
Result<void> openHeader(const Identities& ids, std::string_view file, Opened& opened);

}  // namespace age
