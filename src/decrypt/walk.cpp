// SPDX-License-Identifier: Apache-2.0
// The walk over a value tree: which strings are decrypted, in which mode, and what names
// them in a failure (the Secret and List rules).
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "decrypt/internal.hpp"
#include "decrypt/value.hpp"

namespace decrypt {

namespace {

bool beginsWithMarker(std::string_view s) { return s.starts_with(age::kMarker); }

// The walk keeps its own stack, so trees of any depth cost no native stack.
struct Frame {
    yaml::Mapping* mapping;
    yaml::Sequence* sequence;
    std::size_t next;
    WalkMode mode;
    Field field;
    // The object rules: a list's frame names its items entry, whose sequence's frame then has
    // objects set (its mappings are objects), with the kind its kindless items take.
    const yaml::Node* items = nullptr;
    bool objects = false;
    std::string_view itemKind = {};
};

yaml::Node* lookup(yaml::Mapping& mapping, std::string_view key) {
    for (auto& [k, v] : mapping) {
        if (k == key) return &v;
    }
    return nullptr;
}

// A field as Kubernetes' decoder reads it: a string, or empty when it is missing or no string.
std::string_view fieldOf(yaml::Mapping& mapping, std::string_view key) {
    const yaml::Node* node = lookup(mapping, key);
    const std::string* s = node ? node->get_if<std::string>() : nullptr;
    return s ? std::string_view(*s) : std::string_view();
}

// The kind that a list gives its items that have neither kind nor apiVersion: its own, less
// a trailing "List" (so a SecretList's are Secrets, a List's have none).
std::string_view itemKindOf(std::string_view listKind) {
    if (listKind.ends_with("List")) listKind.remove_suffix(4);
    return listKind;
}

// Finds the marked strings of a document, in walk order, a batch at a time: a batch is
// decrypted (maybe on several threads) before the walk goes on, so that the list of marked
// strings stays short however many values a document holds.
class Walker {
public:
    // The document is an object as Kubernetes reads objects: see pushObject.
    explicit Walker(yaml::Mapping& doc) { pushObject(doc, {}); }

    // Appends marked strings to `out` until it holds `max`, the walk is done or it meets an
    // object whose kind is encrypted (failure() then tells; the strings before it in walk
    // order are in `out`, to be decrypted first, as their failures come first).
    void collect(std::vector<Marked>& out, std::size_t max) {
        while (out.size() < max && !failure_ && !stack_.empty()) {
            Frame& f = stack_.back();
            yaml::Node* value;
            const std::string* key = nullptr;
            std::size_t index = 0;
            if (f.mapping) {
                if (f.next == f.mapping->size()) {
                    stack_.pop_back();
                    continue;
                }
                auto& entry = (*f.mapping)[f.next++];
                value = &entry.second;
                key = &entry.first;
            } else {
                if (f.next == f.sequence->size()) {
                    stack_.pop_back();
                    continue;
                }
                index = f.next++;
                value = &(*f.sequence)[index];
            }
            const WalkMode mode = f.mode;
            const Field field = f.field;
            const bool objects = f.sequence && f.objects;
            const bool items = f.mapping && value == f.items;
            const std::string_view itemKind = f.itemKind;
            // Replacing a marked string later leaves the containers, and so the stack, as they are.
            if (auto* s = value->get_if<std::string>()) {
                if (beginsWithMarker(*s)) {
                    out.push_back({value, key, index, mode, field, Shape::Whole});
                } else if (mode == WalkMode::Plain ? holdsInnerValue(*s) : mayBeWrapped(*s)) {
                    out.push_back({value, key, index, mode, field, mode == WalkMode::Plain ? Shape::Inner : Shape::Wrapped});
                }
            } else if (auto* m = value->get_if<yaml::Mapping>()) {
                if (objects) {
                    pushObject(*m, itemKind);
                } else {
                    stack_.push_back({m, nullptr, 0, mode, field});
                }
            } else if (auto* q = value->get_if<yaml::Sequence>()) {
                pushSequence(q, mode, field, items, itemKind);
            }
        }
    }

    // The encrypted kind that ended the walk, if one did.
    const std::optional<Error>& failure() const { return failure_; }

private:
    // data, then stringData, where they are mappings to walk; null frames where not.
    static std::array<Frame, 2> secretFields(yaml::Mapping& secret) {
        std::array<Frame, 2> fields{};
        if (auto* data = lookup(secret, "data")) {
            fields[0] = {data->get_if<yaml::Mapping>(), nullptr, 0, WalkMode::Base64, Field::SecretData};
        }
        if (auto* stringData = lookup(secret, "stringData")) {
            fields[1] = {stringData->get_if<yaml::Mapping>(), nullptr, 0, WalkMode::Plain, Field::SecretStringData};
        }
        return fields;
    }

    // A sequence; the items of a list (objects) with the kind their kindless items take.
    void pushSequence(yaml::Sequence* q, WalkMode mode, Field field, bool objects, std::string_view itemKind) {
        stack_.push_back({nullptr, q, 0, mode, field});
        stack_.back().objects = objects;
        stack_.back().itemKind = itemKind;
    }

    // An object as Kubernetes decodes it. Its kind is its own, or, when it has neither kind
    // nor apiVersion and is an item of a list, the kind the list gives its items
    // (inherited). A Secret by the Secret rules; otherwise, when its items is a sequence, a
    // list whatever its kind (the client sends each item as an object of its own, lists in
    // lists flattened), its items' mappings objects in turn and the rest in plain mode; any
    // other object in plain mode. A Secret whose items is a sequence is a list as well to a
    // reader that decodes lists: its items are objects too.
    //
    // Whether an object is a Secret is known only once an encrypted kind is decrypted, and
    // `Sec` and a value could decrypt to Secret: no walk of a kind that holds the marker is
    // safe. Nor of a kindless object's apiVersion that holds it, which could decrypt to
    // nothing and leave the object to take its list's kind.
    void pushObject(yaml::Mapping& object, std::string_view inherited) {
        std::string_view kind = fieldOf(object, "kind");
        if (holdsMarker(kind)) {
            failure_ = Error("an encrypted kind cannot be decrypted safely").wrap("kind");
            return;
        }
        if (kind.empty()) {
            const std::string_view apiVersion = fieldOf(object, "apiVersion");
            if (holdsMarker(apiVersion)) {
                failure_ = Error("an encrypted apiVersion cannot be decrypted safely").wrap("apiVersion");
                return;
            }
            if (apiVersion.empty()) kind = inherited;
        }
        yaml::Node* items = lookup(object, "items");
        yaml::Sequence* itemSequence = items ? items->get_if<yaml::Sequence>() : nullptr;
        if (kind == "Secret") {
            // Walked after data and stringData.
            if (itemSequence) pushSequence(itemSequence, WalkMode::Plain, Field::None, true, itemKindOf(kind));
            return pushSecret(object);
        }
        stack_.push_back({&object, nullptr, 0, WalkMode::Plain, Field::None});
        if (itemSequence) {
            stack_.back().items = items;
            stack_.back().itemKind = itemKindOf(kind);
        }
    }

    // On the stack data goes last, so that it is walked first.
    void pushSecret(yaml::Mapping& secret) {
        const auto fields = secretFields(secret);
        for (auto f = fields.rbegin(); f != fields.rend(); ++f) {
            if (f->mapping) stack_.push_back(*f);
        }
    }

    std::vector<Frame> stack_;
    std::optional<Error> failure_;
};

// Every marked string of the walk decrypted and replaced, batch after batch; the first
// failure in walk order ends it.
Result<void> decryptWalk(Walker& walker, Ciphertexts& ciphertexts, Pool* pool) {
    std::vector<Marked> batch;
    while (true) {
        batch.clear();
        walker.collect(batch, kBatch);
        if (!batch.empty()) {
            if (auto r = decryptAll(batch, ciphertexts, pool); !r) return r;
        }
        if (walker.failure()) return *walker.failure();
        if (batch.empty()) return {};
    }
}

}  // namespace

Result<void> walkDocument(yaml::Mapping& doc, Ciphertexts& ciphertexts, Pool* pool) {
    Walker walker(doc);
    return decryptWalk(walker, ciphertexts, pool);
}

}  // namespace decrypt
