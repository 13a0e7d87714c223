// SPDX-License-Identifier: Apache-2.0
// Scalar typing: the plain forms of null, booleans, integers, floats and timestamps, and
// the standard tags. The order of attempts follows Go's yaml.v3 resolver (the first
// character picks the candidates; a timestamp before an integer before a float), so
// that edge cases such as 08, 1_000.5 or 18446744073709551616 land where users of
// Helm expect them.
#include "yaml/scalar.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "text/text.hpp"

namespace yaml::detail {
namespace {

enum class TagKind : std::uint8_t { None, Str, Null, Bool, Int, Float, Timestamp, Binary, Dropped };

TagKind classifyTag(std::string_view tag) {
    if (tag.empty()) return TagKind::None;
    constexpr std::string_view longPrefix = "tag:yaml.org,2002:";
    std::string_view name;
    if (tag.substr(0, longPrefix.size()) == longPrefix) {
        name = tag.substr(longPrefix.size());
    } else if (tag.size() > 2 && tag[0] == '!' && tag[1] == '!') {
        name = tag.substr(2);
    } else {
        return TagKind::Dropped;  // "!" and local or foreign tags
    }
    if (name == "str") return TagKind::Str;
    if (name == "null") return TagKind::Null;
    if (name == "bool") return TagKind::Bool;
    if (name == "int") return TagKind::Int;
    if (name == "float") return TagKind::Float;
    if (name == "timestamp") return TagKind::Timestamp;
    if (name == "binary") return TagKind::Binary;
    return TagKind::Dropped;  // !!map, !!seq, !!merge, !!set, ... on a scalar
}

// A typed scalar, cheap to return: the readers make these and resolveScalar turns the
// final one into a Node.
struct Typed {
    Kind kind;
    union {
        bool b;
        std::int64_t i;
        std::uint64_t u;
        double d;
        Timestamp t;
    };
    Typed(std::nullptr_t) : kind(Kind::Null), i(0) {}
    Typed(bool v) : kind(Kind::Bool), b(v) {}
    Typed(std::int64_t v) : kind(Kind::Int), i(v) {}
    Typed(std::uint64_t v) : kind(Kind::Uint), u(v) {}
    Typed(double v) : kind(Kind::Float), d(v) {}
    Typed(Timestamp v) : kind(Kind::Timestamp), t(v) {}

    Node toNode() const {
        switch (kind) {
            case Kind::Bool: return Node(b);
            case Kind::Int: return Node(i);
            case Kind::Uint: return Node(u);
            case Kind::Float: return Node(d);
            case Kind::Timestamp: return Node(t);
            default: return Node(nullptr);
        }
    }
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One or two digits at s[i] (a second digit is always taken when present).
bool readShortNumber(std::string_view s, std::size_t& i, int& out) {
    if (i >= s.size() || !isDigit(s[i])) return false;
    out = s[i++] - '0';
    if (i < s.size() && isDigit(s[i])) out = out * 10 + (s[i++] - '0');
    return true;
}

bool isLeapYear(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysInMonth(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

// "H:M:S" with an optional fraction after "." or ","; leaves i behind what it read.
bool readTime(std::string_view s, std::size_t& i, Timestamp& t) {
    if (!readShortNumber(s, i, t.hour) || t.hour >= 24) return false;
    if (i >= s.size() || s[i] != ':') return false;
    ++i;
    if (!readShortNumber(s, i, t.minute) || t.minute >= 60) return false;
    if (i >= s.size() || s[i] != ':') return false;
    ++i;
    if (!readShortNumber(s, i, t.second) || t.second >= 60) return false;
    if (i + 1 < s.size() && (s[i] == '.' || s[i] == ',') && isDigit(s[i + 1])) {
        ++i;
        int digits = 0;
        std::int32_t ns = 0;
        for (; i < s.size() && isDigit(s[i]); ++i, ++digits) {
            if (digits < 9) ns = ns * 10 + (s[i] - '0');  // further digits are cut off
        }
        for (; digits < 9; ++digits) ns *= 10;
        t.nanosecond = ns;
    }
    return true;
}

// "Z" or "+hh:mm" / "-hh:mm"; offsets up to 24 hours and 60 minutes pass, as in Go's time
// parser, which real-world zones never exceed anyway.
bool readZone(std::string_view s, std::size_t& i, Timestamp& t) {
    if (i < s.size() && s[i] == 'Z') {
        ++i;
        return true;
    }
    if (s.size() - i < 6 || (s[i] != '+' && s[i] != '-') || s[i + 3] != ':') return false;
    if (!isDigit(s[i + 1]) || !isDigit(s[i + 2]) || !isDigit(s[i + 4]) || !isDigit(s[i + 5])) return false;
    const int hours = (s[i + 1] - '0') * 10 + (s[i + 2] - '0');
    const int minutes = (s[i + 4] - '0') * 10 + (s[i + 5] - '0');
    if (hours > 24 || minutes > 60) return false;
    t.offsetSeconds = (hours * 3600 + minutes * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
    return true;
}

// A date, a date with "T"/"t", a time and a zone, or a date, spaces and a time (UTC).
bool readTimestamp(std::string_view s, Timestamp& t) {
    if (s.size() < 5 || !isDigit(s[0]) || !isDigit(s[1]) || !isDigit(s[2]) || !isDigit(s[3]) || s[4] != '-') {
        return false;
    }
    t = Timestamp{};
    t.year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
    std::size_t i = 5;
    if (!readShortNumber(s, i, t.month) || t.month < 1 || t.month > 12) return false;
    if (i >= s.size() || s[i] != '-') return false;
    ++i;
    if (!readShortNumber(s, i, t.day) || t.day < 1 || t.day > daysInMonth(t.year, t.month)) return false;
    if (i == s.size()) {
        t.dateOnly = true;
        return true;
    }
    if (s[i] == 'T' || s[i] == 't') {
        ++i;
        if (!readTime(s, i, t) || !readZone(s, i, t)) return false;
    } else if (s[i] == ' ') {
        while (i < s.size() && s[i] == ' ') ++i;
        if (!readTime(s, i, t)) return false;
    } else {
        return false;
    }
    return i == s.size();
}

// An integer as Go's strconv reads it with base 0 (underscores already removed):
// optional sign, then decimal, 0x/0o/0b with at least one digit, or a leading 0 (octal).
// Signed when it fits int64; unsigned when it is not negative, lies above the signed
// range and fits 64 bits (a "+" in front changes nothing: +18446744073709551615 keeps
// all its digits instead of becoming a float).
std::optional<Typed> readInteger(std::string_view s) {
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    if (i == s.size()) return std::nullopt;
    unsigned base = 10;
    if (s[i] == '0') {
        const char p = (s.size() - i >= 3) ? static_cast<char>(s[i + 1] | 0x20) : '\0';
        base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
        i += (p == 'x' || p == 'o' || p == 'b') ? 2 : 1;
    }
    std::uint64_t u = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        unsigned d;
        if (isDigit(c)) {
            d = static_cast<unsigned>(c - '0');
        } else {
            const char lower = static_cast<char>(c | 0x20);
            if (lower < 'a' || lower > 'f') return std::nullopt;
            d = static_cast<unsigned>(lower - 'a' + 10);
        }
        if (d >= base) return std::nullopt;
        if (__builtin_mul_overflow(u, base, &u) || __builtin_add_overflow(u, d, &u)) return std::nullopt;
    }
    constexpr std::uint64_t maxI = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (u > maxI + 1) return std::nullopt;
        return Typed(static_cast<std::int64_t>(0 - u));  // two's complement: also right for -2^63
    }
    if (u <= maxI) return Typed(static_cast<std::int64_t>(u));
    return Typed(u);
}

// The power of ten of the first significant digit of a decimal float text (no
// underscores, no "+"), saturated far beyond the range of doubles. Only called when the
// conversion left the range of doubles, to tell overflow from underflow.
std::int64_t decimalExponent(std::string_view s) {
    constexpr std::int64_t limit = std::int64_t{1} << 40;
    std::size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
    while (i < s.size() && s[i] == '0') ++i;
    std::int64_t exponent = 0;
    std::int64_t intDigits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++intDigits;
    if (intDigits > 0) {
        exponent = intDigits - 1;
        if (i < s.size() && s[i] == '.') ++i;
        while (i < s.size() && isDigit(s[i])) ++i;
    } else if (i < s.size() && s[i] == '.') {
        ++i;
        std::int64_t zeros = 0;
        while (i < s.size() && s[i] == '0') ++i, ++zeros;
        exponent = -(zeros + 1);
        while (i < s.size() && isDigit(s[i])) ++i;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool negativeExp = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) negativeExp = s[i++] == '-';
        std::int64_t e = 0;
        for (; i < s.size() && isDigit(s[i]); ++i) {
            if (e < limit) e = e * 10 + (s[i] - '0');
        }
        exponent += negativeExp ? -e : e;
    }
    return exponent;
}

// Converts a decimal float text already checked against the grammar (no underscores, no
// "+"), correctly rounded. Overflow is no float (Go's reader fails on it); underflow
// gives a zero of the text's sign.
std::optional<Typed> convertFloat(std::string_view s) {
    double d = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec == std::errc() && end == s.data() + s.size()) return Typed(d);
    if (ec == std::errc::result_out_of_range && decimalExponent(s) < 0) {
        return Typed(s[0] == '-' ? -0.0 : 0.0);
    }
    return std::nullopt;
}

bool readDigits(std::string_view s, std::size_t& i) {
    const std::size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    return i > start;
}

// [-+]? ( "." digits | digits ( "." digits? )? ) ( [eE] [-+]? digits )?, underscores
// already removed.
bool isDecimalFloatForm(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (!readDigits(s, i)) return false;
    } else {
        if (!readDigits(s, i)) return false;
        if (i < s.size() && s[i] == '.') {
            ++i;
            readDigits(s, i);
        }
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!readDigits(s, i)) return false;
    }
    return i == s.size();
}

std::optional<Typed> readFloat(std::string_view s) {
    if (!isDecimalFloatForm(s)) return std::nullopt;
    return convertFloat(s[0] == '+' ? s.substr(1) : s);
}

// A text beginning with "." that is none of the special words: read with the rules of
// Go's float parser, which keeps underscores only between two digits.
std::optional<Typed> readDotFloat(std::string_view s) {
    std::size_t i = 1;
    bool sawDigit = false;
    bool hasUnderscore = false;
    auto digitsAndUnderscores = [&] {
        for (; i < s.size(); ++i) {
            if (isDigit(s[i])) {
                sawDigit = true;
            } else if (s[i] == '_') {
                if (!isDigit(s[i - 1]) || i + 1 >= s.size() || !isDigit(s[i + 1])) return false;
                hasUnderscore = true;
            } else {
                break;
            }
        }
        return true;
    };
    if (!digitsAndUnderscores() || !sawDigit) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (i >= s.size() || !isDigit(s[i])) return std::nullopt;
        if (!digitsAndUnderscores()) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    if (!hasUnderscore) return convertFloat(s);
    std::string clean;
    clean.reserve(s.size());
    for (char c : s) {
        if (c != '_') clean.push_back(c);
    }
    return convertFloat(clean);
}

// Text beginning with a sign or a digit: timestamp, integer, float, in that order.
std::optional<Typed> readNumber(std::string_view s, bool timestamps) {
    if (timestamps) {
        Timestamp t;
        if (readTimestamp(s, t)) return Typed(t);
    }
    std::string clean;
    std::string_view v = s;
    if (v.find('_') != std::string_view::npos) {
        clean.reserve(s.size());
        for (char c : s) {
            if (c != '_') clean.push_back(c);
        }
        v = clean;
    }
    if (auto n = readInteger(v)) return n;
    return readFloat(v);
}

std::optional<Typed> readInfinity(std::string_view rest, bool negative) {
    if (rest == ".inf" || rest == ".Inf" || rest == ".INF") {
        return Typed(negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
    }
    return std::nullopt;
}

// The typed value of an untagged plain text; nothing when it reads as a string.
std::optional<Typed> readPlain(std::string_view s, bool timestamps) {
    if (s.empty()) return Typed(nullptr);
    switch (s[0]) {
        case '~':
            if (s.size() == 1) return Typed(nullptr);
            return std::nullopt;
        case 'n':
        case 'N':
            if (s == "null" || s == "Null" || s == "NULL") return Typed(nullptr);
            return std::nullopt;
        case 't':
        case 'T':
            if (s == "true" || s == "True" || s == "TRUE") return Typed(true);
            return std::nullopt;
        case 'f':
        case 'F':
            if (s == "false" || s == "False" || s == "FALSE") return Typed(false);
            return std::nullopt;
        case '.':
            if (auto inf = readInfinity(s, false)) return inf;
            if (s == ".nan" || s == ".NaN" || s == ".NAN") return Typed(std::numeric_limits<double>::quiet_NaN());
            return readDotFloat(s);
        case '+':
        case '-':
            if (auto inf = readInfinity(s.substr(1), s[0] == '-')) return inf;
            return readNumber(s, false);  // a timestamp begins with a digit
        default:
            if (isDigit(s[0])) return readNumber(s, timestamps);
            return std::nullopt;
    }
}

// Y, yes, on, off, ... and the sexagesimal numbers: YAML 1.1 readers take these for
// booleans and numbers.
bool isYaml11Word(std::string_view s) {
    switch (s.size()) {
        case 1: return s == "y" || s == "Y" || s == "n" || s == "N";
        case 2: return s == "no" || s == "No" || s == "NO" || s == "on" || s == "On" || s == "ON";
        case 3: return s == "yes" || s == "Yes" || s == "YES" || s == "off" || s == "Off" || s == "OFF";
        default: return false;
    }
}

// [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?
bool isSexagesimal(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !isDigit(s[i])) return false;
    while (i < s.size() && (isDigit(s[i]) || s[i] == '_')) ++i;
    int groups = 0;
    while (i < s.size() && s[i] == ':') {
        ++i;
        if (i >= s.size() || !isDigit(s[i])) return false;
        if (i + 1 < s.size() && isDigit(s[i + 1])) {
            if (s[i] > '5') return false;
            ++i;
        }
        ++i;
        ++groups;
    }
    if (groups == 0) return false;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && (isDigit(s[i]) || s[i] == '_')) ++i;
    }
    return i == s.size();
}

bool isHexDigit(char c) { return isDigit(c) || (static_cast<char>(c | 0x20) >= 'a' && static_cast<char>(c | 0x20) <= 'f'); }

// The integer and float forms of the reading rules, whatever value the text names, on a
// text without underscores: [-+]? then 0x, 0o or 0b with digits of that base, or
// digits with an optional fraction, or "." and digits, then an optional exponent; or
// the special words.
bool isNumericForm(std::string_view s) {
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
    const std::string_view rest = s.substr(!s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0);
    if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return true;
    if (rest.size() >= 3 && rest[0] == '0') {
        const char p = static_cast<char>(rest[1] | 0x20);
        if (p == 'x' || p == 'o' || p == 'b') {
            for (char c : rest.substr(2)) {
                const bool ok = p == 'x' ? isHexDigit(c) : p == 'o' ? (c >= '0' && c <= '7') : (c == '0' || c == '1');
                if (!ok) return false;
            }
            return true;
        }
    }
    return isDecimalFloatForm(s);
}

// The text under a standard tag: it must read as that type (an unsigned integer is an
// integer too).
std::optional<Node> readAs(std::string_view text, Kind want) {
    const auto v = readPlain(text, want == Kind::Timestamp);
    if (v && (v->kind == want || (want == Kind::Int && v->kind == Kind::Uint))) return v->toNode();
    return std::nullopt;
}

}  // namespace

std::optional<Node> resolveScalar(std::string_view text, std::string_view tag, bool plain) {
    switch (classifyTag(tag)) {
        case TagKind::None:
            if (plain) {
                if (const auto v = readPlain(text, true)) return v->toNode();
            }
            return Node(std::string(text));
        case TagKind::Str:
        case TagKind::Dropped: return Node(std::string(text));
        case TagKind::Binary: {
            auto bytes = text::base64Decode(text, text::Base64Variant::Padded);
            if (!bytes) return std::nullopt;
            return Node(std::move(*bytes));
        }
        case TagKind::Null: return readAs(text, Kind::Null);
        case TagKind::Bool: return readAs(text, Kind::Bool);
        case TagKind::Int: return readAs(text, Kind::Int);
        case TagKind::Timestamp: return readAs(text, Kind::Timestamp);
        case TagKind::Float: {
            const auto v = readPlain(text, false);
            if (!v) return std::nullopt;
            switch (v->kind) {
                case Kind::Int: return Node(static_cast<double>(v->i));
                case Kind::Uint: return Node(static_cast<double>(v->u));
                case Kind::Float: return Node(v->d);
                default: return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

bool readsAsNonString(std::string_view text) { return readPlain(text, true).has_value(); }

bool hasNumericForm(std::string_view text) {
    if (text.empty()) return false;
    const char c = text[0];
    if (!isDigit(c) && c != '+' && c != '-' && c != '.' && c != '_') return false;
    if (text.find('_') == std::string_view::npos) return isNumericForm(text);
    std::string clean;
    clean.reserve(text.size());
    for (char ch : text) {
        if (ch != '_') clean.push_back(ch);
    }
    return isNumericForm(clean);
}

bool isYaml11Form(std::string_view text) { return isYaml11Word(text) || isSexagesimal(text); }

}  // namespace yaml::detail
