// SPDX-License-Identifier: Apache-2.0
#include "text/text.hpp"

namespace text {

// Turns byte strings into escaped text for messages, appending to what the output already holds.
// appendEscapedBody walks the input with decodeRune and writes each character as itself, as a
// short escape or through appendHex as hex digits. appendQuoted and quote set double quotes around
// that body, and appendEscaped leaves them out. quoteCut shortens a long text before it is quoted,
// so escapes can still make the result longer than the limit.
static void appendHex(std::string& out, char prefix, std::uint32_t v, int digits) {
    static const char kHex[] = "0123456789abcdef";
    out.push_back('\\');
    out.push_back(prefix);
    // Highest digit first, with leading zeros kept: 0x85 in 4 digits gives 0085.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

// The body of a %q text; with quoteMarks false, double quotes and backslashes stay as they are.
static void appendEscapedBody(std::string& out, std::string_view s, bool quoteMarks) {
    std::size_t i = 0;
    while (i < s.size()) {
        const Rune r = decodeRune(s, i);
        if (!r.valid) {
            appendHex(out, 'x', static_cast<unsigned char>(s[i]), 2);
            i += 1;
            continue;
        }
        const char32_t cp = r.cp;
        switch (cp) {
            case '"': out += quoteMarks ? "\\\"" : "\""; break;
            case '\\': out += quoteMarks ? "\\\\" : "\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (isPrint(cp)) {
                    out.append(s.substr(i, r.width));
                } else if (cp < 0x20 || cp == 0x7F) {
                    appendHex(out, 'x', cp, 2);
                } else if (cp < 0x10000) {
                    appendHex(out, 'u', cp, 4);
                } else {
                    appendHex(out, 'U', cp, 8);
                }
        }
        i += r.width;
    }
}

void appendQuoted(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    appendEscapedBody(out, s, true);
    out.push_back('"');
}

void appendEscaped(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size());
    appendEscapedBody(out, s, false);
}

std::string quote(std::string_view s) {
    std::string out;
    appendQuoted(out, s);
    return out;
}

std::string quoteCut(std::string_view s) {
    if (s.size() <= kMaxQuoted) return quote(s);
    std::size_t cut = kMaxQuoted;
    // A character that the cut would split goes whole (bytes that are no character are cut
    // where they stand).
    std::size_t start = cut;
    while (start > 0 && cut - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // True only when the byte at the cut is a continuation byte. A three-byte character at 255
    // ends at 258, past 256, so the cut moves back to 255. Three steps back are enough, as no
    // character has more than three continuation bytes.
    if (start < cut) {
        const Rune r = decodeRune(s, start);
        if (r.valid && start + r.width > cut) cut = start;
    }
    std::string out = quote(s.substr(0, cut));
    out += "...";
    return out;
}

}  // namespace text
