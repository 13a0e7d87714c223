// SPDX-License-Identifier: Apache-2.0
// The writer's choice of a style for each string, and the helpers its scalar emitters
// share with it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "yaml/yaml.hpp"

namespace yaml::detail {

// Characters that a YAML text may hold unescaped.
inline bool isPrintable(char32_t c) {
    return c == U'\n' || (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF);
}

// Sets of "quiet" bytes: bytes that a loop over a text can pass over as a run because
// none of them changes what the loop does, so that long texts are not decoded character
// by character.
using ByteSet = std::array<bool, 256>;

// The bytes from `first` to `last` except those in `except`.
constexpr ByteSet byteRange(unsigned char first, unsigned char last, std::string_view except) {
    ByteSet set{};
    for (unsigned c = first; c <= last; ++c) set[c] = except.find(static_cast<char>(c)) == std::string_view::npos;
    return set;
}

// The first position from i whose byte is not in quiet, or s.size().
inline std::size_t skipQuiet(std::string_view s, std::size_t i, const ByteSet& quiet) {
    while (i < s.size() && quiet[static_cast<unsigned char>(s[i])]) ++i;
    return i;
}

enum class Style : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Binary };

// Which styles a text allows, from one pass over its characters.
struct Analysis {
    bool validUtf8 = true;  // when false, the rest is not filled in
    bool hasLineFeed = false;
    bool multiline = false;  // any line break character
    bool plainAllowed = true;
    bool singleAllowed = true;
    bool literalAllowed = true;
};

struct StringForm {
    Style style;
    Analysis analysis;
    std::string binary;  // base64 of the bytes, for Style::Binary
};

// The form a string takes: the first style of the written rules that the text allows.
StringForm classify(std::string_view s);

}  // namespace yaml::detail
