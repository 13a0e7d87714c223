// SPDX-License-Identifier: Apache-2.0
// One document: read (with its runs elided where that reads the same), walked and written,
// or passed through, or rewritten as text.
#include <optional>
#include <vector>

#include "decrypt/elide.hpp"
#include "decrypt/internal.hpp"
#include "decrypt/pool.hpp"
#include "text/text.hpp"

namespace decrypt {

namespace {

std::string trimmedCopy(std::string_view s) { return std::string(text::trim(s)); }

}  // namespace

Result<Pieces> processDoc(std::string_view doc, const age::Identity& identity, Pool* pool) {
    if (!hasMarker(doc)) return Pieces{trimmedCopy(doc)};
    // Read with the runs elided where that reads the same tree; as it stands otherwise.
    std::optional<Elided> elided = Elided::make(doc);
    std::optional<Runs> runs;
    std::vector<Elided::Handle> handles;
    yaml::Decoded decoded;
    if (elided) {
        runs.emplace(*elided, identity, pool);
        if (elided->runs().size() >= kMinValuesToShare) runs->startAhead();
        decoded = elided->read();
        auto found = decoded.outcome == yaml::Outcome::Mapping ? elided->handles(decoded.mapping) : std::nullopt;
        if (found) {
            handles = std::move(*found);
            runs->finishAhead();
        } else {
            // Refused: what was to be decrypted ahead is not, the document is read again.
            runs->cancelAhead();
            runs.reset();
        }
    }
    if (!runs) decoded = yaml::decode(doc);
    switch (decoded.outcome) {
        case yaml::Outcome::Failure: {
            auto replaced = replaceInText(doc, identity);
            if (!replaced) return replaced.error();
            return Pieces{std::move(*replaced)};
        }
        case yaml::Outcome::NoMapping: return Pieces{trimmedCopy(doc)};
        case yaml::Outcome::Mapping: break;
    }
    yaml::Mapping& mapping = decoded.mapping;
    if (auto walked = walkDocument(mapping, identity, pool, runs ? &*runs : nullptr); !walked) return walked.error();
    // Handles that the walk left (outside a Secret's data and stringData) stand for their runs.
    for (const Elided::Handle& h : handles) {
        const auto* s = h.node->get_if<std::string>();
        if (s && elided->runOf(*s) == h.run) *h.node = yaml::Node(std::string(elided->runs()[h.run]));
    }
    // The writer's text is the largest allocation: what the walk needed goes first.
    std::vector<Elided::Handle>().swap(handles);
    runs.reset();
    // Only the writer's final line break goes: trimming would also strip white space
    // and extra line breaks that belong to the last value. (The last piece is never a
    // value handed over: a line break follows every value.)
    Pieces out = yaml::encodePieces(std::move(mapping));
    if (!out.empty() && !out.back().empty() && out.back().back() == '\n') out.back().pop_back();
    return out;
}

}  // namespace decrypt
