// Manifest processing: decrypts every marked value of a rendered manifest stream.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace decrypt {

// The stream with every encrypted value decrypted, or the first failure.
// A stream without the marker comes back unchanged and the key text is not parsed.
Result<std::string> ProcessManifests(std::string_view stream, std::string_view keyText);

// True when the marker "AGE-ENC:" occurs anywhere in the text.
bool hasMarker(std::string_view text);

}  // namespace decrypt
