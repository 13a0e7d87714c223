// SPDX-License-Identifier: Apache-2.0
// A document read with its marked runs elided must give the tree of the document as it
// stands, wherever the elided reading is taken.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "decrypt/elide.hpp"
#include "yaml/yaml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view doc(reinterpret_cast<const char*>(data), size);
    const auto elided = decrypt::Elided::make(doc);
    if (!elided) return 0;
    yaml::Decoded withHandles = yaml::decode(elided->text());
    if (withHandles.outcome != yaml::Outcome::Mapping) return 0;
    const auto handles = elided->handles(withHandles.mapping);
    if (!handles) return 0;
    for (const auto& h : *handles) *h.node = yaml::Node(std::string(elided->runs()[h.run]));
    const yaml::Decoded asItStands = yaml::decode(doc);
    if (asItStands.outcome != yaml::Outcome::Mapping) __builtin_trap();
    if (!(withHandles.mapping == asItStands.mapping)) __builtin_trap();
    return 0;
}
