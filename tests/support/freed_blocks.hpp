// SPDX-License-Identifier: Apache-2.0
// A test program's own global operator new and delete that can look at every block before it
// is freed: whether a block goes back to the heap with some text still in it (a key, a
// plaintext). Include this header in exactly one source file of a test program.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace support::freed {

inline constexpr std::size_t kHeader = 16;  // keeps the alignment that malloc gives

inline std::atomic<bool> armed{false};
inline std::atomic<int> holding{0};  // blocks freed while armed that still held `watched`
inline std::string_view watched;

inline void* allocate(std::size_t n) {
    auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
    if (p == nullptr) throw std::bad_alloc();
    std::memcpy(p, &n, sizeof n);
    // Zeroed, so that what a block holds when freed was written while it lived, not left
    // behind by an earlier block in the same memory.
    std::memset(p + kHeader, 0, n);
    return p + kHeader;
}

inline void release(void* block) noexcept {
    if (block == nullptr) return;
    auto* p = static_cast<unsigned char*>(block) - kHeader;
    if (armed.load()) {
        std::size_t n;
        std::memcpy(&n, p, sizeof n);
        if (std::string_view(static_cast<const char*>(block), n).find(watched) != std::string_view::npos) ++holding;
    }
    std::free(p);
}

// Counts, from now until stop(), the freed blocks that still hold `text`.
inline void watch(std::string_view text) {
    watched = text;
    holding = 0;
    armed = true;
}
inline int stop() {
    armed = false;
    return holding.load();
}

}  // namespace support::freed

void* operator new(std::size_t n) { return support::freed::allocate(n); }
void* operator new[](std::size_t n) { return support::freed::allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return support::freed::allocate(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return support::freed::allocate(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { support::freed::release(p); }
void operator delete[](void* p) noexcept { support::freed::release(p); }
void operator delete(void* p, std::size_t) noexcept { support::freed::release(p); }
void operator delete[](void* p, std::size_t) noexcept { support::freed::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { support::freed::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { support::freed::release(p); }
