// The reader on arbitrary text, and the writer's promise: a mapping it writes reads back
// as the same mapping, in the form that writing gives it (see normalizeWritten).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/text.hpp"
#include "yaml/key_order.hpp"
#include "yaml/yaml.hpp"

namespace {

using yaml::Kind;
using yaml::Mapping;
using yaml::Node;

template <class M>
void sortEntries(M& m) {
    M sorted;
    for (std::size_t i : yaml::detail::sortedOrder(m)) sorted.push_back(std::move(m[i]));
    m = std::move(sorted);
}

// What a tree reads back as after writing: keys in written order, a whole float of
// decimal exponent -4 to 5 reads back as an integer (it is written without a point, -0
// as "-0"), a
// date alone is written as midnight UTC, and a nested mapping with a key that is not
// UTF-8 gets a "!!binary" key, which makes it a mapping with typed keys; and a mapping
// with typed keys that are all UTF-8 strings (keys tagged with a local tag read so) loses
// the tags and reads back with string keys.
// (tests/yaml/roundtrip_test.cpp states the same rules for its fixed documents.)
void normalizeWritten(Mapping& top) {
    sortEntries(top);
    std::vector<Node*> pending;
    for (auto& e : top) pending.push_back(&e.second);
    while (!pending.empty()) {
        Node* n = pending.back();
        pending.pop_back();
        switch (n->kind()) {
            case Kind::Float: {
                const double d = *n->get_if<double>();
                if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e6)
                    *n = Node(static_cast<std::int64_t>(d));
                break;
            }
            case Kind::Timestamp: n->get_if<yaml::Timestamp>()->dateOnly = false; break;
            case Kind::Sequence:
                for (auto& c : *n->get_if<yaml::Sequence>()) pending.push_back(&c);
                break;
            case Kind::Mapping: {
                auto& m = *n->get_if<Mapping>();
                bool binaryKey = false;
                for (const auto& e : m) binaryKey |= !text::isValidUtf8(e.first);
                if (binaryKey) {
                    yaml::TypedMapping typed;
                    for (auto& e : m) typed.emplace_back(Node(e.first), std::move(e.second));
                    *n = Node(std::move(typed));
                    pending.push_back(n);
                    break;
                }
                sortEntries(m);
                for (auto& e : m) pending.push_back(&e.second);
                break;
            }
            case Kind::TypedMapping: {
                auto& m = *n->get_if<yaml::TypedMapping>();
                bool stringKeys = true;
                for (const auto& e : m) {
                    const std::string* key = e.first.get_if<std::string>();
                    stringKeys = stringKeys && key != nullptr && text::isValidUtf8(*key);
                }
                if (stringKeys) {
                    Mapping plain;
                    for (auto& e : m) plain.emplace_back(std::move(*e.first.get_if<std::string>()), std::move(e.second));
                    *n = Node(std::move(plain));
                    pending.push_back(n);
                    break;
                }
                sortEntries(*n->get_if<yaml::TypedMapping>());
                for (auto& e : *n->get_if<yaml::TypedMapping>()) {
                    pending.push_back(&e.first);
                    pending.push_back(&e.second);
                }
                break;
            }
            default: break;
        }
    }
}

// True when a mapping with typed keys holds two keys that are written alike (70 and 70.0,
// or a date and midnight UTC of that day) or that read back alike (-0.0 and 0): the
// written text then repeats a key, which fails to read, or holds one key where the tree
// had two. Looks at a tree after normalizeWritten, which sorted equal keys
// next to each other.
bool hasKeysWrittenAlike(const Mapping& top) {
    std::vector<const Node*> pending;
    for (const auto& e : top) pending.push_back(&e.second);
    while (!pending.empty()) {
        const Node* n = pending.back();
        pending.pop_back();
        if (const auto* s = n->get_if<yaml::Sequence>()) {
            for (const auto& c : *s) pending.push_back(&c);
        } else if (const auto* m = n->get_if<Mapping>()) {
            for (const auto& e : *m) pending.push_back(&e.second);
        } else if (const auto* t = n->get_if<yaml::TypedMapping>()) {
            for (std::size_t i = 0; i < t->size(); ++i) {
                if (i > 0 && (*t)[i - 1].first == (*t)[i].first) return true;
                pending.push_back(&(*t)[i].second);
            }
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    yaml::Decoded first = yaml::decode(input);
    if (first.outcome != yaml::Outcome::Mapping) return 0;
    const std::string written = yaml::encode(first.mapping);
    const yaml::Decoded again = yaml::decode(written);
    normalizeWritten(first.mapping);
    if (again.outcome != yaml::Outcome::Mapping || !(again.mapping == first.mapping)) {
        if (hasKeysWrittenAlike(first.mapping)) return 0;
        __builtin_trap();
    }
    return 0;
}
