// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#if defined(__linux__)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#endif

#include "text/text.hpp"
#include "yaml/yaml.hpp"

namespace {

using yaml::Kind;
using yaml::Node;

// A compact picture of a tree: strings quoted, ints bare, uints with "u", floats with
// "f", timestamps with "t", typed-key mappings marked "typed".
void dump(const Node& n, std::string& out);

// Writes the entries in stored order and never sorts them, so an expected picture pins the order
// of entries as well as their content. It and dump call each other, one call deeper per level of
// the tree, so tests on very deep trees compare nodes with == and picture only shallow ones.
void dumpMapping(const yaml::Mapping& m, std::string& out) {
    out += '{';
    for (std::size_t i = 0; i < m.size(); ++i) {
        if (i > 0) out += ", ";
        out += text::quote(m[i].first);
        out += ": ";
        dump(m[i].second, out);
    }
    out += '}';
}

// Appends to out, so one string collects the whole tree. The branch is chosen by kind(), which is
// why each get_if result is dereferenced without a check: a branch that asked for another type
// than its kind would dereference null.
void dump(const Node& n, std::string& out) {
    // Only floats and timestamps are formatted here, and both are short: "t2024-01-15
    // 10:20:30.500000000+3600" takes 35 characters. Strings can be of any length and go through
    // text::quote instead.
    char buf[64];
    switch (n.kind()) {
        case Kind::Null: out += '~'; break;
        case Kind::Bool: out += *n.get_if<bool>() ? "true" : "false"; break;
        case Kind::Int: out += std::to_string(*n.get_if<std::int64_t>()); break;
        case Kind::Uint: out += std::to_string(*n.get_if<std::uint64_t>()) + "u"; break;
        case Kind::Float:
            // %g keeps six significant digits and drops trailing zeros: 1.50 shows as 1.5f, 1000.0
            // as 1000f and 2 to the 64th as 1.84467e+19f. Infinity and NaN come out as inff and
            // nanf, and negative zero keeps its sign as -0f. Two floats that differ only past the
            // sixth digit look the same in a picture.
            std::snprintf(buf, sizeof buf, "%gf", *n.get_if<double>());
            out += buf;
            break;
        case Kind::Timestamp: {
            const auto& t = *n.get_if<yaml::Timestamp>();
            // The nanoseconds are printed as a plain integer, not as a padded fraction: half a
            // second shows as .500000000 and none as .0. The offset is in seconds with a forced
            // sign, so +01:00 shows as +3600 and UTC as +0. The closing d tells a bare date from
            // midnight written out.
            std::snprintf(buf, sizeof buf, "t%04d-%02d-%02d %02d:%02d:%02d.%d%+d%s", t.year, t.month, t.day, t.hour,
                          t.minute, t.second, t.nanosecond, t.offsetSeconds, t.dateOnly ? "d" : "");
            out += buf;
            break;
        }
        case Kind::String: out += text::quote(*n.get_if<std::string>()); break;
        case Kind::Sequence: {
            out += '[';
            const auto& s = *n.get_if<yaml::Sequence>();
            for (std::size_t i = 0; i < s.size(); ++i) {
                if (i > 0) out += ", ";
                dump(s[i], out);
            }
            out += ']';
            break;
        }
        case Kind::Mapping: dumpMapping(*n.get_if<yaml::Mapping>(), out); break;
        case Kind::TypedMapping: {
            // The mark is needed because a mapping with typed keys may hold nothing but string
            // keys: {!foo x: 1} gives typed{"x": 1}, which would otherwise look like an ordinary
            // mapping.
            out += "typed{";
            const auto& m = *n.get_if<yaml::TypedMapping>();
            for (std::size_t i = 0; i < m.size(); ++i) {
                if (i > 0) out += ", ";
                // The key goes through dump like a value, so its type shows: the int key 1 and the
                // string key "1" stay apart in the picture.
                dump(m[i].first, out);
                out += ": ";
                dump(m[i].second, out);
            }
            out += '}';
            break;
        }
    }
}

// For a single node, where read takes a whole text and starts at the top-level mapping.
std::string picture(const Node& n) {
    std::string out;
    dump(n, out);
    return out;
}

// "FAIL", "NONE", or the picture of the mapping.
std::string read(std::string_view text) {
    // Turns an outcome and its tree into one string, so that a table row can state either with a
    // single expected text.
    yaml::Decoded d = yaml::decode(text);
    switch (d.outcome) {
        case yaml::Outcome::Failure: return "FAIL";
        // Entries left behind without a mapping outcome give a string that no row expects, so each
        // NONE row also checks that the mapping is empty.
        case yaml::Outcome::NoMapping: return d.mapping.empty() ? "NONE" : "NONE with entries";
        case yaml::Outcome::Mapping: break;
    }
    std::string out;
    dumpMapping(d.mapping, out);
    return out;
}

// The text is a view because some rows hold NUL bytes: a view made from an sv literal keeps its
// full length. The expected text is a plain literal, compared by content because read returns a
// std::string.
struct Case {
    const char* name;
    std::string_view text;
    const char* want;
};

// EXPECT rather than ASSERT lets the rows after a mismatch still run, and the name tells which row
// failed.
void runTable(const Case* cases, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(read(cases[i].text), cases[i].want) << cases[i].name;
}

// A null root counts as no mapping, whether plain or tagged, while a quoted "~" is a string and
// fails like any other root that is not a mapping. Keys repeat by value, not by spelling, so a and
// "a" clash. A merge takes a mapping, an alias of one, or a sequence written in place that holds
// these; an alias of a sequence fails.
TEST(Decode, Outcomes) {
    static const Case cases[] = {
        {"empty text", "", "NONE"},
        {"comments only", "# one\n\n# two\n", "NONE"},
        {"tilde", "~\n", "NONE"},
        {"null word", "null", "NONE"},
        {"Null word", "# c\nNull\n", "NONE"},
        {"empty document", "---\n", "NONE"},
        {"tagged null", "!!null ''", "NONE"},
        {"null then a second document", "--- ~\n--- a: 1\n", "FAIL"},
        {"mapping", "a: 1\n", "{\"a\": 1}"},
        {"flow mapping", "{a: x}", "{\"a\": \"x\"}"},
        {"empty mapping", "{}", "{}"},
        {"sequence", "- a\n- b\n", "FAIL"},
        {"plain scalar", "hello\n", "FAIL"},
        {"quoted null word", "\"~\"\n", "FAIL"},
        {"unclosed quote", "a: 'x\n", "FAIL"},
        {"undefined escape", "a: \"\\q\"\n", "FAIL"},
        {"tab indentation", "a:\n\tb: 1\n", "FAIL"},
        {"indentation fits nothing", "a:\n    b: 1\n  c: 2\n", "FAIL"},
        {"trailing flow end", "a: 1\n]\n", "FAIL"},
        {"second node after a flow mapping", "{a: 1}\nb: 2\n", "FAIL"},
        {"second node after a null", "~\n: x\n", "FAIL"},
        {"invalid UTF-8", "a: \xff\n", "FAIL"},
        {"truncated UTF-8", "a: \xc3", "FAIL"},
        {"control character", "a: \x01\n", "FAIL"},
        {"U+FFFE", "a: \xef\xbf\xbe\n", "FAIL"},
        {"repeated key", "a: 1\nb: 2\na: 3\n", "FAIL"},
        {"repeated key, quoted", "a: 1\n\"a\": 2\n", "FAIL"},
        {"repeated key, nested", "m:\n  k: 1\n  'k': 2\n", "FAIL"},
        {"repeated null key", "~: 1\n~: 2\n", "FAIL"},
        {"repeated alias key", "a: &x k\nm:\n  *x : 1\n  *x : 2\n", "FAIL"},
        {"two merge keys", "<<: {a: 1}\n<<: {b: 2}\n", "FAIL"},
        {"plain and tagged merge keys", "m:\n  <<: {a: 1}\n  !!merge x: {b: 2}\n", "FAIL"},
        {"undefined alias", "a: *x\n", "FAIL"},
        {"alias before its anchor", "a: *x\nb: &x 1\n", "FAIL"},
        {"alias inside its own node", "a: &x [1, *x]\n", "FAIL"},
        {"alias inside its own node, name used before", "a: &x 1\nb: &x {c: *x}\n", "FAIL"},
        {"sequence as key", "? [a]\n: 1\n", "FAIL"},
        {"mapping as key, nested", "m: {? {b: 1} : 2}\n", "FAIL"},
        {"alias of a collection as key", "a: &x [1]\nm: {*x : 1}\n", "FAIL"},
        {"merge of a scalar", "<<: 1\n", "FAIL"},
        {"merge of a null", "m:\n  <<:\n  a: 1\n", "FAIL"},
        {"merge of an alias of a scalar", "a: &x 5\nm:\n  <<: *x\n", "FAIL"},
        {"merge of a sequence holding a scalar", "m:\n  <<: [{a: 1}, 2]\n", "FAIL"},
        {"merge of a sequence of sequences", "m:\n  <<: [[{a: 1}]]\n", "FAIL"},
        {"merge of an alias of a sequence", "s: &s [{a: 1}]\nm:\n  <<: *s\n", "FAIL"},
        {"bad binary", "a: !!binary '@@@@'\n", "FAIL"},
        {"int tag on a word", "a: !!int abc\n", "FAIL"},
        {"bool tag on a number", "a: !!bool 1\n", "FAIL"},
        {"bad tagged top-level key", "!!int x: 1\n", "FAIL"},
    };
    runTable(cases, std::size(cases));
    // A default view has a null data pointer, unlike the empty literal in the first row, and must
    // read as empty text too.
    EXPECT_EQ(yaml::decode(std::string_view()).outcome, yaml::Outcome::NoMapping);
}

// The values stand in a sequence under m, so one row covers many spellings. A leading zero means
// octal: 0644 is 6*64 + 4*8 + 4 = 420, while 08 is no octal number and reads as the float 8.
// 9223372036854775808 is one past the signed range and becomes unsigned. At 2 to the 64th the base
// matters: signed decimal digits turn into a float, hexadecimal ones stay a string.
TEST(Decode, TypesNestedValues) {
    static const Case cases[] = {
        {"integers", "m: [0x1F, 0644, 1_000, +5, -3, 0b101, 0o17, 9223372036854775808]",
         "{\"m\": [31, 420, 1000, 5, -3, 5, 15, 9223372036854775808u]}"},
        {"signed integers above the signed range",
         "m: [+9223372036854775808, +18446744073709551615, +18446744073709551616, +0x8000000000000000, "
         "-9223372036854775808]",
         "{\"m\": [9223372036854775808u, 18446744073709551615u, 1.84467e+19f, 9223372036854775808u, "
         "-9223372036854775808]}"},
        {"floats", "m: [1.50, 1e3, 08, .inf, -.Inf]", "{\"m\": [1.5f, 1000f, 8f, inff, -inff]}"},
        // Kubernetes' readers keep these as strings: as numbers they would change a value's
        // type or be an infinity that JSON cannot carry.
        {"number forms kept as strings",
         "m: [_1, _0x1F, ._5, .5_, 1e400, -1e400, 0x10000000000000000, -0x8000000000000001, "
         "0o2000000000000000000000, 0b10000000000000000000000000000000000000000000000000000000000000000, .5_0, 1_000]",
         "{\"m\": [\"_1\", \"_0x1F\", \"._5\", \".5_\", \"1e400\", \"-1e400\", \"0x10000000000000000\", "
         "\"-0x8000000000000001\", \"0o2000000000000000000000\", \"0b10000000000000000000000000000000000000000000000000000000000000000\", 0.5f, 1000]}"},
        {"timestamps", "m: [2024-01-15, 2024-01-15T10:20:30.5+01:00]",
         "{\"m\": [t2024-01-15 00:00:00.0+0d, t2024-01-15 10:20:30.500000000+3600]}"},
        {"null, booleans and YAML 1.1 words", "m: [~, null, '', true, False, yes, on, n]",
         "{\"m\": [~, ~, \"\", true, false, \"yes\", \"on\", \"n\"]}"},
        {"missing values", "m:\n  a:\n  b: ~\n", "{\"m\": {\"a\": ~, \"b\": ~}}"},
        {"quoted and block scalars stay strings", "m:\n- '1'\n- \"true\"\n- !!str 2\n- |\n  3\n",
         "{\"m\": [\"1\", \"true\", \"2\", \"3\\n\"]}"},
        {"binary", "a: !!binary aGk=\nb: !!binary |\n  aG\n  k=\n", "{\"a\": \"hi\", \"b\": \"hi\"}"},
        {"unknown tag dropped", "a: !foo 12\nb: ! 12\n", "{\"a\": \"12\", \"b\": \"12\"}"},
        {"standard tags force the type", "a: !!int '7'\nb: !!float 1\nc: !!null ''\n",
         "{\"a\": 7, \"b\": 1f, \"c\": ~}"},
        {"tags on collections ignored", "a: !!set {x: 1}\nb: !foo [1]\n", "{\"a\": {\"x\": 1}, \"b\": [1]}"},
    };
    runTable(cases, std::size(cases));
}

// Top-level keys are kept as their text and null ones are dropped; a nested mapping turns typed as
// soon as one key is not a plain string. When typed keys are equal, the later entry takes over key
// and value but keeps the earlier place: {1: a, x: b, 01: c, 0x1: d} leaves 1: "d" in front of
// "x". That the key is replaced too shows in 0.0 followed by -0.0, which leaves -0f.
TEST(Decode, MappingKeys) {
    static const Case cases[] = {
        {"top-level keys keep their text", "1: a\ntrue: b\n0x10: c\n2024-01-15: d\n01: e\n'2': f\n",
         "{\"1\": \"a\", \"true\": \"b\", \"0x10\": \"c\", \"2024-01-15\": \"d\", \"01\": \"e\", \"2\": \"f\"}"},
        {"top-level null keys dropped", "~: a\nnull: b\nNULL: c\n? \n: d\nk: e\n!!null Null: f\n", "{\"k\": \"e\"}"},
        {"top-level quoted empty key kept", "'': a\n", "{\"\": \"a\"}"},
        {"top-level binary key stands as its bytes", "!!binary aGk=: 1\n", "{\"hi\": 1}"},
        {"top-level alias key takes the anchored text", "a: &x 0x10\n*x : b\n", "{\"a\": 16, \"0x10\": \"b\"}"},
        {"top-level alias of a null key dropped", "a: &n ~\n*n : b\n", "{\"a\": ~}"},
        {"top-level alias key meets a scalar key", "a: &x b\nb: 1\n*x : 2\n", "{\"a\": \"b\", \"b\": 2}"},
        {"nested string keys", "m: {'1': a, b: c, !!str 2: d, \"\": e}",
         "{\"m\": {\"1\": \"a\", \"b\": \"c\", \"2\": \"d\", \"\": \"e\"}}"},
        {"nested typed keys", "m: {80: http, b: c, true: t, 1.5: f}",
         "{\"m\": typed{80: \"http\", \"b\": \"c\", true: \"t\", 1.5f: \"f\"}}"},
        {"custom tag makes keys typed", "m: {!foo x: 1}", "{\"m\": typed{\"x\": 1}}"},
        {"binary key makes keys typed", "m: {!!binary aGk=: 1}", "{\"m\": typed{\"hi\": 1}}"},
        {"nested null key", "m: {~: a, b: c}", "{\"m\": typed{~: \"a\", \"b\": \"c\"}}"},
        {"equal typed keys: later replaces earlier", "m: {1: a, x: b, 01: c, 0x1: d}", "{\"m\": typed{1: \"d\", \"x\": \"b\"}}"},
        {"equal null keys", "m: {~: a, null: b}", "{\"m\": typed{~: \"b\"}}"},
        {"equal floats", "m: {1.0: a, 1.00: b, .nan: c, .NaN: d, 0.0: e, -0.0: f}",
         "{\"m\": typed{1f: \"b\", nanf: \"d\", -0f: \"f\"}}"},
        {"date and midnight are one key", "m: {2024-01-15: a, 2024-01-15T00:00:00Z: b}",
         "{\"m\": typed{t2024-01-15 00:00:00.0+0: \"b\"}}"},
        {"same value, other type", "m: {1: a, 1.0: b, true: c, '01': d}",
         "{\"m\": typed{1: \"a\", 1f: \"b\", true: \"c\", \"01\": \"d\"}}"},
        {"alias key meets a scalar key", "m:\n  k: 1\n  x: &s k\n  *s : 2\n", "{\"m\": {\"k\": 2, \"x\": \"k\"}}"},
        {"alias of an int as key", "a: &i 3\nm: {*i : x, y: z}", "{\"a\": 3, \"m\": typed{3: \"x\", \"y\": \"z\"}}"},
        {"entries keep their order", "z: 1\na: 2\nm: 3\n", "{\"z\": 1, \"a\": 2, \"m\": 3}"},
    };
    runTable(cases, std::size(cases));
}

// Own entries come first, then those of each source in turn, and a key already there is not
// replaced. In the first row m owns c: 3, takes b: 2 from o and only a: 1 from b, which gives c,
// b, a. The mapping's own keys decide how merged keys are read, even when a typed own key is
// written after the merge: with string keys 0x2 stays "0x2", with typed ones 1 is an int.
TEST(Decode, MergeKeys) {
    static const Case cases[] = {
        {"own entries win, earlier sources win",
         "b1: &b {a: 1, b: 1}\no1: &o {b: 2, c: 2}\nm:\n  <<: [*o, *b]\n  c: 3\n",
         "{\"b1\": {\"a\": 1, \"b\": 1}, \"o1\": {\"b\": 2, \"c\": 2}, \"m\": {\"c\": 3, \"b\": 2, \"a\": 1}}"},
        {"own entry written after the merge still wins", "<<: {a: 1, x: 9}\na: 2\n", "{\"a\": 2, \"x\": 9}"},
        {"inline mapping", "m:\n  <<: {a: 1}\n  b: 2\n", "{\"m\": {\"b\": 2, \"a\": 1}}"},
        {"tagged merge key", "m:\n  !!merge x: {a: 1}\n  b: 2\n", "{\"m\": {\"b\": 2, \"a\": 1}}"},
        {"quoted << is an ordinary key", "'<<': {a: 1}\n", "{\"<<\": {\"a\": 1}}"},
        {"empty sequence merges nothing", "<<: []\na: 1\n", "{\"a\": 1}"},
        // A mapping whose own keys are strings takes merged keys as written, as strings.
        {"merged keys as written", "m:\n  <<: {1: a, 0x2: b, ~: n, '3': c}\n  b: c\n",
         "{\"m\": {\"b\": \"c\", \"1\": \"a\", \"0x2\": \"b\", \"3\": \"c\"}}"},
        {"merged keys as written through aliases and nested merges",
         "t: &t {1: a, true: b}\nm:\n  <<: [*t, {<<: {010: c}}]\n",
         "{\"t\": typed{1: \"a\", true: \"b\"}, \"m\": {\"1\": \"a\", \"true\": \"b\", \"010\": \"c\"}}"},
        {"alias of a mapping built by a merge keeps string keys", "a: &a {<<: {1: x}}\nb: [*a]\n",
         "{\"a\": {\"1\": \"x\"}, \"b\": [{\"1\": \"x\"}]}"},
        {"typed own key before the merge: merged keys typed", "m:\n  2: b\n  <<: {1: a, '3': c}\n",
         "{\"m\": typed{2: \"b\", 1: \"a\", \"3\": \"c\"}}"},
        {"typed own key after the merge: merged keys typed", "m:\n  <<: {1: a, x: c}\n  2: b\n",
         "{\"m\": typed{2: \"b\", 1: \"a\", \"x\": \"c\"}}"},
        {"string source into typed keys", "m:\n  <<: {b: x, 1: y}\n  1: a\n",
         "{\"m\": typed{1: \"a\", \"b\": \"x\"}}"},
        {"typed source at the top: null keys dropped", "<<: {x: 1, ~: 2}\n", "{\"x\": 1}"},
        {"typed source at the top: keys as written", "<<: {1: a, 0x10: b}\n", "{\"1\": \"a\", \"0x10\": \"b\"}"},
        {"sequence of aliases", "a: &a {x: 1}\nb: &b {y: 2}\nm:\n  <<: [*a, *b]\n",
         "{\"a\": {\"x\": 1}, \"b\": {\"y\": 2}, \"m\": {\"x\": 1, \"y\": 2}}"},
        {"merged mapping is a copy", "a: &a {k: 1}\nb:\n  <<: *a\n  j: 2\n",
         "{\"a\": {\"k\": 1}, \"b\": {\"j\": 2, \"k\": 1}}"},
    };
    runTable(cases, std::size(cases));
}

// An alias means the latest anchor of that name finished before it: in [&x 1, *x], itself anchored
// as x, the inner 1 is repeated. A repeated node holds what its inner aliases meant when it was
// first read, so giving y to another node later does not change an alias of x.
TEST(Decode, Anchors) {
    static const Case cases[] = {
        {"aliases repeat the node", "a: &x {k: [1, b]}\nb: *x\nc: [*x]\n",
         "{\"a\": {\"k\": [1, \"b\"]}, \"b\": {\"k\": [1, \"b\"]}, \"c\": [{\"k\": [1, \"b\"]}]}"},
        {"later anchor overrides", "a: &x 1\nb: &x 2\nc: *x\n", "{\"a\": 1, \"b\": 2, \"c\": 2}"},
        {"inner anchor of the same name takes over", "a: &x [&x 1, *x]\nb: *x\n", "{\"a\": [1, 1], \"b\": 1}"},
        {"anchored key", "&k a: 1\nb: *k\n", "{\"a\": 1, \"b\": \"a\"}"},
        {"anchored typed top-level key keeps its type", "&k 0x10: 1\nb: *k\n", "{\"0x10\": 1, \"b\": 16}"},
        {"alias of a node built with merges, typed keys and inner aliases",
         "s: &s sk\nb: &b {q: 1}\na: &x\n  <<: *b\n  k: [*s, {n: *b}]\n  1: z\n  *s : v\nc: *x\n",
         "{\"s\": \"sk\", \"b\": {\"q\": 1}, "
         "\"a\": typed{\"k\": [\"sk\", {\"n\": {\"q\": 1}}], 1: \"z\", \"sk\": \"v\", \"q\": 1}, "
         "\"c\": typed{\"k\": [\"sk\", {\"n\": {\"q\": 1}}], 1: \"z\", \"sk\": \"v\", \"q\": 1}}"},
        {"inner alias keeps the anchor it named then", "a: &x [&y 1, *y]\nb: &y 2\nc: *x\n",
         "{\"a\": [1, 1], \"b\": 2, \"c\": [1, 1]}"},
    };
    runTable(cases, std::size(cases));

    // Each alias is a copy of its own: changing one changes nothing else.
    yaml::Decoded d = yaml::decode("a: &x {k: [1]}\nb: *x\n");
    // ASSERT, because the lines below index the mapping and dereference its nodes.
    ASSERT_EQ(d.outcome, yaml::Outcome::Mapping);
    // get_if points into the tree, so changes made through b change d itself. Entry 1 is the alias
    // and entry 0 the anchored node.
    auto& b = *d.mapping[1].second.get_if<yaml::Mapping>();
    b[0].second.get_if<yaml::Sequence>()->push_back(Node(std::string("changed")));
    EXPECT_EQ(picture(d.mapping[0].second), "{\"k\": [1]}");
    EXPECT_EQ(picture(d.mapping[1].second), "{\"k\": [1, \"changed\"]}");
}

TEST(Decode, NestedAnchors) {
    // Every level anchored under its own name: each alias repeats its own subtree.
    std::string text = "a: ";
    // Opens 3000 nested sequences, &a0 [&a1 [ and so on up to &a2999; the innermost one is empty.
    for (int i = 0; i < 3000; ++i) text += "&a" + std::to_string(i) + " [";
    text += std::string(3000, ']') + "\nb: *a0\nc: *a2990\n";
    yaml::Decoded d = yaml::decode(text);
    ASSERT_EQ(d.outcome, yaml::Outcome::Mapping);
    EXPECT_TRUE(d.mapping[1].second == d.mapping[0].second);
    // Levels 2990 to 2999 are ten sequences, hence ten pairs of brackets.
    EXPECT_EQ(picture(d.mapping[2].second), "[[[[[[[[[[]]]]]]]]]]");
}

// A second document would be missing from the written form: a text that holds one fails.
TEST(Decode, OneDocumentOnly) {
    // A start line opens another document even with nothing but a comment behind it, so the text
    // fails although no content is lost. End lines may repeat and be followed by comments, since
    // they open nothing; any content behind one fails, readable or not.
    static const Case cases[] = {
        {"start line with a comment", "a: 1\n--- # c\nb: 2\n", "FAIL"},
        {"start line with a tag", "a: 1\n--- !!map\nb: 2\n", "FAIL"},
        {"start line with a comment, nothing behind", "a: 1\n--- # c\n", "FAIL"},
        {"malformed second document", "a: 1\n--- # c\nb: [\n", "FAIL"},
        {"end line and more content", "a: 1\n...\nb: 2\n", "FAIL"},
        {"end line and malformed content", "a: 1\n...\n]]]\n", "FAIL"},
        {"control character in the second document", "a: 1\n--- # c\nb: \x01\n", "FAIL"},
        {"invalid UTF-8 behind an end line", "{a: 1}\n...\n\xff\n", "FAIL"},
        {"opening start line and a second document", "--- # c\na: 1\n---\nb: 2\n", "FAIL"},
        {"directive before the second document", "a: 1\n%YAML 1.1\n---\nb: 2\n", "FAIL"},
        {"lone CR line ends hide a start line", "a: 1\r--- # c\rb: 2\r", "FAIL"},
        {"lone CR line ends hide an end line", "a: 1\r...\rb: 2\r", "FAIL"},
        {"null first document", "--- ~\n--- # c\nb: 2\n", "FAIL"},
        // One document, opened or closed by its markers.
        {"opening start line with a comment", "--- # head\na: 1\n", "{\"a\": 1}"},
        {"opening start line with the node", "--- {a: 1}\n", "{\"a\": 1}"},
        {"directive and start line", "%YAML 1.1\n--- # c\na: 1\n", "{\"a\": 1}"},
        {"end line", "a: 1\n...\n", "{\"a\": 1}"},
        {"end line and comments", "a: 1\n... # c\n# more\n\n", "{\"a\": 1}"},
        {"repeated end lines", "a: 1\n...\n...\n", "{\"a\": 1}"},
        {"CR line ends", "--- # c\ra: 1\r...\r", "{\"a\": 1}"},
    };
    runTable(cases, std::size(cases));
    // A bad byte still fails when it stands far from the start.
    EXPECT_EQ(read("a: 1\n" + std::string(40000, '#') + "\nb: \x01\n"), "FAIL");
}

TEST(Decode, EncodingsAndLineBreaks) {
    using namespace std::string_view_literals;
    // The sv suffix keeps the NUL bytes of the UTF-16 rows, where a plain literal would end at the
    // first one. The byte order marks are literals of their own because a hex escape takes in
    // every hex digit that follows: \xbf written directly before a would swallow the a. In the
    // quoted scalar two breaks in a row fold to one newline, so x\r\r  y reads as x, newline, y.
    static const Case cases[] = {
        {"UTF-8 byte order mark", "\xef\xbb\xbf" "a: 1\n", "{\"a\": 1}"},
        {"UTF-16LE", "\xff\xfe" "a\0:\0 \0\xe9\0\n\0"sv, "{\"a\": \"\xc3\xa9\"}"},
        {"UTF-16BE", "\xfe\xff" "\0a\0:\0 \0\xe9\0\n"sv, "{\"a\": \"\xc3\xa9\"}"},
        {"line breaks in a literal scalar", "a: |\r\n  x\r  y\xc2\x85  z\r\n", "{\"a\": \"x\\ny\\nz\\n\"}"},
        {"line breaks in a quoted scalar", "a: 'x\r\r  y\xc2\x85\xc2\x85  z'\r\n", "{\"a\": \"x\\ny\\nz\"}"},
        {"escaped breaks are content", "a: \"x\\r\\ny\\N\"\n", "{\"a\": \"x\\r\\ny\\u0085\"}"},
        {"CRLF document", "a: 1\r\nb:\r\n  - x\r\n", "{\"a\": 1, \"b\": [\"x\"]}"},
    };
    runTable(cases, std::size(cases));
}

// yaml::lineBreakAt knows the breaks the reader takes: the blanks behind one are no content.
// Characters that share their first bytes with a break (U+00A0, U+2014, U+202F) are none, and
// neither is a break cut short or a lone continuation byte.
TEST(Decode, LineBreaksAsTheReaderTakesThem) {
    // The breaks come from the library's own list, as code points turned into UTF-8, so a break
    // added to that list is tested here without a change.
    std::vector<std::string> breaks;
    for (const char32_t b : yaml::LineBreaks::members) {
        std::string s;
        text::appendRune(s, b);
        breaks.push_back(s);
    }
    for (const std::string& b : breaks) {
        SCOPED_TRACE(text::quote(b));
        // The result is the length of the break in bytes, or 0 where none starts. The y behind it
        // must not be counted, and the next line puts the break at the very end of the text.
        EXPECT_EQ(yaml::lineBreakAt(b + "y", 0), b.size());
        EXPECT_EQ(yaml::lineBreakAt("x" + b, 1), b.size());
        // Two blanks follow the break in both texts. In the quoted scalar they are dropped by
        // folding, in the literal one they are the indentation; they would survive as content only
        // if the reader did not take the character as a break.
        for (const std::string& doc : {"a: 'x" + b + "  y'\n", "a: |\n  x" + b + "  y\n"}) {
            const std::string got = read(doc);
            // "FAIL" holds no blanks either, so without this check a text that does not read would
            // pass the search below.
            EXPECT_NE(got, "FAIL") << text::quote(doc);
            EXPECT_EQ(got.find("  y"), std::string::npos) << text::quote(doc) << " reads as " << got;
        }
    }
    // The opposite case shows that the search can find something: behind a character that is no
    // break the two blanks stay in the value.
    for (const std::string_view other : {"\xc2\xa0", "\xe2\x80\x94", "\xe2\x80\xaf", "\t"}) {
        SCOPED_TRACE(text::quote(other));
        EXPECT_EQ(yaml::lineBreakAt(other, 0), 0u);
        const std::string doc = "a: 'x" + std::string(other) + "  y'\n";
        EXPECT_NE(read(doc).find("  y"), std::string::npos) << text::quote(doc);
    }
    // C2 begins U+0085 and E2 80 begins U+2028; the view ends before their last byte. 85 and A8
    // are such last bytes without their start.
    for (const std::string_view cut : {"\xc2", "\xe2\x80", "\x85", "\xa8"}) EXPECT_EQ(yaml::lineBreakAt(cut, 0), 0u);
}

// A top-level key over `levels` nested block sequences.
std::string nested(std::size_t levels, std::string_view leaf = "x") {
    // nested(2) gives "a:", a line end and "  - - x": each "- " opens one more sequence on the
    // same line, so the text grows by two bytes per level instead of by a longer indentation each
    // time.
    std::string text = "a:\n  ";
    for (std::size_t i = 0; i < levels; ++i) text += "- ";
    return text.append(leaf) + "\n";
}

// The limit is 10000 levels, tried from both sides: 1 mapping + 9999 sequences passes, one
// sequence more fails. The accepted tree is then cloned, compared and destroyed, since these have
// to cope with the same depth as the reader.
TEST(Decode, NestingLimit) {
    // The document's mapping is the first level.
    yaml::Decoded ok = yaml::decode(nested(9999));
    ASSERT_EQ(ok.outcome, yaml::Outcome::Mapping);
    const Node& deep = ok.mapping[0].second;
    Node copy = deep.clone();
    EXPECT_TRUE(copy == deep);
    copy = Node();  // destroys the copy, also without recursion

    EXPECT_EQ(yaml::decode(nested(10000)).outcome, yaml::Outcome::Failure);
    EXPECT_EQ(yaml::decode(nested(20000)).outcome, yaml::Outcome::Failure);
    // Flow collections count alike.
    EXPECT_EQ(yaml::decode(nested(9989, "[[[[[[[[[[x]]]]]]]]]]")).outcome, yaml::Outcome::Mapping);
    // 1 + 9989 + 10 flow sequences makes 10000 levels and passes; with 9990 it is 10001.
    EXPECT_EQ(yaml::decode(nested(9990, "[[[[[[[[[[x]]]]]]]]]]")).outcome, yaml::Outcome::Failure);

    // An alias may not carry a node below the limit either.
    std::string anchored = "d: &deep\n  ";
    // Anchors 5000 nested sequences under d. The text from nested uses the key a, so the two can
    // be joined into one mapping without repeating a key.
    for (int i = 0; i < 5000; ++i) anchored += "- ";
    anchored += "x\n";
    // The levels above the alias and those inside its node add up: 1 + 4999 + 5000 = 10000 passes,
    // and one more level above it fails.
    EXPECT_EQ(yaml::decode(anchored + nested(4999, "*deep")).outcome, yaml::Outcome::Mapping);
    EXPECT_EQ(yaml::decode(anchored + nested(5000, "*deep")).outcome, yaml::Outcome::Failure);
}

// Three documents set the bounds: few aliases that multiply, many small ones that must pass, and
// many that make up nearly the whole tree.
TEST(Decode, AliasExpansionLimit) {
    std::string laughs = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    // Each line holds nine aliases of the line before, so a stands for 9 strings, b for 81 and i
    // for 9 to the 9th, which is 387420489, from a text of a few hundred bytes.
    for (char c = 'b'; c <= 'i'; ++c) {
        std::string prev(1, static_cast<char>(c - 1));
        laughs += std::string(1, c) + ": &" + std::string(1, c) + " [";
        for (int i = 0; i < 9; ++i) laughs += (i ? ", *" : "*") + prev;
        laughs += "]\n";
    }
    EXPECT_EQ(yaml::decode(laughs).outcome, yaml::Outcome::Failure);

    // Many aliases of a small node in a document of ordinary size pass.
    std::string many = "base: &b {x: 1}\nlist:\n";
    // Each alias adds only a one-entry mapping beside nodes written out in the same item, so the
    // tree stays in proportion to the text.
    for (int i = 0; i < 2000; ++i) many += "  - {name: n" + std::to_string(i) + ", v: *b}\n";
    EXPECT_EQ(yaml::decode(many).outcome, yaml::Outcome::Mapping);

    // Aliases that make up nearly all decoded nodes fail once past a thousand nodes.
    std::string dense = "base: &b [0";
    // 500 numbers repeated by 500 aliases make 250000 items, although each alias is expanded only
    // once and nothing multiplies from level to level.
    for (int i = 1; i < 500; ++i) dense += ", " + std::to_string(i);
    dense += "]\nlist: [";
    for (int i = 0; i < 500; ++i) dense += i ? ", *b" : "*b";
    EXPECT_EQ(yaml::decode(dense + "]\n").outcome, yaml::Outcome::Failure);
}

// The written form of a document may take sixteen times its text plus 1 MiB at most.
std::size_t writtenBound(const std::string& text) { return 16 * text.size() + (std::size_t{1} << 20); }

// A count of zero or less gives an empty string.
std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// `levels` flow mappings, each under the key a, around the value.
std::string flowMappings(int levels, std::string_view value) {
    // flowMappings(2, "x") gives {a: {a: x}}, five bytes of text per level.
    return repeat("{a: ", levels) + std::string(value) + std::string(static_cast<std::size_t>(levels), '}');
}

TEST(Decode, WrittenSizeBound) {
    // With 64 KiB the bound is easy to work out: sixteen times the text is about 1 MiB, plus 1 MiB
    // makes about 2 MiB, or 32 copies. 20 aliases and the anchored node are 21 copies and fit; 40
    // aliases make 41 and do not.
    const std::string longText(64 * 1024, 'x');
    const struct {
        const char* name;
        // std::function because each lambda has its own type. Some hold longText by reference, so
        // it has to be declared before the table and outlive it.
        std::function<std::string(int)> doc;
        int fits, exceeds;  // a size that stays within the bound, one that would exceed it
    } cases[] = {
        {"aliases of a long scalar", [&](int n) { return "a: &a " + longText + "\nb: [" + repeat("*a, ", n) + "]\n"; },
         20, 40},
        {"aliases of a collection holding a long scalar",
         [&](int n) { return "a: &a {k: [" + longText + "]}\nb: [" + repeat("*a, ", n) + "]\n"; }, 20, 40},
        {"aliases of a long key",
         [&](int n) { return "a: &k " + longText + "\nb: [" + repeat("{*k : 1}, ", n) + "]\n"; }, 20, 40},
        // Each level indents four more columns: the text grows linearly, the written form
        // quadratically.
        {"flow mappings nested deep", [](int n) { return "a: " + flowMappings(n, "x") + "\n"; }, 500, 2000},
        {"many lines deep down",
         [](int n) { return "a: " + flowMappings(n, "\"" + repeat("x\\n", 20000) + "\"") + "\n"; }, 10, 100},
    };
    // For mappings nested deep the indentation adds up to about 2*n*n bytes: 500 levels write some
    // 500 thousand and fit, 2000 levels write some 8 million against a bound of about 1.2 million.
    for (const auto& c : cases) {
        const std::string fits = c.doc(c.fits);
        yaml::Decoded d = yaml::decode(fits);
        ASSERT_EQ(d.outcome, yaml::Outcome::Mapping) << c.name;
        // Measures what the writer really produces, so the reader's estimate cannot accept a
        // document whose written form breaks the bound.
        EXPECT_LE(yaml::encode(d.mapping).size(), writtenBound(fits)) << c.name;
        EXPECT_EQ(yaml::decode(c.doc(c.exceeds)).outcome, yaml::Outcome::Failure) << c.name;
    }
    // A block sequence nested to the limit is written on one line: no excessive expansion.
    EXPECT_EQ(yaml::decode(nested(9999)).outcome, yaml::Outcome::Mapping);
    // Line breaks of a quoted string take no indentation, deep down as anywhere.
    for (const char* lineBreak : {"a \\n", "a\\L", "a\\P"}) {
        // 20000 breaks at 100 levels would add about 8 MB if each were followed by 400 columns of
        // indentation, far past the bound of some 2.3 MB. The row of many lines with the same
        // counts fails for that reason.
        const std::string deepQuoted = "a: " + flowMappings(100, "\"" + repeat(lineBreak, 20000) + "\"") + "\n";
        yaml::Decoded d = yaml::decode(deepQuoted);
        ASSERT_EQ(d.outcome, yaml::Outcome::Mapping) << lineBreak;
        const std::string written = yaml::encode(d.mapping);
        // The written form is a larger text with limits of its own to meet, so it has to read back
        // as well.
        EXPECT_EQ(yaml::decode(written).outcome, yaml::Outcome::Mapping) << lineBreak;
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers through these macros, Clang through __has_feature, so both ways are
// asked.
#define SANITIZED_ADDRESS_SPACE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The inner #if stands apart from the #elif because a preprocessor that lacks __has_feature could
// not parse the call, even behind a defined() test in the same condition.
#define SANITIZED_ADDRESS_SPACE 1
#endif
#endif

// The sanitizer reserves its address space up front: a limit on it says nothing there.
#if defined(__linux__) && !defined(SANITIZED_ADDRESS_SPACE)
#define ADDRESS_SPACE_LIMITS 1
// The first field of statm is the size of the whole address space in pages: 1000 pages of 4096
// bytes give 4096000. If it cannot be read, pages stays 0.
std::size_t addressSpaceNow() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Reads the text in a child process whose address space may grow by `room` bytes at most.
// The child's status: 0 out of memory, 1 a reader failure, 2 a document read.
[[maybe_unused]] int decodeUnderCap(const std::string& text, std::size_t room) {
    // The limit is set in a child because it could not be lifted again for the tests that follow.
    // The text is built before the fork, so it already counts as used and does not eat into the
    // room.
    const pid_t pid = fork();
    if (pid == 0) {
        rlimit cap{};
        // The limit covers the whole address space, not its growth, so what is in use now has to
        // be added. Setting the hard limit too keeps the process from raising it again.
        cap.rlim_cur = cap.rlim_max = addressSpaceNow() + room;
        // A status of its own, so that a limit that was not set is never taken for one of the
        // three results.
        if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(3);
        int status = 4;
        try {
            status = yaml::decode(text).outcome == yaml::Outcome::Failure ? 1 : 2;
        } catch (const std::bad_alloc&) {
            status = 0;
        }
        // Ends the child here without running exit handlers or flushing buffers inherited from the
        // parent. Returning instead would let a second copy of the test program run the remaining
        // tests.
        _exit(status);
    }
    int wait = 0;
    if (pid < 0 || waitpid(pid, &wait, 0) != pid) return -1;
    // A child ended by a signal has no exit status and gives -1, as a failed fork does, so a crash
    // cannot match an expected 0 or 2.
    return WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
}
#endif

// libyaml running out of memory is out of memory, never a text that does not read.
TEST(Decode, LibyamlOutOfMemory) {
#if !defined(ADDRESS_SPACE_LIMITS)
    GTEST_SKIP() << "needs an address-space limit that the allocator honours";
#else
    // 2 MiB, four times the 512 KiB of room given first, so a buffer for the whole scalar cannot
    // fit.
    const std::string scalar(2 << 20, 'x');
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"long plain scalar", "a: " + scalar + "\n"},
        {"long double-quoted scalar", "a: \"" + scalar + "\"\n"},
        {"long block scalar", "a: |\n  " + scalar + "\n"},
        {"long key", "? " + scalar + "\n: 1\n"},
    };
    for (const auto& c : cases) {
        // libyaml collects the scalar in a buffer of its own before handing it over.
        EXPECT_EQ(decodeUnderCap(c.text, 512 << 10), 0) << c.name;
        // The same text with 64 MiB of room must read, which shows that the result above came from
        // the limit and not from the text.
        EXPECT_EQ(decodeUnderCap(c.text, 64 << 20), 2) << c.name << " with room to spare";
    }
#endif
}

// Repeated keys have to be found at any distance and in mappings of any size: key123 stands some
// 20000 entries before its repetition. The nested mapping does the same with a hundred keys
// between, the second k being quoted.
TEST(Decode, LargeMappings) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "key" + std::to_string(i) + ": v\n";
    yaml::Decoded d = yaml::decode(text);
    ASSERT_EQ(d.outcome, yaml::Outcome::Mapping);
    EXPECT_EQ(d.mapping.size(), 20000u);
    EXPECT_EQ(d.mapping[19999].first, "key19999");
    EXPECT_EQ(yaml::decode(text + "key123: again\n").outcome, yaml::Outcome::Failure);
    std::string nestedKeys = "m:\n  k: 1\n";
    for (int i = 0; i < 100; ++i) nestedKeys += "  n" + std::to_string(i) + ": 1\n";
    EXPECT_EQ(yaml::decode(nestedKeys).outcome, yaml::Outcome::Mapping);
    EXPECT_EQ(yaml::decode(nestedKeys + "  'k': 2\n").outcome, yaml::Outcome::Failure);
}

// Trees of every shape are taken apart without recursion: deep chains through sequence
// items, mapping values, and the keys and values of mappings with typed keys.
TEST(Node, TeardownOfDeepTrees) {
    // Five times the depth that decode accepts, which is why the trees are built by hand. One
    // stack frame or more per level could exhaust the stack.
    constexpr int depth = 50000;
    // The shape shifts the order of the four kinds, so each is the outermost once: the last i is
    // 49999, which leaves 3 when divided by 4, so shape 0 ends with the default case and shape 1
    // with a sequence.
    for (int shape = 0; shape < 4; ++shape) {
        // Each turn of the outer loop destroys the finished tree when n goes out of scope; that
        // destruction is the test, which passes by not crashing.
        Node n(std::string("leaf"));
        for (int i = 0; i < depth; ++i) {
            // A second child beside the deep one, so that most levels have more than a single node
            // to take apart.
            Node sibling(std::int64_t{i});
            switch ((shape + i) % 4) {
                case 0: {
                    yaml::Sequence s;
                    // n is moved into the new parent and then assigned that parent, so the tree
                    // grows from the leaf outwards and nothing is copied.
                    s.push_back(std::move(n));
                    s.push_back(std::move(sibling));
                    n = Node(std::move(s));
                    break;
                }
                case 1: {
                    yaml::Mapping m;
                    m.emplace_back("k", std::move(n));
                    m.emplace_back("j", std::move(sibling));
                    n = Node(std::move(m));
                    break;
                }
                case 2: {
                    yaml::TypedMapping t;
                    // Here the chain runs through the key, and the sibling is the value.
                    t.emplace_back(std::move(n), std::move(sibling));
                    n = Node(std::move(t));
                    break;
                }
                default: {
                    yaml::TypedMapping t;
                    // decode refuses a collection as a key, but a tree built by hand may hold one,
                    // and it has to be destroyed as well. The chain goes on through the value.
                    yaml::Sequence key;
                    key.push_back(Node(std::int64_t{i}));
                    t.emplace_back(Node(std::move(key)), std::move(n));
                    n = Node(std::move(t));
                    break;
                }
            }
        }
    }
    // Assigning a node its own descendant keeps the descendant.
    yaml::Decoded d = yaml::decode("a: {b: {c: [1, {d: x}]}}\n");
    ASSERT_EQ(d.outcome, yaml::Outcome::Mapping);
    Node& a = d.mapping[0].second;
    // The source lies inside the tree that the assignment replaces, so it has to be taken out
    // before the old content is destroyed. a was {b: {c: ...}} and becomes the mapping under b.
    a = std::move(a.get_if<yaml::Mapping>()->front().second);
    EXPECT_EQ(picture(a), "{\"c\": [1, {\"d\": \"x\"}]}");
}

TEST(Node, CloneAndEquality) {
    yaml::Decoded d = yaml::decode("a: {k: [1, 1.5, x, ~, true, 2024-01-15]}\nb: {1: a}\nc: .nan\n");
    ASSERT_EQ(d.outcome, yaml::Outcome::Mapping);
    yaml::Mapping copy;
    for (const auto& e : d.mapping) copy.emplace_back(e.first, e.second.clone());
    EXPECT_TRUE(copy == d.mapping);  // NaN equals NaN
    // Changes a key, not a value, from 1 to 2: the inequality below shows both that typed keys are
    // compared and that the clone shares nothing with d here.
    copy[1].second.get_if<yaml::TypedMapping>()->front().first = Node(std::int64_t{2});
    EXPECT_FALSE(copy == d.mapping);
    // Nodes compare by kind first, so the int 1 is not the float 1.0. The next line is stricter
    // than == on doubles, which takes 0.0 and -0.0 as equal; as mapping keys the two do count as
    // one.
    EXPECT_FALSE(Node(std::int64_t{1}) == Node(1.0));
    EXPECT_FALSE(Node(0.0) == Node(-0.0));
}

}  // namespace
