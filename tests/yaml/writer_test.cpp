// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "yaml/yaml.hpp"

namespace {

using yaml::Mapping;
using yaml::Node;
using yaml::Sequence;
using yaml::Timestamp;
using yaml::TypedMapping;

Node S(std::string s) { return Node(std::move(s)); }
Node I(std::int64_t i) { return Node(i); }

// The fold over the comma operator appends the items from left to right, so the sequence keeps the
// argument order. With no items the fold does nothing and Seq() gives an empty sequence.
// Forwarding lets a temporary Node be moved in rather than copied.
template <class... V>
Node Seq(V&&... items) {
    Sequence s;
    (s.push_back(std::forward<V>(items)), ...);
    return Node(std::move(s));
}

// Alternating keys and values.
Mapping Map() { return {}; }
// Each call takes one pair off the front and recurses on the rest until the overload without
// arguments ends it, so an odd number of arguments does not compile.
template <class... Rest>
Mapping Map(std::string key, Node value, Rest&&... rest) {
    // The pair of this call goes in before the tail, which leaves the entries in argument order.
    // Nothing is sorted or merged here; the sorted output that the tests expect is the work of the
    // writer.
    Mapping m;
    m.emplace_back(std::move(key), std::move(value));
    Mapping tail = Map(std::forward<Rest>(rest)...);
    for (auto& e : tail) m.push_back(std::move(e));
    return m;
}

// The encoder takes a mapping, so a single value is tested under the key k. That is why the
// expected texts start with "k: " and why block lines below it are indented by four columns.
std::string encodeValue(Node value) { return yaml::encode(Map("k", std::move(value))); }

// The cases are grouped by the form a text must take: plain, double quotes where the bare text
// could read as another type, single quotes where it could read as YAML syntax, escapes for
// control characters, a literal block for line breaks, and base64 for bytes that are not UTF-8.
// Base64 outranks the others: "a\nb\xff" holds a line break and still becomes !!binary.
TEST(Writer, StringForms) {
    // A literal block's header carries what its lines cannot show. The sign tells of the final
    // breaks: "a\nb" gets -, "a\nb\n" gets none, "a\nb\n\n" gets +. A digit gives the indentation
    // when the first line is empty or starts with a blank: " a\nb" is written |4-, as a reader
    // would otherwise take five columns from its first line. A lone "\n" needs + too, since a
    // block of nothing but empty lines reads as an empty string without it.
    const struct {
        // Both columns are std::string, so a value can hold a NUL byte when it is built with a
        // length, as the case of eight control characters is. A literal is split where a letter
        // such as b follows a hex escape, because the escape would otherwise take that letter as a
        // further digit.
        std::string value, want;
    } cases[] = {
        // plain
        {"hello world", "k: hello world\n"},
        {"-x", "k: -x\n"},
        {"a:b", "k: a:b\n"},
        {"a#b", "k: a#b\n"},
        {"?x", "k: ?x\n"},
        {"it's", "k: it's\n"},
        {"1:60", "k: 1:60\n"},  // no sexagesimal group of 60
        {"\xc3\xa9t\xc3\xa9", "k: \xc3\xa9t\xc3\xa9\n"},
        {"x\xc2\xa0", "k: x\xc2\xa0\n"},  // U+00A0 is no blank
        // texts that read as other types, and the YAML 1.1 forms
        {"", "k: \"\"\n"},
        {"null", "k: \"null\"\n"},
        {"~", "k: \"~\"\n"},
        {"True", "k: \"True\"\n"},
        {"yes", "k: \"yes\"\n"},
        {"No", "k: \"No\"\n"},
        {"on", "k: \"on\"\n"},
        {"OFF", "k: \"OFF\"\n"},
        {"y", "k: \"y\"\n"},
        {"1:20", "k: \"1:20\"\n"},
        {"12:30:45", "k: \"12:30:45\"\n"},
        // YAML 1.1 reads these as base 60 (1:59 is 119, 10:50:30 is 39030): every group of
        // 00 to 59, of one digit or two, a sign, underscores and a fraction.
        {"1:59", "k: \"1:59\"\n"},
        {"10:50:30", "k: \"10:50:30\"\n"},
        {"1:5", "k: \"1:5\"\n"},
        {"0:00", "k: \"0:00\"\n"},
        {"59:59:59", "k: \"59:59:59\"\n"},
        {"-1:30", "k: \"-1:30\"\n"},
        {"+190:20:30", "k: \"+190:20:30\"\n"},
        {"1_000:45", "k: \"1_000:45\"\n"},
        {"1:30.5", "k: \"1:30.5\"\n"},
        {"1:30.", "k: \"1:30.\"\n"},
        {"1:2:3:4:5", "k: \"1:2:3:4:5\"\n"},
        // not base 60: plain
        {"1:61", "k: 1:61\n"},
        {"10:50:60", "k: 10:50:60\n"},
        {"1:590", "k: 1:590\n"},
        {"1:", "k: '1:'\n"},
        {":30", "k: :30\n"},
        {"1::30", "k: 1::30\n"},
        {"1:30:", "k: '1:30:'\n"},
        {"a1:30", "k: a1:30\n"},
        {"1:3a", "k: 1:3a\n"},
        {"08", "k: \"08\"\n"},
        {"1e3", "k: \"1e3\"\n"},
        {"0x1F", "k: \"0x1F\"\n"},
        {"-.inf", "k: \"-.inf\"\n"},
        {"2024-01-15", "k: \"2024-01-15\"\n"},
        {"12345", "k: \"12345\"\n"},
        {"<<", "k: \"<<\"\n"},
        // every number form, also those the reader keeps as strings
        {"_1", "k: \"_1\"\n"},
        {"_0x1F", "k: \"_0x1F\"\n"},
        {"._5", "k: \"._5\"\n"},
        {".5_", "k: \".5_\"\n"},
        {"1e400", "k: \"1e400\"\n"},
        {"-1e400", "k: \"-1e400\"\n"},
        {"0x10000000000000000", "k: \"0x10000000000000000\"\n"},
        {"-0x8000000000000001", "k: \"-0x8000000000000001\"\n"},
        {"+0o_7", "k: \"+0o_7\"\n"},
        {"0x", "k: 0x\n"},
        {"1e", "k: 1e\n"},
        {"_", "k: _\n"},
        {"1.2.3", "k: 1.2.3\n"},
        // single-quoted
        {"- x", "k: '- x'\n"},
        {"-", "k: '-'\n"},
        {": x", "k: ': x'\n"},
        {"? x", "k: '? x'\n"},
        {"a: b", "k: 'a: b'\n"},
        {"a:", "k: 'a:'\n"},
        {"a #b", "k: 'a #b'\n"},
        {"#x", "k: '#x'\n"},
        {"@x", "k: '@x'\n"},
        {"*x", "k: '*x'\n"},
        {"{x}", "k: '{x}'\n"},
        {"---x", "k: '---x'\n"},
        {"...", "k: '...'\n"},
        {"'x", "k: '''x'\n"},
        {"\"x", "k: '\"x'\n"},
        {" x", "k: ' x'\n"},
        {"x ", "k: 'x '\n"},
        // U+2028 and U+2029 as they are, nothing added after them
        {"a\xe2\x80\xa8" "b", "k: 'a\xe2\x80\xa8" "b'\n"},
        {"\xe2\x80\xa9" "a\xe2\x80\xa9\xe2\x80\xa8", "k: '\xe2\x80\xa9" "a\xe2\x80\xa9\xe2\x80\xa8'\n"},
        {"a\xe2\x80\xa8---", "k: 'a\xe2\x80\xa8---'\n"},
        {"a\xe2\x80\xa8...x", "k: 'a\xe2\x80\xa8...x'\n"},
        // a document marker at the start of the line would end the document
        {"a\xe2\x80\xa8--- b", "k: \"a\\L--- b\"\n"},
        {"a\xe2\x80\xa9...\xe2\x80\xa8", "k: \"a\\P...\\L\"\n"},
        // U+2014 and U+00A0 share their lead bytes with U+2028 and U+0085
        {"a: \xe2\x80\x94'\xc2\xa0", "k: 'a: \xe2\x80\x94''\xc2\xa0'\n"},
        // double-quoted with escapes
        {"a\tb", "k: \"a\\tb\"\n"},
        {"a\r\nb\r\n", "k: \"a\\r\\nb\\r\\n\"\n"},
        {"a\xc2\x85" "b", "k: \"a\\Nb\"\n"},
        {"a\xe2\x80\xa8 b", "k: \"a\\L b\"\n"},
        {"a\xe2\x80\xa9 b", "k: \"a\\P b\"\n"},
        {std::string("\x00\x07\x08\x0b\x0c\x1b\x7f\x01", 8), "k: \"\\0\\a\\b\\v\\f\\e\\x7F\\x01\"\n"},
        {"\xef\xbb\xbfx", "k: \"\\uFEFFx\"\n"},
        {"\xc2\x9f", "k: \"\\x9F\"\n"},
        {"smile \xf0\x9f\x98\x80 \xc3\xa9", "k: \"smile \\U0001F600 \xc3\xa9\"\n"},
        {"tab\t\"q\" \\", "k: \"tab\\t\\\"q\\\" \\\\\"\n"},
        {"\xe2\x80\x94\t\xc2\xa0\"", "k: \"\xe2\x80\x94\\t\xc2\xa0\\\"\"\n"},
        // literal blocks
        {"a\nb", "k: |-\n    a\n    b\n"},
        {"a\nb\n", "k: |\n    a\n    b\n"},
        {"a\nb\n\n", "k: |+\n    a\n    b\n\n"},
        {"a\n\nb", "k: |-\n    a\n\n    b\n"},
        {" a\nb", "k: |4-\n     a\n    b\n"},
        {"\na", "k: |4-\n\n    a\n"},
        {"\n", "k: |4+\n\n"},
        {"a\n b\n", "k: |\n    a\n     b\n"},
        {"a\n\tb", "k: |-\n    a\n    \tb\n"},
        {"\ta\nb", "k: |4-\n    \ta\n    b\n"},  // a leading tab is no indentation
        {"a\xe2\x80\xa8" "b\nc", "k: |-\n    a\xe2\x80\xa8    b\n    c\n"},
        {"\xe2\x80\x94" "a\xc2\xa0\nb\xe2\x80\x94\n", "k: |\n    \xe2\x80\x94" "a\xc2\xa0\n    b\xe2\x80\x94\n"},
        {"a \nb", "k: \"a \\nb\"\n"},  // a space before a line break
        {"a\nb ", "k: \"a\\nb \"\n"},  // a space at the end
        {"a\nb\x01", "k: \"a\\nb\\x01\"\n"},
        {"a\r\nb", "k: \"a\\r\\nb\"\n"},
        {"a\nb\xc2\x85", "k: \"a\\nb\\N\"\n"},
        // invalid UTF-8: base64 of 68 characters on the line, of 72 as a block
        {"\xff", "k: !!binary /w==\n"},
        {"a\nb\xff", "k: !!binary YQpi/w==\n"},  // whatever came before
        {std::string(51, '\xff'), "k: !!binary " + std::string(68, '/') + "\n"},
        {std::string(52, '\xff'),
         "k: !!binary |\n    " + std::string(69, '/') + "w\n    ==\n"},
    };
    // The last two binary cases stand on either side of the one-line limit. 51 bytes are 17 groups
    // of three and make 68 characters. 52 bytes leave one byte over, whose group is /w==, and make
    // 72; the block breaks them after 70, which leaves == for the second line.
    for (const auto& c : cases) EXPECT_EQ(encodeValue(S(c.value)), c.want) << "value: " << c.value;
}

TEST(Writer, ScalarsOtherThanStrings) {
    const auto inf = std::numeric_limits<double>::infinity();
    // The floats pin the shortest digits that read back as the same double, and where the exponent
    // form begins: 999999 is written out but 1000000 is 1e+06, and 0.0001 is written out but
    // 0.00001 is 1e-05. A whole number gets no fraction, so 1.0 gives the text 1, and negative
    // zero keeps its sign.
    const struct {
        double value;
        std::string want;
    } floats[] = {
        {1.0, "1"}, {1.5, "1.5"}, {0.1, "0.1"}, {-2.25, "-2.25"}, {0.0, "0"}, {-0.0, "-0"},
        {1e6, "1e+06"}, {1e-5, "1e-05"}, {0.0001, "0.0001"}, {0.00012345, "0.00012345"},
        {123456.0, "123456"}, {999999.0, "999999"}, {100000.5, "100000.5"}, {1234567.0, "1.234567e+06"},
        {-1234567.0, "-1.234567e+06"}, {1e21, "1e+21"}, {1e100, "1e+100"}, {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"}, {0.30000000000000004, "0.30000000000000004"},
        {inf, ".inf"}, {-inf, "-.inf"}, {std::numeric_limits<double>::quiet_NaN(), ".nan"},
    };
    // Comparing the written text also covers the NaN case, where comparing the doubles would fail
    // because NaN is unequal to itself.
    for (const auto& c : floats) EXPECT_EQ(encodeValue(Node(c.value)), "k: " + c.want + "\n") << c.want;

    EXPECT_EQ(encodeValue(Node(nullptr)), "k: null\n");
    EXPECT_EQ(encodeValue(Node(true)), "k: true\n");
    EXPECT_EQ(encodeValue(Node(false)), "k: false\n");
    EXPECT_EQ(encodeValue(I(0)), "k: 0\n");
    EXPECT_EQ(encodeValue(I(-42)), "k: -42\n");
    // The two ends of the integer range: the smallest signed value, whose magnitude has no
    // positive int64 counterpart, and below it the largest unsigned value, which does not fit a
    // signed integer.
    EXPECT_EQ(encodeValue(I(std::numeric_limits<std::int64_t>::min())), "k: -9223372036854775808\n");
    EXPECT_EQ(encodeValue(Node(std::numeric_limits<std::uint64_t>::max())), "k: 18446744073709551615\n");

    // The number after the seconds is nanoseconds, written without trailing zeros: 500000000 gives
    // .5 and 1000 gives .000001. The next is the zone offset in seconds: 19800 is 5 * 3600 + 30 *
    // 60, thus +05:30, and 0 is written Z. A timestamp whose last field is true still gets its
    // full time of day, and the year is padded to four digits.
    const struct {
        Timestamp t;
        std::string want;
    } times[] = {
        {{2024, 1, 15, 10, 30, 5, 0, 0, false}, "2024-01-15T10:30:05Z"},
        {{2024, 1, 15, 10, 30, 5, 500000000, 0, false}, "2024-01-15T10:30:05.5Z"},
        {{2024, 1, 15, 10, 30, 5, 123456789, 0, false}, "2024-01-15T10:30:05.123456789Z"},
        {{2024, 1, 15, 10, 30, 5, 1000, 0, false}, "2024-01-15T10:30:05.000001Z"},
        {{2024, 12, 31, 23, 59, 59, 0, 19800, false}, "2024-12-31T23:59:59+05:30"},
        {{2024, 2, 29, 0, 0, 0, 0, -18000, false}, "2024-02-29T00:00:00-05:00"},
        {{2024, 1, 15, 0, 0, 0, 0, 0, true}, "2024-01-15T00:00:00Z"},
        {{5, 3, 4, 1, 2, 3, 0, 0, false}, "0005-03-04T01:02:03Z"},
    };
    for (const auto& c : times) EXPECT_EQ(encodeValue(Node(c.t)), "k: " + c.want + "\n") << c.want;
}

TEST(Writer, Keys) {
    // The two lengths on either side of the limit for a key written as "key: value". At 129
    // characters the key takes the explicit form, with "? " before it and the value after ":" on a
    // line of its own.
    const std::string k128(128, 'a'), k129(129, 'b');
    EXPECT_EQ(yaml::encode(Map(k128, I(1))), k128 + ": 1\n");
    EXPECT_EQ(yaml::encode(Map(k129, I(1))), std::string("? ").append(k129) + "\n: 1\n");
    // Quoting does not count towards the length.
    EXPECT_EQ(yaml::encode(Map(std::string(127, ' ') + "x", I(1))), std::string("'").append(127, ' ').append("x': 1\n"));
    // The three keys come out sorted with the empty one first. Each is quoted, since bare they
    // would read as null, an integer and a boolean.
    EXPECT_EQ(yaml::encode(Map("1", I(1), "true", I(2), "", I(3))), "\"\": 3\n\"1\": 1\n\"true\": 2\n");
    // A key that holds a line break is explicit whatever its length. The same goes for the
    // carriage return and for U+2028 below, although both of those keys are written on one line.
    EXPECT_EQ(yaml::encode(Map("a\nb", S("v"))), "? |-\n    a\n    b\n: v\n");
    EXPECT_EQ(yaml::encode(Map("a\rb", S("v"))), "? \"a\\rb\"\n: v\n");
    EXPECT_EQ(yaml::encode(Map("a\xe2\x80\xa8" "b", S("v"))), "? 'a\xe2\x80\xa8" "b'\n: v\n");
    // A plain "<<" would be a merge key.
    EXPECT_EQ(yaml::encode(Map("<<", S("v"), "_1", S("w"))), "\"<<\": v\n\"_1\": w\n");
    EXPECT_EQ(yaml::encode(Map("\xff", S("v"))), "!!binary /w==: v\n");
    // The form is chosen from the base64 text and not from the bytes: 61 0a ff becomes YQr/, which
    // holds no line break, so the key stays in the short form.
    EXPECT_EQ(yaml::encode(Map("a\n\xff", S("v"))), "!!binary YQr/: v\n");  // one line as base64
    // 52 bytes need 72 characters of base64, which go into a block as they do for a value, and a
    // block as a key must be explicit.
    EXPECT_EQ(yaml::encode(Map(std::string(52, '\xff'), S("v"))),
              "? !!binary |\n    " + std::string(69, '/') + "w\n    ==\n: v\n");
    // Collection values of an explicit key start on the ":" line.
    EXPECT_EQ(yaml::encode(Map(k129, Node(Map("x", I(1), "z", I(2))))), std::string("? ").append(k129) + "\n:   x: 1\n    z: 2\n");
    EXPECT_EQ(yaml::encode(Map(k129, Seq(I(1), I(2)))), std::string("? ").append(k129) + "\n:   - 1\n    - 2\n");
    // An empty sequence has the flow form [], so it follows ":" after one space, while the items
    // of a filled one are padded to the next indentation column.
    EXPECT_EQ(yaml::encode(Map(k129, Seq())), std::string("? ").append(k129) + "\n: []\n");
    EXPECT_EQ(yaml::encode(Map(k129, S("a\nb"))), std::string("? ").append(k129) + "\n: |-\n    a\n    b\n");
    // Inside a sequence item the key and the ":" share the item's column.
    EXPECT_EQ(yaml::encode(Map("s", Seq(Node(Map(k129, Node(Map("x", I(1)))))))),
              "s:\n    - ? " + k129 + "\n      : x: 1\n");
}

TEST(Writer, NestedLayout) {
    // The entries are given out of order on purpose of the check: "top" comes before "after" here
    // and after it in the expected text, and the same holds for "name", "image", "ports" and "env"
    // inside the item.
    Mapping doc = Map(
        "top", Node(Map(
            "inner", Node(Map("leaf", I(1))),
            "list", Seq(
                S("scalar"),
                Node(Map("name", S("x"), "image", S("y"), "ports", Seq(I(80), I(443)), "env", Node(Map("A", S("1"))))),
                Seq(S("p"), Seq(S("q"), S("r")), Node(Map("m", I(1), "o", I(2)))),
                Seq(),
                Node(Mapping{}),
                S("l1\nl2\n"),
                S(" lead\nx"),
                Node(Map("text", S(" lead\nx"), "z", S("end"))),
                Seq(S(" lead\nx"))),
            "empty", Node(Mapping{}),
            "none", Seq())),
        "after", S("v"));
    // A dash takes two columns, and the children of a mapping go to the next multiple of four. The
    // item under list has its dash at column 8 and its keys at 10, so the entries of env and ports
    // stand at 12. The digit in |2- counts from the parent's column: under text the block stands
    // at 12 and the key at 10. The line " lead" keeps its own space after that indentation.
    const std::string want =
        "after: v\n"
        "top:\n"
        "    empty: {}\n"
        "    inner:\n"
        "        leaf: 1\n"
        "    list:\n"
        "        - scalar\n"
        "        - env:\n"
        "            A: \"1\"\n"
        "          image: \"y\"\n"
        "          name: x\n"
        "          ports:\n"
        "            - 80\n"
        "            - 443\n"
        "        - - p\n"
        "          - - q\n"
        "            - r\n"
        "          - m: 1\n"
        "            o: 2\n"
        "        - []\n"
        "        - {}\n"
        "        - |\n"
        "          l1\n"
        "          l2\n"
        "        - |2-\n"
        "           lead\n"
        "          x\n"
        "        - text: |2-\n"
        "             lead\n"
        "            x\n"
        "          z: end\n"
        "        - - |2-\n"
        "             lead\n"
        "            x\n"
        "    none: []\n";
    EXPECT_EQ(yaml::encode(doc), want);
    EXPECT_EQ(yaml::encode(Mapping{}), "{}\n");
}

TEST(Writer, TypedMappingKeys) {
    TypedMapping t;
    // The value is the size of the mapping before the insertion, so it numbers the keys in the
    // order they were added. In the expected text it tells apart the keys that are written alike,
    // such as the three 1 keys.
    auto add = [&](Node key) { t.emplace_back(std::move(key), I(static_cast<std::int64_t>(t.size()))); };
    add(S("b"));
    add(Node(nullptr));
    add(I(2));
    add(Node(true));
    add(Node(1.5));
    add(Node(std::uint64_t{1}));
    add(I(1));
    add(Node(false));
    add(Node(Timestamp{2024, 1, 15, 0, 0, 0, 0, 0, true}));
    add(S("a"));
    add(I(1));  // equal to the other integer 1: keeps its place after it
    add(Node(-std::numeric_limits<double>::infinity()));
    add(S("c d: e"));
    add(Seq());
    // Booleans are sorted among the numbers, false where 0 would stand and true just ahead of the
    // integers 1. Signed 1 comes before unsigned 1, and the two signed ones keep their order, 6
    // then 10. After the numbers come null, the strings, the timestamp and the sequence.
    EXPECT_EQ(yaml::encode(Map("k", Node(std::move(t)))),
              "k:\n"
              "    -.inf: 11\n"
              "    false: 7\n"
              "    true: 3\n"
              "    1: 6\n"
              "    1: 10\n"
              "    1: 5\n"
              "    1.5: 4\n"
              "    2: 2\n"
              "    null: 1\n"
              "    a: 9\n"
              "    b: 0\n"
              "    'c d: e': 12\n"
              "    2024-01-15T00:00:00Z: 8\n"
              "    []: 13\n");

    // A collection as a key is never read, but a built tree still has a written form.
    TypedMapping c;
    // The sequence is added first but is written after the string z. As a key it starts on the "?"
    // line, padded to column 8 so that its second item lines up below the first.
    c.emplace_back(Seq(I(1), Node(Map("a", I(2)))), S("v"));
    c.emplace_back(S("z"), I(3));
    EXPECT_EQ(yaml::encode(Map("k", Node(std::move(c)))),
              "k:\n"
              "    z: 3\n"
              "    ?   - 1\n"
              "        - a: 2\n"
              "    : v\n");
}

TEST(Writer, KeysInWrittenOrder) {
    EXPECT_EQ(yaml::encode(Map("type", I(1), "kind", I(2), "stringData", I(3), "apiVersion", I(4), "metadata", I(5),
                               "data", I(6))),
              "apiVersion: 4\ndata: 6\nkind: 2\nmetadata: 5\nstringData: 3\ntype: 1\n");
    EXPECT_EQ(yaml::encode(Map("item10", I(1), "item9", I(2), "Item", I(3), "item2", I(4))),
              "Item: 3\nitem2: 4\nitem9: 2\nitem10: 1\n");
}

// A string of exactly the size from which encodePieces moves a plain string.
std::string large(char c, std::size_t extra = 0) { return std::string(yaml::kLargePiece + extra, c); }

// Where the text of every string of at least kLargePiece bytes in a tree lies, keys included,
// with the text. (A piece is the tree's string only where both agree: the writer frees the
// strings it copies, and a later piece may be given the same address.)
using Buffers = std::map<const char*, std::string>;
// Walks the tree and records address and text of the strings that are long enough. It has to run
// before the tree is handed to the writer. An address stays valid as proof because moving a
// std::string with a heap buffer passes that buffer on, while a copy gets another one.
void largeBuffers(const Node& n, Buffers& out) {
    if (const auto* s = n.get_if<std::string>()) {
        if (s->size() >= yaml::kLargePiece) out.emplace(s->data(), *s);
    } else if (const auto* q = n.get_if<Sequence>()) {
        for (const auto& c : *q) largeBuffers(c, out);
    } else if (const auto* m = n.get_if<Mapping>()) {
        for (const auto& e : *m) {
            // The key of a Mapping is a bare std::string and is checked here; the key of a
            // TypedMapping is a Node and goes through the recursion instead.
            if (e.first.size() >= yaml::kLargePiece) out.emplace(e.first.data(), e.first);
            largeBuffers(e.second, out);
        }
    } else if (const auto* t = n.get_if<TypedMapping>()) {
        for (const auto& e : *t) {
            largeBuffers(e.first, out);
            largeBuffers(e.second, out);
        }
    }
}

bool isTreeString(const Buffers& buffers, const yaml::Piece& piece) {
    const auto it = buffers.find(piece.data());
    return it != buffers.end() && it->second == piece.view();
}

TEST(Writer, PiecesMoveLargePlainStrings) {
    const struct {
        const char* name;
        // A function and not a tree, because each case needs the same tree twice: one to encode
        // for the expected text and one to give away.
        Mapping (*make)();
        std::size_t moved;  // pieces that are strings of the tree, handed over
    } cases[] = {
        {"small strings only", [] { return Map("a", S("x"), "b", Seq(S("y"), I(1))); }, 0},
        {"one byte short of the size", [] { return Map("k", S(std::string(yaml::kLargePiece - 1, 'a'))); }, 0},
        {"several values", [] { return Map("a", S(large('a')), "b", S("small"), "c", S(large('c', 7))); }, 2},
        {"the document's last value", [] { return Map("a", I(1), "z", S(large('z'))); }, 1},
        {"the document's only value", [] { return Map("k", S(large('k'))); }, 1},
        {"quoted: all digits", [] { return Map("k", S(large('7'))); }, 0},
        {"quoted: holds \": \"", [] { return Map("k", S(large('a') + ": b")); }, 0},
        {"quoted: leading space", [] { return Map("k", S(" " + large('a'))); }, 0},
        {"quoted: not UTF-8", [] { return Map("k", S(large('a') + "\xff")); }, 0},
        {"a block: line breaks", [] { return Map("k", S(large('a') + "\nb")); }, 0},
        {"quoted next to moved", [] { return Map("a", S(large('1')), "b", S(large('b')), "c", S(large('2'))); }, 1},
        {"keys", [] { return Map(large('k'), S(large('v')), "short", S("x")); }, 2},
        {"a quoted key", [] { return Map(large('9'), S(large('v'))); }, 1},
        {"in sequences",
         [] { return Map("s", Seq(S(large('a')), Seq(S(large('b'))), Node(Map("k", S(large('c')))), I(3))); }, 3},
        {"nested",
         [] { return Map("m", Node(Map("n", Node(Map(large('k'), S(large('v')))), "o", Seq(S(large('w')))))); }, 3},
        {"typed mapping keys",
         [] {
             // Both the string key and the two string values count here, which makes three; the
             // integer key does not.
             TypedMapping t;
             t.emplace_back(S(large('k')), S(large('v')));
             t.emplace_back(I(1), S(large('w')));
             return Map("t", Node(std::move(t)));
         },
         3},
    };
    for (const auto& c : cases) {
        const Mapping tree = c.make();
        const std::string want = yaml::encode(tree);
        Mapping given = c.make();
        // Filled while the tree is still whole, since encodePieces takes it over below. The loop
        // repeats the key check because largeBuffers accepts a Node and the top level is a
        // Mapping.
        Buffers buffers;
        for (const auto& e : given) {
            if (e.first.size() >= yaml::kLargePiece) buffers.emplace(e.first.data(), e.first);
            largeBuffers(e.second, buffers);
        }
        const yaml::Pieces pieces = yaml::encodePieces(std::move(given));
        std::string joined;
        std::size_t moved = 0;
        for (const auto& p : pieces) {
            EXPECT_FALSE(p.empty()) << c.name;
            joined += p;
            // The bool adds 0 or 1, so moved counts the pieces that still use a buffer of the
            // tree.
            moved += isTreeString(buffers, p);
        }
        // Compared as a bool so that a mismatch does not print two very long texts.
        EXPECT_TRUE(joined == want) << c.name;
        EXPECT_EQ(moved, c.moved) << c.name;
        // The caller trims the final line break from the last piece, which is never the tree's.
        ASSERT_FALSE(pieces.empty()) << c.name;
        // Even when the document ends in a moved string, its line break is a separate piece after
        // it.
        EXPECT_EQ(pieces.back().view().back(), '\n') << c.name;
        EXPECT_FALSE(isTreeString(buffers, pieces.back())) << c.name;
    }
}

TEST(Writer, PiecesOfEveryPlainString) {
    // With a size of one, every plain string, short keys included, is a piece of its own.
    Mapping tree = Map("a", S("x"), "b", Seq(S("w"), S("1"), Node(Map("c", S("z")))), "d", Node(Mapping{}));
    // Encoded first, because the next call moves the tree away.
    const std::string want = yaml::encode(tree);
    const yaml::Pieces pieces = yaml::encodePieces(std::move(tree), 1);
    // The layout between two plain strings is gathered into one piece. The quoted "1" is not
    // plain, so it is part of such a piece together with the dashes and breaks around it.
    EXPECT_EQ(pieces, (yaml::Pieces{"a", ": ", "x", "\n", "b", ":\n    - ", "w", "\n    - \"1\"\n    - ", "c", ": ",
                                    "z", "\n", "d", ": {}\n"}));
    std::string joined;
    for (const auto& p : pieces) joined += p;
    EXPECT_EQ(joined, want);
    EXPECT_EQ(yaml::encodePieces(Mapping{}), yaml::Pieces{"{}\n"});
}

TEST(Writer, DeepTreeWithoutRecursion) {
    constexpr int depth = 10000;
    Node leaf = S("x");
    // Each turn moves the tree built so far into a new outer sequence, so no level is copied.
    for (int i = 0; i < depth; ++i) leaf = Seq(std::move(leaf));
    std::string want = "k:\n    ";
    // A sequence that is the first item of another starts on the same line, so all the dashes
    // stand in a row and the text grows by two characters a level.
    for (int i = 0; i < depth; ++i) want += "- ";
    want += "x\n";
    EXPECT_EQ(encodeValue(std::move(leaf)), want);

    // Mappings indent four columns a level; 2000 levels keep the text at a few megabytes.
    Node m = I(1);
    for (int i = 0; i < 2000; ++i) m = Node(Map("a", std::move(m)));
    const std::string text = encodeValue(std::move(m));
    // The first 14 characters are the line of k, the first a at column 4, and the start of the
    // next line's indentation.
    EXPECT_EQ(text.substr(0, 14), "k:\n    a:\n    ");
    EXPECT_EQ(text.substr(text.size() - 5), "a: 1\n");
    // The first match is also the one at the end, so the innermost pair is written just once.
    EXPECT_EQ(text.find("a: 1\n"), text.size() - 5);
    // The search starts before the final line break and finds the one that ends the line above.
    // The last line begins right after it, and its key must stand 4 * 2000 = 8000 columns in.
    EXPECT_EQ(text.size() - 5, text.rfind('\n', text.size() - 2) + 1 + 4 * 2000);
}

}  // namespace
