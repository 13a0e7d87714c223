// SPDX-License-Identifier: Apache-2.0
// YAML documents as value trees: the reader (decode) and the writer (encode).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "text/text.hpp"
#include "yaml/written.hpp"

namespace yaml {

// A set of characters tested one comparison a member, which the compiler folds into as few
// tests as the comparisons written out; `members` lists them for tables built from the set.
template <char32_t... kMembers>
struct CharSet {
    static constexpr std::array<char32_t, sizeof...(kMembers)> members = {kMembers...};
    static constexpr bool contains(char32_t c) { return ((c == kMembers) || ...); }
};

// YAML's line breaks: line feed and carriage return, and NEL, LS and PS, which YAML 1.1
// readers (libyaml, Go's yaml.v2) take as line breaks too. A CR LF pair is two of them.
using LineBreaks = CharSet<U'\n', U'\r', 0x85, 0x2028, 0x2029>;
constexpr bool isLineBreak(char32_t c) { return LineBreaks::contains(c); }

// The length of the line break that begins at s[i] (i < s.size()), or 0.
inline std::size_t lineBreakAt(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return isLineBreak(c) ? 1 : 0;
    const text::Rune r = text::decodeRune(s, i);
    return r.valid && isLineBreak(r.cp) ? r.width : 0;
}

// A point in time as written: civil fields in the zone given by offsetSeconds.
struct Timestamp {
    std::int32_t year = 0;
    std::int32_t month = 1;
    std::int32_t day = 1;
    std::int32_t hour = 0;
    std::int32_t minute = 0;
    std::int32_t second = 0;
    std::int32_t nanosecond = 0;
    std::int32_t offsetSeconds = 0;  // east of UTC
    bool dateOnly = false;           // written as a date alone

    friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

class Node;
using Sequence = std::vector<Node>;
// A mapping whose keys are all strings; entries in the order they were read.
using Mapping = std::vector<std::pair<std::string, Node>>;
// A mapping with at least one key that is not a string; keys typed like values.
using TypedMapping = std::vector<std::pair<Node, Node>>;

// Scoped enumerators cannot shadow the aliases above, but g++ 12's -Wshadow says they do.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Float, Timestamp, String, Sequence, Mapping, TypedMapping };

class Node {
public:
    // The alternatives in the order of Kind.
    using Value = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, Timestamp, std::string,
                               Sequence, Mapping, TypedMapping>;

    Node() : v_(nullptr) {}
    Node(std::nullptr_t) : v_(nullptr) {}
    Node(bool b) : v_(b) {}
    Node(std::int64_t i) : v_(i) {}
    Node(std::uint64_t u) : v_(u) {}
    Node(double d) : v_(d) {}
    Node(Timestamp t) : v_(t) {}
    Node(std::string s) : v_(std::move(s)) {}
    Node(const char*) = delete;  // say std::string or bool explicitly
    Node(Sequence s) : v_(std::move(s)) {}
    Node(Mapping m) : v_(std::move(m)) {}
    Node(TypedMapping m) : v_(std::move(m)) {}

    Node(Node&&) noexcept = default;
    Node& operator=(Node&& other) noexcept;
    // Copies are explicit (clone) so that deep trees are never copied by accident.
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    // Destroys any depth of nesting without recursion and without allocating.
    ~Node();

    // An independent deep copy, made without recursion.
    Node clone() const;

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    Value& value() { return v_; }
    const Value& value() const { return v_; }

    template <class T>
    T* get_if() {
        return std::get_if<T>(&v_);
    }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&v_);
    }

    // Structural equality of two trees (floats compare by bits so NaN equals NaN).
    friend bool operator==(const Node& a, const Node& b);

private:
    bool hasChildren() const;

    Value v_;
};

bool operator==(const Mapping& a, const Mapping& b);

enum class Outcome : std::uint8_t {
    Failure,    // not well-formed, or breaks one of the reader's rules
    NoMapping,  // no node at all, or a null node
    Mapping,    // a mapping with string keys
};
#pragma GCC diagnostic pop

struct Decoded {
    Outcome outcome = Outcome::Failure;
    Mapping mapping;  // the document when outcome is Mapping
};

// Reads the YAML document of text. A text that holds a second document fails, as does one
// whose written form would exceed kWrittenFactor times the text plus kWrittenSlack (aliases
// of long values, deep nesting). Throws std::bad_alloc when memory runs out, libyaml's included.
Decoded decode(std::string_view text);
// A text given as pieces, to be read one after another as if they were joined.
class PieceSource {
public:
    // The next piece, which stays valid until the next call; false after the last.
    virtual bool next(std::string_view& piece) = 0;

protected:
    ~PieceSource() = default;
};
// decode for a text of `size` bytes given as pieces, without joining them.
Decoded decode(PieceSource& pieces, std::size_t size);
Decoded decode(const std::vector<std::string_view>& pieces);

// What libyaml's scanner alone (tokens; no tree, so none of the reader's rules) finds in a
// text: whether a mapping entry anywhere in it, in any document, style or depth, has a scalar
// key for which `isKey` holds and a scalar value for which `isValue` holds, as their values
// read: escapes undone, block scalars folded, a tagged scalar also as base64 decoded (the
// first bytes of it: a reader decodes !!binary), an alias standing for the scalar its anchor
// names. Merge keys need nothing of their own: the entries they bring are looked at where
// they stand. Where the scanner stops on an error, or where flow collections nest deeper
// than `maxFlowDepth` (the scanner's cost per token grows with that depth; it is handed the
// text 64 bytes at a time, so it may read up to 64 levels past it), `unread` is a
// position at or before the start of the line from which the text was not read, and at or
// before a key that waits there for its value; otherwise it is text.size().
struct EntryRule {
    bool (*isKey)(std::string_view);
    bool (*isValue)(std::string_view);
    std::size_t maxFlowDepth;
};
struct EntryScan {
    bool found = false;
    std::size_t unread = 0;
};
EntryScan scanForEntry(std::string_view text, const EntryRule& rule);

// Writes a mapping in the fixed block form; the text ends with a line break.
// Every tree that decode produces, with any strings put into it, has a written form.
std::string encode(const Mapping& mapping);

// A piece of written text: a string of its own, or bytes borrowed from a text that outlives
// the piece and never moves (the input stream), so that text passed through is not copied.
class Piece {
public:
    Piece() = default;
    // Not explicit: a string, or a literal, is a piece that owns its text.
    Piece(std::string text) : owned_(std::move(text)) {}
    Piece(const char* text) : owned_(text) {}
    static Piece borrowed(std::string_view bytes) {
        Piece p;
        p.borrowed_ = bytes.data();
        p.size_ = bytes.size();
        return p;
    }

    std::string_view view() const { return owns() ? std::string_view(owned_) : std::string_view(borrowed_, size_); }
    operator std::string_view() const { return view(); }
    bool owns() const { return borrowed_ == nullptr; }
    const char* data() const { return view().data(); }
    std::size_t size() const { return owns() ? owned_.size() : size_; }
    bool empty() const { return size() == 0; }
    // The string a piece owns (empty for a borrowed one), for what its buffer holds.
    const std::string& owned() const { return owned_; }
    // The text as a string: the one it owns, or a copy of what it borrows.
    std::string release() && { return owns() ? std::move(owned_) : std::string(borrowed_, size_); }
    // Drops the last n bytes of the text.
    void removeSuffix(std::size_t n) {
        if (owns()) {
            owned_.resize(owned_.size() - n);
        } else {
            size_ -= n;
        }
    }

    // Pieces compare by their text, owned or borrowed alike.
    friend bool operator==(const Piece& a, const Piece& b) { return a.view() == b.view(); }

private:
    std::string owned_;
    const char* borrowed_ = nullptr;  // the borrowed bytes, or nullptr for owned ones
    std::size_t size_ = 0;
};

// The written text of a mapping as pieces to be written one after another.
using Pieces = std::vector<Piece>;

// Strings shorter than this are copied into the text around them. A piece costs a slot of
// its own and, written out, a call of its own: from this size on the slots stay under 2 %
// of the text, while a document of many values of a few kilobytes each is still not held
// twice.
inline constexpr std::size_t kLargePiece = std::size_t{4} << 10;

// Text gathered into pieces between strings handed over whole. Nothing is appended onto a
// piece handed over: its buffer is as large as its text, and growing it would move the whole
// string to one twice the size. No piece is empty.
class Gatherer {
public:
    // The size from which gathered text ends as a piece.
    static constexpr std::size_t kGathered = std::size_t{64} << 10;
    // A piece size that is never reached: the text is gathered as one.
    static constexpr std::size_t kWhole = SIZE_MAX;

    explicit Gatherer(std::size_t pieceSize = kGathered) : pieceSize_(pieceSize) {}

    // The text being gathered, to append to.
    std::string& text() { return open_; }
    // Appends a short text; the text gathered so far ends as a piece first once it holds
    // pieceSize bytes.
    void append(std::string_view s) {
        if (open_.size() >= pieceSize_) endPiece();
        open_.append(s);
    }
    // Room for `room` more bytes in the text being gathered. Where it must grow, a text of
    // half the piece size or more ends as a piece instead of moving to a larger buffer.
    void reserve(std::size_t room) {
        if (open_.size() + room <= open_.capacity()) return;
        if (open_.size() >= pieceSize_ / 2) {
            endPiece();
            open_.reserve(std::max(room, pieceSize_));
            return;
        }
        open_.reserve(std::max(open_.size() + room, open_.capacity() * 2));
    }
    // A string taken over as a piece of its own, after the text gathered so far.
    void handOver(std::string&& piece) {
        endPiece();
        pieces_.push_back(std::move(piece));
    }
    // Bytes that outlive the pieces, as a piece of its own (borrowed, not copied) after the
    // text gathered so far.
    void lend(std::string_view bytes) {
        endPiece();
        pieces_.push_back(Piece::borrowed(bytes));
    }
    // Ends the text gathered so far as a piece of its own.
    void endPiece() {
        if (!open_.empty()) pieces_.push_back(std::move(open_));
        open_ = std::string();
    }
    // The pieces, the text gathered last included.
    Pieces take() {
        endPiece();
        return std::move(pieces_);
    }

private:
    Pieces pieces_;
    std::string open_;
    std::size_t pieceSize_;
};

// encode for a tree the caller gives up: a string of at least largePiece bytes that is
// written as it stands (unquoted, on one line) is moved into a piece of its own instead of
// being copied; the other text is gathered into the pieces between them. Joined, the
// pieces are exactly encode(mapping). No piece is empty, and the last one is always
// gathered text that ends with the text's final line break, so that it can be trimmed
// there. A string that must be quoted or written as a block is copied as encode does, and a
// copied string of 256 bytes or more is freed as soon as it is written.
Pieces encodePieces(Mapping&& mapping, std::size_t largePiece = kLargePiece);

}  // namespace yaml
