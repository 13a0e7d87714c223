// SPDX-License-Identifier: Apache-2.0
#include "decrypt/value.hpp"

#include "decrypt/decrypt.hpp"

#include "secret/secret.hpp"
#include "text/text.hpp"

namespace decrypt {

bool hasMarker(std::string_view text) {
    return text.find(age::kMarker) != std::string_view::npos || text.find(kWrappedMarker) != std::string_view::npos;
}

std::size_t base64RunEnd(std::string_view s, std::size_t from) {
    while (from < s.size() && isBase64Char(static_cast<unsigned char>(s[from]))) ++from;
    return from;
}

bool isWrappedMarked(std::string_view s) {
    // The first 12 characters (9 bytes) hold the marker's 8: no more need be decoded to tell.
    constexpr std::size_t kHead = 12;
    if (!s.starts_with(kWrappedMarker) || !text::isPaddedBase64(s)) return false;
    const auto head = text::base64Decode(s.substr(0, kHead), text::Base64Variant::Padded);
    return head && head->starts_with(age::kMarker);
}

Result<std::string> inWalkMode(Result<std::string> plaintext, WalkMode mode) {
    if (!plaintext || mode == WalkMode::Plain) return plaintext;
    if (text::base64InPlace(*plaintext)) return plaintext;
    std::string encoded = text::base64Encode(*plaintext);
    secret::wipe(plaintext->data(), plaintext->size());
    return encoded;
}

Result<std::string> TreeCiphertexts::plaintextOf(std::string& value, bool wrapped, age::Room room) {
    if (!wrapped) return age::takeAndDecryptValue(identities_, std::move(value), room);
    // The marked string inside a wrapped one; the wrapped text is given up first.
    auto marked = text::base64Decode(value, text::Base64Variant::Padded);
    std::string().swap(value);
    if (!marked) return marked.error();
    return age::takeAndDecryptValue(identities_, std::move(*marked), room);
}

Result<void> decryptMarked(Marked& m, Ciphertexts& ciphertexts) {
    std::string& value = *m.node->get_if<std::string>();
    // The tree is dropped when decryption fails, so the node can give up its text.
    Result<std::string> replaced = inWalkMode(ciphertexts.plaintextOf(value, m.wrapped, roomFor(m.mode)), m.mode);
    if (!replaced) {
        Error e = m.key ? replaced.error().wrap("field " + text::quoteCut(*m.key))
                        : replaced.error().wrap("index " + std::to_string(m.index));
        switch (m.field) {
            case Field::None: return e;
            case Field::SecretData: return e.wrap("Secret.data");
            case Field::SecretStringData: return e.wrap("Secret.stringData");
        }
    }
    *m.node = yaml::Node(std::move(*replaced));
    return {};
}

}  // namespace decrypt
