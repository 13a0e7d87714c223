// SPDX-License-Identifier: Apache-2.0
// Text substitution: a document that does not read as YAML has its encrypted values
// replaced in its text, unless it may be a Secret.
#include <optional>

#include "decrypt/internal.hpp"
#include "text/text.hpp"
#include "yaml/yaml.hpp"

namespace decrypt {

namespace {

// `word`, `"word"` or `'word'` at the start of s; the rest behind it, or nothing.
std::optional<std::string_view> skipWord(std::string_view s, std::string_view word) {
    if (s.substr(0, word.size()) == word) return s.substr(word.size());
    for (char q : {'"', '\''}) {
        if (s.size() >= word.size() + 2 && s[0] == q && s.substr(1, word.size()) == word && s[word.size() + 1] == q) {
            return s.substr(word.size() + 2);
        }
    }
    return std::nullopt;
}

std::string_view skipBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// A line `kind: Secret` (or `kind: AGE-ENC:...`) at the top level: unindented, either word
// possibly quoted, a comment allowed behind it. Lines end at LF or CR, as YAML reads them. For text the scanner could
// not read.
bool hasSecretKindLine(std::string_view doc) {
    std::size_t begin = 0;
    while (begin <= doc.size()) {
        std::size_t end = doc.find_first_of("\r\n", begin);
        if (end == std::string_view::npos) end = doc.size();
        std::string_view line = doc.substr(begin, end - begin);
        if (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);  // a byte order mark
        if (auto rest = skipWord(line, "kind")) {
            std::string_view s = skipBlanks(*rest);
            if (!s.empty() && s.front() == ':') {
                const std::string_view value = skipBlanks(s.substr(1));
                if (value.starts_with(age::kMarker)) return true;
                if (auto after = skipWord(value, "Secret")) {
                    s = skipBlanks(*after);
                    if (s.empty() || s.front() == '#') return true;
                }
            }
        }
        begin = end + 1;
    }
    return false;
}

// A kind that is, or may decrypt to, Secret.
bool mayBeSecretKind(std::string_view kind) { return kind == "Secret" || kind.starts_with(age::kMarker); }

// Whether a text that does not read may be a Secret: a `kind` entry with the value Secret, or
// an encrypted value, anywhere, however written, as far as libyaml's scanner reads the text;
// the line rule for what lies behind where it stops. Generous on purpose: a false match fails
// the run, a miss would put plaintext under data.
bool mayBeSecret(std::string_view doc) {
    const yaml::EntryScan scan = yaml::scanForEntry(doc, "kind", mayBeSecretKind);
    return scan.found || (scan.unread < doc.size() && hasSecretKindLine(doc.substr(scan.unread)));
}

}  // namespace

Result<std::string> replaceInText(std::string_view doc, const age::Identity& identity) {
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
        auto plaintext = age::decryptValue(identity, rest.substr(pos, end - pos));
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
