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

bool isSecret(yaml::Mapping& mapping) {
    const std::string* kind = kindOf(mapping);
    return kind && *kind == "Secret";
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

    // A whole document: a Secret by the Secret rules; the items of a List that are Secrets
    // by the Secret rules too (Kubernetes takes each item as an object of its own); all else
    // in plain mode.
    void addDocument(yaml::Mapping& doc) {
        if (isSecret(doc)) return addSecret(doc);
        if (const std::string* kind = kindOf(doc); kind && *kind == "List") {
            if (auto* items = lookup(doc, "items")) listItems_ = items->get_if<yaml::Sequence>();
        }
        add(doc, WalkMode::Plain, Field::None);
    }

    // Appends marked strings to `out` until it holds `max` or the walk is done.
    void collect(std::vector<Marked>& out, std::size_t max) {
        while (out.size() < max) {
            if (stack_.empty()) {
                if (nextRoot_ == roots_.size()) return;
                stack_.push_back(roots_[nextRoot_++]);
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
            const bool listItem = f.sequence && f.sequence == listItems_;
            // Replacing a marked string later leaves the containers, and so the stack, as they are.
            if (auto* s = value->get_if<std::string>()) {
                if (beginsWithMarker(*s)) out.push_back({value, key, index, mode, field});
            } else if (auto* m = value->get_if<yaml::Mapping>()) {
                if (listItem && isSecret(*m)) {
                    pushSecret(*m);
                } else {
                    stack_.push_back({m, nullptr, 0, mode, field});
                }
            } else if (auto* q = value->get_if<yaml::Sequence>()) {
                stack_.push_back({nullptr, q, 0, mode, field});
            }
        }
    }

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
    const yaml::Sequence* listItems_ = nullptr;  // a List's top-level items
};

// Every marked string of the walk decrypted and replaced, batch after batch; the first
// failure in walk order ends it.
Result<void> decryptWalk(Walker& walker, const age::Identity& identity, Pool* pool, Runs* runs) {
    std::vector<Marked> batch;
    while (true) {
        batch.clear();
        walker.collect(batch, kBatch);
        if (batch.empty()) return {};
        if (auto r = decryptAll(batch, identity, pool, runs); !r) return r;
    }
}

}  // namespace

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
    const std::optional<std::size_t> run = runs ? runs->elided().runOf(value) : std::nullopt;
    // The tree is dropped when decryption fails, so the node can give up its text.
    Result<std::string> replaced = run ? runs->take(*run, m.mode)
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
    // Whether it is a Secret is known only once the kind is decrypted: no walk is safe.
    if (const std::string* kind = kindOf(doc); kind && beginsWithMarker(*kind)) {
        return Error("an encrypted kind cannot be decrypted safely").wrap("kind");
    }
    Walker walker;
    walker.addDocument(doc);
    return decryptWalk(walker, identity, pool, runs);
}

}  // namespace decrypt
