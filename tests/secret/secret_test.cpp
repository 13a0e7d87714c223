// SPDX-License-Identifier: Apache-2.0
#include "secret/secret.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

#ifdef __linux__
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#endif

namespace {

bool allZero(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == '\0'; });
}

// Anything that could change how many bytes a buffer holds, or make it hold them elsewhere.
template <class T>
concept CanGrowOrShrink = requires(T t) { t.resize(1); } || requires(T t) { t.reserve(1); } ||
                          requires(T t) { t.shrink_to_fit(); } || requires(T t) { t.push_back('x'); } ||
                          requires(T t) { t.append("x"); } || requires(T t) { t += "x"; } ||
                          requires(T t) { t.insert(0, "x"); } || requires(T t) { t.assign("x"); } ||
                          requires(T t) { t.erase(0); } || requires(T t) { t.clear(); } ||
                          requires(T t) { t = std::string_view("x"); } || std::is_copy_assignable_v<T>;

// The type itself rules out a secret buffer that reallocates: none of these compile.
static_assert(!CanGrowOrShrink<secret::Bytes>);
static_assert(!CanGrowOrShrink<secret::Key<32>>);
static_assert(!CanGrowOrShrink<secret::Wiped<crypto_auth_hmacsha256_state>>);
static_assert(CanGrowOrShrink<std::string>);  // and the check can tell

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

// Small and large buffers (kept apart inside) keep their place and their size whatever is
// written to them, and a move hands over the very bytes: no copy is left behind.
TEST(SecretBytes, CapacityFixedAtCreation) {
    for (std::size_t size : {std::size_t{1}, std::size_t{32}, std::size_t{256}, std::size_t{257},
                             std::size_t{64 * 1024 + 1}}) {
        secret::Bytes b(size);
        EXPECT_TRUE(allZero(b.view())) << size;
        const char* where = b.data();
        std::memset(b.data(), 'k', b.size());
        EXPECT_EQ(b.size(), size);
        EXPECT_EQ(b.data(), where);
        EXPECT_EQ(b.view(), std::string(size, 'k'));

        secret::Bytes moved = std::move(b);
        EXPECT_EQ(moved.data(), where) << size;
        EXPECT_EQ(moved.size(), size);
        EXPECT_EQ(b.size(), 0u);  // NOLINT(bugprone-use-after-move)
        EXPECT_EQ(b.data(), nullptr);
    }
}

TEST(SecretKey, MoveHandsTheBytesOver) {
    secret::Key<4> a(secret::Key<4>::Array{1, 2, 3, 4});
    const std::uint8_t* where = a.data();
    secret::Key<4> b(std::move(a));
    EXPECT_EQ(b.bytes(), (secret::Key<4>::Array{1, 2, 3, 4}));
    EXPECT_EQ(b.data(), where);
    EXPECT_EQ(b.view(), std::string_view("\x01\x02\x03\x04", 4));
    EXPECT_EQ(secret::Key<16>().bytes(), secret::Key<16>::Array{});
}

// Many keys and states alive at once, on several blocks of the pool, each its own and each
// zero-filled when made, even where the slot held another key before.
TEST(SecretKey, ManyAtOnceAreDistinctAndStartZeroed) {
    for (int round = 0; round < 2; ++round) {
        std::vector<secret::Key<32>> keys;
        keys.reserve(300);
        for (int i = 0; i < 300; ++i) {
            keys.emplace_back();
            EXPECT_EQ(keys.back().bytes(), secret::Key<32>::Array{}) << i;
            keys.back().bytes().fill(static_cast<std::uint8_t>(i + 1));
        }
        for (int i = 0; i < 300; ++i) EXPECT_EQ(keys[i].bytes()[31], static_cast<std::uint8_t>(i + 1)) << i;
    }
    secret::Wiped<crypto_auth_hmacsha256_state> state;
    EXPECT_TRUE(allZero(std::string_view(reinterpret_cast<const char*>(&state.value), sizeof state.value)));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&state.value) % alignof(crypto_auth_hmacsha256_state), 0u);
}

// Keys made and dropped on several threads at once, some dropped on another thread than the
// one that made them (the slot then serves the thread that dropped it): each key is its own
// while it lives and starts zero-filled. Run under ThreadSanitizer, this is the check that
// the threads' lists of slots share nothing unguarded.
TEST(SecretKey, ThreadsMakeAndDropKeysOfTheirOwn) {
    constexpr int kThreads = 6;
    constexpr int kAlive = 150;  // more than one block's slots per thread
    constexpr int kRounds = 20;
    std::vector<std::vector<secret::Key<32>>> handedOver(kThreads);
    std::vector<int> faults(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &handedOver, &faults] {
            for (int round = 0; round < kRounds; ++round) {
                std::vector<secret::Key<32>> keys;
                keys.reserve(kAlive);
                for (int i = 0; i < kAlive; ++i) {
                    keys.emplace_back();
                    if (keys.back().bytes() != secret::Key<32>::Array{}) ++faults[t];
                    keys.back().bytes().fill(static_cast<std::uint8_t>(t * 31 + i));
                }
                for (int i = 0; i < kAlive; ++i) {
                    if (keys[i].bytes()[0] != static_cast<std::uint8_t>(t * 31 + i) ||
                        keys[i].bytes()[31] != static_cast<std::uint8_t>(t * 31 + i)) {
                        ++faults[t];
                    }
                }
                if (round == kRounds - 1) {
                    for (int i = 0; i < kAlive; i += 3) handedOver[t].push_back(std::move(keys[i]));
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], 0) << "thread " << t;

    // Dropped here, made on the threads that are gone; what this thread makes next starts zeroed.
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(handedOver[t].size(), static_cast<std::size_t>((kAlive + 2) / 3));
        for (std::size_t i = 0; i < handedOver[t].size(); ++i) {
            EXPECT_EQ(handedOver[t][i].bytes()[5], static_cast<std::uint8_t>(t * 31 + 3 * static_cast<int>(i))) << t;
        }
    }
    handedOver.clear();
    std::vector<secret::Key<32>> after(kThreads * kAlive);
    for (const auto& k : after) EXPECT_EQ(k.bytes(), secret::Key<32>::Array{});
}

// A thread takes a lock for its slots only when its own list runs dry: a thread that makes and
// drops keys value after value, a few alive at a time, refills once however long it runs; a
// thread after it takes over the slots that the ended one gave back.
TEST(SecretKey, WarmThreadTakesNoSharedLock) {
    const auto perValue = [](int values) {
        for (int v = 0; v < values; ++v) {
            secret::Key<32> shared;
            secret::Key<32> fileKey(secret::Key<32>::Array{static_cast<std::uint8_t>(v)});
            secret::Wiped<crypto_auth_hmacsha256_state> state;
            if (fileKey.bytes()[0] != static_cast<std::uint8_t>(v)) return false;
        }
        return true;
    };
    for (int values : {1, 100, 10000}) {
        const std::size_t before = secret::detail::sharedSlotRefills();
        bool ok = false;
        std::thread([&] { ok = perValue(values); }).join();
        EXPECT_TRUE(ok);
        // Once to start; once more at most, when the shared list held fewer slots than the
        // three alive at a time.
        const std::size_t refills = secret::detail::sharedSlotRefills() - before;
        EXPECT_GE(refills, 1u) << values << " values";
        EXPECT_LE(refills, 2u) << values << " values";
    }
}

// A key that a thread drops only after its exit handlers ran, if it is made before them.
struct LateKey {
    std::optional<secret::Key<32>> key;
};
thread_local LateKey lateKey;

// Slots given back on a thread that never took one, or after that thread's exit handlers ran
// (a key in a thread_local object made before the thread's first key), are not lost with the
// thread: the next thread that runs dry takes exactly those slots, and no new block is made.
TEST(SecretKey, SlotsGivenBackOnAnyThreadAreReusedByTheNext) {
#ifdef _WIN32
    // mingw's emulated thread-local storage frees a thread's variables before its exit
    // handlers run, so an ended thread's free slots stay with it (a few blocks a thread).
    GTEST_SKIP() << "thread exit hands no slots back under mingw's emulated thread-local storage";
#endif
    using Keys = std::vector<secret::Key<32>>;
    const auto addresses = [](const Keys& keys) {
        std::vector<const void*> out;
        for (const auto& k : keys) out.push_back(k.data());
        std::sort(out.begin(), out.end());
        return out;
    };
    // Taken on a thread of their own: what it leaves goes to the shared list when it ends.
    const auto takeOnAThread = [](std::size_t n) {
        Keys keys;
        std::thread([&] {
            keys.reserve(n);
            for (std::size_t i = 0; i < n; ++i) keys.emplace_back();
        }).join();
        return keys;
    };

    // A thread that only gives back.
    {
        Keys given = takeOnAThread(200);  // more than a block's slots
        const std::vector<const void*> were = addresses(given);
        std::thread([&] { given.clear(); }).join();
        EXPECT_EQ(addresses(takeOnAThread(200)), were);
    }

    // A thread whose key is dropped after its exit handlers: the holder is made first, so it is
    // destroyed after what the first key made.
    const void* dropped = nullptr;
    std::thread([&] {
        LateKey& late = lateKey;  // made here, before the first key
        late.key.emplace();
        dropped = late.key->data();
    }).join();
    const Keys next = takeOnAThread(1);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].data(), dropped);
}


// Threads that run at once, each with a few keys, round after round: the slots the ended ones
// gave back serve all of the next round's threads, so that no round makes blocks of its own.
TEST(SecretKey, ThreadsRunningAtOnceShareTheSlotsGivenBack) {
#ifndef __linux__
    GTEST_SKIP() << "reads the mapped memory from /proc";
#else
    if (support::kSanitized) GTEST_SKIP() << "a sanitizer maps memory of its own for every thread";
    constexpr int kThreads = 4;
    const auto round = [] {
        std::atomic<int> holding{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                std::vector<secret::Key<32>> keys(3);
                ++holding;
                while (holding.load() < kThreads) std::this_thread::yield();  // all hold keys at once
            });
        }
        for (auto& th : threads) th.join();
    };
    round();
    round();
    const long level = support::mappedKiB();
    for (int i = 0; i < 30; ++i) round();
    // A block of slots maps 28 KiB; a round that made blocks for three threads, 84.
    EXPECT_LE(support::mappedKiB(), level + 64);
#endif
}

// The bytes are wiped when the key is dropped. Slots are kept by the process, so reading one
// after the key is gone reads mapped memory.
TEST(SecretKey, DroppingWipes) {
    const std::uint8_t* where = nullptr;
    {
        secret::Key<32> k;
        k.bytes().fill(0xa5);
        where = k.data();
    }
    EXPECT_TRUE(allZero(std::string_view(reinterpret_cast<const char*>(where), 32)));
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

#ifdef __linux__

// The kernel's count of this process's locked memory, in KiB.
long lockedKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmLck:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Whether a page locked here shows in the kernel's count (the sanitizers' mlock does nothing).
bool canLockAPage() {
    alignas(4096) static char page[4096];
    const long before = lockedKiB();
    if (mlock(page, sizeof page) != 0) return false;
    const bool counted = lockedKiB() > before;
    munlock(page, sizeof page);
    return counted;
}

// Where the system lets a process lock memory, key material is held in locked pages.
TEST(SecretLocked, HeldInLockedPagesWhereAllowed) {
    if (!canLockAPage()) GTEST_SKIP() << "this process may not lock memory";
    const long before = lockedKiB();
    ASSERT_GE(before, 0);
    {
        secret::Bytes keyFile(64 * 1024 + 1);
        EXPECT_GE(lockedKiB(), before + 64);
    }
    EXPECT_LT(lockedKiB(), before + 64);  // given back when dropped
    secret::Key<32> key;
    EXPECT_GT(lockedKiB(), 0);
}

// Drops the ability to lock memory that root has whatever the limit, so that the limit holds.
bool dropLockCapability() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    const unsigned bit = 1u << (CAP_IPC_LOCK % 32);
    data[CAP_IPC_LOCK / 32].effective &= ~bit;
    data[CAP_IPC_LOCK / 32].permitted &= ~bit;
    return syscall(SYS_capset, &header, data) == 0;
}

#define CHECK_OR_EXIT(cond, code)                                    \
    do {                                                             \
        if (!(cond)) {                                               \
            std::fprintf(stderr, "failed: %s\n", #cond);             \
            std::fflush(stderr);                                     \
            _exit(code);                                             \
        }                                                            \
    } while (0)

// Under a memory-lock limit of zero nothing can be locked, and every secret type still works,
// silently: the bytes are held unlocked.
void useSecretsWithoutLockableMemory() {
    const rlimit none{0, 0};
    CHECK_OR_EXIT(setrlimit(RLIMIT_MEMLOCK, &none) == 0, 2);
    CHECK_OR_EXIT(dropLockCapability(), 3);
    CHECK_OR_EXIT(!canLockAPage(), 4);  // the limit really holds here

    const std::string text(64 * 1024 + 1, 's');
    secret::Bytes large = secret::Bytes::copyOf(text);
    CHECK_OR_EXIT(large.view() == text, 10);
    secret::Bytes small = secret::Bytes::copyOf("AGE-SECRET-KEY-1");
    CHECK_OR_EXIT(small.view() == "AGE-SECRET-KEY-1", 11);

    std::vector<secret::Key<32>> keys;  // beyond one block of the pool
    keys.reserve(200);
    for (int i = 0; i < 200; ++i) {
        keys.emplace_back(secret::Key<32>::Array{static_cast<std::uint8_t>(i)});
        CHECK_OR_EXIT(keys.back().bytes()[0] == static_cast<std::uint8_t>(i), 12);
    }
    secret::Key<32> moved(std::move(keys[7]));
    CHECK_OR_EXIT(moved.bytes()[0] == 7, 13);

    secret::Wiped<crypto_auth_hmacsha256_state> state;
    CHECK_OR_EXIT(crypto_auth_hmacsha256_init(&state.value, moved.data(), moved.size()) == 0, 14);
    CHECK_OR_EXIT(lockedKiB() == 0, 15);
    std::fflush(stdout);
    _exit(0);
}

TEST(SecretLockedDeathTest, WorkUnderAZeroMemoryLockLimit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: a pool of its own
    EXPECT_EXIT(useSecretsWithoutLockableMemory(), ::testing::ExitedWithCode(0), "");
}

#endif  // __linux__

}  // namespace
