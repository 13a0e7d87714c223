// SPDX-License-Identifier: Apache-2.0
// The tree builder: makes the value tree of a document from libyaml's events and applies
// the document rules on top (one document only, nesting limit, repeated keys, anchors,
// aliases and their expansion limits, merge keys, top-level keys as written).
#pragma once

#include <yaml.h>

#include <cstddef>

#include "yaml/yaml.hpp"

namespace yaml::detail {

// The events of one text, in order.
class Events {
public:
    // Fills in the next event, which the caller deletes; false when the text does not parse.
    virtual bool next(yaml_event_t& event) = 0;

protected:
    ~Events() = default;
};

// Builds the document of a text of textSize bytes from its events.
Decoded buildTree(std::size_t textSize, Events& events);

}  // namespace yaml::detail
