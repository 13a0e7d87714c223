#include <cstring>
#include <optional>

#include "decrypt/decrypt.hpp"
#include "decrypt/internal.hpp"
#include "text/text.hpp"

namespace decrypt {

namespace {

bool beginsWithMarker(std::string_view s) { return s.substr(0, age::kMarker.size()) == age::kMarker; }

std::string replacement(std::string plaintext, WalkMode mode) {
    return mode == WalkMode::Base64 ? text::base64Encode(plaintext) : std::move(plaintext);
}

// The walk keeps its own stack, so trees of any depth cost no native stack.
struct Frame {
    yaml::Mapping* mapping;
    yaml::Sequence* sequence;
    std::size_t next;
};

// Decrypts `value` in place if it is a marked string; the context names where it stands.
template <class Context>
Result<void> decryptString(yaml::Node& value, const age::Identity& identity, WalkMode mode, Context context) {
    auto* s = value.get_if<std::string>();
    if (!s || !beginsWithMarker(*s)) return {};
    // The tree is dropped when decryption fails, so the node can give up its text.
    auto plaintext = age::takeAndDecryptValue(identity, std::move(*s));
    if (!plaintext) return plaintext.error().wrap(context());
    value = yaml::Node(replacement(std::move(*plaintext), mode));
    return {};
}

Result<void> walk(Frame root, const age::Identity& identity, WalkMode mode) {
    std::vector<Frame> stack{root};
    while (!stack.empty()) {
        Frame& f = stack.back();
        yaml::Node* value;
        Result<void> r;
        if (f.mapping) {
            if (f.next == f.mapping->size()) {
                stack.pop_back();
                continue;
            }
            auto& entry = (*f.mapping)[f.next++];
            value = &entry.second;
            r = decryptString(*value, identity, mode, [&] { return "field " + text::quote(entry.first); });
        } else {
            if (f.next == f.sequence->size()) {
                stack.pop_back();
                continue;
            }
            const std::size_t index = f.next++;
            value = &(*f.sequence)[index];
            r = decryptString(*value, identity, mode, [&] { return "index " + std::to_string(index); });
        }
        if (!r) return r;
        if (auto* m = value->get_if<yaml::Mapping>()) {
            stack.push_back({m, nullptr, 0});
        } else if (auto* s = value->get_if<yaml::Sequence>()) {
            stack.push_back({nullptr, s, 0});
        }
    }
    return {};
}

yaml::Node* lookup(yaml::Mapping& mapping, std::string_view key) {
    for (auto& [k, v] : mapping) {
        if (k == key) return &v;
    }
    return nullptr;
}

bool isSecret(yaml::Mapping& mapping) {
    const yaml::Node* kind = lookup(mapping, "kind");
    const auto* s = kind ? kind->get_if<std::string>() : nullptr;
    return s && *s == "Secret";
}

std::string trimmedCopy(std::string_view s) { return std::string(text::trim(s)); }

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

// A line `kind: Secret` at the top level: unindented, either word possibly quoted, a comment
// allowed behind it. Lines end at LF or CR, as YAML reads them.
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
                if (auto after = skipWord(skipBlanks(s.substr(1)), "Secret")) {
                    s = skipBlanks(*after);
                    if (s.empty() || s.front() == '#') return true;
                }
            }
        }
        begin = end + 1;
    }
    return false;
}

}  // namespace

bool hasMarker(std::string_view text) { return text.find(age::kMarker) != std::string_view::npos; }

bool isBase64Char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

std::vector<std::string_view> splitDocs(std::string_view stream) {
    // A document's lines are contiguous in the stream, so the buffer of lines that the
    // document is made of is the slice from its first line to the separator.
    std::vector<std::string_view> docs;
    const auto flush = [&](std::size_t begin, std::size_t end) {
        std::string_view doc = text::trim(stream.substr(begin, end - begin));
        if (!doc.empty()) docs.push_back(doc);
    };
    std::size_t docBegin = 0;
    std::size_t lineBegin = 0;
    while (true) {
        const void* nl = std::memchr(stream.data() + lineBegin, '\n', stream.size() - lineBegin);
        const std::size_t lineEnd = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - stream.data())
                                       : stream.size();
        const std::string_view line = stream.substr(lineBegin, lineEnd - lineBegin);
        if (line.find("---") != std::string_view::npos && text::trim(line) == "---") {
            flush(docBegin, lineBegin);
            docBegin = nl ? lineEnd + 1 : stream.size();
        }
        if (!nl) break;
        lineBegin = lineEnd + 1;
    }
    flush(docBegin, stream.size());
    return docs;
}

Result<void> walkAndDecrypt(yaml::Mapping& mapping, const age::Identity& identity, WalkMode mode) {
    return walk({&mapping, nullptr, 0}, identity, mode);
}

Result<void> walkSlice(yaml::Sequence& sequence, const age::Identity& identity, WalkMode mode) {
    return walk({nullptr, &sequence, 0}, identity, mode);
}

Result<void> processSecretDoc(yaml::Mapping& mapping, const age::Identity& identity) {
    if (auto* data = lookup(mapping, "data")) {
        if (auto* m = data->get_if<yaml::Mapping>()) {
            if (auto r = walkAndDecrypt(*m, identity, WalkMode::Base64); !r) return r.error().wrap("Secret.data");
        }
    }
    if (auto* stringData = lookup(mapping, "stringData")) {
        if (auto* m = stringData->get_if<yaml::Mapping>()) {
            if (auto r = walkAndDecrypt(*m, identity, WalkMode::Plain); !r) return r.error().wrap("Secret.stringData");
        }
    }
    return {};
}

Result<std::string> replaceInText(std::string_view doc, const age::Identity& identity) {
    // Substitution puts plaintext where a Secret's data needs base64: Kubernetes would store
    // other bytes than the ones encrypted.
    if (hasSecretKindLine(doc)) {
        return Error("a Secret that does not read as YAML cannot be decrypted safely").wrap("text substitution");
    }
    std::string out;
    out.reserve(doc.size());
    std::string_view rest = doc;
    for (std::size_t pos; (pos = rest.find(age::kMarker)) != std::string_view::npos;) {
        out.append(rest.substr(0, pos));
        std::size_t end = pos + age::kMarker.size();
        while (end < rest.size() && isBase64Char(static_cast<unsigned char>(rest[end]))) ++end;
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

Result<std::string> processDoc(std::string_view doc, const age::Identity& identity) {
    if (!hasMarker(doc)) return trimmedCopy(doc);
    yaml::Decoded decoded = yaml::decode(doc);
    switch (decoded.outcome) {
        case yaml::Outcome::Failure: return replaceInText(doc, identity);
        case yaml::Outcome::NoMapping: return trimmedCopy(doc);
        case yaml::Outcome::Mapping: break;
    }
    yaml::Mapping& mapping = decoded.mapping;
    Result<void> walked = isSecret(mapping) ? processSecretDoc(mapping, identity)
                                            : walkAndDecrypt(mapping, identity, WalkMode::Plain);
    if (!walked) return walked.error();
    // Only the writer's final line break goes: trimming would also strip white space
    // and extra line breaks that belong to the last value.
    std::string out = yaml::encode(mapping);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

Result<std::string> ProcessManifests(std::string_view stream, std::string_view keyText) {
    if (!hasMarker(stream)) return std::string(stream);
    auto identity = age::parseIdentity(keyText);
    if (!identity) return identity.error().wrap("parsing AGE private key");

    std::string out = "---\n";
    out.reserve(stream.size() + stream.size() / 8 + 16);
    bool first = true;
    for (std::string_view doc : splitDocs(stream)) {
        auto processed = processDoc(doc, *identity);
        if (!processed) return processed.error();
        if (!first) out.append("\n---\n");
        first = false;
        out.append(*processed);
    }
    out.push_back('\n');
    return out;
}

}  // namespace decrypt
