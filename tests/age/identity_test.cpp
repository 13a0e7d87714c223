// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "age/age.hpp"
#include "support/age_writer.hpp"
#include "support/files.hpp"
#include "text/text.hpp"

namespace {

// Parses private key text and checks both what is accepted and the exact wording of what is
// refused. One group of tests feeds single keys to parseIdentity, the other feeds whole key texts
// with comments, line ends and several keys to parseIdentities, and the last test decrypts values
// with the identities that come out. parseError reduces a parse to one string, "<ok>" or the error
// message, so a table of inputs can be compared with a table of messages. Two identities recur:
// the support library's test key and one built from secretOf(32).
std::string parseError(std::string_view keyText) {
    auto id = age::parseIdentity(keyText);
    return id ? "<ok>" : id.error().message();
}

// Builds a secret of n equal bytes. With n = 32 it gives a valid identity that is not the test
// key; 31 and 33 give well-formed key text around a secret of the wrong size.
std::string secretOf(std::size_t n) { return std::string(n, '\x5a'); }

// The same key is checked from three sides: the generated text against the fixture file, the
// parsed keys against the support library's raw bytes, and the public key's text against a fixed
// literal, which does not change if the helpers do.
TEST(ParseIdentity, AcceptsTheStandardFormAndDerivesThePublicKey) {
    const std::string key = support::testIdentityText();
    // 74 is 16 characters of prefix and separator plus 58 of data: 52 groups of five bits for 32
    // bytes, then 6 checksum characters. The character positions used in the tests below rest on
    // this layout.
    ASSERT_EQ(key.size(), 74u);
    // The age tool accepts the same text (see tests/testdata/age/make.sh).
    EXPECT_EQ(text::trim(support::readFile(support::fixturePath("age/key.txt"))), key);

    auto id = age::parseIdentity(key);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(id->secret(), support::testSecretKey());
    EXPECT_EQ(id->publicKey(), support::testPublicKey());
    EXPECT_EQ(support::recipientText(id->publicKey()), "age1sju6g6efvushu7c938xxl0g5gh3jaahyrnmfhajfvveyng400fhsy7c0gh");
}

// Pins the message of each way a single key can be malformed, and with it the order of the checks.
// An input with two defects shows which is found first: for example, a wrong type with a wrong
// size is reported as a wrong type.
TEST(ParseIdentity, Messages) {
    const std::string key = support::testIdentityText();
    const std::string data = key.substr(16);  // the 58 characters after the separator

    // Position 16 is the first data character. If it were a digit, tolower would leave the key
    // unchanged and the case would test nothing, which the ASSERT_NE rules out.
    std::string lowerLetter = key;
    lowerLetter[16] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[16])));
    ASSERT_NE(lowerLetter, key);
    std::string changed = key;
    // The replacement depends on what is there, so the character is sure to change. Q and P both
    // belong to the Bech32 alphabet in upper case, so no earlier check stops the key and the
    // checksum has to catch it.
    changed[30] = changed[30] == 'Q' ? 'P' : 'Q';
    std::string changedDigit = key;
    // The same for a digit: 2 and 3 are both in the alphabet, and a digit has no case that could
    // trip the mixed-case check.
    changedDigit[40] = changedDigit[40] == '2' ? '3' : '2';

    // 32 bytes are 256 bits, which take 52 groups of five (260 bits). The two variants below get a
    // correct checksum when encoded, so they reach the padding checks.
    std::vector<std::uint8_t> groups = support::toFiveBit(secretOf(32));
    std::vector<std::uint8_t> dirty = groups;
    dirty.back() |= 1;  // 52 groups leave 4 spare bits, which must be zero
    std::vector<std::uint8_t> extra = groups;
    // 54 groups are 270 bits: 33 whole bytes and 6 left over. One added group would not do, as 265
    // bits are 33 bytes and a single zero bit, which is valid padding.
    extra.insert(extra.end(), {0, 0});  // 54 groups: 6 bits over, a whole group too many

    // Positions count from the start of the text for the human-readable part and from the
    // character after the separator for the data: a B at index 21 is s[5], since 21 - 16 = 5. Data
    // characters are reported in lower case, hence 98 for B. The last '1' is the separator, so
    // with two keys in a row the whole first key falls into the human-readable part and its line
    // end, s[74], is the invalid character. Six characters after the separator are the least that
    // pass, as "checksum only" shows.
    const struct {
        std::string name, in, want;
    } cases[] = {
        {"empty", "", "malformed secret key: separator '1' at invalid position: pos=-1, len=0"},
        {"no separator", "AGE-SECRET-KEY", "malformed secret key: separator '1' at invalid position: pos=-1, len=14"},
        {"separator first", "1QPZRY9X8", "malformed secret key: separator '1' at invalid position: pos=0, len=9"},
        {"five after separator", "A1QPZRY", "malformed secret key: separator '1' at invalid position: pos=1, len=7"},
        {"separator last", key + "1", "malformed secret key: separator '1' at invalid position: pos=74, len=75"},
        {"one lower-case letter", lowerLetter, "malformed secret key: mixed case"},
        {"comment lines ahead", "# created: 2024-01-01T00:00:00Z\n# public key: age1xyz\n" + key,
         "malformed secret key: mixed case"},
        {"invalid UTF-8", key + "\xff", "malformed secret key: mixed case"},
        {"two lines", key + "\n" + key, "malformed secret key: invalid character human-readable part: s[74]=10"},
        {"two CRLF lines", key + "\r\n" + key,
         "malformed secret key: invalid character human-readable part: s[74]=13"},
        {"blank in hrp", "AGE SECRET-KEY-1" + data, "malformed secret key: invalid character human-readable part: s[3]=32"},
        {"non-ASCII in hrp", "AGE-\xc3\x89-KEY-1" + data,
         "malformed secret key: invalid character human-readable part: s[4]=201"},
        {"upper-case B", key.substr(0, 21) + "B" + key.substr(22),
         "malformed secret key: invalid character data part: s[5]=98"},
        {"upper-case I", key.substr(0, 16) + "I" + key.substr(17),
         "malformed secret key: invalid character data part: s[0]=105"},
        {"upper-case O", key.substr(0, 73) + "O", "malformed secret key: invalid character data part: s[57]=111"},
        {"non-ASCII in data", key.substr(0, 18) + "\xc3\x89" + key.substr(19),
         "malformed secret key: invalid character data part: s[2]=233"},
        {"changed letter", changed, "malformed secret key: invalid checksum"},
        {"changed digit", changedDigit, "malformed secret key: invalid checksum"},
        {"checksum only", "AGE-SECRET-KEY-1QQQQQQ", "malformed secret key: invalid checksum"},
        {"illegal zero padding", support::bech32Encode("AGE-SECRET-KEY-", extra, true),
         "malformed secret key: illegal zero padding"},
        {"non-zero padding", support::bech32Encode("AGE-SECRET-KEY-", dirty, true),
         "malformed secret key: non-zero padding"},
        {"padding before type", support::bech32Encode("age", dirty, false), "malformed secret key: non-zero padding"},
        {"lower-case identity", text::toLower(key), "malformed secret key: unknown type \"age-secret-key-\""},
        {"recipient", support::recipientText(support::testPublicKey()), "malformed secret key: unknown type \"age\""},
        {"type before size", support::bech32Encode("AGE-PLUGIN-X-", support::toFiveBit(secretOf(31)), true),
         "malformed secret key: unknown type \"AGE-PLUGIN-X-\""},
        {"31 bytes", support::identityText(secretOf(31)), "malformed secret key: invalid X25519 secret key"},
        {"33 bytes", support::identityText(secretOf(33)), "malformed secret key: invalid X25519 secret key"},
        {"no data", support::identityText(""), "malformed secret key: invalid X25519 secret key"},
    };
    // EXPECT_EQ does not stop the loop, so one run reports each case that differs, by name.
    for (const auto& c : cases) EXPECT_EQ(parseError(c.in), c.want) << c.name;
}

// Moving an identity must carry both keys along; the moved-from object is not read again.
TEST(ParseIdentity, MovedIdentityKeepsTheKeys) {
    auto id = age::parseIdentity(support::testIdentityText());
    ASSERT_TRUE(id);
    age::Identity moved(std::move(*id));
    EXPECT_EQ(moved.secret(), support::testSecretKey());
    EXPECT_EQ(moved.publicKey(), support::testPublicKey());
}

// The key text as age-keygen writes it, and as a team keeps two keys while it rotates one.
TEST(ParseIdentities, IdentityFiles) {
    const std::string key = support::testIdentityText();
    // A valid second identity. It stands behind the test key in the two-key case, inside an
    // indented comment where it must not count, and cut to 70 characters as a key with a broken
    // checksum.
    const std::string other = support::identityText(secretOf(32));
    const std::string header = "# created: 2027-01-04T07:21:12Z\n# public key: " +
                               support::recipientText(support::testPublicKey()) + "\n";
    // Text without a key line gives the message of an empty key, so a text of comments, one of
    // blank lines and an empty one share this expectation.
    const std::string empty = "malformed secret key: separator '1' at invalid position: pos=-1, len=0";
    // An empty error means the text must parse, and identities is compared just then. The
    // byte-order mark is dropped at the very start of the text; behind a line break it is a
    // character of the key line, 65279. A lone CR does not end a line, so it shows up at s[74],
    // right behind the 74 characters of the first key.
    const struct {
        std::string name, in;
        std::size_t identities;
        std::string error;
    } cases[] = {
        {"one key", key, 1, ""},
        {"age-keygen's file", header + key + "\n", 1, ""},
        {"CRLF lines, blanks and tabs", "# comment\r\n\r\n \t" + key + " \r\n", 1, ""},
        {"byte-order mark", "\xef\xbb\xbf" + header + key + "\n", 1, ""},
        {"byte-order mark before the key", "\xef\xbb\xbf" + key, 1, ""},
        {"two keys", header + key + "\n" + header + other + "\n", 2, ""},
        {"indented comment", "   # " + other + "\n" + key, 1, ""},
        {"only comments", header, 0, empty},
        {"blank lines", "\n \r\n\n", 0, empty},
        {"empty", "", 0, empty},
        {"public key", header + support::recipientText(support::testPublicKey()) + "\n", 0,
         "malformed secret key: unknown type \"age\""},
        {"second key malformed", key + "\n" + other.substr(0, 70) + "\n", 0, "malformed secret key: invalid checksum"},
        {"first key malformed", other.substr(0, 70) + "\nnot a key\n", 0, "malformed secret key: invalid checksum"},
        {"a comment after the key", key + " # MINE", 0, "malformed secret key: invalid character data part: s[58]=32"},
        {"a byte-order mark inside", "\n\xef\xbb\xbf" + key, 0,
         "malformed secret key: invalid character human-readable part: s[0]=65279"},
        {"a line break other than LF", key + "\r" + other, 0,
         "malformed secret key: invalid character human-readable part: s[74]=13"},
    };
    // The assertions here are fatal because the lines after them read the value or the error,
    // which exists in one of the two outcomes. A failure therefore ends the test and leaves the
    // later cases unchecked.
    for (const auto& c : cases) {
        auto ids = age::parseIdentities(c.in);
        if (c.error.empty()) {
            ASSERT_TRUE(ids) << c.name << ": " << ids.error().message();
            EXPECT_EQ(ids->size(), c.identities) << c.name;
            // Each accepted text names the test key first, so this also checks that identities
            // keep the order of their lines.
            EXPECT_EQ(ids->begin()->secret(), support::testSecretKey()) << c.name;
        } else {
            ASSERT_FALSE(ids) << c.name;
            EXPECT_EQ(ids.error().message(), c.error) << c.name;
            // One line's message is what that line alone gives.
            EXPECT_EQ(ids.error().message().find(key), std::string::npos) << c.name;
        }
    }
}

// A value opens with whichever identity of the key text it was sealed for; with none of
// them it fails as it does with one.
TEST(ParseIdentities, AValueOpensWithAnyOfTheIdentities) {
    const std::string key = support::testIdentityText();
    const std::string other = support::identityText(secretOf(32));
    // Sealing a value for the second identity takes its public key, which is obtained by parsing
    // the private one.
    auto otherId = age::parseIdentity(other);
    ASSERT_TRUE(otherId);
    const std::string forOther = support::wrapValue(support::ageFile("rotated", otherId->publicKey()).bytes());
    const std::string forTest = support::encryptValue("current");
    const std::string noMatch =
        "AGE decrypt: identity did not match any of the recipients: incorrect identity for recipient block";

    // The test key comes first, so the value sealed for the other identity opens only if the
    // search goes on after a first identity that does not match.
    auto both = age::parseIdentities(key + "\n" + other + "\n");
    ASSERT_TRUE(both);
    for (const auto& [value, want] : {std::pair{forOther, "rotated"}, std::pair{forTest, "current"}}) {
        auto r = age::decryptValue(*both, value, age::Room::Plaintext);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, want);
    }
    // One identity that does not match sets the reference message; the two strangers below must
    // give the same text, with no count or list of the keys tried.
    auto onlyOther = age::parseIdentities(other);
    ASSERT_TRUE(onlyOther);
    auto r = age::decryptValue(*onlyOther, forTest, age::Room::Plaintext);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), noMatch);
    auto stranger = age::parseIdentities(support::identityText(std::string(32, '\x11')) + "\n" + other);
    ASSERT_TRUE(stranger);
    r = age::decryptValue(*stranger, forTest, age::Room::Plaintext);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), noMatch);
}

}  // namespace
