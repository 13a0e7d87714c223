// SPDX-License-Identifier: Apache-2.0
#include "yaml/key_order.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "text/text.hpp"

namespace yaml::detail {
namespace {

// A stable bottom-up merge sort of indices. Written out rather than std::stable_sort
// because the key order is not guaranteed to be a strict weak order for every set of
// keys, and the standard algorithms promise nothing then; this one stays in bounds and
// deterministic for any comparison.
template <class Less>
std::vector<std::size_t> mergeSortedIndices(std::size_t n, Less less) {
    std::vector<std::size_t> a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) a[i] = i;
    for (std::size_t width = 1; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            std::size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            std::size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) b[k++] = less(a[j], a[i]) ? a[j++] : a[i++];
            while (i < mid) b[k++] = a[i++];
            while (j < hi) b[k++] = a[j++];
        }
        a.swap(b);
    }
    return a;
}

// Rank of a key's type: booleans, integers, unsigned integers, floats, null, strings,
// timestamps (collections never occur as keys).
int typeRank(Kind k) {
    switch (k) {
        case Kind::Bool: return 0;
        case Kind::Int: return 1;
        case Kind::Uint: return 2;
        case Kind::Float: return 3;
        case Kind::Null: return 4;
        case Kind::String: return 5;
        case Kind::Timestamp: return 6;
        default: return 7;
    }
}

std::optional<double> numericValue(const Node& n) {
    switch (n.kind()) {
        case Kind::Bool: return *n.get_if<bool>() ? 1.0 : 0.0;
        case Kind::Int: return static_cast<double>(*n.get_if<std::int64_t>());
        case Kind::Uint: return static_cast<double>(*n.get_if<std::uint64_t>());
        case Kind::Float: return *n.get_if<double>();
        default: return std::nullopt;
    }
}

// Numbers by value; NaN is placed after every other number so that the order stays
// consistent (by value alone it would compare equal to everything).
bool numberLess(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
    return a < b;
}

// Two numeric keys of the same type whose values as doubles are equal.
bool sameTypeLess(const Node& a, const Node& b) {
    switch (a.kind()) {
        case Kind::Bool: return !*a.get_if<bool>() && *b.get_if<bool>();
        case Kind::Int: return *a.get_if<std::int64_t>() < *b.get_if<std::int64_t>();
        case Kind::Uint: return *a.get_if<std::uint64_t>() < *b.get_if<std::uint64_t>();
        default: return false;  // equal floats
    }
}

bool typedLess(const Node& a, const Node& b, const std::u32string* ar, const std::u32string* br) {
    auto an = numericValue(a), bn = numericValue(b);
    if (an && bn) {
        if (numberLess(*an, *bn)) return true;
        if (numberLess(*bn, *an)) return false;
        if (a.kind() != b.kind()) return typeRank(a.kind()) < typeRank(b.kind());
        return sameTypeLess(a, b);
    }
    if (a.kind() == Kind::String && b.kind() == Kind::String) {
        if (ar && br) return keyLess(*ar, *br);
        return keyLess(*a.get_if<std::string>(), *b.get_if<std::string>());
    }
    return typeRank(a.kind()) < typeRank(b.kind());
}

// A key's characters are compared as code points: runes, or the bytes of a key that is all
// ASCII (then each byte is its code point).
constexpr char32_t codePoint(char32_t c) { return c; }
constexpr char32_t codePoint(char c) { return static_cast<unsigned char>(c); }

// The value of a digit run as decimal digits without leading zeros ("" for zero): the
// run's digits, each worth its code point minus 48, after a leading `start`.
template <class C>
std::string runValue(std::basic_string_view<C> run, std::uint64_t start) {
    std::string digits;  // least significant first
    std::uint64_t carry = 0;
    for (std::size_t j = run.size(); j-- > 0;) {
        carry += static_cast<std::uint64_t>(codePoint(run[j])) - 48;
        digits.push_back(static_cast<char>('0' + carry % 10));
        carry /= 10;
    }
    carry += start;
    for (; carry != 0; carry /= 10) digits.push_back(static_cast<char>('0' + carry % 10));
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return std::string(digits.rbegin(), digits.rend());
}

template <class C>
bool keyLessOf(std::basic_string_view<C> a, std::basic_string_view<C> b) {
    bool lastEqualIsDigit = false;
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const char32_t x = codePoint(a[i]), y = codePoint(b[i]);
        if (x == y) {
            lastEqualIsDigit = text::isDecimalDigit(x);
            continue;
        }
        bool xl = text::isLetter(x), yl = text::isLetter(y);
        if (xl && yl) return x < y;
        if (xl || yl) return lastEqualIsDigit ? xl : yl;

        // Digit runs compare as numbers.
        std::uint64_t start = 0;
        if (x == U'0' || y == U'0') {
            // A zero inside a number such as 10 or 100 counts for its run; leading
            // zeros (a01) do not, so a1 < a01 < a001 by run length below.
            for (std::size_t j = i; j-- > 0 && text::isDecimalDigit(codePoint(a[j]));) {
                if (codePoint(a[j]) != U'0') {
                    start = 1;
                    break;
                }
            }
        }
        std::size_t ai = i, bi = i;
        bool ascii = true;
        for (; ai < a.size() && text::isDecimalDigit(codePoint(a[ai])); ++ai) ascii = ascii && codePoint(a[ai]) <= U'9';
        for (; bi < b.size() && text::isDecimalDigit(codePoint(b[bi])); ++bi) ascii = ascii && codePoint(b[bi]) <= U'9';
        if (ascii && ai - i <= 18 && bi - i <= 18) {
            std::uint64_t av = start, bv = start;
            for (std::size_t j = i; j < ai; ++j) av = av * 10 + (codePoint(a[j]) - U'0');
            for (std::size_t j = i; j < bi; ++j) bv = bv * 10 + (codePoint(b[j]) - U'0');
            if (av != bv) return av < bv;
        } else {
            // Long runs, or digits of other scripts (worth their code point minus 48),
            // exceed 64 bits: compare them exactly, as decimal texts.
            const std::string ad = runValue(a.substr(i, ai - i), start), bd = runValue(b.substr(i, bi - i), start);
            if (ad != bd) return ad.size() != bd.size() ? ad.size() < bd.size() : ad < bd;
        }
        if (ai != bi) return ai < bi;
        return x < y;
    }
    return a.size() < b.size();
}

}  // namespace

std::u32string keyRunes(std::string_view key) {
    std::u32string out;
    out.reserve(key.size());
    for (std::size_t i = 0; i < key.size();) {
        text::Rune r = text::decodeRune(key, i);
        out.push_back(r.cp);
        i += r.width;
    }
    return out;
}

bool keyLess(std::u32string_view a, std::u32string_view b) { return keyLessOf(a, b); }

bool keyLess(std::string_view a, std::string_view b) { return keyLessOf<char32_t>(keyRunes(a), keyRunes(b)); }

bool typedKeyLess(const Node& a, const Node& b) { return typedLess(a, b, nullptr, nullptr); }

std::vector<std::size_t> sortedOrder(const Mapping& mapping) {
    // Keys that are all ASCII are compared as they stand: runes of their own would cost a
    // mapping of many entries several times its keys' size while the whole tree is held.
    const bool ascii = std::all_of(mapping.begin(), mapping.end(), [](const auto& e) {
        return std::all_of(e.first.begin(), e.first.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    });
    if (ascii) {
        return mergeSortedIndices(mapping.size(), [&](std::size_t i, std::size_t j) {
            return keyLessOf<char>(mapping[i].first, mapping[j].first);
        });
    }
    std::vector<std::u32string> keys;
    keys.reserve(mapping.size());
    for (const auto& e : mapping) keys.push_back(keyRunes(e.first));
    return mergeSortedIndices(mapping.size(), [&](std::size_t i, std::size_t j) {
        return keyLessOf<char32_t>(keys[i], keys[j]);
    });
}

std::vector<std::size_t> sortedOrder(const TypedMapping& mapping) {
    std::vector<std::u32string> keys(mapping.size());
    for (std::size_t i = 0; i < mapping.size(); ++i)
        if (const auto* s = mapping[i].first.get_if<std::string>()) keys[i] = keyRunes(*s);
    return mergeSortedIndices(mapping.size(), [&](std::size_t i, std::size_t j) {
        return typedLess(mapping[i].first, mapping[j].first, &keys[i], &keys[j]);
    });
}

}  // namespace yaml::detail
