// SPDX-License-Identifier: Apache-2.0
// The Secret check of text substitution: a document that carries the marker but that the
// reader rejects is rewritten as text, unless some YAML reader could read a Secret in it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decrypt/decrypt.hpp"
#include "decrypt/internal.hpp"
#include "support/age_writer.hpp"
#include "text/text.hpp"

namespace {

const std::string kRefused = "text substitution: a Secret that does not read as YAML cannot be decrypted safely";

Result<std::string> run(std::string_view stream) {
    auto r = decrypt::ProcessManifests(stream, support::testIdentityText());
    if (!r) return r.error();
    return decrypt::join(std::move(*r));
}

std::string enc(std::string_view plaintext) { return support::encryptValue(plaintext); }

// Every line of text indented by `by` columns, the first one too.
std::string indent(std::string_view text, std::size_t by) {
    std::string out(by, ' ');
    for (char c : text) {
        out.push_back(c);
        if (c == '\n') out.append(by, ' ');
    }
    return out;
}

// Flow mappings nested `depth` deep on one line.
std::string nested(std::size_t depth) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += "{a: ";
    return s + "x" + std::string(depth, '}');
}

// How an object is placed in the document: the document itself, or an item of a List (any
// mapping with an `items` sequence).
enum class Place { TopLevel, ListItem };

// What makes the reader fail: text before the object (so that the object lies behind where
// libyaml's scanner stops), or text after it.
struct Trigger {
    const char* name;
    std::string before, after;
};

std::vector<Trigger> triggers() {
    return {
        // Go's readers accept these; libyaml's scanner stops on them.
        {"escaped single quote", "x: \"x\\'y\"\n", ""},
        {"!!str before a comma", "x: !!str,\n", ""},
        {"empty flow value", "x: {a:, }\n", ""},
        {"Latin-1 byte in Helm's comment", "# Source: chart/templates/caf\xe9.yaml\n", ""},
        // The scanner reads these; the reader refuses them.
        {"duplicate key", "", "\ndup: 1\ndup: 2"},
        {"second document", "", "\n--- # next\nz: 1"},
        {"nesting deeper than the reader's limit, in front", "deep: " + nested(10001) + "\n", ""},
        {"nesting deeper than the reader's limit, behind", "", "\ndeep: " + nested(10001)},
    };
}

std::string document(const Trigger& trigger, std::string_view object, Place place) {
    if (place == Place::TopLevel) return trigger.before + std::string(object) + trigger.after;
    return trigger.before + "kind: List\nitems:\n- a: 1\n-" + indent(object, 2).substr(1) + trigger.after;
}

// The text in UTF-16LE (ASCII only).
std::string utf16le(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// Each spelling of `kind: Secret` (with `data` beside it) that a YAML reader reads as one.
struct Spelling {
    const char* name;
    std::string object;
};

std::vector<Spelling> secretSpellings(const std::string& v) {
    const std::string data = "\ndata:\n  a: " + v;
    return {
        {"plain", "kind: Secret" + data},
        {"a comment behind", "kind: Secret # the kind" + data},
        {"a tag", "kind: !!str Secret" + data},
        {"an anchor", "kind: &k Secret" + data},
        {"an anchor and a comment", "kind: &k # c\n  Secret" + data},
        {"the value on the next line", "kind:\n  Secret" + data},
        {"a comment before the value", "kind: # c\n  # d\n  Secret" + data},
        {"escaped \\x", "kind: \"Secr\\x65t\"" + data},
        {"escaped \\u", "kind: \"\\u0053ecret\"" + data},
        {"escaped \\U", "kind: \"\\U00000053ecret\"" + data},
        {"escaped key", "\"\\x6bind\": Secret" + data},
        {"JSON", "{\"kind\": \"Secret\", \"data\": {\"a\": \"" + v + "\"}}"},
        {"JSON across lines", "{\n  \"kind\": \"Secret\",\n  \"data\": {\n    \"a\": \"" + v + "\"\n  }\n}"},
        {"flow", "{kind: Secret, data: {a: " + v + "}}"},
        {"explicit key", "? kind\n: Secret" + data},
        {"explicit key, block scalar value", "? |-\n  kind\n: >-\n  Secret" + data},
        {"literal block scalar", "kind: |-\n  Secret" + data},
        {"folded block scalar", "kind: >-\n  Secret" + data},
        {"block scalar with an indentation indicator", "kind: |2-\n  Secret" + data},
        {"an alias", "s: &s Secret\nkind: *s" + data},
        {"an alias of the key", "k: &k kind\n*k : Secret" + data},
        {"an alias of an escaped anchor", "s: &s \"\\x53ecret\"\nkind: *s" + data},
        {"an alias of a block scalar", "s: &s # c\n  |-\n  Secret\nkind: *s" + data},
        {"an alias of an encrypted value", "s: &s " + enc("Secret") + "\nkind: *s" + data},
        {"escaped line break inside the word", "kind: \"Sec\\\n  ret\"" + data},
        {"a merge key", "<<: {kind: Secret}" + data},
        {"a merge key of an alias", "base: &b {kind: Secret}\n<<: *b" + data},
        {"indented by one column", indent("kind: Secret" + data, 1)},
        {"!!binary value", "kind: !!binary U2VjcmV0" + data},
        {"!!binary value as a block", "kind: !!binary |\n  U2Vj\n  cmV0" + data},
        {"!!binary value, verbatim tag", "kind: !<tag:yaml.org,2002:binary> U2VjcmV0" + data},
        {"!!binary key", "!!binary a2luZA==: Secret" + data},
        {"!!binary by a named handle with no suffix",
         "%TAG !b! tag:yaml.org,2002:binary\n--- !!map\nkind: !b! U2VjcmV0" + data},
        // A reader that takes text without a byte order mark by where its NUL bytes stand.
        {"UTF-16 without a byte order mark", utf16le("kind: Secret\ndata:\n  a: ") + v},
        {"double-quoted key and value", "\"kind\": \"Secret\"" + data},
        {"single-quoted key and value", "'kind': 'Secret'" + data},
        {"blank before the colon", "kind : Secret" + data},
        // Substitution puts a plaintext where the marker stands.
        {"encrypted kind", "kind: " + enc("Secret") + data},
        {"encrypted kind, quoted", "kind: \"" + enc("Secret") + "\"" + data},
        {"kind completed by a plaintext", "kind: Secr" + enc("et") + data},
        {"encrypted key", enc("kind") + ": Secret" + data},
    };
}

TEST(TextSubstitution, RefusesEverySpellingOfASecretWhateverMakesTheReaderFail) {
    const std::string v = enc("pw");
    for (const Trigger& trigger : triggers()) {
        for (const Spelling& spelling : secretSpellings(v)) {
            for (Place place : {Place::TopLevel, Place::ListItem}) {
                const std::string doc = document(trigger, spelling.object, place);
                const auto r = run(doc);
                const std::string where = std::string(spelling.name) + ", " + trigger.name +
                                          (place == Place::ListItem ? ", List item" : ", top level");
                if (r) {
                    ADD_FAILURE() << where << ": substituted:\n" << *r;
                    continue;
                }
                EXPECT_EQ(r.error().message(), kRefused) << where;
            }
        }
    }
}

// The same spellings read: the document is a Secret, decrypted by the Secret rules (which
// shows that each spelling is one).
TEST(TextSubstitution, EachSpellingReadsAsASecretWhereTheReaderSucceeds) {
    const std::string v = enc("pw");
    for (const Spelling& spelling : secretSpellings(v)) {
        const std::string name = spelling.name;
        // A document's first line loses its indentation (documents are trimmed); a marker
        // is read as it stands until it is decrypted; libyaml takes text without a byte order
        // mark as UTF-8, and wants a suffix behind a named tag handle.
        if (name.find("encrypted") != std::string::npos || name.find("plaintext") != std::string::npos ||
            name.find("one column") != std::string::npos || name.find("UTF-16") != std::string::npos ||
            name.find("no suffix") != std::string::npos) {
            continue;
        }
        const auto r = run(spelling.object);
        ASSERT_TRUE(r) << name << ": " << r.error().message();
        EXPECT_NE(r->find("a: cHc="), std::string::npos) << name << ":\n" << *r;
    }
}

// A document that is no Secret, and the text substitution makes of it.
struct Rewrite {
    const char* name;
    std::string object, want;
};

// Each object is substituted, whatever makes the reader fail and wherever it stands.
void expectRewritten(const std::vector<Rewrite>& objects) {
    for (const Trigger& trigger : triggers()) {
        for (const Rewrite& o : objects) {
            for (Place place : {Place::TopLevel, Place::ListItem}) {
                const auto r = run(document(trigger, o.object, place));
                ASSERT_TRUE(r) << o.name << ", " << trigger.name << ": " << r.error().message();
                EXPECT_EQ(*r, "---\n" + std::string(text::trim(document(trigger, o.want, place))) + "\n")
                    << o.name << ", " << trigger.name;
            }
        }
    }
}

// A document that is no Secret is rewritten as text, whatever made the reader fail and
// however near to a Secret its words come.
TEST(TextSubstitution, RewritesWhatCannotBeASecret) {
    const std::string v = enc("pw");
    const std::vector<Rewrite> objects = {
        {"a ConfigMap", "kind: ConfigMap\ndata:\n  a: " + v, "kind: ConfigMap\ndata:\n  a: pw"},
        {"Secret named elsewhere", "kind: ConfigMap\ndata:\n  a: " + v + "\n  note: the Secret is elsewhere",
         "kind: ConfigMap\ndata:\n  a: pw\n  note: the Secret is elsewhere"},
        {"a longer word", "kind: SecretStore\ndata:\n  a: " + v, "kind: SecretStore\ndata:\n  a: pw"},
        {"Secrets", "kind: Secrets\ndata:\n  a: " + v, "kind: Secrets\ndata:\n  a: pw"},
        {"the key kinder", "kinder: Secret\ndata:\n  a: " + v, "kinder: Secret\ndata:\n  a: pw"},
        {"flow", "{kind: ConfigMap, data: {a: " + v + "}}", "{kind: ConfigMap, data: {a: pw}}"},
        // Aliases of other words, escapes and tags that make no letter of either word.
        {"aliases", "kind: ConfigMap\nn: &n web\nm: *n\ndata:\n  a: " + v + "\n  # * a list\n  b: '*.example.com'",
         "kind: ConfigMap\nn: &n web\nm: *n\ndata:\n  a: pw\n  # * a list\n  b: '*.example.com'"},
        {"escapes and tags", "kind: ConfigMap\ndata:\n  a: \"" + v + "\\t\\n\\\"\"\n  b: !!str x\n  c: \"\\x41\"",
         "kind: ConfigMap\ndata:\n  a: \"pw\\t\\n\\\"\"\n  b: !!str x\n  c: \"\\x41\""},
    };
    expectRewritten(objects);
}

// Words of a document that merely follow one another are no entry: only a `:` ties a value to
// a key. Sequence entries, a value and the next entry, a marked key beside a plain value and a
// flow sequence are substituted, whatever plaintext comes of each marked value.
TEST(TextSubstitution, NeighbouringWordsAreNoKeyAndValue) {
    const std::string v = enc("pw");
    const std::vector<Rewrite> objects = {
        {"a sequence of marked entries", "kind: ConfigMap\nlist:\n- " + v + "\n- " + v,
         "kind: ConfigMap\nlist:\n- pw\n- pw"},
        {"a sequence of marked entries, indented", "kind: ConfigMap\nlist:\n  - " + v + "\n  - " + v + "\n  - x",
         "kind: ConfigMap\nlist:\n  - pw\n  - pw\n  - x"},
        {"a sequence of the words kind and Secret", "kind: ConfigMap\nwords:\n- " + v + "\n- kind\n- Secret",
         "kind: ConfigMap\nwords:\n- pw\n- kind\n- Secret"},
        {"a marked value, then an entry with a marked key", "kind: ConfigMap\na: " + v + "\n" + v + ": b",
         "kind: ConfigMap\na: pw\npw: b"},
        {"a marked value, then a sequence entry", "kind: ConfigMap\nlist:\n- a: " + v + "\n- " + v,
         "kind: ConfigMap\nlist:\n- a: pw\n- pw"},
        {"a marked value, then a key Secret", "kind: ConfigMap\na: " + v + "\nSecret: b",
         "kind: ConfigMap\na: pw\nSecret: b"},
        {"marked keys beside numbers", "kind: ConfigMap\n" + v + ": 1\n" + v + ": 2\nSecret: 3",
         "kind: ConfigMap\npw: 1\npw: 2\nSecret: 3"},
        {"a marked key beside a block scalar", "kind: ConfigMap\n" + v + ": |2\n  text\n" + v + ": x",
         "kind: ConfigMap\npw: |2\n  text\npw: x"},
        {"a flow sequence of marked values", "kind: ConfigMap\nlist: [" + v + "," + v + ", " + v + "]",
         "kind: ConfigMap\nlist: [pw,pw, pw]"},
        {"a flow sequence of marked values across lines", "kind: ConfigMap\nlist: [\n  " + v + ",\n  " + v + "\n]",
         "kind: ConfigMap\nlist: [\n  pw,\n  pw\n]"},
    };
    expectRewritten(objects);
}

// Deep flow nesting is not handed to libyaml's scanner past a fixed depth: what lies deeper
// is judged by its bytes, a Secret there is still refused, anything else substituted.
TEST(TextSubstitution, DeepFlowNesting) {
    const std::string v = enc("pw");
    std::string open, close;
    for (int i = 0; i < 20000; ++i) open += "{a: ";
    close.assign(20000, '}');
    const auto r = run("kind: ConfigMap\nv: " + v + "\nd: " + open + "1" + close);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "---\nkind: ConfigMap\nv: pw\nd: " + open + "1" + close + "\n");
    const auto deep = run("v: " + v + "\nd: " + open + "{kind: Secret}" + close);
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message(), kRefused);
}

}  // namespace
