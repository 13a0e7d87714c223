// SPDX-License-Identifier: Apache-2.0
// What decryption gives back to the heap: the one copy of the plaintext that is kept is the
// result; no other block that held plaintext (the scratch chunk, a short plaintext's file
// buffer, a payload that fails) is freed with it still in it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "age/age.hpp"
#include "support/age_writer.hpp"
#include "support/freed_blocks.hpp"
#include "support/test_identity.hpp"

namespace {

constexpr std::string_view kMark = "PLAINTEXT-MARK-PLAINTEXT-MARK-";

// n bytes in which every 64-byte window holds kMark.
std::string marked(std::size_t n) {
    std::string s;
    while (s.size() < n) s += kMark;
    s.resize(n);
    return s;
}

TEST(DecryptMemory, PlaintextCopiesAreWipedBeforeTheyAreFreed) {
    constexpr std::size_t kChunk = 64 * 1024;
    // The last chunk tampered with after the full ones: the whole payload fails.
    const auto tampered = [](std::size_t n) {
        support::AgeFile f = support::ageFile(marked(n));
        std::string file = f.bytes();
        file.back() = static_cast<char>(file.back() ^ 1);
        return support::wrapValue(file);
    };
    const struct {
        std::string name, value;
        bool ok;
        std::size_t size;
    } cases[] = {
        {"a short plaintext, copied out of its file's buffer", support::encryptValue(marked(100)), true, 100},
        {"one full chunk, the last one", support::encryptValue(marked(kChunk)), true, kChunk},
        {"a full chunk and a short one", support::encryptValue(marked(kChunk + 100)), true, kChunk + 100},
        {"three full chunks", support::encryptValue(marked(3 * kChunk)), true, 3 * kChunk},
        {"a full chunk, then a final chunk that fails", tampered(kChunk + 100), false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool take : {false, true}) {
            std::string value = c.value;
            support::freed::watch(kMark);
            Result<std::string> r = take ? age::takeAndDecryptValue(support::testIdentity(), std::move(value), age::Room::Base64)
                                         : age::decryptValue(support::testIdentity(), value, age::Room::Base64);
            const int unwiped = support::freed::stop();
            ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
            if (c.ok) {
                EXPECT_EQ(*r, marked(c.size));
            }
            EXPECT_EQ(unwiped, 0) << take;
        }
    }
}

// The identity parse maps each line of the key text to lower and upper case: those copies are
// key material too, and no block goes back to the heap with one of them still in it.
TEST(IdentityMemory, KeyTextCopiesAreWipedBeforeTheyAreFreed) {
    const std::string key = support::testIdentityText();
    std::string lower, upper;
    for (char c : key) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (char c : key) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    const std::string comments = "# created: 2024-05-01T10:00:00Z\r\n# public key: age1qqq\r\n";
    const struct {
        std::string name, text;
        bool ok;
    } cases[] = {
        {"age-keygen's file", comments + key + "\r\n", true},
        {"a byte-order mark and two keys", "\xef\xbb\xbf" + key + "\n" + key + "\n", true},
        {"in lower case, refused", lower, false},
        {"a key, then a broken one", key + "\n" + key.substr(0, 70) + "QQQQ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& body : {lower.substr(16), upper.substr(16)}) {
            support::freed::watch(body);
            {
                auto ids = age::parseIdentities(c.text);
                EXPECT_EQ(ids.has_value(), c.ok);
            }
            EXPECT_EQ(support::freed::stop(), 0);
        }
    }
}

}  // namespace
