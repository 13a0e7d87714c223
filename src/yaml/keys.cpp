// SPDX-License-Identifier: Apache-2.0
#include "yaml/keys.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <utility>

#include "yaml/scalar.hpp"

namespace yaml::detail {
namespace {

// Keys of a mapping with typed keys are one key when they agree in type and value; a date
// alone and midnight UTC of that date are written alike, so they are one key too.
bool sameKey(const Node& a, const Node& b) {
    // Equal numbers of different kinds, such as an Int 1 and a Float 1.0, remain separate keys.
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Kind::Null: return true;
        case Kind::Bool: return *a.get_if<bool>() == *b.get_if<bool>();
        case Kind::Int: return *a.get_if<std::int64_t>() == *b.get_if<std::int64_t>();
        case Kind::Uint: return *a.get_if<std::uint64_t>() == *b.get_if<std::uint64_t>();
        case Kind::Float: {
            double x = *a.get_if<double>();
            double y = *b.get_if<double>();
            // NaN never equals itself, so without the second test every NaN would count as a new
            // key.
            return x == y || (std::isnan(x) && std::isnan(y));
        }
        case Kind::Timestamp: {
            // Copies, so that clearing dateOnly leaves the keys themselves unchanged.
            Timestamp x = *a.get_if<Timestamp>();
            Timestamp y = *b.get_if<Timestamp>();
            x.dateOnly = y.dateOnly = false;
            return x == y;
        }
        case Kind::String: return *a.get_if<std::string>() == *b.get_if<std::string>();
        default: return &a == &b;  // collections never stand as keys
    }
}

// Multiplying after each value makes the result depend on their order, so swapping month and day
// generally changes the hash. Unsigned overflow simply wraps.
std::size_t mix(std::size_t h, std::uint64_t v) {
    return (h ^ std::hash<std::uint64_t>{}(v)) * 0x100000001b3ULL + 0x9e3779b9U;
}

// Must stay in step with sameKey: keys that it calls equal have to hash alike, or the index would
// miss duplicates. The kind is the seed, as keys of different kinds are never equal.
struct KeyHash {
    std::size_t operator()(const Node* n) const {
        std::size_t h = static_cast<std::size_t>(n->kind());
        switch (n->kind()) {
            case Kind::Bool: return mix(h, *n->get_if<bool>() ? 1 : 0);
            case Kind::Int: return mix(h, static_cast<std::uint64_t>(*n->get_if<std::int64_t>()));
            case Kind::Uint: return mix(h, *n->get_if<std::uint64_t>());
            case Kind::Float: {
                double d = *n->get_if<double>();
                // NaN has many bit patterns, so hashing the bits would scatter keys that sameKey
                // treats as one.
                if (std::isnan(d)) return mix(h, 1);
                if (d == 0) return mix(h, 0);  // -0 and 0 are one key
                std::uint64_t bits = 0;
                std::memcpy(&bits, &d, sizeof bits);
                return mix(h, bits);
            }
            case Kind::Timestamp: {
                const Timestamp& t = *n->get_if<Timestamp>();
                // dateOnly is left out because sameKey ignores it.
                for (std::int32_t f : {t.year, t.month, t.day, t.hour, t.minute, t.second, t.nanosecond, t.offsetSeconds})
                    h = mix(h, static_cast<std::uint32_t>(f));
                return h;
            }
            case Kind::String: return mix(h, std::hash<std::string_view>{}(*n->get_if<std::string>()));
            default: return h;
        }
    }
};

// This and the text functors below work on what the pointers refer to, so the index can find equal
// keys at different addresses without copying them.
struct KeyEqual {
    bool operator()(const Node* a, const Node* b) const { return sameKey(*a, *b); }
};

struct TextHash {
    std::size_t operator()(const std::string* s) const { return std::hash<std::string_view>{}(*s); }
};

struct TextEqual {
    bool operator()(const std::string* a, const std::string* b) const { return *a == *b; }
};

// The entries of one mapping with each key once: later entries replace earlier ones under
// the same key, at the earlier one's place; add() appends an entry whose key is new. The
// index points at the keys, so the entries are reserved once for all that may come.
template <class Key, class Hash, class Equal>
class UniqueEntries {
public:
    using Entries = std::vector<std::pair<Key, Node>>;

    UniqueEntries(Entries& entries, const std::vector<Node*>& sources) : entries_(entries) {
        // Counts every source entry, even those that turn out to be duplicates, so the total is an
        // upper bound. A reallocation would leave the index pointing at freed keys.
        std::size_t total = entries_.size();
        for (Node* s : sources) {
            if (auto* m = s->get_if<Mapping>()) total += m->size();
            if (auto* m = s->get_if<TypedMapping>()) total += m->size();
        }
        entries_.reserve(total);  // no reallocation below
        index_.reserve(total);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            auto it = index_.find(&entries_[i].first);
            if (it != index_.end()) {
                // For keys a, b, a the third entry moves into slot 0, giving a with its later
                // value, then b. The key is moved too, but it equals the old one, so the indexed
                // pointer and its hash stay right.
                entries_[it->second] = std::move(entries_[i]);
                continue;
            }
            // Closes the gaps left by duplicates and avoids moving an entry onto itself. The key's
            // address is indexed only after this move, when it is in its final place.
            if (kept != i) entries_[kept] = std::move(entries_[i]);
            index_.emplace(&entries_[kept].first, kept);
            ++kept;
        }
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(kept), entries_.end());
    }

    void add(Key key, Node value) {
        // The key already present wins, so earlier sources take precedence over later ones, and
        // the entries over them all.
        if (index_.find(&key) != index_.end()) return;
        entries_.emplace_back(std::move(key), std::move(value));
        // Indexes the stored key, not the parameter, which is gone after the return.
        index_.emplace(&entries_.back().first, entries_.size() - 1);
    }

private:
    Entries& entries_;
    std::unordered_map<const Key*, std::size_t, Hash, Equal> index_;
};

}  // namespace

// Each source must hold a Mapping or a TypedMapping. Keys and values are moved out of them, so
// their contents must not be relied on afterwards.
bool tidyStringKeys(Mapping& entries, std::vector<Node*>& sources) {
    UniqueEntries<std::string, TextHash, TextEqual> unique(entries, sources);
    for (Node* s : sources) {
        if (auto* m = s->get_if<Mapping>()) {
            for (auto& e : *m) unique.add(std::move(e.first), std::move(e.second));
        } else {
            for (auto& e : *s->get_if<TypedMapping>()) {
                // Null keys are dropped here, whereas tidyTypedKeys keeps them.
                if (e.first.kind() == Kind::Null) continue;
                auto* k = e.first.get_if<std::string>();
                // Any other kind of key stops the merge midway: entries may already have gained
                // some items, and the sources have given them up.
                if (k == nullptr) return false;
                unique.add(std::move(*k), std::move(e.second));
            }
        }
    }
    return true;
}

void tidyTypedKeys(TypedMapping& entries, std::vector<Node*>& sources, bool asText) {
    UniqueEntries<Node, KeyHash, KeyEqual> unique(entries, sources);
    for (Node* s : sources) {
        if (auto* m = s->get_if<Mapping>()) {
            for (auto& e : *m) {
                if (asText) {
                    // The result is dereferenced unchecked, so resolveScalar must yield a value
                    // for every key text. The kind it yields decides which existing keys this one
                    // can match.
                    unique.add(std::move(*resolveScalar(e.first, {}, true)), std::move(e.second));
                } else {
                    unique.add(Node(std::move(e.first)), std::move(e.second));
                }
            }
        } else {
            for (auto& e : *s->get_if<TypedMapping>()) unique.add(std::move(e.first), std::move(e.second));
        }
    }
}

}  // namespace yaml::detail
