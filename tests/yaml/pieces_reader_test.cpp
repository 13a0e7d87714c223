// SPDX-License-Identifier: Apache-2.0
// A text read as pieces reads as the same text joined: the same outcome and the same tree,
// wherever it is cut (inside a character, a byte order mark, a token, or into empty pieces).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "yaml/yaml.hpp"

namespace {

using namespace std::string_literals;

void expectSameReading(const std::string& text, const std::vector<std::string_view>& pieces) {
    const yaml::Decoded joined = yaml::decode(text);
    const yaml::Decoded read = yaml::decode(pieces);
    ASSERT_EQ(read.outcome, joined.outcome) << testing::PrintToString(text.substr(0, 40));
    EXPECT_TRUE(read.mapping == joined.mapping) << testing::PrintToString(text.substr(0, 40));
}

TEST(DecodePieces, SameAsJoinedWhereverCut) {
    const std::string texts[] = {
        "a: 1\nb: [x, {c: d}]\n",
        "\xEF\xBB\xBF" "a: \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n",  // a byte order mark, two- to four-byte characters
        "\xFF\xFE" "a\0:\0 \0b\0"s,                                   // UTF-16, little endian
        "a: \"x\\ty\\u00e9\"\nb: |\n  l1\n  l2\n",
        "a: \xC3\n",    // a character cut short: fails
        "a: b\0c"s,     // a NUL: fails
        "a: [\n",       // fails
        "- x\n",        // no mapping
        "",             // nothing
    };
    for (const std::string& text : texts) {
        for (std::size_t i = 0; i <= text.size(); ++i) {
            const std::string_view t(text);
            expectSameReading(text, {t.substr(0, i), t.substr(i)});
            for (std::size_t j = i; j <= text.size(); ++j) {
                expectSameReading(text, {t.substr(0, i), std::string_view(), t.substr(i, j - i), t.substr(j)});
            }
        }
    }
}

// Longer than libyaml's input buffers, cut near their sizes and into many small pieces.
TEST(DecodePieces, LongTextAcrossBuffers) {
    std::string text = "a: ";
    for (int i = 0; text.size() < 100000; ++i) text += "w\xC3\xA9rd" + std::to_string(i) + " ";
    text += "\nb: [" + std::string(50000, 'x') + "]\n";
    const std::string_view t(text);
    for (const std::size_t cut : {std::size_t{1}, std::size_t{16383}, std::size_t{16384}, std::size_t{16385}, std::size_t{49152}, text.size() - 1}) {
        expectSameReading(text, {t.substr(0, cut), t.substr(cut)});
    }
    std::vector<std::string_view> small;
    for (std::size_t at = 0; at < text.size(); at += 7) small.push_back(t.substr(at, 7));
    expectSameReading(text, small);
    ASSERT_EQ(yaml::decode(small).outcome, yaml::Outcome::Mapping);
}

}  // namespace
