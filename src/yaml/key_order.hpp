// SPDX-License-Identifier: Apache-2.0
// The order in which the writer puts mapping keys: a "natural" order in which runs of
// digits compare as numbers and letters come before other characters after a word.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "yaml/yaml.hpp"

namespace yaml::detail {

// The key as a sequence of characters (an invalid byte counts as one U+FFFD).
std::u32string keyRunes(std::string_view key);

// True when key a comes before key b.
bool keyLess(std::u32string_view a, std::u32string_view b);
bool keyLess(std::string_view a, std::string_view b);

// Keys of a TypedMapping: numbers and booleans by value, strings as above, else by type.
bool typedKeyLess(const Node& a, const Node& b);

// Indices of the entries in written order; entries whose keys compare equal keep
// their order.
std::vector<std::size_t> sortedOrder(const Mapping& mapping);
std::vector<std::size_t> sortedOrder(const TypedMapping& mapping);

}  // namespace yaml::detail
