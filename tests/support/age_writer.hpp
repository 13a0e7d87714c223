// SPDX-License-Identifier: Apache-2.0
// A test-only writer of age v1 files for X25519 recipients, with knobs to craft broken files.
//
// The simple path: support::encryptValue(plaintext) gives "AGE-ENC:" + base64 of a file
// that the fixed test identity (support::testIdentityText()) opens.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace support {

using Key32 = std::array<std::uint8_t, 32>;

// The fixed test identity; tests/testdata/age/key.txt holds the same text for the age tool.
std::string testIdentityText();
const Key32& testSecretKey();
const Key32& testPublicKey();

// Bech32 (BIP 173) of 5-bit values; the checksum covers the lower-cased human-readable part,
// and the whole text is upper-cased when `upper`.
std::string bech32Encode(std::string_view hrp, const std::vector<std::uint8_t>& values, bool upper);
// Bytes regrouped into 5-bit values, the last one padded with zero bits.
std::vector<std::uint8_t> toFiveBit(std::string_view bytes);
// "AGE-SECRET-KEY-1..." for any number of secret bytes.
std::string identityText(std::string_view secret);
// "age1..." for a public key.
std::string recipientText(const Key32& publicKey);

// Unpadded standard base64, as the header writes arguments, bodies and the MAC.
std::string headerBase64(std::string_view bytes);

struct Stanza {
    std::string type;
    std::vector<std::string> args;
    std::string body;
};

// "-> type args\n" and the body in lines of 64 characters, closed by a shorter (maybe empty) line.
std::string encodeStanza(const Stanza& s);

// An X25519 stanza that seals `fileKey` for `recipient` under a fresh ephemeral share.
Stanza x25519Stanza(std::string_view fileKey, const Key32& recipient);

std::string randomBytes(std::size_t n);

struct AgeFile {
    std::vector<Stanza> stanzas;
    std::string fileKey;  // 16 bytes
    std::string nonce;    // 16 bytes
    std::string plaintext;
    std::size_t chunkSize = 64 * 1024;  // plaintext bytes per chunk
    bool markFinal = true;              // set the last-chunk flag on the last chunk
    bool emptyFinalChunk = false;       // end with an extra final chunk holding no plaintext
    bool flipMac = false;               // change one bit of the MAC

    std::string header() const;   // intro, stanzas and the MAC line
    std::string payload() const;  // the sealed chunks (after the nonce)
    std::string bytes() const;    // header() + nonce + payload()
};

// A correct file for `recipient`: one X25519 stanza, random file key and nonce.
AgeFile ageFile(std::string_view plaintext, const Key32& recipient = testPublicKey());

std::string encryptFile(std::string_view plaintext);  // for the test identity
std::string wrapValue(std::string_view file);         // "AGE-ENC:" + standard base64
std::string encryptValue(std::string_view plaintext);  // wrapValue(encryptFile(plaintext))

}  // namespace support
