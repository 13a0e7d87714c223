// SPDX-License-Identifier: Apache-2.0
// Allocation failure at every allocation of a run: each run either gives the right output
// or ends in std::bad_alloc at the top, where main passes the input through. Nothing may
// end the process instead (an allocation that throws where no exception may leave, in a
// destructor or a noexcept move, calls std::terminate).
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "decrypt/decrypt.hpp"
#include "support/age_writer.hpp"

namespace {

// Counted allocations on every thread, and the first one that fails (0: none fails). With
// `persistent`, every later one fails too, as when memory has run out; else only that one.
std::atomic<bool> counting{false};
std::atomic<bool> persistent{true};
std::atomic<std::size_t> allocations{0};
std::atomic<std::size_t> failFrom{0};

void* allocate(std::size_t n) {
    if (counting.load(std::memory_order_relaxed)) {
        const std::size_t k = ++allocations;
        const std::size_t from = failFrom.load(std::memory_order_relaxed);
        if (from != 0 && (k == from || (persistent.load(std::memory_order_relaxed) && k > from))) {
            throw std::bad_alloc();
        }
    }
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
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
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

enum class Outcome { Output, OutOfMemory, Error };

struct RunResult {
    Outcome outcome;
    std::string output;  // the output, or the error's message
};

// One run of the processing on up to `threads` threads, with allocations counted from 1 and
// failing at failAt.
RunResult processFailingAt(const std::string& stream, const std::string& key, unsigned threads, std::size_t failAt,
                           bool untilEnd) {
    const decrypt::Threads allowed{[threads] { return threads; }, [](std::string_view) { return std::string(); }};
    persistent = untilEnd;
    allocations = 0;
    failFrom = failAt;
    counting = true;
    try {
        auto r = decrypt::ProcessManifests(stream, key, allowed);
        counting = false;
        if (!r) return RunResult{Outcome::Error, r.error().message()};
        std::string joined;
        for (const auto& piece : *r) joined += piece.view();
        return RunResult{Outcome::Output, std::move(joined)};
    } catch (const std::bad_alloc&) {
        counting = false;
        return RunResult{Outcome::OutOfMemory, {}};
    }
}

// Allocation k fails (and, with memory out, every one after it) for every k of a run, on one
// thread and on two: the second then shares documents, values and the work ahead, so the
// failing allocation may be on either thread, and the run on one thread that follows decides.
TEST(OutOfMemory, EveryAllocationOfARunFails) {
    const std::string key = support::testIdentityText();
    const std::string v = support::encryptValue("pw");
    // A Secret, a nested plain document with an alias and a merge, a document that takes
    // text substitution, and enough values in all for the threads to start.
    std::string many = "kind: ConfigMap\ndata:\n";
    for (int i = 0; i < 12; ++i) many += "  k" + std::to_string(i) + ": " + v + "\n";
    const std::string stream = "---\n# Source: chart/secret.yaml\nkind: Secret\ndata:\n  a: " + v +
                               "\nstringData:\n  b: " + v +
                               "\n---\nkind: ConfigMap\nbase: &b {x: [1, 2.5, {y: " + v +
                               "}]}\ndata:\n  <<: *b\n  z: |\n    text\n---\n- " + v + "\n---\n" + many + "---\nc: " + v + "\n";
    for (const unsigned threads : {1u, 2u}) {
        const RunResult full = processFailingAt(stream, key, threads, 0, false);
        ASSERT_EQ(full.outcome, Outcome::Output) << full.output;
        // On two threads the count varies a little from run to run.
        const std::size_t total = allocations + allocations / 4;
        ASSERT_GT(total, 10u);
        for (const bool untilEnd : {true, false}) {
            SCOPED_TRACE(std::to_string(threads) + (untilEnd ? " threads, memory out from then on" : " threads, one allocation failing"));
            std::size_t outOfMemory = 0;
            for (std::size_t k = 1; k <= total + 1; ++k) {
                const RunResult run = processFailingAt(stream, key, threads, k, untilEnd);
                if (run.outcome == Outcome::OutOfMemory) {
                    ++outOfMemory;
                    continue;
                }
                ASSERT_EQ(run.outcome, Outcome::Output) << "allocation " << k << ": " << run.output;
                ASSERT_EQ(run.output, full.output) << "allocation " << k;
            }
            if (threads > 1 && !untilEnd) {
                // A threaded run that runs out is run again on one thread, where nothing fails.
                EXPECT_EQ(outOfMemory, 0u);
            } else {
                EXPECT_GT(outOfMemory, 0u);
            }
        }
    }
}

}  // namespace
