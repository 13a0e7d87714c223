// SPDX-License-Identifier: Apache-2.0
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "platform/platform.hpp"
#include "secret/secret.hpp"

namespace platform {

namespace {

#if defined(__linux__)
// Past this size the bytes move to a span of address space of their own.
constexpr std::size_t kMapFrom = std::size_t{4} << 20;
// The span is reserved ahead of the content by this factor. Only the pages that are filled
// take memory, and a span that moves by remapping keeps its pages; but address space counts
// against a limit such as `ulimit -v`, so the reservation grows with the content instead of
// being taken whole at the start.
constexpr std::size_t kAhead = 4;
#endif

}  // namespace

Buffer::~Buffer() {
#if defined(__linux__)
    if (mapped_) {
        ::munmap(data_, capacity_);
        return;
    }
#endif
    std::free(data_);
}

void Buffer::wipe() { secret::wipe(data_, size_); }

void Buffer::reserveMore(std::size_t more) {
    std::size_t want = capacity_ + (capacity_ > more ? capacity_ : more);
    if (want < capacity_) throw std::bad_alloc();
#if defined(__linux__)
    // A large stream grows in a span of its own, remapped rather than copied as it grows.
    // Its pages are the ordinary 4 KiB ones: asking for 2 MiB pages makes the kernel compact
    // memory for each on a machine whose memory is cold (a deploy's first run), which costs
    // several times what the saved faults win once memory is warm.
    if (mapped_) {
        // Under an address-space limit the least that is needed may still fit.
        for (std::size_t step : {want, size_ + more}) {
            void* p = ::mremap(data_, capacity_, step, MREMAP_MAYMOVE);
            if (p == MAP_FAILED) continue;
            data_ = static_cast<char*>(p);
            capacity_ = step;
            return;
        }
        throw std::bad_alloc();
    }
    // Tried once, when the content first outgrows malloc's share; a refusal is not asked again.
    if (want >= kMapFrom && capacity_ < kMapFrom) {
        const std::size_t span = want * kAhead / kAhead == want ? want * kAhead : want;
        void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        // Where the system refuses the span (strict overcommit, an address space limit),
        // the bytes stay with malloc.
        if (p != MAP_FAILED) {
            if (size_ > 0) std::memcpy(p, data_, size_);
            std::free(data_);
            data_ = static_cast<char*>(p);
            capacity_ = span;
            mapped_ = true;
            return;
        }
    }
#endif
    // Under a memory limit the least that is needed may still fit where the doubling does not.
    for (std::size_t step : {want, size_ + more}) {
        void* grown = std::realloc(data_, step);
        if (grown == nullptr) continue;
        data_ = static_cast<char*>(grown);
        capacity_ = step;
        return;
    }
    throw std::bad_alloc();
}

bool Buffer::reserveInPlace(std::size_t span) {
#if defined(__linux__)
    if (data_ != nullptr || span == 0) return false;
    void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<char*>(p);
    capacity_ = span;
    mapped_ = true;
    return true;
#else
    (void)span;
    return false;
#endif
}

void Buffer::shrinkToFit() {
    if (size_ == capacity_) return;
#if defined(__linux__)
    if (mapped_) {
        // Whole pages only; shrinking in place never moves the bytes.
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t keep = size_ == 0 ? page : (size_ + page - 1) / page * page;
        if (keep < capacity_ && ::mremap(data_, capacity_, keep, 0) != MAP_FAILED) capacity_ = keep;
        return;
    }
#endif
    if (size_ == 0) {
        std::free(data_);
        data_ = nullptr;
        capacity_ = 0;
        return;
    }
    // A refusal to shrink leaves the block as it was, which is still correct.
    if (void* kept = std::realloc(data_, size_); kept != nullptr) {
        data_ = static_cast<char*>(kept);
        capacity_ = size_;
    }
}

}  // namespace platform
