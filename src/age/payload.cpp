// SPDX-License-Identifier: Apache-2.0
#include "age/payload.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <memory>

namespace age {

static_assert(kChunkTagSize == crypto_aead_chacha20poly1305_ietf_ABYTES);

namespace {

using ChunkNonce = std::array<unsigned char, 12>;
static_assert(std::tuple_size_v<ChunkNonce> == crypto_aead_chacha20poly1305_ietf_NPUBBYTES);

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

// Opens the chunk c[0, n + tag) into m[0, n) (m may be c); false when its tag does not verify,
// and m[0, n) is zeroed then. With m null the tag is only checked.
bool openChunk(unsigned char* m, const unsigned char* c, std::size_t n, const ChunkNonce& nonce, const SymmetricKey& key) {
    return crypto_aead_chacha20poly1305_ietf_decrypt_detached(m, nullptr, c, n, c + n, nullptr, 0, nonce.data(),
                                                              key.data()) == 0;
}

constexpr const char* kAuthFailure =
    "failed to decrypt and authenticate payload chunk, file may be corrupted or tampered with";

}  // namespace

Result<std::string> readPayload(const SymmetricKey& key, std::string&& file, std::size_t chunksStart) {
    std::string buf = std::move(file);
    auto* bytes = reinterpret_cast<unsigned char*>(buf.data());
    // A full-size chunk may have to be opened twice, as a regular and as the final chunk, and
    // a failed open zeroes its output: such chunks open into a scratch buffer, so that their
    // ciphertext stays for the second try. A short chunk is final; it opens in place.
    // It holds the last full chunk's plaintext, and the plaintext that counts is in buf: it is
    // wiped on every way out.
    struct Scratch {
        std::unique_ptr<unsigned char[]> bytes;
        ~Scratch() {
            if (bytes) secret::wipe(bytes.get(), kChunkSize);
        }
        unsigned char* get() const { return bytes.get(); }
    } scratch;
    // None of a payload that fails is ever written: it is wiped.
    const auto fail = [&](const char* message) {
        secret::wipe(buf.data(), buf.size());
        return Error(message);
    };
    // Chunk i's plaintext moves to i * 64 KiB, which never lies past the chunk.
    std::size_t in = chunksStart, written = 0;
    for (std::uint64_t counter = 0;; ++counter) {
        const std::size_t remaining = buf.size() - in;
        if (remaining == 0) return fail("unexpected EOF");

        std::size_t n;
        bool last;
        if (remaining < kEncChunkSize) {
            if (counter != 0 && remaining == kChunkTagSize) {
                return fail("last chunk is empty, try age v1.0.0, and please consider reporting this");
            }
            if (remaining < kChunkTagSize) return fail(kAuthFailure);
            n = remaining - kChunkTagSize;
            last = true;
            if (!openChunk(bytes + in, bytes + in, n, chunkNonce(counter, true), key)) return fail(kAuthFailure);
            if (written != in) std::memmove(bytes + written, bytes + in, n);
        } else {
            n = kChunkSize;
            last = false;
            if (!scratch.bytes) scratch.bytes = std::make_unique_for_overwrite<unsigned char[]>(kChunkSize);
            if (!openChunk(scratch.get(), bytes + in, n, chunkNonce(counter, false), key)) {
                last = true;
                if (!openChunk(scratch.get(), bytes + in, n, chunkNonce(counter, true), key)) {
                    return fail(kAuthFailure);
                }
            }
            std::memcpy(bytes + written, scratch.get(), n);
        }
        written += n;
        in += n + kChunkTagSize;
        if (last) {
            if (in != buf.size()) return fail("trailing data after end of encrypted file");
            break;
        }
    }
    buf.resize(written);
    return buf;
}

}  // namespace age
