// SPDX-License-Identifier: Apache-2.0
// The walk over a value tree: which strings are decrypted, in which mode, and what names
// them in a failure (the Secret and List rules).
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "decrypt/elide.hpp"
#include "decrypt/internal.hpp"
#include "decrypt/pool.hpp"
#include "secret/secret.hpp"
#include "text/text.hpp"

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
    // objects set (its mappings are objects); a root with objects set is an object itself.
    const yaml::Node* items = nullptr;
    bool objects = false;
};

yaml::Node* lookup(yaml::Mapping& mapping, std::string_view key) {
    for (auto& [k, v] : mapping) {
        if (k == key) return &v;
    }
    return nullptr;
}

const std::string* kindOf(yaml::Mapping& mapping) {
    const yaml::Node* kind = lookup(mapping, "kind");
    return kind ? kind->get_if<std::string>() : nullptr;
}

// Finds the marked strings below a few roots, in walk order, a batch at a time: a batch is
// decrypted (maybe on several threads) before the walk goes on, so that the list of marked
// strings stays short however many values a document holds.
class Walker {
public:
    void add(yaml::Mapping& root, WalkMode mode, Field field) { roots_.push_back({&root, nullptr, 0, mode, field}); }
    void add(yaml::Sequence& root, WalkMode mode, Field field) { roots_.push_back({nullptr, &root, 0, mode, field}); }

    // A Secret's data and stringData, in that order; nothing else of it.
    void addSecret(yaml::Mapping& secret) {
        for (const Frame& f : secretFields(secret)) {
            if (f.mapping) roots_.push_back(f);
        }
    }

    // A whole document, as Kubernetes reads objects: see pushObject.
    void addDocument(yaml::Mapping& doc) {
        roots_.push_back({&doc, nullptr, 0, WalkMode::Plain, Field::None});
        roots_.back().objects = true;
    }

    // Appends marked strings to `out` until it holds `max`, the walk is done or it meets an
    // object whose kind is encrypted (failure() then tells; the strings before it in walk
    // order are in `out`, to be decrypted first, as their failures come first).
    void collect(std::vector<Marked>& out, std::size_t max) {
        while (out.size() < max && !failure_) {
            if (stack_.empty()) {
                if (nextRoot_ == roots_.size()) return;
                const Frame& root = roots_[nextRoot_++];
                if (root.objects) {
                    pushObject(*root.mapping);
                } else {
                    stack_.push_back(root);
                }
                continue;
            }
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
            // Replacing a marked string later leaves the containers, and so the stack, as they are.
            if (auto* s = value->get_if<std::string>()) {
                if (beginsWithMarker(*s)) {
                    out.push_back({value, key, index, mode, field});
                } else if (mode == WalkMode::Base64 && isWrappedMarked(*s)) {
                    out.push_back({value, key, index, mode, field, true});
                }
            } else if (auto* m = value->get_if<yaml::Mapping>()) {
                if (objects) {
                    pushObject(*m);
                } else {
                    stack_.push_back({m, nullptr, 0, mode, field});
                }
            } else if (auto* q = value->get_if<yaml::Sequence>()) {
                stack_.push_back({nullptr, q, 0, mode, field});
                stack_.back().objects = items;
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

    // An object as Kubernetes decodes it: a Secret by the Secret rules; otherwise, when its
    // items is a sequence, a list whatever its kind (the client sends each item as an object
    // of its own, lists in lists flattened), its items' mappings objects in turn and the rest
    // in plain mode; any other object in plain mode. Whether an object is a Secret is known
    // only once an encrypted kind is decrypted: no walk of it is safe.
    void pushObject(yaml::Mapping& object) {
        const std::string* kind = kindOf(object);
        if (kind && beginsWithMarker(*kind)) {
            failure_ = Error("an encrypted kind cannot be decrypted safely").wrap("kind");
            return;
        }
        if (kind && *kind == "Secret") return pushSecret(object);
        const yaml::Node* items = lookup(object, "items");
        stack_.push_back({&object, nullptr, 0, WalkMode::Plain, Field::None});
        if (items && items->get_if<yaml::Sequence>()) stack_.back().items = items;
    }

    // On the stack data goes last, so that it is walked first.
    void pushSecret(yaml::Mapping& secret) {
        const auto fields = secretFields(secret);
        for (auto f = fields.rbegin(); f != fields.rend(); ++f) {
            if (f->mapping) stack_.push_back(*f);
        }
    }

    std::vector<Frame> roots_;
    std::size_t nextRoot_ = 0;
    std::vector<Frame> stack_;
    std::optional<Error> failure_;
};

// The marked string inside a wrapped one, decrypted; the wrapped text is given up first.
Result<std::string> decryptWrapped(const age::Identity& identity, std::string& wrapped) {
    auto marked = text::base64Decode(wrapped, text::Base64Variant::Padded);
    std::string().swap(wrapped);
    if (!marked) return marked.error();
    return age::takeAndDecryptValue(identity, std::move(*marked));
}

// Every marked string of the walk decrypted and replaced, batch after batch; the first
// failure in walk order ends it.
Result<void> decryptWalk(Walker& walker, const age::Identity& identity, Pool* pool, Runs* runs) {
    std::vector<Marked> batch;
    while (true) {
        batch.clear();
        walker.collect(batch, kBatch);
        if (!batch.empty()) {
            if (auto r = decryptAll(batch, identity, pool, runs); !r) return r;
        }
        if (walker.failure()) return *walker.failure();
        if (batch.empty()) return {};
    }
}

}  // namespace

bool isWrappedMarked(std::string_view s) {
    // The first 12 characters (9 bytes) hold the marker's 8: no more need be decoded to tell.
    constexpr std::size_t kHead = 12;
    if (!s.starts_with(kWrappedMarker) || !text::isPaddedBase64(s)) return false;
    const auto head = text::base64Decode(s.substr(0, kHead), text::Base64Variant::Padded);
    return head && head->starts_with(age::kMarker);
}

Result<std::string> inWalkMode(Result<std::string> plaintext, WalkMode mode) {
    if (!plaintext || mode == WalkMode::Plain) return plaintext;
    if (base64InPlace(*plaintext)) return plaintext;
    std::string encoded = text::base64Encode(*plaintext);
    secret::wipe(plaintext->data(), plaintext->size());
    return encoded;
}

bool base64InPlace(std::string& s) {
    const std::size_t n = s.size();
    const std::size_t m = (n + 2) / 3 * 4;
    if (s.capacity() < m) return false;
    s.resize(m);
    // Group i is read from [3i, 3i + 3) and written to [4i, 4i + 4): from the last group to
    // the first, no group is written over before it is read.
    auto* p = reinterpret_cast<unsigned char*>(s.data());
    const auto digit = [](unsigned v) { return static_cast<unsigned char>(text::kBase64Alphabet[v & 63]); };
    std::size_t i = n / 3;
    if (const std::size_t rest = n % 3; rest != 0) {
        const unsigned a = p[3 * i], b = rest == 2 ? p[3 * i + 1] : 0;
        unsigned char* o = p + 4 * i;
        o[0] = digit(a >> 2);
        o[1] = digit((a << 4) | (b >> 4));
        o[2] = rest == 2 ? digit(b << 2) : '=';
        o[3] = '=';
    }
    while (i-- > 0) {
        const unsigned a = p[3 * i], b = p[3 * i + 1], c = p[3 * i + 2];
        unsigned char* o = p + 4 * i;
        o[3] = digit(c);
        o[2] = digit((b << 2) | (c >> 6));
        o[1] = digit((a << 4) | (b >> 4));
        o[0] = digit(a >> 2);
    }
    return true;
}

Result<void> decryptMarked(Marked& m, const age::Identity& identity, Runs* runs) {
    std::string& value = *m.node->get_if<std::string>();
    // A wrapped value is never a handle: handles stand for the marked runs of the text alone.
    const std::optional<std::size_t> run = runs && !m.wrapped ? runs->elided().runOf(value) : std::nullopt;
    // The tree is dropped when decryption fails, so the node can give up its text.
    Result<std::string> replaced = run         ? runs->take(*run, m.mode)
                                   : m.wrapped ? inWalkMode(decryptWrapped(identity, value), m.mode)
                                               : inWalkMode(age::takeAndDecryptValue(identity, std::move(value)), m.mode);
    if (!replaced) {
        Error e = m.key ? replaced.error().wrap("field " + text::quoteCut(*m.key))
                        : replaced.error().wrap("index " + std::to_string(m.index));
        switch (m.field) {
            case Field::None: return e;
            case Field::SecretData: return e.wrap("Secret.data");
            case Field::SecretStringData: return e.wrap("Secret.stringData");
        }
    }
    *m.node = yaml::Node(std::move(*replaced));
    return {};
}

Result<void> walkAndDecrypt(yaml::Mapping& mapping, const age::Identity& identity, WalkMode mode) {
    Walker walker;
    walker.add(mapping, mode, Field::None);
    return decryptWalk(walker, identity, nullptr, nullptr);
}

Result<void> walkSlice(yaml::Sequence& sequence, const age::Identity& identity, WalkMode mode) {
    Walker walker;
    walker.add(sequence, mode, Field::None);
    return decryptWalk(walker, identity, nullptr, nullptr);
}

// data is walked before stringData, so the first failure met is the one that a walk of data
// and then of stringData meets first.
Result<void> processSecretDoc(yaml::Mapping& mapping, const age::Identity& identity) {
    Walker walker;
    walker.addSecret(mapping);
    return decryptWalk(walker, identity, nullptr, nullptr);
}

Result<void> walkDocument(yaml::Mapping& doc, const age::Identity& identity, Pool* pool, Runs* runs) {
    Walker walker;
    walker.addDocument(doc);
    return decryptWalk(walker, identity, pool, runs);
}

}  // namespace decrypt
