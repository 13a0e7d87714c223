// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/text.hpp"

namespace {

TEST(Quote, EscapesLikeMessageFormat) {
    const struct {
        std::string in, want;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"line\n", "\"line\\n\""},
        {"\a\b\f\r\t\v", "\"\\a\\b\\f\\r\\t\\v\""},
        {std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
        {"h\xc3\xa9llo \xe2\x82\xac", "\"h\xc3\xa9llo \xe2\x82\xac\""},  // printable non-ASCII as is
        {"\xff\xc3", "\"\\xff\\xc3\""},                                // invalid bytes
        {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},                       // an encoded surrogate is invalid
        {"\xc2\xa0\xc2\x85", "\"\\u00a0\\u0085\""},                    // unprintable characters
        {"\xef\xbb\xbf", "\"\\ufeff\""},
        {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
    };
    for (const auto& c : cases) EXPECT_EQ(text::quote(c.in), c.want) << c.in;
}

// A text that a message names is quoted whole up to 256 bytes; a longer one up to there,
// never splitting a character, with "..." behind the quote.
TEST(Quote, CutAt256Bytes) {
    const std::string a255(255, 'a');
    const std::string a256(256, 'a');
    const struct {
        std::string in, want;
    } cases[] = {
        {"", "\"\""},
        {a256, "\"" + a256 + "\""},
        {a256 + "b", "\"" + a256 + "\"..."},
        {std::string(5 << 20, 'a'), "\"" + a256 + "\"..."},
        // Escapes do not count: the cut is in the text's bytes.
        {std::string(300, '"'), "\"" + [] {
             std::string e;
             for (int i = 0; i < 256; ++i) e += "\\\"";
             return e;
         }() + "\"..."},
        // A two-byte character across the cut goes whole; one that ends at it stays.
        {a255 + "\xc3\xa9" + "z", "\"" + a255 + "\"..."},
        {std::string(254, 'a') + "\xc3\xa9" + "z", "\"" + std::string(254, 'a') + "\xc3\xa9\"..."},
        // A four-byte character across the cut, one byte past it.
        {std::string(253, 'a') + "\xf0\x9f\x98\x80" + "z", "\"" + std::string(253, 'a') + "\"..."},
        // Bytes that are not UTF-8 are cut where they stand and escaped.
        {a255 + "\x80\x80\x80\x80", "\"" + a255 + "\\x80\"..."},
    };
    for (const auto& c : cases) EXPECT_EQ(text::quoteCut(c.in), c.want) << c.in.substr(0, 300);
}

// The escapes of the quoted form without its quotes: quotes and backslashes stay as they are.
TEST(Quote, EscapedWithoutQuotes) {
    const struct {
        std::string in, want;
    } cases[] = {
        {"/etc/age.key", "/etc/age.key"},
        {"a\"b\\c", "a\"b\\c"},
        {"key\n\x1b[2J\r\t", "key\\n\\x1b[2J\\r\\t"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\xc2\x85\xe2\x80\xae\xff", "\\u0085\\u202e\\xff"},  // C1 control, a bidi override, an invalid byte
        {"h\xc3\xa9llo", "h\xc3\xa9llo"},
    };
    for (const auto& c : cases) {
        std::string out = "open ";
        text::appendEscaped(out, c.in);
        EXPECT_EQ(out, "open " + c.want) << c.in;
    }
}

TEST(Trim, UnicodeWhiteSpace) {
    EXPECT_EQ(text::trim(" \t\r\n\v\fkey\r\n "), "key");
    EXPECT_EQ(text::trim("\xc2\xa0x\xc2\x85"), "x");
    EXPECT_EQ(text::trim("\xe2\x80\x80x\xe3\x80\x80\xe2\x80\xa8"), "x");
    EXPECT_EQ(text::trim("\x1c" "x"), "\x1c" "x");  // file separators are no white space
    EXPECT_EQ(text::trim("x\xa0"), "x\xa0");        // a lone byte is not U+00A0
    EXPECT_EQ(text::trim("   "), "");
}

TEST(CaseMapping, InvalidBytesBecomeReplacementCharacters) {
    EXPECT_EQ(text::toLower("AbC\xc3\x89"), "abc\xc3\xa9");
    EXPECT_EQ(text::toUpper("abc"), "ABC");
    EXPECT_EQ(text::toLower("a\xff"), "a\xef\xbf\xbd");
}

TEST(Base64, EncodesPadded) {
    EXPECT_EQ(text::base64Encode(""), "");
    EXPECT_EQ(text::base64Encode("f"), "Zg==");
    EXPECT_EQ(text::base64Encode("fo"), "Zm8=");
    EXPECT_EQ(text::base64Encode("foo"), "Zm9v");
    EXPECT_EQ(text::base64Encode("\xff\xfe\xfd\xfc"), "//79/A==");
}

TEST(Base64, DecodesPaddedSkippingLineBreaks) {
    const struct {
        std::string in, want;
    } cases[] = {
        {"", ""},
        {"Zm9vYmFy", "foobar"},
        {"Zm9v\nYmFy\n", "foobar"},
        {"Zm\r\n9vYm\r\nFy", "foobar"},
        {"Zg==", "f"},
        {"Zg=\n=\n", "f"},
        {"Zm8=", "fo"},
        {"Zh==", "f"},  // spare bits need not be zero
        {"\n\n", ""},
    };
    for (const auto& c : cases) {
        auto r = text::base64Decode(c.in, text::Base64Variant::Padded);
        ASSERT_TRUE(r) << c.in << ": " << r.error().message();
        EXPECT_EQ(*r, c.want) << c.in;
    }
}

TEST(Base64, ReportsOffsets) {
    const struct {
        std::string in;
        std::size_t offset;
    } cases[] = {
        {"Zm9v Ym", 4},     // a character outside the alphabet
        {"Zm-v", 2},
        {"=Zg=", 0},        // "=" first in a group
        {"Z===", 1},        // "=" second in a group
        {"Zg=x", 2},        // third "=" not followed by "=": the byte before it
        {"Zg=\n\nx", 4},
        {"Zg=", 3},         // "=" third and nothing after: the length
        {"Zg=\n", 4},
        {"Zg==x", 4},       // after the closing "="
        {"Zg==\nZm8=", 5},  // two texts joined
        {"Zm8=\t", 4},
        {"Zm9vY", 4},       // ends inside a group
        {"Zm9vYm", 4},
        {"Zm9vYmF", 4},
        {"Zm9vYm\nF", 5},
    };
    for (const auto& c : cases) {
        auto r = text::base64Decode(c.in, text::Base64Variant::Padded);
        ASSERT_FALSE(r) << c.in;
        EXPECT_EQ(r.error().message(), "illegal base64 data at input byte " + std::to_string(c.offset)) << c.in;
    }
}

// Slices of a larger text: each writes its own region and nothing past it.
TEST(Base64, SlicesIntoCallersBuffer) {
    const std::string bytes = "\x00\xff\x10 any bytes, not only text\x80";
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
        const std::string want = text::base64Encode(bytes.substr(0, n));
        std::string out(want.size() + 2, '#');
        text::base64EncodeTo(bytes.substr(0, n), out.data());
        EXPECT_EQ(out, want + "##") << n;
    }

    // Whole groups decode as the padded decoder reads them, spare bits and all.
    const std::string groups = "Zm9vYmFy//79/A+/AAAA";
    std::string decoded(groups.size() / 4 * 3 + 1, '#');
    ASSERT_TRUE(text::base64DecodeGroupsTo(groups, decoded.data()));
    EXPECT_EQ(decoded, *text::base64Decode(groups, text::Base64Variant::Padded) + "#");

    // Anything the padded decoder would take in another way is refused: a slice cannot tell
    // whether it ends the text, and line breaks would move what follows.
    for (const std::string& in : std::vector<std::string>{"Zg==", "Zm8=", "Zm9v\nYmFy", "Zm9vYmF\n", "\r\nZm9v", "Zm9", "Zm9vY", "Zm9 ",
                                 "Zm-v", "Zm_v", "=Zm9", std::string("Zm9\0", 4)}) {
        std::string out(in.size(), '#');
        EXPECT_FALSE(text::base64DecodeGroupsTo(in, out.data())) << in;
    }
    EXPECT_TRUE(text::base64DecodeGroupsTo("", nullptr));
}

// Padded base64 as an encoder writes it: what the padded decoder reads, without the line
// breaks it skips.
// Encoded in the string's own memory where its capacity allows, with the same text as
// base64Encode; left as it is where it does not.
TEST(Base64, InPlace) {
    for (std::size_t n = 0; n < 40; ++n) {
        std::string bytes;
        for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>((i * 167 + 13) & 0xFF));
        std::string s = bytes;
        s.reserve((n + 2) / 3 * 4);
        ASSERT_TRUE(text::base64InPlace(s)) << n;
        EXPECT_EQ(s, text::base64Encode(bytes)) << n;
    }
    std::string tight(300, 'x');
    tight.shrink_to_fit();
    if (tight.capacity() < 400) {
        EXPECT_FALSE(text::base64InPlace(tight));
        EXPECT_EQ(tight, std::string(300, 'x'));
    }
}

TEST(Base64, IsPaddedBase64) {
    const struct {
        std::string in;
        bool want;
    } cases[] = {
        {"", true},
        {"Zm9v", true},
        {"Zm8=", true},
        {"Zg==", true},
        {"Zh==", true},  // spare bits set, as the padded decoder reads them
        {"Zm9vYmFy+/==", true},
        {"Zm9", false},
        {"Zm8", false},
        {"Zg=", false},
        {"Zg===", false},
        {"Z===", false},
        {"====", false},
        {"Zm=v", false},
        {"Zm8=Zm9v", false},  // padding in a group before the last
        {"Zm9v\n", false},
        {"Zm\n9v", false},
        {"Zm9v\r", false},
        {" Zm9", false},
        {"Zm-_", false},
        {std::string("Zm9\0", 4), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::isPaddedBase64(c.in), c.want) << text::quote(c.in);
    }
    // Every text of up to two groups over a few telling characters: exactly those the padded
    // decoder reads and that hold no line break.
    const std::string chars = "A=\n-";
    for (std::size_t len : {4u, 8u}) {
        std::size_t total = 1;
        for (std::size_t i = 0; i < len; ++i) total *= chars.size();
        for (std::size_t n = 0; n < total; ++n) {
            std::string in;
            for (std::size_t i = 0, m = n; i < len; ++i, m /= chars.size()) in.push_back(chars[m % chars.size()]);
            const bool want = in.find('\n') == std::string::npos && text::base64Decode(in, text::Base64Variant::Padded);
            ASSERT_EQ(text::isPaddedBase64(in), want) << text::quote(in);
        }
    }
}

TEST(Base64, UnpaddedStrict) {
    auto ok = text::base64Decode("Zm8", text::Base64Variant::RawStrict);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "fo");
    const struct {
        std::string in;
        std::size_t offset;
    } cases[] = {
        {"Zm9", 2},   // spare bits set in a group of three
        {"Zh", 0},    // spare bits set in a group of two
        {"Zm8=", 3},  // no padding allowed
        {"Z", 0},
    };
    for (const auto& c : cases) {
        auto r = text::base64Decode(c.in, text::Base64Variant::RawStrict);
        ASSERT_FALSE(r) << c.in;
        EXPECT_EQ(r.error().message(), "illegal base64 data at input byte " + std::to_string(c.offset)) << c.in;
    }
}

}  // namespace
