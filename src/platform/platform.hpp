// SPDX-License-Identifier: Apache-2.0
// The program's only operating-system calls. Error messages read like those of Go's os
// package ("open <path>: no such file or directory"), which users of such tools know.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "secret/secret.hpp"

namespace platform {

// The argument vector, program name first, as UTF-8 text
// (on Windows taken from the wide command line rather than the code-page argv).
std::vector<std::string> arguments(int argc, char** argv);

// Whether standard input is a character device (a terminal, the null device, ...).
// A failed query counts as not.
bool stdinIsCharDevice();

// Bytes read from a stream. Small contents grow with realloc; on Linux a large one moves to a
// reserved span of address space that grows by remapping. Either way large blocks move by
// remapping their pages instead of copying them: reading n bytes from a pipe holds about n bytes,
// and once read, no more address space than that.
class Buffer {
public:
    Buffer() = default;
    Buffer(Buffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)),
          mapped_(std::exchange(other.mapped_, false)) {}
    Buffer& operator=(Buffer&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        std::swap(mapped_, other.mapped_);
        return *this;
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer();

    std::string_view view() const { return {data_, size_}; }

    // Makes room for at least `more` bytes after the content; throws std::bad_alloc.
    void reserveMore(std::size_t more);
    char* tail() { return data_ + size_; }
    std::size_t room() const { return capacity_ - size_; }
    void commit(std::size_t n) { size_ += n; }
    // Gives back the reservation beyond the content (on a mapped span, beyond its last page),
    // so that what follows the read has the same room whatever the growth reserved ahead.
    void shrinkToFit();
    // Zeroes the content, for bytes that may be secret.
    void wipe();
    // For bytes that are looked at while more are read: an empty buffer takes a span of
    // `span` bytes of address space at once, filled page by page as the bytes come, so that
    // they stay where they are until the span is full (reserveMore then moves them). False
    // where the system refuses the span (an address-space limit, no overcommit) or has no
    // such spans (only Linux); the buffer then grows as ever.
    bool reserveInPlace(std::size_t span);

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool mapped_ = false;  // data_ is a span from mmap, not a malloc block
};

// All of standard input, its reservation trimmed to the content. Failure: "read /dev/stdin: <reason>".
// A large regular file is read in parts on up to threads() threads at once (asked only then),
// so that faulting in the fresh memory it fills is shared out; the bytes are those of one read
// after another.
Result<Buffer> readStdin(const std::function<unsigned()>& threads = {});

// Is told of standard input as it arrives, for work that overlaps the read.
class StdinObserver {
public:
    // After each read: all of the bytes read so far, where they stay until moving().
    virtual void grew(std::string_view soFar) = 0;
    // The bytes are about to move: no view of them given before may be used after this.
    virtual void moving() noexcept = 0;

protected:
    ~StdinObserver() = default;
};

// readStdin, the observer told of the bytes as they arrive when standard input is a pipe
// (outside an address-space limit, and where a span for the bytes can be had; otherwise it is
// never told). The bytes, and the failure, are readStdin's.
Result<Buffer> readStdin(const std::function<unsigned()>& threads, StdinObserver& observer);

// Whether standard input is a pipe (a FIFO) whose bytes readStdin can tell an observer of.
// A failed query counts as not; on Windows, never.
bool stdinIsPipe();

// Whether the path names a regular file (not a pipe or a device, which may read otherwise
// before standard input is read than after). A failed query, or a path that holds an age
// secret key, counts as not.
bool isRegularFile(const std::string& path);

// Key files hold one identity (74 bytes) and maybe comments; anything longer is refused
// before it fills memory (a device such as /dev/zero never ends).
inline constexpr std::size_t kMaxKeyFileSize = 64 * 1024;

// The whole file at path, used verbatim: a regular file, a pipe or a device, at most
// kMaxKeyFileSize bytes, in secret memory; no other copy of it is left.
// Failure: "open <path>: <reason>" or "read <path>: <reason>", control characters of the path
// escaped as in a quoted text.
Result<secret::Bytes> readFile(const std::string& path);

// The variable's value; the empty text when it is not set.
std::string getEnv(std::string_view name);

// The secret stored in the system keychain for service "vintharrow", account "age-private-key":
// on Linux the Secret Service (over the session bus), on Windows the Credential Manager.
// Empty when there is none or it cannot be had: no keychain, locked, any failure, or no answer
// within a few seconds. Never prompts. An error only for a secret larger than kMaxKeyFileSize.
// On Linux the whole lookup runs inside one deadline of 2.5 seconds on the calling thread: each
// D-Bus call waits only for what is left of it, and so does connecting to the bus, since the
// program links its own copy of libdbus whose calls of connect(2) go to a connect bounded by
// that deadline (keychain_deadline.cpp). No function of the C library is replaced.
Result<secret::Bytes> keychainKey();

// Write all bytes, completing partial writes. A failed write to standard output is
// reported ("write /dev/stdout: <reason>"); one to standard error has nowhere to go.
Result<void> writeStdout(std::string_view bytes);
// The pieces one after another, as writeStdout would write their joined text, with few calls.
Result<void> writeStdout(std::span<const std::string_view> pieces);
void writeStderr(std::string_view bytes);

// The bytes on the controlling terminal (/dev/tty; CONOUT$ on Windows), when one can be opened
// without blocking and, on POSIX, the process is in the terminal's foreground process group;
// otherwise nothing. Never waits and never stops the process: a terminal that takes no more
// (stopped output) gets what it took, and a background job (SIGTTOU under `stty tostop`) writes
// nothing. SIGTTOU is blocked in the calling thread for the check and the write only.
void writeTerminal(std::string_view bytes);

// How many CPUs this process may run on: its affinity mask, lowered to the quota of a cgroup v2
// cpu.max (containers) where one applies. At least 1.
unsigned usableCpus();

#ifndef _WIN32
// The CPUs that the text of a cgroup v2 cpu.max file ("quota period", or "max period" for
// none) allows, rounded up; nothing when it sets no limit or does not read. (Windows has no
// cgroups.)
std::optional<unsigned> cpuMaxLimit(std::string_view text);
#endif

// A closed reader of standard output must not kill the process: writes just fail.
void ignoreBrokenPipe();

// Keeps the key out of core dumps and away from debuggers of the same user: on Linux the
// process becomes non-dumpable, and the core size limit is zero wherever there is one.
// Best effort: a refusal changes nothing else.
void disableCoreDumps();

}  // namespace platform
