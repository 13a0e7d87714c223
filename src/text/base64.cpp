// SPDX-License-Identifier: Apache-2.0
#include <array>
#include <cstdint>

#include "text/text.hpp"

namespace text {

namespace {

// Turns bytes into padded standard base64 and back, using the alphabet and value tables of the
// header. For encoding, appendBase64 makes the room and base64EncodeTo fills it, while
// base64InPlace widens a string within its own memory. Decoding rests on decodeWholeGroups, a fast
// loop that stops at the first group it cannot take: base64DecodeGroupsTo treats such a stop as
// failure, and base64Decode handles one group character by character before going back to the fast
// loop. isPaddedBase64 checks the form alone and writes nothing.
Error corrupt(std::size_t offset) { return Error("illegal base64 data at input byte " + std::to_string(offset)); }

// Decodes whole groups of four alphabet characters from src[0, len) into dst, up to the first
// group that is not one; gives the characters decoded and moves dst past their bytes.
std::size_t decodeWholeGroups(const unsigned char* src, std::size_t len, char*& dst) {
    std::size_t si = 0;
    for (; si + 4 <= len; si += 4) {
        const std::uint8_t a = kBase64Values[src[si]], b = kBase64Values[src[si + 1]], c = kBase64Values[src[si + 2]],
                           d = kBase64Values[src[si + 3]];
        // Digits are below 64, so their top two bits are clear; kBase64Pad (0x40) and kNotBase64
        // (0xFF) each set at least one of them. One test of the OR thus covers all four
        // characters, before anything of the group is written.
        if ((a | b | c | d) & 0xC0) break;
        // "TWFu" has the values 19, 22, 5 and 46, which join to 0x4D616E, the bytes of "Man".
        const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
        *dst++ = static_cast<char>(v >> 16);
        *dst++ = static_cast<char>(v >> 8);
        *dst++ = static_cast<char>(v);
    }
    return si;
}

}  // namespace

// bytes must not be a view into out: the resize may move out's memory before the bytes are read.
void appendBase64(std::string& out, std::string_view bytes) {
    const std::size_t start = out.size();
    // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8,
    // and none give 0.
    out.resize(start + (bytes.size() + 2) / 3 * 4);
    base64EncodeTo(bytes, out.data() + start);
}

// Writes no terminating zero. When a larger text is encoded in slices, each slice but the last
// needs a length divisible by 3, or "=" would land in the middle of the text.
void base64EncodeTo(std::string_view bytes, char* out) {
    char* dst = out;
    const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    for (; i + 3 <= n; i += 3) {
        const std::uint32_t v = (std::uint32_t{src[i]} << 16) | (std::uint32_t{src[i + 1]} << 8) | src[i + 2];
        *dst++ = kBase64Alphabet[v >> 18];
        *dst++ = kBase64Alphabet[(v >> 12) & 0x3F];
        *dst++ = kBase64Alphabet[(v >> 6) & 0x3F];
        *dst++ = kBase64Alphabet[v & 0x3F];
    }
    // One or two bytes are left. The missing ones count as zero bits and their characters become
    // "=": "M" gives "TQ==", "Ma" gives "TWE=".
    if (i < n) {
        std::uint32_t v = std::uint32_t{src[i]} << 16;
        if (i + 1 < n) v |= std::uint32_t{src[i + 1]} << 8;
        *dst++ = kBase64Alphabet[v >> 18];
        *dst++ = kBase64Alphabet[(v >> 12) & 0x3F];
        *dst++ = i + 1 < n ? kBase64Alphabet[(v >> 6) & 0x3F] : '=';
        *dst++ = '=';
    }
}

std::string base64Encode(std::string_view bytes) {
    std::string out;
    appendBase64(out, bytes);
    return out;
}

bool base64InPlace(std::string& s) {
    const std::size_t n = s.size();
    const std::size_t m = (n + 2) / 3 * 4;
    // Checked before any change, so that a refusal leaves s as it was; within the capacity, the
    // resize below keeps the memory where it is.
    if (s.capacity() < m) return false;
    s.resize(m);
    // Group i is read from [3i, 3i + 3) and written to [4i, 4i + 4): from the last group to
    // the first, no group is written over before it is read.
    auto* p = reinterpret_cast<unsigned char*>(s.data());
    // Masks to six bits, so callers may pass values with higher bits still set, such as a << 4.
    const auto digit = [](unsigned v) { return static_cast<unsigned char>(kBase64Alphabet[v & 63]); };
    std::size_t i = n / 3;
    // The partial group stands last, so it goes first. With n = 4, i is 1: p[3] is read and p[4]
    // to p[7] are written, clear of group 0's bytes.
    if (const std::size_t rest = n % 3; rest != 0) {
        const unsigned a = p[3 * i], b = rest == 2 ? p[3 * i + 1] : 0;
        unsigned char* o = p + 4 * i;
        o[0] = digit(a >> 2);
        o[1] = digit((a << 4) | (b >> 4));
        o[2] = rest == 2 ? digit(b << 2) : '=';
        o[3] = '=';
    }
    while (i-- > 0) {
        // All three bytes are loaded before the first store, because the low groups overlap their
        // own output: group 0 reads bytes 0 to 2 and writes 0 to 3.
        const unsigned a = p[3 * i], b = p[3 * i + 1], c = p[3 * i + 2];
        unsigned char* o = p + 4 * i;
        o[3] = digit(c);
        o[2] = digit((b << 2) | (c >> 6));
        o[1] = digit((a << 4) | (b >> 4));
        o[0] = digit(a >> 2);
    }
    return true;
}

bool base64DecodeGroupsTo(std::string_view encoded, char* out) {
    // A bad length is refused before anything is written. An empty text passes.
    if (encoded.size() % 4 != 0) return false;
    return decodeWholeGroups(reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size(), out) ==
           encoded.size();
}

bool isPaddedBase64(std::string_view s, LineBreaks breaks) {
    std::size_t n = 0, pad = 0;  // the characters other than skipped line breaks; the "=" at their end
    for (const char c : s) {
        const std::uint8_t v = kBase64Values[static_cast<unsigned char>(c)];
        if (v < kBase64Pad) {
            // "=" ends the last group: no digit after it.
            if (pad > 0) return false;
        } else if (v == kBase64Pad) {
            // At most two "=", and a total divisible by 4 below, leave at least two digits in the
            // last group: "T===" fails at its third "=".
            if (++pad > 2) return false;
        } else if (breaks == LineBreaks::Skipped && isBase64LineBreak(c)) {
            // Skips the count below, so that line breaks do not disturb the group length.
            continue;
        } else {
            return false;
        }
        ++n;
    }
    return n % 4 == 0;
}

Result<std::string> base64Decode(std::string_view encoded, Base64Variant variant) {
    const bool padded = variant == Base64Variant::Padded;
    const bool strict = variant == Base64Variant::RawStrict;
    std::string out;
    // The 3 extra bytes hold an unpadded final group: 7 characters get 6 bytes of room and need 5.
    // The string is cut to the length written on return.
    out.resize(encoded.size() / 4 * 3 + 3);
    char* dst = out.data();
    const std::size_t len = encoded.size();
    std::size_t si = 0;
    const auto* src = reinterpret_cast<const unsigned char*>(encoded.data());

    // Each turn returns or consumes one full group by the slow way, so a line break costs the slow
    // path one group and the fast loop then resumes.
    while (true) {
        // Whole groups of four alphabet characters, the common case.
        si += decodeWholeGroups(src + si, len - si, dst);

        // One group the slow way: line breaks, padding, the end of the text, errors.
        std::uint8_t q[4] = {0, 0, 0, 0};
        int dlen = 4;
        bool last = false;
        std::size_t trailing = 0;
        bool hasTrailing = false;
        for (int j = 0; j < 4; ++j) {
            if (si == len) {
                if (j == 0) {
                    out.resize(static_cast<std::size_t>(dst - out.data()));
                    return out;
                }
                // A single digit holds only 6 bits, less than a byte, and the padded form needs
                // whole groups. Without line breaks in the group, the offset is the group's start:
                // padded "TWFuTQ" fails at 4.
                if (j == 1 || padded) return corrupt(si - static_cast<std::size_t>(j));
                dlen = j;
                last = true;
                break;
            }
            const char in = encoded[si++];
            const std::uint8_t v = kBase64Values[static_cast<unsigned char>(in)];
            if (v < kBase64Pad) {
                q[j] = v;
                continue;
            }
            if (isBase64LineBreak(in)) {
                // Undoes the loop's ++j: a line break takes no place in the group.
                --j;
                continue;
            }
            if (!padded || in != '=') return corrupt(si - 1);
            // "=" can stand only in the third or fourth place, after at least two digits.
            if (j < 2) return corrupt(si - 1);
            if (j == 2) {
                // "==" is expected; the first "=" is consumed.
                while (si < len && isBase64LineBreak(encoded[si])) ++si;
                if (si == len) return corrupt(len);
                if (encoded[si] != '=') return corrupt(si - 1);
                ++si;
            }
            while (si < len && isBase64LineBreak(encoded[si])) ++si;
            // Only line breaks may follow the padding: "TQ==TQ==" is refused at byte 4.
            if (si < len) {
                hasTrailing = true;
                trailing = si;
            }
            dlen = j;
            last = true;
            break;
        }

        const std::uint32_t v =
            (std::uint32_t{q[0]} << 18) | (std::uint32_t{q[1]} << 12) | (std::uint32_t{q[2]} << 6) | q[3];
        const auto b0 = static_cast<std::uint8_t>(v >> 16), b1 = static_cast<std::uint8_t>(v >> 8),
                   b2 = static_cast<std::uint8_t>(v);
        // dlen counts the group's digits and is 2, 3 or 4 here; the missing ones are zero in q.
        switch (dlen) {
            case 4:
                *dst++ = static_cast<char>(b0);
                *dst++ = static_cast<char>(b1);
                *dst++ = static_cast<char>(b2);
                break;
            case 3:
                // Three digits carry 18 bits for 16, and the two spare ones fall into b2. "TWF"
                // leaves 0x40 there and is refused, while "TWE" passes.
                if (strict && b2 != 0) return corrupt(si - 1);
                *dst++ = static_cast<char>(b0);
                *dst++ = static_cast<char>(b1);
                break;
            case 2:
                // Two digits leave four spare bits, at the top of b1.
                if (strict && (b1 != 0 || b2 != 0)) return corrupt(si - 2);
                *dst++ = static_cast<char>(b0);
                break;
        }
        if (hasTrailing) return corrupt(trailing);
        if (last) {
            out.resize(static_cast<std::size_t>(dst - out.data()));
            return out;
        }
    }
}

}  // namespace text
