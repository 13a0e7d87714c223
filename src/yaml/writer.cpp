// The writer: one fixed block form for every tree. It follows Go's yaml.v3 encoder at
// indentation 4 with unlimited line width, the form Kubernetes tooling commonly writes,
// except that a block scalar's indentation indicator always states the real offset of
// its content and also stands before a leading tab, so that every written text reads
// back as the same tree.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/text.hpp"
#include "yaml/key_order.hpp"
#include "yaml/scalar.hpp"
#include "yaml/yaml.hpp"

namespace yaml {
namespace {

// Longest key written as a simple "key: value" line.
constexpr std::size_t kMaxSimpleKey = 128;
// Width of the lines of a long !!binary text.
constexpr std::size_t kBinaryLine = 70;

bool isBreak(char32_t c) { return c == U'\n' || c == U'\r' || c == 0x85 || c == 0x2028 || c == 0x2029; }

// Characters that a YAML text may hold unescaped.
bool isPrintable(char32_t c) {
    return c == U'\n' || (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF);
}

bool isIndicator(char c) {
    switch (c) {
        case '#': case ',': case '[': case ']': case '{': case '}': case '&': case '*':
        case '!': case '|': case '>': case '\'': case '"': case '%': case '@': case '`':
            return true;
        default:
            return false;
    }
}

// Sets of "quiet" bytes: bytes that a loop over a text can pass over as a run because
// none of them changes what the loop does, so that long texts are not decoded character
// by character.
using ByteSet = std::array<bool, 256>;

// The bytes from `first` to `last` except those in `except`.
constexpr ByteSet byteRange(unsigned char first, unsigned char last, std::string_view except) {
    ByteSet set{};
    for (unsigned c = first; c <= last; ++c) set[c] = except.find(static_cast<char>(c)) == std::string_view::npos;
    return set;
}

// The first position from i whose byte is not in quiet, or s.size().
std::size_t skipQuiet(std::string_view s, std::size_t i, const ByteSet& quiet) {
    while (i < s.size() && quiet[static_cast<unsigned char>(s[i])]) ++i;
    return i;
}

// After the first character, printable ASCII other than these tells analyze() nothing
// beyond "not white space".
constexpr ByteSet kQuietInAnalysis = byteRange(0x21, 0x7E, ":#");
// Bytes that cannot begin a line break: all but "\n", "\r" and the lead bytes of
// U+0085 (C2 85) and U+2028, U+2029 (E2 80 A8, E2 80 A9). None of them ends a run in
// the middle of a character, as those four never continue one.
constexpr ByteSet kQuietInLiteral = byteRange(0x00, 0xFF, "\n\r\xC2\xE2");
constexpr ByteSet kQuietInDoubleQuoted = byteRange(0x20, 0x7E, "\"\\");

// A line break character or a blank at position i, which after a document marker at the
// start of a line makes it one.
bool breakOrBlankAt(std::string_view s, std::size_t i) {
    if (i >= s.size()) return false;
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return true;
    const std::string_view rest = s.substr(i);
    return rest.starts_with("\xC2\x85") || rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9");
}

enum class Style : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Binary };

// Which styles a text allows, from one pass over its characters.
struct Analysis {
    bool validUtf8 = true;  // when false, the rest is not filled in
    bool hasLineFeed = false;
    bool multiline = false;  // any line break character
    bool plainAllowed = true;
    bool singleAllowed = true;
    bool literalAllowed = true;
};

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
        } else if (isBreak(c)) {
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
        precededByWhitespace = c == U' ' || c == U'\t' || c == 0 || isBreak(c);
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

struct StringForm {
    Style style;
    Analysis analysis;
    std::string binary;  // base64 of the bytes, for Style::Binary
};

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

// A child collection or block scalar of a sequence goes two columns right, past "- ";
// in a mapping it goes to the next multiple of four.
int childIndent(int parent, bool parentIsSequence) { return parentIsSequence ? parent + 2 : (parent / 4 + 1) * 4; }

class Writer {
public:
    std::string take() { return std::move(out_); }
    void writeDocument(const Mapping& top);

private:
    struct Frame {
        const Sequence* seq = nullptr;
        const Mapping* map = nullptr;
        const TypedMapping* typed = nullptr;
        std::vector<std::size_t> order;  // entries of a mapping in written order
        std::size_t size = 0;
        std::size_t next = 0;
        int indent = 0;
        bool inlineFirst = false;   // the first entry continues the current line
        bool valuePending = false;  // a collection key was written; its ": value" is due
    };

    void pad(int n) {
        if (n > 0) out_.append(static_cast<std::size_t>(n), ' ');
    }
    // Room for a scalar of n bytes and what follows it. Appending a scalar much longer than
    // the text so far leaves the buffer exactly full, and the next byte would double it.
    void reserveFor(std::size_t n) {
        const std::size_t need = out_.size() + n + n / 8 + 64;
        if (need > out_.capacity()) out_.reserve(std::max(need, out_.capacity() * 2));
    }
    void push(const Node& collection, int indent, bool inlineFirst);
    void writeEntry(Frame& f);
    // Writes a key; gives true when it took the explicit "? key" / ":" form.
    bool writeStringKey(std::string_view key, int indent);
    // Writes what follows a "key:", ":" or "-" indicator that stands at column indent.
    // sameLine: a collection starts on the indicator's line (after "-" or an explicit ":").
    void writeAfterIndicator(const Node& v, int indent, int child, bool sameLine);
    // Writes a scalar at the cursor; gives true when it was a block that ended its line.
    bool writeScalar(const Node& v, int indent, int child);
    bool writeString(std::string_view s, const StringForm& form, int indent, int child);
    void writeNonString(const Node& v);
    void writeFloat(double d);
    void writeTimestamp(const Timestamp& t);
    void writeSingleQuoted(std::string_view s);
    void writeDoubleQuoted(std::string_view s);
    void writeLiteral(std::string_view s, int indent, int child);

    std::string out_;
    std::vector<Frame> stack_;
};

void Writer::writeDocument(const Mapping& top) {
    if (top.empty()) {
        out_ = "{}\n";
        return;
    }
    Frame f;
    f.map = &top;
    f.size = top.size();
    f.order = detail::sortedOrder(top);
    stack_.push_back(std::move(f));
    while (!stack_.empty()) {
        Frame& cur = stack_.back();
        if (!cur.valuePending && cur.next == cur.size) {
            stack_.pop_back();
            continue;
        }
        writeEntry(cur);  // may push, after which cur is stale
    }
}

void Writer::push(const Node& collection, int indent, bool inlineFirst) {
    Frame f;
    f.indent = indent;
    f.inlineFirst = inlineFirst;
    if (const auto* s = collection.get_if<Sequence>()) {
        f.seq = s;
        f.size = s->size();
    } else if (const auto* m = collection.get_if<Mapping>()) {
        f.map = m;
        f.size = m->size();
        f.order = detail::sortedOrder(*m);
    } else if (const auto* t = collection.get_if<TypedMapping>()) {
        f.typed = t;
        f.size = t->size();
        f.order = detail::sortedOrder(*t);
    }
    stack_.push_back(std::move(f));
}

bool isCollection(const Node& n) {
    const Kind k = n.kind();
    return k == Kind::Sequence || k == Kind::Mapping || k == Kind::TypedMapping;
}

bool isEmptyCollection(const Node& n) {
    if (const auto* s = n.get_if<Sequence>()) return s->empty();
    if (const auto* m = n.get_if<Mapping>()) return m->empty();
    if (const auto* t = n.get_if<TypedMapping>()) return t->empty();
    return false;
}

void Writer::writeEntry(Frame& f) {
    const int p = f.indent;
    const int c = childIndent(p, f.seq != nullptr);
    if (f.valuePending) {
        // The value that belongs to a collection key written in the explicit form.
        f.valuePending = false;
        const Node& value = (*f.typed)[f.order[f.next - 1]].second;
        pad(p);
        out_ += ':';
        writeAfterIndicator(value, p, c, true);
        return;
    }
    const std::size_t k = f.next++;
    if (k != 0 || !f.inlineFirst) pad(p);
    if (f.seq) {
        out_ += '-';
        writeAfterIndicator((*f.seq)[k], p, c, true);
        return;
    }
    if (f.map) {
        const auto& e = (*f.map)[f.order[k]];
        const bool explicitForm = writeStringKey(e.first, p);
        writeAfterIndicator(e.second, p, c, explicitForm);
        return;
    }
    const auto& e = (*f.typed)[f.order[k]];
    const Node& key = e.first;
    bool explicitForm = false;
    if (const auto* s = key.get_if<std::string>()) {
        explicitForm = writeStringKey(*s, p);
    } else if (isCollection(key) && !isEmptyCollection(key)) {
        // Only a hand-built tree has these; they take the explicit form like long keys.
        out_ += '?';
        f.valuePending = true;
        pad(c - p - 1);
        push(key, c, true);  // f is stale from here on
        return;
    } else {
        writeScalar(key, p, c);
        out_ += ':';
    }
    writeAfterIndicator(e.second, p, c, explicitForm);
}

bool Writer::writeStringKey(std::string_view key, int indent) {
    const int c = childIndent(indent, false);
    const StringForm form = classify(key);
    if (key.size() <= kMaxSimpleKey && !form.analysis.multiline) {
        writeString(key, form, indent, c);
        out_ += ':';
        return false;
    }
    out_ += "? ";
    if (!writeString(key, form, indent, c)) out_ += '\n';
    pad(indent);
    out_ += ':';
    return true;
}

void Writer::writeAfterIndicator(const Node& v, int indent, int child, bool sameLine) {
    if (!isCollection(v)) {
        out_ += ' ';
        if (!writeScalar(v, indent, child)) out_ += '\n';
        return;
    }
    if (isEmptyCollection(v)) {
        out_ += v.kind() == Kind::Sequence ? " []\n" : " {}\n";
        return;
    }
    if (sameLine) {
        pad(child - indent - 1);  // the indicator took the column at indent
    } else {
        out_ += '\n';
    }
    push(v, child, sameLine);
}

bool Writer::writeScalar(const Node& v, int indent, int child) {
    if (const auto* s = v.get_if<std::string>()) return writeString(*s, classify(*s), indent, child);
    if (isCollection(v)) {
        // Only an empty collection reaches here, as a key.
        out_ += v.kind() == Kind::Sequence ? "[]" : "{}";
        return false;
    }
    writeNonString(v);
    return false;
}

bool Writer::writeString(std::string_view s, const StringForm& form, int indent, int child) {
    reserveFor(form.style == Style::Binary ? form.binary.size() : s.size());
    switch (form.style) {
        case Style::Plain: out_ += s; return false;
        case Style::SingleQuoted: writeSingleQuoted(s); return false;
        case Style::DoubleQuoted: writeDoubleQuoted(s); return false;
        case Style::Literal: writeLiteral(s, indent, child); return true;
        case Style::Binary:
            out_ += "!!binary ";
            if (form.binary.size() < kBinaryLine) {
                out_ += form.binary;
                return false;
            }
            out_ += "|\n";
            for (std::size_t i = 0; i < form.binary.size(); i += kBinaryLine) {
                pad(child);
                out_.append(std::string_view(form.binary).substr(i, kBinaryLine));
                out_ += '\n';
            }
            return true;
    }
    return false;
}

void Writer::writeNonString(const Node& v) {
    char buf[32];
    switch (v.kind()) {
        case Kind::Null: out_ += "null"; break;
        case Kind::Bool: out_ += *v.get_if<bool>() ? "true" : "false"; break;
        case Kind::Int: {
            auto r = std::to_chars(buf, buf + sizeof buf, *v.get_if<std::int64_t>());
            out_.append(buf, r.ptr);
            break;
        }
        case Kind::Uint: {
            auto r = std::to_chars(buf, buf + sizeof buf, *v.get_if<std::uint64_t>());
            out_.append(buf, r.ptr);
            break;
        }
        case Kind::Float: writeFloat(*v.get_if<double>()); break;
        case Kind::Timestamp: writeTimestamp(*v.get_if<Timestamp>()); break;
        default: break;
    }
}

// The shortest digits that read back as the same double, laid out like Go's %g:
// positional for decimal exponents -4 to 5, else d.ddde±XX.
void Writer::writeFloat(double d) {
    if (std::isnan(d)) {
        out_ += ".nan";
        return;
    }
    if (std::isinf(d)) {
        out_ += d < 0 ? "-.inf" : ".inf";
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
        out_ += sci;
        return;
    }
    std::string_view mantissa = sci.substr(0, e);
    if (mantissa.front() == '-') {
        out_ += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char ch : mantissa)
        if (ch != '.') digits += ch;
    if (exponent < 0) {
        out_ += "0.";
        out_.append(static_cast<std::size_t>(-exponent - 1), '0');
        out_ += digits;
        return;
    }
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
        out_ += digits;
        out_.append(whole - digits.size(), '0');
    } else {
        out_.append(digits, 0, whole);
        out_ += '.';
        out_.append(digits, whole);
    }
}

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

// RFC 3339 with the fraction only when it is not zero (as Go's RFC3339Nano layout).
void Writer::writeTimestamp(const Timestamp& t) {
    appendDigits(out_, t.year, 4);
    out_ += '-';
    appendDigits(out_, t.month, 2);
    out_ += '-';
    appendDigits(out_, t.day, 2);
    if (t.dateOnly) {
        out_ += "T00:00:00Z";
        return;
    }
    out_ += 'T';
    appendDigits(out_, t.hour, 2);
    out_ += ':';
    appendDigits(out_, t.minute, 2);
    out_ += ':';
    appendDigits(out_, t.second, 2);
    if (t.nanosecond > 0) {
        std::string frac;
        appendDigits(frac, t.nanosecond, 9);
        while (frac.back() == '0') frac.pop_back();
        out_ += '.';
        out_ += frac;
    }
    const int minutes = t.offsetSeconds / 60;
    if (minutes == 0) {
        out_ += 'Z';
        return;
    }
    out_ += minutes < 0 ? '-' : '+';
    const int m = minutes < 0 ? -minutes : minutes;
    appendDigits(out_, m / 60, 2);
    out_ += ':';
    appendDigits(out_, m % 60, 2);
}

// Line breaks other than "\n" (U+2028, U+2029) are written as they are with nothing
// added after them: a reader that takes them for line breaks keeps them as they are, and
// one that does not (YAML 1.2) reads no indentation into the value.
void Writer::writeSingleQuoted(std::string_view s) {
    out_ += '\'';
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t quote = std::min(s.find('\'', i), s.size());
        out_.append(s, i, quote - i);
        if (quote == s.size()) break;
        out_ += "''";
        i = quote + 1;
    }
    out_ += '\'';
}

void Writer::writeDoubleQuoted(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out_ += '"';
    for (std::size_t i = 0; i < s.size();) {
        // The run of characters written as they are: quiet ASCII and printable others.
        const std::size_t start = i;
        text::Rune r{};
        while (true) {
            i = skipQuiet(s, i, kQuietInDoubleQuoted);
            if (i == s.size()) break;
            r = text::decodeRune(s, i);
            if (r.cp < 0x80 || !isPrintable(r.cp) || isBreak(r.cp)) break;
            i += r.width;
        }
        out_.append(s, start, i - start);
        if (i == s.size()) break;
        const char32_t c = r.cp;
        i += r.width;
        out_ += '\\';
        switch (c) {
            case 0x00: out_ += '0'; break;
            case 0x07: out_ += 'a'; break;
            case 0x08: out_ += 'b'; break;
            case 0x09: out_ += 't'; break;
            case 0x0A: out_ += 'n'; break;
            case 0x0B: out_ += 'v'; break;
            case 0x0C: out_ += 'f'; break;
            case 0x0D: out_ += 'r'; break;
            case 0x1B: out_ += 'e'; break;
            case U'"': out_ += '"'; break;
            case U'\\': out_ += '\\'; break;
            case 0x85: out_ += 'N'; break;
            case 0x2028: out_ += 'L'; break;
            case 0x2029: out_ += 'P'; break;
            default: {
                int digits = 8;
                if (c <= 0xFF) {
                    out_ += 'x';
                    digits = 2;
                } else if (c <= 0xFFFF) {
                    out_ += 'u';
                    digits = 4;
                } else {
                    out_ += 'U';
                }
                for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out_ += kHex[(c >> shift) & 0xF];
            }
        }
    }
    out_ += '"';
}

// "|", an indentation indicator when the content begins with a space, a tab or a line
// break (the columns from the holder's indentation to the content's), and the chomping
// indicator: "-" without a final line break, "+" to keep more than one.
void Writer::writeLiteral(std::string_view s, int indent, int child) {
    out_ += '|';
    const char32_t first = text::decodeRune(s, 0).cp;
    // A leading tab needs the indicator too: without one, a reader that detects the
    // indentation takes the tab for indentation and rejects the block.
    if (first == U' ' || first == U'\t' || isBreak(first)) out_ += static_cast<char>('0' + (child - indent));
    std::size_t last = s.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(s[last]) & 0xC0) == 0x80) --last;
    if (!isBreak(text::decodeRune(s, last).cp)) {
        out_ += '-';
    } else if (last == 0) {
        out_ += '+';
    } else {
        std::size_t prev = last - 1;
        while (prev > 0 && (static_cast<unsigned char>(s[prev]) & 0xC0) == 0x80) --prev;
        if (isBreak(text::decodeRune(s, prev).cp)) out_ += '+';
    }
    out_ += '\n';
    bool atLineStart = true;
    for (std::size_t i = 0; i < s.size();) {
        if (const std::size_t end = skipQuiet(s, i, kQuietInLiteral); end > i) {
            if (atLineStart) pad(child);
            atLineStart = false;
            out_.append(s, i, end - i);
            i = end;
            continue;
        }
        text::Rune r = text::decodeRune(s, i);
        if (isBreak(r.cp)) {
            atLineStart = true;
        } else {
            if (atLineStart) pad(child);
            atLineStart = false;
        }
        out_.append(s, i, r.width);
        i += r.width;
    }
    // After a final U+2028 or U+2029 the next line follows directly, as in Go's emitter.
    if (!atLineStart) out_ += '\n';
}

}  // namespace

std::string encode(const Mapping& mapping) {
    Writer w;
    w.writeDocument(mapping);
    return w.take();
}

}  // namespace yaml
