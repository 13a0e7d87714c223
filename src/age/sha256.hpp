// SHA-256, HMAC-SHA-256 and HKDF-SHA-256 for the age key schedule.
//
// A value costs about thirty SHA-256 blocks of short messages besides its one X25519
// multiplication. Going through a general streaming API spent more on buffering and wiping
// than on the blocks themselves, so these work on whole blocks and keep an HMAC key as the
// two states after its padded key block, computed once per key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace age {

constexpr std::size_t kSha256Size = 32;
constexpr std::size_t kSha256BlockSize = 64;

using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = default;
    Sha256& operator=(const Sha256&) = default;

    void update(std::string_view bytes);
    // The digest; the object is spent afterwards.
    void finish(std::uint8_t out[kSha256Size]);

private:
    std::array<std::uint32_t, 8> h_;
    std::array<std::uint8_t, kSha256BlockSize> buffer_{};
    std::uint64_t length_ = 0;  // bytes so far
};

class HmacSha256 {
public:
    explicit HmacSha256(std::string_view key);

    // HMAC of the concatenation of the parts.
    void mac(std::uint8_t out[kSha256Size], std::string_view a, std::string_view b = {},
             std::string_view c = {}) const;

private:
    Sha256 inner_;
    Sha256 outer_;
};

// The block functions: portable C++, and one for x86-64 CPUs with AVX2 and BMI2. Sha256 uses
// the best one the CPU has; the rest is here so that tests can check each against the other.
enum class Sha256Engine { portable, avx2 };
Sha256Engine bestSha256Engine();
void sha256Blocks(Sha256Engine engine, std::array<std::uint32_t, 8>& state, const std::uint8_t* blocks,
                  std::size_t count);

// HKDF-SHA-256 (RFC 5869): outLen <= 255 * 32. An empty salt is the all-zero salt.
void hkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info, std::uint8_t* out,
                std::size_t outLen);

}  // namespace age
