// SPDX-License-Identifier: Apache-2.0
#include "support/age_writer.hpp"

#include <sodium.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "text/text.hpp"

namespace support {

namespace {

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

void initSodium() {
    if (sodium_init() < 0) std::abort();
}

std::string hmacSha256(std::string_view key, std::string_view msg) {
    unsigned char out[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_state st;
    // An empty view may hold a null pointer, as the `{}` salt from AgeFile::header() does; this
    // byte lends a valid address, and the zero length keeps it out of the hash.
    static const unsigned char empty = 0;
    crypto_auth_hmacsha256_init(&st, key.empty() ? &empty : u8(key), key.size());
    crypto_auth_hmacsha256_update(&st, msg.empty() ? &empty : u8(msg), msg.size());
    crypto_auth_hmacsha256_final(&st, out);
    return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// HKDF-SHA-256 for at most one block of output, which is all the format asks for.
std::string hkdf(std::string_view ikm, std::string_view salt, std::string_view info) {
    // Extract step: the salt is the HMAC key and the input key material is the message, so
    // swapping them gives another key. The expand step below hashes info followed by the block
    // number 1.
    const std::string prk = hmacSha256(salt, ikm);
    std::string msg(info);
    msg.push_back('\x01');
    return hmacSha256(prk, msg);
}

std::string seal(std::string_view key, const unsigned char* nonce, std::string_view plaintext) {
    // Room for the ciphertext, which is as long as the plaintext, plus the authentication tag; an
    // empty plaintext still yields a tag.
    std::string out(plaintext.size() + crypto_aead_chacha20poly1305_ietf_ABYTES, '\0');
    unsigned long long n = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data()), &n, u8(plaintext),
                                              plaintext.size(), nullptr, 0, nullptr, nonce, u8(key));
    return out;
}

std::uint32_t polymod(const std::vector<std::uint8_t>& values) {
    static constexpr std::uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    std::uint32_t chk = 1;
    for (std::uint8_t v : values) {
        // The checksum state is 30 bits wide. Its top five bits pick which generators to fold back
        // in, and the mask below drops them so that the shift by 5 stays within 30 bits.
        const std::uint32_t top = chk >> 25;
        chk = ((chk & 0x1ffffff) << 5) ^ v;
        for (int i = 0; i < 5; ++i) {
            if ((top >> i) & 1) chk ^= gen[i];
        }
    }
    return chk;
}

std::string keyBytes(const Key32& k) { return std::string(reinterpret_cast<const char*>(k.data()), k.size()); }

}  // namespace

const Key32& testSecretKey() {
    static const Key32 key = {0x75, 0x27, 0x7a, 0xc7, 0x2a, 0x99, 0x0e, 0x61, 0xc1, 0xc6, 0xe3,
                              0xee, 0x57, 0xe6, 0x62, 0x10, 0xb1, 0x1f, 0x28, 0x36, 0xcc, 0x5b,
                              0xcf, 0x14, 0x4c, 0x7e, 0xff, 0x21, 0xfc, 0x2b, 0x15, 0x0e};
    return key;
}

const Key32& testPublicKey() {
    // Computed once, on first use; libsodium is initialised here because this may be the first
    // call into it.
    static const Key32 pub = [] {
        initSodium();
        Key32 p{};
        crypto_scalarmult_base(p.data(), testSecretKey().data());
        return p;
    }();
    return pub;
}

std::string testIdentityText() { return identityText(keyBytes(testSecretKey())); }

std::string bech32Encode(std::string_view hrp, const std::vector<std::uint8_t>& values, bool upper) {
    const std::string lowHrp = text::toLower(hrp);
    std::vector<std::uint8_t> check;
    // The prefix enters the checksum as the high bits of each character, a zero, then the low five
    // bits: 'a' (97) gives 3 before the zero and 1 after it.
    for (unsigned char c : lowHrp) check.push_back(static_cast<std::uint8_t>(c >> 5));
    check.push_back(0);
    for (unsigned char c : lowHrp) check.push_back(static_cast<std::uint8_t>(c & 31));
    check.insert(check.end(), values.begin(), values.end());
    // Six zeros hold the place of the checksum while it is computed; the final XOR with 1 is part
    // of Bech32.
    check.insert(check.end(), 6, 0);
    const std::uint32_t mod = polymod(check) ^ 1;

    static constexpr std::string_view charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
    std::string out = lowHrp + "1";
    for (std::uint8_t v : values) out.push_back(charset[v & 31]);
    // The most significant group comes first: i = 0 shifts by 25, i = 5 by 0.
    for (int i = 0; i < 6; ++i) out.push_back(charset[(mod >> (5 * (5 - i))) & 31]);
    return upper ? text::toUpper(out) : out;
}

std::vector<std::uint8_t> toFiveBit(std::string_view bytes) {
    std::vector<std::uint8_t> out;
    std::uint32_t acc = 0;
    unsigned bits = 0;
    for (unsigned char b : bytes) {
        acc = (acc << 8) | b;
        bits += 8;
        // Fewer than 5 bits are pending before each byte, so at most 12 after it. Old bits stay in
        // acc above these and are masked off. A lone 0xff gives 31, leaves three bits, and the
        // padding below turns them into 28.
        while (bits >= 5) {
            bits -= 5;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 31));
        }
    }
    if (bits > 0) out.push_back(static_cast<std::uint8_t>((acc << (5 - bits)) & 31));
    return out;
}

std::string identityText(std::string_view secret) {
    return bech32Encode("AGE-SECRET-KEY-", toFiveBit(secret), true);
}

std::string recipientText(const Key32& publicKey) { return bech32Encode("age", toFiveBit(keyBytes(publicKey)), false); }

std::string headerBase64(std::string_view bytes) {
    std::string s = text::base64Encode(bytes);
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
}

std::string encodeStanza(const Stanza& s) {
    std::string out = "-> " + s.type;
    for (const auto& a : s.args) out += " " + a;
    out += "\n";
    const std::string body = headerBase64(s.body);
    std::size_t i = 0;
    // With `<=`, a body of exactly 64 characters is taken whole here and an empty closing line
    // follows; a 43-character body skips the loop and is its own closing line.
    for (; i + 64 <= body.size(); i += 64) out += body.substr(i, 64) + "\n";
    out += body.substr(i) + "\n";
    return out;
}

std::string randomBytes(std::size_t n) {
    initSodium();
    std::string s(n, '\0');
    randombytes_buf(s.data(), n);
    return s;
}

Stanza x25519Stanza(std::string_view fileKey, const Key32& recipient) {
    initSodium();
    const std::string ephemeral = randomBytes(32);
    Key32 share{}, shared{};
    crypto_scalarmult_base(share.data(), u8(ephemeral));
    // Non-zero means the shared secret came out all zero. ADD_FAILURE marks the test as failed but
    // does not stop it, so a stanza is still returned.
    if (crypto_scalarmult(shared.data(), u8(ephemeral), recipient.data()) != 0) {
        ADD_FAILURE() << "x25519Stanza: the recipient is a low-order point";
    }
    // The salt is the ephemeral share followed by the recipient's key, in that order; a reader
    // must rebuild the same salt to get this wrap key.
    const std::string wrapKey = hkdf(keyBytes(shared), keyBytes(share) + keyBytes(recipient), "age-encryption.org/v1/X25519");
    // The nonce can be constant because each wrap key comes from a fresh ephemeral secret and
    // seals one message.
    static const unsigned char zeroNonce[12] = {};
    return Stanza{"X25519", {headerBase64(keyBytes(share))}, seal(wrapKey, zeroNonce, fileKey)};
}

std::string AgeFile::header() const {
    initSodium();
    std::string h = "age-encryption.org/v1\n";
    for (const auto& s : stanzas) h += encodeStanza(s);
    h += "---";
    // The MAC covers everything up to and including "---", but not the space after it, so it is
    // taken before the rest of the line is added.
    std::string mac = hmacSha256(hkdf(fileKey, {}, "header"), h);
    if (flipMac) mac[0] = static_cast<char>(mac[0] ^ 1);
    return h + " " + headerBase64(mac) + "\n";
}

std::string AgeFile::payload() const {
    initSodium();
    const std::string key = hkdf(fileKey, nonce, "payload");
    std::vector<std::string_view> chunks;
    const std::string_view pt = plaintext;
    // chunkSize must not be zero, or this loop would never advance. The chunks are views into
    // plaintext, not copies.
    for (std::size_t i = 0; i < pt.size(); i += chunkSize) chunks.push_back(pt.substr(i, chunkSize));
    // An empty plaintext still gets one chunk, so there is a tag to check; with emptyFinalChunk
    // set it gets that same single chunk, not two.
    if (chunks.empty() || emptyFinalChunk) chunks.push_back({});

    std::string out;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        unsigned char n[12] = {};
        std::uint64_t counter = i;
        // The counter is big-endian in the bytes before the flag byte: chunk 258 sets n[9] to 1
        // and n[10] to 2.
        for (int j = 10; j >= 3; --j, counter >>= 8) n[j] = static_cast<unsigned char>(counter & 0xff);
        n[11] = markFinal && i + 1 == chunks.size() ? 1 : 0;
        out += seal(key, n, chunks[i]);
    }
    return out;
}

std::string AgeFile::bytes() const { return header() + nonce + payload(); }

AgeFile ageFile(std::string_view plaintext, const Key32& recipient) {
    AgeFile f;
    f.fileKey = randomBytes(16);
    f.nonce = randomBytes(16);
    f.plaintext = std::string(plaintext);
    // The stanza seals the file key, so this must come after fileKey is filled.
    f.stanzas.push_back(x25519Stanza(f.fileKey, recipient));
    return f;
}

std::string encryptFile(std::string_view plaintext) { return ageFile(plaintext).bytes(); }

std::string wrapValue(std::string_view file) { return "AGE-ENC:" + text::base64Encode(file); }

std::string encryptValue(std::string_view plaintext) { return wrapValue(encryptFile(plaintext)); }

}  // namespace support
