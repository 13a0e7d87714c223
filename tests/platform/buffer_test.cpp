// SPDX-License-Identifier: Apache-2.0
// The input buffer: contents survive every move between malloc and the mapped span, and a
// large input does not take address space far beyond its size, and once read, none beyond it.
#include <gtest/gtest.h>
#ifdef __linux__
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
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

// Once trimmed, the buffer holds its content and no reservation beyond it (a mapped span
// keeps at most the rest of its last page), and it can still grow.
TEST(Buffer, ShrinkToFitGivesBackTheReservation) {
    constexpr std::size_t kPage = 4096;
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65537}, (std::size_t{4} << 20) + 1,
                             (std::size_t{9} << 20) + 3}) {
        SCOPED_TRACE(size);
        platform::Buffer b;
        fill(b, size, 64 * 1024);
        b.shrinkToFit();
        EXPECT_EQ(b.view().size(), size);
        EXPECT_LT(b.room(), kPage);
        EXPECT_TRUE(holdsPattern(b.view()));
        fill(b, size + 100'000, 64 * 1024);
        EXPECT_TRUE(holdsPattern(b.view()));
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

// Standard input read from a pipe (as Helm feeds it) and from a file takes no more address
// space once read than its content, whatever its growth reserved on the way, with or without
// a limit: a higher limit then leaves at least as much room for the work after it as a lower.
TEST(Buffer, ReadStdinKeepsOnlyTheContent) {
    constexpr std::size_t kSize = (std::size_t{40} << 20) + 12345;
    constexpr std::size_t kSlack = std::size_t{2} << 20;
    const std::string content = [] {
        std::string s(kSize, '\0');
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 131 % 251);
        return s;
    }();
    char path[] = "/tmp/tessermoor-buffer-XXXXXX";
    const int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    ::unlink(path);
    ASSERT_EQ(::write(file, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    const std::size_t inUse = addressSpaceInUse();
    ASSERT_GT(inUse, 0u);
    struct Case {
        const char* name;
        bool pipe;
        std::size_t limit;  // address space beyond what is in use; 0: none
    };
    for (const Case& c : {Case{"pipe", true, 0}, Case{"pipe, limit", true, std::size_t{200} << 20},
                          Case{"pipe, higher limit", true, std::size_t{300} << 20}, Case{"file", false, 0},
                          Case{"file, limit", false, std::size_t{200} << 20},
                          Case{"file, higher limit", false, std::size_t{300} << 20}}) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[1]);
            if (c.pipe) {
                ::dup2(fds[0], STDIN_FILENO);
            } else {
                ::lseek(file, 0, SEEK_SET);
                ::dup2(file, STDIN_FILENO);
            }
            if (c.limit > 0) {
                const rlimit cap{inUse + c.limit, inUse + c.limit};
                if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(2);
            }
            try {
                const std::size_t before = addressSpaceInUse();
                Result<platform::Buffer> read = platform::readStdin();
                if (!read || !holdsPattern(read->view()) || read->view().size() != kSize) ::_exit(3);
                ::_exit(addressSpaceInUse() <= before + kSize + kSlack ? 0 : 4);
            } catch (const std::bad_alloc&) {
                ::_exit(5);
            }
        }
        ::close(fds[0]);
        if (c.pipe) {
            // Written in pieces, as a producer does, so that the reader grows step by step.
            for (std::size_t at = 0; at < content.size();) {
                const std::size_t n = std::min<std::size_t>(content.size() - at, 65536);
                const ssize_t w = ::write(fds[1], content.data() + at, n);
                if (w <= 0) break;
                at += static_cast<std::size_t>(w);
            }
        }
        ::close(fds[1]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    ::close(file);
}
#endif

}  // namespace
