// SPDX-License-Identifier: Apache-2.0
// POSIX only: Windows has no per-process switch for crash dumps.
#ifndef _WIN32

#include "platform/platform.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace {

// In a child, so that the test process itself stays dumpable for debugging.
TEST(DisableCoreDumps, NoCoreAndNotDumpable) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        platform::disableCoreDumps();
        rlimit core{};
        if (::getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0) ::_exit(2);
#if defined(__linux__)
        if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) ::_exit(3);
#endif
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2) << "core size limit not zero";
    EXPECT_NE(WEXITSTATUS(status), 3) << "still dumpable";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

#endif  // _WIN32
