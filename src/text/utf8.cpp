// SPDX-License-Identifier: Apache-2.0
#include <utf8proc.h>

#include "text/text.hpp"

namespace text {

// Reads and writes UTF-8, sorts characters into classes, trims white space and maps case.
// decodeRune is the strict reader that validation, trimming and case mapping share: a malformed
// sequence yields U+FFFD of width 1, so callers advance by the width and still move on through bad
// input. ASCII is mostly settled by plain comparisons, while other characters take their category
// from utf8proc. The case functions run through mapCaseTo, which writes into memory that the
// caller has sized for the worst case.
Rune decodeRune(std::string_view s, std::size_t pos) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
    const std::size_t left = s.size() - pos;
    const unsigned char c0 = b(0);
    if (c0 < 0x80) return {c0, 1, true};
    const Rune bad{kRuneError, 1, false};
    const auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    // Leads 0xC0 and 0xC1 are left out, as they could only spell values below 0x80 in two bytes.
    // C3 A9 gives (3 << 6) | 0x29 = 0xE9.
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        if (left < 2 || !cont(b(1))) return bad;
        return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2, true};
    }
    if (c0 >= 0xE0 && c0 <= 0xEF) {
        // A sequence cut short by the end of s is bad with width 1, so its remaining bytes are
        // then looked at one by one.
        if (left < 3) return bad;
        const unsigned char c1 = b(1);
        // After 0xE0, a second byte below 0xA0 would spell a value below 0x800, which has a
        // shorter form.
        const unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;  // no surrogates
        if (c1 < lo || c1 > hi || !cont(b(2))) return bad;
        return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (b(2) & 0x3F)), 3, true};
    }
    if (c0 >= 0xF0 && c0 <= 0xF4) {
        if (left < 4) return bad;
        const unsigned char c1 = b(1);
        // After 0xF0, a second byte below 0x90 would spell a value below 0x10000, which fits three
        // bytes.
        const unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
        // F4 90 80 80 would be 0x110000, one past the last Unicode code point.
        const unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
        if (c1 < lo || c1 > hi || !cont(b(2)) || !cont(b(3))) return bad;
        return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                                      (b(3) & 0x3F)),
                4, true};
    }
    // Reached by a continuation byte in lead position, by 0xC0 and 0xC1, and by 0xF5 and above.
    return bad;
}

bool isValidUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const Rune r = decodeRune(s, i);
        if (!r.valid) return false;
        i += r.width;
    }
    return true;
}

// Does not check cp: a surrogate such as 0xD800 would come out as ED A0 80, which decodeRune
// refuses.
void appendRune(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool isSpace(char32_t cp) {
    if (cp <= 0xFF) return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0;
    return cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

std::string_view trimLeft(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const Rune r = decodeRune(s, i);
        // An invalid byte has the cp U+FFFD, which is no white space, so trimming stops at it.
        if (!isSpace(r.cp)) break;
        i += r.width;
    }
    return s.substr(i);
}

// Length of the white-space character that ends s, or 0. Every white-space character is
// valid UTF-8 of at most three bytes, so matching the last bytes is enough.
static std::size_t trailingSpace(std::string_view s) {
    const std::size_t n = s.size();
    if (n == 0) return 0;
    // Counts from the end: b(1) is the last byte, b(2) the one before it.
    const auto b = [&](std::size_t back) { return static_cast<unsigned char>(s[n - back]); };
    const unsigned char last = b(1);
    if (last < 0x80) return isSpace(last) ? 1 : 0;
    // U+0085 and U+00A0, as C2 85 and C2 A0, are the only white space of two bytes.
    if (n >= 2 && b(2) == 0xC2 && (last == 0x85 || last == 0xA0)) return 2;
    if (n >= 3) {
        const Rune r = decodeRune(s, n - 3);
        // Width 3 from n - 3 means that the character ends exactly where s ends; a shorter one
        // there would leave the last byte unexplained.
        if (r.valid && r.width == 3 && isSpace(r.cp)) return 3;
    }
    return 0;
}

std::string_view trimRight(std::string_view s) {
    while (std::size_t w = trailingSpace(s)) s.remove_suffix(w);
    return s;
}

// Text of white space alone is already empty after trimLeft, and trailingSpace then gives 0.
std::string_view trim(std::string_view s) { return trimRight(trimLeft(s)); }

static utf8proc_category_t category(char32_t cp) {
    return utf8proc_category(static_cast<utf8proc_int32_t>(cp));
}

bool isLetter(char32_t cp) {
    // Setting bit 0x20 folds capitals onto small letters. The neighbours stay outside: '@' becomes
    // 0x60, just below 'a', and '[' becomes 0x7B, just above 'z'.
    if (cp < 0x80) return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z';
    switch (category(cp)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
            return true;
        default:
            return false;
    }
}

bool isDecimalDigit(char32_t cp) {
    if (cp < 0x80) return cp >= '0' && cp <= '9';
    return category(cp) == UTF8PROC_CATEGORY_ND;
}

bool isPrint(char32_t cp) {
    // The ASCII space counts as printable here, while the other space separators, U+00A0 among
    // them, are refused by category below.
    if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
    switch (category(cp)) {
        case UTF8PROC_CATEGORY_CN:
        case UTF8PROC_CATEGORY_CC:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_CS:
        case UTF8PROC_CATEGORY_CO:
        case UTF8PROC_CATEGORY_ZS:
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP:
            return false;
        default:
            return true;
    }
}

namespace {

// Writes the UTF-8 of cp at out; returns its length.
std::size_t putRune(char* out, char32_t cp) {
    // The same byte layout as appendRune, but into plain memory, which must have up to four bytes
    // of room; mapCaseTo advances by the returned length.
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// Into out, which has room for the longest result: an invalid byte becomes the three bytes of
// U+FFFD, and a character grows by at most one byte.
template <class Map>
std::size_t mapCaseTo(std::string_view s, char* out, Map map) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out[n++] = static_cast<char>(map(c));
            ++i;
            continue;
        }
        const Rune r = decodeRune(s, i);
        // An invalid byte is the worst case, one byte in and three out, and it sets
        // kCaseMappedRoom.
        n += putRune(out + n, r.valid ? map(r.cp) : kRuneError);
        i += r.width;
    }
    return n;
}

char32_t lowerOf(char32_t cp) { return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))); }
char32_t upperOf(char32_t cp) { return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp))); }

}  // namespace

// out must not overlap s: the output can run ahead of the reading position and overwrite bytes not
// yet read.
std::size_t toLowerTo(std::string_view s, char* out) { return mapCaseTo(s, out, lowerOf); }
std::size_t toUpperTo(std::string_view s, char* out) { return mapCaseTo(s, out, upperOf); }

std::string toLower(std::string_view s) {
    // Sized for the worst case, then cut to the length written: "ABCD" gets 12 bytes and keeps 4.
    std::string out(kCaseMappedRoom * s.size(), '\0');
    out.resize(toLowerTo(s, out.data()));
    return out;
}

std::string toUpper(std::string_view s) {
    std::string out(kCaseMappedRoom * s.size(), '\0');
    out.resize(toUpperTo(s, out.data()));
    return out;
}

}  // namespace text
