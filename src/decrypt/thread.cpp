// SPDX-License-Identifier: Apache-2.0
#include "decrypt/thread.hpp"

#ifndef _WIN32
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <utility>

namespace decrypt {

#ifdef _WIN32

// Windows reserves a thread's stack as address space and commits it as it grows.
std::optional<Thread> Thread::start(void* (*entry)(void*), void* arg) noexcept {
    Thread t;
    try {
        t.thread_ = std::thread(entry, arg);
    } catch (...) {
        return std::nullopt;
    }
    return t;
}

Thread::Thread(Thread&& other) noexcept : thread_(std::move(other.thread_)) {}

Thread::~Thread() = default;

void Thread::join() noexcept {
    if (thread_.joinable()) thread_.join();
}

#else

// The stack is mapped here, not by the thread library: a joined thread's stack is then given
// back at once rather than cached, so a run after a threaded one has all the memory that a
// first run has.
std::optional<Thread> Thread::start(void* (*entry)(void*), void* arg) noexcept {
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::size_t guard = page > 0 ? static_cast<std::size_t>(page) : 4096;
    Thread t;
    t.mapped_ = guard + kWorkerStack;
    void* p = ::mmap(nullptr, t.mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return std::nullopt;
    t.stack_ = p;
    // Stacks grow down: an overflow meets the guard page, not other memory.
    pthread_attr_t attr;
    bool made = ::mprotect(p, guard, PROT_NONE) == 0 && ::pthread_attr_init(&attr) == 0;
    if (made) {
        made = ::pthread_attr_setstack(&attr, static_cast<char*>(p) + guard, kWorkerStack) == 0 &&
               ::pthread_create(&t.id_, &attr, entry, arg) == 0;
        ::pthread_attr_destroy(&attr);
    }
    if (!made) return std::nullopt;  // the destructor unmaps
    t.running_ = true;
    return t;
}

Thread::Thread(Thread&& other) noexcept
    : id_(other.id_),
      running_(std::exchange(other.running_, false)),
      stack_(std::exchange(other.stack_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)) {}

Thread::~Thread() {
    join();
    if (stack_) ::munmap(stack_, mapped_);
}

void Thread::join() noexcept {
    if (!running_) return;
    ::pthread_join(id_, nullptr);
    running_ = false;
}

#endif

void shareHeapUnderLimit() noexcept {
#ifdef __GLIBC__
    static const bool done = [] {
        rlimit limit{};
        if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) ::mallopt(M_ARENA_MAX, 1);
        return true;
    }();
    (void)done;
#endif
}

void trimHeap() noexcept {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

#ifdef _WIN32

std::optional<AddressSpace> AddressSpace::reserve(std::size_t) noexcept { return AddressSpace(); }

#else

std::optional<AddressSpace> AddressSpace::reserve(std::size_t bytes) noexcept {
    if (bytes == 0) return AddressSpace();
    void* p = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return std::nullopt;
    AddressSpace a;
    a.p_ = p;
    a.size_ = bytes;
    return a;
}

#endif

AddressSpace::AddressSpace(AddressSpace&& other) noexcept
    : p_(std::exchange(other.p_, nullptr)), size_(std::exchange(other.size_, 0)) {}

AddressSpace::~AddressSpace() {
#ifndef _WIN32
    if (p_) ::munmap(p_, size_);
#endif
}

}  // namespace decrypt
