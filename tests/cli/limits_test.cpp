// SPDX-License-Identifier: Apache-2.0
// The program's bounds as a user meets them: the output a stream may make, and the outcome
// under a memory limit on any number of threads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/run_program.hpp"
#include "support/age_writer.hpp"
#include "support/process.hpp"

namespace {

using cli::Stdin;
using cli::runProgram;

using support::kSanitized;

std::string keyEnv() { return "VINTHARROW_AGE_KEY=" + support::testIdentityText(); }

// 2,000 small documents, each written about a hundred times its size (within its own bound),
// 2.2 MB of input that would make 200 MB of output: the run fails early, as one that runs out
// of memory, and passes its input through, holding far less than that output.
TEST(Limits, OutputBoundOfTheStream) {
    std::string list = "[x";
    for (int i = 1; i < 200; ++i) list += ", x";
    std::string aliases = "[*a";
    for (int i = 1; i < 50; ++i) aliases += ", *a";
    const std::string doc = "---\na: &a " + list + "]\nb: " + aliases + "]\nc: " + support::encryptValue("pw") + "\n";
    // Under the sanitizers (where memory is not measured) fewer documents pass the bound too, at
    // a tenth of the cost.
    std::string stream;
    for (int i = 0; i < (kSanitized ? 200 : 2000); ++i) stream += doc;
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

#ifndef _WIN32
// Sixty documents, a third of them Secrets, and the same stream with one value broken.
struct Streams {
    std::string good, bad;
};
Streams limitStreams() {
    Streams s;
    for (int d = 0; d < 60; ++d) {
        std::string doc = "---\n# Source: chart/templates/t" + std::to_string(d) + ".yaml\nkind: " +
                          (d % 3 == 0 ? "Secret" : "ConfigMap") + "\nmetadata:\n  name: n" + std::to_string(d) +
                          "\ndata:\n";
        std::string failing = doc;
        for (int v = 0; v < 5; ++v) {
            const std::string value = support::encryptValue("secret " + std::to_string(d * 5 + v));
            doc += "  k" + std::to_string(v) + ": " + value + "\n";
            failing += "  k" + std::to_string(v) + ": " + (d == 30 && v == 2 ? "AGE-ENC:!" : value) + "\n";
        }
        doc += "  config: |\n";
        failing += "  config: |\n";
        for (int l = 0; l < 40; ++l) {
            doc += "    line " + std::to_string(l) + " of a template's text\n";
            failing += "    line " + std::to_string(l) + " of a template's text\n";
        }
        s.good += doc;
        s.bad += failing;
    }
    return s;
}

cli::Outcome runLimited(const std::string& stream, const std::string& threads, std::size_t limit) {
    return runProgram({}, {keyEnv(), "TESSERMOOR_THREADS=" + threads}, Stdin::pipe(stream), cli::Stdout::Pipe, limit);
}

// The least address-space limit, in steps of `step`, under which one thread processes the
// stream; 0 when not even 1 GiB does.
std::size_t oneThreadNeeds(const std::string& stream, std::size_t step) {
    std::size_t lo = 1, hi = (std::size_t{1} << 30) / step;
    if (runLimited(stream, "1", hi * step).status != 0) return 0;
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (runLimited(stream, "1", mid * step).status == 0) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return hi * step;
}

// Two threads, and as many as there are CPUs, give `one`, the outcome of one thread under the
// same limit.
void expectOneThreads(const std::string& stream, std::size_t limit, const cli::Outcome& one) {
    for (const std::string threads : {"2", ""}) {
        const cli::Outcome many = runLimited(stream, threads, limit);
        EXPECT_EQ(many.status, one.status) << "TESSERMOOR_THREADS=" << threads;
        EXPECT_EQ(many.err, one.err) << "TESSERMOOR_THREADS=" << threads;
        EXPECT_TRUE(many.out == one.out) << "TESSERMOOR_THREADS=" << threads;
    }
}

// A memory limit (as `ulimit -v` sets it) changes the outcome only as one thread's: below what
// one thread needs, every number of threads fails alike; above it, each gives one thread's output, or its first failure,
// where threads and their stacks alone would not fit.
TEST(Limits, OutcomeUnderAMemoryLimitIsOneThreads) {
    if (kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than any limit here";
    const auto [good, bad] = limitStreams();
    // What one thread needs, to 256 KiB.
    const std::size_t need = oneThreadNeeds(good, 256 << 10);
    ASSERT_GT(need, 0u);
    const cli::Outcome unlimited = runLimited(good, "1", 0);
    ASSERT_EQ(unlimited.status, 0);
    const std::string badErr =
        "error: decrypting manifests: Secret.data: field \"k2\": base64 decode: illegal base64 data at input byte 0\n";
    // Away from the edge, where the heap's layout decides a few hundred KiB either way.
    for (const double factor : {0.8, 1.25, 1.5, 2.0, 4.0, 16.0}) {
        const std::size_t limit = static_cast<std::size_t>(static_cast<double>(need) * factor);
        SCOPED_TRACE("limit " + std::to_string(limit >> 10) + " KiB");
        for (const std::string* stream : {&good, &bad}) {
            const cli::Outcome one = runLimited(*stream, "1", limit);
            if (factor > 1) {
                EXPECT_EQ(one.status, 1 - (stream == &good));
                EXPECT_EQ(one.err, stream == &good ? "" : badErr);
                EXPECT_TRUE(one.out == (stream == &good ? unlimited.out : *stream));
            } else {
                // Out of memory, or too little even to load the program's libraries.
                EXPECT_NE(one.status, 0);
            }
            expectOneThreads(*stream, limit, one);
        }
    }
}

// The same stream with ConfigMaps between its documents that hold no marker (written from the
// input's own bytes, not copied): one under and one over the size from which such a document
// is a piece of its own, after every third document.
std::string withPassedThrough(const std::string& stream) {
    const std::string small = "---\nkind: ConfigMap\ndata:\n  small: " + std::string(3000, 's') + "\n";
    const std::string large = "---\nkind: ConfigMap\ndata:\n  large: " + std::string(80000, 'l') + "\n";
    std::string out;
    int docs = 0;
    for (std::size_t at = 0; at < stream.size();) {
        std::size_t next = stream.find("---\n# Source", at + 1);
        if (next == std::string::npos) next = stream.size();
        out.append(stream, at, next - at);
        if (++docs % 3 == 0) out += small + large;
        at = next;
    }
    return out;
}

// In steps of 256 KiB, from below what one thread needs to well past where the threads begin
// to run (what one thread needs, and the margin a threaded run holds besides, a few MiB): at
// every limit the threads give what one thread gives under that limit, success or failure.
void expectOneThreadsAcrossTheEdge(const std::string& good, const std::string& bad) {
    constexpr std::size_t kStep = 256 << 10;
    const std::size_t need = oneThreadNeeds(good, kStep);
    ASSERT_GT(need, 4 * kStep);
    int failed = 0, passed = 0;
    for (std::size_t limit = need - 4 * kStep; limit <= need + 20 * kStep; limit += kStep) {
        SCOPED_TRACE("limit " + std::to_string(limit >> 10) + " KiB");
        for (const std::string* stream : {&good, &bad}) {
            const cli::Outcome one = runLimited(*stream, "1", limit);
            (one.status == 0 ? passed : failed) += stream == &good;
            const cli::Outcome many = runLimited(*stream, "", limit);
            EXPECT_EQ(many.status, one.status);
            EXPECT_EQ(many.err, one.err);
            EXPECT_TRUE(many.out == one.out);
        }
    }
    EXPECT_GT(failed, 0);  // the sweep crosses the edge
    EXPECT_GT(passed, 0);
}

TEST(Limits, AtEveryLimitAcrossTheEdgeTheOutcomeIsOneThreads) {
    if (kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than any limit here";
    const auto [good, bad] = limitStreams();
    expectOneThreadsAcrossTheEdge(good, bad);
}

// As above, with documents passed through between those decrypted.
TEST(Limits, DocumentsPassedThroughAtEveryLimitAcrossTheEdgeTheOutcomeIsOneThreads) {
    if (kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than any limit here";
    const auto [good, bad] = limitStreams();
    expectOneThreadsAcrossTheEdge(withPassedThrough(good), withPassedThrough(bad));
}

#endif

}  // namespace
