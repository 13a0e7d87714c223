// SPDX-License-Identifier: Apache-2.0
// One document: read (with its runs elided where that reads the same), walked and written,
// or passed through, or rewritten as text.
#include <optional>

#include "decrypt/elide.hpp"
#include "decrypt/internal.hpp"
#include "decrypt/runs.hpp"
#include "decrypt/value.hpp"
#include "text/text.hpp"

namespace decrypt {

namespace {

// A walked document's output text.
Pieces written(yaml::Mapping&& mapping) {
    // Only the writer's final line break goes: trimming would also strip white space
    // and extra line breaks that belong to the last value. (The last piece is never a
    // value handed over: a line break follows every value.)
    Pieces out = yaml::encodePieces(std::move(mapping));
    if (!out.empty() && out.back().view().ends_with('\n')) out.back().removeSuffix(1);
    return out;
}

// The document read as it stands: walked and written, passed through when it holds no
// mapping, or rewritten as text when it does not read as YAML.
Result<Pieces> processAsWritten(DocText doc, const age::Identities& identities, Pool* pool) {
    yaml::Decoded decoded =
        doc.lineBreak ? yaml::decode(std::vector<std::string_view>{doc.trimmed, "\n"}) : yaml::decode(doc.trimmed);
    switch (decoded.outcome) {
        case yaml::Outcome::Failure: {
            auto replaced = replaceInText(doc.trimmed, identities);
            if (!replaced) return replaced.error();
            return Pieces{std::move(*replaced)};
        }
        case yaml::Outcome::NoMapping: return Pieces{Piece::borrowed(text::trim(doc.trimmed))};
        case yaml::Outcome::Mapping: break;
    }
    TreeCiphertexts tree(identities);
    if (auto walked = walkDocument(decoded.mapping, tree, pool); !walked) return walked.error();
    return written(std::move(decoded.mapping));
}

}  // namespace

std::optional<Result<yaml::Mapping>> walkElided(std::string_view doc, const age::Identities& identities, Pool* pool) {
    const std::optional<Elided> elided = Elided::make(doc);
    if (!elided) return std::nullopt;
    Runs runs(*elided, identities, pool);
    if (elided->runs().size() >= kMinValuesToShare) runs.startAhead();
    yaml::Decoded decoded = elided->read();
    auto handles = decoded.outcome == yaml::Outcome::Mapping ? elided->handles(decoded.mapping) : std::nullopt;
    if (!handles) {
        // Refused: what was to be decrypted ahead is not.
        runs.cancelAhead();
        return std::nullopt;
    }
    runs.finishAhead();
    if (auto walked = walkDocument(decoded.mapping, runs, pool); !walked) return Result<yaml::Mapping>(walked.error());
    // Handles that the walk left (outside a Secret's data and stringData) stand for their runs.
    for (const Elided::Handle& h : *handles) {
        const auto* s = h.node->get_if<std::string>();
        if (s && elided->runOf(*s) == h.run) *h.node = yaml::Node(std::string(elided->runs()[h.run]));
    }
    // The handles and the runs go before the caller writes the tree, the largest allocation.
    return Result<yaml::Mapping>(std::move(decoded.mapping));
}

Result<Pieces> processDoc(std::string_view doc, const age::Identities& identities, Pool* pool) {
    const DocText d = docText(doc);
    // Passed through from the stream's own bytes, not copied.
    if (!hasMarker(d.trimmed)) return Pieces{Piece::borrowed(text::trim(d.trimmed))};
    // Read with the runs elided where that reads the same tree; as it stands otherwise.
    if (auto elided = walkElided(doc, identities, pool)) {
        if (!*elided) return elided->error();
        return written(std::move(**elided));
    }
    return processAsWritten(d, identities, pool);
}

}  // namespace decrypt
