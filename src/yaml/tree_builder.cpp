// SPDX-License-Identifier: Apache-2.0
#include "yaml/tree_builder.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "text/text.hpp"
#include "yaml/keys.hpp"
#include "yaml/scalar.hpp"
#include "yaml/writer_style.hpp"
#include "yaml/written.hpp"

namespace yaml::detail {
namespace {

constexpr std::size_t kMaxDepth = 10000;
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The share of decoded nodes that may come through aliases, as Go's yaml.v3 allows it.
double allowedAliasRatio(std::uint64_t decodeCount) {
    if (decodeCount <= 400000) return 0.99;
    if (decodeCount >= 4000000) return 0.10;
    return 0.99 - 0.89 * (static_cast<double>(decodeCount - 400000) / 3600000.0);
}

// The most bytes the writer puts out for one byte of a string: escapes such as "\t",
// "\x01" or "\U0001F600" (ten bytes for a four-byte character) included.
constexpr std::array<std::uint8_t, 256> kWrittenWidth = [] {
    std::array<std::uint8_t, 256> w{};
    for (unsigned b = 0; b < 256; ++b) w[b] = b < 0x20 || b == 0x7F ? 4 : b >= 0x80 ? 3 : 1;
    w['"'] = w['\\'] = w['\''] = w['\t'] = w['\n'] = 2;
    return w;
}();

// Bytes that may change a string's style or its line count: all but printable ASCII,
// the space and the tab.
constexpr std::array<bool, 256> kStyleByte = [] {
    std::array<bool, 256> f{};
    for (unsigned b = 0; b < 256; ++b) f[b] = (b < 0x20 && b != '\t') || b >= 0x7F;
    return f;
}();

// An upper bound of the bytes a string takes when written with its content lines at
// `column`: quotes, escapes, and, in a literal block, the indentation after every line
// break ("\n", U+2028, U+2029); or, for bytes that are not UTF-8, base64 in lines of
// kBinaryLine.
std::uint64_t writtenTextBound(std::string_view s, std::uint64_t column) {
    std::uint64_t bytes = 2;
    std::uint64_t lines = 0;
    bool ascii = true;
    bool lineFeed = false;
    bool quoted = false;  // an ASCII text that cannot be a literal block
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char b = p[i];
        bytes += kWrittenWidth[b];
        if (!kStyleByte[b]) continue;
        if (b == '\n') {
            ++lines;
            lineFeed = true;
            quoted = quoted || (i > 0 && p[i - 1] == ' ');
        } else if (b >= 0x80) {
            ascii = false;
            if (b == 0xE2 && i + 2 < n && p[i + 1] == 0x80 && (p[i + 2] | 1) == 0xA9) ++lines;
        } else {
            quoted = true;  // a control character
        }
    }
    if (!ascii && !text::isValidUtf8(s)) {
        bytes = 12 + (s.size() + 2) / 3 * 4;  // "!!binary |" and the base64 text
        lines = s.size() / kBinaryLineBytes + 1;
    } else if (!lineFeed) {
        lines = 0;  // quoted on one line
    } else if (ascii ? quoted || s.back() == ' ' : classify(s).style != Style::Literal) {
        lines = 0;
    }
    return bytes + lines * (column + 1);
}

std::uint64_t writtenBound(const Node& n, std::uint64_t column) {
    switch (n.kind()) {
        case Kind::String: return writtenTextBound(*n.get_if<std::string>(), column);
        case Kind::Int:
        case Kind::Uint: return 20;
        case Kind::Float: return 24;
        case Kind::Timestamp: return 35;
        default: return 5;  // null, booleans, "{}" and "[]"
    }
}

std::string_view view(const yaml_char_t* p, std::size_t n) {
    return p == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(p), n);
}

std::string_view view(const yaml_char_t* p) {
    return p == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(p));
}

// Tags under which a scalar key that reads as a string keeps its mapping string-keyed.
bool isStringTag(std::string_view tag) { return tag.empty() || tag == "!" || tag == kStrTag; }

bool isMappingNode(const Node& n) { return n.kind() == Kind::Mapping || n.kind() == Kind::TypedMapping; }

// What the key just read asks of the value that follows it.
enum class Pending : std::uint8_t {
    Key,     // no key read yet: the next node is a key
    String,  // add the entry under keyString
    Typed,   // add the entry under keyNode
    Drop,    // a top-level key that is null: read the value and drop the entry
    Merge,   // a merge key: the value is merged when the mapping ends
};

// One collection being built. They are kept and reused as the nesting goes up and down, so
// that their key sets keep their buffers.
struct OpenCollection {
    bool isMapping = false;
    bool top = false;         // the document's mapping
    // Keys as written, null keys dropped, never typed: the document's mapping, and the
    // mappings merged into a mapping that has only string keys so far.
    bool keysAsText = false;
    bool mergeList = false;    // a sequence of mappings merged with their keys as written
    bool mergeAsText = false;  // the merged mappings took their keys as written
    bool typed = false;       // a key that is no string was met: entries in typedEntries
    bool needsTidy = false;   // two entries may share one key
    bool mergeSeen = false;
    Pending pending = Pending::Key;
    Sequence items;
    Mapping entries;
    TypedMapping typedEntries;
    std::string keyString;
    Node keyNode;
    Node merge;  // the value of the merge key, Null when there is none
    KeySet scalarKeys;
    KeySet aliasKeys;
    std::size_t anchor = kNone;  // the record of the anchor the collection carries
    std::uint64_t countAtStart = 0;
    std::size_t height = 0;  // collection levels in the deepest child
    // Where the writer puts the entries: their column, and whether the first one follows
    // on the line of a sequence's dash.
    std::uint64_t column = 0;
    bool inlineFirst = false;
    bool started = false;

    void reset(bool mapping, bool isTop, bool asText, bool list) {
        isMapping = mapping;
        top = isTop;
        started = false;
        keysAsText = isTop || asText;
        mergeList = list;
        typed = needsTidy = mergeSeen = mergeAsText = false;
        pending = Pending::Key;
        items.clear();
        entries.clear();
        typedEntries.clear();
        merge = Node();
        scalarKeys.clear();
        aliasKeys.clear();
        anchor = kNone;
        height = 0;
    }

    // The indentation in front of the next entry.
    std::uint64_t lineStart() {
        const bool inlined = inlineFirst && !started;
        started = true;
        return inlined ? 0 : column;
    }

    // The column of a block scalar's content lines or of a nested collection's entries.
    std::uint64_t childColumn() const { return childIndent(column, !isMapping); }

    void makeTyped() {
        typedEntries.reserve(entries.size());
        for (auto& e : entries) typedEntries.emplace_back(Node(std::move(e.first)), std::move(e.second));
        entries.clear();
        typed = true;
        needsTidy = true;
    }
};

// What an anchor names. A scalar is kept as its value; a collection as a range of the
// event log, replayed at each alias, so that nested anchors share one record of their
// events instead of each keeping a copy of everything below it.
struct Anchor {
    bool collection = false;
    bool mapping = false;
    bool complete = false;    // false while the anchored collection is still open
    bool stringKey = false;   // as a key, keeps its mapping string-keyed
    Node node;                // a scalar's value
    std::string text;         // a scalar's text as written, for top-level keys
    std::size_t begin = 0;    // a collection's events: log[begin, end)
    std::size_t end = 0;
    std::uint64_t count = 1;  // nodes decoded for it, counted again at each alias
    std::size_t height = 0;   // collection levels in it
};

// One event inside an anchored collection, as the tree builder took it.
struct Logged {
    enum class Op : std::uint8_t { SequenceStart, MappingStart, End, Value, Key, MergeKey, Alias, AliasKey };
    Op op;
    bool stringKey = false;  // Key: keeps the mapping string-keyed
    std::size_t anchor = 0;  // Alias, AliasKey: index of the anchor record; Key: of its text
    Node node;               // Value, Key: the scalar's value
};

class TreeBuilder {
public:
    enum class Status : std::uint8_t { More, Done, Failed };

    explicit TreeBuilder(std::size_t textSize) : writtenLimit_(kWrittenFactor * textSize + kWrittenSlack) {}

    // Takes one event; Done at the end of the text, which must hold one document at most:
    // a second one would be missing from the written form.
    Status onEvent(yaml_event_t& e) {
        switch (e.type) {
            case YAML_DOCUMENT_START_EVENT:
                if (rootRead_) return Status::Failed;
                return count() ? Status::More : Status::Failed;
            case YAML_SCALAR_EVENT: return onScalar(e);
            case YAML_ALIAS_EVENT: return onAlias(e);
            case YAML_SEQUENCE_START_EVENT: return onStart(false, view(e.data.sequence_start.anchor));
            case YAML_MAPPING_START_EVENT: return onStart(true, view(e.data.mapping_start.anchor));
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT: return onEnd();
            case YAML_DOCUMENT_END_EVENT: return rootRead_ ? Status::More : Status::Failed;
            case YAML_STREAM_END_EVENT:
                if (!rootRead_) result_.outcome = Outcome::NoMapping;
                return Status::Done;
            default: return Status::More;
        }
    }

    Decoded take() { return std::move(result_); }

private:
    bool checkAliasing() const {
        return !(aliasCount_ > 100 && decodeCount_ > 1000 &&
                 static_cast<double>(aliasCount_) / static_cast<double>(decodeCount_) >
                     allowedAliasRatio(decodeCount_));
    }

    bool count() {
        ++decodeCount_;
        return aliasCount_ <= 100 || checkAliasing();
    }

    // The share of aliased nodes only grows while an alias expands and the bound only
    // shrinks, so checking once after the whole expansion finds every excess.
    bool countAliased(std::uint64_t n) {
        decodeCount_ += n;
        aliasCount_ += n;
        return checkAliasing();
    }

    // The written form's size is estimated from above as the tree is built, so that a
    // document that would be written excessively large fails before it is built whole.
    bool charge(std::uint64_t bytes) {
        written_ += bytes;
        return written_ <= writtenLimit_;
    }

    // A key of the mapping on top: "key: ", or "? key" and ":" on lines of their own.
    bool chargeKey(std::uint64_t keyBytes, std::size_t keySize) {
        OpenCollection& f = *top();
        const std::uint64_t explicitForm = keySize > kMaxSimpleKey ? f.column + 3 : 0;
        return charge(f.lineStart() + 2 + explicitForm + keyBytes);
    }

    bool chargeKey(const Node& key) {
        const auto* s = key.get_if<std::string>();
        return chargeKey(writtenBound(key, top()->childColumn()), s != nullptr ? s->size() : 0);
    }

    bool chargeKeyText(std::string_view key) {
        return chargeKey(writtenTextBound(key, top()->childColumn()), key.size());
    }

    // A value placed in the collection on top: behind "- " in a sequence, behind its key
    // in a mapping; a collection only ends that line.
    bool chargeValue(const Node& value) {
        OpenCollection& f = *top();
        const std::uint64_t item = f.isMapping ? 0 : f.lineStart() + 2;
        const Kind k = value.kind();
        if (k == Kind::Sequence || k == Kind::Mapping || k == Kind::TypedMapping) return charge(item + 4);
        return charge(item + writtenBound(value, f.childColumn()) + 1);
    }

    bool logging() const { return anchorsOpen_ > 0; }

    void log(Logged::Op op, Node node = Node(), bool stringKey = false, std::size_t anchor = 0) {
        log_.push_back(Logged{op, stringKey, anchor, std::move(node)});
    }

    OpenCollection* top() { return depth_ == 0 ? nullptr : &open_[depth_ - 1]; }

    bool expectsKey() {
        OpenCollection* f = top();
        return f != nullptr && f->isMapping && f->pending == Pending::Key;
    }

    std::size_t newAnchor(std::string_view name) {
        anchorRecords_.emplace_back();
        std::size_t index = anchorRecords_.size() - 1;
        anchorNames_[std::string(name)] = index;
        return index;
    }

    void anchorScalar(std::string_view name, const Node& node, std::string_view text, bool stringKey) {
        Anchor& a = anchorRecords_[newAnchor(name)];
        a.complete = true;
        a.node = node.clone();
        a.text.assign(text);
        a.stringKey = stringKey;
    }

    // The record an alias names, when it is complete.
    const Anchor* findAnchor(std::string_view name, std::size_t& index) {
        auto it = anchorNames_.find(std::string(name));
        if (it == anchorNames_.end()) return nullptr;
        index = it->second;
        const Anchor& a = anchorRecords_[index];
        return a.complete ? &a : nullptr;
    }

    Status rootDone(Outcome outcome) {
        result_.outcome = outcome;
        rootRead_ = true;
        return Status::More;  // the document end comes next
    }

    Status onScalar(yaml_event_t& e) {
        if (rootRead_ || !count()) return Status::Failed;
        std::string_view text = view(e.data.scalar.value, e.data.scalar.length);
        std::string_view tag = view(e.data.scalar.tag);
        std::string_view anchor = view(e.data.scalar.anchor);
        bool plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        if (expectsKey()) return onScalarKey(*top(), text, tag, plain, anchor);
        std::optional<Node> node = resolveScalar(text, tag, plain);
        if (!node) return Status::Failed;
        if (depth_ == 0) return rootDone(node->kind() == Kind::Null ? Outcome::NoMapping : Outcome::Failure);
        if (!anchor.empty()) anchorScalar(anchor, *node, text, isStringTag(tag) && node->kind() == Kind::String);
        if (logging()) log(Logged::Op::Value, node->clone());
        return deliver(std::move(*node), 0);
    }

    Status onScalarKey(OpenCollection& f, std::string_view text, std::string_view tag, bool plain,
                       std::string_view anchor) {
        if (!f.scalarKeys.insert(text) || !chargeKeyText(text)) return Status::Failed;
        if ((plain && tag.empty() && text == "<<") || tag == kMergeTag) {
            if (!anchor.empty()) anchorScalar(anchor, Node(std::string(text)), text, true);
            if (logging()) log(Logged::Op::MergeKey);
            return mergeKey(f);
        }
        std::optional<Node> key = resolveScalar(text, tag, plain);
        if (!key) return Status::Failed;
        bool stringKey = isStringTag(tag) && key->kind() == Kind::String;
        if (!anchor.empty()) anchorScalar(anchor, *key, text, stringKey);
        if (logging()) {
            // The text too, for a replay into a mapping that takes keys as written.
            std::size_t textIndex = 0;
            if (!stringKey) {
                keyTexts_.emplace_back(text);
                textIndex = keyTexts_.size() - 1;
            }
            log(Logged::Op::Key, key->clone(), stringKey, textIndex);
        }
        // A "!!binary" key stands as its bytes, so it may meet a key written as text.
        setKey(f, std::move(*key), stringKey, text, !isStringTag(tag));
        return Status::More;
    }

    Status mergeKey(OpenCollection& f) {
        if (f.mergeSeen) return Status::Failed;
        f.mergeSeen = true;
        f.pending = Pending::Merge;
        return Status::More;
    }

    // text: the key as written; mayCollide: as written, it may equal another key's text.
    static void setKey(OpenCollection& f, Node key, bool stringKey, std::string_view text, bool mayCollide) {
        if (f.keysAsText) {
            if (key.kind() == Kind::Null) {
                f.pending = Pending::Drop;
                return;
            }
            if (mayCollide) f.needsTidy = true;
            auto* s = key.get_if<std::string>();
            f.keyString = s != nullptr ? std::move(*s) : std::string(text);
            f.pending = Pending::String;
            return;
        }
        if (stringKey && !f.typed) {
            f.keyString = std::move(*key.get_if<std::string>());
            f.pending = Pending::String;
            return;
        }
        if (!f.typed) f.makeTyped();
        f.keyNode = std::move(key);
        f.pending = Pending::Typed;
    }

    static void setAliasKey(OpenCollection& f, const Anchor& a) {
        f.needsTidy = true;  // the key may also be written as a scalar
        if (f.keysAsText) {
            if (a.node.kind() == Kind::Null) {
                f.pending = Pending::Drop;
                return;
            }
            const auto* s = a.node.get_if<std::string>();
            f.keyString = s != nullptr ? *s : a.text;
            f.pending = Pending::String;
            return;
        }
        if (a.stringKey && !f.typed) {
            f.keyString = *a.node.get_if<std::string>();
            f.pending = Pending::String;
            return;
        }
        if (!f.typed) f.makeTyped();
        f.keyNode = a.node.clone();
        f.pending = Pending::Typed;
    }

    Status onAlias(yaml_event_t& e) {
        if (rootRead_ || !count()) return Status::Failed;
        std::string_view name = view(e.data.alias.anchor);
        std::size_t index = 0;
        const Anchor* a = findAnchor(name, index);
        if (a == nullptr || depth_ == 0) return Status::Failed;
        if (!countAliased(a->count)) return Status::Failed;
        if (depth_ + a->height > kMaxDepth) return Status::Failed;
        if (expectsKey()) return onAliasKey(*top(), name, *a, index);
        // A merge takes an alias of a mapping, not of a sequence of mappings.
        if (top()->isMapping && top()->pending == Pending::Merge && !a->mapping) return Status::Failed;
        if (logging()) log(Logged::Op::Alias, Node(), false, index);
        return expand(index);
    }

    Status onAliasKey(OpenCollection& f, std::string_view name, const Anchor& a, std::size_t index) {
        if (!f.aliasKeys.insert(name) || a.collection) return Status::Failed;
        if (logging()) log(Logged::Op::AliasKey, Node(), false, index);
        return aliasKey(f, a);
    }

    Status aliasKey(OpenCollection& f, const Anchor& a) {
        // A key taken as written takes the anchored text.
        if (!chargeKey(a.node) || (a.node.kind() != Kind::String && !charge(a.text.size()))) return Status::Failed;
        setAliasKey(f, a);
        return Status::More;
    }

    // Builds the node an anchor names in place of an alias, replaying the logged events of a
    // collection through the same open collections. Its checks all passed when it was read.
    Status expand(std::size_t index) {
        const Anchor& first = anchorRecords_[index];
        if (!first.collection) return deliverCopy(first.node);
        std::vector<std::pair<std::size_t, std::size_t>> ranges{{first.begin, first.end}};
        while (!ranges.empty()) {
            auto& range = ranges.back();
            if (range.first == range.second) {
                ranges.pop_back();
                continue;
            }
            const Logged& item = log_[range.first++];
            Status st = Status::More;
            switch (item.op) {
                case Logged::Op::SequenceStart: pushCollection(false); break;
                case Logged::Op::MappingStart: pushCollection(true); break;
                case Logged::Op::End: st = onCollectionEnd(); break;
                case Logged::Op::Value: st = deliverCopy(item.node); break;
                case Logged::Op::Key: {
                    if (!chargeKey(item.node)) return Status::Failed;
                    std::string_view text = item.stringKey ? std::string_view() : keyTexts_[item.anchor];
                    setKey(*top(), item.node.clone(), item.stringKey, text, !item.stringKey);
                    break;
                }
                case Logged::Op::MergeKey: st = mergeKey(*top()); break;
                case Logged::Op::AliasKey: st = aliasKey(*top(), anchorRecords_[item.anchor]); break;
                case Logged::Op::Alias: {
                    const Anchor& inner = anchorRecords_[item.anchor];
                    if (inner.collection) {
                        ranges.emplace_back(inner.begin, inner.end);  // `range` is not used again
                    } else {
                        st = deliverCopy(inner.node);
                    }
                    break;
                }
            }
            if (st != Status::More) return st;
        }
        return Status::More;
    }

    OpenCollection& pushCollection(bool mapping) {
        // The value of a merge key in a mapping that has only string keys so far: the
        // merged mappings take their keys as written, as the document's mapping does.
        bool asText = false, list = false;
        if (OpenCollection* parent = top()) {
            if (parent->isMapping && parent->pending == Pending::Merge && !parent->typed) {
                parent->mergeAsText = true;
                asText = mapping;
                list = !mapping;
            } else if (!parent->isMapping && parent->mergeList) {
                asText = mapping;
            }
        }
        if (open_.size() == depth_) open_.emplace_back();
        OpenCollection& f = open_[depth_];
        f.reset(mapping, depth_ == 0, asText, list);
        const OpenCollection* parent = depth_ == 0 ? nullptr : &open_[depth_ - 1];
        f.column = parent != nullptr ? parent->childColumn() : 0;
        f.inlineFirst = parent != nullptr && !parent->isMapping;
        ++depth_;
        return f;
    }

    Status onStart(bool mapping, std::string_view anchor) {
        if (rootRead_ || !count()) return Status::Failed;
        if (expectsKey() || depth_ >= kMaxDepth) return Status::Failed;
        if (depth_ == 0 && !mapping) return Status::Failed;
        // The document's own mapping can never be aliased: its anchor is not recorded.
        std::size_t index = anchor.empty() || depth_ == 0 ? kNone : newAnchor(anchor);
        OpenCollection& f = pushCollection(mapping);
        f.countAtStart = decodeCount_ - 1;
        if (index != kNone) {
            // The name now stands for this open collection: an alias inside it fails.
            f.anchor = index;
            anchorRecords_[index].collection = true;
            anchorRecords_[index].mapping = mapping;
            anchorRecords_[index].begin = log_.size();
            ++anchorsOpen_;
        }
        if (logging()) log(mapping ? Logged::Op::MappingStart : Logged::Op::SequenceStart);
        return Status::More;
    }

    Status onEnd() {
        if (logging()) log(Logged::Op::End);
        OpenCollection& f = open_[depth_ - 1];
        if (f.anchor != kNone) {
            Anchor& a = anchorRecords_[f.anchor];
            a.end = log_.size();
            a.complete = true;
            a.count = decodeCount_ - f.countAtStart;
            a.height = f.height + 1;
            --anchorsOpen_;
        }
        return onCollectionEnd();
    }

    // Closes the innermost open collection and hands it to the collection around it.
    Status onCollectionEnd() {
        OpenCollection& f = open_[depth_ - 1];
        std::size_t height = f.height + 1;
        if (!f.isMapping) {
            Node node(std::move(f.items));
            --depth_;
            return deliver(std::move(node), height);
        }
        std::vector<Node*> sources;
        if (auto* s = f.merge.get_if<Sequence>()) {
            for (Node& n : *s) sources.push_back(&n);
        } else if (isMappingNode(f.merge)) {
            sources.push_back(&f.merge);
        }
        if (!f.top && !f.typed) {
            for (Node* s : sources)
                if (s->kind() == Kind::TypedMapping && !f.typed) f.makeTyped();
        }
        if (f.typed) {
            tidyTypedKeys(f.typedEntries, sources, f.mergeAsText);
        } else if (f.needsTidy || !sources.empty()) {
            if (!tidyStringKeys(f.entries, sources)) return Status::Failed;
        }
        f.merge = Node();
        --depth_;
        if (f.top) {
            result_.mapping = std::move(f.entries);
            return rootDone(Outcome::Mapping);
        }
        Node node = f.typed ? Node(std::move(f.typedEntries)) : Node(std::move(f.entries));
        return deliver(std::move(node), height);
    }

    // Places a finished node as an item, or as the value of the key just read.
    Status deliver(Node node, std::size_t height) {
        if (!chargeValue(node)) return Status::Failed;
        return place(std::move(node), height);
    }

    // Places a copy of a scalar that an alias or a replayed collection repeats, once its
    // written size is known to fit.
    Status deliverCopy(const Node& node) {
        if (!chargeValue(node)) return Status::Failed;
        return place(node.clone(), 0);
    }

    Status place(Node node, std::size_t height) {
        OpenCollection& f = open_[depth_ - 1];
        if (height > f.height) f.height = height;
        if (!f.isMapping) {
            f.items.push_back(std::move(node));
            return Status::More;
        }
        Pending p = f.pending;
        f.pending = Pending::Key;
        switch (p) {
            case Pending::String: f.entries.emplace_back(std::move(f.keyString), std::move(node)); break;
            case Pending::Typed: f.typedEntries.emplace_back(std::move(f.keyNode), std::move(node)); break;
            case Pending::Merge: {
                if (auto* s = node.get_if<Sequence>()) {
                    for (const Node& item : *s)
                        if (!isMappingNode(item)) return Status::Failed;
                } else if (!isMappingNode(node)) {
                    return Status::Failed;
                }
                f.merge = std::move(node);
                break;
            }
            default: break;
        }
        return Status::More;
    }

    std::vector<OpenCollection> open_;
    std::size_t depth_ = 0;
    std::vector<Anchor> anchorRecords_;
    std::unordered_map<std::string, std::size_t> anchorNames_;
    std::vector<Logged> log_;
    std::vector<std::string> keyTexts_;  // texts of logged keys that are no strings
    std::size_t anchorsOpen_ = 0;
    std::uint64_t decodeCount_ = 0;
    std::uint64_t aliasCount_ = 0;
    std::uint64_t written_ = 0;  // the written form's size, estimated from above
    std::uint64_t writtenLimit_;
    bool rootRead_ = false;
    Decoded result_;
};

}  // namespace

Decoded buildTree(std::size_t textSize, EventParser& events) {
    TreeBuilder builder(textSize);
    for (;;) {
        yaml_event_t event;
        if (!events.next(event)) return Decoded{};
        // Deleted also when the builder runs out of memory.
        struct Deleter {
            yaml_event_t& e;
            ~Deleter() { yaml_event_delete(&e); }
        } deleter{event};
        const TreeBuilder::Status status = builder.onEvent(event);
        if (status == TreeBuilder::Status::Failed) return Decoded{};
        if (status == TreeBuilder::Status::Done) return builder.take();
    }
}

}  // namespace yaml::detail
