// SPDX-License-Identifier: Apache-2.0
// The reader on arbitrary text, and the writer's promise: a mapping it writes reads back
// as the same mapping, in the form that writing gives it (see support::normalizeWritten).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/written_form.hpp"
#include "yaml/yaml.hpp"

namespace {

using yaml::Mapping;
using yaml::Node;

// The text a scalar key stands for once written and unquoted: a string is itself, any
// other scalar is written as the value of a one-entry mapping would be.
std::string keyText(const Node& key) {
    if (const auto* s = key.get_if<std::string>()) return *s;
    Mapping one;
    one.emplace_back("k", key.clone());
    std::string w = yaml::encode(one);  // "k: <text>\n"
    return w.substr(3, w.size() - 4);
}

// True when a mapping with typed keys holds two keys that read back as one. Either they
// are written alike (70 and 70.0, a date and midnight UTC of that day) or unquote alike (1
// and "1"), and the reader takes the written text for a repeated key; or they read back
// as equal values (-0.0 is written "-0", which reads as the integer 0) and the later
// entry replaces the earlier. Looks at a tree after normalizeWritten.
bool hasKeysReadAlike(const Mapping& top) {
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
            std::set<std::string> texts;
            for (std::size_t i = 0; i < t->size(); ++i) {
                const Node& key = (*t)[i].first;
                if (i > 0 && (*t)[i - 1].first == key) return true;
                const bool collection = key.get_if<yaml::Sequence>() || key.get_if<Mapping>() ||
                                        key.get_if<yaml::TypedMapping>();
                if (!collection && !texts.insert(keyText(key)).second) return true;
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
    support::normalizeWritten(first.mapping);
    if (again.outcome != yaml::Outcome::Mapping || !(again.mapping == first.mapping)) {
        if (hasKeysReadAlike(first.mapping)) return 0;
        __builtin_trap();
    }
    return 0;
}
