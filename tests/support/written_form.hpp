// SPDX-License-Identifier: Apache-2.0
// The form a YAML tree takes once written and read back, for round-trip checks of the writer.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "text/text.hpp"
#include "yaml/key_order.hpp"
#include "yaml/yaml.hpp"

namespace support {

// Entries in the order the writer puts them.
template <class M>
void sortEntries(M& m) {
    M sorted;
    for (std::size_t i : yaml::detail::sortedOrder(m)) sorted.push_back(std::move(m[i]));
    m = std::move(sorted);
}

// What a tree reads back as after writing: keys in written order; a whole float of
// decimal exponent -4 to 5 reads back as an integer (it is written without a point, -0 as
// "-0"); a date alone is written as midnight UTC; a nested mapping with a key that is not
// UTF-8 gets a "!!binary" key, which makes it a mapping with typed keys; and a mapping with
// typed keys that are all UTF-8 strings (keys with a local tag read so) loses the tags and
// reads back with string keys.
inline void normalizeWritten(yaml::Mapping& top) {
    using yaml::Kind;
    using yaml::Mapping;
    using yaml::Node;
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

}  // namespace support
