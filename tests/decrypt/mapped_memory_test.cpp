// SPDX-License-Identifier: Apache-2.0
// A threaded run under an address-space limit leaves the process's mapped memory where it
// found it: its threads' stacks, heaps and slots for keys are given back or kept for the next
// run, so that run after run holds no more than the first.
#include <gtest/gtest.h>

#include <string>

#include "decrypt/decrypt.hpp"
#include "support/age_writer.hpp"
#include "support/process.hpp"

#if defined(__linux__)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

#if defined(__linux__)

// In a child under a limit: the mapped memory after a first threaded run, then after each of
// several more, which must stay at that level. The exit status says which passed it.
int mappedAfterThreadedRuns() {
    std::string stream;
    for (int d = 0; d < 40; ++d) {
        stream += "---\nkind: ConfigMap\nmetadata:\n  name: n" + std::to_string(d) + "\ndata:\n";
        for (int v = 0; v < 4; ++v) stream += "  k" + std::to_string(v) + ": " + support::encryptValue("value") + "\n";
    }
    const rlimit limit{rlim_t{4} << 30, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return 2;
    const auto run = [&](unsigned cpus) {
        const decrypt::Threads threads{[cpus] { return cpus; }, {}};
        return decrypt::ProcessManifests(stream, support::testIdentityText(), threads).has_value();
    };
    if (!run(1)) return 3;
    // The first threaded run sets up what every threaded run uses (a few blocks for keys).
    if (!run(4)) return 3;
    const long level = support::mappedKiB();
    // The heap's top moves a little from run to run; a worker's stack is 512 KiB.
    constexpr long kSlackKiB = 384;
    for (int i = 0; i < 8; ++i) {
        if (!run(4)) return 3;
        if (support::mappedKiB() > level + kSlackKiB) return 10 + i;
    }
    return 0;
}

TEST(MappedMemory, AThreadedRunLeavesTheMappedMemoryAtItsLevel) {
    if (support::kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than any limit here";
    EXPECT_EQ(support::exitStatusInChild(mappedAfterThreadedRuns), 0)
        << "10 and more: the mapped memory grew in a threaded run; -1: the child did not exit";
}

#endif

}  // namespace
