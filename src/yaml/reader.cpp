// The reader: libyaml's event parser checks the syntax and the encoding; this file builds
// the value tree from its events with an explicit stack of open collections and applies
// the document rules on top (first document only, nesting limit, repeated keys, anchors,
// aliases and their expansion limit, merge keys, top-level keys as written).
#include <yaml.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "yaml/scalar.hpp"
#include "yaml/yaml.hpp"

namespace yaml {
namespace {

constexpr std::size_t kMaxDepth = 10000;
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";

// The share of decoded nodes that may come through aliases, as Go's yaml.v3 allows it.
double allowedAliasRatio(std::uint64_t decodeCount) {
    if (decodeCount <= 400000) return 0.99;
    if (decodeCount >= 4000000) return 0.10;
    return 0.99 - 0.89 * (static_cast<double>(decodeCount - 400000) / 3600000.0);
}

std::string_view view(const yaml_char_t* p, std::size_t n) {
    return p == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(p), n);
}

std::string_view view(const yaml_char_t* p) {
    return p == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(p));
}

// Tags under which a scalar key that reads as a string keeps its mapping string-keyed.
bool isStringTag(std::string_view tag) { return tag.empty() || tag == "!" || tag == kStrTag; }

bool isCollection(const Node& n) {
    Kind k = n.kind();
    return k == Kind::Sequence || k == Kind::Mapping || k == Kind::TypedMapping;
}

bool isMappingNode(const Node& n) { return n.kind() == Kind::Mapping || n.kind() == Kind::TypedMapping; }

// Keys of a mapping with typed keys are one key when they agree in type and value; a date
// alone and midnight UTC of that date are written alike, so they are one key too.
bool sameKey(const Node& a, const Node& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Kind::Null: return true;
        case Kind::Bool: return *a.get_if<bool>() == *b.get_if<bool>();
        case Kind::Int: return *a.get_if<std::int64_t>() == *b.get_if<std::int64_t>();
        case Kind::Uint: return *a.get_if<std::uint64_t>() == *b.get_if<std::uint64_t>();
        case Kind::Float: {
            double x = *a.get_if<double>();
            double y = *b.get_if<double>();
            return x == y || (std::isnan(x) && std::isnan(y));
        }
        case Kind::Timestamp: {
            Timestamp x = *a.get_if<Timestamp>();
            Timestamp y = *b.get_if<Timestamp>();
            x.dateOnly = y.dateOnly = false;
            return x == y;
        }
        case Kind::String: return *a.get_if<std::string>() == *b.get_if<std::string>();
        default: return &a == &b;  // collections never stand as keys
    }
}

std::size_t mix(std::size_t h, std::uint64_t v) {
    return (h ^ std::hash<std::uint64_t>{}(v)) * 0x100000001b3ULL + 0x9e3779b9U;
}

struct KeyHash {
    std::size_t operator()(const Node* n) const {
        std::size_t h = static_cast<std::size_t>(n->kind());
        switch (n->kind()) {
            case Kind::Bool: return mix(h, *n->get_if<bool>() ? 1 : 0);
            case Kind::Int: return mix(h, static_cast<std::uint64_t>(*n->get_if<std::int64_t>()));
            case Kind::Uint: return mix(h, *n->get_if<std::uint64_t>());
            case Kind::Float: {
                double d = *n->get_if<double>();
                if (std::isnan(d)) return mix(h, 1);
                if (d == 0) return mix(h, 0);  // -0 and 0 are one key
                std::uint64_t bits = 0;
                std::memcpy(&bits, &d, sizeof bits);
                return mix(h, bits);
            }
            case Kind::Timestamp: {
                const Timestamp& t = *n->get_if<Timestamp>();
                for (std::int32_t f : {t.year, t.month, t.day, t.hour, t.minute, t.second, t.nanosecond, t.offsetSeconds})
                    h = mix(h, static_cast<std::uint32_t>(f));
                return h;
            }
            case Kind::String: return mix(h, std::hash<std::string_view>{}(*n->get_if<std::string>()));
            default: return h;
        }
    }
};

struct KeyEqual {
    bool operator()(const Node* a, const Node* b) const { return sameKey(*a, *b); }
};

// The keys of one mapping as written, to find repeated keys: a short list, turned into a
// hash set once the mapping grows (mappings may hold many thousands of keys).
class KeySet {
public:
    // False when the key is already there.
    bool insert(std::string_view key) {
        if (!big_.empty()) return big_.emplace(key).second;
        for (const auto& k : small_)
            if (k == key) return false;
        if (small_.size() < kSmall) {
            small_.emplace_back(key);
            return true;
        }
        big_.reserve(kSmall * 4);
        for (auto& k : small_) big_.insert(std::move(k));
        small_.clear();
        return big_.emplace(key).second;
    }

    void clear() {
        small_.clear();
        big_.clear();
    }

private:
    static constexpr std::size_t kSmall = 16;
    std::vector<std::string> small_;
    std::unordered_set<std::string> big_;
};

// What the key just read asks of the value that follows it.
enum class Pending : std::uint8_t {
    Key,     // no key read yet: the next node is a key
    String,  // add the entry under keyString
    Typed,   // add the entry under keyNode
    Drop,    // a top-level key that is null: read the value and drop the entry
    Merge,   // a merge key: the value is merged when the mapping ends
};

// One open collection. Frames are kept and reused as the nesting goes up and down, so
// that their buffers are allocated once.
struct Frame {
    bool isMapping = false;
    bool top = false;         // the document's mapping: keys as written, never typed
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
    std::string anchor;
    std::uint64_t anchorId = 0;  // nonzero when the collection carries an anchor
    std::uint64_t countAtStart = 0;
    std::size_t height = 0;  // collection levels in the deepest child

    void reset(bool mapping, bool isTop) {
        isMapping = mapping;
        top = isTop;
        typed = needsTidy = mergeSeen = false;
        pending = Pending::Key;
        items.clear();
        entries.clear();
        typedEntries.clear();
        merge = Node();
        scalarKeys.clear();
        aliasKeys.clear();
        anchor.clear();
        anchorId = 0;
        height = 0;
    }

    void makeTyped() {
        typedEntries.reserve(entries.size());
        for (auto& e : entries) typedEntries.emplace_back(Node(std::move(e.first)), std::move(e.second));
        entries.clear();
        typed = true;
        needsTidy = true;
    }
};

struct Anchor {
    Node node;
    std::string text;        // a scalar's text as written, for top-level keys
    bool stringKey = false;  // as a key, keeps its mapping string-keyed
    bool complete = false;   // false while the anchored collection is still open
    std::uint64_t id = 0;
    std::uint64_t count = 1;  // nodes decoded for it, counted again at each alias
    std::size_t height = 0;
};

// Later entries replace earlier ones under the same key, at the earlier one's place; then
// the merged mappings add the keys not yet present, earlier sources first.
bool tidyStringKeys(Mapping& entries, std::vector<Node*>& sources) {
    std::size_t total = entries.size();
    for (Node* s : sources) {
        if (auto* m = s->get_if<Mapping>()) total += m->size();
        if (auto* m = s->get_if<TypedMapping>()) total += m->size();
    }
    entries.reserve(total);  // the index holds views into the keys: no reallocation below
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(total);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto it = index.find(entries[i].first);
        if (it != index.end()) {
            entries[it->second].second = std::move(entries[i].second);
            continue;
        }
        if (kept != i) entries[kept] = std::move(entries[i]);
        index.emplace(entries[kept].first, kept);
        ++kept;
    }
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
    auto add = [&](std::string key, Node value) {
        if (index.find(key) != index.end()) return;
        entries.emplace_back(std::move(key), std::move(value));
        index.emplace(entries.back().first, entries.size() - 1);
    };
    for (Node* s : sources) {
        if (auto* m = s->get_if<Mapping>()) {
            for (auto& e : *m) add(std::move(e.first), std::move(e.second));
        } else {
            // Only the document's mapping takes a typed mapping's entries as string keys.
            for (auto& e : *s->get_if<TypedMapping>()) {
                if (e.first.kind() == Kind::Null) continue;
                auto* k = e.first.get_if<std::string>();
                if (k == nullptr) return false;
                add(std::move(*k), std::move(e.second));
            }
        }
    }
    return true;
}

void tidyTypedKeys(TypedMapping& entries, std::vector<Node*>& sources) {
    std::size_t total = entries.size();
    for (Node* s : sources) {
        if (auto* m = s->get_if<Mapping>()) total += m->size();
        if (auto* m = s->get_if<TypedMapping>()) total += m->size();
    }
    entries.reserve(total);  // the index points at the keys: no reallocation below
    std::unordered_map<const Node*, std::size_t, KeyHash, KeyEqual> index;
    index.reserve(total);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto it = index.find(&entries[i].first);
        if (it != index.end()) {
            entries[it->second] = std::move(entries[i]);
            continue;
        }
        if (kept != i) entries[kept] = std::move(entries[i]);
        index.emplace(&entries[kept].first, kept);
        ++kept;
    }
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
    auto add = [&](Node key, Node value) {
        if (index.find(&key) != index.end()) return;
        entries.emplace_back(std::move(key), std::move(value));
        index.emplace(&entries.back().first, entries.size() - 1);
    };
    for (Node* s : sources) {
        if (auto* m = s->get_if<Mapping>()) {
            for (auto& e : *m) add(Node(std::move(e.first)), std::move(e.second));
        } else {
            for (auto& e : *s->get_if<TypedMapping>()) add(std::move(e.first), std::move(e.second));
        }
    }
}

class Reader {
public:
    enum class Status : std::uint8_t { More, Done, Failed };

    // Takes one event; Done once the document's node and the end of the document are read.
    Status onEvent(yaml_event_t& e, const yaml_parser_t& parser) {
        switch (e.type) {
            case YAML_DOCUMENT_START_EVENT: return count() ? Status::More : Status::Failed;
            case YAML_SCALAR_EVENT: return onScalar(e);
            case YAML_ALIAS_EVENT: return onAlias(e);
            case YAML_SEQUENCE_START_EVENT: return onStart(false, view(e.data.sequence_start.anchor));
            case YAML_MAPPING_START_EVENT: return onStart(true, view(e.data.mapping_start.anchor));
            case YAML_SEQUENCE_END_EVENT: return onSequenceEnd();
            case YAML_MAPPING_END_EVENT: return onMappingEnd();
            case YAML_DOCUMENT_END_EVENT: return onDocumentEnd(e, parser);
            case YAML_STREAM_END_EVENT:
                result_.outcome = Outcome::NoMapping;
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

    Frame* top() { return depth_ == 0 ? nullptr : &frames_[depth_ - 1]; }

    bool expectsKey() {
        Frame* f = top();
        return f != nullptr && f->isMapping && f->pending == Pending::Key;
    }

    // Records an anchor named on a scalar (or merge key) at once.
    void anchorScalar(std::string_view name, const Node& node, std::string_view text, bool stringKey) {
        Anchor& a = anchors_[std::string(name)];
        a.node = node.clone();
        a.text.assign(text);
        a.stringKey = stringKey;
        a.complete = true;
        a.id = ++anchorIds_;
        a.count = 1;
        a.height = 0;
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
        std::optional<Node> node = detail::resolveScalar(text, tag, plain);
        if (!node) return Status::Failed;
        if (depth_ == 0) return rootDone(node->kind() == Kind::Null ? Outcome::NoMapping : Outcome::Failure);
        if (!anchor.empty()) anchorScalar(anchor, *node, text, isStringTag(tag) && node->kind() == Kind::String);
        return deliver(std::move(*node), 0);
    }

    Status onScalarKey(Frame& f, std::string_view text, std::string_view tag, bool plain, std::string_view anchor) {
        if (!f.scalarKeys.insert(text)) return Status::Failed;
        if ((plain && tag.empty() && text == "<<") || tag == kMergeTag) {
            if (f.mergeSeen) return Status::Failed;
            f.mergeSeen = true;
            f.pending = Pending::Merge;
            if (!anchor.empty()) anchorScalar(anchor, Node(std::string(text)), text, true);
            return Status::More;
        }
        std::optional<Node> key = detail::resolveScalar(text, tag, plain);
        if (!key) return Status::Failed;
        bool stringKey = isStringTag(tag) && key->kind() == Kind::String;
        if (!anchor.empty()) anchorScalar(anchor, *key, text, stringKey);
        if (f.top) {
            if (key->kind() == Kind::Null) {
                f.pending = Pending::Drop;
                return Status::More;
            }
            // A "!!binary" key stands as its bytes, so it may meet a key written as text.
            if (!isStringTag(tag)) f.needsTidy = true;
            auto* s = key->get_if<std::string>();
            f.keyString = s != nullptr ? std::move(*s) : std::string(text);
            f.pending = Pending::String;
            return Status::More;
        }
        if (stringKey && !f.typed) {
            f.keyString = std::move(*key->get_if<std::string>());
            f.pending = Pending::String;
            return Status::More;
        }
        if (!f.typed) f.makeTyped();
        f.keyNode = std::move(*key);
        f.pending = Pending::Typed;
        return Status::More;
    }

    Status onAlias(yaml_event_t& e) {
        if (rootRead_ || !count()) return Status::Failed;
        std::string_view name = view(e.data.alias.anchor);
        auto it = anchors_.find(std::string(name));
        if (it == anchors_.end() || !it->second.complete) return Status::Failed;
        const Anchor& a = it->second;
        if (!countAliased(a.count)) return Status::Failed;
        if (depth_ + a.height > kMaxDepth) return Status::Failed;
        if (depth_ == 0) return Status::Failed;
        if (expectsKey()) return onAliasKey(*top(), name, a);
        return deliver(a.node.clone(), a.height);
    }

    Status onAliasKey(Frame& f, std::string_view name, const Anchor& a) {
        if (!f.aliasKeys.insert(name) || isCollection(a.node)) return Status::Failed;
        f.needsTidy = true;  // the key may also be written as a scalar
        const auto* s = a.node.get_if<std::string>();
        if (f.top) {
            if (a.node.kind() == Kind::Null) {
                f.pending = Pending::Drop;
                return Status::More;
            }
            f.keyString = s != nullptr ? *s : a.text;
            f.pending = Pending::String;
            return Status::More;
        }
        if (a.stringKey && !f.typed) {
            f.keyString = *s;
            f.pending = Pending::String;
            return Status::More;
        }
        if (!f.typed) f.makeTyped();
        f.keyNode = a.node.clone();
        f.pending = Pending::Typed;
        return Status::More;
    }

    Status onStart(bool mapping, std::string_view anchor) {
        if (rootRead_ || !count()) return Status::Failed;
        if (expectsKey() || depth_ >= kMaxDepth) return Status::Failed;
        if (depth_ == 0 && !mapping) return Status::Failed;
        if (frames_.size() == depth_) frames_.emplace_back();
        Frame& f = frames_[depth_];
        f.reset(mapping, depth_ == 0);
        ++depth_;
        f.countAtStart = decodeCount_ - 1;
        if (!anchor.empty()) {
            // The name now stands for this open collection: an alias inside it fails.
            f.anchor.assign(anchor);
            f.anchorId = ++anchorIds_;
            Anchor& a = anchors_[f.anchor];
            a.node = Node();
            a.text.clear();
            a.complete = false;
            a.id = f.anchorId;
        }
        return Status::More;
    }

    Status onSequenceEnd() {
        Frame& f = frames_[depth_ - 1];
        Node node(std::move(f.items));
        return finish(f, std::move(node));
    }

    Status onMappingEnd() {
        Frame& f = frames_[depth_ - 1];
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
            tidyTypedKeys(f.typedEntries, sources);
        } else if (f.needsTidy || !sources.empty()) {
            if (!tidyStringKeys(f.entries, sources)) return Status::Failed;
        }
        if (f.top) {
            result_.mapping = std::move(f.entries);
            f.merge = Node();
            --depth_;
            return rootDone(Outcome::Mapping);
        }
        f.merge = Node();
        Node node = f.typed ? Node(std::move(f.typedEntries)) : Node(std::move(f.entries));
        return finish(f, std::move(node));
    }

    // Closes the frame on top and hands its collection to the collection around it.
    Status finish(Frame& f, Node node) {
        std::size_t height = f.height + 1;
        if (f.anchorId != 0) {
            auto it = anchors_.find(f.anchor);
            // A later anchor of the same name inside this collection has taken the name over.
            if (it != anchors_.end() && it->second.id == f.anchorId) {
                Anchor& a = it->second;
                a.node = node.clone();
                a.complete = true;
                a.stringKey = false;
                a.count = decodeCount_ - f.countAtStart;
                a.height = height;
            }
        }
        --depth_;
        return deliver(std::move(node), height);
    }

    // Places a finished node as an item, or as the value of the key just read.
    Status deliver(Node node, std::size_t height) {
        Frame& f = frames_[depth_ - 1];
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

    // Only the first document is read: it must end here, at a document start line, at
    // directives or at the end of the text; anything else still belongs to it and is an error.
    Status onDocumentEnd(yaml_event_t& e, const yaml_parser_t& parser) {
        if (!rootRead_) return Status::Failed;
        if (e.data.document_end.implicit) {
            if (parser.tokens.head == parser.tokens.tail) return Status::Failed;
            switch (parser.tokens.head->type) {
                case YAML_STREAM_END_TOKEN:
                case YAML_DOCUMENT_START_TOKEN:
                case YAML_VERSION_DIRECTIVE_TOKEN:
                case YAML_TAG_DIRECTIVE_TOKEN: break;
                default: return Status::Failed;
            }
        }
        return Status::Done;
    }

    std::vector<Frame> frames_;
    std::size_t depth_ = 0;
    std::unordered_map<std::string, Anchor> anchors_;
    std::uint64_t anchorIds_ = 0;
    std::uint64_t decodeCount_ = 0;
    std::uint64_t aliasCount_ = 0;
    bool rootRead_ = false;
    Decoded result_;
};

struct Input {
    std::string_view text;
    std::size_t pos = 0;
};

// Hands libyaml one byte at a time, so that its reader decodes no further than the
// scanner looks.
int readOneByte(void* data, unsigned char* buffer, std::size_t size, std::size_t* sizeRead) {
    auto* in = static_cast<Input*>(data);
    if (size == 0 || in->pos >= in->text.size()) {
        *sizeRead = 0;
        return 1;
    }
    buffer[0] = static_cast<unsigned char>(in->text[in->pos++]);
    *sizeRead = 1;
    return 1;
}

class Parser {
public:
    Parser() : ok_(yaml_parser_initialize(&p_) != 0) {}
    ~Parser() {
        if (ok_) yaml_parser_delete(&p_);
    }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
    bool ok() const { return ok_; }
    yaml_parser_t& get() { return p_; }

private:
    yaml_parser_t p_;
    bool ok_;
};

enum class Run : std::uint8_t { Read, Failed, ReaderError };

Run readFirstDocument(std::string_view text, bool byteWise, Decoded& out) {
    Parser parser;
    if (!parser.ok()) return Run::Failed;
    yaml_parser_t& p = parser.get();
    Input input{text, 0};
    if (byteWise) {
        yaml_parser_set_input(&p, readOneByte, &input);
    } else {
        yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    Reader reader;
    for (;;) {
        yaml_event_t event;
        if (!yaml_parser_parse(&p, &event)) return p.error == YAML_READER_ERROR ? Run::ReaderError : Run::Failed;
        Reader::Status status = reader.onEvent(event, p);
        yaml_event_delete(&event);
        if (status == Reader::Status::Failed) return Run::Failed;
        if (status == Reader::Status::Done) break;
    }
    out = reader.take();
    return Run::Read;
}

}  // namespace

Decoded decode(std::string_view text) {
    Decoded out;
    // libyaml decodes its input in large chunks ahead of the scanner, so a bad byte in a
    // later document fails the whole read; only then is the text read again, byte by byte.
    Run run = readFirstDocument(text, false, out);
    if (run == Run::ReaderError) run = readFirstDocument(text, true, out);
    if (run != Run::Read) return Decoded{};
    return out;
}

}  // namespace yaml
