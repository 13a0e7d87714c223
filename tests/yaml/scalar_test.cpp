// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>
#include <string>

#include "yaml/scalar.hpp"

namespace {

using yaml::Kind;
using yaml::Node;
using yaml::detail::hasNumericForm;
using yaml::detail::isYaml11Form;
using yaml::detail::readsAsNonString;
using yaml::detail::resolveScalar;

// A scalar node as "<kind>:<value>", floats in their shortest round-trip form and
// timestamps with every field, so that one string comparison checks type and value.
std::string describe(const Node& n) {
    // Shared by the float and timestamp cases. The shortest form of a double takes at most 24
    // characters, and snprintf is bounded by the buffer size.
    char buf[128];
    switch (n.kind()) {
        case Kind::Null: return "null:";
        // The pointer from get_if is dereferenced unchecked here and in the cases below; the
        // switch on kind() is what makes the requested type the one held.
        case Kind::Bool: return *n.get_if<bool>() ? "bool:true" : "bool:false";
        case Kind::Int: return "int:" + std::to_string(*n.get_if<std::int64_t>());
        case Kind::Uint: return "uint:" + std::to_string(*n.get_if<std::uint64_t>());
        case Kind::Float: {
            // Without a format argument to_chars picks the shorter of fixed and scientific
            // notation, which is why the tables expect 5e+09 but also 18446744073709551616.
            // Negative zero keeps its sign, so -1e-400 is told apart from 1e-400. No terminator is
            // written, hence the string built from the returned end pointer.
            const auto r = std::to_chars(buf, buf + sizeof buf, *n.get_if<double>());
            return "float:" + std::string(buf, r.ptr);
        }
        case Kind::Timestamp: {
            const auto& t = *n.get_if<yaml::Timestamp>();
            // The offset is printed in seconds with its sign, so +01:00 appears as +3600. The "
            // date" suffix separates a bare date from a timestamp at midnight with offset 0, which
            // would otherwise look the same.
            std::snprintf(buf, sizeof buf, "ts:%04d-%02d-%02d %02d:%02d:%02d.%09d %+d%s", t.year, t.month, t.day,
                          t.hour, t.minute, t.second, t.nanosecond, t.offsetSeconds, t.dateOnly ? " date" : "");
            return buf;
        }
        case Kind::String: return "str:" + *n.get_if<std::string>();
        // No table expects this word, so a scalar that resolved to a sequence or mapping fails its
        // comparison.
        default: return "collection";
    }
}

// Runs resolveScalar and flattens the result to one string, an empty result becoming "failure". A
// scalar whose text is that word would give "str:failure", so the two cannot be confused. Passing
// false for plain stands for a quoted or block scalar.
std::string resolved(std::string_view text, std::string_view tag, bool plain) {
    auto n = resolveScalar(text, tag, plain);
    return n ? describe(*n) : "failure";
}

// One untagged plain scalar and the describe() output expected for it. The part of want before the
// first colon is more than a label: other tests take the kind from it to decide what they expect.
struct PlainCase {
    std::string text;
    std::string want;
};

// Read by three tests, so a new row also states what readsAsNonString must answer and, for
// numbers, what hasNumericForm must answer. Many rows sit on a boundary: 9223372036854775807 is
// the last int and the next integer is a uint; 017 is octal 15, but 08 has no octal reading and
// falls through to the float 8; 2024-02-29 is a date, while 2023-02-29 does not exist and stays a
// string.
const PlainCase kPlainCases[] = {
    // null words
    {"", "null:"},
    {"~", "null:"},
    {"null", "null:"},
    {"Null", "null:"},
    {"NULL", "null:"},
    {"nULL", "str:nULL"},
    {"~~", "str:~~"},
    // booleans; the YAML 1.1 words stay strings
    {"true", "bool:true"},
    {"True", "bool:true"},
    {"TRUE", "bool:true"},
    {"false", "bool:false"},
    {"False", "bool:false"},
    {"FALSE", "bool:false"},
    {"tRUE", "str:tRUE"},
    {"yes", "str:yes"},
    {"on", "str:on"},
    {"Off", "str:Off"},
    {"y", "str:y"},
    {"N", "str:N"},
    // integers
    {"0", "int:0"},
    {"-0", "int:0"},
    {"42", "int:42"},
    {"+5", "int:5"},
    {"-17", "int:-17"},
    {"1_000", "int:1000"},
    {"1_", "int:1"},
    {"+_1", "int:1"},
    {"0x1F", "int:31"},
    {"0X1f", "int:31"},
    {"-0x1F", "int:-31"},
    {"0x_1F", "int:31"},
    {"0o17", "int:15"},
    {"0O17", "int:15"},
    {"0b101", "int:5"},
    {"-0B101", "int:-5"},
    {"017", "int:15"},
    {"00", "int:0"},
    {"9223372036854775807", "int:9223372036854775807"},
    {"-9223372036854775808", "int:-9223372036854775808"},
    {"-0x8000000000000000", "int:-9223372036854775808"},
    {"9223372036854775808", "uint:9223372036854775808"},
    {"18446744073709551615", "uint:18446744073709551615"},
    {"0xFFFFFFFFFFFFFFFF", "uint:18446744073709551615"},
    {"0b1111111111111111111111111111111111111111111111111111111111111111", "uint:18446744073709551615"},
    {"+9223372036854775808", "uint:9223372036854775808"},
    {"+18446744073709551615", "uint:18446744073709551615"},
    {"+0xFFFFFFFFFFFFFFFF", "uint:18446744073709551615"},
    // integers that are not: floats when the float grammar takes them, else strings
    {"08", "float:8"},
    {"09.5", "float:9.5"},
    {"0789", "float:789"},
    {"18446744073709551616", "float:18446744073709551616"},
    {"-9223372036854775809", "float:-9223372036854775808"},
    {"+18446744073709551616", "float:18446744073709551616"},
    {"0123456701234567012345670", "float:1.2345670123456701e+23"},
    {"0x1_0000_0000_0000_0000", "str:0x1_0000_0000_0000_0000"},
    {"0o2000000000000000000000", "str:0o2000000000000000000000"},
    {"0x", "str:0x"},
    {"0b", "str:0b"},
    {"0b102", "str:0b102"},
    {"0xG1", "str:0xG1"},
    {"+", "str:+"},
    {"-", "str:-"},
    {"+-5", "str:+-5"},
    {"1 000", "str:1 000"},
    {"_1", "str:_1"},
    // floats
    {"1.5", "float:1.5"},
    {".5", "float:0.5"},
    {"-.5", "float:-0.5"},
    {"+.5", "float:0.5"},
    {"1.", "float:1"},
    {"1.e3", "float:1000"},
    {"1e3", "float:1000"},
    {"-1E-3", "float:-0.001"},
    {"1_000.5", "float:1000.5"},
    {"1_e3", "float:1000"},
    {"0.1", "float:0.1"},
    {"9007199254740993.0", "float:9007199254740992"},  // correctly rounded: ties to even
    {"2.2250738585072011e-308", "float:2.225073858507201e-308"},
    {"5e-324", "float:5e-324"},
    {"1e-400", "float:0"},
    {"-1e-400", "float:-0"},
    {"1e400", "str:1e400"},  // beyond the range of doubles: no float
    {"-1e400", "str:-1e400"},
    {".5e-400", "float:0"},
    {".5e400", "str:.5e400"},
    {".5_0", "float:0.5"},  // after a dot, underscores must stand between digits
    {".5e1_0", "float:5e+09"},
    {"._5", "str:._5"},
    {".5_", "str:.5_"},
    {".5__0", "str:.5__0"},
    {".e5", "str:.e5"},
    {".inf", "float:inf"},
    {".Inf", "float:inf"},
    {".INF", "float:inf"},
    {"+.inf", "float:inf"},
    {"-.Inf", "float:-inf"},
    {"-.INF", "float:-inf"},
    {".nan", "float:nan"},
    {".NaN", "float:nan"},
    {".NAN", "float:nan"},
    {".iNf", "str:.iNf"},
    {"+.nan", "str:+.nan"},
    {"inf", "str:inf"},
    {"-inf", "str:-inf"},
    {"nan", "str:nan"},
    {"1e", "str:1e"},
    {"1e+", "str:1e+"},
    {".", "str:."},
    {"1.5.5", "str:1.5.5"},
    {"0x1p3", "str:0x1p3"},
    {"1.5\n", "str:1.5\n"},
    // timestamps
    {"2024-01-15", "ts:2024-01-15 00:00:00.000000000 +0 date"},
    {"2024-1-5", "ts:2024-01-05 00:00:00.000000000 +0 date"},
    {"2024-02-29", "ts:2024-02-29 00:00:00.000000000 +0 date"},
    {"2000-02-29", "ts:2000-02-29 00:00:00.000000000 +0 date"},
    {"2024-01-15T10:20:30Z", "ts:2024-01-15 10:20:30.000000000 +0"},
    {"2024-01-15t10:20:30.5+01:00", "ts:2024-01-15 10:20:30.500000000 +3600"},
    {"2024-01-15T1:2:3,1234567891-05:30", "ts:2024-01-15 01:02:03.123456789 -19800"},
    {"2024-01-15 10:20:30", "ts:2024-01-15 10:20:30.000000000 +0"},
    {"2024-01-15   10:20:30.25", "ts:2024-01-15 10:20:30.250000000 +0"},
    {"2023-02-29", "str:2023-02-29"},
    {"1900-02-29", "str:1900-02-29"},
    {"2024-04-31", "str:2024-04-31"},
    {"2024-13-01", "str:2024-13-01"},
    {"2024-00-10", "str:2024-00-10"},
    {"2024-01-00", "str:2024-01-00"},
    {"12345-01-01", "str:12345-01-01"},
    {"024-01-01", "str:024-01-01"},
    {"2024-001-01", "str:2024-001-01"},
    {"2024-01-15T10:20:30", "str:2024-01-15T10:20:30"},      // the T form needs a zone
    {"2024-01-15 10:20:30Z", "str:2024-01-15 10:20:30Z"},    // the space form takes none
    {"2024-01-15T24:00:00Z", "str:2024-01-15T24:00:00Z"},
    {"2024-01-15T10:60:00Z", "str:2024-01-15T10:60:00Z"},
    {"2024-01-15T10:20:60Z", "str:2024-01-15T10:20:60Z"},
    {"2024-01-15T10:20:30+0100", "str:2024-01-15T10:20:30+0100"},
    {"2024-01-15T10:20:30+1:00", "str:2024-01-15T10:20:30+1:00"},
    {"2024-01-15T10:20:30.Z", "str:2024-01-15T10:20:30.Z"},
    {"2024-01-15T10:20:30z", "str:2024-01-15T10:20:30z"},
    {"2024-01-15 ", "str:2024-01-15 "},
    {"2024-01-15x", "str:2024-01-15x"},
    // everything else
    {"hello", "str:hello"},
    {"<<", "str:<<"},
};

// An empty tag together with plain = true leaves the text alone to decide the type.
TEST(ResolveScalar, PlainForms) {
    for (const auto& c : kPlainCases) {
        // A non-fatal check, so one run reports every row that differs.
        EXPECT_EQ(resolved(c.text, "", true), c.want) << "text: " << c.text;
    }
}

// Holds the yes-or-no answer of readsAsNonString to the type that resolveScalar gives. The empty
// text must count as a non-string because it reads as null, whereas yes and 1e400 must not.
TEST(ResolveScalar, ReadsAsNonStringAgreesWithTyping) {
    for (const auto& c : kPlainCases) {
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test.
        const bool isString = c.want.rfind("str:", 0) == 0;
        EXPECT_EQ(readsAsNonString(c.text), !isString) << "text: " << c.text;
    }
}

TEST(ResolveScalar, NumbersBeyondDoubleRange) {
    // A 1 with 400 zeros is 1e400, above the largest double of about 1.8e308. Such a number stays
    // a string instead of becoming infinity.
    const std::string huge = "1" + std::string(400, '0');
    EXPECT_EQ(resolved(huge, "", true), "str:" + huge);
    // Too small is treated differently from too large: this is 1e-401, below the smallest positive
    // double, and it becomes the float 0.
    EXPECT_EQ(resolved("0." + std::string(400, '0') + "1", "", true), "float:0");
    // Here the exponent itself does not fit in 64 bits. Its sign still has to decide between a
    // string and, on the next line, zero.
    EXPECT_EQ(resolved("1e99999999999999999999999", "", true), "str:1e99999999999999999999999");
    EXPECT_EQ(resolved("1e-99999999999999999999999", "", true), "float:0");
    // The digits alone are about 1e300 and the exponent alone is far too small; only together do
    // they give 1e-400 and so zero.
    EXPECT_EQ(resolved("1" + std::string(300, '0') + "e-700", "", true), "float:0");
    // 1e-320 is still representable as a subnormal, but the leading zeros bring the value down to
    // 1e-330, which rounds to zero.
    EXPECT_EQ(resolved("0.0000000001e-320", "", true), "float:0");
}

TEST(ResolveScalar, QuotedAndBlockScalarsAreStrings) {
    // Each of these texts would be null, a boolean, a number or a date if it were plain, so the
    // plain flag alone makes the difference.
    for (const char* text : {"", "null", "~", "true", "123", "0x10", "1.5", ".inf", "2024-01-15"}) {
        EXPECT_EQ(resolved(text, "", false), std::string("str:") + text);
    }
}

TEST(ResolveScalar, Tags) {
    // The prefix that "!!" abbreviates in YAML. Most cases use the long form, and "!!int" shows
    // that the short one is accepted too.
    const std::string y = "tag:yaml.org,2002:";
    // A tag for a known scalar type demands a text of that type, and anything else is a failure
    // rather than a string. So 08 fails as an int but gives 8 as a float. Tags without a scalar
    // rule here, such as "!foo", the map tag or the bare prefix, keep the text as a string.
    const struct {
        std::string text, tag;
        // Quoting does not weaken a type tag: "true" with the bool tag is a boolean even when this
        // is false.
        bool plain;
        // Values are those after conversion to the tagged type. 18446744073709551615 tagged as a
        // float is expected as 18446744073709551616, because a double has 53 bits of precision and
        // rounds it to 2 to the power of 64.
        std::string want;
    } cases[] = {
        {"123", y + "str", true, "str:123"},
        {"true", y + "str", false, "str:true"},
        {"", y + "null", true, "null:"},
        {"~", y + "null", false, "null:"},
        {"nothing", y + "null", true, "failure"},
        {"0", y + "null", true, "failure"},
        {"true", y + "bool", false, "bool:true"},
        {"FALSE", y + "bool", true, "bool:false"},
        {"yes", y + "bool", true, "failure"},
        {"1", y + "bool", true, "failure"},
        {"0x10", y + "int", false, "int:16"},
        {"18446744073709551615", y + "int", true, "uint:18446744073709551615"},
        {"1_000", "!!int", true, "int:1000"},  // the short form as well
        {"1.5", y + "int", true, "failure"},
        {"08", y + "int", true, "failure"},
        {"2024-01-15", y + "int", true, "failure"},
        {"", y + "int", true, "failure"},
        {"1.5", y + "float", false, "float:1.5"},
        {"1", y + "float", true, "float:1"},  // an integer becomes a float
        {"0x10", y + "float", true, "float:16"},
        {"18446744073709551615", y + "float", true, "float:18446744073709551616"},
        {"08", y + "float", true, "float:8"},
        {"-.inf", y + "float", false, "float:-inf"},
        {"true", y + "float", true, "failure"},
        {"abc", y + "float", true, "failure"},
        {"1e400", y + "float", true, "failure"},
        {"2024-01-15", y + "timestamp", false, "ts:2024-01-15 00:00:00.000000000 +0 date"},
        {"2024-01-15 1:02:03", y + "timestamp", true, "ts:2024-01-15 01:02:03.000000000 +0"},
        {"123", y + "timestamp", true, "failure"},
        {"2023-02-29", y + "timestamp", true, "failure"},
        {"aGVsbG8=", y + "binary", true, "str:hello"},
        {"aGVs\nbG8=\n", y + "binary", false, "str:hello"},  // line breaks are skipped
        {"/w==", y + "binary", true, std::string("str:\xff", 5)},
        {"", y + "binary", true, "str:"},
        {"aGVsbG8", y + "binary", true, "failure"},  // padding is required
        {"aGV sbG8=", y + "binary", true, "failure"},
        {"123", "!", true, "str:123"},
        {"", "!", true, "str:"},
        {"true", "!foo", true, "str:true"},
        {"1", "tag:example.com,2000:x", true, "str:1"},
        {"1", y + "map", true, "str:1"},
        {"<<", y + "merge", true, "str:<<"},
        {"1", "!!int2", true, "str:1"},
        {"1", "tag:yaml.org,2002:", true, "str:1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolved(c.text, c.tag, c.plain), c.want) << "text: " << c.text << " tag: " << c.tag;
    }
}

TEST(HasNumericForm, TheFormsWhateverTheirValue) {
    // Every text that reads as a number has a number's form.
    for (const auto& c : kPlainCases) {
        // Only the numeric kinds are selected. The string rows cannot simply be expected to fail,
        // since some of them, such as 1e400, do have a number's form. Infinities and .nan are
        // float rows and so must be accepted.
        if (c.want.rfind("int:", 0) == 0 || c.want.rfind("uint:", 0) == 0 || c.want.rfind("float:", 0) == 0) {
            EXPECT_TRUE(hasNumericForm(c.text)) << c.text;
        }
    }
    // So do texts that this reader keeps as strings.
    for (const char* s : {"_1", "_0x1F", "._5", ".5_", "1e400", "-1e400", "0x10000000000000000", "-0x8000000000000001",
                          "0o2000000000000000000000", "0x1_0000_0000_0000_0000", "1e-400"}) {
        // The form is judged without regard to range: 0x10000000000000000 needs 65 bits and still
        // counts. The last entry, 1e-400, is the one that does resolve to a number, the float 0.
        EXPECT_TRUE(hasNumericForm(s)) << s;
    }
    // These miss a required part or break the grammar: 0x has no digits, 0o8 has a digit outside
    // its base and 1e has no exponent. A date is not a number although it is no string either, and
    // 1:20 is left to isYaml11Form.
    for (const char* s : {"", "_", "+", "-.", ".", "0x", "0b", "0o8", "0b102", "0xG1", "1e", "1e+", "1.2.3", "1 000",
                          "+-5", "-.nan", "2024-01-15", "1:20", "x1", "inf", "0x1p3"}) {
        EXPECT_FALSE(hasNumericForm(s)) << s;
    }
}

TEST(IsYaml11Form, WordsAndSexagesimalNumbers) {
    // A YAML 1.1 reader takes yes as a boolean and 1:20 as the base-60 integer 80, whereas
    // resolveScalar keeps yes as a string. Words count in lower case, capitalized and in upper
    // case. In the numbers the first group may exceed 59 and contain underscores, and a fraction
    // may follow the last group.
    for (const char* s : {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "on", "On", "ON", "off", "Off",
                          "OFF", "1:20", "12:30:45", "-1:20", "+1_0:5", "190:20:30.15", "1:20.", "1:20._5", "1:7"}) {
        EXPECT_TRUE(isYaml11Form(s)) << s;
    }
    // Mixed case such as yES is no YAML 1.1 word, and true is not reported either. Groups after
    // the first must have one or two digits and stay below 60, which rules out 1:60 and 1:123, and
    // an empty group, as in 1::20, is refused.
    for (const char* s : {"", "yES", "oN", "nO", "true", "1", "12", "1:60", "1:123", "1:2:", ":20", "1:", "_1:20",
                          "a1:20", "1:20a", "1:20.5.5", "1::20", "+:20"}) {
        EXPECT_FALSE(isYaml11Form(s)) << s;
    }
}

}  // namespace
