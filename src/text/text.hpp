// SPDX-License-Identifier: Apache-2.0
// Byte strings as text: UTF-8 decoding, Unicode classes, trimming, quoting for messages, base64.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"

namespace text {

inline constexpr char32_t kRuneError = 0xFFFD;

// One decoded character. An invalid or truncated sequence decodes as U+FFFD of width 1
// with valid == false, so that every byte of the input is visited exactly once.
struct Rune {
    char32_t cp;
    std::size_t width;
    bool valid;
};

// Decodes the character that starts at s[pos]; pos must be < s.size().
Rune decodeRune(std::string_view s, std::size_t pos);
bool isValidUtf8(std::string_view s);
void appendRune(std::string& out, char32_t cp);

// Unicode White_Space: tab, LF, VT, FF, CR, space, U+0085, U+00A0 and the other space characters.
bool isSpace(char32_t cp);
// Leading and trailing white space removed; invalid bytes are never white space.
std::string_view trim(std::string_view s);
std::string_view trimLeft(std::string_view s);
std::string_view trimRight(std::string_view s);

// Unicode general categories used by key ordering and quoting.
bool isLetter(char32_t cp);        // L*
bool isDecimalDigit(char32_t cp);  // Nd
// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrint(char32_t cp);

// Simple Unicode case mapping of every character; invalid bytes become U+FFFD.
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
// The same into out, which must have room for kCaseMappedRoom bytes for each byte of s; they
// return the length written. For key text, which stays in memory its caller wipes.
inline constexpr std::size_t kCaseMappedRoom = 3;
std::size_t toLowerTo(std::string_view s, char* out);
std::size_t toUpperTo(std::string_view s, char* out);

// A text in double quotes for messages (the %q form): backslash before " and \,
// \a \b \f \n \r \t \v, \xHH for other control characters and for bytes that are not
// valid UTF-8, \uHHHH or \UHHHHHHHH for other unprintable characters; printable
// characters, non-ASCII ones included, as they are.
std::string quote(std::string_view s);
void appendQuoted(std::string& out, std::string_view s);
// quote for a text from the input that a message names (a mapping key): one longer than
// kMaxQuoted bytes is quoted up to there, cut back to a whole character, with "..." behind
// the closing quote, so that no message grows with the input.
inline constexpr std::size_t kMaxQuoted = 256;
std::string quoteCut(std::string_view s);
// The same escapes without the quotes, double quotes and backslashes left as they are: for
// a path inside a system message, so that control characters never reach the terminal raw.
void appendEscaped(std::string& out, std::string_view s);

// Where the first age secret key in s begins: "AGE-SECRET-KEY-1" in any case, followed by at
// least the 52 Bech32 characters of a key's scalar (any case), wherever it stands; npos when
// there is none. Text that holds one is never shown in a message (a key given in place of a
// path or a flag), while a name such as "age-secret-key-1.txt" is no key.
std::size_t findSecretKey(std::string_view s);

// The standard base64 alphabet (RFC 4648), in the order of its values.
inline constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The one reader of the alphabet: each byte's value (below 64 for a digit), kBase64Pad for
// "=", kNotBase64 for any other byte. A table, so that every scan over base64 costs one load
// a byte, the padding included.
inline constexpr std::uint8_t kBase64Pad = 64;
inline constexpr std::uint8_t kNotBase64 = 0xFF;
inline constexpr auto kBase64Values = [] {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = kNotBase64;
    for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
    t['='] = kBase64Pad;
    return t;
}();
inline std::uint8_t base64Value(char c) { return kBase64Values[static_cast<unsigned char>(c)]; }
inline bool isBase64Digit(char c) { return base64Value(c) < kBase64Pad; }
// A digit or "=": the characters of an encoded run.
inline bool isBase64Char(char c) { return base64Value(c) <= kBase64Pad; }

// Standard base64, padded with "=", no line breaks.
std::string base64Encode(std::string_view bytes);
void appendBase64(std::string& out, std::string_view bytes);
// The same, written to out[0, (bytes.size() + 2) / 3 * 4): for one slice of a larger text.
void base64EncodeTo(std::string_view bytes, char* out);
// Replaces s by its standard base64 in its own memory, where its capacity allows: a large
// value is then not held as bytes and as base64 at once. False (s unchanged) where it does
// not.
bool base64InPlace(std::string& s);

// The forms of standard-alphabet base64 that are read.
enum class Base64Variant {
    Padded,     // groups completed with "="; spare low bits of a final group may be set
    RawStrict,  // no "=" at all; spare low bits of a final group must be zero
};

// The line breaks that base64 decoding skips: line feed and carriage return, as Go's decoder
// skips them; no other byte, YAML's other line breaks (NEL, LS, PS) included.
inline bool isBase64LineBreak(char c) { return c == '\n' || c == '\r'; }

// Decoding that skips CR and LF (isBase64LineBreak) wherever they stand.
// Failure: "illegal base64 data at input byte N", N counting from the start of `encoded`.
Result<std::string> base64Decode(std::string_view encoded, Base64Variant variant);

// Whether s is standard base64 as an encoder writes it: whole groups of four alphabet
// characters, the last one possibly ending in "=" or "==", no other character; with
// LineBreaks::Skipped, line feeds and carriage returns (isBase64LineBreak) anywhere between,
// as base64Decode skips them. (Spare low bits of a final group may be set, as base64Decode's
// Padded variant reads it.)
enum class LineBreaks { Refused, Skipped };
bool isPaddedBase64(std::string_view s, LineBreaks breaks = LineBreaks::Refused);

// Decodes whole groups of four alphabet characters, nothing else (no "=", no line break),
// into out[0, encoded.size() / 4 * 3): for one slice of a larger text. False when `encoded`
// holds any other character or its length is no multiple of 4; out is then left partly written.
bool base64DecodeGroupsTo(std::string_view encoded, char* out);

}  // namespace text
