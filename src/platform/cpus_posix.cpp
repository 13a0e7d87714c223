// SPDX-License-Identifier: Apache-2.0
#ifndef _WIN32

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <thread>

#include "platform/platform.hpp"

namespace platform {

namespace {

// A small file of /proc or /sys whole; empty when it cannot be read.
std::string readSmallFile(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // The size is checked before the append, so the text can pass 65536 by less than one
        // buffer. End of file, a full text or a read error ends the loop with what was gathered;
        // an interrupted read is retried.
        if (n > 0 && text.size() < 65536) {
            text.append(buf, static_cast<std::size_t>(n));
        } else if (!(n < 0 && errno == EINTR)) {
            break;
        }
    }
    ::close(fd);
    return text;
}

// Counts the CPUs in the affinity mask, falling back to the hardware count, and to 1 where that is
// unknown.
unsigned affinityCpus() {
#ifdef __linux__
    // The set grows until it covers every CPU the kernel knows of.
    for (int size = 1024; size <= 1 << 16; size *= 2) {
        cpu_set_t* set = CPU_ALLOC(size);
        if (!set) break;
        const std::size_t bytes = CPU_ALLOC_SIZE(size);
        CPU_ZERO_S(bytes, set);
        const int r = sched_getaffinity(0, bytes, set);
        const int count = r == 0 ? CPU_COUNT_S(bytes, set) : 0;
        // Saved before CPU_FREE, which may change errno.
        const int err = errno;
        CPU_FREE(set);
        if (r == 0) return count > 0 ? static_cast<unsigned>(count) : 1;
        // EINVAL means the set is too small for the kernel's mask, so the next round doubles it;
        // another error would not go away with a larger set.
        if (err != EINVAL) break;
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

// The lowest cpu.max quota of this process's cgroup and the cgroups above it (cgroup v2,
// mounted at /sys/fs/cgroup); nothing where no quota applies.
std::optional<unsigned> cgroupCpus() {
    const std::string cgroups = readSmallFile("/proc/self/cgroup");
    // The v2 hierarchy's line is "0::<path>".
    std::size_t at = cgroups.rfind("0::", 0) == 0 ? 0 : cgroups.find("\n0::");
    if (at == std::string::npos) return std::nullopt;
    // Skips the marker, with its line feed if there is one: "0::/a/b" leaves "/a/b".
    at += cgroups[at] == '\n' ? 4 : 3;
    std::string path = cgroups.substr(at, cgroups.find('\n', at) - at);
    std::optional<unsigned> lowest;
    // A parent's quota also binds its children, so each level counts: "/a/b" is read first, then
    // "/a", then the empty path, which is the mount point itself.
    while (true) {
        if (auto n = cpuMaxLimit(readSmallFile("/sys/fs/cgroup" + path + "/cpu.max"))) {
            lowest = lowest ? std::min(*lowest, *n) : *n;
        }
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos || path.size() <= 1) break;
        path.resize(slash);
    }
    return lowest;
}

}  // namespace

// Takes "quota period" text and rounds the ratio up: "150000 100000" gives (150000 + 99999) /
// 100000 = 2.
std::optional<unsigned> cpuMaxLimit(std::string_view text) {
    const std::size_t blank = text.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    const std::string_view quotaText = text.substr(0, blank);
    std::string_view periodText = text.substr(blank + 1);
    while (!periodText.empty() && (periodText.back() == '\n' || periodText.back() == ' ')) periodText.remove_suffix(1);
    unsigned long long quota = 0;
    unsigned long long period = 0;
    const auto q = std::from_chars(quotaText.data(), quotaText.data() + quotaText.size(), quota);
    const auto p = std::from_chars(periodText.data(), periodText.data() + periodText.size(), period);
    // Both numbers must use up their whole text, and a zero period must not reach the division
    // below.
    if (q.ec != std::errc() || q.ptr != quotaText.data() + quotaText.size() || p.ec != std::errc() ||
        p.ptr != periodText.data() + periodText.size() || quota == 0 || period == 0) {
        return std::nullopt;  // "max", or nothing that reads
    }
    // Rounding up keeps a quota below one CPU, such as 50000 of 100000, at 1 instead of 0.
    const unsigned long long cpus = (quota + period - 1) / period;
    return static_cast<unsigned>(std::min<unsigned long long>(cpus, 1u << 16));
}

unsigned usableCpus() {
    unsigned n = affinityCpus();
    // The quota can only lower the affinity count.
    if (auto quota = cgroupCpus()) n = std::min(n, *quota);
    return std::max(n, 1u);
}

}  // namespace platform

#endif
