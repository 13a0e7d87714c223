// SPDX-License-Identifier: Apache-2.0
// What a test may need to know of the process it runs in.
#pragma once

#if defined(__linux__)
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#endif

namespace support {

// Whether a sanitizer runs in this process: it maps shadow memory far beyond any address-space
// limit, keeps a heap of its own and multiplies the memory used.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

#if defined(__linux__)
// This process's mapped memory (VmSize), in KiB; -1 where it cannot be read.
inline long mappedKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
    }
    return -1;
}

// Runs body() in a forked child, so that what it does to the process (limits, a heap of its
// own, threads) stays there, and gives the child's exit status: body's result, or -1 where the
// child could not be made or did not exit.
template <class Body>
int exitStatusInChild(Body body) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) ::_exit(body());
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}
#endif

}  // namespace support
