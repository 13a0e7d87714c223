// SPDX-License-Identifier: Apache-2.0
// Key identity and merging: repeated keys as written, and the entries of a finished
// mapping once later entries and merged mappings are applied.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "yaml/yaml.hpp"

namespace yaml::detail {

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
        // A fresh set: clearing a large one would cost its bucket count at every reuse.
        if (!big_.empty()) std::unordered_set<std::string>().swap(big_);
    }

private:
    static constexpr std::size_t kSmall = 16;
    std::vector<std::string> small_;
    std::unordered_set<std::string> big_;
};

// Later entries replace earlier ones under the same key, at the earlier one's place; then
// the merged mappings (sources) add the keys not yet present, earlier sources first.
// False when a source has a key that is no string (only the document's mapping takes a
// mapping with typed keys as string keys).
bool tidyStringKeys(Mapping& entries, std::vector<Node*>& sources);

// The same for a mapping with typed keys. asText: the string-keyed sources hold keys as
// written, which are typed here.
void tidyTypedKeys(TypedMapping& entries, std::vector<Node*>& sources, bool asText);

}  // namespace yaml::detail
