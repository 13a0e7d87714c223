// SPDX-License-Identifier: Apache-2.0
// Scalar emitters: numbers and timestamps in their fixed text, and strings quoted,
// escaped, as literal blocks or as base64.
#include "yaml/scalar_emitters.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/text.hpp"
#include "yaml/writer_style.hpp"

namespace yaml::detail {
namespace {

// Bytes that cannot begin a line break: all but the first byte of each in UTF-8. None of
// them ends a run in the middle of a character, as a first byte never continues one.
constexpr ByteSet kQuietInLiteral = [] {
    ByteSet set = byteRange(0x00, 0xFF, "");
    for (const char32_t b : LineBreaks::members) {
        set[b < 0x80 ? b : b < 0x800 ? 0xC0 | (b >> 6) : b < 0x10000 ? 0xE0 | (b >> 12) : 0xF0 | (b >> 18)] = false;
    }
    return set;
}();
constexpr ByteSet kQuietInDoubleQuoted = byteRange(0x20, 0x7E, "\"\\");

void appendDigits(std::string& out, std::int64_t v, int width) {
    if (v < 0) {
        out += '-';
        v = -v;
    }
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    for (auto n = r.ptr - buf; n < width; ++n) out += '0';
    out.append(buf, r.ptr);
}

}  // namespace

void writeNonString(std::string& out, const Node& v) {
    char buf[32];
    switch (v.kind()) {
        case Kind::Null: out += "null"; break;
        case Kind::Bool: out += *v.get_if<bool>() ? "true" : "false"; break;
        case Kind::Int: {
            auto r = std::to_chars(buf, buf + sizeof buf, *v.get_if<std::int64_t>());
            out.append(buf, r.ptr);
            break;
        }
        case Kind::Uint: {
            auto r = std::to_chars(buf, buf + sizeof buf, *v.get_if<std::uint64_t>());
            out.append(buf, r.ptr);
            break;
        }
        case Kind::Float: writeFloat(out, *v.get_if<double>()); break;
        case Kind::Timestamp: writeTimestamp(out, *v.get_if<Timestamp>()); break;
        default: break;
    }
}

// The shortest digits that read back as the same double, laid out like Go's %g:
// positional for decimal exponents -4 to 5, else d.ddde±XX.
void writeFloat(std::string& out, double d) {
    if (std::isnan(d)) {
        out += ".nan";
        return;
    }
    if (std::isinf(d)) {
        out += d < 0 ? "-.inf" : ".inf";
        return;
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    const std::size_t e = sci.find('e');
    int exponent = 0;
    for (std::size_t i = e + 2; i < sci.size(); ++i) exponent = exponent * 10 + (sci[i] - '0');
    if (sci[e + 1] == '-') exponent = -exponent;
    if (exponent < -4 || exponent > 5) {
        out += sci;
        return;
    }
    std::string_view mantissa = sci.substr(0, e);
    if (mantissa.front() == '-') {
        out += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char ch : mantissa)
        if (ch != '.') digits += ch;
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
        return;
    }
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
        out += digits;
        out.append(whole - digits.size(), '0');
    } else {
        out.append(digits, 0, whole);
        out += '.';
        out.append(digits, whole);
    }
}

// RFC 3339 with the fraction only when it is not zero (as Go's RFC3339Nano layout).
void writeTimestamp(std::string& out, const Timestamp& t) {
    appendDigits(out, t.year, 4);
    out += '-';
    appendDigits(out, t.month, 2);
    out += '-';
    appendDigits(out, t.day, 2);
    if (t.dateOnly) {
        out += "T00:00:00Z";
        return;
    }
    out += 'T';
    appendDigits(out, t.hour, 2);
    out += ':';
    appendDigits(out, t.minute, 2);
    out += ':';
    appendDigits(out, t.second, 2);
    if (t.nanosecond > 0) {
        std::string frac;
        appendDigits(frac, t.nanosecond, 9);
        while (frac.back() == '0') frac.pop_back();
        out += '.';
        out += frac;
    }
    const int minutes = t.offsetSeconds / 60;
    if (minutes == 0) {
        out += 'Z';
        return;
    }
    out += minutes < 0 ? '-' : '+';
    const int m = minutes < 0 ? -minutes : minutes;
    appendDigits(out, m / 60, 2);
    out += ':';
    appendDigits(out, m % 60, 2);
}

// Line breaks other than "\n" (U+2028, U+2029) are written as they are with nothing
// added after them: a reader that takes them for line breaks keeps them as they are, and
// one that does not (YAML 1.2) reads no indentation into the value.
void writeSingleQuoted(std::string& out, std::string_view s) {
    out += '\'';
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t quote = std::min(s.find('\'', i), s.size());
        out.append(s, i, quote - i);
        if (quote == s.size()) break;
        out += "''";
        i = quote + 1;
    }
    out += '\'';
}

void writeDoubleQuoted(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        // The run of characters written as they are: quiet ASCII and printable others.
        const std::size_t start = i;
        text::Rune r{};
        while (true) {
            i = skipQuiet(s, i, kQuietInDoubleQuoted);
            if (i == s.size()) break;
            r = text::decodeRune(s, i);
            if (r.cp < 0x80 || !isPrintable(r.cp) || isLineBreak(r.cp)) break;
            i += r.width;
        }
        out.append(s, start, i - start);
        if (i == s.size()) break;
        const char32_t c = r.cp;
        i += r.width;
        out += '\\';
        switch (c) {
            case 0x00: out += '0'; break;
            case 0x07: out += 'a'; break;
            case 0x08: out += 'b'; break;
            case 0x09: out += 't'; break;
            case 0x0A: out += 'n'; break;
            case 0x0B: out += 'v'; break;
            case 0x0C: out += 'f'; break;
            case 0x0D: out += 'r'; break;
            case 0x1B: out += 'e'; break;
            case U'"': out += '"'; break;
            case U'\\': out += '\\'; break;
            case 0x85: out += 'N'; break;
            case 0x2028: out += 'L'; break;
            case 0x2029: out += 'P'; break;
            default: {
                int digits = 8;
                if (c <= 0xFF) {
                    out += 'x';
                    digits = 2;
                } else if (c <= 0xFFFF) {
                    out += 'u';
                    digits = 4;
                } else {
                    out += 'U';
                }
                for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
            }
        }
    }
    out += '"';
}

// "|", an indentation indicator when the content begins with a space, a tab or a line
// break (the columns from the holder's indentation to the content's), and the chomping
// indicator: "-" without a final line break, "+" to keep more than one.
void writeLiteral(std::string& out, std::string_view s, int indent, int child) {
    out += '|';
    const char32_t first = text::decodeRune(s, 0).cp;
    // A leading tab needs the indicator too: without one, a reader that detects the
    // indentation takes the tab for indentation and rejects the block.
    if (first == U' ' || first == U'\t' || isLineBreak(first)) out += static_cast<char>('0' + (child - indent));
    std::size_t last = s.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(s[last]) & 0xC0) == 0x80) --last;
    if (!isLineBreak(text::decodeRune(s, last).cp)) {
        out += '-';
    } else if (last == 0) {
        out += '+';
    } else {
        std::size_t prev = last - 1;
        while (prev > 0 && (static_cast<unsigned char>(s[prev]) & 0xC0) == 0x80) --prev;
        if (isLineBreak(text::decodeRune(s, prev).cp)) out += '+';
    }
    out += '\n';
    bool atLineStart = true;
    for (std::size_t i = 0; i < s.size();) {
        if (const std::size_t end = skipQuiet(s, i, kQuietInLiteral); end > i) {
            if (atLineStart) pad(out, child);
            atLineStart = false;
            out.append(s, i, end - i);
            i = end;
            continue;
        }
        text::Rune r = text::decodeRune(s, i);
        if (isLineBreak(r.cp)) {
            atLineStart = true;
        } else {
            if (atLineStart) pad(out, child);
            atLineStart = false;
        }
        out.append(s, i, r.width);
        i += r.width;
    }
    // After a final U+2028 or U+2029 the next line follows directly, as in Go's emitter.
    if (!atLineStart) out += '\n';
}

bool writeBinary(std::string& out, std::string_view base64, int child) {
    out += "!!binary ";
    if (base64.size() < kBinaryLine) {
        out += base64;
        return false;
    }
    out += "|\n";
    for (std::size_t i = 0; i < base64.size(); i += kBinaryLine) {
        pad(out, child);
        out.append(base64.substr(i, kBinaryLine));
        out += '\n';
    }
    return true;
}

}  // namespace yaml::detail
