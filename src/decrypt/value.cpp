// SPDX-License-Identifier: Apache-2.0
#include "decrypt/value.hpp"

#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "decrypt/decrypt.hpp"

#include "secret/secret.hpp"
#include "text/text.hpp"

namespace decrypt {

namespace {

// What may stand between the characters of a folded base64 text: a block's line breaks and
// indentation, or the escaped line breaks of a quoted string.
std::size_t foldAt(std::string_view s, std::size_t i) {
    switch (s[i]) {
        case '\n':
        case '\r':
        case ' ':
        case '\t': return 1;
        case '\\': return i + 1 < s.size() && (s[i + 1] == 'n' || s[i + 1] == 'r') ? 2 : 0;
        default: return 0;
    }
}

// Whether `form` begins at s[at], folds skipped between its characters.
bool foldedAt(std::string_view s, std::size_t at, std::string_view form) {
    for (std::size_t k = 0; k < form.size(); ++k) {
        if (k > 0) {
            for (std::size_t n; at < s.size() && (n = foldAt(s, at)) > 0;) at += n;
        }
        if (at == s.size() || s[at] != form[k]) return false;
        ++at;
    }
    return true;
}

// Whether the marker (when `raw`), or one of its wrapped forms, begins at s[at]. The byte
// behind s[at] rules out most places at once.
bool markerAt(std::string_view s, std::size_t at, bool raw) {
    const char next = at + 1 < s.size() ? s[at + 1] : '\0';
    const bool fold = next == '\n' || next == '\r' || next == ' ' || next == '\t' || next == '\\';
    switch (s[at]) {
        case 'A': return raw && next == 'G' && s.compare(at, age::kMarker.size(), age::kMarker) == 0;
        case 'Q': return (next == 'U' || fold) && foldedAt(s, at, kWrappedMarkers[0]);
        case 'R':
            return (next == 'S' || next == '0' || fold) &&
                   (foldedAt(s, at, kWrappedMarkers[1]) || foldedAt(s, at, kWrappedMarkers[2]));
        default: return false;
    }
}

// One pass over s for the marker and its wrapped forms. Most bytes of a manifest are none of
// the three that may begin one ("A", "Q" and "R"): 16 bytes at a time tell where those stand.
bool findMarker(std::string_view s, bool raw) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i a = _mm_set1_epi8('A'), q = _mm_set1_epi8('Q'), r = _mm_set1_epi8('R');
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, a), _mm_cmpeq_epi8(v, q)), _mm_cmpeq_epi8(v, r));
        for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits)); mask != 0; mask &= mask - 1) {
            if (markerAt(s, i + static_cast<std::size_t>(__builtin_ctz(mask)), raw)) return true;
        }
    }
#endif
    for (; i < n; ++i) {
        if (markerAt(s, i, raw)) return true;
    }
    return false;
}

// A decoded wrapped text that is one value: the marker, then base64 characters and line
// breaks alone (decryptValue skips the line breaks).
bool isOneValue(std::string_view s) {
    if (!s.starts_with(age::kMarker)) return false;
    for (std::size_t i = age::kMarker.size(); i < s.size(); ++i) {
        if (!isBase64Char(static_cast<unsigned char>(s[i])) && !text::isBase64LineBreak(s[i])) return false;
    }
    return true;
}

// The text with each value in it (a marker followed by kAgeHeader, and the base64 characters
// behind) replaced by its plaintext; nothing when it holds no value. Any other marker stays.
Result<std::optional<std::string>> replaceValues(std::string_view text, const age::Identities& identities) {
    std::optional<std::string> out;
    std::size_t done = 0;
    for (std::size_t pos = text.find(age::kMarker); pos != std::string_view::npos; pos = text.find(age::kMarker, pos)) {
        const std::size_t body = pos + age::kMarker.size();
        if (text.compare(body, kAgeHeader.size(), kAgeHeader) != 0) {
            pos = body;
            continue;
        }
        const std::size_t end = base64RunEnd(text, body);
        auto plaintext = age::decryptValue(identities, text.substr(pos, end - pos), age::Room::Plaintext);
        if (!plaintext) return plaintext.error();
        if (!out) out.emplace().reserve(text.size());
        out->append(text.substr(done, pos - done));
        out->append(*plaintext);
        done = pos = end;
    }
    if (out) out->append(text.substr(done));
    return out;
}

// The new text of a marked string: its plaintext in the walk mode, or nothing when it stays.
Result<std::optional<std::string>> replacement(Marked& m, std::string& value, Ciphertexts& ciphertexts) {
    switch (m.shape) {
        case Shape::Whole: {
            // The tree is dropped when decryption fails, so the node can give up its text.
            auto replaced = inWalkMode(ciphertexts.plaintextOf(value, roomFor(m.mode)), m.mode);
            if (!replaced) return replaced.error();
            return std::optional<std::string>(std::move(*replaced));
        }
        case Shape::Inner: return replaceValues(value, ciphertexts.identities());
        case Shape::Wrapped: break;
    }
    auto decoded = text::base64Decode(value, text::Base64Variant::Padded);
    if (!decoded) return decoded.error().wrap("base64 decode");
    if (isOneValue(*decoded)) {
        std::string().swap(value);
        auto replaced = inWalkMode(age::takeAndDecryptValue(ciphertexts.identities(), std::move(*decoded), roomFor(m.mode)), m.mode);
        if (!replaced) return replaced.error();
        return std::optional<std::string>(std::move(*replaced));
    }
    auto replaced = replaceValues(*decoded, ciphertexts.identities());
    if (!replaced || !*replaced) return replaced;
    std::string encoded = text::base64Encode(**replaced);
    secret::wipe((*replaced)->data(), (*replaced)->size());
    return std::optional<std::string>(std::move(encoded));
}

}  // namespace

bool hasMarker(std::string_view text) { return findMarker(text, true); }

std::size_t base64RunEnd(std::string_view s, std::size_t from) {
    while (from < s.size() && isBase64Char(static_cast<unsigned char>(s[from]))) ++from;
    return from;
}

bool holdsInnerValue(std::string_view s) {
    for (std::size_t pos = s.find(age::kMarker, 1); pos != std::string_view::npos; pos = s.find(age::kMarker, pos + 1)) {
        if (s.compare(pos + age::kMarker.size(), kAgeHeader.size(), kAgeHeader) == 0) return true;
    }
    return false;
}

bool mayBeWrapped(std::string_view s) {
    return text::isPaddedBase64(s, text::LineBreaks::Skipped) && findMarker(s, false);
}

Result<std::string> inWalkMode(Result<std::string> plaintext, WalkMode mode) {
    if (!plaintext || mode == WalkMode::Plain) return plaintext;
    if (text::base64InPlace(*plaintext)) return plaintext;
    std::string encoded = text::base64Encode(*plaintext);
    secret::wipe(plaintext->data(), plaintext->size());
    return encoded;
}

Result<std::string> Ciphertexts::plaintextOf(std::string& value, age::Room room) {
    return age::takeAndDecryptValue(identities_, std::move(value), room);
}

Result<void> decryptMarked(Marked& m, Ciphertexts& ciphertexts) {
    std::string& value = *m.node->get_if<std::string>();
    Result<std::optional<std::string>> replaced = replacement(m, value, ciphertexts);
    if (!replaced) {
        Error e = m.key ? replaced.error().wrap("field " + text::quoteCut(*m.key))
                        : replaced.error().wrap("index " + std::to_string(m.index));
        switch (m.field) {
            case Field::None: return e;
            case Field::SecretData: return e.wrap("Secret.data");
            case Field::SecretStringData: return e.wrap("Secret.stringData");
        }
    }
    if (*replaced) *m.node = yaml::Node(std::move(**replaced));
    return {};
}

}  // namespace decrypt
