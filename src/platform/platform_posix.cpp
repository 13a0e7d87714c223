// SPDX-License-Identifier: Apache-2.0
#ifndef _WIN32

#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "secret/secret.hpp"
#include "text/text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// strerror's text with its first letter lower-cased, as Go prints errno values.
std::string reason(int err) {
    std::string s = std::strerror(err);
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

using platform::pathError;
Error pathError(std::string_view op, std::string_view path, int err) { return pathError(op, path, reason(err)); }

// Waits until a non-blocking descriptor is ready instead of failing with EAGAIN.
void waitReady(int fd, short events) {
    pollfd p{fd, events, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

#if defined(F_SETPIPE_SZ)
// The most a pipe may hold for an unprivileged process, or 0 where it cannot be read.
int pipeMaxSize() {
    int fd = ::open("/proc/sys/fs/pipe-max-size", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[24] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    long v = std::strtol(text, nullptr, 10);
    return v > 0 && v <= (1L << 30) ? static_cast<int>(v) : 0;
}
#endif

// A pipe holds 64 KiB by default: a writer on another CPU then wakes the reader every 64 KiB,
// and each wake-up crosses CPUs. Grown (as far as the system lets an unprivileged process,
// kPipeWanted at most), the reader takes the stream in far fewer, larger reads. A refusal
// leaves the pipe as it was. Returns the pipe's size, or 0 where it is not known.
std::size_t growPipe(int fd) {
#if defined(F_SETPIPE_SZ)
    constexpr int kPipeWanted = 1 << 20;
    int size = ::fcntl(fd, F_SETPIPE_SZ, kPipeWanted);
    if (size < 0 && errno == EPERM) {
        if (const int max = pipeMaxSize(); max > 0 && max < kPipeWanted) size = ::fcntl(fd, F_SETPIPE_SZ, max);
    }
    if (size < 0) size = ::fcntl(fd, F_GETPIPE_SZ);
    return size > 0 ? static_cast<std::size_t>(size) : 0;
#else
    (void)fd;
    return 0;
#endif
}

// A regular file is read in parts at once from this size on, a part of at least kPart bytes
// a thread: below it, starting threads costs more than the faults they share out.
constexpr std::size_t kPartedFrom = std::size_t{16} << 20;
constexpr std::size_t kPart = std::size_t{4} << 20;
constexpr unsigned kMostParts = 16;

struct Part {
    int fd;
    char* to;
    off_t at;
    std::size_t size;
    std::size_t got = 0;
};

// Reads the part until it is full, or up to the end of the file or the first failure.
void* readPart(void* arg) {
    Part& p = *static_cast<Part*>(arg);
    while (p.got < p.size) {
        const ssize_t n = ::pread(p.fd, p.to + p.got, p.size - p.got, p.at + static_cast<off_t>(p.got));
        if (n > 0) {
            p.got += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    return nullptr;
}

// The `size` bytes from fd's offset `at` into `to`, in parts on up to `threads` threads (this
// one among them; a thread the system refuses leaves its part to this one). Returns how many
// bytes from the start were read without a gap: the parts before the first short one, and what
// that one got. What follows is the ordinary read's to read again, or to meet its failure.
std::size_t readInParts(int fd, off_t at, std::size_t size, char* to, unsigned threads) {
    Part parts[kMostParts];
    pthread_t ids[kMostParts];
    bool started[kMostParts] = {};
    const unsigned n = std::clamp(threads, 1u, kMostParts);
    for (unsigned i = 0; i < n; ++i) {
        const std::size_t begin = size / n * i;
        const std::size_t end = i + 1 == n ? size : size / n * (i + 1);
        parts[i] = {fd, to + begin, at + static_cast<off_t>(begin), end - begin};
    }
    pthread_attr_t attr;
    const bool attrMade = ::pthread_attr_init(&attr) == 0;
    // pread's frames are small; the default stack would be 8 MiB of address space apiece.
    if (attrMade) (void)::pthread_attr_setstacksize(&attr, std::size_t{64} << 10);
    for (unsigned i = 1; i < n && attrMade; ++i) started[i] = ::pthread_create(&ids[i], &attr, readPart, &parts[i]) == 0;
    if (attrMade) ::pthread_attr_destroy(&attr);
    readPart(&parts[0]);
    for (unsigned i = 1; i < n; ++i) {
        if (started[i]) {
            ::pthread_join(ids[i], nullptr);
        } else {
            readPart(&parts[i]);
        }
    }
    std::size_t whole = 0;
    for (unsigned i = 0; i < n; ++i) {
        whole += parts[i].got;
        if (parts[i].got < parts[i].size) break;
    }
    return whole;
}

// Whether an address-space limit applies: threads then stay out of the read, so that what
// fits under the limit never depends on them.
bool addressSpaceLimited() {
    rlimit limit{};
    return ::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY;
}

// The span that a pipe's bytes are read into while they are observed: far more than any
// stream that fits in memory, or, where the system refuses that much address space, less.
constexpr std::size_t kObservedSpans[] = {std::size_t{1} << 40, std::size_t{1} << 36};

// Reads fd to its end, telling the observer, if any, of a pipe's bytes as they arrive.
// Returns 0 or the errno of the failed read.
int readAll(int fd, Buffer& out, const std::function<unsigned()>& threads, StdinObserver* const asked) {
    // Told only of a pipe's bytes, kept in a span of their own.
    StdinObserver* observer = nullptr;
    std::size_t chunk = 64 * 1024;
    struct stat st{};
    if (::fstat(fd, &st) == 0) {
        if (S_ISREG(st.st_mode) && st.st_size > 0) {
            // One byte beyond a regular file's size lets the final read see the end at once.
            chunk = static_cast<std::size_t>(st.st_size) + 1;
            const off_t at = threads ? ::lseek(fd, 0, SEEK_CUR) : -1;
            if (at >= 0 && at < st.st_size && static_cast<std::size_t>(st.st_size - at) >= kPartedFrom &&
                !addressSpaceLimited()) {
                const auto size = static_cast<std::size_t>(st.st_size - at);
                const unsigned wanted = std::min<std::size_t>(threads(), size / kPart);
                // Two threads fault the pages in no faster than one (measured on 38 MB).
                if (wanted > 2) {
                    out.reserveMore(size + 1);
                    const std::size_t got = readInParts(fd, at, size, out.tail(), wanted);
                    out.commit(got);
                    // The ordinary read goes on where the parts left off, as if it had read them.
                    if (::lseek(fd, at + static_cast<off_t>(got), SEEK_SET) < 0) return errno;
                }
            }
        } else if (S_ISFIFO(st.st_mode)) {
            // Room for a full pipe in every read.
            chunk = std::max(chunk, growPipe(fd));
            if (asked && !addressSpaceLimited()) {
                for (std::size_t span : kObservedSpans) {
                    if (out.reserveInPlace(span)) {
                        observer = asked;
                        break;
                    }
                }
            }
        }
    }
    for (;;) {
        if (out.room() == 0) {
            if (observer) observer->moving();
            observer = nullptr;
            out.reserveMore(chunk);
        }
        ssize_t n = ::read(fd, out.tail(), out.room());
        if (n > 0) {
            out.commit(static_cast<std::size_t>(n));
            if (observer) observer->grew(out.view());
            continue;
        }
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            waitReady(fd, POLLIN);
            continue;
        }
        return errno;
    }
}

// Returns 0 or the errno of the failed write.
int writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            waitReady(fd, POLLOUT);
            continue;
        }
        return errno;
    }
    return 0;
}

}  // namespace

std::vector<std::string> arguments(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

bool stdinIsCharDevice() {
    struct stat st{};
    return ::fstat(STDIN_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

namespace {

Result<Buffer> readStdinTelling(const std::function<unsigned()>& threads, StdinObserver* observer) {
    Buffer data;
    if (int err = readAll(STDIN_FILENO, data, threads, observer); err != 0) return pathError("read", "/dev/stdin", err);
    data.shrinkToFit();
    return data;
}

}  // namespace

Result<Buffer> readStdin(const std::function<unsigned()>& threads) { return readStdinTelling(threads, nullptr); }

Result<Buffer> readStdin(const std::function<unsigned()>& threads, StdinObserver& observer) {
    return readStdinTelling(threads, &observer);
}

bool stdinIsPipe() {
    struct stat st{};
    return ::fstat(STDIN_FILENO, &st) == 0 && S_ISFIFO(st.st_mode);
}

bool isRegularFile(const std::string& path) {
    // A path that holds a key is no file name, and is not looked up either.
    if (path.find('\0') != std::string::npos || text::findSecretKey(path) != std::string_view::npos) return false;
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<secret::Bytes> readFile(const std::string& path) {
    // A path with a NUL byte names no file; open(2) would see only its first part.
    if (path.find('\0') != std::string::npos) return pathError("open", path, EINVAL);
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return pathError("open", path, errno);

    struct stat st{};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular && overKeyFileLimit(static_cast<std::uintmax_t>(st.st_size))) {
        ::close(fd);
        return keyFileTooLarge(path);
    }
    // A regular file's room sees its end at once. The buffer never grows, so the key's bytes
    // are in this one place and the caller's (a file that grew since its size was read is read
    // again into the limit's room, the first buffer wiped).
    secret::Bytes buf = keyFileRoom(regular ? std::optional<std::uintmax_t>(st.st_size) : std::nullopt);
    std::size_t size = 0;
    int err = 0;
    for (bool atEnd = false; !atEnd && err == 0;) {
        while (size < buf.size()) {
            const ssize_t n = ::read(fd, buf.data() + size, buf.size() - size);
            if (n > 0) {
                size += static_cast<std::size_t>(n);
            } else if (n == 0) {
                atEnd = true;
                break;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                waitReady(fd, POLLIN);
            } else if (errno != EINTR) {
                err = errno;
                break;
            }
        }
        if (buf.size() > kMaxKeyFileSize) break;
        if (!atEnd && err == 0) {
            secret::Bytes room = keyFileRoom(std::nullopt);
            std::memcpy(room.data(), buf.data(), size);
            buf = std::move(room);
        }
    }
    ::close(fd);
    if (err != 0) return pathError("read", path, err);
    return keyFileBytes(path, buf, size);
}

std::string getEnv(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v == nullptr ? std::string() : std::string(v);
}

Result<void> writeStdout(std::string_view bytes) {
    if (int err = writeAll(STDOUT_FILENO, bytes); err != 0) return pathError("write", "/dev/stdout", err);
    return {};
}

Result<void> writeStdout(std::span<const std::string_view> pieces) {
    // Up to kBatch pieces a call; a partial write goes on from the byte where it stopped.
    constexpr std::size_t kBatch = 256;
    std::size_t next = 0, offset = 0;
    while (next < pieces.size()) {
        iovec iov[kBatch];
        int count = 0;
        for (std::size_t i = next; i < pieces.size() && count < static_cast<int>(kBatch); ++i) {
            const std::size_t skip = i == next ? offset : 0;
            if (pieces[i].size() == skip) continue;
            iov[count++] = {const_cast<char*>(pieces[i].data()) + skip, pieces[i].size() - skip};
        }
        if (count == 0) break;
        ssize_t n = ::writev(STDOUT_FILENO, iov, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                waitReady(STDOUT_FILENO, POLLOUT);
                continue;
            }
            return pathError("write", "/dev/stdout", errno);
        }
        auto written = static_cast<std::size_t>(n);
        while (next < pieces.size() && written >= pieces[next].size() - offset) {
            written -= pieces[next].size() - offset;
            offset = 0;
            ++next;
        }
        offset += written;
    }
    return {};
}

void writeStderr(std::string_view bytes) { (void)writeAll(STDERR_FILENO, bytes); }

void writeTerminal(std::string_view bytes) {
    // O_NOCTTY: a process without a terminal must not acquire one by this open.
    int fd = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    // A background job (`helm ... &`) that writes to a terminal set to `tostop` is stopped
    // by SIGTTOU until it is brought to the foreground, and Helm waits on it: only a process
    // of the foreground group writes. SIGTTOU is blocked around the check and the write, so
    // that the foreground changing in between cannot stop it either (the kernel lets the
    // write of a thread that blocks SIGTTOU through); in this thread alone and only here, so
    // that the process keeps the terminal's job control everywhere else.
    sigset_t ttou, before;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    if (::pthread_sigmask(SIG_BLOCK, &ttou, &before) != 0) {
        ::close(fd);
        return;
    }
    if (::tcgetpgrp(fd) == ::getpgrp()) {
        while (!bytes.empty()) {
            ssize_t n = ::write(fd, bytes.data(), bytes.size());
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;  // EAGAIN included: waiting on a stopped terminal could hang Helm
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(fd);
}

void ignoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

void disableCoreDumps() {
#if defined(__linux__)
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
}

}  // namespace platform

#endif  // _WIN32
