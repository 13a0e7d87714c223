// SPDX-License-Identifier: Apache-2.0
// Allocation failure at every allocation of a run: each run either gives the right output
// or ends in std::bad_alloc at the top, where main passes the input through. Nothing may
// end the process instead (an allocation that throws where no exception may leave, in a
// destructor or a noexcept move, calls std::terminate).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include "decrypt/decrypt.hpp"
#include "support/age_writer.hpp"

namespace {

// Counted allocations, and the first one that fails (0: none fails). With `persistent`,
// every later one fails too, as when memory has run out; else only that one.
bool counting = false;
bool persistent = true;
std::size_t allocations = 0;
std::size_t failFrom = 0;

void* allocate(std::size_t n) {
    if (counting && failFrom != 0 && (++allocations == failFrom || (persistent && allocations > failFrom))) {
        throw std::bad_alloc();
    }
    if (counting && failFrom == 0) ++allocations;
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

// One run of the processing, with allocations counted from 1 and failing at failAt.
RunResult processFailingAt(const std::string& stream, const std::string& key, std::size_t failAt, bool untilEnd) {
    persistent = untilEnd;
    allocations = 0;
    failFrom = failAt;
    counting = true;
    try {
        auto r = decrypt::ProcessManifests(stream, key);
        counting = false;
        if (!r) return RunResult{Outcome::Error, r.error().message()};
        return RunResult{Outcome::Output, std::move(*r)};
    } catch (const std::bad_alloc&) {
        counting = false;
        return RunResult{Outcome::OutOfMemory, {}};
    }
}

TEST(OutOfMemory, EveryAllocationOfARunFails) {
    const std::string key = support::testIdentityText();
    const std::string v = support::encryptValue("pw");
    // A Secret, a nested plain document with an alias and a merge, and a document that
    // takes text substitution.
    const std::string stream = "---\n# Source: chart/secret.yaml\nkind: Secret\ndata:\n  a: " + v +
                               "\nstringData:\n  b: " + v +
                               "\n---\nkind: ConfigMap\nbase: &b {x: [1, 2.5, {y: " + v +
                               "}]}\ndata:\n  <<: *b\n  z: |\n    text\n---\n- " + v + "\n";
    const RunResult full = processFailingAt(stream, key, 0, false);
    ASSERT_EQ(full.outcome, Outcome::Output) << full.output;
    const std::size_t total = allocations;
    ASSERT_GT(total, 10u);

    // Memory runs out at allocation k and stays out; or only allocation k fails.
    for (const bool untilEnd : {true, false}) {
        std::size_t outOfMemory = 0;
        for (std::size_t k = 1; k <= total + 1; ++k) {
            const RunResult run = processFailingAt(stream, key, k, untilEnd);
            if (run.outcome == Outcome::OutOfMemory) {
                ++outOfMemory;
                continue;
            }
            ASSERT_EQ(run.outcome, Outcome::Output) << "allocation " << k << ": " << run.output;
            ASSERT_EQ(run.output, full.output) << "allocation " << k;
        }
        EXPECT_GT(outOfMemory, 0u) << (untilEnd ? "memory out from then on" : "one allocation failing");
    }
}

}  // namespace
