#include "age/crypto.hpp"

#include <sodium.h>

#include <cstdlib>

namespace age {

void ensureSodium() {
    // sodium_init only fails when the system offers no randomness source; nothing can work then.
    static const bool ready = sodium_init() >= 0;
    if (!ready) std::abort();
}

void wipe(void* p, std::size_t n) { sodium_memzero(p, n); }

namespace {

void hmac(std::string_view key, std::string_view a, std::string_view b, std::string_view c,
          std::uint8_t out[crypto_auth_hmacsha256_BYTES]) {
    crypto_auth_hmacsha256_state st;
    static const unsigned char kEmpty = 0;
    const auto bytes = [](std::string_view s) {
        return s.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(s.data());
    };
    crypto_auth_hmacsha256_init(&st, bytes(key), key.size());
    crypto_auth_hmacsha256_update(&st, bytes(a), a.size());
    crypto_auth_hmacsha256_update(&st, bytes(b), b.size());
    crypto_auth_hmacsha256_update(&st, bytes(c), c.size());
    crypto_auth_hmacsha256_final(&st, out);
    sodium_memzero(&st, sizeof st);
}

}  // namespace

void hkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info, std::uint8_t* out,
                std::size_t outLen) {
    constexpr std::size_t kHash = crypto_auth_hmacsha256_BYTES;
    SecretBytes<kHash> prk;
    hmac(salt, ikm, {}, {}, prk.data());

    SecretBytes<kHash> t;
    std::size_t tLen = 0;
    for (std::uint8_t counter = 1; outLen > 0; ++counter) {
        const char c = static_cast<char>(counter);
        hmac(asView(prk.data(), kHash), asView(t.data(), tLen), info, std::string_view(&c, 1), t.data());
        tLen = kHash;
        const std::size_t n = outLen < kHash ? outLen : kHash;
        for (std::size_t i = 0; i < n; ++i) out[i] = t.bytes[i];
        out += n;
        outLen -= n;
    }
}

}  // namespace age
