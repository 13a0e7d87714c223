// SPDX-License-Identifier: Apache-2.0
#include <cstddef>
#include <string_view>

#include "text/text.hpp"

namespace text {

namespace {

constexpr std::string_view kPrefix = "AGE-SECRET-KEY-1";
constexpr std::size_t kMinData = 52;  // the 32-byte scalar in 5-bit characters

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool isBech32(char c) {
    constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return kCharset.find(lower) != std::string_view::npos;
}

}  // namespace

std::size_t findSecretKey(std::string_view s) {
    // Linear: the prefix holds its one 'A' at its start, so a partial match is passed over
    // whole, and the data after a whole one is counted to 52 at most.
    for (std::size_t at = 0; at + kPrefix.size() + kMinData <= s.size(); ++at) {
        std::size_t i = 0;
        while (i < kPrefix.size() && upper(s[at + i]) == kPrefix[i]) ++i;
        if (i < kPrefix.size()) {
            at += i == 0 ? 0 : i - 1;
            continue;
        }
        std::size_t data = 0;
        const std::string_view rest = s.substr(at + kPrefix.size());
        while (data < kMinData && data < rest.size() && isBech32(rest[data])) ++data;
        if (data == kMinData) return at;
        at += kPrefix.size() - 1;
    }
    return std::string_view::npos;
}

}  // namespace text
