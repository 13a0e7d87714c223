// SPDX-License-Identifier: Apache-2.0
// The program's bounds as a user meets them: the output a stream may make, and the outcome
// under a memory limit on any number of threads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/run_program.hpp"
#include "support/age_writer.hpp"

namespace {

using cli::Stdin;
using cli::runProgram;

// Sanitizers map shadow memory far beyond any address-space limit, and multiply the memory used.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

std::string keyEnv() { return "VINTHARROW_AGE_KEY=" + support::testIdentityText(); }

// 2,000 small documents, each written about a hundred times its size (within its own bound),
// 2.2 MB of input that would make 200 MB of output: the run fails early, as one that runs out
// of memory, and passes its input through, holding far less than that output.
TEST(Limits, OutputBoundOfTheStream) {
    std::string list = "[x";
    for (int i = 1; i < 200; ++i) list += ", x";
    std::string aliases = "[*a";
    for (int i = 1; i < 50; ++i) aliases += ", *a";
    std::string stream;
    for (int i = 0; i < 2000; ++i) {
        stream += "---\na: &a " + list + "]\nb: " + aliases + "]\nc: " + support::encryptValue("pw") + "\n";
    }
    for (const std::string threads : {"1", "2", ""}) {
        SCOPED_TRACE("TESSERMOOR_THREADS=" + threads);
        const cli::Outcome r = runProgram({}, {keyEnv(), "TESSERMOOR_THREADS=" + threads}, Stdin::pipe(stream));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "error: out of memory\n");
        EXPECT_TRUE(r.out == stream);
#ifndef _WIN32
        // The documents written before the bound (36 MB), the input and the tree of a few
        // documents; the whole output alone would be 200 MB.
        if (!kSanitized) {
            EXPECT_LT(r.maxRssKiB, 140 * 1024);
        }
#endif
    }
}

}  // namespace
