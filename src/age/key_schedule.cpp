// SPDX-License-Identifier: Apache-2.0
#include "age/key_schedule.hpp"

#include <algorithm>

#include "age/crypto.hpp"

namespace age {

namespace {

// libsodium declares its pointers non-null even where the length is zero.
const unsigned char* bytes(std::string_view s) {
    static const unsigned char kNone = 0;
    return s.empty() ? &kNone : reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

HmacKey::HmacKey(std::string_view key) {
    ensureSodium();
    crypto_auth_hmacsha256_init(&state_.value, bytes(key), key.size());
}

void HmacKey::mac(std::span<std::uint8_t, kHmacSize> out, std::string_view a, std::string_view b,
                  std::string_view c) const {
    // Finalizing consumes a state, so each call works on a copy and state_ stays at the keyed
    // start for the next message.
    secret::Wiped<crypto_auth_hmacsha256_state> st(state_.value);
    // The parts run together with no separator: "ab", "c" and "a", "bc" give the same MAC.
    crypto_auth_hmacsha256_update(&st.value, bytes(a), a.size());
    crypto_auth_hmacsha256_update(&st.value, bytes(b), b.size());
    crypto_auth_hmacsha256_update(&st.value, bytes(c), c.size());
    crypto_auth_hmacsha256_final(&st.value, out.data());
}

void hkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info, std::span<std::uint8_t> out) {
    // The all-zero salt pads to the same block as no salt; its state is made once.
    static const HmacKey kZeroSalt{std::string_view{}};
    secret::Key<kHmacSize> prk;
    if (salt.empty()) {
        // Extract step: the salt is the HMAC key and the input key material is the message.
        kZeroSalt.mac(prk.span(), ikm);
    } else {
        HmacKey(salt).mac(prk.span(), ikm);
    }

    const HmacKey expand(prk.view());
    secret::Key<kHmacSize> t;
    std::size_t tLen = 0;
    // The counter starts at 1 and is one byte, hence the limit of 255 blocks.
    for (std::uint8_t counter = 1; !out.empty(); ++counter) {
        const char c = static_cast<char>(counter);
        // The first round has tLen 0 and so chains nothing. Later, t is both input and output,
        // which works because mac writes out only after absorbing every part.
        expand.mac(t.span(), t.view().substr(0, tLen), info, std::string_view(&c, 1));
        tLen = kHmacSize;
        // The last block may be cut: 40 bytes take 32, then 8.
        const std::size_t n = std::min(out.size(), kHmacSize);
        std::copy_n(t.data(), n, out.data());
        out = out.subspan(n);
    }
}

}  // namespace age
