// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "age/age.hpp"
#include "support/age_writer.hpp"
#include "support/test_identity.hpp"
#include "support/files.hpp"
#include "text/text.hpp"

namespace {

// Every value in these tests is opened with this one set of identities, so a stanza meant to go
// unmatched must be made for a different key, as KeySearch does.
const age::Identities& identity() { return support::testIdentity(); }

// The plaintext, or the failure message marked so that the two cannot be confused.
std::string outcome(std::string_view value) {
    // Base64 room is asked for here because it affects only the capacity of the result, not its
    // text; the round-trip test checks that both kinds of room give the same bytes.
    auto r = age::decryptValue(identity(), value, age::Room::Base64);
    return r ? *r : "error: " + r.error().message();
}

// Takes the raw bytes of an age file and wraps them as a value, so that a case gets past the
// base64 stage and reaches the header or payload code it is aimed at.
std::string openFile(std::string_view file) { return outcome(support::wrapValue(file)); }

// The period of 251 does not divide the chunk size: 65536 = 261 * 251 + 25, so the second chunk
// starts with byte 25 and not 0. Chunks that were swapped, repeated or dropped would therefore
// change the text.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

// Holds the line feed too, since the header reader takes the intro as a whole line.
constexpr std::string_view kIntro = "age-encryption.org/v1\n";
// Payload failures carry no "AGE decrypt:" prefix, unlike those of the header, the key search and
// the nonce, so the expected text also tells which stage failed.
const std::string kAuth =
    "error: failed to decrypt and authenticate payload chunk, file may be corrupted or tampered with";
// Expected whenever the search runs out of stanzas: none present, only other types or recipients,
// or our own stanza with a body that no longer opens.
const std::string kNoMatch =
    "error: AGE decrypt: identity did not match any of the recipients: incorrect identity for recipient block";

TEST(DecryptValue, RoundTripsPlaintextsOfEverySize) {
    // The sizes stand around the chunk size of 65536: one byte less, exactly one full chunk, one
    // byte into a second chunk, and several chunks with a full or a short last one. The length 15
    // is given because the literal holds a zero byte, where a plain C string would end; it counts
    // 4 escaped bytes, 10 characters and the closing NUL.
    const std::vector<std::string> plaintexts = {
        "", "s3cr3t", std::string("\xff\xfe\x00\x80 not UTF-8", 15), pattern(65535), pattern(65536), pattern(65537),
        pattern(3 * 65536), pattern(3 * 65536 + 7),
    };
    for (const auto& p : plaintexts) {
        const std::string got = outcome(support::encryptValue(p));
        // EXPECT_TRUE with a cut text instead of EXPECT_EQ, which would print both strings, up to
        // about 200 KB each, on a mismatch.
        EXPECT_TRUE(got == p) << "size " << p.size() << ": " << got.substr(0, 200);
        // Room for its own base64, so that it can be encoded in place.
        auto r = age::decryptValue(identity(), support::encryptValue(p), age::Room::Base64);
        // ASSERT, because the lines below dereference the result.
        ASSERT_TRUE(r);
        // The length of padded base64: each started group of 3 bytes becomes 4 characters. For
        // "s3cr3t", (6 + 2) / 3 * 4 = 8; for 65537 bytes, 21846 * 4 = 87384.
        EXPECT_GE(r->capacity(), (p.size() + 2) / 3 * 4) << "size " << p.size();
        // And not much more: a short value must not keep its whole ciphertext's room, which
        // thousands of values in one document would pay for many times over.
        EXPECT_LE(r->capacity(), (p.size() + 2) / 3 * 4 + (p.size() + 2) / 3 + 64) << "size " << p.size();
        // A plaintext put back as it is needs no room for base64, taken or not.
        for (const bool take : {false, true}) {
            // Made anew in each round, since the taking variant moves from it.
            std::string value = support::encryptValue(p);
            auto plain = take ? age::takeAndDecryptValue(identity(), std::move(value), age::Room::Plaintext)
                              : age::decryptValue(identity(), value, age::Room::Plaintext);
            ASSERT_TRUE(plain);
            EXPECT_TRUE(*plain == p) << "size " << p.size();
            // A quarter more than the text plus 64 bytes is tight enough to tell the two kinds of
            // room apart at large sizes: for 65536 bytes the limit is 81984, while room for base64
            // would be 87384. This also fails a taken value that hands back its input buffer
            // unshrunk. For the shortest texts the 64 bytes of slack hide the difference.
            EXPECT_LE(plain->capacity(), p.size() + p.size() / 4 + 64) << "size " << p.size() << " take " << take;
        }
    }
}

TEST(DecryptValue, Base64Stage) {
    const std::string value = support::encryptValue("hello");
    // The base64 without its marker, so that the cases can rearrange it and count offsets from its
    // first character.
    const std::string b64 = value.substr(age::kMarker.size());
    // The cases below cut and join this text on the assumption that it is padded to whole groups
    // of four.
    ASSERT_EQ(b64.size() % 4, 0u);
    std::string broken;  // every 76 characters a line break, as tools wrap base64
    std::string brokenCrlf;
    for (std::size_t i = 0; i < b64.size(); i += 76) {
        broken += b64.substr(i, 76) + "\n";
        brokenCrlf += b64.substr(i, 76) + "\r\n";
    }
    // Line breaks are accepted between lines, right after the marker and at the end, where both
    // may also be missing. The last variant has no marker at all and must open just the same.
    for (const std::string& v : {"AGE-ENC:" + broken, "AGE-ENC:" + brokenCrlf, "AGE-ENC:\n" + b64,
                                 "AGE-ENC:" + broken.substr(0, broken.size() - 1), b64}) {
        EXPECT_EQ(outcome(v), "hello") << v;
    }

    // The offset counts bytes after the marker, so a character replaced at index 10 of the base64
    // is reported as 10.
    const std::string_view m = "error: base64 decode: illegal base64 data at input byte ";
    // Shows that base64 decoding succeeded and header parsing began: "abcd" holds no line feed,
    // and a first line without one is reported as an empty file.
    const std::string decoded = "error: AGE decrypt: failed to read header: parsing age header: file is empty";
    // "YWJjZA==" and "YWJjZGU=" are "abcd" and "abcde": they decode, then fail as age files.
    const struct {
        // The offset depends on how the input breaks off. A last group with no "=" is reported at
        // its start (4 for "YWJjZA"); one "=" where two are needed, at the end of the input, line
        // breaks included (7, or 9 with CR LF after it). If a letter follows that single "=", the
        // offset is that of the "=" itself (6), and anything but line breaks after complete
        // padding is reported where it stands.
        std::string name, value;
        std::size_t offset;
    } cases[] = {
        {"blank", "AGE-ENC:" + b64.substr(0, 10) + " " + b64.substr(11), 10},
        {"tab", "AGE-ENC:" + b64.substr(0, 5) + "\t" + b64.substr(6), 5},
        {"dash", "AGE-ENC:" + b64.substr(0, 17) + "-" + b64.substr(18), 17},
        {"underscore", "AGE-ENC:" + b64.substr(0, 2) + "_" + b64.substr(3), 2},
        {"offset counts line breaks", "AGE-ENC:\r\n" + b64.substr(0, 2) + "_" + b64.substr(3), 4},
        {"blank after the closing =", "AGE-ENC:YWJjZGU= ", 8},
        {"dash after the closing ==", "AGE-ENC:YWJjZA==\n-", 9},
        {"two values joined", "AGE-ENC:YWJjZA==YWJj", 8},
        {"= first in group", "AGE-ENC:YWJj=A==", 4},
        {"= second in group", "AGE-ENC:YWJjZ===", 5},
        {"two characters without =", "AGE-ENC:YWJjZA", 4},
        {"three characters without =", "AGE-ENC:YWJjZGU", 4},
        {"lone third =", "AGE-ENC:YWJjZA=", 7},
        {"lone third = and line break", "AGE-ENC:YWJjZA=\r\n", 9},
        {"third = before a letter", "AGE-ENC:YWJjZA=A", 6},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.value), std::string(m) + std::to_string(c.offset)) << c.name;
    // The third value has line breaks between groups and even between the two closing "=", which
    // are still read as one padding.
    for (const char* v : {"AGE-ENC:YWJjZA==", "AGE-ENC:YWJjZGU=", "AGE-ENC:YWJj\nZA=\r\n=\n"}) {
        EXPECT_EQ(outcome(v), decoded) << v;
    }
}

TEST(DecryptValue, HeaderParsing) {
    support::AgeFile f = support::ageFile("x");
    const std::string stanzas = support::encodeStanza(f.stanzas[0]);
    // Well formed but not the right MAC for any of these headers. That does not matter, because
    // each case must fail while the header is parsed, before a MAC could be compared. Its 32 bytes
    // take 43 characters unpadded, so an added "=" is reported at byte 43.
    const std::string mac = support::headerBase64(std::string(32, 'm'));
    const std::string fullLine = std::string(64, 'A') + "\n";  // 48 bytes: the body goes on

    // The prefixes tell which part of the header failed: `parse` for the intro and the closing
    // line, `stanza` for recipient stanzas. A closing line that ends without a line feed is the
    // one case with neither addition.
    const std::string hdr = "error: AGE decrypt: failed to read header: ";
    const std::string parse = hdr + "parsing age header: ";
    const std::string stanza = hdr + "failed to parse header: ";
    // Added when a full 64-character body line is followed directly by a "-> " or "--- " line. A
    // body whose last line is full needs one more line, shorter or empty, to end it.
    const std::string beta =
        ": stanza ended without a short line\nnote: this might be a file encrypted with an old beta version of age or "
        "rage; use age v1.0.0-beta6 or rage to decrypt it";
    const std::string intro(kIntro);

    const struct {
        // `want` is the whole message, so rewording any of them means changing it here too. "AAAA"
        // as MAC is valid base64 of only 3 bytes, hence "<nil>" in the place of a decoding error.
        // The body "AB" is refused because its 12 bits hold one byte and 4 spare bits that are not
        // zero. 68 characters are valid base64 as well, but longer than the 64 a body line may
        // have.
        std::string name, file, want;
    } cases[] = {
        {"empty", "", parse + "file is empty"},
        {"no LF", "age-encryption.org/v1", parse + "file is empty"},
        {"other version", "age-encryption.org/v2\n" + stanzas, parse + "unexpected intro: \"age-encryption.org/v2\\n\""},
        {"CRLF intro", "age-encryption.org/v1\r\n", parse + "unexpected intro: \"age-encryption.org/v1\\r\\n\""},
        {"intro only", intro, parse + "failed to read header: EOF"},
        {"two bytes left", intro + stanzas + "--", parse + "failed to read header: EOF"},
        {"closing line without LF", intro + stanzas + "--- " + mac, hdr + "failed to read header: EOF"},
        {"closing without MAC", intro + stanzas + "---\n", parse + "malformed closing line: \"---\\n\""},
        {"closing with two fields", intro + "--- " + mac + " x\n", parse + "malformed closing line: \"--- " + mac + " x\\n\""},
        {"closing prefix longer", intro + "---- " + mac + "\n", parse + "malformed closing line: \"---- " + mac + "\\n\""},
        {"MAC not base64", intro + "--- *" + mac.substr(1) + "\n",
         parse + "malformed closing line \"--- *" + mac.substr(1) + "\\n\": illegal base64 data at input byte 0"},
        {"MAC padded", intro + "--- " + mac + "=\n",
         parse + "malformed closing line \"--- " + mac + "=\\n\": illegal base64 data at input byte 43"},
        {"MAC with CR", intro + "--- " + mac + "\r\n",
         parse + "malformed closing line \"--- " + mac + "\\r\\n\": unexpected newline character"},
        {"MAC short", intro + "--- AAAA\n", parse + "malformed closing line \"--- AAAA\\n\": <nil>"},
        {"stanza line without LF", intro + "-> X25519 abc", stanza + "failed to read line: EOF"},
        {"body line without LF", intro + "-> X25519 abc\n" + fullLine + "AAAA", stanza + "failed to read line: EOF"},
        {"not a stanza", intro + "X25519 abc\n", stanza + "malformed stanza opening line: \"X25519 abc\\n\""},
        {"prefix joined to type", intro + "->X25519 abc\n\n", stanza + "malformed stanza: \"->X25519 abc\\n\""},
        {"no type", intro + "->\n\n", stanza + "malformed stanza: \"->\\n\""},
        {"blank after arrow only", intro + "-> \n\n", stanza + "malformed stanza: \"-> \\n\""},
        {"two blanks", intro + "-> X25519  abc\n\n", stanza + "malformed stanza: \"-> X25519  abc\\n\""},
        {"CR before LF", intro + "-> X25519 abc\r\n\n", stanza + "malformed stanza: \"-> X25519 abc\\r\\n\""},
        {"non-ASCII argument", intro + "-> X25519 \xc3\xa9\n\n", stanza + "malformed stanza: \"-> X25519 \xc3\xa9\\n\""},
        {"body not base64", intro + "-> X25519 abc\n!!!\n",
         stanza + "parsing age header: malformed body line \"!!!\\n\": illegal base64 data at input byte 0"},
        {"body not canonical", intro + "-> X25519 abc\nAB\n",
         stanza + "parsing age header: malformed body line \"AB\\n\": illegal base64 data at input byte 0"},
        {"body with CR", intro + "-> X25519 abc\nAAAA\r\n",
         stanza + "parsing age header: malformed body line \"AAAA\\r\\n\": unexpected newline character"},
        {"body too long", intro + "-> X25519 abc\n" + std::string(68, 'A') + "\n",
         stanza + "parsing age header: malformed body line \"" + std::string(68, 'A') + "\\n\": too long"},
        {"no short line before closing", intro + "-> X25519 abc\n" + fullLine + "--- " + mac + "\n",
         stanza + "malformed body line \"--- " + mac + "\\n\"" + beta},
        {"no short line before stanza", intro + "-> X25519 abc\n" + fullLine + "-> X25519 def\n\n",
         stanza + "malformed body line \"-> X25519 def\\n\"" + beta},
        {"stanza error after a good stanza", intro + stanzas + "->\n", stanza + "malformed stanza: \"->\\n\""},
    };
    for (const auto& c : cases) EXPECT_EQ(openFile(c.file), c.want) << c.name;

    // A marker with nothing after it is valid base64 of an empty file, so it must end in the same
    // message as the empty file above.
    EXPECT_EQ(outcome("AGE-ENC:"), parse + "file is empty");
}

// A value that is only base64, not encrypted, must not show its content; and no message may
// grow with the input.
TEST(DecryptValue, MessagesHoldNoDecodedContent) {
    const std::string parse = "error: AGE decrypt: failed to read header: parsing age header: ";
    const std::string stanza = "error: AGE decrypt: failed to read header: failed to parse header: ";
    const std::string intro(kIntro);
    const std::string mac = support::headerBase64(std::string(32, 'm'));
    // The expected form of a line longer than 256 bytes: the size given is that of the whole line
    // with its line feed, so long300 reads "cut at 256 of 300 bytes". It escapes nothing, so it
    // fits only lines whose first 256 bytes are plain printable characters.
    const auto quotedCut = [](const std::string& line) {
        return "\"" + line.substr(0, 256) + "\" (cut at 256 of " + std::to_string(line.size()) + " bytes)";
    };
    const std::string long300 = std::string(299, 'X') + "\n";
    // The line feed counts towards the limit: 255 letters and LF make 256 bytes and are shown
    // whole, while one letter more is cut.
    const std::string exactly256 = std::string(255, 'X') + "\n";
    const std::string exactly257 = std::string(256, 'X') + "\n";
    const std::string badBody = std::string(5000, '!') + "\n";
    // 1000 characters are whole base64 groups and decode without error, so only the length of the
    // MAC is wrong and the message ends in "<nil>".
    const std::string longClosing = "--- " + std::string(1000, 'A') + "\n";
    // The two blanks make an empty argument, which is what makes this line malformed; its length
    // alone would not.
    const std::string longStanza = "-> X25519  " + std::string(400, 'a') + "\n";
    // 19 characters of prefix, 44 letters and the line feed make 64 bytes, the longest first line
    // that is still quoted. The case with 45 letters has 65 and shows only its size.
    const std::string ageAt64 = "age-encryption.org/" + std::string(44, 'x') + "\n";

    const struct {
        // A first line is quoted only if it starts like an age intro or an armor header, is
        // printable up to its line end and is short enough; otherwise the message gives nothing
        // but its length. Only the first line counts: "password: s3cr3t" and its line feed are 17
        // bytes, whatever follows.
        std::string name, file, want;
    } cases[] = {
        {"plain secret", "hunter2\n", parse + "unexpected intro: not an age header (8 bytes)"},
        {"YAML secret", "password: s3cr3t\nuser: me\n", parse + "unexpected intro: not an age header (17 bytes)"},
        {"8 MiB line", std::string(8 << 20, 's') + "\n", parse + "unexpected intro: not an age header (8388609 bytes)"},
        {"age prefix at 64 bytes", ageAt64 + "rest", parse + "unexpected intro: \"" + ageAt64.substr(0, 63) + "\\n\""},
        {"age prefix past 64 bytes", "age-encryption.org/" + std::string(45, 'x') + "\n",
         parse + "unexpected intro: not an age header (65 bytes)"},
        {"armor prefix with a control character", "-----BEGIN \x01-----\n",
         parse + "unexpected intro: not an age header (18 bytes)"},
        {"armor prefix with non-ASCII", "-----BEGIN \xc3\xa9\n", parse + "unexpected intro: not an age header (14 bytes)"},
        {"armor prefix with CR inside", "-----BEGIN \rX\n", parse + "unexpected intro: not an age header (14 bytes)"},
        {"other case", "AGE-ENCRYPTION.ORG/v1\n", parse + "unexpected intro: not an age header (22 bytes)"},
        {"age prefix with CR LF", "age-encryption.org/v2\r\n", parse + "unexpected intro: \"age-encryption.org/v2\\r\\n\""},
        {"header line of 256 bytes whole", intro + exactly256,
         stanza + "malformed stanza opening line: \"" + exactly256.substr(0, 255) + "\\n\""},
        {"header line of 257 bytes cut", intro + exactly257,
         stanza + "malformed stanza opening line: " + quotedCut(exactly257)},
        {"long opening line", intro + long300, stanza + "malformed stanza opening line: " + quotedCut(long300)},
        {"long stanza line", intro + longStanza + "\n", stanza + "malformed stanza: " + quotedCut(longStanza)},
        {"long body line", intro + "-> X25519 abc\n" + badBody,
         stanza + "parsing age header: malformed body line " + quotedCut(badBody) +
             ": illegal base64 data at input byte 0"},
        {"long closing line", intro + longClosing, parse + "malformed closing line " + quotedCut(longClosing) + ": <nil>"},
    };
    for (const auto& c : cases) {
        const std::string got = openFile(c.file);
        EXPECT_EQ(got, c.want) << c.name;
        // A limit of its own beside the exact text, so that an expected message edited later
        // cannot start to grow with the input; the longest input here is over 8 MiB.
        EXPECT_LT(got.size(), 500u) << c.name;
    }
}

TEST(DecryptValue, KeySearch) {
    // Used as a recipient that the test identity cannot match: its stanzas are well formed, so the
    // search must pass over them without an error.
    const support::Key32 other = [] {
        support::Key32 k{};
        k[0] = 9;  // the base point: a valid public key of some other identity
        return k;
    }();
    // A low-order point of order 8 and the zero point.
    const std::string order8 =
        text::base64Decode("4Ot6fDtBuK4WVuP68Z/EatoJjeucMrH9hmIFFl9JuAA=", text::Base64Variant::Padded).value();
    const std::string zero(32, '\0');

    // Builds a file for `pt` with further stanzas around its own, or without its own when keepOwn
    // is false. The stanzas are replaced before bytes() writes the file, so the header MAC covers
    // the new list and cannot be the cause of a failure.
    const auto withStanzas = [](const std::string& pt, const std::vector<support::Stanza>& before,
                                const std::vector<support::Stanza>& after, bool keepOwn = true) {
        support::AgeFile f = support::ageFile(pt);
        std::vector<support::Stanza> all = before;
        if (keepOwn) all.push_back(f.stanzas[0]);
        all.insert(all.end(), after.begin(), after.end());
        f.stanzas = all;
        return f.bytes();
    };
    // Unrelated to the key of the file it is placed in, so opening the wrong stanza could not
    // yield the right plaintext by chance.
    const std::string fk = support::randomBytes(16);
    // The type name alone sends a stanza through the X25519 checks, so arguments and body can be
    // wrong in one respect at a time.
    const auto x25519 = [](std::vector<std::string> args, std::string body) {
        return support::Stanza{"X25519", std::move(args), std::move(body)};
    };
    const std::string body32(32, 'b');
    // 31 zero bytes and a one: a share of the right length that is not the zero point, so the
    // cases for argument count and body size fail for their own reason. It has 43 characters,
    // which is where the added "=" is reported.
    const std::string share = support::headerBase64(zero.substr(1) + "\x01");

    support::AgeFile badBody = support::ageFile("x");
    // One flipped bit in the wrapped file key, with the share left intact. The stanza then looks
    // like one for somebody else and gives "no match", not an error of its own.
    badBody.stanzas[0].body[5] ^= 1;

    const struct {
        // Stanzas are tried in order. A malformed X25519 stanza ahead of ours ends the search with
        // its error, while the same stanza after ours is never looked at: x25519({}, body32) gives
        // "ok" in one case and "invalid X25519 recipient block" in another. Unknown types and
        // other recipients are passed over.
        std::string name, file, want;
    } cases[] = {
        {"other type first", withStanzas("ok", {{"scrypt", {"c2FsdA", "10"}, "0123456789abcdef0123456789abcdef"}}, {}),
         "ok"},
        {"other recipient first", withStanzas("ok", {support::x25519Stanza(fk, other)}, {}), "ok"},
        {"unknown type with no args first", withStanzas("ok", {{"grease-~!", {}, std::string(100, 'g')}}, {}), "ok"},
        {"bad stanza after ours", withStanzas("ok", {}, {x25519({}, body32)}), "ok"},
        {"two arguments", withStanzas("ok", {x25519({share, share}, body32)}, {}),
         "error: AGE decrypt: invalid X25519 recipient block"},
        {"no argument", withStanzas("ok", {x25519({}, body32)}, {}), "error: AGE decrypt: invalid X25519 recipient block"},
        {"share not base64", withStanzas("ok", {x25519({"AAAA!AAA"}, body32)}, {}),
         "error: AGE decrypt: failed to parse X25519 recipient: illegal base64 data at input byte 4"},
        {"share with padding", withStanzas("ok", {x25519({share + "="}, body32)}, {}),
         "error: AGE decrypt: failed to parse X25519 recipient: illegal base64 data at input byte 43"},
        {"share of 31 bytes", withStanzas("ok", {x25519({support::headerBase64(zero.substr(1))}, body32)}, {}),
         "error: AGE decrypt: invalid X25519 recipient block"},
        {"share of 33 bytes", withStanzas("ok", {x25519({support::headerBase64(zero + "a")}, body32)}, {}),
         "error: AGE decrypt: invalid X25519 recipient block"},
        {"zero share", withStanzas("ok", {x25519({support::headerBase64(zero)}, body32)}, {}),
         "error: AGE decrypt: invalid X25519 recipient: bad input point: low order point"},
        {"order-8 share", withStanzas("ok", {x25519({support::headerBase64(order8)}, body32)}, {}),
         "error: AGE decrypt: invalid X25519 recipient: bad input point: low order point"},
        {"short body", withStanzas("ok", {x25519({share}, body32.substr(1))}, {}),
         "error: AGE decrypt: invalid X25519 recipient block: incorrect file key size"},
        {"long body", withStanzas("ok", {x25519({share}, body32 + "b")}, {}),
         "error: AGE decrypt: invalid X25519 recipient block: incorrect file key size"},
        {"only another recipient", withStanzas("x", {support::x25519Stanza(fk, other)}, {}, false), kNoMatch},
        {"only another type", withStanzas("x", {{"scrypt", {"c2FsdA", "10"}, body32}}, {}, false), kNoMatch},
        {"no stanza", withStanzas("x", {}, {}, false), kNoMatch},
        {"our body changed", badBody.bytes(), kNoMatch},
    };
    for (const auto& c : cases) EXPECT_EQ(openFile(c.file), c.want) << c.name;
}

TEST(DecryptValue, MacAndNonce) {
    support::AgeFile f = support::ageFile("x");
    f.stanzas.insert(f.stanzas.begin(), support::Stanza{"other", {"a"}, ""});
    // Makes sure the file opens with the extra stanza in place, so that each failure below comes
    // from the one change made there.
    ASSERT_EQ(openFile(f.bytes()), "x");

    support::AgeFile flipped = f;
    flipped.flipMac = true;
    // The MAC covers every stanza, also the ones skipped.
    std::string changedStanza = f.bytes();
    // Old and new line are both 11 bytes and the MAC line stays as it was, so the header still
    // parses and only the comparison of the MAC can fail.
    changedStanza.replace(changedStanza.find("-> other a\n"), 11, "-> other b\n");
    const std::string header = f.header();

    const struct {
        // The nonce is 16 bytes. None at all gives "EOF" and 1 to 15 of them "unexpected EOF", so
        // both ends of that range are tried.
        std::string name, file, want;
    } cases[] = {
        {"MAC changed", flipped.bytes(), "error: AGE decrypt: bad header MAC"},
        {"skipped stanza changed", changedStanza, "error: AGE decrypt: bad header MAC"},
        {"no nonce", header, "error: AGE decrypt: failed to read nonce: EOF"},
        {"one nonce byte", header + "n", "error: AGE decrypt: failed to read nonce: unexpected EOF"},
        {"15 nonce bytes", header + f.nonce.substr(0, 15), "error: AGE decrypt: failed to read nonce: unexpected EOF"},
    };
    for (const auto& c : cases) EXPECT_EQ(openFile(c.file), c.want) << c.name;
}

TEST(DecryptValue, Payload) {
    // The adjustment runs before the payload is written out, so a flag set there changes how the
    // chunks are sealed, not just bytes that already exist.
    const auto file = [](std::size_t size, auto&& adjust) {
        support::AgeFile f = support::ageFile(pattern(size));
        adjust(f);
        return f;
    };
    const auto none = [](support::AgeFile&) {};
    const auto prefix = [](const support::AgeFile& f) { return f.header() + f.nonce; };
    // A regular chunk as it stands in the file: 65536 bytes of plaintext and a 16-byte tag, 65552
    // in all. Cuts at multiples of this fall exactly between chunks.
    const std::size_t full = 65536 + 16;

    // Two regular chunks and a final one of 10 bytes, so it can be cut after either regular chunk
    // or inside a later one.
    const support::AgeFile two = file(2 * 65536 + 10, none);
    const std::string twoPayload = two.payload();
    const support::AgeFile exact = file(65536, none);
    const support::AgeFile exact2 = file(2 * 65536, none);
    const support::AgeFile notFinal = file(2 * 65536, [](support::AgeFile& f) { f.markFinal = false; });
    // A chunk shorter than full size can only be the last one, so it is opened as final, and the
    // missing mark shows up as a failed authentication. With two full chunks (notFinal) both open
    // as regular ones and the input then ends too early.
    const support::AgeFile notFinalShort = file(65536 + 3, [](support::AgeFile& f) { f.markFinal = false; });
    const support::AgeFile notFinalEmpty = file(0, [](support::AgeFile& f) { f.markFinal = false; });
    // A full chunk followed by an empty final one. An empty chunk is accepted only as the first,
    // for an empty plaintext; here the data should have ended with the chunk before it.
    const support::AgeFile emptyLast = file(65536, [](support::AgeFile& f) { f.emptyFinalChunk = true; });
    std::string middleChanged = prefix(two) + twoPayload;
    // Byte 100 of the second chunk. The first chunk still opens, yet the outcome must be the error
    // alone, without the plaintext already decrypted.
    middleChanged[prefix(two).size() + full + 100] ^= 0x20;

    const struct {
        // What follows the final chunk is noticed in two ways. After a full one, further bytes are
        // trailing data. After a short one, they are read as part of that chunk, so its tag no
        // longer fits and the result is an authentication failure.
        std::string name, file, want;
    } cases[] = {
        {"nothing after nonce", prefix(two), "error: unexpected EOF"},
        {"cut after a regular chunk", prefix(two) + twoPayload.substr(0, full), "error: unexpected EOF"},
        {"cut after two regular chunks", prefix(two) + twoPayload.substr(0, 2 * full), "error: unexpected EOF"},
        {"cut inside a chunk", prefix(two) + twoPayload.substr(0, full + 500), kAuth},
        {"final chunk shorter than its tag", prefix(two) + twoPayload.substr(0, 2 * full + 15), kAuth},
        {"byte changed in the second chunk", middleChanged, kAuth},
        {"no final chunk", notFinal.bytes(), "error: unexpected EOF"},
        {"short chunk not final", notFinalShort.bytes(), kAuth},
        {"empty first chunk not final", notFinalEmpty.bytes(), kAuth},
        {"empty last chunk", emptyLast.bytes(),
         "error: last chunk is empty, try age v1.0.0, and please consider reporting this"},
        {"trailing byte after full final chunk", exact.bytes() + "x", "error: trailing data after end of encrypted file"},
        {"trailing chunk after full final chunk", exact2.bytes() + std::string(full, 't'),
         "error: trailing data after end of encrypted file"},
        {"byte after short final chunk", two.bytes() + "x", kAuth},
        {"full final chunk", exact.bytes(), pattern(65536)},
        {"two full chunks, second final", exact2.bytes(), pattern(2 * 65536)},
    };
    for (const auto& c : cases) {
        const std::string got = openFile(c.file);
        EXPECT_TRUE(got == c.want) << c.name << ": " << got.substr(0, 120);
    }
}

TEST(DecryptValue, FilesMadeByTheAgeTool) {
    const auto fixture = [](const std::string& name) { return support::readFile(support::fixturePath("age/" + name)); };
    const std::string small = fixture("small.txt");
    // `small` is the expected plaintext of two cases below, so its content is pinned first; a
    // missing or altered file stops the test here.
    ASSERT_EQ(small, "hello, tessermoor\n");

    const struct {
        // The armored file is refused, as only the binary form is read. Its first line is quoted
        // in the message because it has the armor prefix, is printable and, at 35 bytes, within
        // the limit of 64.
        std::string name, want;
    } cases[] = {
        {"small.age", small},
        {"empty.age", ""},
        {"pattern-65536.age", pattern(65536)},
        {"pattern-65537.age", pattern(65537)},
        {"multi.age", small},
        {"other.age", kNoMatch},
        {"armored.age",
         "error: AGE decrypt: failed to read header: parsing age header: unexpected intro: "
         "\"-----BEGIN AGE ENCRYPTED FILE-----\\n\""},
    };
    for (const auto& c : cases) {
        const std::string got = openFile(fixture(c.name));
        EXPECT_TRUE(got == c.want) << c.name << ": " << got.substr(0, 200);
    }
}

}  // namespace
