// SPDX-License-Identifier: Apache-2.0
// Decoding a large value in groups of payload chunks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "age/age.hpp"
#include "error.hpp"

namespace age {

// Below this many characters, decryptValueAs decodes the value whole, as decryptValue does.
inline constexpr std::size_t kGroupedFrom = 1 << 20;

// The header is first read from a decoded prefix of about this many bytes.
inline constexpr std::size_t kFirstPrefix = 4 * 1024;

// The grouped way alone, for a value of any size: the result in `out` and true, or false when
// the value does not open this way (decryptValue then gives the outcome, a failure mostly).
// Whenever it returns false or forEach throws, `out` holds no plaintext: what the groups had
// written is wiped.
bool decryptInGroups(const Identity& identity, std::string_view value, ValueForm form, const ForEach& forEach,
                     std::string& out);

}  // namespace age
