/*
 * Checks SHA-256 and the HMAC and HKDF built on it, against published test vectors and against
 * libsodium. The hash is driven in two ways: through update and finish, which take a message in
 * pieces, and through the block function, which gets input padded by hand and a starting state.
 * Results are compared as hex text, so a mismatch prints readable digests. The random messages
 * come from generators with fixed seeds, so a failing run can be repeated.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "age/sha256.hpp"

namespace {

// Indexes the digits by the high and then the low four bits, so each byte gives two characters,
// with a leading zero where needed.
std::string hex(const std::uint8_t* p, std::size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

// The pair is copied into a std::string because std::stoi takes no string_view. The loop condition
// keeps i + 1 in range, so a lone last digit is ignored.
std::string unhex(std::string_view h) {
    std::string s;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    return s;
}

// Hashes the message with a single update on a fresh hasher. finish gets a bare pointer, so the
// digest array must provide the full 32 bytes.
std::string sha256Hex(std::string_view msg) {
    age::Sha256 h;
    h.update(msg);
    age::Sha256Digest d;
    h.finish(d.data());
    return hex(d.data(), d.size());
}

// The lengths meet the padding in different ways. Padding needs at least 9 bytes, one marker byte
// and an 8-byte length, so the 56-byte message spills into a second block. The million bytes are
// exactly 15625 blocks of 64, which leaves the padding a block of its own.
TEST(Sha256, KnownDigests) {
    struct Case {
        std::string msg;
        std::string digest;
    };
    const std::vector<Case> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) EXPECT_EQ(sha256Hex(c.msg), c.digest) << c.msg.size() << " bytes";
}

// Every length around the padding boundaries, fed in uneven pieces, against libsodium.
TEST(Sha256, MatchesLibsodiumForAnySplit) {
    std::mt19937 rng(7);
    // Up to 55 bytes, message and padding fit in one block; from 56 on they need another. The same
    // step returns at 120, 184 and 248, so the range crosses it four times.
    for (std::size_t len = 0; len <= 300; ++len) {
        std::string msg(len, '\0');
        for (auto& ch : msg) ch = static_cast<char>(rng());
        unsigned char want[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(want, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());

        age::Sha256 h;
        std::size_t at = 0;
        while (at < len) {
            // A piece has 0 to 69 bytes, cut to what is left so that the last one ends exactly at
            // len. A zero gives an empty update and another turn of the loop; 64 or more covers at
            // least a whole block in one call. For len 0 the loop does not run, and finish works
            // on a hasher that was never fed.
            const std::size_t piece = std::min<std::size_t>(len - at, rng() % 70);
            h.update(std::string_view(msg).substr(at, piece));
            at += piece;
        }
        age::Sha256Digest got;
        h.finish(got.data());
        EXPECT_EQ(hex(got.data(), got.size()), hex(want, sizeof want)) << len << " bytes";
    }
}

// Each block function over many blocks of random data, against libsodium's digest.
TEST(Sha256, EachEngineMatchesLibsodium) {
    std::vector<age::Sha256Engine> engines = {age::Sha256Engine::portable};
    // The AVX2 code may run only where the processor has those instructions, so it joins the list
    // only when it is reported as the best engine. Elsewhere the portable one is tested alone.
    if (age::bestSha256Engine() == age::Sha256Engine::avx2) engines.push_back(age::Sha256Engine::avx2);
    std::mt19937 rng(11);
    for (const std::size_t blocks : {1, 2, 7, 64}) {
        std::string msg(blocks * age::kSha256BlockSize, '\0');
        for (auto& ch : msg) ch = static_cast<char>(rng());
        // One whole block of padding for a message of whole blocks.
        std::string padded = msg + '\x80' + std::string(55, '\0');
        const std::uint64_t bits = msg.size() * 8;
        // Appends the length in bits as 8 bytes, highest first. One block is 512 bits, 0x200, so
        // the last two bytes are 02 and 00. With the 0x80 byte and 55 zeros this makes 1 + 55 + 8
        // = 64 bytes.
        for (int i = 7; i >= 0; --i) padded += static_cast<char>(bits >> (8 * i));

        unsigned char want[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(want, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
        for (const auto engine : engines) {
            // The standard's initial hash values. They are set anew for each engine because the
            // call below updates the state in place, and a second engine would otherwise go on
            // from the first one's result.
            std::array<std::uint32_t, 8> state = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
            // The count includes the padding block, so 7 message blocks are passed as 8.
            age::sha256Blocks(engine, state, reinterpret_cast<const std::uint8_t*>(padded.data()),
                              padded.size() / age::kSha256BlockSize);
            std::uint8_t got[32];
            // SHA-256 writes its words with the highest byte first: j = 0 shifts by 24 and j = 3
            // by 0, so 0x6a09e667 would come out as 6a 09 e6 67. Copying the memory of the state
            // would reverse the bytes on a little-endian machine.
            for (int i = 0; i < 8; ++i)
                for (int j = 0; j < 4; ++j) got[4 * i + j] = static_cast<std::uint8_t>(state[i] >> (24 - 8 * j));
            EXPECT_EQ(hex(got, sizeof got), hex(want, sizeof want))
                << blocks << " blocks, engine " << static_cast<int>(engine);
        }
    }
}

// Covers keys shorter than the 64-byte block and one of 131 bytes, which HMAC replaces by its
// digest before use.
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
        age::Sha256Digest mac;
        age::HmacSha256(c.key).mac(mac.data(), c.data);
        EXPECT_EQ(hex(mac.data(), mac.size()), c.mac) << c.data;

        // The same message given in three parts, twice over one key.
        const age::HmacSha256 key(c.key);
        // Each message must have 8 bytes or more for these cuts. The shortest, "Hi There", leaves
        // the third part empty, which must not change the result.
        const std::string_view d = c.data;
        for (int round = 0; round < 2; ++round) {
            key.mac(mac.data(), d.substr(0, 3), d.substr(3, 5), d.substr(8));
            EXPECT_EQ(hex(mac.data(), mac.size()), c.mac) << c.data << " in parts, round " << round;
        }
    }
}

// The 82-byte output takes three rounds of the expansion, each fed with the one before, and keeps
// 18 bytes of the last. The final case runs with empty salt and info.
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
        // Sized before the call, since hkdfSha256 gets only a pointer and a length and fills the
        // string's own storage.
        std::string okm(c.okm.size() / 2, '\0');
        age::hkdfSha256(c.ikm, c.salt, c.info, reinterpret_cast<std::uint8_t*>(okm.data()), okm.size());
        EXPECT_EQ(hex(reinterpret_cast<const std::uint8_t*>(okm.data()), okm.size()), c.okm) << c.okm.size();
    }
}

}  // namespace
