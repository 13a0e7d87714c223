// SPDX-License-Identifier: Apache-2.0
// The tree builder: makes the value tree of a document from libyaml's events and applies
// the document rules on top (one document only, nesting limit, repeated keys, anchors,
// aliases and their expansion limits, merge keys, top-level keys as written).
#pragma once

#include <cstddef>

#include "yaml/parser.hpp"
#include "yaml/yaml.hpp"

namespace yaml::detail {

// Builds the document of a text of textSize bytes from its events.
Decoded buildTree(std::size_t textSize, EventParser& events);

}  // namespace yaml::detail
