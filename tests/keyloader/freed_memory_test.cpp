// SPDX-License-Identifier: Apache-2.0
// What the key loader gives back to the heap: no block that held the key may be freed with the
// key still in it. This test program's own operator new keeps each block's size in front of it,
// so that operator delete can look at the whole block before it is freed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "keyloader/keyloader.hpp"

namespace {

constexpr std::size_t kHeader = 16;  // keeps the alignment of what malloc gives

// While armed: how many freed blocks still held `watched`.
std::atomic<bool> armed{false};
std::atomic<int> unwiped{0};
std::string_view watched;
std::string sink;  // a copy that no compiler can leave out

void* allocate(std::size_t n) {
    auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
    if (p == nullptr) throw std::bad_alloc();
    std::memcpy(p, &n, sizeof n);
    return p + kHeader;
}

void release(void* block) noexcept {
    if (block == nullptr) return;
    auto* p = static_cast<unsigned char*>(block) - kHeader;
    if (armed.load()) {
        std::size_t n;
        std::memcpy(&n, p, sizeof n);
        if (std::string_view(static_cast<const char*>(block), n).find(watched) != std::string_view::npos) ++unwiped;
    }
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace {

// The key from the environment, and a key given where a path belongs, from the flag or the
// variable: each copy the loader made is wiped before its memory goes back.
TEST(KeyLoaderMemory, KeyCopiesAreWipedBeforeTheyAreFreed) {
    // Long enough that no string keeps it inline.
    const std::string key = "AGE-SECRET-KEY-1WATCHEDWATCHEDWATCHEDWATCHEDWATCHEDWATCHEDWATCHEDWATCHED";
    watched = std::string_view(key).substr(16);
    const struct {
        std::string name, flag, variable;
        bool ok;
    } cases[] = {
        {"VINTHARROW_AGE_KEY", "", "VINTHARROW_AGE_KEY", true},
        {"VINTHARROW_AGE_KEY with blanks around it", "", "VINTHARROW_AGE_KEY", true},
        {"the key as VINTHARROW_AGE_KEY_FILE", "", "VINTHARROW_AGE_KEY_FILE", false},
        {"the key as --key-file", key, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string value = c.name.find("blanks") != std::string::npos ? "  " + key + "\n" : key;
        const auto lookup = [&](std::string_view name) { return name == c.variable ? value : std::string(); };
        unwiped = 0;
        armed = true;
        {
            Result<secret::Bytes> got = keyloader::Load(c.flag, lookup);
            armed = false;
            ASSERT_EQ(got.has_value(), c.ok);
            if (c.ok) {
                EXPECT_EQ(got->view(), key);
            }
        }
        EXPECT_EQ(unwiped, 0);
    }
    // The check itself sees a copy that is freed unwiped.
    unwiped = 0;
    armed = true;
    sink = key;
    std::string().swap(sink);
    armed = false;
    EXPECT_EQ(unwiped, 1);
}

}  // namespace
