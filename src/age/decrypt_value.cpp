// SPDX-License-Identifier: Apache-2.0
// Opening an age v1 file for one X25519 identity: header, key search, MAC, nonce, payload.
#include <sodium.h>

#include "age/age.hpp"
#include "age/crypto.hpp"
#include "age/header.hpp"
#include "age/key_schedule.hpp"
#include "age/open.hpp"
#include "age/payload.hpp"
#include "text/text.hpp"

namespace age {

namespace {

constexpr std::string_view kX25519Type = "X25519";
constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
enum class Unwrap { opened, skipped };

Result<Unwrap> unwrapX25519(const Identity& id, const Stanza& s, FileKey& fileKey) {
    if (s.type != kX25519Type) return Unwrap::skipped;
    if (s.args.size() != 1) return Error("invalid X25519 recipient block");
    auto share = decodeHeaderBase64(s.args[0]);
    if (!share) return share.error().wrap("failed to parse X25519 recipient");
    if (share->size() != crypto_scalarmult_BYTES) return Error("invalid X25519 recipient block");

    const auto* sharePoint = reinterpret_cast<const unsigned char*>(share->data());
    secret::Key<crypto_scalarmult_BYTES> shared;
    if (crypto_scalarmult(shared.data(), id.secret().data(), sharePoint) != 0) {
        return Error("invalid X25519 recipient: bad input point: low order point");
    }

    std::string salt = *share;
    salt.append(asView(id.publicKey().data(), id.publicKey().size()));
    SymmetricKey wrapKey;
    hkdfSha256(shared.view(), salt, kX25519Label, wrapKey.span());

    if (s.body.size() != kFileKeySize + crypto_aead_chacha20poly1305_ietf_ABYTES) {
        return Error("invalid X25519 recipient block: incorrect file key size");
    }
    static const unsigned char kZeroNonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
    const auto* body = reinterpret_cast<const unsigned char*>(s.body.data());
    if (crypto_aead_chacha20poly1305_ietf_decrypt(fileKey.data(), nullptr, nullptr, body, s.body.size(), nullptr, 0,
                                                  kZeroNonce, wrapKey.data()) != 0) {
        return Unwrap::skipped;  // sealed for another recipient
    }
    return Unwrap::opened;
}

// Each identity in turn over every stanza: a stanza that is malformed ends the search.
Result<void> findFileKey(const Identities& ids, const std::vector<Stanza>& stanzas, FileKey& fileKey) {
    for (const Identity& id : ids) {
        for (const Stanza& s : stanzas) {
            auto r = unwrapX25519(id, s, fileKey);
            if (!r) return r.error();
            if (*r == Unwrap::opened) return {};
        }
    }
    return Error("identity did not match any of the recipients: incorrect identity for recipient block");
}

bool verifyMac(const FileKey& fileKey, const Header& h, std::string_view file) {
    SymmetricKey macKey;
    hkdfSha256(fileKey.view(), {}, "header", macKey.span());
    std::array<std::uint8_t, kHmacSize> mac;
    HmacKey(macKey.view()).mac(mac, file.substr(0, h.macInputEnd));
    return crypto_verify_32(mac.data(), h.mac.data()) == 0;
}

// The capacity of the file's buffer, where the plaintext is made in place: with room for the
// plaintext's base64 (the value's own length, 4/3 of the file's, is more) so that a Secret's
// data value can be encoded there in place; else the file's size alone.
std::size_t fileRoom(std::string_view value, std::size_t fileSize, Room room) {
    return room == Room::Base64 ? value.size() : fileSize;
}

Result<std::string> decodeValue(std::string_view value, Room room) {
    if (value.starts_with(kMarker)) value.remove_prefix(kMarker.size());
    // Whole groups of four alphabet characters decode straight into the buffer, the last one
    // maybe padded; any other text (line breaks, a stray character) takes the decoder that
    // gives the message.
    if (value.size() % 4 == 0 && !value.empty()) {
        const std::size_t groups = value.size() / 4;
        auto tail = text::base64Decode(value.substr(value.size() - 4), text::Base64Variant::Padded);
        std::string file;
        file.reserve(fileRoom(value, groups * 3, room));
        file.resize((groups - 1) * 3);
        if (tail && text::base64DecodeGroupsTo(value.substr(0, value.size() - 4), file.data())) {
            file.append(*tail);
            return file;
        }
    }
    auto file = text::base64Decode(value, text::Base64Variant::Padded);
    if (!file) return file.error().wrap("base64 decode");
    return file;
}

// The plaintext is left in the file's buffer. A small plaintext would keep the whole file's
// room, the header's included, many times what it needs: thousands of short values would
// hold their ciphertext's size each.
std::string fitted(std::string&& plaintext, Room room) {
    const std::size_t need = room == Room::Base64 ? (plaintext.size() + 2) / 3 * 4 : plaintext.size();
    if (plaintext.capacity() <= need + need / 4 + 64) return std::move(plaintext);
    // The buffer given back is wiped, past its end too: the chunks' plaintext moved down
    // through it. (Growing within the capacity moves nothing and zeroes the tail.)
    const std::size_t n = plaintext.size();
    plaintext.resize(plaintext.capacity());
    const secret::WipeOnExit wipe(plaintext);
    std::string out;
    out.reserve(need);
    out.append(plaintext.data(), n);
    return out;
}

Result<std::string> openFile(const Identities& identities, std::string&& file, Room room) {
    Opened opened;
    if (auto r = openHeader(identities, file, opened); !r) return r.error().wrap("AGE decrypt");
    auto plaintext = readPayload(opened.payloadKey, std::move(file), opened.chunksStart);
    if (!plaintext) return plaintext;
    return fitted(std::move(*plaintext), room);
}

}  // namespace

Result<void> openHeader(const Identities& ids, std::string_view file, Opened& opened) {
    auto header = parseHeader(file);
    if (!header) return header.error().wrap("failed to read header");

    FileKey fileKey;
    if (auto found = findFileKey(ids, header->stanzas, fileKey); !found) return found.error();
    if (!verifyMac(fileKey, *header, file)) return Error("bad header MAC");

    const std::string_view rest = file.substr(header->end);
    if (rest.empty()) return Error("failed to read nonce: EOF");
    if (rest.size() < kPayloadNonceSize) return Error("failed to read nonce: unexpected EOF");

    hkdfSha256(fileKey.view(), rest.substr(0, kPayloadNonceSize), "payload", opened.payloadKey.span());
    opened.chunksStart = header->end + kPayloadNonceSize;
    return {};
}

Result<std::string> decryptValue(const Identities& identities, std::string_view value, Room room) {
    ensureSodium();
    auto file = decodeValue(value, room);
    if (!file) return file.error();
    return openFile(identities, std::move(*file), room);
}

Result<std::string> takeAndDecryptValue(const Identities& identities, std::string&& value, Room room) {
    ensureSodium();
    auto file = decodeValue(value, room);
    std::string().swap(value);
    if (!file) return file.error();
    return openFile(identities, std::move(*file), room);
}

}  // namespace age
