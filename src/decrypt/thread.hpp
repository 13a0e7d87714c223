// SPDX-License-Identifier: Apache-2.0
// A worker thread with a stack of the size the workers need.
#pragma once

#include <cstddef>
#include <optional>
#ifdef _WIN32
#include <thread>
#else
#include <pthread.h>
#endif

namespace decrypt {

// The walk, the reader, the writer and the tree's destruction keep explicit stacks, so a
// worker's own stack holds only small frames (libyaml, libsodium, the writer's loops). The
// system's default (8 MiB on Linux) would come out of a memory limit for every thread. A
// sanitizer's frames are several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kWorkerStack = std::size_t{4} << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
inline constexpr std::size_t kWorkerStack = std::size_t{4} << 20;
#else
inline constexpr std::size_t kWorkerStack = std::size_t{512} << 10;
#endif
#else
inline constexpr std::size_t kWorkerStack = std::size_t{512} << 10;
#endif

class Thread {
public:
    // Runs entry(arg) on a new thread; nothing when the system cannot make one (no memory
    // for its stack, no thread left).
    static std::optional<Thread> start(void* (*entry)(void*), void* arg) noexcept;

    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&&) = delete;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread();

    // Waits for the thread to end and gives its stack back.
    void join() noexcept;

private:
    Thread() = default;
#ifdef _WIN32
    std::thread thread_;
#else
    pthread_t id_{};
    bool running_ = false;
    void* stack_ = nullptr;  // the mapping: a guard page, then the stack
    std::size_t mapped_ = 0;
#endif
};

// Address space set aside and given back when dropped, without memory behind it: a margin
// that a threaded run holds under a memory limit (RLIMIT_AS), so that it never succeeds where
// the same run on one thread, which lays out its heap a little differently, would run out.
// Not on Windows, whose limits count committed memory, not address space.
// Under an address-space limit, the threads share the first thread's heap: glibc gives each
// thread a heap of its own, 64 MiB of address space apiece, laid out otherwise than one
// thread's and kept after the threads end, so that the outcome under the limit would depend
// on the threads. Once, before the first thread starts; elsewhere nothing.
void shareHeapUnderLimit() noexcept;

// Gives the heap's free memory back to the system where it can: before a run on one thread
// that follows a threaded one.
void trimHeap() noexcept;

class AddressSpace {
public:
    // Nothing when not even the margin fits.
    static std::optional<AddressSpace> reserve(std::size_t bytes) noexcept;
    AddressSpace(AddressSpace&& other) noexcept;
    AddressSpace& operator=(AddressSpace&&) = delete;
    AddressSpace(const AddressSpace&) = delete;
    AddressSpace& operator=(const AddressSpace&) = delete;
    ~AddressSpace();

private:
    AddressSpace() = default;
    void* p_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace decrypt
