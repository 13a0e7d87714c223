// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.hpp"
#include "support/written_form.hpp"
#include "text/text.hpp"
#include "yaml/yaml.hpp"

namespace {

using yaml::Mapping;
using yaml::Node;

// Copies a tree pair by pair, in order, duplicating each value through clone() so that the copy
// shares no node with its source. expectRoundTrip needs two of these: one to hand to encodePieces
// and one for normalizeWritten to alter, while the caller's tree stays as it was.
Mapping cloneOf(const Mapping& tree) {
    Mapping copy;
    for (const auto& e : tree) copy.emplace_back(e.first, e.second.clone());
    return copy;
}

// decode(encode(tree)) gives the tree back, and writing is idempotent. Written in pieces with
// every plain string a piece of its own, the tree gives the same text.
void expectRoundTrip(const Mapping& tree, const std::string& label) {
    // This text is the reference for every check below: the joined pieces, the tree read back and
    // the second writing are all held against it.
    const std::string written = yaml::encode(tree);
    std::string joined;
    // The pieces are joined with nothing in between, so line breaks and indentation have to be
    // inside the pieces themselves, and their order matters.
    for (const auto& piece : yaml::encodePieces(cloneOf(tree), 1)) joined += piece;
    EXPECT_TRUE(joined == written) << label << "\n" << written << "\nin pieces:\n" << joined;
    yaml::Decoded again = yaml::decode(written);
    // A fatal assertion returns from this helper only, not from the test that called it. It keeps
    // the comparisons below from using the mapping of a text that did not read as one.
    ASSERT_EQ(again.outcome, yaml::Outcome::Mapping) << label << "\n" << written;
    Mapping want = cloneOf(tree);
    // The expected side is the normalized copy, not the tree exactly as passed in. Only the copy
    // changes, so this has no effect on the text written above.
    support::normalizeWritten(want);
    EXPECT_TRUE(again.mapping == want) << label << "\n" << written;
    // Encodes the tree that was read back rather than the normalized one, so a written style that
    // changes after one reading shows up here.
    EXPECT_EQ(yaml::encode(again.mapping), written) << label;
}

// The tree under test is whatever decode makes of each document. Only its survival is checked, not
// which type each scalar got; the expected types are in scalar_test.cpp.
TEST(RoundTrip, VariedDocuments) {
    // Used for two top-level keys of the same document. The second use adds an "x", giving 141
    // characters, so the two keys stay distinct.
    const std::string longKey(140, 'k');
    const std::vector<std::string> docs = {
        // A Secret as Helm renders it.
        "# Source: chart/templates/secret.yaml\n"
        "apiVersion: v1\nkind: Secret\nmetadata:\n  name: s\n  labels: {app: x, \"1\": one}\n"
        "type: Opaque\ndata:\n  password: cGFzc3dvcmQ=\n  digits: \"1234\"\nstringData:\n  config: |\n    a: 1\n    b: 2\n",
        // Scalars of every type.
        "ints: [0, -5, +7, 0x1F, 0o17, 017, 0b101, 1_000, 9223372036854775807, 18446744073709551615]\n"
        "floats: [1.5, 1.0, 1e3, 1e6, 1.5e-7, 0.0001, 08, .inf, -.Inf, .nan, 123456.789, 6.02e23]\n"
        "times: [2024-01-15, 2024-01-15T10:30:00Z, 2024-01-15t10:30:00.250+05:30, 2024-1-5 1:02:03, "
        "2024-01-15T10:30:00.000000001-08:00]\n"
        "other: [null, ~, true, False, yes, No, on, OFF, y, n, 1:20, 12:30:45, '', \"<<\"]\n",
        // Strings in every written style.
        "plain: hello world\n"
        "quoted: ['- x', '-x', ': x', 'a: b', 'a #b', 'a#b', '#x', ' lead', 'trail ', \"tab\\there\", 'it''s']\n"
        "escapes: \"nul\\0 bell\\a esc\\e nel\\N ls\\L ps\\P bom\\uFEFF emoji\\U0001F600 cr\\r\"\n"
        "crlf: \"line1\\r\\nline2\\r\\n\"\n"
        "unicode: \"\xc3\xa9t\xc3\xa9 \xe4\xb8\x80 \xc2\xa0nbsp\"\n"
        "clip: |\n  line1\n  line2\n"
        "strip: |-\n  line1\n\n  line3\n"
        "keep: |+\n  line1\n\n\n"
        "indented: |2\n    lead\n  next\n"
        "folded: >\n  folded\n  text\n\n  para\n"
        "leadbreak: \"\\nfirst\"\n"
        "single: \"\\n\"\n"
        "spacebreak: \"a \\nb\"\n"
        "breakspace: \"a\\n b\"\n"
        "lsonly: \"a\\Lb\"\n"
        "lsblock: \"a\\Lb\\nc\"\n",
        // Nesting, empty collections, flow style.
        "top:\n  list:\n  - name: a\n    ports: [80, 443]\n    env: {}\n  - [p, [q, r], {m: 1}]\n  - []\n"
        "  - |2\n     lead\n    x\n  - {text: \" lead\\nx\"}\n  empty: {}\n  none: []\n",
        // Anchors, aliases, merge keys.
        "base: &b {x: 1, y: [1, 2]}\nuse: *b\nmerged:\n  <<: [*b, {z: 3}]\n  x: 9\n",
        // Keys: typed, long, with line breaks, explicit, binary.
        "nested:\n  1: int\n  true: bool\n  null: nothing\n  1.5: float\n  2024-01-01: date\n  s: string\n"
        "  18446744073709551615: big\n"
        "\"1\": quoted top-level key\n"
        "true: plain top-level key\n" +
            longKey + ": long\n"
                      "\"a\\nb\": key with a break\n"
                      "\"a\\rb\": key with a carriage return\n"
                      "? |\n  explicit\n  key\n: [1, 2]\n"
                      "? " + longKey + "x\n: {a: b}\n"
                      "bin: !!binary /w==\n"
                      "longbin: !!binary " + std::string(96, 'A') + "/w==\n"
                      "binkey:\n  !!binary /w==: v\n",
    };
    for (const auto& doc : docs) {
        yaml::Decoded d = yaml::decode(doc);
        // Stops the whole test at the first document that is not read as a mapping, printing that
        // document.
        ASSERT_EQ(d.outcome, yaml::Outcome::Mapping) << doc;
        expectRoundTrip(d.mapping, doc);
    }
}

// Documents whose written form is fixed, read back as the same tree.
TEST(RoundTrip, WrittenForms) {
    // Each case pairs an input with the exact text expected back. In the first, c is one above the
    // largest unsigned 64-bit value, so it turns into the float 1.8446744073709552e+19, while a
    // and b lose only their plus sign. In the number list, .5_0 and 1_000 do read as numbers and
    // come back unquoted as 0.5 and 1000.
    const struct {
        const char* name;
        std::string doc, want;
    } cases[] = {
        {"integers above the signed range keep their digits",
         "a: +9223372036854775808\nb: +18446744073709551615\nc: +18446744073709551616\n",
         "a: 9223372036854775808\nb: 18446744073709551615\nc: 1.8446744073709552e+19\n"},
        {"U+2028 and U+2029 in single quotes", "a: \"x\\Ly\"\nb: \"\\Px\\L\"\n",
         "a: 'x\xe2\x80\xa8y'\nb: '\xe2\x80\xa9x\xe2\x80\xa8'\n"},
        {"number forms kept as strings come back double-quoted",
         "s: [_1, _0x1F, ._5, .5_, 1e400, -1e400, 0x10000000000000000, -0x8000000000000001, .5_0, 1_000]\n",
         "s:\n    - \"_1\"\n    - \"_0x1F\"\n    - \"._5\"\n    - \".5_\"\n    - \"1e400\"\n    - \"-1e400\"\n"
         "    - \"0x10000000000000000\"\n    - \"-0x8000000000000001\"\n    - 0.5\n    - 1000\n"},
        {"a quoted << stays an ordinary key", "'<<': {a: 1}\nm: {\"<<\": x}\n",
         "\"<<\":\n    a: 1\nm:\n    \"<<\": x\n"},
    };
    for (const auto& c : cases) {
        yaml::Decoded d = yaml::decode(c.doc);
        ASSERT_EQ(d.outcome, yaml::Outcome::Mapping) << c.name;
        EXPECT_EQ(yaml::encode(d.mapping), c.want) << c.name;
        // The exact text says nothing about reading it back or writing it in pieces, so the same
        // tree goes through the general check too.
        expectRoundTrip(d.mapping, c.name);
    }
}

// Random strings over the characters that decide the written style, each as a key and as
// a value at the different indentations a scalar can take.
TEST(RoundTrip, RandomStrings) {
    // Some entries are whole tokens or multi-byte UTF-8 characters, so that random joins often
    // produce them intact. The NUL needs the length constructor, because a literal would end at it
    // and give an empty string. The last two entries are not valid UTF-8, and as no entry begins
    // with a continuation byte, no join can complete them.
    const std::vector<std::string> pieces = {
        " ", "  ", "\n", "\r", "\t", ":", "#", "-", "?", "'", "\"", "\\", "a", "Z", "1", "0", ".", ",",
        "[", "{", "&", "*", "!", "|", ">", "%", "@", "`", "~", "<<", "---", "...", "yes", "null", "1e3",
        "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xc2\xa0", "\xef\xbb\xbf", "\xf0\x9f\x98\x80",
        std::string(1, '\0'), "\x1b", "\x7f", "\xc3\xa9", "\xff", "\xc3"};
    // A fixed seed gives the same strings on each run, so a failure can be repeated. It must not
    // be zero, since the shifts and xors below would then return zero forever.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    // A 64-bit xorshift generator. The state is captured by reference, so each call continues from
    // the previous one; inserting a call anywhere changes all strings after it.
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int round = 0; round < 5000; ++round) {
        std::string s;
        // Takes 0 to 11 pieces. Zero gives the empty string, which is then used as a key and as a
        // value as well.
        const std::size_t n = next() % 12;
        for (std::size_t i = 0; i < n; ++i) s += pieces[next() % pieces.size()];
        Mapping inner;
        // For s = "a" the finished document is {a: a, ax: [a, {a: a}]}: the string is a key and a
        // value at the top level, a sequence item, and a key and a value of a mapping inside that
        // sequence.
        inner.emplace_back(s, Node(s));
        yaml::Sequence items;
        items.push_back(Node(s));
        items.push_back(Node(std::move(inner)));
        Mapping doc;
        doc.emplace_back(s, Node(s));
        // The added "x" makes this key differ from s for any s, so the mapping never holds a
        // duplicate key.
        doc.emplace_back(s + "x", Node(std::move(items)));
        expectRoundTrip(doc, text::quote(s));
        // Covers fatal and non-fatal failures alike. Stopping at the first failing string keeps
        // one defect from printing its documents for thousands of rounds.
        if (HasFailure()) break;
    }
}

TEST(RoundTrip, DeepNesting) {
    std::string doc = "k: ";
    // Even levels open a sequence and odd ones a mapping with the key a, so the text starts "k:
    // [{a: [{a: " and, with the outer mapping, nests 3001 collections.
    for (int i = 0; i < 3000; ++i) doc += i % 2 ? "{a: " : "[";
    doc += "x";
    // Counts down so that the innermost level closes first: the last one opened is 2999, an odd
    // level, which needs "}". The parity test has to match the one in the opening loop.
    for (int i = 2999; i >= 0; --i) doc += i % 2 ? "}" : "]";
    // Written, the levels take megabytes of indentation: a comment gives the text a size
    // of which that is no excessive expansion.
    doc += "\n# " + std::string(400000, '.');
    yaml::Decoded d = yaml::decode(doc + "\n");
    ASSERT_EQ(d.outcome, yaml::Outcome::Mapping);
    expectRoundTrip(d.mapping, "deep");
}

// Documents of a stream: the text between lines whose trimmed content is "---".
std::vector<std::string> splitStream(std::string_view stream) {
    std::vector<std::string> docs;
    std::string cur;
    while (!stream.empty()) {
        const std::size_t nl = stream.find('\n');
        // The length includes the newline, or runs to the end for a last line without one. It is
        // therefore at least 1, which guarantees that the loop ends.
        const std::size_t len = nl == std::string_view::npos ? stream.size() : nl + 1;
        const std::string_view line = stream.substr(0, len);
        stream.remove_prefix(len);
        // The line still carries its newline here, so trimming is needed for a match. A marker
        // followed by other text, such as "--- # note", does not match and stays in the current
        // document.
        if (text::trim(line) == "---") {
            docs.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so it is cleared before the next
            // document is collected.
            cur.clear();
        } else {
            cur += line;
        }
    }
    // The last document has no marker after it. "---\na: 1\n---\nb: 2\n" gives "", "a: 1\n" and
    // "b: 2\n", and an empty stream gives one empty document.
    docs.push_back(std::move(cur));
    return docs;
}

TEST(RoundTrip, HelmStreams) {
    const auto dir = support::peerData("helm-streams");
    // The skip returns from the test, so the directory is dereferenced below only when it was
    // found.
    if (!dir) GTEST_SKIP() << "no helm-streams test data on this machine";
    int mappings = 0;
    for (const auto& entry : std::filesystem::directory_iterator(*dir)) {
        if (entry.path().extension() != ".yaml") continue;
        const std::string stream = support::readFile(entry.path().string());
        int index = 0;
        for (const auto& doc : splitStream(stream)) {
            // Counted before the outcome is looked at, so the number in a label is the position
            // among all parts of the split, starting at 1 and including those passed over.
            ++index;
            yaml::Decoded d = yaml::decode(doc);
            if (d.outcome != yaml::Outcome::Mapping) continue;
            ++mappings;
            expectRoundTrip(d.mapping, entry.path().filename().string() + " document " + std::to_string(index));
        }
    }
    // Without this the test would pass without checking anything if the directory held no usable
    // files.
    EXPECT_GT(mappings, 0);
}

// The inputs of the YAML test suite hold the odd corners of the syntax: every one that
// reads as a mapping must survive writing.
TEST(RoundTrip, YamlTestSuiteInputs) {
    const auto dir = support::peerData("yaml-test-suite");
    if (!dir) GTEST_SKIP() << "no yaml-test-suite test data on this machine";
    int mappings = 0;
    // Searches subdirectories too. As the files looked for all share one name, the label is the
    // path of the parent directory.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(*dir)) {
        if (entry.path().filename() != "in.yaml") continue;
        yaml::Decoded d = yaml::decode(support::readFile(entry.path().string()));
        // Inputs with any other outcome are passed over and do not count as failures.
        if (d.outcome != yaml::Outcome::Mapping) continue;
        ++mappings;
        expectRoundTrip(d.mapping, entry.path().parent_path().string());
    }
    EXPECT_GT(mappings, 0);
}

}  // namespace
