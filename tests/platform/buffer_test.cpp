// SPDX-License-Identifier: Apache-2.0
// The input buffer: contents survive every move between malloc and the mapped span, and a
// large input does not take address space far beyond its size.
#include <gtest/gtest.h>
#ifdef __linux__
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/platform.hpp"

namespace {

// Appends `n` bytes of a position-dependent pattern in steps of `step`.
void fill(platform::Buffer& b, std::size_t n, std::size_t step) {
    while (b.view().size() < n) {
        if (b.room() == 0) b.reserveMore(step);
        std::size_t k = std::min({b.room(), step, n - b.view().size()});
        for (std::size_t i = 0; i < k; ++i) b.tail()[i] = static_cast<char>((b.view().size() + i) * 131 % 251);
        b.commit(k);
    }
}

bool holdsPattern(std::string_view v) {
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != static_cast<char>(i * 131 % 251)) return false;
    }
    return true;
}

TEST(Buffer, KeepsContentAcrossGrowth) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{4} << 20,
                             (std::size_t{4} << 20) + 1, std::size_t{9} << 20, std::size_t{40} << 20}) {
        SCOPED_TRACE(size);
        platform::Buffer b;
        fill(b, size, 64 * 1024);
        EXPECT_EQ(b.view().size(), size);
        EXPECT_TRUE(holdsPattern(b.view()));
        platform::Buffer moved = std::move(b);
        EXPECT_TRUE(holdsPattern(moved.view()));
        moved.wipe();
        EXPECT_EQ(moved.view().find_first_not_of('\0'), std::string_view::npos);
    }
}

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
std::size_t addressSpaceInUse() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
    }
    return 0;
}

// Under an address-space limit a 40 MB input leaves room for the work after it, as an
// ordinary growing buffer would: the span is not reserved far ahead of the content.
TEST(Buffer, LargeInputUnderAddressSpaceLimit) {
    const std::size_t inUse = addressSpaceInUse();
    ASSERT_GT(inUse, 0u);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const rlimit cap{inUse + (std::size_t{1} << 30) + (std::size_t{64} << 20),
                         inUse + (std::size_t{1} << 30) + (std::size_t{64} << 20)};
        if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(2);
        try {
            platform::Buffer b;
            fill(b, std::size_t{40} << 20, 64 * 1024);
            void* work = std::malloc(std::size_t{400} << 20);
            if (work == nullptr) ::_exit(1);
            std::memset(work, 1, 4096);
            std::free(work);
            ::_exit(holdsPattern(b.view()) ? 0 : 3);
        } catch (const std::bad_alloc&) {
            ::_exit(4);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
