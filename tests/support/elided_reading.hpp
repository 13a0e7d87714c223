// SPDX-License-Identifier: Apache-2.0
// The elided reading's property, which the elide tests and the elide fuzz target both check:
// where the elided reading is taken, it reads to the tree of the document as it stands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "decrypt/elide.hpp"
#include "decrypt/internal.hpp"
#include "yaml/yaml.hpp"

namespace support {

struct ElidedReading {
    bool taken = false;  // the reading that processing would take: the elided one
    std::string fault;   // what breaks the property; empty where it holds
};

// Reads doc (a document as splitDocs gives it, or any text) both ways. The text with handles
// is never longer than the document, and read piece by piece it reads as it does joined.
// Where the elided reading is taken (a mapping whose handles are all whole values), the tree
// with every marked run's handle put back as its run (handles() has put back the other cuts)
// is the tree that processing reads from the document as it stands.
inline ElidedReading checkElidedReading(std::string_view doc) {
    ElidedReading r;
    const auto fail = [&r](std::string_view what) {
        if (!r.fault.empty()) r.fault += "; ";
        r.fault += what;
    };
    const auto elided = decrypt::Elided::make(doc);
    if (!elided) return r;
    const std::string text = elided->text();
    if (text.size() > doc.size()) fail("the text with handles is longer than the document");
    yaml::Decoded withHandles = elided->read();
    const yaml::Decoded joined = yaml::decode(text);
    if (withHandles.outcome != joined.outcome || !(withHandles.mapping == joined.mapping)) {
        fail("read piece by piece, the text with handles reads otherwise than joined");
    }
    if (withHandles.outcome != yaml::Outcome::Mapping) return r;
    const auto handles = elided->handles(withHandles.mapping);
    if (!handles) return r;
    r.taken = true;
    for (const auto& h : *handles) *h.node = yaml::Node(std::string(elided->runs()[h.run]));
    // As processing reads the document as it stands: its trimmed text and the line feed
    // behind it (docText), as the elided reading reads it too.
    const decrypt::DocText t = decrypt::docText(doc);
    const yaml::Decoded asItStands =
        t.lineBreak ? yaml::decode(std::vector<std::string_view>{t.trimmed, "\n"}) : yaml::decode(t.trimmed);
    if (asItStands.outcome != yaml::Outcome::Mapping) {
        fail("the elided reading is taken where the document as it stands reads as no mapping");
    } else if (!(withHandles.mapping == asItStands.mapping)) {
        fail("the elided reading reads another tree than the document as it stands");
    }
    return r;
}

}  // namespace support
