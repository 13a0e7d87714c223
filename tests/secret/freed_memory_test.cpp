// SPDX-License-Identifier: Apache-2.0
// What the secret types give back to the heap: where no page can be had for key material, it
// is held on the ordinary heap, and wiped before that block is freed.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "secret/secret.hpp"
#include "support/freed_blocks.hpp"
#include "support/process.hpp"

#if defined(__linux__) && defined(__GLIBC__)
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

#if defined(__linux__) && defined(__GLIBC__)

// In a child: the heap keeps 4 MiB free at its top, then the address-space limit is set to what
// is mapped, so that no page can be mapped (locked pages among them) while the heap still has
// room. The exit status tells what came of a large secret then.
int keyOnTheHeapWhenNoPageCanBeMapped() {
    // Small and large blocks from the heap's top, which keeps what is freed.
    if (::mallopt(M_MMAP_THRESHOLD, 16 << 20) != 1 || ::mallopt(M_TRIM_THRESHOLD, 64 << 20) != 1) return 2;
    void* room = std::malloc(4 << 20);
    if (room == nullptr) return 3;
    std::free(room);
    const secret::Key<32> warm;  // the library set up, and a block of slots, while pages can be had
    const long mapped = support::mappedKiB();
    const rlimit limit{static_cast<rlim_t>(mapped) * 1024, RLIM_INFINITY};
    if (mapped <= 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) return 4;

    const std::string_view key = "AGE-SECRET-KEY-1HEAPFALLBACKHEAPFALLBACKHEAPFALLBACKHEAP";
    const char* top = static_cast<const char*>(::sbrk(0));
    support::freed::watch(key);
    {
        secret::Bytes large(64 * 1024 + 1);
        // Inside the heap, below its top: not a mapping of its own.
        if (large.data() > top || large.data() + large.size() > top) return 5;
        key.copy(large.data() + 1000, key.size());
    }
    return support::freed::stop() == 0 ? 0 : 1;
}

TEST(SecretMemory, KeyOnTheHeapIsWipedBeforeItIsFreed) {
    if (support::kSanitized)
        GTEST_SKIP() << "sanitizers keep a heap of their own and reserve address space past any limit";
    EXPECT_EQ(support::exitStatusInChild(keyOnTheHeapWhenNoPageCanBeMapped), 0)
        << "1: the key was freed unwiped; more: the heap could not be set up; -1: the child did not exit";
}

#endif

}  // namespace
