// SPDX-License-Identifier: Apache-2.0
#include "secret/secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

bool allZero(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == '\0'; });
}

TEST(SecretBytes, CopyAndMove) {
    secret::Bytes a = secret::Bytes::copyOf("key text");
    EXPECT_EQ(a.view(), "key text");
    secret::Bytes b = std::move(a);
    EXPECT_EQ(b.view(), "key text");
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point

    secret::Bytes c = secret::Bytes::copyOf("other");
    c = std::move(b);
    EXPECT_EQ(c.view(), "key text");
    EXPECT_TRUE(secret::Bytes::copyOf("").empty());

    secret::Bytes zeros(5);
    EXPECT_EQ(zeros.view(), std::string(5, '\0'));
}

TEST(SecretKey, MoveWipesTheSource) {
    secret::Key<4> a(secret::Key<4>::Array{1, 2, 3, 4});
    secret::Key<4> b(std::move(a));
    EXPECT_EQ(b.bytes(), (secret::Key<4>::Array{1, 2, 3, 4}));
    EXPECT_EQ(a.bytes(), (secret::Key<4>::Array{0, 0, 0, 0}));  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(b.view(), std::string_view("\x01\x02\x03\x04", 4));
}

// The guard wipes on every way out of the scope: the normal end and an early return.
TEST(WipeOnExit, WipesOnEveryWayOut) {
    for (bool early : {false, true}) {
        std::string text = "AGE-SECRET-KEY-1";
        std::vector<std::uint16_t> wide = {0xffff, 0x1234};
        [&] {
            const secret::WipeOnExit guardText(text);
            const secret::WipeOnExit guardWide(wide);
            if (early) return;
            text[0] = 'X';
        }();
        EXPECT_EQ(text.size(), 16u);
        EXPECT_TRUE(allZero(text)) << early;
        EXPECT_EQ(wide, (std::vector<std::uint16_t>{0, 0})) << early;
    }
}

TEST(Wipe, ZeroesExactlyTheRange) {
    std::string s = "abcdef";
    secret::wipe(s.data() + 1, 3);
    EXPECT_EQ(s, std::string("a\0\0\0ef", 6));
    secret::wipe(nullptr, 0);  // nothing to wipe is no fault
}

}  // namespace
