// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "age/key_schedule.hpp"

namespace {

// Writes the high half of each byte first and in lower case, as the expected strings are written:
// 0x0b gives "0b".
std::string hex(const std::uint8_t* p, std::size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

// Reads two digits at a time, so "f0" becomes the single byte 240. An odd digit at the end is
// dropped, an empty text gives an empty string, and std::stoi throws on a pair that does not start
// with a hex digit.
std::string unhex(std::string_view h) {
    std::string s;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    return s;
}

// The 131-byte key is longer than the 64-byte block of SHA-256, so HMAC hashes it down first; the
// other keys are padded with zeros instead.
TEST(HmacSha256, Rfc4231) {
    struct Case {
        std::string key;
        std::string data;
        std::string mac;
    };
    const std::vector<Case> cases = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : cases) {
        std::array<std::uint8_t, age::kHmacSize> mac;
        age::HmacKey(c.key).mac(mac, c.data);
        EXPECT_EQ(hex(mac.data(), mac.size()), c.mac) << c.data;

        // The same message given in three parts, twice over one key.
        const age::HmacKey key(c.key);
        // The split below needs at least 8 bytes, since substr throws when it starts past the end.
        // "Hi There" has exactly 8 and gives "Hi ", "There" and an empty third part.
        const std::string_view d = c.data;
        // The second round shows that computing a MAC leaves the key ready for the next message.
        for (int round = 0; round < 2; ++round) {
            key.mac(mac, d.substr(0, 3), d.substr(3, 5), d.substr(8));
            EXPECT_EQ(hex(mac.data(), mac.size()), c.mac) << c.data << " in parts, round " << round;
        }
    }
}

// The lengths make the expansion join several 32-byte HMAC outputs and cut the last: 42 bytes are
// 32 + 10, and 82 are 32 + 32 + 18. The third case has neither salt nor info.
TEST(HkdfSha256, Rfc5869) {
    struct Case {
        std::string ikm, salt, info, okm;
    };
    const std::vector<Case> cases = {
        {std::string(22, '\x0b'), unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"),
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"
               "303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f"),
         unhex("606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f"
               "909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf"),
         unhex("b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf"
               "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"),
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
         "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {std::string(22, '\x0b'), "", "", "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        // Two hex digits stand for one byte, so the expected text sets how much output is asked
        // for: 84 digits ask for 42 bytes.
        std::string okm(c.okm.size() / 2, '\0');
        age::hkdfSha256(c.ikm, c.salt, c.info, std::span(reinterpret_cast<std::uint8_t*>(okm.data()), okm.size()));
        EXPECT_EQ(hex(reinterpret_cast<const std::uint8_t*>(okm.data()), okm.size()), c.okm) << c.okm.size();
    }
}

}  // namespace
