// SPDX-License-Identifier: Apache-2.0
// Text substitution: a document that does not read as YAML has its encrypted values
// replaced in its text, unless it may be a Secret.
#include <optional>

#include "decrypt/internal.hpp"
#include "text/text.hpp"
#include "yaml/yaml.hpp"

namespace decrypt {

namespace {

constexpr std::string_view kKind = "kind";
constexpr std::string_view kSecret = "Secret";

// Text substitution puts a plaintext wherever the marker stands, so a scalar that holds the
// marker may become any word: `kind` as a key, Secret as a value.
bool holdsMarker(std::string_view s) { return s.find(age::kMarker) != std::string_view::npos; }
bool mayBeKindKey(std::string_view s) { return s == kKind || holdsMarker(s); }
bool mayBeSecretKind(std::string_view s) { return s == kSecret || holdsMarker(s); }

// Deeper flow nesting than any manifest uses; past it the text is judged by its bytes alone
// (below), which keeps the check linear: libyaml's scanner costs the flow depth per token.
constexpr std::size_t kMaxScanFlowDepth = 64;

// The length of the line break at s[i] (LF, CR, and the breaks YAML 1.1 readers also take:
// NEL, LS, PS), or 0.
std::size_t lineBreakAt(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n' || c == '\r') return 1;
    if (c == 0xC2 && s.substr(i, 2) == "\xC2\x85") return 2;
    if (c == 0xE2 && (s.substr(i, 3) == "\xE2\x80\xA8" || s.substr(i, 3) == "\xE2\x80\xA9")) return 3;
    return 0;
}

// Bytes that may stand between a key and its value, or around either, without being part of
// either word: indicators, quotes, block scalar headers, a byte order mark.
bool isGapByte(unsigned char c) {
    switch (c) {
        case ':': case '"': case '\'': case '?': case '|': case '>': case '+': case '-':
        case '{': case '[': case 0xEF: case 0xBB: case 0xBF:
            return true;
        default: return c >= '0' && c <= '9';
    }
}

bool isAsciiAlnum(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

// An escape that may make a letter: a hex or Unicode escape, or an escaped line break (which
// joins two lines' words). Other escapes make no letter.
bool hasLetterEscape(std::string_view s) {
    for (std::size_t i = s.find('\\'); i != std::string_view::npos; i = s.find('\\', i + 1)) {
        std::size_t j = i + 1;
        if (j < s.size() && (s[j] == 'x' || s[j] == 'u' || s[j] == 'U' || s[j] == 'X')) return true;
        while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
        if (j < s.size() && lineBreakAt(s, j) > 0) return true;
    }
    return false;
}

// A tag that may name !!binary, however its handle was declared (%TAG): one whose suffix
// ends like "binary" does, one with no suffix or with %-escapes, or a verbatim tag. Other
// tags leave a scalar's words as they are written.
bool hasBinaryTag(std::string_view s) {
    constexpr std::string_view kBinary = "binary";
    for (std::size_t i = s.find('!'); i != std::string_view::npos && i < s.size(); i = s.find('!', i)) {
        const std::size_t end = std::min(s.find_first_of(" \t\r\n,[]{}", i), s.size());
        const std::string_view tag = s.substr(i, end - i);
        if (tag.find_first_of("%<") != std::string_view::npos) return true;
        if (tag.size() > 1 && tag.back() == '!') return true;
        for (std::size_t n = 1; n <= kBinary.size(); ++n) {
            if (tag.ends_with(kBinary.substr(kBinary.size() - n))) return true;
        }
        i = end;
    }
    return false;
}

// Whether text that libyaml's scanner did not read may hold a Secret for some YAML reader.
// Sound by construction, generous on purpose: any reader spells the key `kind` and the value
// Secret from the bytes as they stand unless an escape, a !!binary tag, another encoding or
// the marker's plaintext makes them; an alias or a merge key only repeats a node spelled
// elsewhere in the document. So the text may be a Secret when
//  1. it holds an escape that may make a letter (\x, \u, \U, a backslash before a line
//     break), a tag that may name !!binary, a NUL byte or a UTF-16 byte order mark; or
//  2. it holds a "*" and the document holds two of: the bytes "kind", the bytes "Secret", a
//     marker (or two markers); or
//  3. the bytes "kind" or a marker (with its base64) are followed, with nothing between but
//     blanks, line breaks, indicators (: ? | > + - { [ digits), quotes, comments, anchors
//     and tags, by a word that is "Secret" (not followed by a letter or digit) or holds a
//     marker.
bool mayBeSecretBehind(std::string_view doc, std::size_t from) {
    const std::string_view s = doc.substr(from);
    if (hasLetterEscape(s) || hasBinaryTag(s) || s.find('\0') != std::string_view::npos ||
        s.find("\xFF\xFE") != std::string_view::npos || s.find("\xFE\xFF") != std::string_view::npos) {
        return true;
    }
    if (s.find('*') != std::string_view::npos) {
        const std::size_t first = doc.find(age::kMarker);
        const bool two = first != std::string_view::npos && doc.find(age::kMarker, first + 1) != std::string_view::npos;
        const int spellings = (doc.find(kKind) != std::string_view::npos) + (doc.find(kSecret) != std::string_view::npos) +
                              (first != std::string_view::npos) + two;
        if (spellings >= 2) return true;
    }
    bool pending = false;        // a key spelling ended, and only what may stand between followed
    bool commentCarry = false;   // pending when a comment began: it holds to the line's end
    bool propertyCarry = false;  // pending when an anchor or a tag began: it holds to the next blank
    bool inWord = false;         // inside a run of other bytes
    bool wordPending = false;    // pending when that word began
    for (std::size_t i = 0; i < s.size();) {
        if (s.compare(i, age::kMarker.size(), age::kMarker) == 0) {
            if (pending || (inWord && wordPending)) return true;
            i = base64RunEnd(s, i + age::kMarker.size());
            pending = true;
            inWord = false;
            continue;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (const std::size_t n = lineBreakAt(s, i); n > 0) {
            pending = pending || commentCarry || propertyCarry;
            commentCarry = propertyCarry = inWord = false;
            i += n;
            continue;
        }
        if (c == ' ' || c == '\t') {
            pending = pending || propertyCarry;
            propertyCarry = inWord = false;
            ++i;
            continue;
        }
        if (isGapByte(c)) {
            inWord = false;
            ++i;
            continue;
        }
        if (s.compare(i, kKind.size(), kKind) == 0) {
            pending = true;
            inWord = false;
            i += kKind.size();
            continue;
        }
        if (!inWord) {
            inWord = true;
            wordPending = pending;
            if (pending && c == '#') commentCarry = true;
            if (pending && (c == '&' || c == '!')) propertyCarry = true;
            if (pending && s.compare(i, kSecret.size(), kSecret) == 0 &&
                (i + kSecret.size() == s.size() || !isAsciiAlnum(static_cast<unsigned char>(s[i + kSecret.size()])))) {
                return true;
            }
        }
        pending = false;
        ++i;
    }
    return false;
}

// Whether a text that does not read may be a Secret for some YAML reader: an entry `kind`
// with the value Secret, either word possibly made by substitution, anywhere in the text as
// far as libyaml's scanner reads it, or the rule above for the rest. Generous on purpose: a
// false match fails the run, a miss would put plaintext under data.
bool mayBeSecret(std::string_view doc) {
    const yaml::EntryScan scan = yaml::scanForEntry(doc, {mayBeKindKey, mayBeSecretKind, kMaxScanFlowDepth});
    return scan.found || (scan.unread < doc.size() && mayBeSecretBehind(doc, scan.unread));
}

}  // namespace

Result<std::string> replaceInText(std::string_view doc, const age::Identity& identity) {
    // Substitution puts plaintext where a Secret's data needs base64: Kubernetes would store
    // other bytes than the ones encrypted.
    if (mayBeSecret(doc)) {
        return Error("a Secret that does not read as YAML cannot be decrypted safely").wrap("text substitution");
    }
    std::string out;
    out.reserve(doc.size());
    std::string_view rest = doc;
    for (std::size_t pos; (pos = rest.find(age::kMarker)) != std::string_view::npos;) {
        out.append(rest.substr(0, pos));
        const std::size_t end = base64RunEnd(rest, pos + age::kMarker.size());
        auto plaintext = age::decryptValue(identity, rest.substr(pos, end - pos));
        if (!plaintext) return plaintext.error().wrap("text substitution");
        out.append(*plaintext);
        rest.remove_prefix(end);
    }
    out.append(rest);
    const std::string_view trimmed = text::trim(out);
    if (trimmed.size() == out.size()) return out;
    return std::string(trimmed);
}

}  // namespace decrypt
