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
    // The base is handed the test identity only because it needs one to be built: plaintextOf
    // below answers from outcome_ and decrypts nothing.
    explicit Given(Result<std::string> outcome) : Ciphertexts(support::testIdentity()), outcome_(std::move(outcome)) {}
    // Takes its notes before answering, so they are there for a failure too. The answer is a copy,
    // which leaves outcome_ whole for a further call, and the value is left untouched, unlike what
    // TreeCiphertexts does with it.
    Result<std::string> plaintextOf(std::string& value, age::Room room) override {
        asked_ = value;
        room_ = room;
        if (!outcome_) return outcome_.error();
        return std::string(*outcome_);
    }
    std::string asked_;
    // Empty until plaintextOf has run, so comparing it with a room also fails when the value was
    // never asked for.
    std::optional<age::Room> room_;

private:
    Result<std::string> outcome_;
};

TEST(DecryptMarked, WalkModeAndContextsWhereverTheCiphertextComesFrom) {
    using decrypt::Field;
    using decrypt::WalkMode;
    // The quote inside the key shows that messages escape the name: a"b is written as "a\"b".
    const std::string quoted = "a\"b";
    const std::string pw = "pw";
    const struct {
        const char* name;
        WalkMode mode;
        Field field;
        // Null stands for an item of a sequence, whose context is the index; with a key set, the
        // index stays out of the message.
        const std::string* key;
        std::size_t index;
        Result<std::string> given;
        std::string want;  // the node's text, or the failure
        // Follows the mode in each case: Plain asks for room for the plaintext, Base64 for room
        // for its encoding.
        age::Room room;
    } cases[] = {
        {"plain", WalkMode::Plain, Field::None, &pw, 0, std::string("s3cret"), "s3cret", age::Room::Plaintext},
        {"base64", WalkMode::Base64, Field::SecretData, &pw, 0, std::string("s3cret"), "czNjcmV0", age::Room::Base64},
        {"empty plaintext", WalkMode::Base64, Field::SecretData, &pw, 0, std::string(), "", age::Room::Base64},
        {"field", WalkMode::Plain, Field::None, &quoted, 0, Error("E"), "field \"a\\\"b\": E", age::Room::Plaintext},
        {"index", WalkMode::Plain, Field::None, nullptr, 3, Error("E"), "index 3: E", age::Room::Plaintext},
        {"Secret.data", WalkMode::Base64, Field::SecretData, nullptr, 0, Error("E"), "Secret.data: index 0: E",
         age::Room::Base64},
        {"Secret.stringData", WalkMode::Plain, Field::SecretStringData, &pw, 0, Error("E"),
         "Secret.stringData: field \"pw\": E", age::Room::Plaintext},
    };
    for (const auto& c : cases) {
        // A fresh node for each case, since decryptMarked writes its result into the node.
        yaml::Node node(std::string("AGE-ENC:x"));
        // Holds pointers to the node and the key, so both must outlive the call. The shape is left
        // at its default; the last test of this file sets it.
        decrypt::Marked marked{&node, c.key, c.index, c.mode, c.field};
        Given given(c.given);
        auto r = decrypt::decryptMarked(marked, given);
        EXPECT_EQ(given.asked_, "AGE-ENC:x") << c.name;
        EXPECT_EQ(given.room_, c.room) << c.name;
        if (r) {
            // Fatal, because the next line dereferences the pointer. For "base64" the node must
            // hold czNjcmV0, the eight characters that encode the six bytes of s3cret.
            ASSERT_NE(node.get_if<std::string>(), nullptr) << c.name;
            EXPECT_EQ(*node.get_if<std::string>(), c.want) << c.name;
        } else {
            // Contexts run from the outside in: the Secret field if there is one, then the key or
            // index, then the error as given, as in "Secret.data: index 0: E".
            EXPECT_EQ(r.error().message(), c.want) << c.name;
        }
        // The branches above go by what was returned; this ties success or failure to what the
        // case handed in.
        EXPECT_EQ(bool(r), bool(c.given)) << c.name;
    }
}

// The tree's string is given up as soon as it is decoded, whatever the outcome; the
// plaintext has the room asked for.
TEST(TreeCiphertexts, GivesUpTheTreesString) {
    const std::string marked = support::encryptValue("s3cret");
    const struct {
        std::string value;
        std::string want;  // the plaintext, or the failure
    } cases[] = {
        {marked, "s3cret"},
        {"AGE-ENC:!", "base64 decode: illegal base64 data at input byte 0"},
    };
    // One object serves all the calls, so a failed value must not spoil the ones after it.
    decrypt::TreeCiphertexts tree(support::testIdentity());
    for (const auto& c : cases) {
        for (const age::Room room : {age::Room::Plaintext, age::Room::Base64}) {
            // plaintextOf empties its argument, so each room starts from a new copy.
            std::string value = c.value;
            auto r = tree.plaintextOf(value, room);
            EXPECT_EQ(r ? *r : r.error().message(), c.want) << c.value;
            EXPECT_TRUE(value.empty()) << c.value;
            // A string that was merely cleared would be empty too but keep its block; only the
            // capacity of a new string shows that the block is gone.
            EXPECT_EQ(value.capacity(), std::string().capacity()) << c.value;
            if (r && room == age::Room::Base64) {
                // The length of padded base64: the 6 bytes of s3cret need (6 + 2) / 3 * 4 = 8
                // characters, so the string can grow to its encoded form without moving to another
                // block.
                EXPECT_GE(r->capacity(), (r->size() + 2) / 3 * 4);
            }
        }
    }
}

// Values inside a longer text (plain mode) and inside base64 wrapped around a text (base64
// mode): each replaced in its place, the contexts as for a whole value.
TEST(DecryptMarked, ValuesInsideTextsAndWrappedTexts) {
    using decrypt::Shape;
    using decrypt::WalkMode;
    // The second plaintext holds a line feed, which must arrive in the text as it is.
    const std::string a = support::encryptValue("alpha"), b = support::encryptValue("b\nc");
    const auto wrap = [](std::string_view s) { return text::base64Encode(s); };
    // With the age header behind the marker this is taken for a value inside a text, where
    // "AGE-ENC:y" is left standing; it then fails when the header is read.
    const std::string bad = "AGE-ENC:" + std::string(decrypt::kAgeHeader) + "Zm9v";
    const std::string badMsg = "field \"k\": AGE decrypt: failed to read header";
    std::string folded = wrap(a + "@h");
    // Breaks go in at 60, 121, 182 and so on, CR LF at even positions and LF at odd ones, so both
    // kinds must be skipped in decoding. The size is read anew each time because the string grows.
    for (std::size_t at = 60; at < folded.size(); at += 61) folded.insert(at, at % 2 ? "\n" : "\r\n");
    const struct {
        const char* name;
        Shape shape;
        WalkMode mode;
        std::string value, want;  // the node's text, or the failure
    } cases[] = {
        {"a URI", Shape::Inner, WalkMode::Plain, "redis://:" + a + "@host:6379", "redis://:alpha@host:6379"},
        {"two, and a marker that names no value", Shape::Inner, WalkMode::Plain,
         "x=" + a + ",AGE-ENC:y," + b + ",AGE-ENC:", "x=alpha,AGE-ENC:y,b\nc,AGE-ENC:"},
        // Its base64 runs on over "/db": where the decoding fails depends on the value's length.
        {"one runs into what follows it", Shape::Inner, WalkMode::Plain, "u:" + a + "/db", "field \"k\": base64 decode: illegal"},
        {"one that fails", Shape::Inner, WalkMode::Plain, "u:" + bad + "@h", badMsg},
        {"wrapped, one value", Shape::Wrapped, WalkMode::Base64, wrap(a), wrap("alpha")},
        {"wrapped, one value folded inside", Shape::Wrapped, WalkMode::Base64,
         wrap(a.substr(0, 30) + "\r\n" + a.substr(30) + "\n"), wrap("alpha")},
        {"wrapped, one value that fails", Shape::Wrapped, WalkMode::Base64, wrap("AGE-ENC:Zm9v"),
         "field \"k\": AGE decrypt: failed to read header: parsing age header: file is empty"},
        {"wrapped, a join", Shape::Wrapped, WalkMode::Base64, wrap(a + "," + b), wrap("alpha,b\nc")},
        {"wrapped, a URI, folded", Shape::Wrapped, WalkMode::Base64, folded, wrap("alpha@h")},
        {"wrapped, at an offset of 1 and 2", Shape::Wrapped, WalkMode::Base64, wrap("1" + a + " 22" + b), wrap("1alpha 22b\nc")},
        {"wrapped, no value", Shape::Wrapped, WalkMode::Base64, wrap("AGE-ENC: is the marker"), wrap("AGE-ENC: is the marker")},
        {"wrapped, a value that fails", Shape::Wrapped, WalkMode::Base64, wrap(bad + "@h"), badMsg},
    };
    const std::string key = "k";
    for (const auto& c : cases) {
        yaml::Node node(c.value);
        // Field::None adds no outer context, so failures begin with the key alone: field "k".
        decrypt::Marked marked{&node, &key, 0, c.mode, decrypt::Field::None, c.shape};
        decrypt::TreeCiphertexts tree(support::testIdentity());
        auto r = decrypt::decryptMarked(marked, tree);
        // Checked for failures as well: the node must still hold a string then.
        ASSERT_NE(node.get_if<std::string>(), nullptr) << c.name;
        const std::string got = r ? *node.get_if<std::string>() : r.error().message();
        // A success is compared in full, a failure only over the length of the expected text,
        // because the end of some messages depends on the ciphertext.
        EXPECT_EQ(r ? got : got.substr(0, c.want.size()), c.want) << c.name;
    }
}

}  // namespace
