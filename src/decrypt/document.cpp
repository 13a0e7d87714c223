// SPDX-License-Identifier: Apache-2.0
// One document: read (with its runs elided where that reads the same), walked and written,
// or passed through, or rewritten as text.
#include <optional>

#include "decrypt/elide.hpp"
#include "decrypt/internal.hpp"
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
    if (!out.empty() && !out.back().empty() && out.back().back() == '\n') out.back().pop_back();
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
        case yaml::Outcome::NoMapping: return Pieces{std::string(text::trim(doc.trimmed))};
        case yaml::Outcome::Mapping: break;
    }
    TreeCiphertexts tree(identities);
    if (auto walked = walkDocument(decoded.mapping, tree, pool); !walked) return walked.error();
    return written(std::move(decoded.mapping));
}

}  // namespace

Result<Pieces> processDoc(std::string_view doc, const age::Identities& identities, Pool* pool) {
    const DocText d = docText(doc);
    if (!hasMarker(d.trimmed)) return Pieces{std::string(text::trim(d.trimmed))};
    // Read with the runs elided where that reads the same tree; as it stands otherwise.
    if (auto elided = walkElided(doc, identities, pool)) {
        if (!*elided) return elided->error();
        return written(std::move(**elided));
    }
    return processAsWritten(d, identities, pool);
}

}  // namespace decrypt
