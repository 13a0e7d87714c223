// The reader on arbitrary text, and the writer's promise: a mapping it writes reads back
// as the same mapping, in the form that writing gives it (see support::normalizeWritten).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/written_form.hpp"
#include "yaml/yaml.hpp"

namespace {

using yaml::Mapping;
using yaml::Node;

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
    support::normalizeWritten(first.mapping);
    if (again.outcome != yaml::Outcome::Mapping || !(again.mapping == first.mapping)) {
        if (hasKeysWrittenAlike(first.mapping)) return 0;
        __builtin_trap();
    }
    return 0;
}
