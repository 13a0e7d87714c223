// SPDX-License-Identifier: Apache-2.0
// What the key loader gives back to the heap: no block that held the key may be freed with the
// key still in it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "keyloader/keyloader.hpp"
#include "support/freed_blocks.hpp"

namespace {

std::string sink;  // a copy that no compiler can leave out

// The key from the environment, and a key given where a path belongs, from the flag or the
// variable: each copy the loader made is wiped before its memory goes back.
TEST(KeyLoaderMemory, KeyCopiesAreWipedBeforeTheyAreFreed) {
    // Long enough that no string keeps it inline.
    const std::string key = "AGE-SECRET-KEY-1WATCHEDWATCHEDWATCHEDWATCHEDWATCHEDWATCHEDWATCHEDWATCHED";
    const std::string_view body = std::string_view(key).substr(16);
    const struct {
        std::string name, flag, variable, value;
        bool ok;
    } cases[] = {
        {"VINTHARROW_AGE_KEY", "", "VINTHARROW_AGE_KEY", key, true},
        {"VINTHARROW_AGE_KEY with blanks around it", "", "VINTHARROW_AGE_KEY", "  " + key + "\n", true},
        {"the key as VINTHARROW_AGE_KEY_FILE", "", "VINTHARROW_AGE_KEY_FILE", key, false},
        {"the key as --key-file", key, "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto lookup = [&](std::string_view name) { return name == c.variable ? c.value : std::string(); };
        support::freed::watch(body);
        {
            Result<secret::Bytes> got = keyloader::Load(c.flag, lookup);
            const int unwiped = support::freed::stop();
            ASSERT_EQ(got.has_value(), c.ok);
            if (c.ok) {
                EXPECT_EQ(got->view(), key);
            }
            EXPECT_EQ(unwiped, 0);
        }
    }
    // The check itself sees a copy that is freed unwiped.
    support::freed::watch(body);
    sink = key;
    std::string().swap(sink);
    EXPECT_EQ(support::freed::stop(), 1);
}

}  // namespace
