#include "age/payload.hpp"

#include <sodium.h>

#include <array>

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

bool openChunk(const std::uint8_t* key, std::uint64_t counter, bool last, std::string_view in, char* out) {
    if (in.size() < kTagSize) return false;
    const ChunkNonce nonce = chunkNonce(counter, last);
    const std::size_t n = in.size() - kTagSize;
    const auto* c = reinterpret_cast<const unsigned char*>(in.data());
    return crypto_aead_chacha20poly1305_ietf_decrypt_detached(reinterpret_cast<unsigned char*>(out), nullptr, c, n,
                                                              c + n, nullptr, 0, nonce.data(), key) == 0;
}

Error fail(std::string& out, const char* message) {
    sodium_memzero(out.data(), out.size());
    return Error(message);
}

}  // namespace

Result<std::string> readPayload(const std::uint8_t* key, std::string_view chunks) {
    std::string out;
    // Every chunk carries a tag, so the plaintext is shorter than this; reserving once keeps it linear.
    out.resize(chunks.size());
    std::size_t in = 0, written = 0;
    for (std::uint64_t counter = 0;; ++counter) {
        const std::size_t remaining = chunks.size() - in;
        if (remaining == 0) return fail(out, "unexpected EOF");

        if (remaining < kEncChunkSize) {
            if (counter != 0 && remaining == kTagSize) {
                return fail(out, "last chunk is empty, try age v1.0.0, and please consider reporting this");
            }
            if (!openChunk(key, counter, true, chunks.substr(in), out.data() + written)) {
                return fail(out, "failed to decrypt and authenticate payload chunk, file may be corrupted or "
                                 "tampered with");
            }
            written += remaining - kTagSize;
            break;
        }

        const std::string_view chunk = chunks.substr(in, kEncChunkSize);
        bool last = false;
        if (!openChunk(key, counter, false, chunk, out.data() + written)) {
            // A full-size chunk may still be the final one.
            last = true;
            if (!openChunk(key, counter, true, chunk, out.data() + written)) {
                return fail(out, "failed to decrypt and authenticate payload chunk, file may be corrupted or "
                                 "tampered with");
            }
        }
        in += kEncChunkSize;
        written += kChunkSize;
        if (last) {
            if (in != chunks.size()) return fail(out, "trailing data after end of encrypted file");
            break;
        }
    }
    out.resize(written);
    return out;
}

}  // namespace age
