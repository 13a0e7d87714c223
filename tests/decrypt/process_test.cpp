// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "decrypt/decrypt.hpp"
#include "decrypt/elide.hpp"
#include "decrypt/internal.hpp"
#include "helm_streams.hpp"
#include "support/age_writer.hpp"
#include "support/files.hpp"
#include "text/text.hpp"
#include "yaml/yaml.hpp"

namespace {

// The whole output as one text.
Result<std::string> joinedOutput(std::string_view stream, std::string_view keyText) {
    // An error goes back unchanged, so callers can compare its exact message. On success the
    // result is moved into join, so r must not be read after this line.
    auto r = decrypt::ProcessManifests(stream, keyText);
    if (!r) return r.error();
    return decrypt::join(std::move(*r));
}

// Has to be the identity that enc() encrypts for: ok() hands this text to ProcessManifests and
// expects enc() values to decrypt with it.
std::string key() { return support::testIdentityText(); }
// The result is the eight characters "AGE-ENC:" followed by base64, which is why tests cut at
// position 8 to get the payload. A test that expects a value to stay encrypted keeps it in a
// variable, so input and expected text hold the same ciphertext.
std::string enc(std::string_view plaintext) { return support::encryptValue(plaintext); }

// Uses EXPECT because ASSERT needs a function that returns void. After a failure it returns an
// empty string, so the caller's comparison goes on without touching a missing value. The streamed
// r.error() is evaluated only when the check fails.
std::string ok(std::string_view stream) {
    auto r = joinedOutput(stream, key());
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::string();
}

// Counterpart of ok(): returns the error message, or an empty string after an unexpected success,
// whose output is then printed to show what got through.
std::string fails(std::string_view stream) {
    auto r = joinedOutput(stream, key());
    EXPECT_FALSE(r) << "unexpected success:\n" << *r;
    return r ? std::string() : r.error().message();
}

// Each document as its view: the trimmed text, running on to the line feed behind it where
// one follows before the next separator or the stream's end.
TEST(SplitDocs, SeparatorsAndTrimming) {
    const struct {
        std::string stream;
        std::vector<std::string> docs;
    } cases[] = {
        {"", {}},
        {"a: 1", {"a: 1"}},
        {"---\n# Source: x\na: 1\n---\nb: 2\n", {"# Source: x\na: 1\n", "b: 2\n"}},
        {"---\n---\n\n---\n  \n---\na: 1\n---\n", {"a: 1\n"}},  // empty documents vanish
        {"a: 1\n--- \t \nb: 2", {"a: 1\n", "b: 2"}},            // blanks after the dashes
        {"a: 1\r\n---\r\nb: 2\r\nc: 3\r\n", {"a: 1\r\n", "b: 2\r\nc: 3\r\n"}},
        {"a: 1\n--- # c\nb: 2\n---x\n----\n...\n", {"a: 1\n--- # c\nb: 2\n---x\n----\n...\n"}},
        {"a: 1\n---\xe2\x80\x83\xc2\xa0\nz: 1\n", {"a: 1\n", "z: 1\n"}},  // Unicode white space after
        // White space before the dashes makes an ordinary line: in a block scalar, or not.
        {"s: |\n  x\n  ---\n  y\n", {"s: |\n  x\n  ---\n  y\n"}},
        {"a: 1\n  ---  \nb: 2", {"a: 1\n  ---  \nb: 2"}},
        {"a: 1\n\t---\nb: 2", {"a: 1\n\t---\nb: 2"}},
        {"a: 1\n\r---\nb: 2", {"a: 1\n\r---\nb: 2"}},
        {"a: 1\n\xc2\xa0---\nb: 2", {"a: 1\n\xc2\xa0---\nb: 2"}},
        {"  ---\na: 1\n", {"---\na: 1\n"}},  // the first line too; only the document is trimmed
        {"   indented: 1\n", {"indented: 1\n"}},
        {"a\n---", {"a\n"}},
        // A document runs on to the first line feed behind its trimmed text, if one follows.
        {"a: |\n  x\n  \t\n\n---\nb  \r\n", {"a: |\n  x\n", "b  \r\n"}},
        {"a: 1 \xc2\xa0", {"a: 1"}},
    };
    for (const auto& c : cases) {
        auto docs = decrypt::splitDocs(c.stream);
        std::vector<std::string> got(docs.begin(), docs.end());
        EXPECT_EQ(got, c.docs) << text::quote(c.stream);
    }
}

// Harbor's registry ConfigMap: a kept block whose first line is an indented "---", in a
// stream with an encrypted value elsewhere. The block is no separator and stays whole.
TEST(ProcessManifests, IndentedDashesInABlockStayInTheirDocument) {
    const std::string configMap =
        "# Source: harbor/templates/registry/registry-cm.yaml\n"
        "apiVersion: v1\n"
        "kind: ConfigMap\n"
        "metadata:\n"
        "  name: harbor-registry\n"
        "data:\n"
        "  config.yml: |+\n"
        "    ---\n"
        "    version: 0.1\n"
        "    log:\n"
        "      level: info\n"
        "  ctl-config.yml: |+\n"
        "    ---\n"
        "    protocol: \"http\"\n";
    const std::string secret = "# Source: harbor/templates/registry/registry-secret.yaml\n"
                               "apiVersion: v1\nkind: Secret\ndata:\n  REGISTRY_HTTP_SECRET: " + enc("s3cret") + "\n";
    EXPECT_EQ(ok("---\n" + configMap + "---\n" + secret),
              "---\n" + configMap.substr(0, configMap.size() - 1) +
                  "\n---\napiVersion: v1\ndata:\n    REGISTRY_HTTP_SECRET: czNjcmV0\nkind: Secret\n");
    // With a value of its own, the ConfigMap is read whole and its blocks come back whole.
    const std::string out = ok("---\n" + configMap + "  token: " + enc("t") + "\n---\n" + secret);
    const auto docs = decrypt::splitDocs(out);
    ASSERT_EQ(docs.size(), 2u) << out;
    const auto back = yaml::decode(docs[0]);
    ASSERT_EQ(back.outcome, yaml::Outcome::Mapping) << out;
    const yaml::Mapping* data = nullptr;
    for (const auto& [k, v] : back.mapping) {
        if (k == "data") data = v.get_if<yaml::Mapping>();
    }
    ASSERT_NE(data, nullptr) << out;
    ASSERT_EQ(data->size(), 3u) << out;
    EXPECT_EQ(*(*data)[0].second.get_if<std::string>(), "---\nversion: 0.1\nlog:\n  level: info\n");
    EXPECT_EQ(*(*data)[1].second.get_if<std::string>(), "---\nprotocol: \"http\"\n");
    EXPECT_EQ(*(*data)[2].second.get_if<std::string>(), "t");
}

// With no marker in the stream nothing is split, parsed or rewritten, so repeated separators, CRLF
// and a missing final newline survive. The marker includes its colon, so "AGE-ENC without colon"
// does not count.
TEST(ProcessManifests, StreamWithoutMarkerComesBackByteForByte) {
    const std::string streams[] = {
        "",
        "\n\n---\r\na: 1\r\n---\n---\n",
        "# no final newline\nkind: Secret\ndata:\n  x: eA==",
        "  leading: blank\n",
        "AGE-ENC without colon\n",
    };
    for (const auto& s : streams) {
        // This key text would not parse; success shows that the key is not looked at when there is
        // nothing to decrypt.
        auto r = joinedOutput(s, "not a key at all");
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, s);
    }
}

// Documents passed through untouched (no marker, or no mapping) are written from the stream's
// own bytes: from yaml::kLargePiece bytes on as pieces that borrow the stream, by address;
// shorter ones copied into the text around them. On any number of threads the output is what
// the documents give one by one, and a failure behind such documents is the failure alone.
TEST(ProcessManifests, DocumentsPassedThroughBorrowTheStream) {
    const auto secret = [](int n, bool bad) {
        std::string d = "kind: Secret\ndata:\n";
        for (int i = 0; i < n; ++i) {
            d += "  k" + std::to_string(i) + ": " + (bad && i == n - 1 ? "AGE-ENC:!" : enc("v")) + "\n";
        }
        return d;
    };
    const std::string large = "kind: ConfigMap\ndata:\n  big: " + std::string(yaml::kLargePiece, 'p');
    const std::string comment = "# AGE-ENC: only in a comment, no mapping " + std::string(yaml::kLargePiece, 'c');
    const std::string huge = "kind: ConfigMap\ndata:\n  huge: " + std::string(70000, 'h');
    const std::string small = "kind: ConfigMap\ndata:\n  a: b";
    const std::vector<std::string> borrowed = {large, comment, huge};
    for (const bool bad : {false, true}) {
        SCOPED_TRACE(bad ? "failing" : "good");
        const std::string first = secret(10, false), last = secret(10, bad);
        const std::string stream = "---\n" + first + "---\n\n" + large + "  \n\n---\n" + small + "\n---\n" + comment +
                                   "\n---\n" + last + "---\n" + huge + "\n";
        // Each document alone; those passed through as their trimmed text.
        const auto alone = [](const std::string& doc) {
            auto r = decrypt::processStream(doc, key(), 1);
            return r ? decrypt::join(std::move(*r)) : "error: " + r.error().message();
        };
        const std::string lastAlone = alone(last);
        std::string want = alone(first);
        for (const std::string* d : {&large, &small, &comment}) want += "---\n" + *d + "\n";
        want += lastAlone + "---\n" + huge + "\n";
        if (bad) want = lastAlone;
        for (const unsigned threads : {1u, 2u, 8u}) {
            SCOPED_TRACE(threads);
            auto r = decrypt::processStream(stream, key(), threads);
            ASSERT_EQ(bool(r), !bad);
            if (!r) {
                EXPECT_EQ("error: " + r.error().message(), want);
                continue;
            }
            std::size_t lent = 0;
            for (const decrypt::Piece& p : *r) {
                if (p.owns()) continue;
                EXPECT_GE(p.data(), stream.data());
                EXPECT_LE(p.data() + p.size(), stream.data() + stream.size());
                EXPECT_TRUE(lent < borrowed.size() && p.view() == borrowed[lent]) << "borrowed piece " << lent;
                ++lent;
            }
            EXPECT_EQ(lent, borrowed.size());
            EXPECT_TRUE(decrypt::join(std::move(*r)) == want);
        }
    }
}

// The first document has no marker and keeps its text, comment included. The second is decoded and
// written anew, so its comment goes, its keys come out sorted and its indentation becomes four
// spaces.
TEST(ProcessManifests, HelmStreamWithSecret) {
    // Only data and stringData of a Secret are decrypted, so this annotation has to appear in the
    // output with the very same ciphertext.
    const std::string annotation = enc("stays");
    // Under data the plaintext is written as base64, under stringData as it is: hunter2 becomes
    // aHVudGVyMg== in one and stays hunter2 in the other. The three bytes of "digits" encode to
    // 1234, which must be quoted in the output or it would read back as a number; the empty value
    // needs quotes as well, or it would read back as null.
    const std::string stream =
        "---\n"
        "# Source: chart/templates/cm.yaml\n"
        "apiVersion: v1\n"
        "kind: ConfigMap\n"
        "data:\n"
        "  plain: value\n"
        "---\n"
        "# Source: chart/templates/secret.yaml\n"
        "apiVersion: v1\n"
        "kind: Secret\n"
        "metadata:\n"
        "  name: s\n"
        "  annotations:\n"
        "    note: " + annotation + "\n"
        "type: Opaque\n"
        "data:\n"
        "  password: " + enc("hunter2") + "\n"
        "  empty: " + enc("") + "\n"
        "  digits: " + enc("\xd7\x6d\xf8") + "\n"
        "stringData:\n"
        "  token: " + enc("hunter2") + "\n";
    const std::string out = ok(stream);
    EXPECT_EQ(out,
              "---\n"
              "# Source: chart/templates/cm.yaml\n"
              "apiVersion: v1\n"
              "kind: ConfigMap\n"
              "data:\n"
              "  plain: value\n"
              "---\n"
              "apiVersion: v1\n"
              "data:\n"
              "    digits: \"1234\"\n"
              "    empty: \"\"\n"
              "    password: aHVudGVyMg==\n"
              "kind: Secret\n"
              "metadata:\n"
              "    annotations:\n"
              "        note: " + annotation + "\n"
              "    name: s\n"
              "stringData:\n"
              "    token: hunter2\n"
              "type: Opaque\n");
}

TEST(ProcessManifests, PlainDocumentsAreWalkedWhole) {
    const std::string stream = "kind: Deployment\n"
                               "spec:\n"
                               "  env:\n"
                               "  - name: A\n"
                               "    value: " + enc("one") + "\n"
                               "  - " + enc("two") + "\n"
                               "  nested:\n"
                               "    deeper: [" + enc("three") + "]\n"
                               "  ports:\n"
                               "    80: " + enc("typed keys are not walked") + "\n"
                               "  middle: x" + enc("x") + "\n"
                               "  " + enc("key") + ": key stays\n";
    const std::string out = ok(stream);
    EXPECT_NE(out.find("value: one\n"), std::string::npos) << out;
    EXPECT_NE(out.find("- two\n"), std::string::npos) << out;
    EXPECT_NE(out.find("- three\n"), std::string::npos) << out;
    EXPECT_NE(out.find("80: AGE-ENC:"), std::string::npos) << out;
    EXPECT_NE(out.find("middle: xx\n"), std::string::npos) << out;
    EXPECT_NE(out.find("AGE-ENC:" + enc("key").substr(8, 10)), std::string::npos) << out;
}

TEST(ProcessManifests, SecretRules) {
    const std::string v = enc("pw");
    const struct {
        std::string name, doc, want;
    } cases[] = {
        {"data and stringData", "kind: Secret\ndata:\n  a: " + v + "\nstringData:\n  a: " + v,
         "data:\n    a: cHc=\nkind: Secret\nstringData:\n    a: pw"},
        {"nested under data keeps base64", "kind: Secret\ndata:\n  l:\n  - " + v + "\n  - m:\n      k: " + v,
         "data:\n    l:\n        - cHc=\n        - m:\n            k: cHc=\nkind: Secret"},
        {"data as a marked string stays", "kind: Secret\ndata: " + v, "data: " + v + "\nkind: Secret"},
        {"data with a typed key is not walked", "kind: Secret\ndata:\n  1: " + v + "\nstringData:\n  b: " + v,
         "data:\n    1: " + v + "\nkind: Secret\nstringData:\n    b: pw"},
        {"lower-case kind is walked in plain mode", "kind: secret\ndata:\n  a: " + v + "\nmetadata:\n  nm: " + v,
         "data:\n    a: pw\nkind: secret\nmetadata:\n    nm: pw"},
        {"quoted kind counts", "kind: 'Secret'\ndata:\n  a: " + v, "data:\n    a: cHc=\nkind: Secret"},
        {"kind with a blank is no Secret", "kind: 'Secret '\ndata:\n  a: " + v,
         "data:\n    a: pw\nkind: 'Secret '"},
        {"Secret nested below an object's own fields is not recognised",
         "kind: Wrapper\nspec:\n  kind: Secret\n  data:\n    a: " + v,
         "kind: Wrapper\nspec:\n    data:\n        a: pw\n    kind: Secret"},
        {"empty data", "kind: Secret\ndata: {}\nmetadata:\n  x: " + v, "data: {}\nkind: Secret\nmetadata:\n    x: " + v},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ok(c.doc), "---\n" + c.want + "\n") << c.name;
    }
}

// When a document does not read as a mapping, marked values are replaced in its raw text, so
// comments, quotes and key order stay. Here the marker counts anywhere, even in mid-string or in a
// comment, and the value ends where its base64 ends: "x" + v + ",tail" gives "xpw,tail". Plaintext
// goes in without quoting. A document that reads as null, such as one of comments only, is not
// substituted at all and keeps its marked text.
TEST(ProcessManifests, TextSubstitutionWhenTheReaderRejects) {
    const std::string v = enc("pw");
    const struct {
        std::string name, doc, want;
    } cases[] = {
        {"sequence document", "- " + v + "\n- x" + v + ",tail", "- pw\n- xpw,tail"},
        {"scalar document", v, "pw"},
        {"duplicate key", "kind: ConfigMap\nkind: ConfigMap\ndata:\n  a: '" + v + "' # " + v,
         "kind: ConfigMap\nkind: ConfigMap\ndata:\n  a: 'pw' # pw"},
        {"kind: Secret only in a block scalar", "kind: ConfigMap\ns: |\n  kind: Secret\nkind: ConfigMap\na: " + v,
         "kind: ConfigMap\ns: |\n  kind: Secret\nkind: ConfigMap\na: pw"},
        {"Secret only inside a string", "kind: ConfigMap\nkind: ConfigMap\nn: \"kind: Secret\"\na: " + v,
         "kind: ConfigMap\nkind: ConfigMap\nn: \"kind: Secret\"\na: pw"},
        {"kind as a value, Secret as a key", "a: kind\nSecret: " + v + "\na: 1", "a: kind\nSecret: pw\na: 1"},
        {"Secret kind only in a comment", "# kind: Secret\n- " + v, "# kind: Secret\n- pw"},
        {"another kind", "kind: Secrets\n- " + v, "kind: Secrets\n- pw"},
        {"plaintext inserted raw", "- " + enc("a\"b\nc"), "- a\"b\nc"},
        {"comment-only document keeps its text", "# " + v + "\n# more", "# " + v + "\n# more"},
        {"null document", "~ # " + v, "~ # " + v},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ok(c.doc), "---\n" + c.want + "\n") << c.name;
    }
}

// Substitution would put plaintext where a Secret's data needs base64, so a Secret that the
// reader rejects fails the run, whatever made the reader reject it.
TEST(ProcessManifests, SecretThatDoesNotReadRefusesTextSubstitution) {
    const std::string v = enc("pw");
    // One fixed message for all the cases, without the reader's own reason. The case whose value
    // could not be decrypted gets it too, so the refusal comes before any attempt to decrypt that
    // document's values.
    const std::string refused = "text substitution: a Secret that does not read as YAML cannot be decrypted safely";
    // A repeated key such as "a: x" or "x: 2" is the usual way here to make the reader reject a
    // document that is otherwise plain. The rest differ in how the kind entry is spelled, since
    // the search for it has to work on text that could not be parsed.
    const struct {
        std::string name, doc;
    } cases[] = {
        {"repeated key", "kind: Secret\nkind: Secret\ndata:\n  a: " + v},
        {"repeated data key", "apiVersion: v1\nkind: Secret\ndata:\n  a: " + v + "\n  a: " + v},
        {"double-quoted with a comment", "kind: \"Secret\"  # the kind\ndata:\n  a: " + v + "\n  a: x"},
        {"single-quoted key and value", "data:\n  a: " + v + "\n  b: !!int x\n'kind': 'Secret'"},
        {"stray invalid byte", "kind: Secret\ndata:\n  a: " + v + "\n  b: \xff"},
        {"lone CR line ends", "a: 1\rkind: Secret\rdata:\r  a: " + v + "\r  a: 2"},
        {"byte order mark", "\xEF\xBB\xBFkind: Secret\ndata:\n  a: " + v + "\n  a: x"},
        {"a value that would fail too", "kind: Secret\nkind: Secret\ndata:\n  a: AGE-ENC:Zm9v"},
        // However the entry is written, as far as YAML or JSON allows.
        {"flow", "{kind: Secret, data: {a: " + v + "}, x: 1, x: 2}"},
        {"JSON", "{\"kind\":\"Secret\",\"data\":{\"a\":\"" + v + "\"},\"x\":1,\"x\":2}"},
        {"tagged value", "kind: !!str Secret\ndata:\n  a: " + v + "\n  a: x"},
        {"tagged key", "!!str kind: Secret\ndata:\n  a: " + v + "\n  a: x"},
        {"anchored value", "kind: &k Secret\ndata:\n  a: " + v + "\n  a: x"},
        {"alias of Secret", "s: &s Secret\nkind: *s\ndata:\n  a: " + v + "\n  a: x"},
        {"escaped", "kind: \"Secr\\x65t\"\ndata:\n  a: " + v + "\n  a: x"},
        {"value on the next line", "kind:\n  Secret\ndata:\n  a: " + v + "\n  a: x"},
        {"explicit key", "? kind\n: Secret\ndata:\n  a: " + v + "\n  a: x"},
        {"block scalar value", "kind: |-\n  Secret\ndata:\n  a: " + v + "\n  a: x"},
        {"after a document end line", "a: 1\n...\nkind: Secret\ndata:\n  a: " + v},
        {"nested", "- kind: Secret\n  data:\n    a: " + v},
        {"indented, in a List", "kind: List\nitems:\n  - kind: Secret\n    data:\n      a: " + v + "\n      a: x"},
        {"behind where the scanner stops", "a: \"x\n\xff\"\nkind: Secret\ndata:\n  a: " + v},
        // An encrypted kind may decrypt to Secret.
        {"encrypted kind", "kind: " + enc("Secret") + "\ndata:\n  a: " + v + "\n  a: x"},
        {"encrypted kind, quoted in flow", "{\"kind\": \"" + enc("Secret") + "\", data: {a: " + v + "}, x: 1, x: 2}"},
        {"encrypted kind behind where the scanner stops", "a: \"x\n\xff\"\nkind: " + enc("Secret") + "\ndata:\n  a: " + v},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fails(c.doc), refused) << c.name;
        // The same document between two good ones: its refusal fails the whole run, so no output
        // comes back for the documents around it.
        EXPECT_EQ(fails("a: " + enc("x") + "\n---\n" + c.doc + "\n---\nb: 1"), refused) << c.name << ", second document";
    }
    // A Secret that reads is decrypted as ever.
    EXPECT_EQ(ok("kind: \"Secret\"  # c\ndata:\n  a: " + v), "---\ndata:\n    a: cHc=\nkind: Secret\n");
}

// A document whose text holds a second YAML document is rewritten as text: nothing of
// the second one is lost.
TEST(ProcessManifests, SecondYamlDocumentTakesTextSubstitution) {
    // splitDocs cuts only at bare dashes, so "--- # next", "--- !!map" and "..." leave two YAML
    // documents in one piece of text. In the last case there is just one document, so it is
    // decoded and written anew, which drops the start line, its comment and the end line.
    const std::string v = enc("pw");
    const struct {
        std::string name, doc, want;
    } cases[] = {
        {"start line with a comment", "kind: ConfigMap\na: " + v + "\n--- # next\nb: " + v,
         "kind: ConfigMap\na: pw\n--- # next\nb: pw"},
        {"start line with a tag", "a: " + v + "\n--- !!map\nb: 1", "a: pw\n--- !!map\nb: 1"},
        {"end line and more content", "a: 1\n...\nb: " + v, "a: 1\n...\nb: pw"},
        {"lone CR line ends", "a: " + v + "\r--- # next\rb: " + v, "a: pw\r--- # next\rb: pw"},
        // A start line that opens the only document is no second document.
        {"opening start line", "--- # head\na: " + v + "\n...", "a: pw"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ok(c.doc), "---\n" + c.want + "\n") << c.name;
    }
}

// A document that would be written excessively large is rewritten as text.
TEST(ProcessManifests, ExcessiveExpansionTakesTextSubstitution) {
    const std::string v = enc("pw");
    // Forty aliases of a 65536-character value would be written out in full, about 2.6 million
    // characters from an input of some 66 thousand.
    std::string aliases;
    for (int i = 0; i < 40; ++i) aliases += "*big, ";
    // Written as block mappings at four spaces a level, 2000 levels would need about 8 million
    // characters of indentation alone (4 * 1999 * 2000 / 2), although the flow form is only some
    // 10 thousand characters long.
    std::string deep;
    for (int i = 0; i < 2000; ++i) deep += "{a: ";
    deep += "x" + std::string(2000, '}');
    const struct {
        std::string name, doc, want;
    } cases[] = {
        {"aliases of a long value", "big: &big " + std::string(65536, 'x') + "\nl: [" + aliases + "]\nv: " + v,
         "big: &big " + std::string(65536, 'x') + "\nl: [" + aliases + "]\nv: pw"},
        {"flow mappings nested deep", "v: " + v + "\nd: " + deep, "v: pw\nd: " + deep},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ok(c.doc), "---\n" + c.want + "\n") << c.name;
    }
}

// Documents each within their own bound, many times their text as written, that together
// pass 16 times the stream plus 1 MiB: the run fails as one that runs out of memory, on one
// thread or several, and the first failure in stream order still wins before the bound.
TEST(ProcessManifests, OutputBoundOfTheWholeStream) {
    const std::string v = enc("pw");
    std::string list = "[x";
    for (int i = 1; i < 200; ++i) list += ", x";
    list += "]";
    std::string aliases = "[*a";
    for (int i = 1; i < 50; ++i) aliases += ", *a";
    aliases += "]";
    const std::string doc = "a: &a " + list + "\nb: " + aliases + "\nc: " + v + "\n";
    const auto docs = [&](int n, int badAt) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "---\n" + (i == badAt ? doc.substr(0, doc.size() - v.size() - 1) + "AGE-ENC:!\n" : doc);
        return s;
    };
    // One document alone is written about a hundred times its size, within its own bound.
    // The pieces may borrow the stream: it lives as long as they do.
    const std::string oneDoc = docs(1, -1);
    const Result<decrypt::Pieces> one = decrypt::processStream(oneDoc, key(), 1);
    ASSERT_TRUE(one) << one.error().message();
    const std::size_t written = decrypt::join(decrypt::Pieces(*one)).size() - 5;  // less "---\n" and "\n"
    ASSERT_GT(written, 60 * doc.size());
    ASSERT_LT(written, decrypt::outputLimit(doc.size() + 4));
    const std::string badMsg = "field \"c\": base64 decode: illegal base64 data at input byte 0";
    const struct {
        std::string name;
        int documents, badAt;
        std::string want;  // "" for success
    } cases[] = {
        {"well within the bound", 5, -1, ""},
        {"past the bound", 20, -1, std::string(decrypt::kOutOfMemory)},
        {"200 documents", 200, -1, std::string(decrypt::kOutOfMemory)},
        {"a failure before the bound is reached", 200, 3, badMsg},
        {"a failure behind the bound", 200, 150, std::string(decrypt::kOutOfMemory)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stream = docs(c.documents, c.badAt);
        for (const unsigned threads : {1u, 2u, 8u}) {
            Result<decrypt::Pieces> r = decrypt::processStream(stream, key(), threads);
            if (c.want.empty()) {
                ASSERT_TRUE(r) << r.error().message();
                EXPECT_EQ(decrypt::join(std::move(*r)).size(), 5 + c.documents * written + (c.documents - 1) * 5) << threads;
            } else {
                ASSERT_FALSE(r) << threads;
                EXPECT_EQ(r.error().message(), c.want) << threads;
                EXPECT_EQ(decrypt::outOfMemory(r.error()), c.want == decrypt::kOutOfMemory);
            }
        }
    }
}

// Kubernetes takes each item of a List as an object of its own: a Secret item is handled by
// the Secret rules, everything else of the List in plain mode.
TEST(ProcessManifests, SecretsInAList) {
    const std::string v = enc("pw");
    const struct {
        std::string name, doc, want;
    } cases[] = {
        {"Secret item with data and stringData",
         "kind: List\nitems:\n- kind: Secret\n  data:\n    a: " + v + "\n  stringData:\n    b: " + v,
         "items:\n    - data:\n        a: cHc=\n      kind: Secret\n      stringData:\n        b: pw\nkind: List"},
        {"ConfigMap item and a marked string item",
         "kind: List\nitems:\n- kind: ConfigMap\n  data:\n    a: " + v + "\n- " + v,
         "items:\n    - data:\n        a: pw\n      kind: ConfigMap\n    - pw\nkind: List"},
        {"a Secret item's annotation stays encrypted, the List's metadata does not",
         "kind: List\nmetadata:\n  x: " + v + "\nitems:\n- kind: Secret\n  metadata:\n    annotations:\n      note: " + v,
         "items:\n    - kind: Secret\n      metadata:\n        annotations:\n            note: " + v +
             "\nkind: List\nmetadata:\n    x: pw"},
        {"a list whatever its kind", "kind: list\nitems:\n- kind: Secret\n  data:\n    a: " + v,
         "items:\n    - data:\n        a: cHc=\n      kind: Secret\nkind: list"},
        {"items not a sequence", "kind: List\nitems:\n  s:\n    kind: Secret\n    data:\n      a: " + v,
         "items:\n    s:\n        data:\n            a: pw\n        kind: Secret\nkind: List"},
        {"a List in a List", "kind: List\nitems:\n- kind: List\n  items:\n  - kind: Secret\n    data:\n      a: " + v,
         "items:\n    - items:\n        - data:\n            a: cHc=\n          kind: Secret\n      kind: List\nkind: List"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ok(c.doc), "---\n" + c.want + "\n") << c.name;
    }
    const std::string bad = "AGE-ENC:Zm9v";
    const std::string badMsg = "AGE decrypt: failed to read header: parsing age header: file is empty";
    EXPECT_EQ(fails("kind: List\nitems:\n- kind: ConfigMap\n- kind: Secret\n  stringData:\n    s: " + bad),
              "Secret.stringData: field \"s\": " + badMsg);
    EXPECT_EQ(fails("kind: List\nitems:\n- kind: Secret\n  data:\n    d: " + bad + "\n  stringData:\n    s: " + bad),
              "Secret.data: field \"d\": " + badMsg);
}

// Most charts write a Secret's data as {{ .Values.x | b64enc }}: the value arrives as the
// standard base64 of "AGE-ENC:...", which under data is a marked value too.
std::string wrap(std::string_view marked) { return text::base64Encode(marked); }

TEST(ProcessManifests, WrappedValuesUnderData) {
    const std::string w = wrap(enc("pw"));
    const std::string v = enc("pw");
    // Made by the real age tool (tests/testdata/age/README.md), wrapped as b64enc does.
    const std::string real = wrap("AGE-ENC:" + text::base64Encode(support::readFile(support::fixturePath("age/small.age"))));
    const std::string realPlain = text::base64Encode(support::readFile(support::fixturePath("age/small.txt")));
    std::string padded = wrap(enc("p"));
    for (std::string p = "p"; padded.back() != '='; p += "p") padded = wrap(enc(p));
    std::string unpadded = padded;
    while (unpadded.back() == '=') unpadded.pop_back();
    const std::string notMarker = wrap("AGE-ENC;" + v.substr(8));
    const struct {
        std::string name, doc, want;
    } cases[] = {
        {"data", "kind: Secret\ndata:\n  a: " + w + "\n  e: " + wrap(enc("")) + "\n  r: " + real,
         "data:\n    a: cHc=\n    e: \"\"\n    r: " + realPlain + "\nkind: Secret"},
        {"quoted, nested, beside a raw one",
         "kind: Secret\ndata:\n  a: \"" + w + "\"\n  l:\n  - " + w + "\n  - m:\n      k: '" + w + "'\n  raw: " + v,
         "data:\n    a: cHc=\n    l:\n        - cHc=\n        - m:\n            k: cHc=\n    raw: cHc=\nkind: Secret"},
        {"a List's Secret item", "kind: List\nitems:\n- kind: Secret\n  data:\n    a: " + w,
         "items:\n    - data:\n        a: cHc=\n      kind: Secret\nkind: List"},
        {"stringData stays", "kind: Secret\nstringData:\n  a: " + w, "kind: Secret\nstringData:\n    a: " + w},
        {"metadata stays", "kind: Secret\nmetadata:\n  annotations:\n    a: " + w, "kind: Secret\nmetadata:\n    annotations:\n        a: " + w},
        {"another kind stays", "kind: ConfigMap\ndata:\n  a: " + w, "data:\n    a: " + w + "\nkind: ConfigMap"},
        {"without its padding", "kind: Secret\ndata:\n  a: " + unpadded, "data:\n    a: " + unpadded + "\nkind: Secret"},
        {"broken into lines", "kind: Secret\ndata:\n  a: |-\n    " + w.substr(0, 40) + "\n    " + w.substr(40),
         "data:\n    a: cHc=\nkind: Secret"},
        {"a blank inside", "kind: Secret\ndata:\n  a: " + w.substr(0, 40) + " " + w.substr(40),
         "data:\n    a: " + w.substr(0, 40) + " " + w.substr(40) + "\nkind: Secret"},
        {"text after it", "kind: Secret\ndata:\n  a: " + w + "Zm9", "data:\n    a: " + w + "Zm9\nkind: Secret"},
        {"padding before the end", "kind: Secret\ndata:\n  a: " + padded + "Zm9v",
         "data:\n    a: " + padded + "Zm9v\nkind: Secret"},
        {"an invalid character", "kind: Secret\ndata:\n  a: " + w.substr(0, 20) + "-" + w.substr(21),
         "data:\n    a: " + w.substr(0, 20) + "-" + w.substr(21) + "\nkind: Secret"},
        {"decodes to another text", "kind: Secret\ndata:\n  a: " + notMarker, "data:\n    a: " + notMarker + "\nkind: Secret"},
        {"the prefix alone", "kind: Secret\ndata:\n  a: QUdFLUVOQz\n  b: QUdFLUVOQzo", "data:\n    a: QUdFLUVOQz\n    b: QUdFLUVOQzo\nkind: Secret"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ok(c.doc), "---\n" + c.want + "\n") << c.name;
        EXPECT_EQ(ok("a: 1\n---\n" + c.doc), "---\na: 1\n---\n" + c.want + "\n") << c.name << ", second document";
    }
}

TEST(ProcessManifests, WrappedValueFailures) {
    const std::string badMsg = "AGE decrypt: failed to read header: parsing age header: file is empty";
    const struct {
        std::string name, doc, want;
    } cases[] = {
        {"not an age file", "kind: Secret\ndata:\n  k: " + wrap("AGE-ENC:Zm9v"), "Secret.data: field \"k\": " + badMsg},
        {"the marker alone", "kind: Secret\ndata:\n  k: " + wrap("AGE-ENC:"), "Secret.data: field \"k\": " + badMsg},
        {"in a sequence", "kind: Secret\ndata:\n  l:\n  - " + wrap(enc("x")) + "\n  - " + wrap("AGE-ENC:Zm9v"),
         "Secret.data: index 1: " + badMsg},
        {"in a List's Secret item", "kind: List\nitems:\n- kind: Secret\n  data:\n    k: " + wrap("AGE-ENC:Zm9v"),
         "Secret.data: field \"k\": " + badMsg},
        {"data before stringData", "kind: Secret\nstringData:\n  s: AGE-ENC:Zm9v\ndata:\n  k: " + wrap("AGE-ENC:Zm9v"),
         "Secret.data: field \"k\": " + badMsg},
        {"wrapped one first in walk order", "kind: Secret\ndata:\n  a: " + wrap("AGE-ENC:Zm9v") + "\n  b: AGE-ENC:!",
         "Secret.data: field \"a\": " + badMsg},
        {"raw one first in walk order", "kind: Secret\ndata:\n  a: AGE-ENC:!\n  b: " + wrap("AGE-ENC:Zm9v"),
         "Secret.data: field \"a\": base64 decode: illegal base64 data at input byte 0"},
        // Text substitution would leave it wrapped, or put plaintext where base64 belongs.
        {"a Secret that does not read", "kind: Secret\nkind: Secret\ndata:\n  k: " + wrap(enc("x")),
         "text substitution: a Secret that does not read as YAML cannot be decrypted safely"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fails(c.doc), c.want) << c.name;
    }
}

// A document read with its raw runs elided keeps its wrapped values in its text, to be
// decrypted from the tree: the same outcome as the document read as it stands.
TEST(ProcessManifests, WrappedValuesInAnElidedReading) {
    const std::string a = enc("alpha"), b = enc("beta"), c = enc("gamma");
    const std::string both = "kind: Secret\ndata:\n  a: " + a + "\n  b: " + wrap(b) + "\n  c: " + c + "\n  d: " + wrap(c) +
                             "\nmetadata:\n  annotations:\n    note: " + a + "\n    w: " + wrap(b) + "\n";
    ASSERT_TRUE(decrypt::Elided::make(both));
    const std::string wrappedOnly = "kind: Secret\ndata:\n  b: " + wrap(b) + "\n  d: " + wrap(c) + "\n";
    const struct {
        std::string name, stream, want;
    } cases[] = {
        {"both forms", both,
         "---\ndata:\n    a: YWxwaGE=\n    b: YmV0YQ==\n    c: Z2FtbWE=\n    d: Z2FtbWE=\nkind: Secret\nmetadata:\n"
         "    annotations:\n        note: " + a + "\n        w: " + wrap(b) + "\n"},
        {"wrapped ones only", wrappedOnly, "---\ndata:\n    b: YmV0YQ==\n    d: Z2FtbWE=\nkind: Secret\n"},
        {"a failing wrapped one between raw ones",
         "kind: Secret\ndata:\n  a: " + a + "\n  b: " + wrap("AGE-ENC:Zm9v") + "\n  c: " + c + "\n  d: AGE-ENC:!\n",
         "error: Secret.data: field \"b\": AGE decrypt: failed to read header: parsing age header: file is empty"},
    };
    for (const auto& k : cases) {
        for (unsigned threads : {1u, 2u, 4u}) {
            auto r = decrypt::processStream(k.stream, key(), threads);
            EXPECT_EQ(r ? decrypt::join(std::move(*r)) : "error: " + r.error().message(), k.want) << k.name << ", " << threads;
        }
    }
}

// The stream and each document are looked at when they hold either form; only then.
TEST(ProcessManifests, WrappedFormIsLookedFor) {
    const std::string w = wrap(enc("pw"));
    const std::string stream = "---\n# Source: c/cm.yaml\nkind: ConfigMap\ndata:\n  a: b\n---\n# Source: c/s.yaml\n"
                               "kind: Secret\ndata:\n  a: " + w + "\n";
    auto r = joinedOutput(stream, key());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "---\n# Source: c/cm.yaml\nkind: ConfigMap\ndata:\n  a: b\n---\ndata:\n    a: cHc=\nkind: Secret\n");
    // The key is parsed once the wrapped form is there, as with the marker.
    auto badKey = joinedOutput(stream, "");
    ASSERT_FALSE(badKey);
    EXPECT_EQ(badKey.error().message().substr(0, 26), "parsing AGE private key: m");
    // Neither form: byte for byte, the key not parsed.
    for (const std::string s : {"kind: Secret\ndata:\n  a: QUdFLUVOQ\n", "a: QUdFLUVOq\n---\n", "a: qudfluvoqz\r\n"}) {
        auto same = joinedOutput(s, "not a key");
        ASSERT_TRUE(same) << same.error().message();
        EXPECT_EQ(*same, s);
    }
    // The wrapped form anywhere in a document has it read and written again, like the marker.
    EXPECT_EQ(ok("# QUdFLUVOQz\nkind: ConfigMap\na:   1\n"), "---\na: 1\nkind: ConfigMap\n");
    EXPECT_TRUE(decrypt::hasMarker("x QUdFLUVOQz"));
    EXPECT_FALSE(decrypt::hasMarker("x QUdFLUVOQ-z"));
}

// Kubernetes decodes every object with an items array as a list, whatever its kind, and
// Helm's client sends each item (lists in lists flattened) as an object of its own.
TEST(ProcessManifests, ObjectsAsKubernetesReadsThem) {
    const std::string v = enc("pw");
    const std::string secretItem = "- kind: Secret\n  data:\n    a: " + v + "\n  metadata:\n    note: " + v + "\n";
    const std::string secretOut = "    - data:\n        a: cHc=\n      kind: Secret\n      metadata:\n        note: " + v + "\n";
    const struct {
        std::string name, doc, want;
    } cases[] = {
        {"SecretList", "kind: SecretList\nitems:\n" + secretItem, "items:\n" + secretOut + "kind: SecretList"},
        {"a ConfigMap with items", "kind: ConfigMap\nitems:\n" + secretItem + "data:\n  x: " + v,
         "data:\n    x: pw\nitems:\n" + secretOut + "kind: ConfigMap"},
        {"no kind at all", "items:\n" + secretItem, "items:\n" + secretOut.substr(0, secretOut.size() - 1)},
        {"a kind that is no string", "kind: 7\nitems:\n" + secretItem, "items:\n" + secretOut + "kind: 7"},
        {"lists in lists, three deep",
         "kind: List\nitems:\n- kind: SecretList\n  items:\n  - kind: List\n    items:\n    - kind: Secret\n"
         "      data:\n        a: " + v,
         "items:\n    - items:\n        - items:\n            - data:\n                a: cHc=\n"
         "              kind: Secret\n          kind: List\n      kind: SecretList\nkind: List"},
        {"a List item's own fields in plain mode",
         "kind: List\nitems:\n- kind: Deployment\n  spec:\n    kind: Secret\n    data:\n      a: " + v,
         "items:\n    - kind: Deployment\n      spec:\n        data:\n            a: pw\n        kind: Secret\nkind: List"},
        {"a sequence among the items is no object",
         "kind: List\nitems:\n- - kind: Secret\n    data:\n      a: " + v + "\n- " + v,
         "items:\n    - - data:\n            a: pw\n        kind: Secret\n    - pw\nkind: List"},
        {"a Secret's items are objects too", "kind: Secret\nitems:\n" + secretItem + "data:\n  x: " + v,
         "data:\n    x: cHc=\nitems:\n" + secretOut + "kind: Secret"},
        {"items with a typed key are not walked", "kind: List\nitems:\n- 1: x\n  kind: Secret\n  data:\n    a: " + v,
         "items:\n    - 1: x\n      data:\n        a: " + v + "\n      kind: Secret\nkind: List"},
        {"items under an item's own fields",
         "kind: List\nitems:\n- kind: ConfigMap\n  spec:\n    items:\n    - kind: Secret\n      data:\n        a: " + v,
         "items:\n    - kind: ConfigMap\n      spec:\n        items:\n            - data:\n                a: pw\n"
         "              kind: Secret\nkind: List"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ok(c.doc), "---\n" + c.want + "\n") << c.name;
    }
}

// An object whose kind is encrypted may be a Secret, wherever the object rules reach it; the
// walk meets it in its own order, so an earlier failing value is reported first.
TEST(ProcessManifests, EncryptedKindOfAnItemFails) {
    const std::string refused = "kind: an encrypted kind cannot be decrypted safely";
    const std::string bad = "AGE-ENC:Zm9v";
    const std::string badMsg = "field \"a\": AGE decrypt: failed to read header: parsing age header: file is empty";
    const std::string kind = enc("Secret");
    const struct {
        std::string name, doc, want;
    } cases[] = {
        {"a List's item", "kind: List\nitems:\n- kind: " + kind + "\n  data:\n    a: " + enc("pw"), refused},
        {"an item of a List in a SecretList",
         "kind: SecretList\nitems:\n- kind: List\n  items:\n  - kind: ConfigMap\n  - kind: '" + kind + "'", refused},
        {"the marker alone", "items:\n- kind: 'AGE-ENC:'", refused},
        {"a failing value before it", "kind: List\nmetadata:\n  a: " + bad + "\nitems:\n- kind: " + kind, badMsg},
        {"a failing value in an earlier item", "kind: List\nitems:\n- a: " + bad + "\n- kind: " + kind, badMsg},
        {"a failing value behind it", "kind: List\nitems:\n- kind: " + kind + "\n- a: " + bad, refused},
        {"a failing value in the List behind items", "kind: List\nitems:\n- kind: " + kind + "\nz:\n  a: " + bad, refused},
        {"a failing Secret item before it", "items:\n- kind: Secret\n  data:\n    a: " + bad + "\n- kind: " + kind,
         "Secret.data: " + badMsg},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fails(c.doc), c.want) << c.name;
        EXPECT_EQ(fails("a: " + enc("x") + "\n---\n" + c.doc), c.want) << c.name << ", second document";
    }
    // Not an object: the kind of a mapping nested in an item's fields; nor an item's kind that
    // only a chart's base64 wraps (its data then is walked in plain mode, wrapped values stay).
    const std::string wrappedKind = text::base64Encode(kind);
    const std::string wrapped = text::base64Encode(enc("pw"));
    EXPECT_EQ(ok("kind: List\nitems:\n- kind: ConfigMap\n  spec:\n    kind: " + kind),
              "---\nitems:\n    - kind: ConfigMap\n      spec:\n        kind: Secret\nkind: List\n");
    EXPECT_EQ(ok("kind: List\nitems:\n- kind: " + wrappedKind + "\n  data:\n    a: " + wrapped + "\n    b: " + enc("pw")),
              "---\nitems:\n    - data:\n        a: " + wrapped + "\n        b: pw\n      kind: " + wrappedKind +
                  "\nkind: List\n");
}

// Whether a document is a Secret is unknown until its kind is decrypted.
TEST(ProcessManifests, EncryptedKindFails) {
    const std::string v = enc("Secret");
    const std::string refused = "kind: an encrypted kind cannot be decrypted safely";
    const std::string docs[] = {"kind: " + v + "\ndata:\n  a: " + enc("pw"), "kind: '" + v + "'", "kind: 'AGE-ENC:'",
                                "data:\n  a: b\nkind: " + v};
    for (const std::string& doc : docs) {
        EXPECT_EQ(fails(doc), refused) << doc;
        EXPECT_EQ(fails("a: " + enc("x") + "\n---\n" + doc), refused) << doc << ", second document";
    }
    // The marker inside the kind too: Sec and a value may decrypt to Secret.
    EXPECT_EQ(fails("kind: Sec" + enc("ret") + "\ndata:\n  a: " + enc("pw")), refused);
    EXPECT_EQ(fails("kind: 'x AGE-ENC: y'"), refused);
    // An encrypted kind below the top level is not the case.
    EXPECT_EQ(ok("kind: ConfigMap\nspec:\n  kind: " + v), "---\nkind: ConfigMap\nspec:\n    kind: Secret\n");
}

TEST(ProcessManifests, ErrorContexts) {
    const std::string bad = "AGE-ENC:Zm9v";  // valid base64, not an age file
    const std::string badMsg = "AGE decrypt: failed to read header: parsing age header: file is empty";
    const struct {
        std::string name, stream, want;
    } cases[] = {
        {"field", "a:\n  b:\n    password: " + bad, "field \"password\": " + badMsg},
        {"index is 0-based", "a:\n- x\n- y\n- " + bad, "index 2: " + badMsg},
        {"innermost key only", "l:\n- x\n- x\n- password: " + bad, "field \"password\": " + badMsg},
        {"bare marker", "a: \"AGE-ENC:\"", "field \"a\": AGE decrypt: failed to read header: parsing age header: file is empty"},
        {"text after the base64 in the walk", "a: " + enc("x") + " tail",
         "field \"a\": base64 decode: illegal base64 data at input byte " +
             std::to_string(enc("x").size() - 8)},
        {"key is quoted", "\"we\\\"ird\": " + bad, "field \"we\\\"ird\": " + badMsg},
        // A key from the input is named up to 256 bytes, however long it is.
        // (An implicit key is at most 1024 characters: the long ones are explicit.)
        {"key of 5 MB", "? " + std::string(5 << 20, 'k') + "\n: " + bad, "field \"" + std::string(256, 'k') + "\"...: " + badMsg},
        {"key of 257 bytes", "? " + std::string(257, 'k') + "\n: " + bad, "field \"" + std::string(256, 'k') + "\"...: " + badMsg},
        {"key of 256 bytes", std::string(256, 'k') + ": " + bad, "field \"" + std::string(256, 'k') + "\": " + badMsg},
        {"Secret.data", "kind: Secret\ndata:\n  k: " + bad + "\nstringData:\n  k: " + bad,
         "Secret.data: field \"k\": " + badMsg},
        {"Secret.stringData", "kind: Secret\ndata:\n  k: " + enc("ok") + "\nstringData:\n  k: " + bad,
         "Secret.stringData: field \"k\": " + badMsg},
        {"text substitution", "- " + bad, "text substitution: " + badMsg},
        {"marker then a blank", "- AGE-ENC: x", "text substitution: AGE decrypt: failed to read header: parsing age header: file is empty"},
        {"first failing document wins", "a: " + bad + "\n---\nb: AGE-ENC:!", "field \"a\": " + badMsg},
        {"later document after a good one", "a: " + enc("x") + "\n---\nb: AGE-ENC:!",
         "field \"b\": base64 decode: illegal base64 data at input byte 0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fails(c.stream), c.want) << c.name;
    }
}

// Once the stream holds a marker the key has to parse, and that comes before any value is tried:
// "x" could not be decrypted either, yet the error is about the key.
TEST(ProcessManifests, BadKeyOnlyMattersWithMarker) {
    auto r = joinedOutput("a: AGE-ENC:x", "");
    // Must be an ASSERT, because the next statement reads the error, which exists only after a
    // failure.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "parsing AGE private key: malformed secret key: separator '1' at invalid position: pos=-1, len=0");
}

// The no-break space here is white space to splitDocs, so trimming the written document by the
// same rule would eat part of a decrypted value.
TEST(ProcessManifests, LastValueKeepsTrailingWhiteSpaceAndLineBreaks) {
    // The document's written text loses only its final line break, not white space of its last value.
    EXPECT_EQ(ok("z: " + enc("keep\xc2\xa0")), "---\nz: keep\xc2\xa0\n");
    // The value ends in two line breaks, so it is written as a block with "|+", which keeps them.
    // If the output lost more than the document's final line break, the empty line before the next
    // separator would be gone and the value would read back shorter.
    const std::string out = ok("z: " + enc("a\nb\n\n") + "\n---\nn: 1\n");
    EXPECT_EQ(out, "---\nz: |+\n    a\n    b\n\n---\nn: 1\n");
    // Skips the four characters of "---\n" and stops where the second document's separator begins,
    // so only the first document is decoded.
    auto back = yaml::decode(std::string_view(out).substr(4, out.find("---\nn: 1") - 4));
    ASSERT_EQ(back.outcome, yaml::Outcome::Mapping);
    EXPECT_EQ(*back.mapping[0].second.get_if<std::string>(), "a\nb\n\n");
}

// A literal block keeps its line breaks, so the string that reaches the decrypter has base64
// broken over several lines. The walk must accept such breaks inside the payload.
TEST(ProcessManifests, LiteralBlockBase64InTheWalk) {
    const std::string v = enc("multi");
    std::string folded = "AGE-ENC:";
    const std::string b64 = v.substr(8);
    for (std::size_t i = 0; i < b64.size(); i += 20) folded += b64.substr(i, 20) + "\n";
    std::string doc = "v: |\n";
    // Indents each line of folded by two spaces to make the block's body. The extra step at i ==
    // folded.size() would flush a last line without a break; folded ends in one, so start equals i
    // there and the i > start test keeps out an empty line.
    for (std::size_t i = 0, start = 0; i <= folded.size(); ++i) {
        if (i == folded.size() || folded[i] == '\n') {
            if (i > start) doc += "  " + folded.substr(start, i - start) + "\n";
            start = i + 1;
        }
    }
    EXPECT_EQ(ok(doc), "---\nv: multi\n");
    // The same value met in raw text ends at the first line break and fails.
    EXPECT_EQ(fails("- |\n  " + folded.substr(0, 28) + "\n  " + folded.substr(29)).substr(0, 19), "text substitution: ");
}

yaml::Node str(std::string s) { return yaml::Node(std::move(s)); }

const age::Identities& identity() {
    static const age::Identities id = [] {
        auto r = age::parseIdentities(key());
        EXPECT_TRUE(r) << r.error().message();
        return age::Identities(std::move(*r));
    }();
    return id;
}

// Charts build values around a secret: a service binding's URI, a DSN, a flag, a config file.
// In plain mode every marker followed by the age header's base64 starts a value there, which
// runs over the base64 characters behind it; any other marker stays as written.
TEST(ProcessManifests, ValuesInsideLongerStrings) {
    const std::string v = enc("pw"), w = enc("two\nlines");
    const std::string none = "AGE-ENC:" + std::string(decrypt::kAgeHeader).substr(0, 27) + "!";
    const struct {
        std::string name, doc, want;
    } cases[] = {
        {"a URI", "kind: ConfigMap\ndata:\n  url: postgres://app:" + v + "@db:5432/app",
         "data:\n    url: postgres://app:pw@db:5432/app\nkind: ConfigMap"},
        {"two in one string, quoted", "args: [\"--uri=https://u:" + v + "@es:9200,x=" + v + "\"]",
         "args:\n    - --uri=https://u:pw@es:9200,x=pw"},
        {"a config file in a block", "kind: ConfigMap\ndata:\n  app.ini: |\n    [db]\n    dsn = app:" + v + "@tcp(db)\n    x = 1\n",
         "data:\n    app.ini: |\n        [db]\n        dsn = app:pw@tcp(db)\n        x = 1\nkind: ConfigMap"},
        {"a plaintext of lines", "a: 'x " + w + " y'", "a: |-\n    x two\n    lines y"},
        {"stringData", "kind: Secret\nstringData:\n  url: redis://:" + v + "@host:6379\ndata:\n  a: " + enc("b"),
         "data:\n    a: Yg==\nkind: Secret\nstringData:\n    url: redis://:pw@host:6379"},
        {"prose that names the marker", "note: values look like AGE-ENC:... or AGE-ENC:YWdl, and " + none + " too",
         "note: values look like AGE-ENC:... or AGE-ENC:YWdl, and " + none + " too"},
        {"beside prose", "note: 'x AGE-ENC: y, then " + v + "'", "note: 'x AGE-ENC: y, then pw'"},
        // Under a Secret's data a raw string is base64 or nothing: it stays.
        {"under data", "kind: Secret\ndata:\n  url: x:" + v + "@h", "data:\n    url: x:" + v + "@h\nkind: Secret"},
        // Keys and a Secret's other fields stay, as for a whole value.
        {"a Secret's metadata", "kind: Secret\nmetadata:\n  annotations:\n    a: x" + v, "kind: Secret\nmetadata:\n    annotations:\n        a: x" + v},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ok(c.doc), "---\n" + c.want + "\n") << c.name;
        EXPECT_EQ(ok(c.doc + "\n---\na: " + v), "---\n" + c.want + "\n---\na: pw\n") << c.name << ", with a second document";
    }
}

TEST(ProcessManifests, ValuesInsideLongerStringsFail) {
    const std::string v = enc("pw");
    const std::string body = v.substr(8);
    const std::string badMsg = "AGE decrypt: failed to read header: parsing age header: ";
    const std::string header = "AGE-ENC:" + std::string(decrypt::kAgeHeader);
    const struct {
        std::string name, doc, want;
    } cases[] = {
        {"not an age file", "a: 'x " + header + "Cg== y'", "field \"a\": " + badMsg},
        {"run into a base64 character", "a: x:" + v + "/db", "field \"a\": base64 decode: illegal base64 data"},
        {"in a sequence", "a:\n- ok\n- x " + header + "@h", "index 1: " + badMsg},
        {"under stringData", "kind: Secret\nstringData:\n  u: x" + header, "Secret.stringData: field \"u\": " + badMsg},
        // A string that begins with a value is that value alone, as ever.
        {"a whole value with text behind it", "a: '" + v + "@host'", "field \"a\": base64 decode: illegal base64 data at input byte " +
                                                                          std::to_string(body.size())},
        {"a whole marker with no header", "a: 'AGE-ENC: then " + v + "'", "field \"a\": base64 decode: illegal base64 data at input byte 0"},
    };
    for (const auto& c : cases) {
        const std::string got = fails(c.doc);
        EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << ": " << got;
        EXPECT_EQ(got.find("pw"), std::string::npos) << c.name;
    }
}

// A chart's b64enc of a text that holds values: printf of a URI, join of a list, a fold of
// the base64 into lines. Kubernetes' decoder skips line feeds and carriage returns.
TEST(ProcessManifests, ValuesInsideWrappedTexts) {
    const std::string v = enc("pw"), u = enc("u2");
    const std::string uri = wrap("redis://:" + v + "@redis:6379");
    const std::string join = wrap(v + "," + u);
    const auto fold = [](std::string s, std::size_t width, std::string_view by) {
        for (std::size_t at = width; at < s.size(); at += width + by.size()) s.insert(at, by);
        return s;
    };
    const std::string noValue = wrap("AGE-ENC: is how a value begins");
    std::string unpadded = wrap(v + ",");
    for (std::string tail = ",x"; unpadded.back() != '='; tail += "x") unpadded = wrap(v + tail);
    while (unpadded.back() == '=') unpadded.pop_back();
    const struct {
        std::string name, doc, want;
    } cases[] = {
        {"a URI", "kind: Secret\ndata:\n  url: " + uri, "data:\n    url: " + wrap("redis://:pw@redis:6379") + "\nkind: Secret"},
        {"a join", "kind: Secret\ndata:\n  p: " + join, "data:\n    p: " + wrap("pw,u2") + "\nkind: Secret"},
        {"a join of one", "kind: Secret\ndata:\n  p: " + wrap(v + ","), "data:\n    p: " + wrap("pw,") + "\nkind: Secret"},
        {"at each offset", "kind: Secret\ndata:\n  a: " + wrap("1" + v) + "\n  b: " + wrap("22" + v) + "\n  c: " + wrap("333" + v),
         "data:\n    a: " + wrap("1pw") + "\n    b: " + wrap("22pw") + "\n    c: " + wrap("333pw") + "\nkind: Secret"},
        {"folded in a block", "kind: Secret\ndata:\n  p: |\n    " + fold(join, 76, "\n    ") + "\n",
         "data:\n    p: " + wrap("pw,u2") + "\nkind: Secret"},
        {"folded by escapes", "kind: Secret\ndata:\n  p: \"" + fold(uri, 64, "\\r\\n") + "\"",
         "data:\n    p: " + wrap("redis://:pw@redis:6379") + "\nkind: Secret"},
        {"one value folded, then wrapped", "kind: Secret\ndata:\n  p: " + wrap(fold(v, 40, "\r\n") + "\n"),
         "data:\n    p: cHc=\nkind: Secret"},
        {"no value in it", "kind: Secret\ndata:\n  p: " + noValue, "data:\n    p: " + noValue + "\nkind: Secret"},
        {"folded, no value in it", "kind: Secret\ndata:\n  p: |-\n    " + fold(noValue, 8, "\n    "),
         "data:\n    p: |-\n        " + fold(noValue, 8, "\n        ") + "\nkind: Secret"},
        // Only padded standard base64, once line breaks are skipped; nothing else is skipped.
        {"folded by blanks", "kind: Secret\ndata:\n  p: " + fold(join, 8, " "), "data:\n    p: " + fold(join, 8, " ") + "\nkind: Secret"},
        {"unpadded", "kind: Secret\ndata:\n  p: " + unpadded, "data:\n    p: " + unpadded + "\nkind: Secret"},
        // Outside data a wrapped text stays, as a wrapped value does.
        {"stringData", "kind: Secret\nstringData:\n  p: " + join, "kind: Secret\nstringData:\n    p: " + join},
        {"a ConfigMap", "kind: ConfigMap\ndata:\n  p: " + join, "data:\n    p: " + join + "\nkind: ConfigMap"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ok(c.doc), "---\n" + c.want + "\n") << c.name;
        for (unsigned threads : {1u, 2u}) {
            const std::string stream = "a: " + v + "\n---\n" + c.doc + "\n---\nb: " + u;
            auto r = decrypt::processStream(stream, key(), threads);
            EXPECT_EQ(r ? decrypt::join(std::move(*r)) : r.error().message(), "---\na: pw\n---\n" + c.want + "\n---\nb: u2\n")
                << c.name << ", " << threads;
        }
    }
    const std::string header = "AGE-ENC:" + std::string(decrypt::kAgeHeader);
    const std::string failed = "AGE decrypt: failed to read header: parsing age header: ";
    EXPECT_EQ(fails("kind: Secret\ndata:\n  p: " + wrap(v + "," + header + "Cg==")),
              "Secret.data: field \"p\": " + failed + "failed to read header: EOF");
    EXPECT_EQ(fails("kind: Secret\ndata:\n  l:\n  - " + wrap("x" + header + "!")).substr(0, 22 + failed.size()),
              "Secret.data: index 0: " + failed);
}

// The marker in a wrapped text stands at one of three offsets from a group's start; a fold
// may cut any of those forms. The stream and document checks see every one, in one pass.
TEST(HasMarker, TheWrappedFormsFoldedOrNot) {
    for (std::size_t offset = 0; offset < 3; ++offset) {
        const std::string encoded = text::base64Encode(std::string(offset, 'x') + "AGE-ENC:" + std::string(offset, 'y'));
        // The whole groups that the marker alone decides.
        const std::size_t first = (offset == 0 ? 0 : 4), groups = (offset == 0 ? 2 : 2);
        const std::string whole = encoded.substr(first, groups * 4);
        EXPECT_EQ(whole.substr(0, 8), decrypt::kWrappedMarkers[offset].substr(0, 8)) << offset;
        EXPECT_TRUE(decrypt::hasMarker("a: " + encoded)) << offset;
        const std::string form(decrypt::kWrappedMarkers[offset]);
        for (const std::string_view fold : {"\n", "\r\n", "\n    ", " ", "\t", "\\n", "\\r\\n", "\\n  \\n"}) {
            for (std::size_t cut = 1; cut < form.size(); ++cut) {
                const std::string folded = form.substr(0, cut) + std::string(fold) + form.substr(cut);
                EXPECT_TRUE(decrypt::hasMarker("p: \"x" + folded + "y\"")) << offset << " " << text::quote(folded);
                EXPECT_FALSE(decrypt::hasMarker("p: \"x" + form.substr(0, cut) + "-" + std::string(fold) + form.substr(cut) + "\""))
                    << offset << " " << text::quote(folded);
            }
        }
        // Shorter by a character, or another character in it: no form.
        EXPECT_FALSE(decrypt::hasMarker(form.substr(0, form.size() - 1) + "." + form.substr(0, form.size() - 1)));
    }
    // The raw marker only as written; at every position of a longer text (the 16-byte steps).
    EXPECT_FALSE(decrypt::hasMarker("AGE-EN C:"));
    EXPECT_FALSE(decrypt::hasMarker("AGE-\nENC:"));
    for (std::size_t at = 0; at < 40; ++at) {
        std::string s(48, 'Q');
        s.replace(at, 8, "AGE-ENC:");
        EXPECT_TRUE(decrypt::hasMarker(s)) << at;
        EXPECT_TRUE(decrypt::hasMarker(std::string(at, '.') + "R0Ut\nRU5D")) << at;
        EXPECT_FALSE(decrypt::hasMarker(std::string(at, 'R') + "S1FTkM")) << at;
    }
    // A stream whose only value is folded and wrapped is decrypted.
    const std::string w = text::base64Encode("a," + enc("pw"));
    EXPECT_EQ(ok("kind: Secret\ndata:\n  p: |\n    " + w.substr(0, 5) + "\n    " + w.substr(5) + "\n"),
              "---\ndata:\n    p: " + text::base64Encode("a,pw") + "\nkind: Secret\n");
}

// The reader gets a document's trimmed text and the line feed behind it, so a block that
// ends a rewritten document keeps its last line break; the stream's last document has one
// only where the stream ends with it.
TEST(ProcessManifests, LastBlockKeepsItsLineBreak) {
    // A value long enough to be cut out of the text, and a block long enough to be cut out.
    const std::string v = enc(std::string(300, 'v'));
    std::string longBlock;
    for (int i = 0; i < 80; ++i) longBlock += "    line " + std::to_string(i) + " of a config file that is long enough\n";
    const auto docs = [&](const std::string& block) {
        return std::vector<std::string>{
            "kind: Secret\ndata:\n  a: " + v + "\nstringData:\n  tls.crt: |\n    " +
                std::string("-----BEGIN CERTIFICATE-----\n    MIIB\n    -----END CERTIFICATE-----") + "\n",
            "kind: ConfigMap\ndata:\n  v: " + v + "\n  conf: |\n" + block,
        };
    };
    for (const std::string& block : {std::string("    x\n    y\n"), longBlock}) {
        for (const std::string& doc : docs(block)) {
            SCOPED_TRACE(doc.substr(0, 20));
            const bool elided = decrypt::Elided::make(doc).has_value();
            EXPECT_TRUE(elided);
            for (const std::string& tail : {std::string("\n"), std::string("  \n\n"), std::string("\r\n")}) {
                for (unsigned threads : {1u, 2u}) {
                    // Before a separator, and at the stream's end with a line break.
                    for (const std::string& stream : {doc.substr(0, doc.size() - 1) + tail + "---\nb: 1\n", doc.substr(0, doc.size() - 1) + tail}) {
                        auto r = decrypt::processStream(stream, key(), threads);
                        ASSERT_TRUE(r) << r.error().message();
                        const std::string out = decrypt::join(std::move(*r));
                        const auto back = yaml::decode(decrypt::splitDocs(out)[0]);
                        ASSERT_EQ(back.outcome, yaml::Outcome::Mapping);
                        const yaml::Node* last = nullptr;
                        for (const auto& [k, f] : back.mapping) {
                            if (k != "data" && k != "stringData") continue;
                            for (const auto& [kk, vv] : *f.get_if<yaml::Mapping>()) {
                                if (kk == "tls.crt" || kk == "conf") last = &vv;
                            }
                        }
                        ASSERT_NE(last, nullptr) << out;
                        EXPECT_TRUE(last->get_if<std::string>()->ends_with("\n")) << out;
                        EXPECT_FALSE(last->get_if<std::string>()->ends_with("\n\n")) << out;
                    }
                }
            }
            // The stream's last document without a line break: the block has none.
            const std::string unended = doc.substr(0, doc.size() - 1);
            auto r = decrypt::processStream(unended, key(), 1);
            ASSERT_TRUE(r) << r.error().message();
            const std::string out = decrypt::join(std::move(*r));
            EXPECT_NE(out.find(": |-\n"), std::string::npos) << out;
        }
    }
    // Documents that pass through, and text substitution, are trimmed as ever.
    EXPECT_EQ(ok("a: |\n  x\n\n---\n- " + enc("pw") + "\n\n---\nb: " + enc("q") + "\n"), "---\na: |\n  x\n---\n- pw\n---\nb: q\n");
}

// Kubernetes' list decoder gives an item with neither kind nor apiVersion (missing, empty or
// no string) the list's kind less a trailing "List"; the list's kind is the one it found.
TEST(ProcessManifests, KindlessItemsTakeTheListsKind) {
    const std::string v = enc("pw");
    const std::string item = "- metadata:\n    name: s\n  data:\n    p: " + v + "\n";
    const std::string asSecret = "    - data:\n        p: cHc=\n      metadata:\n        name: s\n";
    const std::string asPlain = "    - data:\n        p: pw\n      metadata:\n        name: s\n";
    const struct {
        std::string name, doc, want;
    } cases[] = {
        {"a SecretList's item", "kind: SecretList\nitems:\n" + item, "items:\n" + asSecret + "kind: SecretList"},
        {"a List's item is no Secret", "kind: List\nitems:\n" + item, "items:\n" + asPlain + "kind: List"},
        {"empty kind and apiVersion", "kind: SecretList\nitems:\n- kind: ''\n  apiVersion: 7\n  data:\n    p: " + v,
         "items:\n    - apiVersion: 7\n      data:\n        p: cHc=\n      kind: \"\"\nkind: SecretList"},
        {"an apiVersion of its own", "kind: SecretList\nitems:\n- apiVersion: v1\n  data:\n    p: " + v,
         "items:\n    - apiVersion: v1\n      data:\n        p: pw\nkind: SecretList"},
        {"a kind of its own", "kind: SecretList\nitems:\n- kind: ConfigMap\n  data:\n    p: " + v,
         "items:\n    - data:\n        p: pw\n      kind: ConfigMap\nkind: SecretList"},
        {"a kindless list inherits in turn", "kind: SecretListList\nitems:\n- items:\n  " + std::string("- data:\n      p: ") + v,
         "items:\n    - items:\n        - data:\n            p: cHc=\nkind: SecretListList"},
        {"a kindless list of a List", "kind: List\nitems:\n- items:\n  - data:\n      p: " + v,
         "items:\n    - items:\n        - data:\n            p: pw\nkind: List"},
        {"a Secret that holds items", "kind: Secret\ndata:\n  a: " + v + "\nitems:\n" + item + "- kind: ConfigMap\n  data:\n    p: " + v,
         "data:\n    a: cHc=\nitems:\n" + asSecret + "    - data:\n        p: pw\n      kind: ConfigMap\nkind: Secret"},
        {"a Secret's kindless item, a Secret with items", "kind: Secret\nitems:\n- items:\n  " + std::string("- data:\n      p: ") + v,
         "items:\n    - items:\n        - data:\n            p: cHc=\nkind: Secret"},
        {"a kindless document is no list's item", "items:\n" + item, "items:\n" + asPlain.substr(0, asPlain.size() - 1)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ok(c.doc), "---\n" + c.want + "\n") << c.name;
    }
    EXPECT_EQ(fails("kind: SecretList\nitems:\n- stringData:\n    s: AGE-ENC:Zm9v"),
              "Secret.stringData: field \"s\": AGE decrypt: failed to read header: parsing age header: file is empty");
}

// An apiVersion that holds the marker may decrypt to nothing, and a kindless item would then
// take its list's kind: a kindless object's encrypted apiVersion fails the run, in walk order.
TEST(ProcessManifests, EncryptedApiVersionOfAKindlessObjectFails) {
    const std::string refused = "apiVersion: an encrypted apiVersion cannot be decrypted safely";
    const std::string av = enc("");
    const struct {
        std::string name, doc, want;
    } cases[] = {
        {"a SecretList's item", "kind: SecretList\nitems:\n- apiVersion: " + av + "\n  data:\n    p: " + enc("pw"), refused},
        {"the marker inside it", "kind: List\nitems:\n- apiVersion: 'v1 AGE-ENC:'", refused},
        {"a kindless document", "apiVersion: " + av + "\na: 1", refused},
        {"an empty kind", "kind: ''\napiVersion: " + av, refused},
        {"a value failing before it", "kind: List\nitems:\n- a: AGE-ENC:Zm9v\n- apiVersion: " + av,
         "field \"a\": AGE decrypt: failed to read header: parsing age header: file is empty"},
        {"the kind first", "kind: 'Sec" + av + "'\napiVersion: " + av, "kind: an encrypted kind cannot be decrypted safely"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fails(c.doc), c.want) << c.name;
    }
    // With a kind, an encrypted apiVersion is a value like any other.
    EXPECT_EQ(ok("kind: List\nitems:\n- kind: ConfigMap\n  apiVersion: " + enc("v1")),
              "---\nitems:\n    - apiVersion: v1\n      kind: ConfigMap\nkind: List\n");
}

// A document with a value inside a longer string is read as it stands: its handle would
// stand inside a string. The outcome is the same on any number of threads.
TEST(ProcessManifests, ValuesInsideStringsAreReadAsTheyStand) {
    const std::string v = enc("pw");
    for (const std::string& doc : {"a: " + v + "\nb: x:" + v, "a: " + v + "\nb: '" + v + "@h'", "a: " + v + "\nb: [x " + v + "]"}) {
        EXPECT_FALSE(decrypt::Elided::make(doc).has_value() && decrypt::walkElided(doc, identity(), nullptr).has_value()) << doc;
    }
    EXPECT_FALSE(decrypt::Elided::make("a: " + v + "\nb: x:" + v).has_value());
    EXPECT_TRUE(decrypt::Elided::make("a: " + v + "\nb: \"" + v + "\"").has_value());
}

// A Secret's data value is encoded in the plaintext's own memory where there is room, with
// the same text as base64Encode.
TEST(InWalkMode, Base64OfThePlaintext) {
    for (std::size_t n = 0; n < 40; ++n) {
        std::string bytes;
        for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>((i * 167 + 13) & 0xFF));
        auto viaMode = decrypt::inWalkMode(std::string(bytes), decrypt::WalkMode::Base64);
        EXPECT_EQ(*viaMode, text::base64Encode(bytes)) << n;
        EXPECT_EQ(*decrypt::inWalkMode(std::string(bytes), decrypt::WalkMode::Plain), bytes) << n;
    }
}

// A document whose one entry holds the values: the walk of a whole document takes them in
// plain mode; under a Secret's data, in base64 mode.
yaml::Mapping holding(yaml::Sequence values, decrypt::WalkMode mode) {
    yaml::Mapping doc;
    if (mode == decrypt::WalkMode::Plain) {
        doc.emplace_back("values", yaml::Node(std::move(values)));
        return doc;
    }
    yaml::Mapping data;
    data.emplace_back("values", yaml::Node(std::move(values)));
    doc.emplace_back("kind", str("Secret"));
    doc.emplace_back("data", yaml::Node(std::move(data)));
    return doc;
}

yaml::Sequence& valuesOf(yaml::Mapping& doc) {
    yaml::Node& holder = doc.size() == 1 ? doc[0].second : doc[1].second.get_if<yaml::Mapping>()->front().second;
    return *holder.get_if<yaml::Sequence>();
}

Result<void> walk(yaml::Mapping& doc) {
    decrypt::TreeCiphertexts tree(identity());
    return decrypt::walkDocument(doc, tree, nullptr);
}

TEST(WalkDocument, DecryptsEveryMarkedStringAtAnyDepth) {
    const std::string v = enc("pw");
    for (const auto mode : {decrypt::WalkMode::Plain, decrypt::WalkMode::Base64}) {
        const std::string want = mode == decrypt::WalkMode::Plain ? "pw" : "cHc=";
        yaml::Sequence inner;
        inner.push_back(str(v));
        inner.push_back(yaml::Node(std::int64_t{7}));
        yaml::Mapping mapping;
        mapping.emplace_back("k", str(v));
        mapping.emplace_back(v, str("key stays"));
        yaml::Sequence seq;
        seq.push_back(str(v));
        seq.push_back(str("plain"));
        seq.push_back(yaml::Node(std::move(inner)));
        seq.push_back(yaml::Node(std::move(mapping)));
        seq.push_back(str("x" + v));  // a value inside a longer text: in plain mode alone

        yaml::Mapping doc = holding(std::move(seq), mode);
        ASSERT_TRUE(walk(doc));
        const yaml::Sequence& got = valuesOf(doc);
        EXPECT_EQ(*got[0].get_if<std::string>(), want);
        EXPECT_EQ(*got[1].get_if<std::string>(), "plain");
        const auto& in = *got[2].get_if<yaml::Sequence>();
        EXPECT_EQ(*in[0].get_if<std::string>(), want);
        EXPECT_EQ(*in[1].get_if<std::int64_t>(), 7);
        const auto& m = *got[3].get_if<yaml::Mapping>();
        EXPECT_EQ(*m[0].second.get_if<std::string>(), want);
        EXPECT_EQ(m[1].first, v);  // keys are never decrypted
        EXPECT_EQ(*got[4].get_if<std::string>(), mode == decrypt::WalkMode::Plain ? "xpw" : "x" + v);
    }

    yaml::Mapping empty = holding(yaml::Sequence(), decrypt::WalkMode::Plain);
    EXPECT_TRUE(walk(empty));
    EXPECT_TRUE(valuesOf(empty).empty());
}

TEST(WalkDocument, SequencesTenThousandLevelsDeep) {
    yaml::Sequence seq;
    seq.push_back(str(enc("deep")));
    for (int i = 0; i < 10000; ++i) {
        yaml::Sequence outer;
        outer.push_back(yaml::Node(std::move(seq)));
        seq = std::move(outer);
    }
    yaml::Mapping doc = holding(std::move(seq), decrypt::WalkMode::Plain);
    ASSERT_TRUE(walk(doc));
    const yaml::Sequence* level = &valuesOf(doc);
    while (const auto* next = (*level)[0].get_if<yaml::Sequence>()) level = next;
    EXPECT_EQ(*(*level)[0].get_if<std::string>(), "deep");
}

// The walk keeps its own stack: lists nested thousands of levels deep.
TEST(WalkDocument, ListsTenThousandLevelsDeep) {
    yaml::Mapping object;
    object.emplace_back("kind", yaml::Node(std::string("Secret")));
    yaml::Mapping data;
    data.emplace_back("a", yaml::Node(enc("deep")));
    object.emplace_back("data", yaml::Node(std::move(data)));
    for (int i = 0; i < 10000; ++i) {
        yaml::Sequence items;
        items.push_back(yaml::Node(std::move(object)));
        yaml::Mapping list;
        list.emplace_back("items", yaml::Node(std::move(items)));
        object = std::move(list);
    }
    yaml::Mapping doc = std::move(object);
    ASSERT_TRUE(walk(doc));
    const yaml::Mapping* level = &doc;
    while (const auto* items = level->front().second.get_if<yaml::Sequence>()) level = (*items)[0].get_if<yaml::Mapping>();
    EXPECT_EQ(*(*level)[1].second.get_if<yaml::Mapping>()->front().second.get_if<std::string>(), "ZGVlcA==");
}

TEST(WalkDocument, ErrorContexts) {
    const std::string bad = "AGE-ENC:Zm9v";
    const std::string badMsg = "AGE decrypt: failed to read header: parsing age header: file is empty";
    const auto seqOf = [](auto&&... nodes) {
        yaml::Sequence s;
        (s.push_back(std::move(nodes)), ...);
        return s;
    };
    const auto mapOf = [](std::string k, yaml::Node n) {
        yaml::Mapping m;
        m.emplace_back(std::move(k), std::move(n));
        return yaml::Node(std::move(m));
    };
    const struct {
        std::string name;
        yaml::Sequence seq;
        std::string want;
    } cases[] = {
        {"index is 0-based", seqOf(str("x"), str(bad)), "index 1: " + badMsg},
        {"innermost index only", seqOf(str("x"), yaml::Node(seqOf(str("y"), str("z"), str(bad)))), "index 2: " + badMsg},
        {"field inside an item", seqOf(mapOf("password", str(bad))), "field \"password\": " + badMsg},
        {"first failure wins", seqOf(str("AGE-ENC:!"), str(bad)),
         "index 0: base64 decode: illegal base64 data at input byte 0"},
    };
    for (const auto& c : cases) {
        yaml::Sequence seq;
        for (const auto& n : c.seq) seq.push_back(n.clone());
        yaml::Mapping doc = holding(std::move(seq), decrypt::WalkMode::Plain);
        auto r = walk(doc);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
}

// Real streams: without the marker they pass through untouched; with values put into
// their mapping documents, every value comes back decrypted and the output reads cleanly.
TEST(ProcessManifests, RealHelmStreams) {
    const auto streams = helm_streams::all();
    if (!streams) GTEST_SKIP() << "helm-streams test data absent";
    int checked = 0;
    for (const auto& [name, stream] : *streams) {
        ASSERT_EQ(*joinedOutput(stream, ""), stream) << name;

        // Secrets decrypt only data and stringData, so the new top-level key goes elsewhere.
        const helm_streams::Injected injected = helm_streams::inject(stream, [](const yaml::Mapping& m) {
            for (const auto& [k, v] : m) {
                if (k == "kind" && v.get_if<std::string>() && *v.get_if<std::string>() == "Secret") return false;
            }
            return true;
        });
        const int expected = static_cast<int>(injected.given.size());
        if (expected == 0) continue;
        auto out = joinedOutput(injected.joined(), key());
        ASSERT_TRUE(out) << name << ": " << out.error().message();
        EXPECT_EQ(out->find("AGE-ENC:"), std::string::npos) << name;
        int found = 0;
        for (std::string_view doc : decrypt::splitDocs(*out)) {
            auto back = yaml::decode(doc);
            if (back.outcome != yaml::Outcome::Mapping) continue;
            for (const auto& [k, v] : back.mapping) {
                if (k.rfind("zz-injected-", 0) == 0) {
                    ASSERT_NE(v.get_if<std::string>(), nullptr);
                    EXPECT_EQ(*v.get_if<std::string>(), "plain " + k.substr(12));
                    ++found;
                }
            }
        }
        EXPECT_EQ(found, expected) << name;
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

}  // namespace
