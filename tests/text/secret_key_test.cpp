// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>

#include "text/text.hpp"

namespace {

// Checks that text::findSecretKey gives the byte offset at which the first age secret key in a
// text starts, or npos where there is none.
constexpr std::size_t npos = std::string::npos;

// A hit takes the prefix, in any mix of case, and 52 Bech32 characters behind it; 51 are too few,
// and no checksum is needed. With a second key behind a short one, the first takes 16 + 2
// characters, so the answer is 18. A, G and E are Bech32 characters too, so a search that resumed
// behind the run QQAGE would miss the second prefix.
TEST(SecretKey, FoundWhereverItStands) {
    // 52 data characters (the scalar) and 6 of checksum, as age-keygen writes a key.
    const std::string key = "AGE-SECRET-KEY-1QYQSZQGPQYQSZQGPQYQSZQGPQYQSZQGPQYQSZQGPQYQSZQGPQYQS3ZQGP";
    // The prefix with its 1 is 16 characters long, so the data starts at index 16.
    const std::string data52 = key.substr(16, 52);
    std::string lower;
    for (char c : key) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const std::string comments = "# created: 2024-05-01T10:00:00Z\n# public key: age1xyz\n";
    const struct {
        const char* name;
        std::string text;
        std::size_t at;
    } cases[] = {
        {"the key", key, 0},
        {"lower case", lower, 0},
        {"mixed case", "Age-Secret-Key-1" + key.substr(16), 0},
        {"prefix and the 52 characters of the scalar alone", "AGE-SECRET-KEY-1" + data52, 0},
        {"one character short", "AGE-SECRET-KEY-1" + data52.substr(1), npos},
        {"age-keygen's file", comments + key + "\n", comments.size()},
        {"after a byte-order mark", "\xef\xbb\xbf" + key, 3},
        {"inside a path", "/home/u/" + key + ".txt", 8},
        {"a second key behind a short one", "AGE-SECRET-KEY-1QQAGE-SECRET-KEY-1" + data52, 18},
        {"a prefix inside the data run", "AGE-SECRET-KEY-1QQQ" + key, 19},
        {"a prefix whose start repeats", "AAGE-SECRET-KEY-1" + data52, 1},
        {"a file named after the prefix", "age-secret-key-1.txt", npos},
        {"the prefix alone", "AGE-SECRET-KEY-1", npos},
        {"no 1 behind the prefix", "AGE-SECRET-KEY-" + data52 + "QQ", npos},
        {"a character outside Bech32 in the data", "AGE-SECRET-KEY-1" + data52.substr(0, 20) + "B" + data52, npos},
        {"a public key", "age1" + data52 + "qqqqqq", npos},
        {"empty", "", npos},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, and the name tells which row failed.
    for (const auto& c : cases) {
        EXPECT_EQ(text::findSecretKey(c.text), c.at) << c.name;
    }
}

}  // namespace
