// SPDX-License-Identifier: Apache-2.0
// One marked value: the walk mode and the contexts applied the same wherever its ciphertext
// comes from, and the tree's own string given up once decoded.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "decrypt/value.hpp"
#include "support/age_writer.hpp"
#include "support/test_identity.hpp"
#include "text/text.hpp"
#include "yaml/yaml.hpp"

namespace {

// Gives the same outcome for every value, and records what it was asked.
class Given final : public decrypt::Ciphertexts {
public:
    explicit Given(Result<std::string> outcome) : outcome_(std::move(outcome)) {}
    Result<std::string> plaintextOf(std::string& value, bool wrapped, age::Room room) override {
        asked_ = value;
        wrapped_ = wrapped;
        room_ = room;
        if (!outcome_) return outcome_.error();
        return std::string(*outcome_);
    }
    std::string asked_;
    bool wrapped_ = false;
    std::optional<age::Room> room_;

private:
    Result<std::string> outcome_;
};

TEST(DecryptMarked, WalkModeAndContextsWhereverTheCiphertextComesFrom) {
    using decrypt::Field;
    using decrypt::WalkMode;
    const std::string quoted = "a\"b";
    const std::string pw = "pw";
    const struct {
        const char* name;
        WalkMode mode;
        Field field;
        const std::string* key;
        std::size_t index;
        bool wrapped;
        Result<std::string> given;
        std::string want;  // the node's text, or the failure
        age::Room room;
    } cases[] = {
        {"plain", WalkMode::Plain, Field::None, &pw, 0, false, std::string("s3cret"), "s3cret", age::Room::Plaintext},
        {"base64", WalkMode::Base64, Field::SecretData, &pw, 0, false, std::string("s3cret"), "czNjcmV0", age::Room::Base64},
        {"wrapped", WalkMode::Base64, Field::SecretData, &pw, 0, true, std::string("s3cret"), "czNjcmV0", age::Room::Base64},
        {"empty plaintext", WalkMode::Base64, Field::SecretData, &pw, 0, false, std::string(), "", age::Room::Base64},
        {"field", WalkMode::Plain, Field::None, &quoted, 0, false, Error("E"), "field \"a\\\"b\": E", age::Room::Plaintext},
        {"index", WalkMode::Plain, Field::None, nullptr, 3, false, Error("E"), "index 3: E", age::Room::Plaintext},
        {"Secret.data", WalkMode::Base64, Field::SecretData, nullptr, 0, true, Error("E"), "Secret.data: index 0: E",
         age::Room::Base64},
        {"Secret.stringData", WalkMode::Plain, Field::SecretStringData, &pw, 0, false, Error("E"),
         "Secret.stringData: field \"pw\": E", age::Room::Plaintext},
    };
    for (const auto& c : cases) {
        yaml::Node node(std::string("AGE-ENC:x"));
        decrypt::Marked marked{&node, c.key, c.index, c.mode, c.field, c.wrapped};
        Given given(c.given);
        auto r = decrypt::decryptMarked(marked, given);
        EXPECT_EQ(given.asked_, "AGE-ENC:x") << c.name;
        EXPECT_EQ(given.wrapped_, c.wrapped) << c.name;
        EXPECT_EQ(given.room_, c.room) << c.name;
        if (r) {
            ASSERT_NE(node.get_if<std::string>(), nullptr) << c.name;
            EXPECT_EQ(*node.get_if<std::string>(), c.want) << c.name;
        } else {
            EXPECT_EQ(r.error().message(), c.want) << c.name;
        }
        EXPECT_EQ(bool(r), bool(c.given)) << c.name;
    }
}

// The tree's string, marked or wrapped, is given up as soon as it is decoded, whatever the
// outcome; the plaintext has the room asked for.
TEST(TreeCiphertexts, GivesUpTheTreesString) {
    const std::string marked = support::encryptValue("s3cret");
    const struct {
        std::string value;
        bool wrapped;
        std::string want;  // the plaintext, or the failure
    } cases[] = {
        {marked, false, "s3cret"},
        {text::base64Encode(marked), true, "s3cret"},
        {"AGE-ENC:!", false, "base64 decode: illegal base64 data at input byte 0"},
        {"QUdFLUVOQz!", true, "illegal base64 data at input byte 10"},
    };
    decrypt::TreeCiphertexts tree(support::testIdentity());
    for (const auto& c : cases) {
        for (const age::Room room : {age::Room::Plaintext, age::Room::Base64}) {
            std::string value = c.value;
            auto r = tree.plaintextOf(value, c.wrapped, room);
            EXPECT_EQ(r ? *r : r.error().message(), c.want) << c.value;
            EXPECT_TRUE(value.empty()) << c.value;
            EXPECT_EQ(value.capacity(), std::string().capacity()) << c.value;
            if (r && room == age::Room::Base64) {
                EXPECT_GE(r->capacity(), (r->size() + 2) / 3 * 4);
            }
        }
    }
}

}  // namespace
