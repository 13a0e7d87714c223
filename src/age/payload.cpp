#include "age/payload.hpp"

#include <sodium.h>

#include <array>
#include <cstring>

namespace age {

namespace {

constexpr std::size_t kChunkSize = 64 * 1024;
constexpr std::size_t kTagSize = crypto_aead_chacha20poly1305_ietf_ABYTES;
constexpr std::size_t kEncChunkSize = kChunkSize + kTagSize;

using ChunkNonce = std::array<unsigned char, crypto_aead_chacha20poly1305_ietf_NPUBBYTES>;

// An 11-byte big-endian chunk counter, then the last-chunk flag.
ChunkNonce chunkNonce(std::uint64_t counter, bool last) {
    ChunkNonce n{};
    for (int i = 10; i >= 3; --i) {
        n[static_cast<std::size_t>(i)] = static_cast<unsigned char>(counter & 0xff);
        counter >>= 8;
    }
    n[11] = last ? 1 : 0;
    return n;
}

// The Poly1305 check of ChaCha20-Poly1305 (RFC 8439) without associated data. libsodium's own
// open wipes its output on a bad tag, which would destroy a chunk decrypted in place before it
// could be tried as the final one; so the tag is checked here and the chunk decrypted after.
bool tagMatches(const std::uint8_t* key, const ChunkNonce& nonce, const unsigned char* c, std::size_t n) {
    unsigned char block0[64];
    crypto_stream_chacha20_ietf(block0, sizeof block0, nonce.data(), key);
    crypto_onetimeauth_poly1305_state st;
    crypto_onetimeauth_poly1305_init(&st, block0);
    crypto_onetimeauth_poly1305_update(&st, c, n);
    static const unsigned char kPad[16] = {};
    crypto_onetimeauth_poly1305_update(&st, kPad, (0x10 - n) & 0xf);
    unsigned char lengths[16] = {};  // associated data length 0, then the ciphertext length, little-endian
    for (int i = 0; i < 8; ++i) lengths[8 + i] = static_cast<unsigned char>((std::uint64_t{n} >> (8 * i)) & 0xff);
    crypto_onetimeauth_poly1305_update(&st, lengths, sizeof lengths);
    unsigned char mac[16];
    crypto_onetimeauth_poly1305_final(&st, mac);
    const bool ok = crypto_verify_16(mac, c + n) == 0;
    sodium_memzero(block0, sizeof block0);
    sodium_memzero(&st, sizeof st);
    return ok;
}

Error fail(std::string& buf, const char* message) {
    sodium_memzero(buf.data(), buf.size());
    return Error(message);
}

constexpr const char* kAuthFailure =
    "failed to decrypt and authenticate payload chunk, file may be corrupted or tampered with";

}  // namespace

Result<std::string> readPayload(const std::uint8_t* key, std::string&& file, std::size_t chunksStart) {
    std::string buf = std::move(file);
    auto* bytes = reinterpret_cast<unsigned char*>(buf.data());
    // Chunk i decrypts in place and then moves to i * 64 KiB, which never lies past it.
    std::size_t in = chunksStart, written = 0;
    for (std::uint64_t counter = 0;; ++counter) {
        const std::size_t remaining = buf.size() - in;
        if (remaining == 0) return fail(buf, "unexpected EOF");

        std::size_t size = kEncChunkSize;
        bool last = false;
        ChunkNonce nonce;
        if (remaining < kEncChunkSize) {
            if (counter != 0 && remaining == kTagSize) {
                return fail(buf, "last chunk is empty, try age v1.0.0, and please consider reporting this");
            }
            size = remaining;
            last = true;
            nonce = chunkNonce(counter, true);
            if (size < kTagSize || !tagMatches(key, nonce, bytes + in, size - kTagSize)) return fail(buf, kAuthFailure);
        } else {
            nonce = chunkNonce(counter, false);
            if (!tagMatches(key, nonce, bytes + in, kChunkSize)) {
                // A full-size chunk may still be the final one.
                last = true;
                nonce = chunkNonce(counter, true);
                if (!tagMatches(key, nonce, bytes + in, kChunkSize)) return fail(buf, kAuthFailure);
            }
        }

        const std::size_t n = size - kTagSize;
        crypto_stream_chacha20_ietf_xor_ic(bytes + in, bytes + in, n, nonce.data(), 1, key);
        if (written != in) std::memmove(bytes + written, bytes + in, n);
        written += n;
        in += size;
        if (last) {
            if (in != buf.size()) return fail(buf, "trailing data after end of encrypted file");
            break;
        }
    }
    buf.resize(written);
    return buf;
}

}  // namespace age
