// SPDX-License-Identifier: Apache-2.0
// Style analysis: one pass over a string's characters tells which written styles it allows.
#include "yaml/writer_style.hpp"

#include "text/text.hpp"
#include "yaml/scalar.hpp"

namespace yaml::detail {
namespace {

bool isIndicator(char c) {
    switch (c) {
        case '#': case ',': case '[': case ']': case '{': case '}': case '&': case '*':
        case '!': case '|': case '>': case '\'': case '"': case '%': case '@': case '`':
            return true;
        default:
            return false;
    }
}

// After the first character, printable ASCII other than these tells analyze() nothing
// beyond "not white space".
constexpr ByteSet kQuietInAnalysis = byteRange(0x21, 0x7E, ":#");

// A line break character or a blank at position i, which after a document marker at the
// start of a line makes it one.
bool breakOrBlankAt(std::string_view s, std::size_t i) {
    if (i >= s.size()) return false;
    return s[i] == ' ' || s[i] == '\t' || lineBreakAt(s, i) > 0;
}

Analysis analyze(std::string_view s) {
    Analysis a;
    bool blockIndicators = s.starts_with("---") || s.starts_with("...");
    bool tab = false, special = false;
    bool leadingSpace = false, leadingBreak = false, trailingSpace = false, trailingBreak = false;
    bool breakSpace = false, spaceBreak = false;
    // A line that a break starts with "---" or "..." and a blank or break: in quotes, a
    // reader would take it for a document marker.
    bool breakMarker = false;
    bool precededByWhitespace = true, previousSpace = false, previousBreak = false;
    for (std::size_t i = 0; i < s.size();) {
        if (i > 0 && kQuietInAnalysis[static_cast<unsigned char>(s[i])]) {
            i = skipQuiet(s, i + 1, kQuietInAnalysis);
            previousSpace = previousBreak = precededByWhitespace = false;
            continue;
        }
        const auto b = static_cast<unsigned char>(s[i]);
        const text::Rune r = b < 0x80 ? text::Rune{b, 1, true} : text::decodeRune(s, i);
        if (!r.valid) return Analysis{.validUtf8 = false};
        char32_t c = r.cp;
        std::size_t next = i + r.width;
        bool followedByBlank = next >= s.size() || s[next] == ' ' || s[next] == '\t';
        if (i == 0) {
            if (c < 0x80 && isIndicator(static_cast<char>(c))) blockIndicators = true;
            if ((c == U'?' || c == U':' || c == U'-') && followedByBlank) blockIndicators = true;
        } else if ((c == U':' && followedByBlank) || (c == U'#' && precededByWhitespace)) {
            blockIndicators = true;
        }
        if (c == U'\t') {
            tab = true;
        } else if (!isPrintable(c)) {
            special = true;
        }
        if (c == U' ') {
            leadingSpace |= i == 0;
            trailingSpace |= next == s.size();
            breakSpace |= previousBreak;
            previousSpace = true;
            previousBreak = false;
        } else if (isLineBreak(c)) {
            a.multiline = true;
            a.hasLineFeed |= c == U'\n';
            leadingBreak |= i == 0;
            trailingBreak |= next == s.size();
            spaceBreak |= previousSpace;
            const std::string_view after = s.substr(next);
            breakMarker |= (after.starts_with("---") || after.starts_with("...")) && breakOrBlankAt(s, next + 3);
            previousSpace = false;
            previousBreak = true;
        } else {
            previousSpace = previousBreak = false;
        }
        precededByWhitespace = c == U' ' || c == U'\t' || c == 0 || isLineBreak(c);
        i = next;
    }
    a.plainAllowed = !(leadingSpace || leadingBreak || trailingSpace || trailingBreak || breakSpace || spaceBreak ||
                       tab || special || a.multiline || blockIndicators);
    a.singleAllowed = !(breakSpace || spaceBreak || tab || special || breakMarker);
    a.literalAllowed = !(trailingSpace || spaceBreak || special);
    return a;
}

// Texts that a reader would not take for a string when written plain: the typed forms,
// every text of a number's form (also those this reader keeps as strings, such as _1 or
// 1e400, which other readers type), the YAML 1.1 words and sexagesimal numbers that
// older readers still type, and the merge key.
bool readsAsOtherType(std::string_view s) {
    return s.empty() || s == "<<" || detail::readsAsNonString(s) || detail::hasNumericForm(s) ||
           detail::isYaml11Form(s);
}

}  // namespace

StringForm classify(std::string_view s) {
    StringForm f{Style::Plain, analyze(s), {}};
    if (!f.analysis.validUtf8) {
        f.style = Style::Binary;
        f.binary = text::base64Encode(s);
        f.analysis.multiline = f.binary.size() >= kBinaryLine;
        return f;
    }
    const Analysis& a = f.analysis;
    if (a.hasLineFeed) {
        f.style = a.literalAllowed ? Style::Literal : Style::DoubleQuoted;
    } else if (readsAsOtherType(s)) {
        f.style = Style::DoubleQuoted;
    } else if (a.plainAllowed) {
        f.style = Style::Plain;
    } else if (a.singleAllowed) {
        f.style = Style::SingleQuoted;
    } else {
        f.style = Style::DoubleQuoted;
    }
    return f;
}

}  // namespace yaml::detail
