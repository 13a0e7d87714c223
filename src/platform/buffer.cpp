#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "platform/platform.hpp"
#include "secret/secret.hpp"

namespace platform {

namespace {

#if defined(__linux__)
// Past this size the bytes move to a span of address space of their own.
constexpr std::size_t kMapFrom = std::size_t{4} << 20;
// The span reserved at once. Only the pages that are filled take memory; reserving far more
// than is needed keeps it in one place, so that the system can back it with 2 MiB pages.
constexpr std::size_t kSpan = std::size_t{1} << 30;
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
    // Reading a large stream into memory costs more in page faults than in copying: one span
    // asked for 2 MiB pages takes a fault per 2 MiB instead of per 4 KiB.
    if (mapped_) {
        void* p = ::mremap(data_, capacity_, want, MREMAP_MAYMOVE);
        if (p == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<char*>(p);
        capacity_ = want;
        return;
    }
    // Tried once, when the content first outgrows malloc's share; a refusal is not asked again.
    if (want >= kMapFrom && capacity_ < kMapFrom) {
        const std::size_t span = want > kSpan ? want : kSpan;
        void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        // Where the system refuses the span (strict overcommit, an address space limit),
        // the bytes stay with malloc.
        if (p != MAP_FAILED) {
            ::madvise(p, span, MADV_HUGEPAGE);
            if (size_ > 0) std::memcpy(p, data_, size_);
            std::free(data_);
            data_ = static_cast<char*>(p);
            capacity_ = span;
            mapped_ = true;
            return;
        }
    }
#endif
    void* grown = std::realloc(data_, want);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = want;
}

}  // namespace platform
