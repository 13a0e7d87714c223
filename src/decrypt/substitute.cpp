// SPDX-License-Identifier: Apache-2.0
// Text substitution: a document that does not read as YAML has its encrypted values
// replaced in its text, unless it may be a Secret (secret_check.cpp).
#include <string>
#include <string_view>

#include "decrypt/internal.hpp"
#include "text/text.hpp"

namespace decrypt {

Result<std::string> replaceInText(std::string_view doc, const age::Identities& identities) {
    // Substitution puts plaintext where a Secret's data needs base64: Kubernetes would store
    // other bytes than the ones encrypted.
    if (mayBeSecret(doc)) {
        return Error("a Secret that does not read as YAML cannot be decrypted safely").wrap("text substitution");
    }
    std::string out;
    out.reserve(doc.size());
    std::string_view rest = doc;
    for (std::size_t pos; (pos = rest.find(age::kMarker)) != std::string_view::npos;) {
        out.append(rest.substr(0, pos));
        const std::size_t end = base64RunEnd(rest, pos + age::kMarker.size());
        auto plaintext = age::decryptValue(identities, rest.substr(pos, end - pos), age::Room::Plaintext);
        if (!plaintext) return plaintext.error().wrap("text substitution");
        out.append(*plaintext);
        rest.remove_prefix(end);
    }
    out.append(rest);
    const std::string_view trimmed = text::trim(out);
    if (trimmed.size() == out.size()) return out;
    return std::string(trimmed);
}

}  // namespace decrypt
