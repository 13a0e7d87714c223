// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "yaml/key_order.hpp"

namespace {

using yaml::Node;
using yaml::detail::keyLess;
using yaml::detail::typedKeyLess;

// Every key of the list comes strictly before every later one.
void expectAscending(const std::vector<std::string>& keys) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        for (std::size_t j = i + 1; j < keys.size(); ++j) {
            EXPECT_TRUE(keyLess(keys[i], keys[j])) << keys[i] << " < " << keys[j];
            EXPECT_FALSE(keyLess(keys[j], keys[i])) << keys[j] << " !< " << keys[i];
        }
    }
}

// Lists of keys in ascending order.
std::vector<std::vector<std::string>> orderedKeyLists() {
    return {
        {"apiVersion", "data", "kind", "metadata", "stringData", "type"},
        {"Alpha", "Zeta", "alpha", "beta"},
        {"item1", "item2", "item9", "item10"},
        {"-x", ".x", "_private", "1", "a"},
        {"1a", "12"},  // after a digit, a letter first
        {"a1", "ab"},  // after a letter, a non-letter first
        {"a1", "a01", "a001", "a2"},
        {"1.9", "1.9.1", "1.10"},
        {"a_b", "a~", "aB", "ab"},
        {"Item", "item2", "item9", "item10"},
        {"", "a", "ab", "abc"},  // a prefix first
        {"a9", "a10", "a100"},
        {"x10", "x10a", "x100"},
        {"a19", "a105"},  // a zero inside a number: the runs compare as 19 and 105
        {"a05", "a9"},    // a leading zero: the runs compare as 5 and 9
        {"\xc3\xa9", "\xe4\xb8\x80"},  // letters by code point: U+00E9, U+4E00
        {"a\xd9\xa1", "ab"},           // U+0661 ARABIC-INDIC DIGIT ONE is a digit
        // Runs past 64 bits compare by their whole value.
        {"-", "9", "9223378888888888858"},
        {"k" + std::string(18, '9'), "k" + std::string(19, '9'), "k1" + std::string(19, '0')},
        {"a" + std::string(18, '9'), "a" + [] {
             std::string r;
             for (int i = 0; i < 17; ++i) r += "\xd9\xa1";  // each worth 1585
             return r;
         }()},
    };
}

TEST(KeyOrder, StringKeys) {
    for (const auto& l : orderedKeyLists()) expectAscending(l);
    EXPECT_FALSE(keyLess("same", "same"));
    // Digit runs past 64 bits still give an answer each way round, never both.
    const std::string big1 = "k" + std::string(40, '9'), big2 = "k" + std::string(41, '9');
    EXPECT_NE(keyLess(big1, big2), keyLess(big2, big1));
}

TEST(KeyOrder, TypedKeys) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // In ascending order; neighbours that compare equal are marked.
    std::vector<Node> keys;
    keys.emplace_back(-inf);
    keys.emplace_back(std::int64_t{-3});
    keys.emplace_back(false);
    keys.emplace_back(std::int64_t{0});
    keys.emplace_back(0.0);
    keys.emplace_back(0.5);
    keys.emplace_back(true);
    keys.emplace_back(std::int64_t{1});
    keys.emplace_back(std::uint64_t{1});
    keys.emplace_back(1.0);
    keys.emplace_back(std::int64_t{std::numeric_limits<std::int64_t>::max() - 1});
    keys.emplace_back(std::int64_t{std::numeric_limits<std::int64_t>::max()});  // equal as doubles, by value
    keys.emplace_back(std::numeric_limits<std::uint64_t>::max());
    keys.emplace_back(inf);
    keys.emplace_back(nan);
    keys.emplace_back(nullptr);
    keys.emplace_back(std::string("9x"));  // strings after null, in the string order
    keys.emplace_back(std::string("10"));
    keys.emplace_back(std::string("a"));
    keys.emplace_back(yaml::Timestamp{2024, 1, 1, 0, 0, 0, 0, 0, true});
    for (std::size_t i = 0; i < keys.size(); ++i) {
        for (std::size_t j = i + 1; j < keys.size(); ++j) {
            EXPECT_TRUE(typedKeyLess(keys[i], keys[j])) << i << " < " << j;
            EXPECT_FALSE(typedKeyLess(keys[j], keys[i])) << j << " !< " << i;
        }
    }
    // Same type, same value: neither comes first.
    EXPECT_FALSE(typedKeyLess(Node(nan), Node(nan)));
    EXPECT_FALSE(typedKeyLess(Node(nullptr), Node(nullptr)));
    const yaml::Timestamp early{2000, 1, 1, 0, 0, 0, 0, 0, false}, late{2030, 1, 1, 0, 0, 0, 0, 0, false};
    EXPECT_FALSE(typedKeyLess(Node(late), Node(early)));
    EXPECT_FALSE(typedKeyLess(Node(early), Node(late)));
}

// A mapping's entries in written order, its keys compared as bytes where they are all ASCII
// and as runes otherwise: the same order either way.
TEST(KeyOrder, MappingsInKeyOrder) {
    for (const auto& l : orderedKeyLists()) {
        yaml::Mapping m;
        for (auto k = l.rbegin(); k != l.rend(); ++k) m.emplace_back(*k, Node(nullptr));
        std::vector<std::size_t> want;
        for (std::size_t i = l.size(); i-- > 0;) want.push_back(i);
        EXPECT_EQ(yaml::detail::sortedOrder(m), want) << l.front() << " ... " << l.back();
    }
}

TEST(KeyOrder, SortIsStable) {
    yaml::TypedMapping m;
    m.emplace_back(Node(yaml::Timestamp{2030, 1, 1, 0, 0, 0, 0, 0, false}), Node(nullptr));
    m.emplace_back(Node(std::int64_t{2}), Node(nullptr));
    m.emplace_back(Node(yaml::Timestamp{2000, 1, 1, 0, 0, 0, 0, 0, false}), Node(nullptr));
    m.emplace_back(Node(std::int64_t{1}), Node(nullptr));
    m.emplace_back(Node(std::int64_t{2}), Node(nullptr));
    EXPECT_EQ(yaml::detail::sortedOrder(m), (std::vector<std::size_t>{3, 1, 4, 0, 2}));

    yaml::Mapping s;
    for (const char* k : {"b10", "b9", "a", "B"}) s.emplace_back(k, Node(nullptr));
    EXPECT_EQ(yaml::detail::sortedOrder(s), (std::vector<std::size_t>{3, 2, 1, 0}));
}

}  // namespace
