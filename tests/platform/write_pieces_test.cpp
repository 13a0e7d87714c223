// SPDX-License-Identifier: Apache-2.0
// Pieces written to standard output arrive as their joined text, through a pipe whose reader
// is slower than the writer (so that writes stop part-way through a piece).
#ifndef _WIN32

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/platform.hpp"

namespace {

TEST(WriteStdout, PiecesArriveJoined) {
    std::vector<std::string> pieces;
    std::string joined;
    for (int i = 0; i < 700; ++i) {
        // Empty pieces, small ones and pieces larger than a pipe's buffer.
        const std::size_t size = i % 7 == 0 ? 0 : i % 97 == 1 ? 300000 + static_cast<std::size_t>(i) : i * 13 % 5000;
        pieces.emplace_back(size, static_cast<char>('a' + i % 26));
        joined += pieces.back();
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int saved = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_GE(::dup2(fds[1], STDOUT_FILENO), 0);
    ::close(fds[1]);
    std::string got;
    std::thread reader([&] {
        char buf[1000];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    });
    const std::vector<std::string_view> views(pieces.begin(), pieces.end());
    const Result<void> written = platform::writeStdout(views);
    ::dup2(saved, STDOUT_FILENO);  // closes the pipe's last write end: the reader sees its end
    ::close(saved);
    reader.join();
    ::close(fds[0]);
    EXPECT_TRUE(written);
    EXPECT_EQ(got.size(), joined.size());
    EXPECT_TRUE(got == joined);
}

TEST(WriteStdout, PiecesToAClosedPipeFailOnce) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    const int saved = ::dup(STDOUT_FILENO);
    ASSERT_GE(::dup2(fds[1], STDOUT_FILENO), 0);
    ::close(fds[1]);
    platform::ignoreBrokenPipe();
    const std::string large(100000, 'b');
    const std::vector<std::string_view> pieces = {"a", large};
    const Result<void> written = platform::writeStdout(pieces);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "write /dev/stdout: broken pipe");
}

}  // namespace

#endif  // _WIN32
