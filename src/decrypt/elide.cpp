// SPDX-License-Identifier: Apache-2.0
#include "decrypt/elide.hpp"

#include <algorithm>
#include <array>
#include <random>

#include "age/age.hpp"
#include "decrypt/internal.hpp"
#include "decrypt/value.hpp"
#include "text/text.hpp"

namespace decrypt {

namespace {

constexpr std::size_t kTagChars = 12;   // of the random tag: 72 random bits
constexpr std::size_t kNumberSize = 6;  // base64 digits of a run's number
constexpr std::size_t kHandleSize = age::kMarker.size() + kTagChars + kNumberSize;
constexpr std::size_t kMaxRuns = std::size_t{1} << (6 * kNumberSize);
int digitValue(char c) {
    const std::uint8_t v = text::base64Value(c);
    return v == text::kNotBase64 ? -1 : v;
}

// A plain run's handle: a letter, so that a plain scalar of it reads as a string, as the run
// does; the tag; the run's number.
constexpr char kPlainLetter = 'P';
constexpr std::size_t kPlainHandleSize = 1 + kTagChars + kNumberSize;
// Plain runs shorter than this stay in the text: libyaml's copy of them is small.
constexpr std::size_t kPlainMin = std::size_t{4} << 10;
static_assert(kPlainMin >= kPlainHandleSize);

// The characters of a plain run besides the blanks between them: none of them means
// anything to a YAML reader where it stands between two others (an indicator counts only at
// the start of a token, and a run starts with a letter), nor escapes or folds anything.
constexpr std::array<bool, 256> kPlainByte = [] {
    std::array<bool, 256> t{};
    for (unsigned c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
    for (unsigned c = '0'; c <= '9'; ++c) t[c] = true;
    for (char c : std::string_view("+/=._-")) t[static_cast<unsigned char>(c)] = true;
    return t;
}();

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether a scalar may begin right behind c: a blank, a line break, a quote or a flow
// indicator that opens an entry. A marked run behind any other byte continues a text.
bool opensScalar(char c) {
    switch (c) {
        case ' ':
        case '\t':
        case '\n':
        case '\r':
        case '"':
        case '\'':
        case '[':
        case '{':
        case ',': return true;
        default: return false;
    }
}

// Whether a plain run may begin at doc[at]. A letter: an untagged plain scalar that begins
// with one reads as a string (the forms of null, booleans, numbers and timestamps begin with
// a digit, a sign, "." or "~", or are a few letters long). Behind a blank, a line break, a
// quote or a flow indicator that opens an entry: a run behind another character is part of
// an anchor, an alias, a tag, an escape or a directive, where a handle could read otherwise.
bool plainMayBegin(std::string_view doc, std::size_t at) {
    if (!isLetter(doc[at])) return false;
    return at == 0 || opensScalar(doc[at - 1]);
}

// A literal block's content lines are cut out from this many bytes on, as plain runs are.
constexpr std::size_t kBlockMin = kPlainMin;
// A literal block's handle: a letter (a handle is never taken for a plain run's), the tag,
// the block's number.
constexpr char kBlockLetter = 'L';

bool isKeyByte(char c) { return isLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == '/'; }
// A printable ASCII byte other than the blank.
bool isVisible(char c) { return c > ' ' && c < '\x7F'; }

// Whether doc[lineStart, lineEnd) is the header of a literal block of the one shape that is
// cut out: indentation k, then a plain key of letters, digits and "_-./" (not beginning with
// one of "-./") and ": ", or "- "; then "|" or "|-" and the line's end. Nothing else on it: no
// tag, anchor or comment, no indentation indicator, and no "|+", which would keep trailing
// lines. Gives k.
std::optional<std::size_t> literalHeader(std::string_view doc, std::size_t lineStart, std::size_t lineEnd) {
    std::string_view line = doc.substr(lineStart, lineEnd - lineStart);
    const std::size_t k = line.find_first_not_of(' ');
    if (k == std::string_view::npos) return std::nullopt;
    line.remove_prefix(k);
    if (line.starts_with("- ")) {
        line.remove_prefix(2);
    } else {
        if (line.empty() || !(isLetter(line[0]) || (line[0] >= '0' && line[0] <= '9') || line[0] == '_'))
            return std::nullopt;
        std::size_t key = 0;
        while (key < line.size() && isKeyByte(line[key])) ++key;
        if (line.substr(key, 2) != ": ") return std::nullopt;
        line.remove_prefix(key + 2);
    }
    if (line != "|" && line != "|-") return std::nullopt;
    return k;
}

// The content lines of a literal block whose header line ends at headerEnd (a line break)
// and has indentation k, when they are of the one shape that reads the same with a handle in
// their place: every line begins with at least the blanks of the first (n of them, more than
// k), holds printable ASCII alone (no tab, no CR) and more than blanks; behind the last comes
// the document's end or a line indented less than n that is not blank. The reader then
// takes n as the block's indentation (the collection around the header is indented k at
// most), every line as it stands less its first n bytes, and ends the block where it ends
// here; one line of n blanks and a handle reads as the handle, ended alike. Gives the lines
// (without the line break behind the last) and n.
struct LiteralLines {
    std::size_t begin, end, indent;
};
std::optional<LiteralLines> literalLines(std::string_view doc, std::size_t headerEnd, std::size_t k) {
    const std::size_t begin = headerEnd + 1;
    std::size_t n = 0;
    while (begin + n < doc.size() && doc[begin + n] == ' ') ++n;
    if (n <= k || begin + n == doc.size() || !isVisible(doc[begin + n])) return std::nullopt;
    for (std::size_t at = begin;;) {
        std::size_t blanks = 0;
        while (at + blanks < doc.size() && doc[at + blanks] == ' ') ++blanks;
        if (at == doc.size()) return LiteralLines{begin, at - 1, n};
        if (blanks < n) {
            if (at + blanks == doc.size() || !isVisible(doc[at + blanks])) return std::nullopt;
            return LiteralLines{begin, at - 1, n};
        }
        if (at + blanks == doc.size() || !isVisible(doc[at + blanks])) return std::nullopt;
        std::size_t end = at + blanks;
        while (end < doc.size() && doc[end] != '\n') {
            if (doc[end] < ' ' || doc[end] >= '\x7F') return std::nullopt;
            ++end;
        }
        if (end == doc.size()) return LiteralLines{begin, end, n};
        at = end + 1;
    }
}

void appendNumber(std::string& out, std::size_t n) {
    for (std::size_t d = kNumberSize; d-- > 0;) out.push_back(text::kBase64Alphabet[(n >> (6 * d)) & 63]);
}

// The number at the end of a handle, when it is one of count.
std::optional<std::size_t> numberOf(std::string_view digits, std::size_t count) {
    std::size_t n = 0;
    for (char c : digits) {
        const int v = digitValue(c);
        if (v < 0) return std::nullopt;
        n = n * 64 + static_cast<std::size_t>(v);
    }
    if (n >= count) return std::nullopt;
    return n;
}

// A document that holds the tag drawn for it is known to one that could not know it once in
// 2^72 draws; past a few, the document is read as it stands rather than drawn for again.
constexpr int kMaxTagDraws = 4;

// Empty when the system gives no random numbers; the documents are then read as they stand.
std::string randomTag() {
    try {
        std::random_device device;
        std::string tag(kTagChars, 'A');
        for (char& c : tag) c = text::kBase64Alphabet[device() % 64];
        return tag;
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

std::optional<Elided> Elided::make(std::string_view document) {
    const DocText t = docText(document);
    const std::string_view doc = t.trimmed;
    // Runs are cut out as bytes: only where libyaml reads the text as UTF-8 (a UTF-16 or
    // UTF-32 byte order mark, or a NUL, makes it read other characters or stop).
    if (doc.starts_with("\xFF\xFE") || doc.starts_with("\xFE\xFF") || doc.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    if (doc.find('*') != std::string_view::npos) return std::nullopt;
    Elided e;
    e.lineBreak_ = t.lineBreak;
    // Whether the text from the last blank or line break up to here holds a "!": a run
    // there may be part of a tag, whose length counts towards a simple key's (tags are not in
    // the tree, so a key with such a tag could not be recognised there).
    bool bang = false;
    // Whether a "#" at a line's start or behind a blank came before on this line: a long
    // plain run behind it is most likely in a comment, where its handle would be missed.
    bool hash = false;
    // The plain run being read: where it began (npos: none), where its last non-blank
    // character ends, and whether it may be cut out at all.
    std::size_t plainBegin = std::string_view::npos;
    std::size_t plainEnd = 0;
    bool plainTaken = false;
    std::size_t runEnd = std::string_view::npos;  // the end of the last marked run
    std::size_t lineStart = 0;
    const auto endPlain = [&](bool touchesMarker) {
        if (plainBegin != std::string_view::npos && plainTaken && !touchesMarker && plainEnd - plainBegin >= kPlainMin) {
            e.plain_.push_back(doc.substr(plainBegin, plainEnd - plainBegin));
        }
        plainBegin = std::string_view::npos;
    };
    std::size_t marker = doc.find(age::kMarker);
    for (std::size_t i = 0; i < doc.size();) {
        if (i == marker) {
            if (bang) return std::nullopt;
            // A plain run that the marker continues, or that only blanks part from it, would
            // read as one string with the marked run.
            endPlain(true);
            const std::size_t end = base64RunEnd(doc, marker + age::kMarker.size());
            // A run shorter than its handle stays: the elided text is then never longer than
            // the document, so that the reader's bound on the written size (a multiple of the
            // text) can refuse the elided reading where it accepts the document, but never
            // the other way; a refused reading is read again as it stands. (The marker alone
            // stays anyway: its ":" means something else before a blank or a line end than
            // before a handle's characters.)
            if (end - marker >= kHandleSize) {
                // A value inside a longer text is replaced within the string that holds it,
                // where a handle would not be taken: such a document is read as it stands.
                if (marker > 0 && !opensScalar(doc[marker - 1])) return std::nullopt;
                e.runs_.push_back(doc.substr(marker, end - marker));
            }
            i = runEnd = end;  // a run holds neither blanks nor "!"
            marker = doc.find(age::kMarker, end);
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(doc[i]);
        if (kPlainByte[c]) {
            if (plainBegin == std::string_view::npos) {
                plainBegin = i;
                plainTaken = plainMayBegin(doc, i) && !bang && !hash && i != runEnd;
            }
            plainEnd = ++i;
            continue;
        }
        if (c == ' ') {
            // A blank inside a plain run that may be cut out belongs to it (its end stays at
            // the last other character); one behind any other ends it, so that a run may
            // begin behind it.
            if (!plainTaken) plainBegin = std::string_view::npos;
            bang = false;
            ++i;
            continue;
        }
        endPlain(false);
        if (c == '!') bang = true;
        if (c == '\t' || c == '\r') bang = false;
        if (c == '\n') bang = hash = false;
        if (c == '#' && (i == 0 || doc[i - 1] == ' ' || doc[i - 1] == '\t' || doc[i - 1] == '\n' || doc[i - 1] == '\r'))
            hash = true;
        if (c == '\n') {
            // A literal block's lines behind their header are cut out whole, unless a marker
            // stands in them (the marked run is then cut out as such, or the block read as it
            // stands). Its last line ends with the document or before a line break, which the
            // next turn takes, and which begins no header of its own.
            // Most lines end otherwise than a header: those are told by their last byte.
            const bool header =
                i > lineStart && (doc[i - 1] == '|' || (doc[i - 1] == '-' && i - 1 > lineStart && doc[i - 2] == '|'));
            const std::optional<std::size_t> k = header ? literalHeader(doc, lineStart, i) : std::nullopt;
            const std::optional<LiteralLines> lines = k ? literalLines(doc, i, *k) : std::nullopt;
            if (lines && lines->end - lines->begin >= std::max(kBlockMin, lines->indent + kPlainHandleSize) &&
                (marker == std::string_view::npos || marker >= lines->end)) {
                e.blocks_.push_back({doc.substr(lines->begin, lines->end - lines->begin), lines->indent});
                i = lineStart = lines->end;
                continue;
            }
            lineStart = i + 1;
        }
        ++i;
    }
    endPlain(false);
    if ((e.runs_.empty() && e.plain_.empty() && e.blocks_.empty()) || e.runs_.size() > kMaxRuns ||
        e.plain_.size() > kMaxRuns || e.blocks_.size() > kMaxRuns) {
        return std::nullopt;
    }
    // A tag that the text around the runs holds could be taken for a handle. One draw serves
    // the whole process; a document that holds it (which only one that knows it could) gets
    // a draw of its own.
    static const std::string kProcessTag = randomTag();
    e.tag_ = kProcessTag;
    for (int draw = 1; !e.tag_.empty(); ++draw) {
        if (e.build(doc)) return e;
        if (draw == kMaxTagDraws) break;
        e.tag_ = randomTag();
    }
    return std::nullopt;
}

std::optional<Elided::Cut> Elided::nextCut(const std::array<std::size_t, 3>& taken) const {
    // The marked runs, the plain runs and the blocks, each in the order of the text, taken
    // in that order.
    std::optional<Cut> next;
    const auto consider = [&](Kind kind, std::string_view cut) {
        if (!next || cut.data() < next->text.data()) next = Cut{kind, taken[static_cast<std::size_t>(kind)], cut};
    };
    if (taken[0] < runs_.size()) consider(Kind::Marked, runs_[taken[0]]);
    if (taken[1] < plain_.size()) consider(Kind::Plain, plain_[taken[1]]);
    if (taken[2] < blocks_.size()) consider(Kind::Block, blocks_[taken[2]].lines);
    return next;
}

template <class F>
void Elided::eachCut(F&& f) const {
    const char* rest = doc_.data();
    std::array<std::size_t, 3> taken{};
    for (;;) {
        const std::optional<Cut> cut = nextCut(taken);
        const char* end = cut ? cut->text.data() : doc_.data() + doc_.size();
        if (!f(std::string_view(rest, static_cast<std::size_t>(end - rest)), cut)) return;
        if (!cut) return;
        ++taken[static_cast<std::size_t>(cut->kind)];
        rest = cut->text.data() + cut->text.size();
    }
}

bool Elided::build(std::string_view doc) {
    doc_ = doc;
    size_ = doc.size() + runs_.size() * kHandleSize + plain_.size() * kPlainHandleSize + (lineBreak_ ? 1 : 0);
    for (std::string_view run : runs_) size_ -= run.size();
    for (std::string_view run : plain_) size_ -= run.size();
    for (const Block& b : blocks_) size_ += b.indent + kPlainHandleSize - b.lines.size();
    bool clean = true;
    eachCut([&](std::string_view between, const std::optional<Cut>&) {
        return clean = between.find(tag_) == std::string_view::npos;
    });
    return clean;
}

// The text with handles, piece by piece: the document's own bytes between the cuts, and each
// handle made when it is due.
class Elided::Source final : public yaml::PieceSource {
public:
    explicit Source(const Elided& e) : e_(e), rest_(e.doc_.data()) { handle_.reserve(kHandleSize); }

    bool next(std::string_view& piece) override {
        if (handleDue_) {
            handleDue_ = false;
            piece = handle_;
            return true;
        }
        if (done_) {
            if (!e_.lineBreak_ || lineBreakGiven_) return false;
            lineBreakGiven_ = true;
            piece = "\n";
            return true;
        }
        const std::optional<Cut> cut = e_.nextCut(taken_);
        const char* const end = e_.doc_.data() + e_.doc_.size();
        if (!cut) {
            done_ = true;
            piece = std::string_view(rest_, static_cast<std::size_t>(end - rest_));
            return true;
        }
        piece = std::string_view(rest_, static_cast<std::size_t>(cut->text.data() - rest_));
        // The handle before it was read whole: the reader asks for a piece only then.
        handle_.clear();
        switch (cut->kind) {
            case Kind::Marked: handle_.append(age::kMarker); break;
            case Kind::Plain: handle_.push_back(kPlainLetter); break;
            case Kind::Block:
                // One line at the block's indentation.
                handle_.append(e_.blocks_[cut->number].indent, ' ');
                handle_.push_back(kBlockLetter);
                break;
        }
        handle_.append(e_.tag_);
        appendNumber(handle_, cut->number);
        ++taken_[static_cast<std::size_t>(cut->kind)];
        handleDue_ = true;
        rest_ = cut->text.data() + cut->text.size();
        return true;
    }

private:
    const Elided& e_;
    const char* rest_;
    std::array<std::size_t, 3> taken_{};
    std::string handle_;
    bool handleDue_ = false;
    bool done_ = false;
    bool lineBreakGiven_ = false;
};

yaml::Decoded Elided::read() const {
    Source source(*this);
    return yaml::decode(source, size_);
}

std::string Elided::text() const {
    std::string out;
    out.reserve(size_);
    Source source(*this);
    for (std::string_view piece; source.next(piece);) out.append(piece);
    return out;
}

std::optional<std::size_t> Elided::handleNumber(std::string_view s, std::string_view prefix, std::size_t count) const {
    if (s.size() != prefix.size() + kTagChars + kNumberSize || !s.starts_with(prefix)) return std::nullopt;
    if (s.substr(prefix.size(), kTagChars) != tag_) return std::nullopt;
    return numberOf(s.substr(prefix.size() + kTagChars), count);
}

std::optional<std::size_t> Elided::runOf(std::string_view s) const { return handleNumber(s, age::kMarker, runs_.size()); }

std::optional<std::size_t> Elided::plainOf(std::string_view s) const {
    return handleNumber(s, std::string_view(&kPlainLetter, 1), plain_.size());
}

std::optional<std::size_t> Elided::blockOf(std::string_view s) const {
    // The handle, and the line break behind it where the block keeps its last one.
    if (s.ends_with('\n')) s.remove_suffix(1);
    return handleNumber(s, std::string_view(&kBlockLetter, 1), blocks_.size());
}

std::string Elided::blockValue(std::size_t block, bool lastBreak) const {
    const Block& b = blocks_[block];
    std::string value;
    value.reserve(b.lines.size() + 1);
    for (std::size_t at = 0; at < b.lines.size();) {
        std::size_t end = b.lines.find('\n', at);
        if (end == std::string_view::npos) end = b.lines.size();
        if (at != 0) value.push_back('\n');
        value.append(b.lines.substr(at + b.indent, end - at - b.indent));
        at = end + 1;
    }
    if (lastBreak) value.push_back('\n');
    return value;
}

std::optional<std::vector<Elided::Handle>> Elided::handles(yaml::Mapping& tree) const {
    std::vector<Handle> found;
    std::vector<unsigned char> seen(runs_.size());
    std::vector<yaml::Node*> plainNodes(plain_.size(), nullptr);
    std::vector<yaml::Node*> blockNodes(blocks_.size(), nullptr);
    struct Item {
        yaml::Node* node;
        bool key;  // the node is (part of) a key
    };
    std::vector<Item> stack;
    for (auto& [k, v] : tree) {
        if (k.find(tag_) != std::string::npos) return std::nullopt;
        stack.push_back({&v, false});
    }
    while (!stack.empty()) {
        const Item item = stack.back();
        stack.pop_back();
        if (auto* s = item.node->get_if<std::string>()) {
            if (s->find(tag_) == std::string::npos) continue;
            if (const auto plain = item.key ? std::nullopt : plainOf(*s)) {
                if (plainNodes[*plain] != nullptr) return std::nullopt;
                plainNodes[*plain] = item.node;
                continue;
            }
            if (const auto block = item.key ? std::nullopt : blockOf(*s)) {
                if (blockNodes[*block] != nullptr) return std::nullopt;
                blockNodes[*block] = item.node;
                continue;
            }
            const auto run = item.key ? std::nullopt : runOf(*s);
            // A run in two places (a merge may copy a value) is not shared out twice.
            if (!run || seen[*run]) return std::nullopt;
            seen[*run] = 1;
            found.push_back({item.node, *run});
        } else if (auto* m = item.node->get_if<yaml::Mapping>()) {
            for (auto& [k, v] : *m) {
                if (k.find(tag_) != std::string::npos) return std::nullopt;
                stack.push_back({&v, item.key});
            }
        } else if (auto* q = item.node->get_if<yaml::Sequence>()) {
            for (auto& v : *q) stack.push_back({&v, item.key});
        } else if (auto* t = item.node->get_if<yaml::TypedMapping>()) {
            for (auto& [k, v] : *t) {
                stack.push_back({&k, true});
                stack.push_back({&v, item.key});
            }
        }
    }
    // Every run cut out must come back, each from its own handle, taken by the walk or put
    // back: a handle the reader read as other characters, or one in a comment, leaves it out.
    if (found.size() != runs_.size()) return std::nullopt;
    for (const yaml::Node* n : plainNodes) {
        if (n == nullptr) return std::nullopt;
    }
    for (const yaml::Node* n : blockNodes) {
        if (n == nullptr) return std::nullopt;
    }
    // The plain runs and the blocks go back at once: the walk and the writer then see the
    // tree of the document as it stands, apart from the marked runs' handles.
    for (std::size_t i = 0; i < plain_.size(); ++i) *plainNodes[i] = yaml::Node(std::string(plain_[i]));
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
        const bool lastBreak = blockNodes[i]->get_if<std::string>()->ends_with('\n');
        *blockNodes[i] = yaml::Node(blockValue(i, lastBreak));
    }
    return found;
}

}  // namespace decrypt
