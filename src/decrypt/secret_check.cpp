// SPDX-License-Identifier: Apache-2.0
// The Secret check that guards text substitution: whether a document that does not read as
// YAML may be a Secret for some YAML reader, judged from its bytes.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "decrypt/internal.hpp"
#include "decrypt/value.hpp"
#include "yaml/yaml.hpp"

namespace decrypt {

namespace {

constexpr std::string_view kKind = "kind";
constexpr std::string_view kSecret = "Secret";

// Text substitution puts a plaintext wherever the marker stands, so a scalar that holds the
// marker may become any word: `kind` as a key, Secret as a value.
bool mayBeKindKey(std::string_view s) { return s == kKind || holdsMarker(s); }
bool mayBeSecretKind(std::string_view s) { return s == kSecret || holdsMarker(s); }

// Deeper flow nesting than any manifest uses; past it the text is judged by its bytes alone
// (below), which keeps the check linear: libyaml's scanner costs the flow depth per token.
constexpr std::size_t kMaxScanFlowDepth = 64;

// Bytes that may stand between a key and its value, or around either, without being part of
// either word: indicators, quotes, block scalar headers, a byte order mark.
bool isGapByte(unsigned char c) {
    constexpr std::string_view kGap = ":\"'?|>+-{[\xEF\xBB\xBF";
    return (c >= '0' && c <= '9') || kGap.find(static_cast<char>(c)) != std::string_view::npos;
}

bool isAsciiAlnum(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

// A hex digit's value, or -1.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    const int lower = c | 0x20;
    return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}
bool isHexDigit(char c) { return hexValue(c) >= 0; }

// Whether s (ending where a word is cut) ends with a first part of `kind` or Secret.
bool endsWithWordStart(std::string_view s) {
    for (std::string_view word : {kKind, kSecret}) {
        for (std::size_t n = 1; n < word.size(); ++n) {
            if (s.ends_with(word.substr(0, n))) return true;
        }
    }
    return false;
}

// The length of a backslash at s[i] followed by blanks and a line break, or 0.
std::size_t escapedBreakAt(std::string_view s, std::size_t i) {
    std::size_t j = i + 1;
    while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
    return j < s.size() && yaml::lineBreakAt(s, j) > 0 ? j - i : 0;
}

// An escape that may make a letter of `kind` or Secret: a hex or Unicode escape of one, or an
// escaped line break that cuts one of the two words (it joins the lines' words). Other escapes
// make none of those letters.
bool hasLetterEscape(std::string_view s) {
    constexpr std::string_view kLetters = "kindSecrt";
    for (std::size_t i = s.find('\\'); i != std::string_view::npos; i = s.find('\\', i + 1)) {
        if (escapedBreakAt(s, i) > 0 && endsWithWordStart(s.substr(0, i))) return true;
        if (i + 1 == s.size()) break;
        const std::size_t digits = s[i + 1] == 'x' ? 2 : s[i + 1] == 'u' ? 4 : s[i + 1] == 'U' ? 8 : 0;
        if (digits == 0 || i + 2 + digits > s.size()) continue;
        std::uint32_t code = 0;
        bool hex = true;
        for (std::size_t k = i + 2; k < i + 2 + digits; ++k) {
            hex = hex && isHexDigit(s[k]);
            if (hex) code = code * 16 + static_cast<std::uint32_t>(hexValue(s[k]));
        }
        if (hex && code < 0x80 && kLetters.find(static_cast<char>(code)) != std::string_view::npos) return true;
    }
    return false;
}

// A tag that may name !!binary, however its handle was declared (%TAG): one whose suffix
// ends like "binary" does, one with no suffix or with a %-escape, or a verbatim tag. Other
// tags leave a scalar's words as they are written.
bool hasBinaryTag(std::string_view s) {
    constexpr std::string_view kBinary = "binary";
    for (std::size_t i = s.find('!'); i != std::string_view::npos && i < s.size(); i = s.find('!', i)) {
        const std::size_t end = std::min(s.find_first_of(" \t\r\n,[]{}", i), s.size());
        const std::string_view tag = s.substr(i, end - i);
        if (tag.find('<') != std::string_view::npos) return true;
        for (std::size_t p = tag.find('%'); p != std::string_view::npos; p = tag.find('%', p + 1)) {
            if (p + 2 < tag.size() && isHexDigit(tag[p + 1]) && isHexDigit(tag[p + 2])) return true;
        }
        if (tag.size() > 1 && tag.back() == '!') return true;
        for (std::size_t n = 1; n <= kBinary.size(); ++n) {
            if (tag.ends_with(kBinary.substr(kBinary.size() - n))) return true;
        }
        i = end;
    }
    return false;
}

// The name behind an anchor or alias indicator at s[i], as readers may take it: up to a blank,
// a line break or a flow indicator (YAML 1.2), and its first run of letters, digits, "_" and
// "-" (libyaml and Go's yaml.v2).
struct Name {
    std::string_view full, alnum;
};
Name nameAt(std::string_view s, std::size_t i) {
    const std::size_t end = std::min(s.find_first_of(" \t\r\n,[]{}", i + 1), s.size());
    const std::string_view full = s.substr(i + 1, end - i - 1);
    std::size_t n = 0;
    while (n < full.size() && (isAsciiAlnum(static_cast<unsigned char>(full[n])) || full[n] == '_' || full[n] == '-'))
        ++n;
    return {full, full.substr(0, n)};
}

// Whether the word at s[i] may read as `kind` or Secret once substituted: it begins with
// either, or with a first part of either (none too) followed by a marker. A marker behind
// other bytes cannot make either word, and letters behind a marker belong to its base64.
bool isSpellingWordAt(std::string_view s, std::size_t i) {
    const std::string_view w = s.substr(i);
    if (w.starts_with(kKind) || w.starts_with(kSecret)) return true;
    for (std::string_view word : {kKind, kSecret}) {
        for (std::size_t n = 0; n < word.size(); ++n) {
            if (w.substr(0, n) == word.substr(0, n) && w.substr(n).starts_with(age::kMarker)) return true;
        }
    }
    return false;
}

// Whether, behind s[i], what may stand before a scalar (blanks, line breaks, indicators,
// quotes, tags, comments) is followed by a word that may read as `kind` or Secret.
// commentEnd remembers where the last comment skipped ended, so that comments met again
// cost nothing.
bool spellingFollows(std::string_view s, std::size_t i, std::size_t& commentStart, std::size_t& commentEnd) {
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (s.compare(i, age::kMarker.size(), age::kMarker) == 0) return true;
        if (const std::size_t n = yaml::lineBreakAt(s, i); n > 0) {
            i += n;
        } else if (c == ' ' || c == '\t' || isGapByte(c)) {
            ++i;
        } else if (c == '\\' && escapedBreakAt(s, i) > 0) {
            i += escapedBreakAt(s, i);
        } else if (c == '!') {
            i = std::min(s.find_first_of(" \t\r\n,[]{}", i), s.size());
        } else if (c == '#') {
            if (i < commentStart || i >= commentEnd) {
                commentStart = i;
                commentEnd = i;
                while (commentEnd < s.size() && yaml::lineBreakAt(s, commentEnd) == 0) ++commentEnd;
            }
            i = commentEnd;
        } else {
            return isSpellingWordAt(s, i);
        }
    }
    return false;
}

// The names of the document's anchors (see Name), all of them or only those of a node that
// may read as `kind` or Secret.
struct Anchors {
    std::unordered_set<std::string_view> full, alnum;
};
Anchors anchorsOf(std::string_view doc, bool all) {
    Anchors out;
    std::size_t commentStart = 0, commentEnd = 0;
    for (std::size_t i = doc.find('&'); i != std::string_view::npos && i < doc.size(); i = doc.find('&', i)) {
        const Name n = nameAt(doc, i);
        i += 1 + n.full.size();  // an "&" inside a name is part of it
        if (!all && !spellingFollows(doc, i, commentStart, commentEnd)) continue;
        if (!n.full.empty()) out.full.insert(n.full);
        if (!n.alnum.empty()) out.alnum.insert(n.alnum);
    }
    return out;
}

// Whether an alias in s may name an anchor of the document whose node may read as `kind` or
// Secret. Where the document holds an escape or a tag that may make a letter, the anchored
// node may be spelled by them: any anchor counts then.
bool hasAliasOfASpelling(std::string_view doc, std::string_view s) {
    if (s.find('*') == std::string_view::npos) return false;
    const Anchors anchors = anchorsOf(doc, hasLetterEscape(doc) || hasBinaryTag(doc));
    for (std::size_t i = s.find('*'); i != std::string_view::npos && i < s.size(); i = s.find('*', i)) {
        const Name n = nameAt(s, i);
        if ((!n.full.empty() && anchors.full.contains(n.full)) || (!n.alnum.empty() && anchors.alnum.contains(n.alnum))) {
            return true;
        }
        i += 1 + n.full.size();
    }
    return false;
}

// Where the text stands in an entry, as far as the bytes tell: nothing that ties a spelling
// of `kind` to a value, such a spelling with only what may stand before its indicator behind
// it, or that and a `:` indicator. Only a `:` makes a word the value of a key: words that
// merely follow one another (sequence entries, a value and the next entry) are no entry.
enum class Tie : std::uint8_t { None, Key, Value };

// The end of a block scalar header whose indicator is at s[i]: its indentation digit and
// chomping indicator, in either order.
std::size_t blockHeaderEnd(std::string_view s, std::size_t i) {
    ++i;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '+' || s[i] == '-')) ++i;
    return i;
}

// Whether text that libyaml's scanner did not read may hold a Secret for some YAML reader.
// Sound by construction, generous on purpose: any reader spells the key `kind` and the value
// Secret from the bytes as they stand unless an escape, a !!binary tag, another encoding or
// the marker's plaintext makes them; an alias or a merge key only repeats a node spelled
// elsewhere in the document. So the text may be a Secret when
//  1. it holds an escape that may make a letter of the two words (\x, \u or \U of one, an
//     escaped line break behind a first part of one), a tag that may name !!binary, a NUL
//     byte or a UTF-16 byte order mark; or
//  2. it holds an alias whose name an anchor of the document has, where that anchor's node
//     may read as `kind` or Secret (by rule 3's reading of what follows it; any anchor where
//     the document holds an escape or a tag of rule 1); or
//  3. the bytes "kind" or a marker (with its base64) is followed by a `:` and then by a word
//     that is "Secret" (not followed by a letter or digit) or holds a marker, with nothing
//     else on either side of the `:` but blanks, line breaks, escaped line breaks, indicators
//     (? | > + - { [ and a block scalar header's digit), quotes, comments, anchors and tags.
bool mayBeSecretBehind(std::string_view doc, std::size_t from) {
    const std::string_view s = doc.substr(from);
    if (hasLetterEscape(s) || hasBinaryTag(s) || s.find('\0') != std::string_view::npos ||
        s.find("\xFF\xFE") != std::string_view::npos || s.find("\xFE\xFF") != std::string_view::npos) {
        return true;
    }
    if (hasAliasOfASpelling(doc, s)) return true;
    Tie tie = Tie::None;            // what the bytes since the last word tie
    Tie commentCarry = Tie::None;   // the tie when a comment began: it holds to the line's end
    Tie propertyCarry = Tie::None;  // the tie when an anchor or a tag began: it holds to the next blank
    bool inWord = false;            // inside a run of other bytes
    Tie wordTie = Tie::None;        // the tie when that word began
    for (std::size_t i = 0; i < s.size();) {
        if (s.compare(i, age::kMarker.size(), age::kMarker) == 0) {
            if (tie == Tie::Value || (inWord && wordTie == Tie::Value)) return true;
            i = base64RunEnd(s, i + age::kMarker.size());
            tie = Tie::Key;
            inWord = false;
            continue;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (const std::size_t n = yaml::lineBreakAt(s, i); n > 0) {
            tie = std::max({tie, commentCarry, propertyCarry});
            commentCarry = propertyCarry = Tie::None;
            inWord = false;
            i += n;
            continue;
        }
        if (c == '\\' && escapedBreakAt(s, i) > 0) {
            // Joins the lines: what stands on either side may be one word's parts, or gap.
            inWord = false;
            i += escapedBreakAt(s, i);
            continue;
        }
        if (c == ' ' || c == '\t') {
            tie = std::max(tie, propertyCarry);
            propertyCarry = Tie::None;
            inWord = false;
            ++i;
            continue;
        }
        if (c == '|' || c == '>') {
            inWord = false;
            i = blockHeaderEnd(s, i);
            continue;
        }
        // A digit is gap only in a block scalar header (above): elsewhere it is a word.
        if (isGapByte(c) && !(c >= '0' && c <= '9')) {
            if (c == ':' && tie == Tie::Key) tie = Tie::Value;
            inWord = false;
            ++i;
            continue;
        }
        if (s.compare(i, kKind.size(), kKind) == 0) {
            tie = Tie::Key;
            inWord = false;
            i += kKind.size();
            continue;
        }
        if (!inWord) {
            inWord = true;
            wordTie = tie;
            if (c == '#') commentCarry = tie;
            if (c == '&' || c == '!') propertyCarry = tie;
            if (tie == Tie::Value && s.compare(i, kSecret.size(), kSecret) == 0 &&
                (i + kSecret.size() == s.size() || !isAsciiAlnum(static_cast<unsigned char>(s[i + kSecret.size()])))) {
                return true;
            }
        }
        tie = Tie::None;
        ++i;
    }
    return false;
}

}  // namespace

bool mayBeSecret(std::string_view doc) {
    const yaml::EntryScan scan = yaml::scanForEntry(doc, {mayBeKindKey, mayBeSecretKind, kMaxScanFlowDepth});
    return scan.found || (scan.unread < doc.size() && mayBeSecretBehind(doc, scan.unread));
}

}  // namespace decrypt
