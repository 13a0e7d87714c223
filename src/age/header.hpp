// SPDX-License-Identifier: Apache-2.0
// The age v1 header: intro line, recipient stanzas and the MAC line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace age {

struct Stanza {
    std::string_view type;
    std::vector<std::string_view> args;
    std::string body;
};

struct Header {
    std::vector<Stanza> stanzas;
    std::array<std::uint8_t, 32> mac{};
    std::size_t macInputEnd = 0;  // the MAC covers file[0, macInputEnd): intro through "---"
    std::size_t end = 0;          // first byte after the closing line
};

// Unpadded, strict standard base64 as the header writes it; CR and LF are refused
// rather than skipped so that a header has one encoding only.
Result<std::string> decodeHeaderBase64(std::string_view field);

// Parses the header at the start of `file`; the stanzas' type and arguments view into it.
Result<Header> parseHeader(std::string_view file);

}  // namespace age
