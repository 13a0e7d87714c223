// SPDX-License-Identifier: Apache-2.0
// The shapes cut out, one unit each, then what serves them all: the handles, the tag, the
// text with handles as the reader takes it, and the handles found in the tree read from it.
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

// --- Handles: the shape's first characters, the tag, the cut's number.

constexpr std::size_t kTagChars = 12;   // of the random tag: 72 random bits
constexpr std::size_t kNumberSize = 6;  // base64 digits of a cut's number
constexpr std::size_t kMaxCuts = std::size_t{1} << (6 * kNumberSize);  // of one shape

constexpr std::size_t handleSize(std::string_view first) { return first.size() + kTagChars + kNumberSize; }

// The blanks a cut begins with (a block's indentation), which its handle begins with too.
std::size_t leadingBlanks(std::string_view cut) {
    std::size_t n = 0;
    while (n < cut.size() && cut[n] == ' ') ++n;
    return n;
}

// --- What the units look at.

// A part of the document, [begin, end).
struct Span {
    std::size_t begin, end;
};

// What a unit gives: its cuts, and the text it leaves in place that the units after it must
// leave alone too; each in the order of the text.
struct Found {
    std::vector<std::string_view> cuts;
    std::vector<std::string_view> kept;
};

// One shape that is cut out.
struct ShapeUnit {
    std::string_view name;
    // Finds the cuts of the shape in the document, none of them holding any of `claimed`
    // (what the units before it cut out or kept, in the order of the text); false when the
    // document must be read as it stands.
    bool (*find)(std::string_view doc, const std::vector<Span>& claimed, Found& found);
    // The handle's own first characters, behind the blanks that the cut begins with.
    std::string_view first;
    // Whether the reader may give the handle with a line break behind it.
    bool breakBehind;
    // The cut's value in the tree, given the handle as read there; null for the marked runs,
    // which the walk takes from their handles.
    std::string (*back)(std::string_view cut, std::string_view handle);
};

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether a scalar may begin right behind c: a blank, a line break, a quote or a flow
// indicator that opens an entry. Behind any other byte, a text continues one.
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

// --- Marked runs
//
//   cut out   the marker and the base64 characters and "=" behind it, at least as many bytes
//             as the handle (26)
//   handle    "AGE-ENC:", the tag, the run's number
//   kept      shorter runs, and the marker alone: in the text, as they stand
//   refused   a document with a marker in a tag (behind a "!" with no blank, tab or line
//             break between), or with a run cut out behind a byte that opens no scalar
//   back      the walk takes each handle's run; those it leaves are put back as the runs
//
// The handle begins and ends like the run, and between those ends neither holds a character
// that means anything to a YAML reader, so the reader reads a handle where the run was. That
// holds where the length of the run cannot matter to the reader. It can in a key (simple keys
// have a length limit): a handle in a key refuses the reading. It can in a tag, which counts
// towards the length of the key it stands before and is not in the tree to be checked. A run
// behind a byte that opens no scalar is a value inside a longer text, replaced within the
// string that holds it, where a handle would not be taken whole. A run shorter than its
// handle stays, and so does the marker alone: its ":" means something else before a blank or
// a line end than before a handle's characters.

constexpr std::size_t kRunMin = handleSize(age::kMarker);

// Whether the text from the last blank, tab or line break before `at` holds a "!".
bool inTag(std::string_view doc, std::size_t at) {
    while (at > 0) {
        const char c = doc[--at];
        if (c == '!') return true;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return false;
    }
    return false;
}

bool findMarkedRuns(std::string_view doc, const std::vector<Span>& /*claimed: none*/, Found& found) {
    for (std::size_t marker = doc.find(age::kMarker); marker != std::string_view::npos;) {
        if (inTag(doc, marker)) return false;
        const std::size_t end = base64RunEnd(doc, marker + age::kMarker.size());
        const std::string_view run = doc.substr(marker, end - marker);
        if (run.size() < kRunMin) {
            found.kept.push_back(run);
        } else {
            if (marker > 0 && !opensScalar(doc[marker - 1])) return false;
            found.cuts.push_back(run);
        }
        marker = doc.find(age::kMarker, end);
    }
    return true;
}

constexpr ShapeUnit kMarkedRuns{"marked runs", findMarkedRuns, age::kMarker, false, nullptr};

// --- Literal blocks
//
//   cut out   the content lines of a literal block, 4 KiB and more, under a header line of
//             indentation k and a plain key of letters, digits and "_-./" (not beginning with
//             one of "-./") and ": ", or of "- ", then "|" or "|-" and nothing else; every
//             line printable ASCII (no tab, no CR), none blank, all indented by at least the
//             n blanks of the first, n > k; behind the last the document's end or a line
//             indented less than n that is not blank; no marker in them
//   handle    one line: n blanks, "L", the tag, the block's number
//   back      the lines less their n blanks, joined by line breaks, and one behind the last
//             where the reader kept it (the header's "|")
//
// The reader takes n as the block's indentation (the collection around the header is
// indented k at most), every line as it stands less its first n bytes, and ends the block
// where it ends here; one line of n blanks and a handle reads as the handle, ended alike.
// Nothing on the header line (a tag, an anchor, a comment, an indentation indicator, "|+"
// keeping trailing lines) and no other line (blank, tabbed, a CR) could make the lines read
// otherwise than the handle does. A block with a marker in it stays, for its marked runs to
// be cut out as such (or the document read as it stands).

constexpr std::size_t kBlockMin = std::size_t{4} << 10;
constexpr std::string_view kBlockFirst = "L";

bool isKeyByte(char c) {
    return isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == '/';
}
// A printable ASCII byte other than the blank.
bool isVisible(char c) { return c > ' ' && c < '\x7F'; }

// Whether doc[lineStart, lineEnd) is the header of a literal block of the one shape that is
// cut out. Gives k.
std::optional<std::size_t> literalHeader(std::string_view doc, std::size_t lineStart, std::size_t lineEnd) {
    std::string_view line = doc.substr(lineStart, lineEnd - lineStart);
    const std::size_t k = line.find_first_not_of(' ');
    if (k == std::string_view::npos) return std::nullopt;
    line.remove_prefix(k);
    if (line.starts_with("- ")) {
        line.remove_prefix(2);
    } else {
        if (line.empty() || !(isAsciiLetter(line[0]) || (line[0] >= '0' && line[0] <= '9') || line[0] == '_'))
            return std::nullopt;
        std::size_t key = 0;
        while (key < line.size() && isKeyByte(line[key])) ++key;
        if (line.substr(key, 2) != ": ") return std::nullopt;
        line.remove_prefix(key + 2);
    }
    if (line != "|" && line != "|-") return std::nullopt;
    return k;
}

// The content lines behind a header that ends at headerEnd (a line break) with indentation
// k, when they are of the one shape that is cut out (without the line break behind the
// last).
std::optional<std::string_view> literalLines(std::string_view doc, std::size_t headerEnd, std::size_t k) {
    const std::size_t begin = headerEnd + 1;
    const auto lines = [&](std::size_t end) { return doc.substr(begin, end - begin); };
    std::size_t n = 0;
    while (begin + n < doc.size() && doc[begin + n] == ' ') ++n;
    if (n <= k || begin + n == doc.size() || !isVisible(doc[begin + n])) return std::nullopt;
    for (std::size_t at = begin;;) {
        std::size_t blanks = 0;
        while (at + blanks < doc.size() && doc[at + blanks] == ' ') ++blanks;
        if (at == doc.size()) return lines(at - 1);
        if (blanks < n) {
            if (at + blanks == doc.size() || !isVisible(doc[at + blanks])) return std::nullopt;
            return lines(at - 1);
        }
        if (at + blanks == doc.size() || !isVisible(doc[at + blanks])) return std::nullopt;
        std::size_t end = at + blanks;
        while (end < doc.size() && doc[end] != '\n') {
            if (doc[end] < ' ' || doc[end] >= '\x7F') return std::nullopt;
            ++end;
        }
        if (end == doc.size()) return lines(end);
        at = end + 1;
    }
}

// The first line break from `from` on, passing over the spans claimed (marked runs, which
// hold none; a megabyte value is not searched through). `c` is the first claimed span that
// does not end before the one looked at; it only moves on.
std::size_t nextBreak(std::string_view doc, std::size_t from, const std::vector<Span>& claimed, std::size_t& c) {
    for (;;) {
        while (c < claimed.size() && claimed[c].end <= from) ++c;
        const std::size_t until = c < claimed.size() ? claimed[c].begin : doc.size();
        const std::size_t i = doc.substr(0, until).find('\n', from);
        if (i != std::string_view::npos || c == claimed.size()) return i;
        from = claimed[c].end;
    }
}

// The units before it claim only marked runs, which hold no line break: every line is looked
// at, but those of a block cut out.
bool findLiteralBlocks(std::string_view doc, const std::vector<Span>& claimed, Found& found) {
    std::size_t c = 0;  // the first of `claimed` that may stand in a block yet to be found
    for (std::size_t lineStart = 0, i; (i = nextBreak(doc, lineStart, claimed, c)) != std::string_view::npos;) {
        // Most lines end otherwise than a header: those are told by their last byte.
        const bool header =
            i > lineStart && (doc[i - 1] == '|' || (doc[i - 1] == '-' && i - 1 > lineStart && doc[i - 2] == '|'));
        const std::optional<std::size_t> k = header ? literalHeader(doc, lineStart, i) : std::nullopt;
        const std::optional<std::string_view> lines = k ? literalLines(doc, i, *k) : std::nullopt;
        if (lines && lines->size() >= std::max(kBlockMin, leadingBlanks(*lines) + handleSize(kBlockFirst))) {
            const std::size_t begin = i + 1, end = begin + lines->size();
            while (c < claimed.size() && claimed[c].end <= begin) ++c;
            if (c == claimed.size() || claimed[c].begin >= end) {
                found.cuts.push_back(*lines);
                // Its last line ends with the document or before a line break, which begins
                // no header of its own.
                lineStart = end + 1;
                continue;
            }
        }
        lineStart = i + 1;
    }
    return true;
}

std::string blockValue(std::string_view lines, std::string_view handle) {
    const std::size_t indent = leadingBlanks(lines);
    std::string value;
    value.reserve(lines.size() + 1);
    for (std::size_t at = 0; at < lines.size();) {
        std::size_t end = lines.find('\n', at);
        if (end == std::string_view::npos) end = lines.size();
        if (at != 0) value.push_back('\n');
        value.append(lines.substr(at + indent, end - at - indent));
        at = end + 1;
    }
    if (handle.ends_with('\n')) value.push_back('\n');
    return value;
}

constexpr ShapeUnit kLiteralBlocks{"literal blocks", findLiteralBlocks, kBlockFirst, true, blockValue};

// --- Long plain runs
//
//   cut out   4 KiB and more of letters, digits, "+/=._-" and the blanks between them,
//             beginning with a letter behind a blank, a line break, a quote or a flow
//             indicator that opens an entry, ending with a character that is not a blank;
//             not behind a "!" or a "#" that begins a comment on its line, not right behind
//             or in front of a marker's run, cut out or not (blanks between count as in
//             front), not in a literal block cut out
//   handle    "P", the tag, the run's number
//   back      the run itself
//
// Such a run means nothing to a YAML reader but text wherever it stands: in a plain, quoted
// or block scalar it is taken as it is (no escape, no fold, no comment, no indicator inside
// it, as an indicator counts only at the start of a token), and its handle is taken alike.
// Read plain, it is a string: the forms of null, booleans, numbers and timestamps begin with a
// digit, a sign, "." or "~", or are a few letters long. Behind any other byte it would be
// part of an anchor, an alias, a tag, an escape or a directive, where a handle could read
// otherwise. Beside a marked run it would read as one string with it. The reader never copies
// it: a plain value of megabytes would otherwise be held by libyaml, in a buffer that doubles
// as it grows, and again in the tree.

constexpr std::size_t kPlainMin = std::size_t{4} << 10;
constexpr std::string_view kPlainFirst = "P";
static_assert(kPlainMin >= handleSize(kPlainFirst));

// The characters of a plain run besides the blanks between them.
constexpr std::array<bool, 256> kPlainByte = [] {
    std::array<bool, 256> t{};
    for (unsigned c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
    for (unsigned c = '0'; c <= '9'; ++c) t[c] = true;
    for (char c : std::string_view("+/=._-")) t[static_cast<unsigned char>(c)] = true;
    return t;
}();

bool plainMayBegin(std::string_view doc, std::size_t at) {
    if (!isAsciiLetter(doc[at])) return false;
    return at == 0 || opensScalar(doc[at - 1]);
}

bool findPlainRuns(std::string_view doc, const std::vector<Span>& claimed, Found& found) {
    // Whether the text from the last blank or line break up to here holds a "!": a run
    // there may be part of a tag.
    bool bang = false;
    // Whether a "#" at a line's start or behind a blank came before on this line: a run
    // behind it is most likely in a comment, where its handle would be missed.
    bool hash = false;
    // The plain run being read: where it began (npos: none), where its last non-blank
    // character ends, and whether it may be cut out at all.
    std::size_t plainBegin = std::string_view::npos;
    std::size_t plainEnd = 0;
    bool plainTaken = false;
    std::size_t next = 0;  // of `claimed`
    std::size_t nextBegin = claimed.empty() ? std::string_view::npos : claimed[0].begin;
    std::size_t claimedEnd = std::string_view::npos;  // the end of the last of `claimed` passed
    const auto endPlain = [&](bool touchesClaimed) {
        if (plainBegin != std::string_view::npos && plainTaken && !touchesClaimed && plainEnd - plainBegin >= kPlainMin) {
            found.cuts.push_back(doc.substr(plainBegin, plainEnd - plainBegin));
        }
        plainBegin = std::string_view::npos;
    };
    for (std::size_t i = 0; i < doc.size();) {
        if (i == nextBegin) {
            // A plain run that a marked run continues, or that only blanks part from it,
            // would read as one string with it. (No marked run holds a blank or "!" that the
            // state below would have to see, and a block lies between line breaks.)
            endPlain(true);
            i = claimedEnd = claimed[next].end;
            nextBegin = ++next < claimed.size() ? claimed[next].begin : std::string_view::npos;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(doc[i]);
        if (kPlainByte[c]) {
            if (plainBegin == std::string_view::npos) {
                plainBegin = i;
                plainTaken = plainMayBegin(doc, i) && !bang && !hash && i != claimedEnd;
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
        ++i;
    }
    endPlain(false);
    return true;
}

std::string plainValue(std::string_view run, std::string_view) { return std::string(run); }

constexpr ShapeUnit kPlainRuns{"plain runs", findPlainRuns, kPlainFirst, false, plainValue};

// --- The shapes, in the order they are looked for: each leaves alone what those before it
// cut out or kept.

constexpr std::array<ShapeUnit, 3> kShapes = {kMarkedRuns, kLiteralBlocks, kPlainRuns};

constexpr bool handlesBeginApart() {
    for (std::size_t i = 0; i < kShapes.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (kShapes[i].first.empty() || kShapes[i].first[0] == kShapes[j].first[0]) return false;
        }
    }
    return true;
}
// A string of the tree is then the handle of one shape at most.
static_assert(handlesBeginApart());
static_assert(kShapes[0].find == findMarkedRuns);  // Elided::runs()

// Merges the spans of `views` (views into doc, in the order of the text) into `claimed`.
void claim(std::vector<Span>& claimed, std::string_view doc, const std::vector<std::string_view>& views) {
    const std::size_t before = claimed.size();
    for (std::string_view v : views) {
        const std::size_t at = static_cast<std::size_t>(v.data() - doc.data());
        claimed.push_back({at, at + v.size()});
    }
    std::inplace_merge(claimed.begin(), claimed.begin() + static_cast<std::ptrdiff_t>(before), claimed.end(),
                       [](const Span& a, const Span& b) { return a.begin < b.begin; });
}

void appendNumber(std::string& out, std::size_t n) {
    for (std::size_t d = kNumberSize; d-- > 0;) out.push_back(text::kBase64Alphabet[(n >> (6 * d)) & 63]);
}

// The number at the end of a handle, when it is one of count.
std::optional<std::size_t> numberOf(std::string_view digits, std::size_t count) {
    std::size_t n = 0;
    for (char c : digits) {
        const std::uint8_t v = text::base64Value(c);
        if (v >= text::kBase64Pad) return std::nullopt;
        n = n * 64 + v;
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
        // Six bits a character from as few draws as the tag needs: on most CPUs each draw is
        // one slow hardware instruction, on others a system call.
        std::random_device device;
        std::string tag(kTagChars, 'A');
        std::uint32_t bits = 0;
        int left = 0;
        for (char& c : tag) {
            if (left < 6) {
                bits = device();
                left = 32;
            }
            c = text::kBase64Alphabet[bits & 63];
            bits >>= 6;
            left -= 6;
        }
        return tag;
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

std::optional<Elided> Elided::make(std::string_view document) {
    const DocText t = docText(document);
    const std::string_view doc = t.trimmed;
    // Cuts are made as bytes: only where libyaml reads the text as UTF-8 (a UTF-16 or UTF-32
    // byte order mark, or a NUL, makes it read other characters or stop).
    if (doc.starts_with("\xFF\xFE") || doc.starts_with("\xFE\xFF") || doc.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    if (doc.find('*') != std::string_view::npos) return std::nullopt;
    Elided e;
    e.lineBreak_ = t.lineBreak;
    e.cuts_.resize(kShapes.size());
    std::vector<Span> claimed;
    bool any = false;
    for (std::size_t s = 0; s < kShapes.size(); ++s) {
        Found found;
        if (!kShapes[s].find(doc, claimed, found) || found.cuts.size() > kMaxCuts) return std::nullopt;
        if (s + 1 < kShapes.size()) {
            claim(claimed, doc, found.cuts);
            claim(claimed, doc, found.kept);
        }
        any = any || !found.cuts.empty();
        e.cuts_[s] = std::move(found.cuts);
    }
    if (!any) return std::nullopt;
    // A tag that the text around the cuts holds could be taken for a handle. One draw serves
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

const std::vector<std::string_view>& Elided::cuts(std::string_view shape) const {
    static const std::vector<std::string_view> kNone;
    for (std::size_t s = 0; s < kShapes.size(); ++s) {
        if (kShapes[s].name == shape) return cuts_[s];
    }
    return kNone;
}

std::optional<Elided::Due> Elided::nextCut(const std::vector<std::size_t>& taken) const {
    // The cuts of each shape in the order of the text, taken in that order.
    std::optional<Due> next;
    for (std::size_t s = 0; s < cuts_.size(); ++s) {
        if (taken[s] == cuts_[s].size()) continue;
        const std::string_view cut = cuts_[s][taken[s]];
        if (!next || cut.data() < next->text.data()) next = Due{s, taken[s], cut};
    }
    return next;
}

void Elided::appendHandle(std::string& out, std::size_t shape, std::size_t number) const {
    out.append(leadingBlanks(cuts_[shape][number]), ' ');
    out.append(kShapes[shape].first);
    out.append(tag_);
    appendNumber(out, number);
}

bool Elided::build(std::string_view doc) {
    doc_ = doc;
    size_ = doc.size() + (lineBreak_ ? 1 : 0);
    for (std::size_t s = 0; s < cuts_.size(); ++s) {
        for (std::string_view cut : cuts_[s]) size_ += leadingBlanks(cut) + handleSize(kShapes[s].first) - cut.size();
    }
    const char* rest = doc.data();
    std::vector<std::size_t> taken(cuts_.size());
    for (;;) {
        const std::optional<Due> cut = nextCut(taken);
        const char* end = cut ? cut->text.data() : doc.data() + doc.size();
        if (std::string_view(rest, static_cast<std::size_t>(end - rest)).find(tag_) != std::string_view::npos) {
            return false;
        }
        if (!cut) return true;
        ++taken[cut->shape];
        rest = cut->text.data() + cut->text.size();
    }
}

// The text with handles, piece by piece: the document's own bytes between the cuts, and each
// handle made when it is due.
class Elided::Source final : public yaml::PieceSource {
public:
    explicit Source(const Elided& e) : e_(e), rest_(e.doc_.data()), taken_(e.cuts_.size()) {
        handle_.reserve(kRunMin);
    }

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
        const std::optional<Due> cut = e_.nextCut(taken_);
        const char* const end = e_.doc_.data() + e_.doc_.size();
        if (!cut) {
            done_ = true;
            piece = std::string_view(rest_, static_cast<std::size_t>(end - rest_));
            return true;
        }
        piece = std::string_view(rest_, static_cast<std::size_t>(cut->text.data() - rest_));
        // The handle before it was read whole: the reader asks for a piece only then.
        handle_.clear();
        e_.appendHandle(handle_, cut->shape, cut->number);
        ++taken_[cut->shape];
        handleDue_ = true;
        rest_ = cut->text.data() + cut->text.size();
        return true;
    }

private:
    const Elided& e_;
    const char* rest_;
    std::vector<std::size_t> taken_;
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

std::optional<std::size_t> Elided::cutOf(std::size_t shape, std::string_view s) const {
    if (kShapes[shape].breakBehind && s.ends_with('\n')) s.remove_suffix(1);
    const std::string_view first = kShapes[shape].first;
    if (s.size() != handleSize(first) || !s.starts_with(first)) return std::nullopt;
    if (s.substr(first.size(), kTagChars) != tag_) return std::nullopt;
    return numberOf(s.substr(first.size() + kTagChars), cuts_[shape].size());
}

std::optional<std::size_t> Elided::runOf(std::string_view s) const { return cutOf(0, s); }

std::optional<std::vector<Elided::Handle>> Elided::handles(yaml::Mapping& tree) const {
    // The node of each cut's handle, by shape.
    std::vector<std::vector<yaml::Node*>> nodes(cuts_.size());
    for (std::size_t s = 0; s < cuts_.size(); ++s) nodes[s].assign(cuts_[s].size(), nullptr);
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
            if (item.key) return std::nullopt;
            bool placed = false;
            for (std::size_t shape = 0; shape < cuts_.size() && !placed; ++shape) {
                const std::optional<std::size_t> cut = cutOf(shape, *s);
                if (!cut) continue;
                // A cut in two places (a merge may copy a value) is not shared out twice.
                if (nodes[shape][*cut] != nullptr) return std::nullopt;
                nodes[shape][*cut] = item.node;
                placed = true;
            }
            if (!placed) return std::nullopt;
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
    // Every cut must come back, each from its own handle, taken by the walk or put back: a
    // handle the reader read as other characters, or one in a comment, leaves it out.
    for (const std::vector<yaml::Node*>& shape : nodes) {
        for (const yaml::Node* n : shape) {
            if (n == nullptr) return std::nullopt;
        }
    }
    // The other cuts go back at once: the walk and the writer then see the tree of the
    // document as it stands, apart from the marked runs' handles.
    for (std::size_t s = 0; s < cuts_.size(); ++s) {
        if (kShapes[s].back == nullptr) continue;
        for (std::size_t i = 0; i < cuts_[s].size(); ++i) {
            yaml::Node& n = *nodes[s][i];
            n = yaml::Node(kShapes[s].back(cuts_[s][i], *n.get_if<std::string>()));
        }
    }
    std::vector<Handle> found;
    found.reserve(nodes[0].size());
    for (std::size_t run = 0; run < nodes[0].size(); ++run) found.push_back({nodes[0][run], run});
    return found;
}

}  // namespace decrypt
