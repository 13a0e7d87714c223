// SPDX-License-Identifier: Apache-2.0
// The writer's layout: one fixed block form for every tree. It follows Go's yaml.v3 encoder at
// indentation 4 with unlimited line width, the form Kubernetes tooling commonly writes,
// except that a block scalar's indentation indicator always states the real offset of
// its content and also stands before a leading tab, so that every written text reads
// back as the same tree.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "yaml/key_order.hpp"
#include "yaml/scalar_emitters.hpp"
#include "yaml/writer_style.hpp"
#include "yaml/written.hpp"
#include "yaml/yaml.hpp"

namespace yaml {
namespace {

using detail::childIndent;
using detail::classify;
using detail::kMaxSimpleKey;
using detail::Style;
using detail::StringForm;

// Strings of a tree given up that are copied into the text are freed once written from this
// size on; shorter ones would give back little room for the search among them.
constexpr std::size_t kGiveBack = 256;

// The strings (keys and values) of a tree of at least `size` bytes, sorted by address.
std::vector<std::string*> longStrings(Mapping& top, std::size_t size);

class Writer {
public:
    // A writer of the whole text as one string.
    Writer() : gathered_(Gatherer::kWhole) {}
    // A writer whose plain strings of at least largePiece bytes are moved into pieces of
    // their own. `tree`, the tree it writes, is one the caller gave up: the strings are moved
    // out of it, found through it (see writeString), and those copied are freed once written.
    Writer(std::size_t largePiece, Mapping& tree) : largePiece_(largePiece), tree_(&tree) {}

    std::string take() { return std::move(out()); }
    Pieces takePieces() { return gathered_.take(); }
    void writeDocument(const Mapping& top);

private:
    // Where the writing stands in one collection: its next entry, and how its entries are laid out.
    struct CollectionCursor {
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

    // The text being written.
    std::string& out() { return gathered_.text(); }
    // Set when large plain strings are moved out.
    bool inPieces() const { return tree_ != nullptr; }
    void pad(int n) { detail::pad(out(), n); }
    // Room for a scalar of n bytes and what follows it. Appending a scalar much longer than
    // the text so far leaves the buffer exactly full, and the next byte would double it.
    // Written in pieces, text that fills its buffer ends as a piece instead of being moved
    // to a larger one.
    void reserveFor(std::size_t n) { gathered_.reserve(n + n / 8 + 64); }
    void push(const Node& collection, int indent, bool inlineFirst);
    void writeEntry(CollectionCursor& f);
    // Writes a key; gives true when it took the explicit "? key" / ":" form.
    bool writeStringKey(const std::string& key, int indent);
    // Writes what follows a "key:", ":" or "-" indicator that stands at column indent.
    // sameLine: a collection starts on the indicator's line (after "-" or an explicit ":").
    void writeAfterIndicator(const Node& v, int indent, int child, bool sameLine);
    // Writes a scalar at the cursor; gives true when it was a block that ended its line.
    bool writeScalar(const Node& v, int indent, int child);
    bool writeString(const std::string& s, const StringForm& form, int indent, int child);
    // The string of the tree given up that s is, or null. The tree's long strings are looked
    // for once, when the first one is met: most documents hold none.
    std::string* owned(const std::string& s) {
        if (!ownedFound_) {
            owned_ = longStrings(*tree_, std::min(largePiece_, kGiveBack));
            ownedFound_ = true;
        }
        const auto it = std::lower_bound(owned_.begin(), owned_.end(), &s, std::less<const std::string*>());
        return it != owned_.end() && *it == &s ? *it : nullptr;
    }

    Gatherer gathered_;
    std::vector<CollectionCursor> stack_;
    std::size_t largePiece_ = 0;
    Mapping* tree_ = nullptr;
    bool ownedFound_ = false;
    std::vector<std::string*> owned_;
};

void Writer::writeDocument(const Mapping& top) {
    if (top.empty()) {
        out() = "{}\n";
        return;
    }
    CollectionCursor f;
    f.map = &top;
    f.size = top.size();
    f.order = detail::sortedOrder(top);
    stack_.push_back(std::move(f));
    while (!stack_.empty()) {
        CollectionCursor& cur = stack_.back();
        if (!cur.valuePending && cur.next == cur.size) {
            stack_.pop_back();
            continue;
        }
        writeEntry(cur);  // may push, after which cur is stale
    }
}

void Writer::push(const Node& collection, int indent, bool inlineFirst) {
    CollectionCursor f;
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

void Writer::writeEntry(CollectionCursor& f) {
    const int p = f.indent;
    const int c = childIndent(p, f.seq != nullptr);
    if (f.valuePending) {
        // The value that belongs to a collection key written in the explicit form.
        f.valuePending = false;
        const Node& value = (*f.typed)[f.order[f.next - 1]].second;
        pad(p);
        out() += ':';
        writeAfterIndicator(value, p, c, true);
        return;
    }
    const std::size_t k = f.next++;
    if (k != 0 || !f.inlineFirst) pad(p);
    if (f.seq) {
        out() += '-';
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
        out() += '?';
        f.valuePending = true;
        pad(c - p - 1);
        push(key, c, true);  // f is stale from here on
        return;
    } else {
        writeScalar(key, p, c);
        out() += ':';
    }
    writeAfterIndicator(e.second, p, c, explicitForm);
}

bool Writer::writeStringKey(const std::string& key, int indent) {
    const int c = childIndent(indent, false);
    const StringForm form = classify(key);
    if (key.size() <= kMaxSimpleKey && !form.analysis.multiline) {
        writeString(key, form, indent, c);
        out() += ':';
        return false;
    }
    out() += "? ";
    if (!writeString(key, form, indent, c)) out() += '\n';
    pad(indent);
    out() += ':';
    return true;
}

void Writer::writeAfterIndicator(const Node& v, int indent, int child, bool sameLine) {
    if (!isCollection(v)) {
        out() += ' ';
        if (!writeScalar(v, indent, child)) out() += '\n';
        return;
    }
    if (isEmptyCollection(v)) {
        out() += v.kind() == Kind::Sequence ? " []\n" : " {}\n";
        return;
    }
    if (sameLine) {
        pad(child - indent - 1);  // the indicator took the column at indent
    } else {
        out() += '\n';
    }
    push(v, child, sameLine);
}

bool Writer::writeScalar(const Node& v, int indent, int child) {
    if (const auto* s = v.get_if<std::string>()) return writeString(*s, classify(*s), indent, child);
    if (isCollection(v)) {
        // Only an empty collection reaches here, as a key.
        out() += v.kind() == Kind::Sequence ? "[]" : "{}";
        return false;
    }
    detail::writeNonString(out(), v);
    return false;
}

bool Writer::writeString(const std::string& s, const StringForm& form, int indent, int child) {
    if (inPieces() && form.style == Style::Plain && s.size() >= largePiece_) {
        // Nothing reads the string again; a mapping's written order was taken from its keys
        // before any of them was written. A plain scalar is always followed by a line break
        // or ':', so the last piece is never a moved string.
        if (std::string* mine = owned(s)) {
            gathered_.handOver(std::move(*mine));
            return false;
        }
    }
    reserveFor(form.style == Style::Binary ? form.binary.size() : s.size());
    bool endsLine = false;
    switch (form.style) {
        case Style::Plain: out() += s; break;
        case Style::SingleQuoted: detail::writeSingleQuoted(out(), s); break;
        case Style::DoubleQuoted: detail::writeDoubleQuoted(out(), s); break;
        case Style::Literal:
            detail::writeLiteral(out(), s, indent, child);
            endsLine = true;
            break;
        case Style::Binary: endsLine = detail::writeBinary(out(), form.binary, child); break;
    }
    // A string copied out of a tree given up is freed at once, so that the text does not
    // grow beside the whole tree: the room goes to the text that follows.
    if (inPieces() && s.size() >= kGiveBack) {
        if (std::string* mine = owned(s)) std::string().swap(*mine);
    }
    return endsLine;
}

}  // namespace

std::string encode(const Mapping& mapping) {
    Writer w;
    w.writeDocument(mapping);
    return w.take();
}

namespace {

std::vector<std::string*> longStrings(Mapping& top, std::size_t size) {
    std::vector<std::string*> found;
    std::vector<Node*> collections;  // still to look into; trees may be deep
    const auto string = [&](std::string& s) {
        if (s.size() >= size) found.push_back(&s);
    };
    const auto node = [&](Node& n) {
        if (auto* s = n.get_if<std::string>()) {
            string(*s);
        } else if (isCollection(n)) {
            collections.push_back(&n);
        }
    };
    const auto mapping = [&](Mapping& m) {
        for (auto& [k, v] : m) {
            string(k);
            node(v);
        }
    };
    mapping(top);
    while (!collections.empty()) {
        Node& n = *collections.back();
        collections.pop_back();
        if (auto* q = n.get_if<Sequence>()) {
            for (Node& item : *q) node(item);
        } else if (auto* m = n.get_if<Mapping>()) {
            mapping(*m);
        } else if (auto* t = n.get_if<TypedMapping>()) {
            for (auto& [k, v] : *t) {
                node(k);
                node(v);
            }
        }
    }
    std::sort(found.begin(), found.end(), std::less<const std::string*>());
    return found;
}

}  // namespace

Pieces encodePieces(Mapping&& mapping, std::size_t largePiece) {
    // Held here, so that the strings moved out are those of an object of this function's own.
    Mapping tree = std::move(mapping);
    largePiece = std::max<std::size_t>(largePiece, 1);
    Writer w(largePiece, tree);
    w.writeDocument(tree);
    return w.takePieces();
}

}  // namespace yaml
